// The connection to one unit as the whole page sees it: the header's indicator,
// taking up a connection the host made and dropping one it lost, and the
// outcome of actions on the connected unit.
//
// Header (ids tests rely on): #conn-indicator[data-state=off|on|busy|recovery] #conn-text
//   body[data-connected=true|false]
import { connection, unit, restart, firmware } from './state.js';
import { $, showResult, confirmAction } from './dom.js';
import { t } from './format.js';
import { call, isNotConnected } from './host.js';
import { renderAll, busy } from './render.js';
import { fillForms } from './views/settings.js';
import { resetCharts, takeTelemetry, scheduleTelemetry, stopTelemetry, cancelReconnect } from './views/unit.js';

/// The connected unit as texts name it: "name (address)", or the address alone.
export function unitLabel() {
  var s = unit.status;
  var name = s ? (s.hostname || s.model || '') : '';
  return name ? name + ' (' + connection.host + ')' : connection.host;
}

export function isCurrent(ip, port) {
  return connection.connected && connection.host === ip && connection.port === port;
}

export function setIndicator(kind, text) {
  var ind = $('conn-indicator');
  ind.setAttribute('data-state', kind);
  $('conn-text').textContent = text;
}

export function renderHeader() {
  if (restart.running) setIndicator('busy', t('conn.restarting', { unit: unitLabel() }));
  else if (!connection.connected) setIndicator('off', t('conn.none'));
  else if (unit.status && unit.status.is_recovery) setIndicator('recovery', t('conn.recovery', { unit: unitLabel() }));
  else setIndicator('on', t('conn.connected', { unit: unitLabel() }));
  document.body.setAttribute('data-connected', connection.connected ? 'true' : 'false');
}

/// Takes up the connection the host made to host:port, with the result of
/// connect_bridge (or a status alone for a connection found on load).
export function setConnected(host, port, r) {
  cancelReconnect();
  var otherUnit = connection.host !== host || connection.port !== port;
  var changed = !connection.connected || otherUnit;
  // A result line about the last unit says nothing about this one.
  if (otherUnit) showResult($('unit-result'), '', '');
  connection.connected = true;
  connection.host = host;
  connection.port = port;
  unit.status = r.status || null;
  unit.config = r.config || null;
  if (changed) {
    resetCharts();
    firmware.list = [];
    firmware.choice = '';
    firmware.localFile = null;
  }
  unit.telemetry = null;
  if (r.telemetry) takeTelemetry(r.telemetry);
  fillForms();
  scheduleTelemetry();
  renderAll();
}

export function setDisconnected() {
  connection.connected = false;
  unit.status = null;
  unit.config = null;
  unit.telemetry = null;
  stopTelemetry();
  renderAll();
}

/// Shows the outcome of an operation on the unit; a lost connection is noticed.
export function showOutcome(el, r, okText) {
  if (r && r.success === true) showResult(el, 'ok', okText);
  else showResult(el, 'error', (r && r.error) || t('err.unknown'));
  if (isNotConnected(r)) setDisconnected();
}

/// Runs one operation on the connected unit from a button, after asking when
/// confirmKeys ([title, text, ok]) are given, and shows its outcome in resultEl.
export function simpleAction(btn, op, resultEl, okKey, confirmKeys) {
  var go = confirmKeys
    ? confirmAction(confirmKeys[0], confirmKeys[1], confirmKeys[2], { unit: unitLabel() })
    : Promise.resolve(true);
  return go.then(function (ok) {
    if (!ok) return;
    return busy(btn, function () {
      return call(op).then(function (r) {
        showOutcome(resultEl, r, t(okKey, { peer: r && r.peer_ip }));
        return r;
      });
    });
  });
}
