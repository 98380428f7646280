// transport.js: hook calls that the host makes before the page's modules have
// defined the hooks wait, and run in their order once the page is ready; in the
// browser, a server that stopped or restarted is named as such.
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

/// A browser page (no native handler) after transport.js has run in it; each
/// fetch takes the next of `answers`: a status number, or 'down' for a request
/// that reaches no server.
function browserWithTransport(answers) {
  const requests = [];
  const fetch = (url, init) => {
    requests.push({ url, init });
    const a = answers.shift();
    if (a === 'down') return Promise.reject(new TypeError('Failed to fetch'));
    return Promise.resolve({
      ok: a >= 200 && a < 300,
      status: a,
      json: () => Promise.resolve({ success: true }),
      text: () => Promise.resolve('')
    });
  };
  const store = {};
  const window = {
    location: { search: '?token=t0k', pathname: '/', hash: '' },
    sessionStorage: { setItem: (k, v) => { store[k] = v; }, getItem: (k) => store[k] || null },
    history: { replaceState: () => {} }
  };
  window.console = { error: () => {} };
  vm.runInNewContext(source, {
    window, fetch, URLSearchParams, setTimeout, console: window.console, document: { readyState: 'complete' }
  });
  return { window, requests };
}

test('in the browser a server that stopped or restarted is told apart from any failure of a unit', async () => {
  const { window, requests } = browserWithTransport([401, 200, 'down', 401]);
  assert.equal(window.quox.mode, 'browser');
  const heard = [];
  window.quox.onHostGone((kind) => heard.push(kind));
  const failure = (p) => p.then(() => assert.fail('the call should fail'), (e) => e);

  // A token refused before the server ever took it is a wrong token, nothing more.
  const refused = await failure(window.quox.call('get_app_info'));
  assert.equal(refused.hostGone, undefined);
  assert.match(refused.message, /Access token missing or wrong/);
  assert.equal((await window.quox.call('get_status')).success, true);
  assert.equal(requests[1].init.headers['X-Quox-Token'], 't0k');

  // Nothing answers any more: the program stopped.
  assert.equal((await failure(window.quox.call('get_status'))).hostGone, 'stopped');
  // Something answers again, but refuses the token it took before: a new start.
  assert.equal((await failure(window.quox.call('get_status'))).hostGone, 'restarted');
  assert.deepEqual(heard, ['stopped', 'restarted']);
});

test('probeHost asks the server whether it still takes the page', async () => {
  const { window } = browserWithTransport([200, 200, 'down', 401]);
  assert.equal(await window.quox.probeHost(), 'up');
  assert.equal(await window.quox.probeHost(), 'up');
  assert.equal(await window.quox.probeHost(), 'stopped');
  assert.equal(await window.quox.probeHost(), 'restarted');
  // The window's host lives in the same program as the page: always there.
  assert.equal(await windowWithTransport().window.quox.probeHost(), 'up');
});
