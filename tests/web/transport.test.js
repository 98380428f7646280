// transport.js: hook calls that the host makes before the page's modules have
// defined the hooks wait, and run in their order once the page is ready.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const source = fs.readFileSync(path.join(__dirname, '..', '..', 'app', 'web', 'js', 'transport.js'), 'utf8');

/// A window with the native message handler, after transport.js has run in it.
function windowWithTransport() {
  const posted = [];
  const window = {
    webkit: { messageHandlers: { quox: { postMessage: (m) => { posted.push(m); return Promise.resolve('{"success": true}'); } } } }
  };
  const failures = [];
  window.console = { error: (...a) => failures.push(a) };
  vm.runInNewContext(source, { window, document: {}, console: window.console });
  return { window, posted, failures };
}

test('hooks called before the page is ready run in their order once it is', () => {
  const { window, failures } = windowWithTransport();
  // The host's scripts, as it evaluates them, before the page's modules have run.
  window.startApp && window.startApp();
  window.scanDevices && window.scanDevices();
  window.onLogMessage && window.onLogMessage({ text: 'first', timestamp: 1 });
  window.onOtaProgress && window.onOtaProgress({ state: 'IDLE' });

  const got = [];
  window.startApp = () => got.push('startApp');
  window.scanDevices = () => got.push('scanDevices');
  window.onLogMessage = (e) => { got.push('log ' + e.text); throw new Error('a failing hook'); };
  window.onRestartComplete = () => got.push('restart');
  window.onOtaProgress = (st) => got.push('ota ' + st.state);
  assert.deepEqual(got, [], 'nothing runs before the page says it is ready');

  window.quox.pageReady();
  assert.deepEqual(got, ['startApp', 'scanDevices', 'log first', 'ota IDLE']);
  assert.equal(failures.length, 1, 'a failing hook is reported and the others still run');

  window.quox.pageReady();
  window.onRestartComplete({ success: true });
  assert.deepEqual(got, ['startApp', 'scanDevices', 'log first', 'ota IDLE', 'restart'], 'nothing runs twice');
});

test('calls reach the host through the window message handler', async () => {
  const { window, posted } = windowWithTransport();
  assert.equal(window.quox.mode, 'window');
  // Values made inside the page's realm, compared by their JSON.
  const plain = (v) => JSON.parse(JSON.stringify(v));
  assert.deepEqual(plain(await window.quox.call('forget_device', '10.0.0.9')), { success: true });
  assert.deepEqual(plain(posted), [{ op: 'forget_device', args: ['10.0.0.9'] }]);
});
