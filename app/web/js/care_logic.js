// Page logic for caring for several units, without a DOM: which units are
// outdated, how a restore's differences read, how a multi-unit update stands,
// and what a radio survey heard. Loaded as a classic script in the page
// (window.QuoxCareLogic) and with require() by the node tests.
(function (root, factory) {
  'use strict';
  var api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.QuoxCareLogic = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  /// A backup is a small JSON document; anything far larger is not one, and is
  /// refused before the page reads it into memory.
  var BACKUP_MAX_BYTES = 256 * 1024;

  // ---- versions and outdated units --------------------------------------------

  /// The (major, minor, patch) of a version text as units and the catalogue
  /// write it ("2.5.1", "v2.5", "2.5.1-rc2"), or null.
  function parseVersion(text) {
    if (typeof text !== 'string') return null;
    var m = /^\s*v?(\d+)\.(\d+)(?:\.(\d+))?(?:[-+ ].*)?\s*$/i.exec(text);
    if (!m) return null;
    return [Number(m[1]), Number(m[2]), m[3] === undefined ? 0 : Number(m[3])];
  }

  /// -1, 0 or 1 as version a is older than, equal to or newer than b; null when
  /// either cannot be read (an unreadable version is never called outdated).
  function compareVersions(a, b) {
    var x = parseVersion(a);
    var y = parseVersion(b);
    if (!x || !y) return null;
    for (var i = 0; i < 3; i++) {
      if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
  }

  /// The discovered units whose firmware is older than `reference.version`.
  /// With `reference.otaDeviceId` only units of that model count: the catalogue's
  /// latest image of one model says nothing about another. Units in recovery
  /// need a repair of their own and are left to the single-unit update.
  function outdatedUnits(units, reference) {
    // The catalogue's newest per model: each unit against its own model's.
    if (reference && reference.byModel) {
      return (units || []).filter(function (d) {
        if (!d || d.is_recovery === true) return false;
        var newest = reference.byModel[String(d.ota_device_id)];
        return !!newest && compareVersions(d.fw_version, newest) === -1;
      });
    }
    if (!reference || !parseVersion(reference.version)) return [];
    return (units || []).filter(function (d) {
      if (!d || d.is_recovery === true) return false;
      if (typeof reference.otaDeviceId === 'number' && d.ota_device_id !== reference.otaDeviceId) return false;
      return compareVersions(d.fw_version, reference.version) === -1;
    });
  }

  // ---- restore ------------------------------------------------------------------

  /// The settings of a backup in the order the restore applies them (the
  /// address last), each with the kind of value it holds.
  var RESTORE_SETTINGS = [
    ['hostname', 'text'], ['tx_power_dbm', 'dbm'], ['role', 'name'], ['mode', 'name'],
    ['master_address', 'address'], ['auto_discover', 'flag'], ['ip_mode', 'name'],
    ['static_ip', 'address'], ['static_netmask', 'address'], ['static_gateway', 'address'],
    ['static_dns', 'address']
  ];

  function restoreOrder(name) {
    for (var i = 0; i < RESTORE_SETTINGS.length; i++) if (RESTORE_SETTINGS[i][0] === name) return i;
    return RESTORE_SETTINGS.length;
  }

  function restoreKind(name) {
    var i = restoreOrder(name);
    return i < RESTORE_SETTINGS.length ? RESTORE_SETTINGS[i][1] : 'text';
  }

  /// The differences of plan_restore as rows in apply order: {setting, kind,
  /// from, to}. Settings this page does not know keep the host's order at the end.
  function restoreRows(changes) {
    var rows = (Array.isArray(changes) ? changes : []).filter(function (c) {
      return c && typeof c.setting === 'string';
    }).map(function (c, i) {
      return { setting: c.setting, kind: restoreKind(c.setting), from: c.from, to: c.to, i: i };
    });
    rows.sort(function (a, b) { return (restoreOrder(a.setting) - restoreOrder(b.setting)) || (a.i - b.i); });
    return rows.map(function (r) { return { setting: r.setting, kind: r.kind, from: r.from, to: r.to }; });
  }

  /// The settings each step of a restore writes (the host's step names).
  var RESTORE_STEPS = {
    hostname: ['hostname'],
    tx_power: ['tx_power_dbm'],
    role: ['role'],
    mode: ['mode', 'master_address', 'auto_discover'],
    ip: ['ip_mode', 'static_ip', 'static_netmask', 'static_gateway', 'static_dns']
  };

  /// The rows of the differences that one step of a restore applied.
  function restoreStepRows(step, changes) {
    var names = RESTORE_STEPS[step] || [];
    return restoreRows(changes).filter(function (r) { return names.indexOf(r.setting) >= 0; });
  }

  /// Whether applying these differences moves the unit to another address, and
  /// to which (null: one the network assigns, so it cannot be known here).
  function restoreMovesAddress(changes, settings) {
    var moves = (Array.isArray(changes) ? changes : []).some(function (c) {
      return c && (c.setting === 'ip_mode' || c.setting === 'static_ip');
    });
    if (!moves) return { moves: false, address: null };
    var s = settings || {};
    return { moves: true, address: s.ip_mode === 'STATIC' && typeof s.static_ip === 'string' ? s.static_ip : null };
  }

  // ---- multi-unit update ----------------------------------------------------------

  /// What one unit's update came to, from its progress state.
  function fleetOutcome(u) {
    var st = u && u.state;
    if (st === 'DONE') return 'updated';
    if (st === 'FAILED') return 'failed';
    if (st === 'SKIPPED') return 'skipped';
    if (st === 'WAITING' || !st) return 'waiting';
    return 'running';
  }

  /// The whole run at a glance: counts per outcome, the mean percent of all
  /// units (a finished unit counts as whole, a failed one as whole too: it has
  /// nothing left to do) and whether every unit has an outcome.
  function fleetSummary(progress) {
    var units = progress && Array.isArray(progress.units) ? progress.units : [];
    var sum = { total: units.length, updated: 0, failed: 0, skipped: 0, running: 0, waiting: 0, percent: 0, finished: false };
    var pct = 0;
    units.forEach(function (u) {
      var o = fleetOutcome(u);
      sum[o]++;
      if (o === 'updated' || o === 'failed' || o === 'skipped') pct += 100;
      else pct += Math.max(0, Math.min(100, Number(u.percent) || 0));
    });
    sum.percent = units.length ? Math.floor(pct / units.length) : 0;
    sum.finished = units.length > 0 && sum.updated + sum.failed + sum.skipped === units.length &&
      !(progress && progress.in_progress === true);
    return sum;
  }

  // ---- radio survey ------------------------------------------------------------------

  var FIRST_CHANNEL = 11;
  var LAST_CHANNEL = 26;

  /// How loud a network is heard, from its RSSI.
  function signalLevel(rssi) {
    if (typeof rssi !== 'number') return 'none';
    if (rssi >= -60) return 'strong';
    if (rssi >= -80) return 'medium';
    return 'weak';
  }

  /// RSSI as the width of a bar: -100 dBm and below empty, -30 dBm and above full.
  function signalPercent(rssi) {
    if (typeof rssi !== 'number') return 0;
    return Math.round(Math.max(0, Math.min(100, (rssi + 100) * 100 / 70)));
  }

  /// One row per channel 11-26 from survey_channels' answer: {channel, networks
  /// (loudest first), strongest, level, quiet, own}. A channel the answer leaves
  /// out was not heard on, so it is quiet.
  function surveyRows(result) {
    var byChannel = {};
    (result && Array.isArray(result.channels) ? result.channels : []).forEach(function (c) {
      if (c && typeof c.channel === 'number') byChannel[c.channel] = c;
    });
    var own = result && typeof result.own_channel === 'number' ? result.own_channel : null;
    var rows = [];
    for (var ch = FIRST_CHANNEL; ch <= LAST_CHANNEL; ch++) {
      var nets = byChannel[ch] && Array.isArray(byChannel[ch].networks) ? byChannel[ch].networks.slice() : [];
      nets.sort(function (a, b) { return (b.rssi_dbm || -999) - (a.rssi_dbm || -999); });
      var strongest = nets.length && typeof nets[0].rssi_dbm === 'number' ? nets[0].rssi_dbm : null;
      rows.push({
        channel: ch,
        networks: nets,
        strongest: strongest,
        level: nets.length ? signalLevel(strongest) : 'none',
        quiet: nets.length === 0,
        own: ch === own
      });
    }
    return rows;
  }

  /// The channels on which nothing was heard, in order.
  function quietChannels(rows) {
    return rows.filter(function (r) { return r.quiet; }).map(function (r) { return r.channel; });
  }

  return {
    BACKUP_MAX_BYTES: BACKUP_MAX_BYTES,
    parseVersion: parseVersion,
    compareVersions: compareVersions,
    outdatedUnits: outdatedUnits,
    RESTORE_SETTINGS: RESTORE_SETTINGS,
    restoreRows: restoreRows,
    restoreStepRows: restoreStepRows,
    restoreMovesAddress: restoreMovesAddress,
    fleetOutcome: fleetOutcome,
    fleetSummary: fleetSummary,
    signalLevel: signalLevel,
    signalPercent: signalPercent,
    surveyRows: surveyRows,
    quietChannels: quietChannels
  };
});
