// Pairing two units: the user picks the MASTER and the REMOTE among the units
// found or saved; the page makes sure the master runs as master, sets the
// remote's mode and master address, then watches the master's tunnel clients
// until the remote shows up attached. Every step goes through the host's own
// operations on the connected unit, so the connection moves from unit to unit
// and ends on the master.
//
// Ids tests rely on:
//   #pair-master #pair-remote #pair-auto #pair-start-btn #pair-result
//   #pair-steps (li[data-step][data-state=running|ok|error])
import { units } from '../state.js';
import { $, showResult, setMessage } from '../dom.js';
import { t, hostPort } from '../format.js';
import { call } from '../host.js';
import { busy } from '../render.js';
import { setConnected } from '../connection.js';
import { refreshSaved } from './units.js';

const L = window.QuoxLogic;

const ATTACH_POLL_MS = 2000;
const ATTACH_TRIES = 30; // a remote reaches its master within a minute or not at all

/// The units one may pair: found and saved ones, each address once.
export function pairCandidates() {
  var seen = {};
  var out = [];
  function add(ip, port, name, mode) {
    var key = ip + ':' + port;
    if (!ip || seen[key]) return;
    seen[key] = true;
    out.push({ ip: ip, port: port, name: name || ip, mode: mode || '' });
  }
  units.scanned.forEach(function (d) {
    if (d.is_recovery === true) return;
    add(d.ip, L.unitPort(d.config_port), d.hostname || d.model, d.bridge_mode_name);
  });
  units.saved.forEach(function (s) { add(s.ip, L.unitPort(s.port), s.hostname || s.model, s.mode); });
  return out;
}

function fillSelect(sel, list, preferMode, avoid) {
  var keep = sel.value;
  sel.textContent = '';
  list.forEach(function (u) {
    var o = document.createElement('option');
    o.value = u.ip + ':' + u.port;
    o.textContent = u.name + ' (' + hostPort(u.ip, u.port) + ')';
    sel.appendChild(o);
  });
  var values = list.map(function (u) { return u.ip + ':' + u.port; });
  if (values.indexOf(keep) >= 0) {
    sel.value = keep;
    return;
  }
  // A first guess: a unit already in the wanted mode, else any other than `avoid`.
  var guess = list.filter(function (u) { return u.mode === preferMode && u.ip + ':' + u.port !== avoid; })[0] ||
    list.filter(function (u) { return u.ip + ':' + u.port !== avoid; })[0];
  if (guess) sel.value = guess.ip + ':' + guess.port;
}

export function renderPair() {
  var list = pairCandidates();
  fillSelect($('pair-master'), list, 'MASTER', null);
  fillSelect($('pair-remote'), list, 'REMOTE', $('pair-master').value);
  var running = $('pair-start-btn').getAttribute('aria-busy') === 'true';
  $('pair-start-btn').disabled = running || list.length < 2;
  $('pair-empty').hidden = list.length >= 2;
}

function pick(sel) {
  var list = pairCandidates();
  return list.filter(function (u) { return u.ip + ':' + u.port === sel.value; })[0] || null;
}

/// One line of the step list; returns a function that sets its outcome.
function step(id, text) {
  var li = document.createElement('li');
  li.setAttribute('data-step', id);
  li.setAttribute('data-state', 'running');
  var label = document.createElement('span');
  label.className = 'pair-step-text';
  label.textContent = text;
  var outcome = document.createElement('span');
  outcome.className = 'pair-step-outcome';
  li.appendChild(label);
  li.appendChild(outcome);
  $('pair-steps').appendChild(li);
  return function (ok, detail) {
    li.setAttribute('data-state', ok ? 'ok' : 'error');
    if (ok) outcome.textContent = detail || t('pair.step_ok');
    else setMessage(outcome, detail || t('err.unknown'));
  };
}

function connect(u) {
  return call('connect_bridge', u.ip, u.port).then(function (r) {
    if (r && r.success === true) setConnected(u.ip, u.port, r);
    return r;
  });
}

function fail(text) {
  var err = new Error(text);
  err.shown = true;
  throw err;
}

function isAttached(status, remoteIp) {
  var clients = status && Array.isArray(status.clients) ? status.clients : [];
  if (clients.length) {
    return clients.some(function (c) { return (c.attached === true || c.state === 2) && c.peer_ip === remoteIp; });
  }
  // Units before tunnel client lists name their one peer only.
  return !!status && status.peer_ip === remoteIp;
}

function waitAttached(remoteIp, done) {
  var tries = 0;
  return new Promise(function (resolve) {
    function poll() {
      tries++;
      call('get_status').then(function (r) {
        if (r && r.success === true && isAttached(r.status, remoteIp)) {
          resolve(true);
        } else if (tries >= ATTACH_TRIES) {
          resolve(false);
        } else {
          setTimeout(poll, ATTACH_POLL_MS);
        }
      });
    }
    poll();
  }).then(function (ok) {
    done(ok, ok ? t('pair.attached_ok') : t('pair.not_attached'));
    return ok;
  });
}

function runPairing(btn) {
  var master = pick($('pair-master'));
  var remote = pick($('pair-remote'));
  var auto = $('pair-auto').checked;
  var result = $('pair-result');
  showResult(result, 'info', '');
  if (!master || !remote || master.ip === remote.ip) {
    showResult(result, 'error', t('pair.same_unit'));
    return Promise.resolve();
  }
  $('pair-steps').textContent = '';
  var names = { master: master.name, remote: remote.name };
  return busy(btn, function () {
    var done = step('master-connect', t('pair.step_connect', { unit: names.master }));
    return connect(master).then(function (r) {
      if (!(r && r.success === true)) { done(false, r && r.error); fail(); }
      done(true);
      if (r.status && r.status.bridge_mode_name === 'MASTER') return null;
      var setMaster = step('master-mode', t('pair.step_master', { unit: names.master }));
      return call('save_config', 0, null, false).then(function (s) {
        if (!(s && s.success === true)) { setMaster(false, s && s.error); fail(); }
        setMaster(true);
      });
    }).then(function () {
      var done2 = step('remote-connect', t('pair.step_connect', { unit: names.remote }));
      return connect(remote).then(function (r) {
        if (!(r && r.success === true)) { done2(false, r && r.error); fail(); }
        done2(true);
      });
    }).then(function () {
      var text = auto ? t('pair.step_remote_auto', { unit: names.remote })
        : t('pair.step_remote', { unit: names.remote, master: master.ip });
      var setRemote = step('remote-mode', text);
      return call('save_config', 1, auto ? null : master.ip, auto).then(function (s) {
        if (!(s && s.success === true)) { setRemote(false, s && s.error); fail(); }
        setRemote(true);
      });
    }).then(function () {
      var back = step('master-back', t('pair.step_connect', { unit: names.master }));
      return connect(master).then(function (r) {
        if (!(r && r.success === true)) { back(false, r && r.error); fail(); }
        back(true);
      });
    }).then(function () {
      return waitAttached(remote.ip, step('attach', t('pair.step_attach', { unit: names.remote, master: names.master })));
    }).then(function (ok) {
      refreshSaved();
      if (ok) showResult(result, 'ok', t('pair.done', { remote: names.remote, master: names.master }));
      else showResult(result, 'error', t('pair.check'));
    }).catch(function (e) {
      refreshSaved();
      showResult(result, 'error', e && e.shown ? t('pair.stopped') : String(e));
    });
  });
}

export function bindPair() {
  $('pair-start-btn').addEventListener('click', function () { runPairing($('pair-start-btn')); });
  $('pair-master').addEventListener('change', renderPair);
}
