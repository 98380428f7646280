// Firmware versions, what the page knows per unit,
// connection hints and the retry pace.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const C = require(path.join(__dirname, '..', '..', 'app', 'web', 'js', 'checks.js'));

test('firmware versions compare by their numbers; a pre-release comes before its release', () => {
  const cases = [
    ['1.2.0', '1.2.0', 0],
    ['1.2.1', '1.2.0', 1],
    ['1.10.0', '1.9.9', 1],
    ['1.2', '1.2.0', 0],
    ['v2.0.0', '1.9.9', 1],
    ['0.9.8', '1.0.1', -1],
    ['1.2.0-rc1', '1.2.0', -1],
    ['1.2.0', '1.2.0-rc1', 1],
    ['garbage', '1.0.0', null],
    ['', '1.0.0', null],
  ];
  for (const [a, b, want] of cases) assert.equal(C.compareVersions(a, b), want, a + ' vs ' + b);
  assert.equal(C.imageRelation('1.3.0', '1.2.0'), 'newer');
  assert.equal(C.imageRelation('1.1.3', '1.2.0'), 'older');
  assert.equal(C.imageRelation('1.2.0', '1.2.0'), 'same');
  assert.equal(C.imageRelation('1.2.0', ''), 'unknown');
});

test('a local file is refused when it is a web page, no GBL image, damaged, below the minimum or for another model', () => {
  const good = { success: true, valid: true, html: false, problem: '', product_id: 'DIY', version: '2.5.1', model_matches: null };
  assert.equal(C.fileVerdict(good).ok, true);
  assert.equal(C.fileVerdict(Object.assign({}, good, { model_matches: true })).ok, true);
  const bad = [
    [{ html: true, valid: false }, 'fw.file_html'],
    [{ valid: false, problem: 'the end tag is missing' }, 'fw.file_damaged'],
    [{ valid: false, not_gbl: true, problem: 'it does not start with a GBL header tag' }, 'fw.file_not_gbl'],
    [{ below_minimum: true, version: '1.0.0', min_version: '1.0.1' }, 'fw.file_below_min'],
    [{ model_matches: false, product_id: 'KaMg26', target_model: 'QUOX Mg24' }, 'fw.file_model'],
  ];
  for (const [change, key] of bad) {
    const v = C.fileVerdict(Object.assign({}, good, change));
    assert.equal(v.ok, false, key);
    assert.equal(v.key, key);
  }
  assert.equal(C.fileVerdict({ success: false, error: '[Error 404] File not found: x' }).key, 'fw.file_unreadable');
  assert.deepEqual(C.fileVerdict(Object.assign({}, good, { model_matches: false, product_id: 'A', target_model: 'B' })).params,
    { model: 'A', unit: 'B' });
  assert.deepEqual(C.fileVerdict(Object.assign({}, good, { below_minimum: true, version: '1.0.0', min_version: '1.0.1' })).params,
    { version: '1.0.0', min: '1.0.1' });
});

test('one entry per unit by MAC, address as fallback; the newest value wins', () => {
  assert.equal(C.unitIdentity('aa:bb:cc:00:00:01', '10.0.0.2', 6601), 'mac:AA:BB:CC:00:00:01');
  assert.equal(C.unitIdentity('', '10.0.0.2', 6601), 'ip:10.0.0.2:6601');
  assert.equal(C.unitIdentity('00:00:00:00:00:00', 'hall', 7000), 'ip:hall:7000');

  const facts = new C.UnitFacts();
  const mac = '02:51:55:00:00:01';
  // Saved an hour ago, under an old name and address.
  facts.fromSaved({ ip: '10.0.0.9', port: 6601, hostname: 'old-name', fw_version: '1.0.0', role: 'COORDINATOR', mac, last_connected: 1000 });
  // Scanned later.
  facts.fromScan({ ip: '10.0.0.2', config_port: 6601, mac, hostname: 'scan-name', fw_version: '1.2.0', role_name: 'COORDINATOR' }, 2000 * 1000);
  let f = facts.get('mac:' + mac);
  assert.equal(f.ip, '10.0.0.2');
  assert.equal(f.hostname, 'scan-name');
  // The tool renames the unit and changes its role: the status is newest.
  facts.fromStatus({ ethernet_mac: mac, hostname: 'hall', firmware_version: '1.2.0', role_name: 'ROUTER', bridge_mode_name: 'MASTER' },
    '10.0.0.2', 6601, 3000 * 1000);
  // A scan answer that was older than the status does not undo it.
  facts.fromScan({ ip: '10.0.0.2', config_port: 6601, mac, hostname: 'scan-name', role_name: 'COORDINATOR' }, 2500 * 1000);
  f = facts.get('mac:' + mac);
  assert.equal(f.hostname, 'hall');
  assert.equal(f.role, 'ROUTER');
  assert.equal(f.mode, 'MASTER');
  // Units without a MAC stay apart by address.
  facts.fromSaved({ ip: '10.0.0.7', port: 6601, hostname: 'a', mac: '', last_connected: 1 });
  facts.fromSaved({ ip: '10.0.0.8', port: 6601, hostname: 'b', mac: '', last_connected: 1 });
  assert.equal(facts.get('ip:10.0.0.7:6601').hostname, 'a');
  assert.equal(facts.get('ip:10.0.0.8:6601').hostname, 'b');
});

test('connection failures get a hint people can act on, with the code kept', () => {
  const cases = [
    ['[Error 102] Connection error: Connection refused', 'hint.refused', 102],
    ['[Error 102] Connection error: connect to 10.0.0.9:6601 timed out', 'hint.timeout', 102],
    ['[Error 102] Connection error: Network is unreachable', 'hint.unreachable', 102],
    ['[Error 102] Connection error: cannot resolve hall-bridge: Name or service not known', 'hint.wrong_name', 102],
    ['[Error 103] Failed to receive valid status response from the QUOX unit (timed out or invalid frame)', 'hint.not_a_unit', 103],
    ['[Error 313] Cannot change connection while the unit is restarting', 'hint.restarting', 313],
    ['something else', 'hint.unknown', null],
  ];
  for (const [text, key, code] of cases) {
    const h = C.connectHint(text);
    assert.equal(h.key, key, text);
    assert.equal(h.code, code, text);
    assert.equal(h.detail, text);
  }
});

test('retries slow down from one second to at most fifteen', () => {
  assert.deepEqual([1, 2, 3, 4, 5, 6, 50].map(C.retryDelay), [1000, 2000, 4000, 8000, 15000, 15000, 15000]);
  assert.equal(C.retryDelay(0), 1000);
});

test('confirmations name the consequence of the change', () => {
  assert.equal(C.roleConsequence(0, 1), 'confirm.role_to_router');
  assert.equal(C.roleConsequence(1, 0), 'confirm.role_to_coordinator');
  assert.equal(C.roleConsequence(1, 1), '');
  // Bridge mode: the settings view, a restore and the pairing all ask with these.
  const mode = (current, form) => C.modeConsequences(current, form).map((l) => l.key + (l.params ? ' ' + l.params.ip : ''));
  assert.deepEqual(mode({ mode: 0, targetIp: '' }, { mode: 1 }), ['confirm.mode_to_remote']);
  assert.deepEqual(mode({ mode: 1, targetIp: '10.0.0.5' }, { mode: 0 }), ['confirm.mode_to_master']);
  assert.deepEqual(mode({ mode: 1, targetIp: '10.0.0.5' }, { mode: 1, autoDiscover: true }), ['confirm.master_cleared 10.0.0.5']);
  assert.deepEqual(mode({ mode: 0, targetIp: '10.0.0.5' }, { mode: 1, autoDiscover: true }),
    ['confirm.mode_to_remote', 'confirm.master_cleared 10.0.0.5']);
  assert.deepEqual(mode({ mode: 1, targetIp: '' }, { mode: 1, autoDiscover: true }), []);
  assert.equal(C.addressChange('10.0.0.2', { mode: 'STATIC', ip: '10.0.0.2' }), '');
  assert.equal(C.addressChange('10.0.0.2', { mode: 'STATIC', ip: ' 10.0.0.9 ' }), 'address');
  assert.equal(C.addressChange('10.0.0.2', { mode: 'DHCP', ip: '' }), 'dhcp');
  assert.equal(C.catalogueProblem('[Error 403] Failed to check firmware: Could not resolve host: ota.example (https://ota.example/x?y=z)'),
    'fw.cat_unreachable');
  assert.equal(C.catalogueProblem("[Error 402] No firmware found on channel 'stable' for device ID 90"), 'fw.cat_none');
  assert.equal(C.catalogueProblem('[Error 401] Connected device does not report an OTA Device ID.'), 'fw.cat_no_id');
});
