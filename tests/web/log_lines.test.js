// The unit's log lines: the buffer, what copy and save write, and following the end.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const js = path.join(__dirname, '..', '..', 'app', 'web', 'js');
const LogLines = require(path.join(js, 'log_lines.js'));

test('log buffer keeps the newest lines, holds lines while paused and filters', () => {
  const b = new LogLines.LogBuffer(3);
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
  const b = new LogLines.LogBuffer(10);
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
  const b = new LogLines.LogBuffer(10);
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
  assert.equal(LogLines.isScrolledToBottom(700, 300, 1000), true);
  assert.equal(LogLines.isScrolledToBottom(695, 300, 1000), true); // within the slack
  assert.equal(LogLines.isScrolledToBottom(600, 300, 1000), false); // the user scrolled up
  assert.equal(LogLines.isScrolledToBottom(0, 300, 200), true); // nothing to scroll
});
