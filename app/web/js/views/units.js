// Units view: scanning the LAN, saved units, connecting, and Zigbee network
// actions on the selected units.
//
// Ids tests rely on:
//   #scan-btn #scan-status[data-state=idle|scanning|done] #scan-body #scan-empty
//   scan rows: tr[data-ip][data-port] with input.unit-select and button.connect-btn
//   #join-btn #leave-btn #selected-count #action-results (li[data-ip][data-ok])
//   #manual-host[data-suggested] (the placeholder's suggestion) #manual-port
//   #manual-connect-btn #connect-error
//   #saved-body rows tr[data-ip][data-port] with button.connect-btn, button.forget-btn
import { units, selectableUnits } from '../state.js';
import { $, td, badge, valueEl, setMessage, button, busy, showResult, toast, confirmAction, setFieldError } from '../dom.js';
import { t, hostPort, friendly } from '../format.js';
import { call } from '../host.js';
import { isCurrent } from '../connection.js';
import { connectTo } from '../actions.js';
import { on, emit } from '../events.js';

const ConnectionRules = window.QuoxConnectionRules;
const Display = window.QuoxDisplay;
const Forms = window.QuoxForms;
const UnitList = window.QuoxUnitList;

function selectBox(ip, port, label, disabled) {
  var key = UnitList.unitKey(ip, port);
  var box = document.createElement('input');
  box.type = 'checkbox';
  box.className = 'unit-select';
  box.checked = units.selected.has(key) && !disabled;
  box.disabled = !!disabled;
  box.setAttribute('aria-label', t('units.select_unit', { unit: label }));
  box.addEventListener('change', function () {
    if (box.checked) units.selected.add(key);
    else units.selected.delete(key);
    renderSelection();
  });
  return box;
}

/// A row's button whose accessible name says which unit it acts on.
function unitButton(text, cls, label, onClick) {
  var b = button(text, cls, onClick);
  b.setAttribute('aria-label', label);
  return b;
}

function renderScan() {
  var body = $('scan-body');
  body.textContent = '';
  var status = $('scan-status');
  status.setAttribute('data-state', units.scanning ? 'scanning' : (units.scanDone ? 'done' : 'idle'));
  status.textContent = units.scanning ? t('units.scanning') :
    (units.scanDone ? t('units.found', { n: units.scanned.length }) : '');
  $('scan-btn').disabled = units.scanning;
  units.scanned.forEach(function (scanned) {
    var port = UnitList.unitPort(scanned.config_port);
    // The row shows the newest the page knows of this unit, which may be newer
    // than the scan (a rename, a role change or an update made since).
    var d = latest(scanned, UnitList.unitIdentity(scanned.mac, scanned.ip, port), {
      hostname: 'hostname', model: 'model', fw_version: 'fw_version', role_name: 'role', bridge_mode_name: 'mode'
    });
    var current = isCurrent(d.ip, port, d.mac);
    var tr = document.createElement('tr');
    tr.setAttribute('data-ip', d.ip);
    tr.setAttribute('data-port', String(port));
    tr.setAttribute('data-unit', UnitList.unitIdentity(d.mac, d.ip, port));
    if (current) tr.setAttribute('data-current', 'true');
    var label = (d.hostname || d.model || d.ip);
    tr.appendChild(td(selectBox(d.ip, port, label, d.is_recovery === true)));
    var model = document.createElement('div');
    model.textContent = d.model || '';
    if (d.hostname) {
      var hn = document.createElement('div');
      hn.className = 'muted small';
      hn.textContent = d.hostname;
      model.appendChild(hn);
    }
    tr.appendChild(td(model));
    tr.appendChild(td(hostPort(d.ip, port), 'mono'));
    tr.appendChild(td(d.mac, 'mono'));
    var fw = document.createElement('span');
    fw.textContent = d.fw_version || '';
    var fwCell = td(fw);
    if (d.update_required) {
      fwCell.appendChild(document.createTextNode(' '));
      fwCell.appendChild(badge(t('units.update_required'), 'warn'));
    }
    tr.appendChild(fwCell);
    var roleCell = td(valueEl('role', d.role_name));
    if (d.is_recovery) {
      roleCell.textContent = '';
      roleCell.appendChild(badge(t('units.recovery'), 'danger'));
    }
    tr.appendChild(roleCell);
    tr.appendChild(td(valueEl('mode', d.bridge_mode_name)));
    var actions = td('', 'actions');
    if (current) actions.appendChild(badge(t('units.connected'), 'ok'));
    else actions.appendChild(unitButton(t('units.connect'), 'connect-btn', t('units.connect_unit', { unit: label }),
      function (b) { connectHere(d.ip, port, b); }));
    tr.appendChild(actions);
    body.appendChild(tr);
  });
  $('scan-empty').hidden = units.scanned.length > 0 || units.scanning;
  renderSelection();
}

function renderSaved() {
  var body = $('saved-body');
  body.textContent = '';
  units.saved.forEach(function (saved) {
    var port = UnitList.unitPort(saved.port);
    var s = latest(saved, UnitList.unitIdentity(saved.mac, saved.ip, port), {
      hostname: 'hostname', model: 'model', fw_version: 'fw_version', role: 'role', mode: 'mode'
    });
    var current = isCurrent(saved.ip, port, saved.mac);
    var tr = document.createElement('tr');
    tr.setAttribute('data-ip', s.ip);
    tr.setAttribute('data-port', String(port));
    tr.setAttribute('data-unit', UnitList.unitIdentity(saved.mac, saved.ip, port));
    if (current) tr.setAttribute('data-current', 'true');
    var name = document.createElement('div');
    name.textContent = s.hostname || s.model || s.ip;
    var sub = document.createElement('div');
    sub.className = 'muted small';
    sub.textContent = [s.model, s.fw_version, friendly('role', s.role), friendly('mode', s.mode)].filter(Boolean).join(' · ');
    name.appendChild(sub);
    tr.appendChild(td(name));
    tr.appendChild(td(hostPort(s.ip, port), 'mono'));
    tr.appendChild(td(Display.formatDateTime(s.last_connected), 'small'));
    var actions = td('', 'actions');
    if (current) actions.appendChild(badge(t('units.connected'), 'ok'));
    else actions.appendChild(unitButton(t('units.connect'), 'connect-btn', t('units.connect_unit', { unit: name.firstChild.textContent }),
      function (b) { connectHere(s.ip, port, b); }));
    var forget = button(t('units.forget'), 'forget-btn', function (b) { forgetDevice(s.ip, b); });
    forget.setAttribute('aria-label', t('units.forget_unit', { unit: s.hostname || s.ip }));
    actions.appendChild(forget);
    tr.appendChild(actions);
    body.appendChild(tr);
  });
  $('saved-empty').hidden = units.saved.length > 0;
}

/// A copy of a listed unit with the fields (row field: fact field) that the page
/// knows newer values of.
function latest(row, key, fields) {
  var f = units.facts.get(key);
  var out = Object.assign({}, row);
  if (!f) return out;
  Object.keys(fields).forEach(function (k) {
    if (f[fields[k]] !== undefined && f[fields[k]] !== null) out[k] = f[fields[k]];
  });
  return out;
}

function renderSelection() {
  var targets = UnitList.selectedTargets(selectableUnits(), units.selected);
  $('selected-count').textContent = targets.length ? t('units.selected', { n: targets.length }) : t('units.select_hint');
  $('join-btn').disabled = targets.length === 0;
  $('leave-btn').disabled = targets.length === 0;
  emit('selection');
}

export function scan() {
  if (units.scanning) return Promise.resolve();
  units.scanning = true;
  emit('units');
  return call('discover_devices').then(function (r) {
    units.scanning = false;
    units.scanDone = true;
    if (Array.isArray(r)) {
      units.scanned = r;
      var now = Date.now();
      r.forEach(function (d) { units.facts.fromScan(d, now); });
    } else toast('error', (r && r.error) || t('err.unknown'));
    emit('units');
    suggestAddress();
  });
}

/// The address box suggests and never fills in: its placeholder shows the
/// first unit a scan found, else this computer's network (its prefix and an
/// x), so what the user types stands alone, never appended to a prefix held as
/// a value.
var networkPrefix = '';

export function suggestNetwork(prefix) {
  networkPrefix = typeof prefix === 'string' ? prefix : '';
  suggestAddress();
}

function suggestAddress() {
  var input = $('manual-host');
  var found = units.scanned.filter(function (d) { return typeof d.ip === 'string' && d.ip; });
  var hint = found.length ? found[0].ip : networkPrefix ? networkPrefix + 'x' : '';
  input.placeholder = hint;
  if (hint) input.setAttribute('data-suggested', hint);
  else input.removeAttribute('data-suggested');
}

function forgetDevice(ip, btn) {
  return busy(btn, function () {
    return call('forget_device', ip).then(function (r) {
      if (r && r.success === true) {
        units.saved = Array.isArray(r.devices) ? r.devices : [];
        emit('units');
        toast('ok', t('units.forgotten', { unit: ip }));
      } else {
        toast('error', (r && r.error) || t('err.unknown'));
      }
    });
  });
}

/// One line per unit that would leave, naming it; a coordinator's line says
/// that the network it formed ends with it.
function leaveLines(targets) {
  var wanted = {};
  targets.forEach(function (x) { wanted[UnitList.unitKey(x.ip, x.port)] = true; });
  return selectableUnits().filter(function (u) {
    var key = UnitList.unitKey(u.ip, u.port);
    if (!wanted[key]) return false;
    wanted[key] = false;
    return true;
  }).map(function (u) {
    var d = u.data || {};
    return {
      key: d.role_name === 'COORDINATOR' ? 'confirm.leave_unit_coordinator' : 'confirm.leave_unit',
      params: { unit: d.hostname || d.model || u.ip, ip: u.ip }
    };
  });
}

function runZigbeeAction(action, btn) {
  var targets = UnitList.selectedTargets(selectableUnits(), units.selected);
  if (!targets.length) return Promise.resolve();
  var go = action === 'leave'
    ? confirmAction('confirm.leave_title', 'confirm.leave_text', 'units.leave', { n: targets.length },
        leaveLines(targets))
    : Promise.resolve(true);
  return go.then(function (ok) {
    if (!ok) return;
    return busy(btn, function () {
      var list = $('action-results');
      list.textContent = '';
      return call('zigbee_network_action', action, targets).then(function (r) {
        var results = r && Array.isArray(r.results) ? r.results : [];
        results.forEach(function (res) {
          var li = document.createElement('li');
          li.setAttribute('data-ip', res.ip);
          li.setAttribute('data-ok', res.success === true ? 'true' : 'false');
          var ip = document.createElement('span');
          ip.className = 'mono';
          ip.textContent = res.ip;
          var msg = document.createElement('span');
          if (res.success === true) msg.textContent = t(action === 'join' ? 'units.join_ok' : 'units.leave_ok');
          else setMessage(msg, res.error);
          li.appendChild(ip);
          li.appendChild(msg);
          list.appendChild(li);
        });
        if (!results.length && r && r.error) {
          var li = document.createElement('li');
          li.setAttribute('data-ok', 'false');
          setMessage(li, r.error);
          list.appendChild(li);
        }
        var sum = UnitList.summarizeResults(results);
        var opened = results.filter(function (res) { return res.success === true; }).length;
        if (action === 'join' && opened) startJoinCountdown(opened);
        if (r && r.success === true) toast('ok', t('units.action_done', { n: sum.total }));
        else toast('error', (r && r.error) || t('err.unknown'));
      });
    });
  });
}

/// Shows why a connection failed as people read it: what to check, with the
/// host's own text in small print (once: no toast beside it).
function showConnectError(r, port) {
  var el = $('connect-error');
  var text = (r && r.error) || '';
  var h = ConnectionRules.connectHint(text);
  el.textContent = '';
  el.hidden = false;
  el.setAttribute('data-kind', 'error');
  el.setAttribute('data-hint', h.key);
  var main = document.createElement('span');
  main.className = 'result-text';
  main.textContent = t(h.key, { port: port });
  el.appendChild(main);
  if (text) {
    var small = document.createElement('small');
    small.className = 'error-code';
    small.textContent = text;
    el.appendChild(small);
  }
  connectError = { r: r, port: port };
}

var connectError = null;

/// Says the last connection failure again (the language changed).
export function renderConnectError() {
  if (connectError && !$('connect-error').hidden) showConnectError(connectError.r, connectError.port);
}

// Units open their Zigbee network for joining for the standard commissioning
// time of 180 s after a permit-join; the page counts it down so the user knows
// how long devices may still be paired. The units report no end themselves.
const JOIN_SECONDS = 180;
var joinTimer = null;

function startJoinCountdown(n) {
  clearInterval(joinTimer);
  var el = $('join-countdown');
  var end = Date.now() + JOIN_SECONDS * 1000;
  function tick() {
    var left = Math.max(0, Math.round((end - Date.now()) / 1000));
    el.hidden = false;
    el.setAttribute('data-left', String(left));
    if (left === 0) {
      clearInterval(joinTimer);
      el.textContent = t('units.join_closed');
      return;
    }
    var mmss = Math.floor(left / 60) + ':' + (left % 60 < 10 ? '0' : '') + (left % 60);
    el.textContent = t('units.join_open', { n: n, time: mmss });
  }
  tick();
  joinTimer = setInterval(tick, 1000);
}

/// Connects to host:port; a failure is said under "Connect by address".
function connectHere(host, port, btn) {
  showResult($('connect-error'), 'error', '');
  return connectTo(host, port, btn, function (r) { showConnectError(r, port); });
}

export function bindUnits() {
  // The form starts with the default port (also what a form reset brings back).
  $('manual-port').defaultValue = String(UnitList.DEFAULT_PORT);
  $('manual-form').addEventListener('submit', function (e) {
    e.preventDefault();
    var host = $('manual-host').value.trim();
    var port = $('manual-port').value.trim();
    var okHost = setFieldError('manual-host', 'manual-host-error', Forms.isHostText(host) ? null : 'err.host_invalid');
    var okPort = setFieldError('manual-port', 'manual-port-error', Forms.isPort(port) ? null : 'err.port_invalid');
    if (!okHost || !okPort) return;
    connectHere(host, Number(port), $('manual-connect-btn'));
  });
  $('scan-btn').addEventListener('click', function () { scan(); });
  $('join-btn').addEventListener('click', function () { runZigbeeAction('join', $('join-btn')); });
  $('leave-btn').addEventListener('click', function () { runZigbeeAction('leave', $('leave-btn')); });
  on('changed', renderScan);
  on('changed', renderSaved);
  on('units', renderSaved);
  on('units', renderScan);
  on('connect-start', function () { connectError = null; });
}
