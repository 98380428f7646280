// Logic of the views that care for several units: which units are outdated, how
// a restore's differences are ordered, how a multi-unit update adds up and what
// a radio survey shows per channel.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const C = require(path.join(__dirname, '..', '..', 'app', 'web', 'js', 'care_logic.js'));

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
  for (const [a, b, want] of cases) assert.equal(C.compareVersions(a, b), want, `${a} vs ${b}`);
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
  assert.deepEqual(ips(C.outdatedUnits(units, { version: '2.5.1', otaDeviceId: 93 })), ['10.0.0.2']);
  // A local file holds no model id: every model counts against its version.
  assert.deepEqual(ips(C.outdatedUnits(units, { version: '2.5.1', otaDeviceId: null })), ['10.0.0.2', '10.0.0.5']);
  // The catalogue's newest of every model it serves: each unit against its own.
  assert.deepEqual(ips(C.outdatedUnits(units, { byModel: { 93: '2.5.1', 94: '1.1.0' } })), ['10.0.0.2', '10.0.0.5']);
  assert.deepEqual(ips(C.outdatedUnits(units, { byModel: { 94: '1.0.0' } })), []);
  assert.deepEqual(C.outdatedUnits(units, { version: 'nightly' }), []);
  assert.deepEqual(C.outdatedUnits(units, null), []);
});

test('restore rows come in the order the restore applies them, unknown settings last', () => {
  const changes = [
    { setting: 'static_ip', from: '10.0.0.9', to: '10.0.0.20' },
    { setting: 'future_setting', from: 1, to: 2 },
    { setting: 'hostname', from: 'new', to: 'old' },
    { setting: 'ip_mode', from: 'DHCP', to: 'STATIC' },
    { setting: 'tx_power_dbm', from: 5, to: 10 },
    null,
  ];
  const rows = C.restoreRows(changes);
  assert.deepEqual(rows.map((r) => r.setting), ['hostname', 'tx_power_dbm', 'ip_mode', 'static_ip', 'future_setting']);
  assert.equal(rows[1].kind, 'dbm');
  assert.deepEqual(C.restoreRows(undefined), []);
});

test('a restore moves the unit only when the addressing changes, to a known address only when static', () => {
  const cases = [
    [[{ setting: 'hostname' }], { ip_mode: 'STATIC', static_ip: '10.0.0.9' }, { moves: false, address: null }],
    [[{ setting: 'static_ip' }], { ip_mode: 'STATIC', static_ip: '10.0.0.9' }, { moves: true, address: '10.0.0.9' }],
    [[{ setting: 'ip_mode' }], { ip_mode: 'DHCP', static_ip: '10.0.0.9' }, { moves: true, address: null }],
    // A new netmask or gateway keeps the address.
    [[{ setting: 'static_gateway' }], { ip_mode: 'STATIC', static_ip: '10.0.0.9' }, { moves: false, address: null }],
  ];
  for (const [changes, settings, want] of cases) assert.deepEqual(C.restoreMovesAddress(changes, settings), want);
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
  const s = C.fleetSummary(run);
  assert.deepEqual([s.total, s.updated, s.failed, s.running, s.waiting], [4, 1, 1, 1, 1]);
  // A failed unit has nothing left to do, so it counts as whole.
  assert.equal(s.percent, Math.floor((100 + 100 + 50 + 0) / 4));
  assert.equal(s.finished, false);

  const end = { in_progress: false, units: run.units.slice(0, 2) };
  assert.equal(C.fleetSummary(end).finished, true);
  // Every unit has an outcome, but the host has not said the run is over yet.
  assert.equal(C.fleetSummary({ in_progress: true, units: run.units.slice(0, 2) }).finished, false);
  assert.equal(C.fleetSummary(null).finished, false);
  assert.equal(C.fleetSummary({ units: [{ state: 'FLASHING', percent: 250 }] }).percent, 100);
  // A unit already on the image's version is left alone: an outcome of its own.
  const skip = C.fleetSummary({ in_progress: false, units: [{ state: 'DONE' }, { state: 'SKIPPED', percent: 0 }] });
  assert.deepEqual([skip.updated, skip.skipped, skip.failed, skip.percent, skip.finished], [1, 1, 0, 100, true]);
});

test('survey rows: one per channel 11-26, loudest network first, own channel and quiet ones marked', () => {
  const result = {
    own_channel: 15,
    channels: [
      { channel: 15, networks: [{ pan_id: '0x1A62', rssi_dbm: -70, own: true }, { pan_id: '0x2222', rssi_dbm: -45 }] },
      { channel: 20, networks: [{ pan_id: '0x3333', rssi_dbm: -88 }] },
      { channel: 25, networks: [] },
      { channel: 9, networks: [{ pan_id: '0x4444', rssi_dbm: -30 }] }, // not a Zigbee channel of the scan
    ],
  };
  const rows = C.surveyRows(result);
  assert.deepEqual(rows.map((r) => r.channel), [11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26]);
  const ch15 = rows.find((r) => r.channel === 15);
  assert.deepEqual(ch15.networks.map((n) => n.pan_id), ['0x2222', '0x1A62']);
  assert.equal(ch15.strongest, -45);
  assert.equal(ch15.level, 'strong');
  assert.equal(ch15.own, true);
  assert.equal(rows.find((r) => r.channel === 20).level, 'weak');
  assert.equal(rows.filter((r) => r.own).length, 1);
  const quiet = C.quietChannels(rows);
  assert.equal(quiet.length, 14);
  assert.ok(!quiet.includes(15) && !quiet.includes(20) && quiet.includes(25));
  // A unit that has not joined a network has no own channel.
  assert.equal(C.surveyRows({ own_channel: null, channels: [] }).some((r) => r.own), false);
});

test('signal levels and bar widths follow the RSSI and stay in range', () => {
  const cases = [[-30, 'strong', 100], [-60, 'strong', 57], [-61, 'medium', 56], [-80, 'medium', 29], [-81, 'weak', 27],
    [-120, 'weak', 0], [10, 'strong', 100], [null, 'none', 0]];
  for (const [rssi, level, pct] of cases) {
    assert.equal(C.signalLevel(rssi), level, String(rssi));
    assert.equal(C.signalPercent(rssi), pct, String(rssi));
  }
});

test('each step of a restore lists the differences it applied', () => {
  const changes = [
    { setting: 'static_ip', from: '10.0.0.9', to: '10.0.0.20' },
    { setting: 'hostname', from: 'new', to: 'old' },
    { setting: 'auto_discover', from: true, to: false },
    { setting: 'ip_mode', from: 'DHCP', to: 'STATIC' },
  ];
  const names = (step) => C.restoreStepRows(step, changes).map((r) => r.setting);
  assert.deepEqual(names('ip'), ['ip_mode', 'static_ip']);
  assert.deepEqual(names('mode'), ['auto_discover']);
  assert.deepEqual(names('hostname'), ['hostname']);
  assert.deepEqual(names('role'), []);
  assert.deepEqual(names('no_such_step'), []);
});
