// Rendering the whole page from the state, and the controls that depend on it.
import { page, connection, restart, firmware } from './state.js';
import { $ } from './dom.js';
import { renderHeader } from './connection.js';
import { renderScan, renderSaved } from './views/units.js';
import { renderUnit } from './views/unit.js';
import { renderSettings, updateFormState } from './views/settings.js';
import { renderLogStatus } from './views/log.js';
import { renderFirmware, fwSource } from './views/firmware.js';
import { renderBackup } from './views/backup.js';
import { renderSurvey } from './views/survey.js';
import { renderFleet } from './views/fleet.js';

/// Marks a button busy while the promise of fn runs.
export function busy(btn, fn) {
  if (btn.getAttribute('aria-busy') === 'true') return Promise.resolve();
  btn.setAttribute('aria-busy', 'true');
  btn.disabled = true;
  return Promise.resolve().then(fn).finally(function () {
    btn.removeAttribute('aria-busy');
    btn.disabled = false;
    updateControls();
  });
}

/// Enables the controls that act on the unit only while one is connected and
/// not restarting; a busy button keeps its own state.
export function updateControls() {
  var off = !connection.connected || restart.running;
  ['refresh-status-btn', 'ping-btn', 'restart-btn', 'settings-restart-btn', 'factory-reset-btn',
    'peer-steer-btn', 'peer-reset-btn', 'save-network-btn', 'telemetry-refresh-btn',
    'fw-check-btn', 'fw-local-btn'].forEach(function (id) {
    var b = $(id);
    if (b.getAttribute('aria-busy') !== 'true') b.disabled = off;
  });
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
  renderAppInfo();
  updateControls();
}
