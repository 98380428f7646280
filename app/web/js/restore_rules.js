// Restoring a backup, with no DOM: the size a backup file may have, the order
// in which a restore applies the settings, the differences each step applied
// and whether the restore moves the unit to another address.
// Loaded as a classic script in the page (window.QuoxRestoreRules) and with
// require() by the node tests.
(function (root, factory) {
  'use strict';
  var api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.QuoxRestoreRules = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  /// A backup is a small JSON document; anything far larger is not one, and is
  /// refused before the page reads it into memory.
  var BACKUP_MAX_BYTES = 256 * 1024;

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

  return {
    BACKUP_MAX_BYTES: BACKUP_MAX_BYTES,
    RESTORE_SETTINGS: RESTORE_SETTINGS,
    restoreRows: restoreRows,
    restoreStepRows: restoreStepRows,
    restoreMovesAddress: restoreMovesAddress
  };
});
