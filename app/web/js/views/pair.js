// Pairing two units: the user picks the MASTER and the REMOTE among the units
// found or saved; the page makes sure the master runs as master, sets the
// remote's mode and master address, then watches the master's tunnel clients
// until the remote shows up attached. Every step goes through the host's own
// operations on the connected unit, so the connection moves from unit to unit
// and ends on the master.
//
// Pairing can end a Zigbee network (a master made remote gives up the network
// it runs), so it asks first and names each unit it changes and what that unit
// loses; a unit that turns out to be in another mode than the list said is
// asked about again before it is changed.
//
// Ids tests rely on:
//   #pair-master #pair-remote (a unit cannot be both: the master's option is
//   disabled among the remotes) #pair-auto #pair-start-btn #pair-result
//   #pair-steps (li[data-step][data-state=running|ok|error])
import { units } from '../state.js';
import { $, busy, showResult, setMessage, confirmAction } from '../dom.js';
import { t, hostPort } from '../format.js';
import { call } from '../host.js';
import { setConnected } from '../connection.js';
import { refreshSaved } from '../actions.js';
import { on } from '../events.js';

const Forms = window.QuoxForms;
const UnitList = window.QuoxUnitList;

const ATTACH_POLL_MS = 2000;
const ATTACH_TRIES = 30; // a remote reaches its master within a minute or not at all

/// The units one may pair: found and saved ones, each address once.
function pairCandidates() {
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
    add(d.ip, UnitList.unitPort(d.config_port), d.hostname || d.model, d.bridge_mode_name);
  });
  units.saved.forEach(function (s) { add(s.ip, UnitList.unitPort(s.port), s.hostname || s.model, s.mode); });
  return out;
}


function keyOf(u) {
  return u.ip + ':' + u.port;
}

/// Fills a unit choice, keeping the choice made unless it is `avoid` (the unit
/// chosen as the other end), which cannot be chosen here.
function fillSelect(sel, list, preferMode, avoid) {
  var keep = sel.value;
  sel.textContent = '';
  list.forEach(function (u) {
    var o = document.createElement('option');
    o.value = keyOf(u);
    o.textContent = u.name + ' (' + hostPort(u.ip, u.port) + ')';
    o.disabled = o.value === avoid;
    sel.appendChild(o);
  });
  var values = list.map(keyOf);
  if (values.indexOf(keep) >= 0 && keep !== avoid) {
    sel.value = keep;
    return;
  }
  // A first guess: a unit already in the wanted mode, else any other than `avoid`.
  var guess = list.filter(function (u) { return u.mode === preferMode && keyOf(u) !== avoid; })[0] ||
    list.filter(function (u) { return keyOf(u) !== avoid; })[0];
  if (guess) sel.value = keyOf(guess);
}

function renderPair() {
  var list = pairCandidates();
  fillSelect($('pair-master'), list, 'MASTER', null);
  fillSelect($('pair-remote'), list, 'REMOTE', $('pair-master').value);
  var running = $('pair-start-btn').getAttribute('aria-busy') === 'true';
  var same = $('pair-master').value === $('pair-remote').value;
  $('pair-start-btn').disabled = running || list.length < 2 || same;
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

function label(u) {
  return u.name + ' (' + hostPort(u.ip, u.port) + ')';
}

/// The lines a question states for one unit in `mode` ('MASTER', 'REMOTE' or
/// '' when unknown) that becomes the pairing's master or remote: what it does
/// from now on and what it loses, each line naming the unit.
function losses(u, mode, role, master) {
  var name = label(u);
  var lines = [];
  if (role === 'master') {
    Forms.modeConsequences({ mode: mode === 'REMOTE' ? 1 : 0, targetIp: '' }, { mode: 0 }).forEach(function (l) {
      lines.push(t('pair.on_unit', { unit: name, text: t(l.key, l.params) }));
    });
    return lines;
  }
  if (mode === 'MASTER') {
    Forms.modeConsequences({ mode: 0, targetIp: '' }, { mode: 1 }).forEach(function (l) {
      lines.push(t('pair.on_unit', { unit: name, text: t(l.key, l.params) }));
    });
    lines.push(t('pair.loses_network', { unit: name }));
  } else {
    lines.push(t('pair.new_master', { unit: name, master: label(master) }));
  }
  return lines;
}

/// Asks before the pairing changes a unit whose mode the first question did not
/// cover (the list knew another mode than the unit reports). Resolves true when
/// nothing new needs asking or the user agrees.
function askAgain(u, mode, role, master, covered) {
  if (covered) return Promise.resolve(true);
  return confirmAction('confirm.mode_title', 'confirm.settings_text', 'set.apply', { unit: label(u) },
    losses(u, mode, role, master));
}

function runPairing(btn) {
  var master = pick($('pair-master'));
  var remote = pick($('pair-remote'));
  var auto = $('pair-auto').checked;
  var result = $('pair-result');
  showResult(result, 'info', '');
  if (!master || !remote || keyOf(master) === keyOf(remote)) {
    showResult(result, 'error', t('pair.same_unit'));
    return Promise.resolve();
  }
  var names = { master: master.name, remote: remote.name };
  // What the list knows decides the first question; what each unit reports once
  // connected decides whether it must be asked about again.
  var lines = (master.mode === 'MASTER' ? [] : losses(master, master.mode, 'master', master))
    .concat(losses(remote, remote.mode, 'remote', master));
  return confirmAction('confirm.pair_title', 'confirm.pair_text', 'pair.start',
    { master: label(master), remote: label(remote) }, lines).then(function (ok) {
    if (!ok) {
      showResult(result, 'info', t('pair.not_started'));
      return;
    }
    $('pair-steps').textContent = '';
    return busy(btn, function () { return pairSteps(master, remote, auto, names, result); });
  });
}

function pairSteps(master, remote, auto, names, result) {
  var refused = function (unitName) {
    showResult(result, 'info', t('pair.kept', { unit: unitName }));
    var err = new Error('refused');
    err.refused = true;
    throw err;
  };
  var done = step('master-connect', t('pair.step_connect', { unit: names.master }));
  return connect(master).then(function (r) {
    if (!(r && r.success === true)) { done(false, r && r.error); fail(); }
    done(true);
    var mode = r.status && r.status.bridge_mode_name;
    if (mode === 'MASTER') return null;
    return askAgain(master, mode, 'master', master, master.mode !== 'MASTER').then(function (ok) {
      if (!ok) refused(label(master));
      var setMaster = step('master-mode', t('pair.step_master', { unit: names.master }));
      return call('save_config', 0, null, false).then(function (s) {
        if (!(s && s.success === true)) { setMaster(false, s && s.error); fail(); }
        setMaster(true);
      });
    });
  }).then(function () {
    var done2 = step('remote-connect', t('pair.step_connect', { unit: names.remote }));
    return connect(remote).then(function (r) {
      if (!(r && r.success === true)) { done2(false, r && r.error); fail(); }
      done2(true);
      var mode = r.status && r.status.bridge_mode_name;
      return askAgain(remote, mode, 'remote', master, mode !== 'MASTER' || remote.mode === 'MASTER');
    }).then(function (ok) {
      if (!ok) refused(label(remote));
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
    if (e && e.refused) return;
    showResult(result, 'error', e && e.shown ? t('pair.stopped') : String(e));
  });
}

export function bindPair() {
  $('pair-start-btn').addEventListener('click', function () { runPairing($('pair-start-btn')); });
  $('pair-master').addEventListener('change', renderPair);
  $('pair-remote').addEventListener('change', renderPair);
  on('changed', renderPair);
  on('units', renderPair);
}
