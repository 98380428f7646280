// Restoring a backup: the order of the rows and steps, and when it moves the unit.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const js = path.join(__dirname, '..', '..', 'app', 'web', 'js');
const RestoreRules = require(path.join(js, 'restore_rules.js'));

test('restore rows come in the order the restore applies them, unknown settings last', () => {
  const changes = [
    { setting: 'static_ip', from: '10.0.0.9', to: '10.0.0.20' },
    { setting: 'future_setting', from: 1, to: 2 },
    { setting: 'hostname', from: 'new', to: 'old' },
    { setting: 'ip_mode', from: 'DHCP', to: 'STATIC' },
    { setting: 'tx_power_dbm', from: 5, to: 10 },
    null,
  ];
  const rows = RestoreRules.restoreRows(changes);
  assert.deepEqual(rows.map((r) => r.setting), ['hostname', 'tx_power_dbm', 'ip_mode', 'static_ip', 'future_setting']);
  assert.equal(rows[1].kind, 'dbm');
  assert.deepEqual(RestoreRules.restoreRows(undefined), []);
});

test('a restore moves the unit only when the addressing changes, to a known address only when static', () => {
  const cases = [
    [[{ setting: 'hostname' }], { ip_mode: 'STATIC', static_ip: '10.0.0.9' }, { moves: false, address: null }],
    [[{ setting: 'static_ip' }], { ip_mode: 'STATIC', static_ip: '10.0.0.9' }, { moves: true, address: '10.0.0.9' }],
    [[{ setting: 'ip_mode' }], { ip_mode: 'DHCP', static_ip: '10.0.0.9' }, { moves: true, address: null }],
    // A new netmask or gateway keeps the address.
    [[{ setting: 'static_gateway' }], { ip_mode: 'STATIC', static_ip: '10.0.0.9' }, { moves: false, address: null }],
  ];
  for (const [changes, settings, want] of cases) assert.deepEqual(RestoreRules.restoreMovesAddress(changes, settings), want);
});

test('each step of a restore lists the differences it applied', () => {
  const changes = [
    { setting: 'static_ip', from: '10.0.0.9', to: '10.0.0.20' },
    { setting: 'hostname', from: 'new', to: 'old' },
    { setting: 'auto_discover', from: true, to: false },
    { setting: 'ip_mode', from: 'DHCP', to: 'STATIC' },
  ];
  const names = (step) => RestoreRules.restoreStepRows(step, changes).map((r) => r.setting);
  assert.deepEqual(names('ip'), ['ip_mode', 'static_ip']);
  assert.deepEqual(names('mode'), ['auto_discover']);
  assert.deepEqual(names('hostname'), ['hostname']);
  assert.deepEqual(names('role'), []);
  assert.deepEqual(names('no_such_step'), []);
});
