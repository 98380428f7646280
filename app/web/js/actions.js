// What several views do: connect to a unit, ask for its status, restart it,
// read the saved units again, run one operation from a button and say how it
// went, and go to another view. Each changes the state and announces it
// (events.js); the views render what they hear.
import { connection, unit, units, restart } from './state.js';
import { $, busy, showResult, confirmAction } from './dom.js';
import { call, isNotConnected } from './host.js';
import { unitLabel, takeStatus, setConnected, setDisconnected, startWait } from './connection.js';
import { emit, on, stateChanged } from './events.js';

/// Asks for the view `name` to be shown (focusing its tab when `focus`).
export function goTo(name, focus) {
  emit('go', { view: name, focus: !!focus });
}

/// Reads the units the host saved again.
export function refreshSaved() {
  return call('get_saved_devices').then(function (r) {
    if (r && r.success === true && Array.isArray(r.devices)) {
      units.saved = r.devices;
      r.devices.forEach(function (s) { units.facts.fromSaved(s); });
      emit('units');
    }
  });
}

// A unit that came back was saved again by the host with what it reports now.
on('unit-back', function () { refreshSaved(); });

/// Connects to host:port and shows the unit's view. A failure is said by
/// `onFailure(r)`, where the user acted.
export function connectTo(host, port, btn, onFailure) {
  emit('connect-start');
  var run = function () {
    emit('connecting', host);
    return call('connect_bridge', host, port).then(function (r) {
      if (r && r.success === true) {
        setConnected(host, port, r);
        goTo('unit');
        refreshSaved();
      } else {
        onFailure(r);
        emit('header');
        // A failed reconnect to the same unit leaves the host without a
        // connection; another unit's failure leaves the old one standing.
        if (connection.connected && connection.host === host && connection.port === port) {
          call('get_status').then(function (s) {
            if (isNotConnected(s)) setDisconnected();
          });
        }
      }
      return r;
    });
  };
  return btn ? busy(btn, run) : run();
}

/// Asks the connected unit for its status.
export function refreshStatus() {
  return call('get_status').then(function (r) {
    if (r && r.success === true) {
      takeStatus(r.status);
      stateChanged();
    } else if (isNotConnected(r)) {
      setDisconnected();
    }
    return r;
  });
}

/// Shows the outcome of an operation on the unit: ok text key (with values) on
/// success, the host's text on failure. A lost connection is noticed.
export function showOutcome(el, r, okKey, okParams) {
  if (r && r.success === true) showResult(el, 'ok', { key: okKey, params: okParams });
  else showResult(el, 'error', (r && r.error) || { key: 'err.unknown' });
  if (isNotConnected(r)) setDisconnected();
}

/// Runs one operation on the connected unit from a button, after asking when
/// confirmKeys ([title, text, ok, extra lines]) are given, and shows its
/// outcome in resultEl.
export function simpleAction(btn, op, resultEl, okKey, confirmKeys) {
  var go = confirmKeys
    ? confirmAction(confirmKeys[0], confirmKeys[1], confirmKeys[2], { unit: unitLabel() }, confirmKeys[3])
    : Promise.resolve(true);
  return go.then(function (ok) {
    if (!ok) return;
    return busy(btn, function () {
      return call(op).then(function (r) {
        showOutcome(resultEl, r, okKey, { peer: r && r.peer_ip });
        return r;
      });
    });
  });
}

// ---- restart ------------------------------------------------------------------

var restartPoll = null;

/// Restarts the connected unit after asking.
export function askRestart(btn) {
  return confirmAction('confirm.restart_title', 'confirm.restart_text', 'unit.restart', { unit: unitLabel() })
    .then(function (ok) {
      if (!ok) return;
      return busy(btn, function () {
        return call('restart').then(function (r) {
          if (r && r.success === true) {
            startRestartWatch();
          } else {
            showOutcome($('unit-result'), r, '');
          }
        });
      });
    });
}

export function startRestartWatch() {
  restart.running = true;
  emit('restart-started');
  stateChanged();
  // The hook normally ends the wait; polling covers a page that missed it.
  clearInterval(restartPoll);
  restartPoll = setInterval(function () {
    call('get_restart_status').then(function (st) {
      if (st && st.in_progress === false && st.success !== null && restart.running) window.onRestartComplete(st);
    });
  }, 2000);
}

/// The host's report of the restart's end (the onRestartComplete hook).
export function restartComplete(st) {
  clearInterval(restartPoll);
  restartPoll = null;
  if (!restart.running) return;
  restart.running = false;
  if (st && st.success === true) {
    var host = st.host || connection.host;
    var port = connection.port;
    if (st.disconnected) {
      var label = unitLabel();
      setDisconnected();
      showResult($('unit-result'), 'info', { key: 'restart.done_reconnect' });
      startWait('restart', host, port, { label: label });
      connection.wait.label = label;
    } else {
      stateChanged();
      showResult($('unit-result'), 'ok', { key: 'restart.done' });
    }
  } else {
    stateChanged();
    showResult($('unit-result'), 'error', (st && st.error) || { key: 'err.unknown' });
    emit('restart-failed');
  }
}

/// The settings the unit holds now, read again (not in recovery mode, whose
/// image keeps none).
export function refreshConfig() {
  return call('get_config').then(function (r) {
    if (r && r.success === true) {
      unit.config = r.config;
      emit('config');
    }
    return r;
  });
}
