// QUOX Config page: the entry module. It binds the views, applies the texts,
// defines the hooks the host calls (startApp, scanDevices, onLogMessage,
// onRestartComplete, onOtaProgress, onFleetProgress) and then tells transport.js that the page is
// ready for them (hook calls that came earlier wait there until then).
//
// The page's modules:
//   state.js       one state object per concern; views render from them
//   events.js      announcements of state changes, to which the views subscribe
//   host.js        calls into the host (through transport.js's window.quox)
//   format.js      texts in the page's language and values as shown
//   dom.js         element helpers, busy buttons, result lines, toast, confirmation dialog
//   connection.js  the connected unit: taking up, watching, waiting for it again
//   actions.js     what several views do: connect, restart, go to a view ...
//   header.js      the header's indicator, banners and versions
//   controls.js    the controls across the views that act on the unit
//   nav.js         the view tabs, folded into a menu on narrow screens; the
//                  views not needed at start are fetched on first use
//   layout.js      table cells labelled for the narrow (card) layout
//   views/*.js     one module per view: units (with fleet.js, the update of
//                  several units, and pair.js, pairing a remote with its
//                  master), unit and log at start; settings, firmware, backup
//                  and survey on first use
//   files.js       files the user saves and picks
// Data flows one way: a module that changes the state announces it
// (events.js), and the views render what they hear. No module imports one
// that imports it back.
// Classic scripts loaded before this module, each a global of pure functions
// that the node tests load too: window.QuoxTheme (theme.js), window.quox
// (transport.js), and by subject QuoxDisplay (display_format.js: values as
// shown), QuoxUnitList (unit_list.js: listed units, their keys and what the
// page knows of each), QuoxForms (form_rules.js: input checks, form arguments,
// consequences), QuoxConnectionRules (connection_rules.js: failure hints, retry
// pace), QuoxFirmwareRules (firmware_rules.js), QuoxFleetRules
// (fleet_rules.js), QuoxLogLines (log_lines.js), QuoxSeries
// (telemetry_series.js), QuoxWords (protocol_words.js: protocol values and host
// errors as text keys), QuoxI18n (i18n.js with lang/*.js) and QuoxCharts
// (charts.js). QuoxRestoreRules (restore_rules.js) and QuoxSurveyRules
// (survey_rules.js) come with their views, on first use (nav.js).
//
// Element ids and data-* states that tests rely on are listed at the top of the
// module that renders them. Here:
//   Header      #lang-select #theme-select
import { page, connection, unit, units, log } from './state.js';
import { $, toast, renderResults, renderFieldErrors } from './dom.js';
import { t, translate } from './format.js';
import { call } from './host.js';
import { emit, stateChanged } from './events.js';
import { setConnected, watchHost } from './connection.js';
import { refreshSaved, startRestartWatch, restartComplete } from './actions.js';
import { bindHeader, bindAppInfo } from './header.js';
import { bindControls } from './controls.js';
import { bindTabs, bindMenu, showView, viewModule } from './nav.js';
import { watchTables, labelAllTables } from './layout.js';
import { bindUnits, scan, renderConnectError, suggestNetwork } from './views/units.js';
import { bindUnit } from './views/unit.js';
import { bindLog, renderLog, onLogMessage, onSaveResult } from './views/log.js';
import { bindFleet, takeFleetProgress, resumeFleet } from './views/fleet.js';
import { bindPair } from './views/pair.js';

const UnitList = window.QuoxUnitList;
const I18N = window.QuoxI18n;

// ---- texts --------------------------------------------------------------------

function applyTexts() {
  document.documentElement.lang = page.lang;
  translate(document);
  $('log-console').setAttribute('aria-label', t('log.title'));
  sendDialogTexts();
  $('chart-cpu').setAttribute('aria-label', t('chart.cpu'));
  $('chart-heap').setAttribute('aria-label', t('chart.heap'));
  $('chart-packets').setAttribute('aria-label', t('chart.packets'));
  renderResults();
  renderFieldErrors();
  renderConnectError();
  stateChanged();
  labelAllTables();
}

/// The window's file dialogs are the shell's own; it takes their texts in the
/// page's language from here. A browser has no such channel and needs none.
function sendDialogTexts() {
  var w = window.webkit;
  var shell = w && w.messageHandlers && w.messageHandlers.quoxShell;
  if (!shell) return;
  try {
    shell.postMessage({ dialog_texts: {
      save_title: t('dlg.save_title'), open_title: t('dlg.open_title'),
      cancel: t('dlg.cancel_mnemonic'), save: t('dlg.save'), open: t('dlg.open')
    } });
  } catch (e) { /* the dialogs keep their last texts */ }
}

function fillLanguages() {
  var sel = $('lang-select');
  sel.textContent = '';
  I18N.LANGUAGES.forEach(function (code) {
    var o = document.createElement('option');
    o.value = code;
    o.textContent = I18N.NAMES[code] || code;
    sel.appendChild(o);
  });
  sel.value = page.lang;
}

// The language asked for last: a slower file of an earlier choice must not
// switch the page back when it arrives.
var wantedLanguage = null;

function setLanguage(code, persist) {
  if (I18N.LANGUAGES.indexOf(code) < 0) code = 'en';
  wantedLanguage = code;
  $('lang-select').value = code;
  var shown = I18N.load(code).then(function () {
    if (wantedLanguage !== code) return;
    page.lang = code;
    applyTexts();
  });
  if (!persist) return shown;
  return Promise.all([shown, call('set_language', code).then(function (r) {
    if (!r || r.success !== true) toast('error', (r && r.error) || t('err.unknown'));
  })]);
}

function bindTheme() {
  var sel = $('theme-select');
  sel.value = window.QuoxTheme.choice();
  sel.addEventListener('change', function () { window.QuoxTheme.set(sel.value); });
}

// ---- hooks --------------------------------------------------------------------

var started = false;

/// Called by the host each time the page has loaded: reads what the host
/// already knows (language, saved units, an existing connection, running
/// workflows) so a reloaded page shows the same state.
window.startApp = function () {
  var first = !started;
  started = true;
  var jobs = [];
  jobs.push(call('get_app_info').then(function (info) {
    if (info && typeof info.app_version === 'string') page.appInfo = info;
  }));
  jobs.push(call('get_ui_settings').then(function (r) {
    if (r && r.success === true) return setLanguage(r.language, false);
  }));
  var saved = refreshSaved();
  jobs.push(saved);
  jobs.push(call('get_cached_devices').then(function (r) {
    if (Array.isArray(r) && !units.scanning && !units.scanDone) {
      units.scanned = r;
      // Found earlier in this run: older than anything the page learns now.
      r.forEach(function (d) { units.facts.fromScan(d, 1); });
    }
  }));
  jobs.push(call('get_local_network').then(function (r) {
    if (r && r.success === true) suggestNetwork(r.ip_prefix);
  }));
  if (first) {
    jobs.push(call('get_logs').then(function (r) {
      if (r && r.success === true && Array.isArray(r.logs) && log.buffer.lines.length === 0) {
        r.logs.forEach(function (text) { log.buffer.add({ text: text, timestamp: null }); });
        renderLog();
      }
    }));
  }
  // A page reloaded while the host holds a connection picks it up again. The
  // host's address text is the one saved last for this unit's MAC.
  jobs.push(Promise.all([call('get_status'), saved]).then(function (res) {
    var r = res[0];
    if (!(r && r.success === true) || connection.connected) return;
    var st = r.status;
    var entry = units.saved.filter(function (d) { return st.ethernet_mac && d.mac === st.ethernet_mac; })[0];
    var host = entry ? entry.ip : (st.ip_address || '');
    var port = UnitList.unitPort(entry && entry.port);
    setConnected(host, port, { status: st });
    if (!st.is_recovery) {
      call('get_config').then(function (c) {
        if (c && c.success === true && connection.connected) {
          unit.config = c.config;
          emit('config');
        }
      });
    }
  }));
  jobs.push(call('get_restart_status').then(function (st) {
    if (st && st.in_progress === true) startRestartWatch();
  }));
  // Only an update that runs now is taken up: how an earlier one ended says
  // nothing about the unit shown now (the host does not say which unit it was).
  jobs.push(call('get_ota_progress').then(function (st) {
    if (st && typeof st.state === 'string' && st.in_progress === true) {
      // A view that did not arrive is asked for again by the next progress.
      return viewModule('firmware').then(function (m) {
        m.renderOta(st);
        m.watchOta();
      }, function () {});
    }
  }));
  jobs.push(resumeFleet());
  return Promise.all(jobs).then(function () { stateChanged(); });
};

window.scanDevices = function () { return scan(); };
window.onLogMessage = function (entry) { onLogMessage(entry); };
window.onRestartComplete = function (st) { restartComplete(st); };
window.onSaveResult = function (r) { onSaveResult(r); };
window.onOtaProgress = function (st) {
  if (st && typeof st.state === 'string') viewModule('firmware').then(function (m) { m.renderOta(st); }, function () {});
};
window.onFleetProgress = function (p) { takeFleetProgress(p); };

function init() {
  fillLanguages();
  bindHeader();
  bindTabs();
  bindMenu();
  watchTables();
  bindUnits();
  bindUnit();
  bindFleet();
  bindPair();
  $('lang-select').addEventListener('change', function () { setLanguage($('lang-select').value, true); });
  bindTheme();
  bindLog();
  bindAppInfo();
  bindControls();
  watchHost();
  showView('units');
  applyTexts();
  // Settings and firmware are in before the host's first calls: their state is
  // looked at the moment they are shown (a connected unit's forms, the update
  // button), so they must not arrive after the first click. Backup and survey
  // come on first use. Hook calls that came before this point are made then, in
  // their order.
  Promise.all(['settings', 'firmware'].map(function (v) { return viewModule(v).catch(function () {}); }))
    .then(function () { window.quox.pageReady(); });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
else init();
