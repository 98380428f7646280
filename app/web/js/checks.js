// Page logic that keeps the page truthful and the risky steps deliberate, with
// no DOM: firmware version comparison, what the page knows about each unit
// (keyed by MAC), connection-failure hints, the retry pace and the
// consequences that a confirmation names. (Whether settings may be sent is the
// host's check_settings to say.) Loaded as a classic script in the page after
// logic.js (window.QuoxChecks, using window.QuoxLogic) and with require() by
// the node tests.
(function (root, factory) {
  'use strict';
  var node = typeof module === 'object' && module.exports;
  var api = factory(node ? require('./logic.js') : root.QuoxLogic);
  if (node) module.exports = api;
  else root.QuoxChecks = api;
})(typeof self !== 'undefined' ? self : this, function (L) {
  'use strict';

  // ---- firmware versions ----------------------------------------------------------

  /// The numbers of a version text ("1.2.3", "v1.2.3", "1.2.3-beta2" give
  /// [1, 2, 3]); null when it starts with no number.
  function versionParts(text) {
    var m = /^\s*v?(\d+(?:\.\d+)*)/i.exec(String(text == null ? '' : text));
    if (!m) return null;
    return m[1].split('.').map(Number);
  }

  /// -1, 0 or 1 as version a is older than, the same as or newer than b; null
  /// when either cannot be read. Missing trailing parts count as zero.
  function compareVersions(a, b) {
    var pa = versionParts(a);
    var pb = versionParts(b);
    if (!pa || !pb) return null;
    for (var i = 0; i < Math.max(pa.length, pb.length); i++) {
      var x = pa[i] || 0;
      var y = pb[i] || 0;
      if (x !== y) return x < y ? -1 : 1;
    }
    // "1.2.3-rc1" is not the same image as "1.2.3" even though its numbers are.
    var sa = String(a).trim().replace(/^v/i, '');
    var sb = String(b).trim().replace(/^v/i, '');
    if (sa === sb) return 0;
    var suffixA = sa.length > pa.join('.').length;
    var suffixB = sb.length > pb.join('.').length;
    if (suffixA !== suffixB) return suffixA ? -1 : 1; // a pre-release comes before its release
    return 0;
  }

  /// How an offered image stands to the installed one: 'newer', 'same', 'older'
  /// or 'unknown'.
  function imageRelation(offered, installed) {
    var c = compareVersions(offered, installed);
    if (c === null) return 'unknown';
    return c > 0 ? 'newer' : (c < 0 ? 'older' : 'same');
  }

  /// The verdict on a local file from inspect_firmware_file: whether it may be
  /// flashed, and the text key and values that say why not.
  function fileVerdict(r) {
    if (!r || r.success !== true) return { ok: false, key: 'fw.file_unreadable', params: {} };
    if (r.html) return { ok: false, key: 'fw.file_html', params: {} };
    // A file that is no GBL image at all (a text file, say) is not "damaged".
    if (r.not_gbl === true) return { ok: false, key: 'fw.file_not_gbl', params: {} };
    if (r.valid !== true) return { ok: false, key: 'fw.file_damaged', params: {} };
    // The unit would only show "Update required" after such an image.
    if (r.below_minimum === true) {
      return { ok: false, key: 'fw.file_below_min', params: { version: r.version, min: r.min_version } };
    }
    if (r.model_matches === false) {
      return { ok: false, key: 'fw.file_model', params: { model: r.product_id, unit: r.target_model } };
    }
    return { ok: true, key: '', params: {} };
  }

  // ---- units ----------------------------------------------------------------------

  function normalMac(mac) {
    var m = String(mac == null ? '' : mac).trim().toUpperCase();
    return /^[0-9A-F]{2}(:[0-9A-F]{2}){5}$/.test(m) && m !== '00:00:00:00:00:00' ? m : '';
  }

  /// The key under which the page keeps what it knows about one unit: its MAC
  /// when it reports one, else its address and port.
  function unitIdentity(mac, ip, port) {
    var m = normalMac(mac);
    if (m) return 'mac:' + m;
    return 'ip:' + String(ip || '') + ':' + (port || L.DEFAULT_PORT);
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
    var port = L.unitPort(d.config_port);
    return this.learn(unitIdentity(d.mac, d.ip, port), at, {
      ip: d.ip, port: port, hostname: d.hostname, model: d.model, fw_version: d.fw_version,
      role: d.role_name, mode: d.bridge_mode_name, mac: normalMac(d.mac) || null, is_recovery: d.is_recovery
    });
  };

  UnitFacts.prototype.fromSaved = function (s) {
    var port = L.unitPort(s.port);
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

  // ---- connection -----------------------------------------------------------------

  /// A failed connection attempt as people read it: the text key of a short hint
  /// (what to check) and the host's own text kept for the small print.
  function connectHint(errorText) {
    var text = String(errorText == null ? '' : errorText);
    var m = /^\[Error (\d{3})\]/.exec(text);
    var code = m ? Number(m[1]) : null;
    var l = text.toLowerCase();
    var key = 'hint.unknown';
    if (code === 313) key = 'hint.restarting';
    else if (code === 103) key = 'hint.not_a_unit';
    else if (/refused/.test(l)) key = 'hint.refused';
    else if (/resolve|not known|name or service|no such host|getaddrinfo/.test(l)) key = 'hint.wrong_name';
    else if (/unreachable|no route/.test(l)) key = 'hint.unreachable';
    else if (/timed out|timeout/.test(l)) key = 'hint.timeout';
    else if (code === 102) key = 'hint.unreachable';
    return { key: key, code: code, detail: text };
  }

  var RETRY_FIRST_MS = 1000;
  var RETRY_MAX_MS = 15000;

  /// The wait before retry number `attempt` (1 for the first): doubling from one
  /// second up to fifteen, so a unit that is back is found soon and one that is
  /// gone is not hammered.
  function retryDelay(attempt) {
    var n = Math.max(1, Math.floor(attempt || 1));
    return Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * Math.pow(2, n - 1));
  }

  // ---- consequences -----------------------------------------------------------------

  /// The consequence a confirmation states for changing the Zigbee role (0
  /// coordinator, 1 router): a text key, or '' when nothing changes.
  function roleConsequence(fromRole, toRole) {
    if (fromRole === toRole) return '';
    if (toRole === 1) return 'confirm.role_to_router';
    return 'confirm.role_to_coordinator';
  }

  /// The consequences a confirmation states for applying a bridge mode (0
  /// master, 1 remote; `autoDiscover` for a remote that finds its master
  /// itself) to a unit in `current` ({mode, targetIp}): lines of {key, params},
  /// empty when nothing needs saying. The settings view, a restore and the
  /// pairing of two units all ask with these.
  function modeConsequences(current, form) {
    var lines = [];
    if (form.mode !== current.mode) {
      lines.push({ key: form.mode === 1 ? 'confirm.mode_to_remote' : 'confirm.mode_to_master' });
    }
    if (form.mode === 1 && form.autoDiscover && current.targetIp) {
      lines.push({ key: 'confirm.master_cleared', params: { ip: current.targetIp } });
    }
    return lines;
  }

  /// The consequence of an IP settings change for the connection: 'address'
  /// (the unit moves to another address), 'dhcp' (it takes whatever address the
  /// DHCP server gives) or '' (the address it is reached at stays).
  function addressChange(currentIp, form) {
    if (form.mode !== 'STATIC') return 'dhcp';
    var ip = String(form.ip == null ? '' : form.ip).trim();
    return ip && ip !== currentIp ? 'address' : '';
  }

  /// A catalogue failure from check_firmware_update as a short text key; the
  /// host's own text stays available as detail.
  function catalogueProblem(errorText) {
    var text = String(errorText == null ? '' : errorText);
    var m = /^\[Error (\d{3})\]/.exec(text);
    var code = m ? Number(m[1]) : null;
    if (code === 101) return 'fw.cat_not_connected';
    if (code === 401) return 'fw.cat_no_id';
    if (code === 402) return 'fw.cat_none';
    return 'fw.cat_unreachable';
  }

  return {
    versionParts: versionParts,
    compareVersions: compareVersions,
    imageRelation: imageRelation,
    fileVerdict: fileVerdict,
    normalMac: normalMac,
    unitIdentity: unitIdentity,
    UnitFacts: UnitFacts,
    connectHint: connectHint,
    retryDelay: retryDelay,
    roleConsequence: roleConsequence,
    modeConsequences: modeConsequences,
    addressChange: addressChange,
    catalogueProblem: catalogueProblem
  };
});
