// The update of several units, with no DOM: which units are outdated against a
// reference version, and how a run stands per unit and in sum.
// Loaded as a classic script in the page (window.QuoxFleetRules) and with
// require() by the node tests.
(function (root, factory) {
  'use strict';
  var api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.QuoxFleetRules = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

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

  return {
    parseVersion: parseVersion,
    compareVersions: compareVersions,
    outdatedUnits: outdatedUnits,
    fleetOutcome: fleetOutcome,
    fleetSummary: fleetSummary
  };
});
