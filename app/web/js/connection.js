// The connection to one unit as the whole page sees it: taking up a connection
// the host made and dropping one it lost, watching that the unit still
// answers, and waiting for it to come back (after a loss, a restart or a
// firmware update) with retries that slow down. In the browser the program
// serving the page may stop or restart under it: that is told apart from a
// unit that does not answer, since no unit was asked at all.
//
// This module changes the state and announces it (events.js); it never calls
// into a view. The header (header.js) shows what it announces.
import { connection, unit, units, restart, firmware } from './state.js';
import { $, showResult, clearResults } from './dom.js';
import { call, isNotConnected, isHostGone } from './host.js';
import { emit, stateChanged } from './events.js';

const ConnectionRules = window.QuoxConnectionRules;
const Forms = window.QuoxForms;
const UnitList = window.QuoxUnitList;
const HEARTBEAT_MS = 3000;
const RECHECK_MS = 500;
const HOST_PROBE_MS = 3000;

var heartbeatTimer = null;
var heartbeatBusy = false;
var strikes = 0;
var hostProbeTimer = null;

/// The connected unit as texts name it: "name (address)", or the address alone.
export function unitLabel() {
  var s = unit.status;
  var name = s ? (s.hostname || s.model || '') : '';
  return name ? name + ' (' + connection.host + ')' : connection.host;
}

/// The connected unit's tunnel peer, or null when it reports none.
export function peerAddress() {
  var ip = unit.status && unit.status.peer_ip;
  return ip && ip !== Forms.NO_ADDRESS ? ip : null;
}

/// The tunnel peer as texts name it: "name (address)" when a scan or the saved
/// list knows the unit at that address, else the address alone.
export function peerLabel() {
  var ip = peerAddress();
  if (!ip) return '';
  var known = units.scanned.concat(units.saved).filter(function (d) { return d.ip === ip && d.hostname; })[0];
  return known ? known.hostname + ' (' + ip + ')' : ip;
}

/// The key under which the page keeps what it knows about the connected unit.
export function currentIdentity() {
  if (!connection.connected) return null;
  return UnitList.unitIdentity(unit.status && unit.status.ethernet_mac, connection.host, connection.port);
}

/// Whether a listed unit (by its MAC, else its address) is the connected one.
export function isCurrent(ip, port, mac) {
  if (!connection.connected) return false;
  if (connection.host === ip && connection.port === port) return true;
  var cur = currentIdentity();
  return !!cur && cur.indexOf('mac:') === 0 && cur === UnitList.unitIdentity(mac, ip, port);
}

/// Whether the page may send commands to the connected unit now.
export function unitUsable() {
  return connection.connected && !restart.running && !connection.wait && !connection.hostGone;
}

/// Notes a status the page received for the connected unit.
export function takeStatus(st) {
  unit.status = st;
  if (st) units.facts.fromStatus(st, connection.host, connection.port, Date.now());
}

/// Takes up the connection the host made to host:port, with the result of
/// connect_bridge (or a status alone for a connection found on load).
export function setConnected(host, port, r) {
  // The same unit under a new address (it moved, or was reached by name) is
  // still the same unit: its results and choices stay.
  var identity = UnitList.unitIdentity(r.status && r.status.ethernet_mac, host, port);
  var otherUnit = identity !== connection.identity;
  var changed = !connection.connected || otherUnit;
  endWait();
  // Result lines about the last unit say nothing about this one.
  if (otherUnit) clearResults();
  connection.identity = identity;
  connection.connected = true;
  connection.host = host;
  connection.port = port;
  takeStatus(r.status || null);
  unit.config = r.config || null;
  if (changed) {
    firmware.list = [];
    firmware.choice = null;
    firmware.localFile = null;
  }
  // How another unit's update ended is not this unit's state.
  if (otherUnit && !(firmware.progress && firmware.progress.in_progress)) {
    firmware.progress = null;
    firmware.back = null;
  }
  unit.telemetry = null;
  // The charts start again for another unit; the telemetry that came with the
  // connection is their first point, and the forms show the new settings.
  emit('connected', {
    changed: changed, telemetry: r.telemetry || null,
    label: unitLabel(), tag: (unit.status && unit.status.hostname) || host
  });
  startHeartbeat();
  stateChanged();
}

export function setDisconnected() {
  var label = connection.connected ? unitLabel() : null;
  endWait();
  connection.connected = false;
  unit.status = null;
  unit.config = null;
  unit.telemetry = null;
  emit('disconnected', { label: label });
  stopHeartbeat();
  stateChanged();
}

// ---- watching the unit -----------------------------------------------------------

function startHeartbeat() {
  stopHeartbeat();
  strikes = 0;
  heartbeatTimer = setTimeout(heartbeat, HEARTBEAT_MS);
}

function stopHeartbeat() {
  clearTimeout(heartbeatTimer);
  heartbeatTimer = null;
}

function otaRunning() {
  return !!(firmware.progress && firmware.progress.in_progress);
}

// A unit that is switched off or unplugged says nothing: only a question that
// goes unanswered shows it. The status is asked for every few seconds (not
// while a restart or an update has the unit busy) and right again after a
// failure, so one lost reply does not count as a lost unit.
function heartbeat() {
  heartbeatTimer = null;
  if (!connection.connected || connection.wait) return;
  if (restart.running || otaRunning() || heartbeatBusy || connection.ops > 0) {
    heartbeatTimer = setTimeout(heartbeat, HEARTBEAT_MS);
    return;
  }
  heartbeatBusy = true;
  var host = connection.host;
  var port = connection.port;
  call('get_status').then(function (r) {
    heartbeatBusy = false;
    if (!connection.connected || connection.host !== host || connection.port !== port || connection.wait) return;
    if (r && r.success === true) {
      var before = JSON.stringify(unit.status);
      takeStatus(r.status);
      noteAlive();
      if (JSON.stringify(r.status) !== before) stateChanged();
    } else if (isNotConnected(r)) {
      setDisconnected();
      return;
    } else if (isHostGone(r)) {
      return;  // hostGone() has stopped the watch; the unit was not asked
    } else {
      noteFailure();
    }
    if (!connection.wait && connection.connected && !heartbeatTimer) {
      heartbeatTimer = setTimeout(heartbeat, strikes ? RECHECK_MS : HEARTBEAT_MS);
    }
  });
}

export function noteAlive() {
  strikes = 0;
}

/// A query to the connected unit failed without an answer; the second failure
/// in a row means the unit is gone.
export function noteFailure() {
  // A unit busy flashing answers slowly; reconnecting now would cut the update.
  if (!connection.connected || connection.wait || connection.hostGone || restart.running || otaRunning()) return;
  strikes++;
  if (strikes >= 2) startWait('lost', connection.host, connection.port);
  else if (!heartbeatTimer && !heartbeatBusy) heartbeatTimer = setTimeout(heartbeat, RECHECK_MS);
}

// ---- waiting for a unit to come back ------------------------------------------------

/// Waits for the unit at host:port to answer again and connects to it then:
/// 'lost' after it stopped answering, 'restart' after the restart the user
/// asked for, 'flash' after a firmware update (opts.expect: the version it
/// should come back with, opts.before: the version it had). Values already
/// shown stay, greyed, until the unit is back.
export function startWait(reason, host, port, opts) {
  endWait();
  stopHeartbeat();
  var w = {
    reason: reason, host: host, port: port, attempt: 0, timer: null, nextAt: 0,
    label: (opts && opts.label) || unitLabel(), opts: opts || {}
  };
  connection.wait = w;
  // The log notes the break, so that the lines after it read as a reconnect
  // (and the telemetry stops until the unit is back).
  emit('disconnected', { label: w.label });
  if (reason === 'lost') showResult($('unit-result'), 'error', { key: 'conn.lost_result', params: { unit: w.label } });
  scheduleAttempt(w);
  stateChanged();
}

function scheduleAttempt(w) {
  if (connection.hostGone) return;  // resumed when the program answers again
  w.attempt++;
  var delay = ConnectionRules.retryDelay(w.attempt);
  // A rebooting unit needs a moment before it can answer at all.
  if (w.reason !== 'lost' && w.attempt === 1) delay = Math.max(delay, 2000);
  w.nextAt = Date.now() + delay;
  w.timer = setTimeout(function () { attempt(w); }, delay);
  if (w.reason === 'lost') {
    clearInterval(w.ticker);
    w.ticker = setInterval(function () { if (connection.wait === w) emit('header'); }, 1000);
  }
  emit('header');
}

function attempt(w) {
  if (connection.wait !== w) return;
  call('connect_bridge', w.host, w.port).then(function (r) {
    if (connection.wait !== w) return;
    if (r && r.success === true) {
      var before = w.opts.before;
      setConnected(w.host, w.port, r);
      back(w, r, before);
    } else if (!isHostGone(r)) {
      scheduleAttempt(w);
    }
  });
}

function back(w, r, before) {
  var now = r.status ? r.status.firmware_version : '';
  if (w.reason === 'flash') {
    var changed = before && now && now !== before;
    firmware.back = changed ? 'changed' : 'unchanged';
    showResult($('ota-result'), changed ? 'ok' : 'error', changed
      ? { key: 'fw.now_running', params: { version: now } }
      : { key: 'fw.not_changed', params: { version: now || before || '?' } });
    showResult($('unit-result'), changed ? 'ok' : 'error', changed
      ? { key: 'fw.now_running', params: { version: now } }
      : { key: 'fw.not_changed', params: { version: now || before || '?' } });
    stateChanged();
  } else if (w.reason === 'restart') {
    showResult($('unit-result'), 'ok', { key: 'restart.back' });
  } else {
    showResult($('unit-result'), 'ok', { key: 'conn.back', params: { unit: unitLabel() } });
  }
  // The host saved the unit again with what it reports now.
  emit('unit-back');
}

/// Ends a wait without connecting (another unit was chosen, or the unit is back).
export function endWait() {
  var w = connection.wait;
  if (!w) return;
  clearTimeout(w.timer);
  clearInterval(w.ticker);
  connection.wait = null;
}

/// The user gives up waiting: the page lets the unit go.
export function cancelWait() {
  var w = connection.wait;
  if (!w) return Promise.resolve();
  endWait();
  return call('disconnect_bridge').then(function () {
    setDisconnected();
    showResult($('unit-result'), 'info', { key: 'conn.wait_cancelled', params: { unit: w.label } });
  });
}

// ---- the program serving the page ---------------------------------------------------

/// The program serving the page stopped ('stopped') or came back with another
/// token ('restarted'): the page stops asking the unit (every question would
/// fail without reaching it, and a failure must not read as the unit's), says
/// what happened and what to do, and asks the program now and then whether it
/// is back.
export function hostGone(kind) {
  if (connection.hostGone === kind) return;
  connection.hostGone = kind;
  stopHeartbeat();
  emit('host-gone');
  var w = connection.wait;
  if (w) {
    clearTimeout(w.timer);
    clearInterval(w.ticker);
  }
  scheduleHostProbe();
  stateChanged();
}

function scheduleHostProbe() {
  clearTimeout(hostProbeTimer);
  hostProbeTimer = setTimeout(function () {
    window.quox.probeHost().then(function (kind) {
      if (!connection.hostGone) return;
      if (kind === 'up') {
        hostBack();
        return;
      }
      if (kind !== connection.hostGone) hostGone(kind);
      scheduleHostProbe();
    });
  }, HOST_PROBE_MS);
}

/// The program answers this page again (the same start, out of reach for a
/// while): the watch on the unit, or the wait for it, goes on.
function hostBack() {
  connection.hostGone = null;
  clearTimeout(hostProbeTimer);
  hostProbeTimer = null;
  if (connection.wait) scheduleAttempt(connection.wait);
  else if (connection.connected) {
    startHeartbeat();
    emit('host-back');
  }
  stateChanged();
}

export function watchHost() {
  if (window.quox.onHostGone) window.quox.onHostGone(hostGone);
}
