// The units the page lists: ports, the merged list, the selection's targets
// and what the page knows per unit.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const js = path.join(__dirname, '..', '..', 'app', 'web', 'js');
const UnitList = require(path.join(js, 'unit_list.js'));

test('a listed unit without a usable port is reached on the default one, scanned or saved alike', () => {
  for (const [port, want] of [[7000, 7000], [1, 1], [0, 6601], [-1, 6601], ['7000', 6601], [null, 6601], [undefined, 6601]]) {
    assert.equal(UnitList.unitPort(port), want, String(port));
  }
  const units = UnitList.mergeUnits([{ ip: '10.0.0.2', config_port: 0 }], [{ ip: '10.0.0.9', port: 0 }]);
  assert.deepEqual(units.map((u) => u.port), [6601, 6601]);
  const facts = new UnitList.UnitFacts();
  assert.equal(facts.fromSaved({ ip: '10.0.0.9', port: 0 }).port, 6601);
});

test('selection yields targets in list order, each unit once', () => {
  const units = UnitList.mergeUnits(
    [{ ip: '10.0.0.2', config_port: 6601 }, { ip: '10.0.0.3', config_port: 7000 }, { ip: '10.0.0.2', config_port: 6601 }],
    [{ ip: '10.0.0.9', port: 6601 }, { ip: '10.0.0.3', port: 7000 }, { ip: 42 }]);
  assert.deepEqual(units.map((u) => [u.ip, u.port, u.source]),
    [['10.0.0.2', 6601, 'scan'], ['10.0.0.3', 7000, 'scan'], ['10.0.0.9', 6601, 'saved']]);
  const selected = new Set(['10.0.0.9:6601', '10.0.0.2:6601', 'gone:1']);
  assert.deepEqual(UnitList.selectedTargets(units, selected), [{ ip: '10.0.0.2', port: 6601 }, { ip: '10.0.0.9', port: 6601 }]);
  assert.deepEqual(UnitList.summarizeResults([{ ip: 'a', success: true }, { ip: 'b', success: false, error: 'x' }]),
    { total: 2, failed: 1, ok: 1 });
});

test('one entry per unit by MAC, address as fallback; the newest value wins', () => {
  assert.equal(UnitList.unitIdentity('aa:bb:cc:00:00:01', '10.0.0.2', 6601), 'mac:AA:BB:CC:00:00:01');
  assert.equal(UnitList.unitIdentity('', '10.0.0.2', 6601), 'ip:10.0.0.2:6601');
  assert.equal(UnitList.unitIdentity('00:00:00:00:00:00', 'hall', 7000), 'ip:hall:7000');

  const facts = new UnitList.UnitFacts();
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
