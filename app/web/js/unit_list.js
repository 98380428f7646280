// The units the page lists and acts on, with no DOM: their keys and ports (a
// unit that names none is reached on the default port), the list merged from
// a scan and the saved units, the selection's targets, and what the page knows
// of each unit from any source, keyed by MAC.
// Loaded as a classic script in the page (window.QuoxUnitList) and with
// require() by the node tests.
(function (root, factory) {
  'use strict';
  var api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.QuoxUnitList = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  /// The management port of a unit that names none (and the one the manual
  /// connect form starts with).
  var DEFAULT_PORT = 6601;

  function unitKey(ip, port) {
    return ip + ':' + port;
  }

  /// The port of a listed unit: a scanned unit's config_port or a saved unit's
  /// port when it is one (a number above 0), else the default port.
  function unitPort(port) {
    return typeof port === 'number' && port > 0 ? port : DEFAULT_PORT;
  }

  /// Targets for zigbee_network_action from the selected keys, in the order in
  /// which the units appear in the list shown to the user. Keys of units that
  /// are no longer listed are dropped.
  function selectedTargets(units, selected) {
    var out = [];
    var seen = {};
    units.forEach(function (u) {
      var key = unitKey(u.ip, u.port);
      if (selected.has(key) && !seen[key]) {
        seen[key] = true;
        out.push({ ip: u.ip, port: u.port });
      }
    });
    return out;
  }

  /// The units the page lists: scanned units first in scan order, then saved
  /// units that the scan did not find, each once by address and port.
  function mergeUnits(scanned, saved) {
    var out = [];
    var seen = {};
    (scanned || []).forEach(function (d) {
      if (!d || typeof d.ip !== 'string') return;
      var port = unitPort(d.config_port);
      var key = unitKey(d.ip, port);
      if (seen[key]) return;
      seen[key] = true;
      out.push({ ip: d.ip, port: port, source: 'scan', data: d });
    });
    (saved || []).forEach(function (s) {
      if (!s || typeof s.ip !== 'string') return;
      var port = unitPort(s.port);
      var key = unitKey(s.ip, port);
      if (seen[key]) return;
      seen[key] = true;
      out.push({ ip: s.ip, port: port, source: 'saved', data: s });
    });
    return out;
  }

  /// Per-unit results of a join/leave, counted.
  function summarizeResults(results) {
    var list = Array.isArray(results) ? results : [];
    var failed = list.filter(function (r) { return !r || r.success !== true; }).length;
    return { total: list.length, failed: failed, ok: list.length - failed };
  }

  function normalMac(mac) {
    var m = String(mac == null ? '' : mac).trim().toUpperCase();
    return /^[0-9A-F]{2}(:[0-9A-F]{2}){5}$/.test(m) && m !== '00:00:00:00:00:00' ? m : '';
  }

  /// The key under which the page keeps what it knows about one unit: its MAC
  /// when it reports one, else its address and port.
  function unitIdentity(mac, ip, port) {
    var m = normalMac(mac);
    if (m) return 'mac:' + m;
    return 'ip:' + String(ip || '') + ':' + (port || DEFAULT_PORT);
  }

  /// What the page last learned about each unit, from scans, the saved list and
  /// the connected unit's status, whichever is newest. Each source brings a time
  /// (milliseconds); a value is replaced only by a newer one.
  function UnitFacts() {
    this.byKey = {};
  }

  var FACT_FIELDS = ['ip', 'port', 'hostname', 'model', 'fw_version', 'role', 'mode', 'mac', 'is_recovery'];

  UnitFacts.prototype.learn = function (key, at, values) {
    var cur = this.byKey[key];
    if (!cur) {
      cur = this.byKey[key] = { at: {} };
    }
    FACT_FIELDS.forEach(function (f) {
      if (values[f] === undefined || values[f] === null) return;
      if (cur.at[f] !== undefined && cur.at[f] > at) return;
      cur[f] = values[f];
      cur.at[f] = at;
    });
    return cur;
  };

  UnitFacts.prototype.fromScan = function (d, at) {
    var port = unitPort(d.config_port);
    return this.learn(unitIdentity(d.mac, d.ip, port), at, {
      ip: d.ip, port: port, hostname: d.hostname, model: d.model, fw_version: d.fw_version,
      role: d.role_name, mode: d.bridge_mode_name, mac: normalMac(d.mac) || null, is_recovery: d.is_recovery
    });
  };

  UnitFacts.prototype.fromSaved = function (s) {
    var port = unitPort(s.port);
    var at = typeof s.last_connected === 'number' ? s.last_connected * 1000 : 0;
    return this.learn(unitIdentity(s.mac, s.ip, port), at, {
      ip: s.ip, port: port, hostname: s.hostname, model: s.model, fw_version: s.fw_version,
      role: s.role, mode: s.mode, mac: normalMac(s.mac) || null
    });
  };

  /// The status of a unit the page is connected to through host:port.
  UnitFacts.prototype.fromStatus = function (st, host, port, at) {
    return this.learn(unitIdentity(st.ethernet_mac, host, port), at, {
      ip: host, port: port, hostname: st.hostname, model: st.model, fw_version: st.firmware_version,
      role: st.role_name, mode: st.bridge_mode_name, mac: normalMac(st.ethernet_mac) || null,
      is_recovery: st.is_recovery
    });
  };

  UnitFacts.prototype.get = function (key) {
    return this.byKey[key] || null;
  };

  return {
    DEFAULT_PORT: DEFAULT_PORT,
    unitKey: unitKey,
    unitPort: unitPort,
    selectedTargets: selectedTargets,
    mergeUnits: mergeUnits,
    summarizeResults: summarizeResults,
    normalMac: normalMac,
    unitIdentity: unitIdentity,
    UnitFacts: UnitFacts
  };
});
