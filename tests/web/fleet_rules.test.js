// The update of several units: which units are outdated and how a run adds up.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const js = path.join(__dirname, '..', '..', 'app', 'web', 'js');
const FleetRules = require(path.join(js, 'fleet_rules.js'));

test('versions compare by their numbers; unreadable versions compare as unknown', () => {
  const cases = [
    ['2.5.0', '2.5.1', -1],
    ['2.10.0', '2.9.9', 1], // numbers, not text
    ['v2.5', '2.5.0', 0],
    ['2.5.1-rc2', '2.5.1', 0],
    ['1.9.9', '2.0.0', -1],
    ['20261026', '2.0.0', null],
    ['', '2.0.0', null],
    [null, '2.0.0', null],
    ['2.0.0', 'latest', null],
  ];
  for (const [a, b, want] of cases) assert.equal(FleetRules.compareVersions(a, b), want, `${a} vs ${b}`);
});

test('outdated units: older than the reference, of its model, never in recovery or unreadable', () => {
  const units = [
    { ip: '10.0.0.2', fw_version: '2.4.0', ota_device_id: 93 },
    { ip: '10.0.0.3', fw_version: '2.5.1', ota_device_id: 93 }, // current
    { ip: '10.0.0.4', fw_version: '2.6.0', ota_device_id: 93 }, // newer than the catalogue
    { ip: '10.0.0.5', fw_version: '1.0.0', ota_device_id: 94 }, // another model
    { ip: '10.0.0.6', fw_version: '1.0.0', ota_device_id: 93, is_recovery: true },
    { ip: '10.0.0.7', fw_version: 'unknown', ota_device_id: 93 },
  ];
  const ips = (list) => list.map((u) => u.ip);
  assert.deepEqual(ips(FleetRules.outdatedUnits(units, { version: '2.5.1', otaDeviceId: 93 })), ['10.0.0.2']);
  // A local file holds no model id: every model counts against its version.
  assert.deepEqual(ips(FleetRules.outdatedUnits(units, { version: '2.5.1', otaDeviceId: null })), ['10.0.0.2', '10.0.0.5']);
  // The catalogue's newest of every model it serves: each unit against its own.
  assert.deepEqual(ips(FleetRules.outdatedUnits(units, { byModel: { 93: '2.5.1', 94: '1.1.0' } })), ['10.0.0.2', '10.0.0.5']);
  assert.deepEqual(ips(FleetRules.outdatedUnits(units, { byModel: { 94: '1.0.0' } })), []);
  assert.deepEqual(FleetRules.outdatedUnits(units, { version: 'nightly' }), []);
  assert.deepEqual(FleetRules.outdatedUnits(units, null), []);
});

test('a multi-unit update adds up per outcome and is finished only when the host says so', () => {
  const run = {
    in_progress: true,
    units: [
      { host: 'a', state: 'DONE', percent: 100 },
      { host: 'b', state: 'FAILED', percent: 40 },
      { host: 'c', state: 'FLASHING', percent: 50 },
      { host: 'd', state: 'WAITING', percent: 0 },
    ],
  };
  const s = FleetRules.fleetSummary(run);
  assert.deepEqual([s.total, s.updated, s.failed, s.running, s.waiting], [4, 1, 1, 1, 1]);
  // A failed unit has nothing left to do, so it counts as whole.
  assert.equal(s.percent, Math.floor((100 + 100 + 50 + 0) / 4));
  assert.equal(s.finished, false);

  const end = { in_progress: false, units: run.units.slice(0, 2) };
  assert.equal(FleetRules.fleetSummary(end).finished, true);
  // Every unit has an outcome, but the host has not said the run is over yet.
  assert.equal(FleetRules.fleetSummary({ in_progress: true, units: run.units.slice(0, 2) }).finished, false);
  assert.equal(FleetRules.fleetSummary(null).finished, false);
  assert.equal(FleetRules.fleetSummary({ units: [{ state: 'FLASHING', percent: 250 }] }).percent, 100);
  // A unit already on the image's version is left alone: an outcome of its own.
  const skip = FleetRules.fleetSummary({ in_progress: false, units: [{ state: 'DONE' }, { state: 'SKIPPED', percent: 0 }] });
  assert.deepEqual([skip.updated, skip.skipped, skip.failed, skip.percent, skip.finished], [1, 1, 0, 100, true]);
});
