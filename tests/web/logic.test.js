// Page logic that runs without a window: input checks, the log buffer, the
// telemetry series and the unit selection.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const L = require(path.join(__dirname, '..', '..', 'app', 'web', 'js', 'logic.js'));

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
  for (const [text, ok] of cases) assert.equal(L.isIpv4(text), ok, JSON.stringify(text));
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
  for (const [text, ok] of hosts) assert.equal(L.isHostText(text), ok, JSON.stringify(text));
  const ports = [['6601', true], [6601, true], ['1', true], ['65535', true], ['0', false], ['65536', false],
    ['66.5', false], [6601.5, false], ['', false], [true, false]];
  for (const [v, ok] of ports) assert.equal(L.isPort(v), ok, JSON.stringify(v));
});

test('IP settings form: empty fields travel as null, the hostname argument is left alone', () => {
  assert.deepEqual(L.networkArgs({ mode: 'STATIC', ip: ' 10.0.0.5 ', netmask: '', gateway: '10.0.0.1', dns: '' }),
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
  for (const [form, args] of cases) assert.deepEqual(L.bridgeModeArgs(form), args);
  assert.deepEqual(L.checkBridgeModeForm({ mode: 1, targetIp: '', autoDiscover: false }), { targetIp: 'err.master_required' });
  // Whether the address is one is the host's rules to say, not the form's.
  assert.deepEqual(L.checkBridgeModeForm({ mode: 1, targetIp: '10.0.0.300', autoDiscover: false }), {});
  assert.deepEqual(L.checkBridgeModeForm({ mode: 1, targetIp: '', autoDiscover: true }), {});
  assert.deepEqual(L.checkBridgeModeForm({ mode: 0, targetIp: 'junk', autoDiscover: false }), {});
});

test('log buffer keeps the newest lines, holds lines while paused and filters', () => {
  const b = new L.LogBuffer(3);
  for (let i = 1; i <= 5; i++) assert.ok(b.add({ text: 'line ' + i, timestamp: i }));
  assert.deepEqual(b.lines.map((l) => l.text), ['line 3', 'line 4', 'line 5']);

  b.pause();
  assert.equal(b.add({ text: 'held A', timestamp: 6 }), null);
  assert.equal(b.add({ text: 'held B', timestamp: 7 }), null);
  assert.deepEqual(b.lines.map((l) => l.text), ['line 3', 'line 4', 'line 5']);
  const released = b.resume();
  assert.deepEqual(released.map((l) => l.text), ['held A', 'held B']);
  assert.deepEqual(b.lines.map((l) => l.text), ['line 5', 'held A', 'held B']);

  assert.deepEqual(b.visible('HELD').map((l) => l.text), ['held A', 'held B']);
  assert.deepEqual(b.visible('  ').map((l) => l.text), ['line 5', 'held A', 'held B']);
  b.clear();
  assert.equal(b.visible('').length, 0);
});

test('log text for copy and save carries times; history lines have none', () => {
  const b = new L.LogBuffer(10);
  b.add({ text: 'from history', timestamp: null });
  b.add({ text: 'live é', timestamp: 1700000000.25 });
  b.add({ text: 'other', timestamp: 1700000001 });
  const lines = b.toText('').split('\n');
  assert.equal(lines.length, 3);
  assert.equal(lines[0], '--:--:--.---  from history');
  assert.match(lines[1], /^\d\d:\d\d:\d\d\.250  live é$/);
  assert.equal(b.toText('live').split('\n').length, 1);
});

test('saved log lines name their unit; the level predicate narrows both the view and the file', () => {
  const b = new L.LogBuffer(10);
  b.add({ text: 'I boot', timestamp: null, unit: 'qx-kitchen' });
  b.add({ text: 'E radio down', timestamp: null, unit: 'qx-garage' });
  b.add({ text: '— Connected to qx-garage —', timestamp: null, marker: 'connect' });
  assert.deepEqual(b.toText('').split('\n'), [
    '--:--:--.---  [qx-kitchen] I boot', '--:--:--.---  [qx-garage] E radio down', '--:--:--.---  — Connected to qx-garage —']);
  const errorsAndNotes = (l) => !!l.marker || l.text.startsWith('E ');
  assert.deepEqual(b.visible('', errorsAndNotes).map((l) => l.unit), ['qx-garage', null]);
  assert.equal(b.toText('radio', errorsAndNotes), '--:--:--.---  [qx-garage] E radio down');
});

test('auto-scroll follows only while the view shows the last line', () => {
  assert.equal(L.isScrolledToBottom(700, 300, 1000), true);
  assert.equal(L.isScrolledToBottom(695, 300, 1000), true); // within the slack
  assert.equal(L.isScrolledToBottom(600, 300, 1000), false); // the user scrolled up
  assert.equal(L.isScrolledToBottom(0, 300, 200), true); // nothing to scroll
});

test('series keep the chart window and rates ignore counter resets', () => {
  const s = new L.Series(60);
  s.add(0, 1);
  s.add(30, 2);
  s.add(61, 3);
  assert.deepEqual(s.points.map((p) => p.v), [2, 3]);
  s.add(70, NaN);
  s.add(71, null);
  assert.equal(s.last(), 3);

  const r = new L.RateTracker();
  assert.equal(r.update(0, 100), null); // first reading has no rate
  assert.equal(r.update(2, 300), 100);
  assert.equal(r.update(4, 50), null); // unit restarted, counter went back
  assert.equal(r.update(6, 150), 50);
  assert.equal(r.update(6, 200), null); // no time passed
});

test('chart axis tops are round numbers', () => {
  const cases = [[0, 1, 1], [0.3, 0, 0.5], [7, 1, 10], [12, 1, 20], [45, 5, 50], [101, 1, 200], [3, 5, 5]];
  for (const [v, min, want] of cases) assert.equal(L.niceMax(v, min), want, `${v} ${min}`);
});

test('a listed unit without a usable port is reached on the default one, scanned or saved alike', () => {
  for (const [port, want] of [[7000, 7000], [1, 1], [0, 6601], [-1, 6601], ['7000', 6601], [null, 6601], [undefined, 6601]]) {
    assert.equal(L.unitPort(port), want, String(port));
  }
  const units = L.mergeUnits([{ ip: '10.0.0.2', config_port: 0 }], [{ ip: '10.0.0.9', port: 0 }]);
  assert.deepEqual(units.map((u) => u.port), [6601, 6601]);
  const C = require(path.join(__dirname, '..', '..', 'app', 'web', 'js', 'checks.js'));
  const facts = new C.UnitFacts();
  assert.equal(facts.fromSaved({ ip: '10.0.0.9', port: 0 }).port, 6601);
});

test('selection yields targets in list order, each unit once', () => {
  const units = L.mergeUnits(
    [{ ip: '10.0.0.2', config_port: 6601 }, { ip: '10.0.0.3', config_port: 7000 }, { ip: '10.0.0.2', config_port: 6601 }],
    [{ ip: '10.0.0.9', port: 6601 }, { ip: '10.0.0.3', port: 7000 }, { ip: 42 }]);
  assert.deepEqual(units.map((u) => [u.ip, u.port, u.source]),
    [['10.0.0.2', 6601, 'scan'], ['10.0.0.3', 7000, 'scan'], ['10.0.0.9', 6601, 'saved']]);
  const selected = new Set(['10.0.0.9:6601', '10.0.0.2:6601', 'gone:1']);
  assert.deepEqual(L.selectedTargets(units, selected), [{ ip: '10.0.0.2', port: 6601 }, { ip: '10.0.0.9', port: 6601 }]);
  assert.deepEqual(L.summarizeResults([{ ip: 'a', success: true }, { ip: 'b', success: false, error: 'x' }]),
    { total: 2, failed: 1, ok: 1 });
});

test('recovery mode blocks what the unit refuses there', () => {
  for (const f of ['bridge_mode', 'hostname', 'role', 'tx_power', 'reset_target', 'join_leave']) {
    assert.equal(L.isBlockedInRecovery(f), true, f);
  }
  for (const f of ['network', 'factory_reset', 'restart', 'peer', 'firmware']) {
    assert.equal(L.isBlockedInRecovery(f), false, f);
  }
});

test('firmware choice gives the arguments of start_firmware_flash', () => {
  assert.deepEqual(L.flashArgs({ source: 'local', filePath: '/tmp/a.gbl' }), ['local', '/tmp/a.gbl', 'stable', '']);
  assert.deepEqual(L.flashArgs({ source: 'online', link: 'https://x/y.gbl', channel: 'dev' }), ['online', '', 'dev', 'https://x/y.gbl']);
  assert.deepEqual(L.flashArgs({ source: 'online', link: '', channel: 'beta' }), ['online', '', 'beta', '']);
});

test('OTA phases and percentages', () => {
  const cases = [
    [null, 'idle'],
    [{ state: 'IDLE', in_progress: false, complete: false }, 'idle'],
    [{ state: 'FLASHING', in_progress: true, complete: false }, 'running'],
    [{ state: 'REBOOTING', in_progress: false, complete: true }, 'done'],
    [{ state: 'ERROR', in_progress: false, complete: false }, 'failed'],
  ];
  for (const [st, phase] of cases) assert.equal(L.otaPhase(st), phase, JSON.stringify(st));
  assert.equal(L.clampPercent(150), 100);
  assert.equal(L.clampPercent(-3), 0);
  assert.equal(L.clampPercent('33.9'), 33);
  assert.equal(L.clampPercent(undefined), 0);
});

test('error texts split into code and message', () => {
  assert.deepEqual(L.splitError('[Error 302] Set TX power failed: TX power must be between -30 and +30 dBm'),
    { code: 302, message: 'Set TX power failed: TX power must be between -30 and +30 dBm' });
  assert.deepEqual(L.splitError('GTK clipboard unavailable'), { code: null, message: 'GTK clipboard unavailable' });
});

test('formatting of uptimes, sizes and times', () => {
  assert.equal(L.formatUptime(59), '00:00:59');
  assert.equal(L.formatUptime(3 * 86400 + 4 * 3600 + 5 * 60 + 6), '3d 04:05:06');
  assert.equal(L.formatUptime(-1), '');
  assert.equal(L.formatBytes(512), '512 B');
  assert.equal(L.formatBytes(1536), '1.5 KiB');
  assert.equal(L.formatBytes(262144), '256 KiB');
  assert.equal(L.formatHex(0x1a2b, 4), '0x1A2B');
  assert.equal(L.formatClock(null), '--:--:--.---');
  assert.equal(L.formatDateTime('x'), '');
});
