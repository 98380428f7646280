// Rendering the whole page from the state, and the controls that depend on it.
import { page, connection, unit, firmware } from './state.js';
import { $ } from './dom.js';
import { renderHeader, unitUsable, peerAddress } from './connection.js';
import { t } from './format.js';
import { renderScan, renderSaved } from './views/units.js';
import { renderUnit } from './views/unit.js';
import { renderSettings, updateFormState } from './views/settings.js';
import { renderLogStatus } from './views/log.js';
import { renderFirmware, fwSource } from './views/firmware.js';
import { renderBackup } from './views/backup.js';
import { renderSurvey } from './views/survey.js';
import { renderFleet } from './views/fleet.js';
import { renderPair } from './views/pair.js';

/// Marks a button busy while the promise of fn runs. While any such operation
/// runs, the connection watch asks the unit nothing (its status question could
/// take the reply that the operation waits for).
export function busy(btn, fn) {
  if (btn.getAttribute('aria-busy') === 'true') return Promise.resolve();
  btn.setAttribute('aria-busy', 'true');
  btn.disabled = true;
  connection.ops++;
  return Promise.resolve().then(fn).finally(function () {
    connection.ops--;
    btn.removeAttribute('aria-busy');
    btn.disabled = false;
    updateControls();
  });
}

/// Enables the controls that act on the unit only while one is connected,
/// answering and not restarting; a busy button keeps its own state. Actions
/// that a unit in recovery mode cannot carry out are disabled with the reason.
export function updateControls() {
  var off = !unitUsable();
  var recovery = !!(unit.status && unit.status.is_recovery);
  ['refresh-status-btn', 'ping-btn', 'restart-btn', 'settings-restart-btn', 'factory-reset-btn',
    'peer-steer-btn', 'peer-reset-btn', 'save-network-btn', 'telemetry-refresh-btn',
    'fw-check-btn', 'fw-local-btn'].forEach(function (id) {
    var b = $(id);
    if (b.getAttribute('aria-busy') !== 'true') b.disabled = off;
  });
  // The tunnel peer is reached through the unit's Zigbee stack, which the
  // recovery image does not run; and a unit with no peer has nothing to act on.
  var noPeer = connection.connected && !!unit.status && !recovery && !peerAddress();
  ['peer-steer-btn', 'peer-reset-btn'].forEach(function (id) {
    var b = $(id);
    if ((recovery || noPeer) && b.getAttribute('aria-busy') !== 'true') b.disabled = true;
    b.setAttribute('data-blocked', recovery ? 'recovery' : noPeer ? 'no-peer' : 'false');
    if (recovery) b.title = t('recovery.peer_reason');
    else if (noPeer) b.title = t('set.peer_none');
    else b.removeAttribute('title');
  });
  $('peer-recovery-note').hidden = !(recovery && connection.connected);
  $('peer-none-note').hidden = !noPeer;
  $('ip-mode').disabled = off;
  var otaRunning = !!(firmware.progress && firmware.progress.in_progress);
  var startBtn = $('fw-start-btn');
  if (startBtn.getAttribute('aria-busy') !== 'true') startBtn.disabled = off || otaRunning || !fwSource();
  updateFormState();
}

function renderAppInfo() {
  if (!page.appInfo) return;
  $('app-version').textContent = 'v' + page.appInfo.app_version;
  $('proto-version').textContent = page.appInfo.proto_version || '';
  $('min-fw-version').textContent = page.appInfo.min_firmware_version || '';
}

export function renderAll() {
  renderHeader();
  renderScan();
  renderSaved();
  renderUnit();
  renderSettings();
  renderLogStatus();
  renderFirmware();
  renderBackup();
  renderSurvey();
  renderFleet();
  renderPair();
  renderAppInfo();
  updateControls();
}
