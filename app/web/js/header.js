// The page's header: the connection indicator with the banners about the wait
// for a unit and about the program serving the page, and the versions of the
// application. It renders what connection.js announces.
//
// Ids tests rely on: #conn-indicator[data-state=off|on|busy|recovery|lost|gone] #conn-text
//   body[data-connected=true|false] body[data-stale=true|false]
//   #lost-banner #lost-text #lost-cancel-btn (the wait after a lost connection)
//   #host-banner[data-state=stopped|restarted] #host-title #host-text (the program serving the page is gone)
//   #app-version #proto-version #min-fw-version
import { page, connection, unit, restart } from './state.js';
import { $ } from './dom.js';
import { t } from './format.js';
import { unitLabel, cancelWait } from './connection.js';
import { on } from './events.js';

function setIndicator(kind, text) {
  var ind = $('conn-indicator');
  ind.setAttribute('data-state', kind);
  $('conn-text').textContent = text;
}

function waitingFor(reason) {
  return !!(connection.wait && connection.wait.reason === reason);
}

function renderHeader() {
  var w = connection.wait;
  var gone = connection.hostGone;
  if (gone) {
    setIndicator('gone', t(gone === 'restarted' ? 'host.restarted' : 'host.stopped'));
  } else if (restart.running || (w && w.reason !== 'lost')) {
    setIndicator('busy', t('conn.restarting', { unit: w && !connection.connected ? w.label : unitLabel() }));
  } else if (w && w.reason === 'lost') setIndicator('lost', t('conn.lost', { unit: unitLabel() }));
  else if (!connection.connected) setIndicator('off', t('conn.none'));
  else if (unit.status && unit.status.is_recovery) setIndicator('recovery', t('conn.recovery', { unit: unitLabel() }));
  else setIndicator('on', t('conn.connected', { unit: unitLabel() }));
  document.body.setAttribute('data-connected', connection.connected ? 'true' : 'false');
  document.body.setAttribute('data-stale', connection.connected && (w || gone) ? 'true' : 'false');
  var hostBanner = $('host-banner');
  hostBanner.hidden = !gone;
  hostBanner.setAttribute('data-state', gone || '');
  if (gone) {
    $('host-title').textContent = t(gone === 'restarted' ? 'host.restarted' : 'host.stopped');
    $('host-text').textContent = t(gone === 'restarted' ? 'host.restarted_text' : 'host.stopped_text');
  }
  var lost = !gone && waitingFor('lost');
  $('lost-banner').hidden = !lost;
  if (lost) {
    $('lost-text').textContent = t('conn.lost_text', {
      unit: unitLabel(), seconds: Math.max(1, Math.round((w.nextAt - Date.now()) / 1000))
    });
  }
}

function renderAppInfo() {
  if (!page.appInfo) return;
  $('app-version').textContent = 'v' + page.appInfo.app_version;
  $('proto-version').textContent = page.appInfo.proto_version || '';
  $('min-fw-version').textContent = page.appInfo.min_firmware_version || '';
}

export function bindHeader() {
  $('lost-cancel-btn').addEventListener('click', function () { cancelWait(); });
  on('changed', renderHeader);
  on('header', renderHeader);
  on('connecting', function (host) { setIndicator('busy', t('conn.connecting', { host: host })); });
}

/// The application's versions: rendered last, after every view.
export function bindAppInfo() {
  on('changed', renderAppInfo);
}
