// The forms' input: addresses and ports as typed, the arguments the forms give
// the host, what recovery mode refuses and the consequences a confirmation names.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const js = path.join(__dirname, '..', '..', 'app', 'web', 'js');
const Forms = require(path.join(js, 'form_rules.js'));
const FirmwareRules = require(path.join(js, 'firmware_rules.js'));

test('IPv4 text as users type it', () => {
  const cases = [
    ['192.168.1.20', true],
    ['0.0.0.0', true],
    ['255.255.255.255', true],
    ['256.1.1.1', false],
    ['1.2.3', false],
    ['1.2.3.4.5', false],
    ['01.2.3.4', false], // leading zeros read as octal by some parsers
    [' 1.2.3.4', false],
    ['1.2.3.4 ', false],
    ['1..3.4', false],
    ['a.b.c.d', false],
    ['', false],
    [null, false],
    [1234, false],
  ];
  for (const [text, ok] of cases) assert.equal(Forms.isIpv4(text), ok, JSON.stringify(text));
});

test('manual address: IPv4 or a host name, port 1 to 65535', () => {
  const hosts = [
    ['10.0.0.7', true],
    ['quox-hall.local', true],
    ['  10.0.0.7  ', true],
    ['10.0.0.', false], // the pre-filled prefix alone is not an address
    ['999.1.1.1', false],
    ['bad host', false],
    ['-leading.dash', false],
    ['', false],
  ];
  for (const [text, ok] of hosts) assert.equal(Forms.isHostText(text), ok, JSON.stringify(text));
  const ports = [['6601', true], [6601, true], ['1', true], ['65535', true], ['0', false], ['65536', false],
    ['66.5', false], [6601.5, false], ['', false], [true, false]];
  for (const [v, ok] of ports) assert.equal(Forms.isPort(v), ok, JSON.stringify(v));
});

test('IP settings form: empty fields travel as null, the hostname argument is left alone', () => {
  assert.deepEqual(Forms.networkArgs({ mode: 'STATIC', ip: ' 10.0.0.5 ', netmask: '', gateway: '10.0.0.1', dns: '' }),
    ['STATIC', '10.0.0.5', null, '10.0.0.1', null, null]);
});

test('bridge mode form gives the arguments of save_config', () => {
  const cases = [
    [{ mode: 1, targetIp: '10.0.0.2', autoDiscover: false }, [1, '10.0.0.2', false]],
    // With auto-discovery the host ignores the address; the page sends none.
    [{ mode: 1, targetIp: '10.0.0.2', autoDiscover: true }, [1, null, true]],
    // Auto-discovery is a REMOTE feature: never sent for MASTER.
    [{ mode: 0, targetIp: '10.0.0.2', autoDiscover: true }, [0, null, false]],
  ];
  for (const [form, args] of cases) assert.deepEqual(Forms.bridgeModeArgs(form), args);
  assert.deepEqual(Forms.checkBridgeModeForm({ mode: 1, targetIp: '', autoDiscover: false }), { targetIp: 'err.master_required' });
  // Whether the address is one is the host's rules to say, not the form's.
  assert.deepEqual(Forms.checkBridgeModeForm({ mode: 1, targetIp: '10.0.0.300', autoDiscover: false }), {});
  assert.deepEqual(Forms.checkBridgeModeForm({ mode: 1, targetIp: '', autoDiscover: true }), {});
  assert.deepEqual(Forms.checkBridgeModeForm({ mode: 0, targetIp: 'junk', autoDiscover: false }), {});
});

test('recovery mode blocks what the unit refuses there', () => {
  for (const f of ['bridge_mode', 'hostname', 'role', 'tx_power', 'reset_target', 'join_leave']) {
    assert.equal(Forms.isBlockedInRecovery(f), true, f);
  }
  for (const f of ['network', 'factory_reset', 'restart', 'peer', 'firmware']) {
    assert.equal(Forms.isBlockedInRecovery(f), false, f);
  }
});

test('confirmations name the consequence of the change', () => {
  assert.equal(Forms.roleConsequence(0, 1), 'confirm.role_to_router');
  assert.equal(Forms.roleConsequence(1, 0), 'confirm.role_to_coordinator');
  assert.equal(Forms.roleConsequence(1, 1), '');
  // Bridge mode: the settings view, a restore and the pairing all ask with these.
  const mode = (current, form) => Forms.modeConsequences(current, form).map((l) => l.key + (l.params ? ' ' + l.params.ip : ''));
  assert.deepEqual(mode({ mode: 0, targetIp: '' }, { mode: 1 }), ['confirm.mode_to_remote']);
  assert.deepEqual(mode({ mode: 1, targetIp: '10.0.0.5' }, { mode: 0 }), ['confirm.mode_to_master']);
  assert.deepEqual(mode({ mode: 1, targetIp: '10.0.0.5' }, { mode: 1, autoDiscover: true }), ['confirm.master_cleared 10.0.0.5']);
  assert.deepEqual(mode({ mode: 0, targetIp: '10.0.0.5' }, { mode: 1, autoDiscover: true }),
    ['confirm.mode_to_remote', 'confirm.master_cleared 10.0.0.5']);
  assert.deepEqual(mode({ mode: 1, targetIp: '' }, { mode: 1, autoDiscover: true }), []);
  assert.equal(Forms.addressChange('10.0.0.2', { mode: 'STATIC', ip: '10.0.0.2' }), '');
  assert.equal(Forms.addressChange('10.0.0.2', { mode: 'STATIC', ip: ' 10.0.0.9 ' }), 'address');
  assert.equal(Forms.addressChange('10.0.0.2', { mode: 'DHCP', ip: '' }), 'dhcp');
  assert.equal(FirmwareRules.catalogueProblem('[Error 403] Failed to check firmware: Could not resolve host: ota.example (https://ota.example/x?y=z)'),
    'fw.cat_unreachable');
  assert.equal(FirmwareRules.catalogueProblem("[Error 402] No firmware found on channel 'stable' for device ID 90"), 'fw.cat_none');
  assert.equal(FirmwareRules.catalogueProblem('[Error 401] Connected device does not report an OTA Device ID.'), 'fw.cat_no_id');
});
