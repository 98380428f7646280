// Values as the page shows them: times, sizes and host errors split into code
// and message.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const js = path.join(__dirname, '..', '..', 'app', 'web', 'js');
const Display = require(path.join(js, 'display_format.js'));

test('error texts split into code and message', () => {
  assert.deepEqual(Display.splitError('[Error 302] Set TX power failed: TX power must be between -30 and +30 dBm'),
    { code: 302, message: 'Set TX power failed: TX power must be between -30 and +30 dBm' });
  assert.deepEqual(Display.splitError('GTK clipboard unavailable'), { code: null, message: 'GTK clipboard unavailable' });
});

test('formatting of uptimes, sizes and times', () => {
  assert.equal(Display.formatUptime(59), '00:00:59');
  assert.equal(Display.formatUptime(3 * 86400 + 4 * 3600 + 5 * 60 + 6), '3d 04:05:06');
  assert.equal(Display.formatUptime(-1), '');
  assert.equal(Display.formatBytes(512), '512 B');
  assert.equal(Display.formatBytes(1536), '1.5 KiB');
  assert.equal(Display.formatBytes(262144), '256 KiB');
  assert.equal(Display.formatHex(0x1a2b, 4), '0x1A2B');
  assert.equal(Display.formatClock(null), '--:--:--.---');
  assert.equal(Display.formatDateTime('x'), '');
});
