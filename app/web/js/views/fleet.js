// Update of several units at once, in the units view: the units selected in the
// list (or all outdated ones), one image for all, and each unit's progress and
// outcome. The host updates each unit over a connection of its own, so the
// connected unit and its views stay usable meanwhile.
//
// Ids tests rely on:
//   #fleet-card #fleet-count #fleet-outdated-btn #fleet-outdated-result
//   #fleet-source-online #fleet-source-local #fleet-file-btn #fleet-file-name #fleet-file-result
//   #fleet-start-btn #fleet-start-result #fleet-run
//   #fleet-summary[data-finished][data-updated][data-failed][data-skipped]
//   #fleet-list li[data-host][data-port][data-state=WAITING|CONNECTING|FLASHING|REBOOTING|DONE|FAILED|SKIPPED]
//     with .fleet-version and .fleet-error
import { connection, units, selectableUnits } from '../state.js';
import { $, badge, busy, showResult, confirmAction } from '../dom.js';
import { t, hostPort } from '../format.js';
import { call } from '../host.js';
import { on, emit } from '../events.js';

const Display = window.QuoxDisplay;
const FirmwareRules = window.QuoxFirmwareRules;
const FleetRules = window.QuoxFleetRules;
const UnitList = window.QuoxUnitList;

/// Units updated at once; the host's default, which keeps a home network calm.
const PARALLEL = 4;

/// The image chosen for the run and the last progress the host reported.
const fleet = {
  source: 'online',
  file: null,
  progress: null,
  starting: false
};

var poll = null;

function targets() {
  return UnitList.selectedTargets(selectableUnits(), units.selected);
}

function running() {
  return !!(fleet.progress && fleet.progress.in_progress === true) || fleet.starting;
}

function labelOf(host, port) {
  var u = UnitList.mergeUnits(units.scanned, []).filter(function (x) { return x.ip === host && x.port === port; })[0];
  var name = u && (u.data.hostname || u.data.model);
  return name ? name + ' (' + hostPort(host, port) + ')' : hostPort(host, port);
}

/// The controls that depend on the selection and the chosen image.
function renderFleetControls() {
  var n = targets().length;
  $('fleet-count').textContent = n ? t('fleet.chosen', { n: n }) : t('fleet.none_chosen');
  $('fleet-source-online').checked = fleet.source === 'online';
  $('fleet-source-local').checked = fleet.source === 'local';
  $('fleet-file-name').textContent = fleet.file ? fleet.file.name : '';
  var ready = n > 0 && (fleet.source === 'online' || !!fleet.file) && !running();
  var start = $('fleet-start-btn');
  if (start.getAttribute('aria-busy') !== 'true') start.disabled = !ready;
  start.firstChild.textContent = n ? t('fleet.start_n', { n: n }) : t('fleet.start');
  var outdated = $('fleet-outdated-btn');
  if (outdated.getAttribute('aria-busy') !== 'true') outdated.disabled = running();
}

function renderFleet() {
  renderFleetControls();
  renderFleetProgress();
}

const STATE_TEXT = {
  WAITING: 'fleet.state_waiting', CONNECTING: 'fleet.state_connecting', FLASHING: 'fleet.state_flashing',
  REBOOTING: 'fleet.state_rebooting', DONE: 'fleet.state_done', FAILED: 'fleet.state_failed',
  SKIPPED: 'fleet.state_skipped'
};

function stateText(state) {
  var key = STATE_TEXT[state || 'WAITING'];
  return key ? t(key) : String(state);
}

function unitLine(u) {
  var li = document.createElement('li');
  li.setAttribute('data-host', u.host);
  li.setAttribute('data-port', String(u.port));
  li.setAttribute('data-state', u.state || 'WAITING');
  var head = document.createElement('div');
  head.className = 'fleet-head';
  var name = document.createElement('span');
  name.className = 'fleet-name';
  name.textContent = labelOf(u.host, u.port);
  head.appendChild(name);
  var outcome = FleetRules.fleetOutcome(u);
  var kind = outcome === 'updated' ? 'ok' : outcome === 'failed' ? 'danger' : outcome === 'running' ? 'info' : '';
  var b = badge(stateText(u.state), kind);
  b.title = u.state || '';
  head.appendChild(b);
  var pct = FirmwareRules.clampPercent(outcome === 'updated' ? 100 : u.percent);
  var pctEl = document.createElement('span');
  pctEl.className = 'fleet-percent';
  // Nothing was sent to a unit left as it was: no figure, no bar.
  pctEl.textContent = outcome === 'skipped' ? '' : pct + ' %';
  head.appendChild(pctEl);
  var ver = document.createElement('span');
  ver.className = 'fleet-version muted small';
  // A unit left alone says why, never "updated X → X".
  if (u.state === 'SKIPPED' && u.skipped === 'same') ver.textContent = t('fleet.already_on', { version: u.from_version || '?' });
  else if (u.state === 'SKIPPED') ver.textContent = t('fleet.newer_kept', { from: u.from_version || '?', to: u.image_version || '?' });
  else if (u.final_version) ver.textContent = t('fleet.version_now', { from: u.from_version || '?', to: u.final_version });
  else if (u.from_version) ver.textContent = t('fleet.version_was', { from: u.from_version });
  head.appendChild(ver);
  li.appendChild(head);
  var bar = document.createElement('div');
  bar.className = 'ota-bar fleet-bar';
  bar.setAttribute('role', 'progressbar');
  bar.setAttribute('aria-valuemin', '0');
  bar.setAttribute('aria-valuemax', '100');
  bar.setAttribute('aria-valuenow', String(pct));
  bar.setAttribute('aria-label', t('fleet.progress_of', { unit: labelOf(u.host, u.port) }));
  bar.setAttribute('data-phase', outcome === 'updated' ? 'done' : outcome === 'failed' ? 'failed' : 'running');
  bar.hidden = outcome === 'skipped';
  var fill = document.createElement('div');
  fill.className = 'ota-bar-fill';
  fill.style.width = pct + '%';
  bar.appendChild(fill);
  li.appendChild(bar);
  if (u.error) {
    var err = document.createElement('div');
    err.className = 'fleet-error small';
    err.textContent = u.error;
    li.appendChild(err);
  }
  return li;
}

function renderFleetProgress() {
  var p = fleet.progress;
  var list = p && Array.isArray(p.units) ? p.units : [];
  $('fleet-run').hidden = list.length === 0;
  var ul = $('fleet-list');
  ul.textContent = '';
  list.forEach(function (u) { ul.appendChild(unitLine(u)); });
  var sum = FleetRules.fleetSummary(p);
  var el = $('fleet-summary');
  el.setAttribute('data-finished', sum.finished ? 'true' : 'false');
  el.setAttribute('data-updated', String(sum.updated));
  el.setAttribute('data-failed', String(sum.failed));
  el.setAttribute('data-skipped', String(sum.skipped));
  el.setAttribute('data-kind', !sum.finished ? 'info' : sum.failed ? 'error' : 'ok');
  var text = sum.finished
    ? t(sum.failed ? 'fleet.summary_failed' : sum.skipped ? 'fleet.summary_partial' : 'fleet.summary_ok',
      { total: sum.total, updated: sum.updated, failed: sum.failed })
    : t('fleet.summary_running', { total: sum.total, updated: sum.updated, failed: sum.failed, running: sum.running, percent: sum.percent });
  if (sum.skipped) text += ' ' + t('fleet.summary_skipped', { skipped: sum.skipped });
  el.textContent = text;
}

/// Takes a progress document (the onFleetProgress hook's payload, or a poll's).
export function takeFleetProgress(p) {
  if (!p || !Array.isArray(p.units)) return;
  fleet.progress = p;
  if (p.in_progress !== true) stopPoll();
  renderFleet();
}

function stopPoll() {
  clearInterval(poll);
  poll = null;
}

function watchFleet() {
  stopPoll();
  // Progress arrives through onFleetProgress; the poll only catches a page
  // that missed a notification (or the last one).
  poll = setInterval(function () {
    call('get_fleet_progress').then(function (p) {
      if (p && Array.isArray(p.units) && p.units.length) takeFleetProgress(p);
    });
  }, 1500);
}

/// A page loaded while a run goes on (or after one) shows it again.
export function resumeFleet() {
  return call('get_fleet_progress').then(function (p) {
    if (p && Array.isArray(p.units) && p.units.length) {
      takeFleetProgress(p);
      if (p.in_progress === true) watchFleet();
    }
  });
}

// ---- choosing units and the image ------------------------------------------------

function selectOutdated(reference, note) {
  var found = FleetRules.outdatedUnits(units.scanned, reference);
  var listed = UnitList.mergeUnits(found, []);
  units.selected.clear();
  listed.forEach(function (u) { units.selected.add(UnitList.unitKey(u.ip, u.port)); });
  emit('units');
  var text = listed.length
    ? t('fleet.outdated_found', { n: listed.length, version: reference.version })
    : t('fleet.outdated_none', { version: reference.version });
  showResult($('fleet-outdated-result'), listed.length ? 'ok' : 'info', note ? text + ' ' + note : text);
}

/// Selects the listed units older than the newest image: the catalogue's newest
/// for each model it serves, or else the chosen file's.
function chooseOutdated(btn) {
  return busy(btn, function () {
    showResult($('fleet-outdated-result'), 'info', '');
    var ids = [];
    units.scanned.forEach(function (d) {
      var id = d && d.is_recovery !== true && typeof d.ota_device_id === 'number' ? d.ota_device_id : 0;
      if (id > 0 && ids.indexOf(id) < 0) ids.push(id);
    });
    var ask = ids.length ? call('check_fleet_firmware', ids, FirmwareRules.DEFAULT_CHANNEL) : Promise.resolve(null);
    return ask.then(function (r) {
      var byModel = {};
      var known = 0;
      var failed = [];
      (r && r.success === true && Array.isArray(r.models) ? r.models : []).forEach(function (m) {
        if (m && m.version) {
          byModel[String(m.ota_device_id)] = m.version;
          known++;
        } else if (m) failed.push(m.error || '');
      });
      if (known) {
        // A file the user chose stays the image; the catalogue only said what is current.
        if (!fleet.file) fleet.source = 'online';
        var listed = UnitList.mergeUnits(FleetRules.outdatedUnits(units.scanned, { byModel: byModel }), []);
        units.selected.clear();
        listed.forEach(function (u) { units.selected.add(UnitList.unitKey(u.ip, u.port)); });
        emit('units');
        var text = listed.length ? t('fleet.outdated_models', { n: listed.length }) : t('fleet.outdated_models_none');
        if (failed.length) text += ' ' + t('fleet.models_unchecked', { n: failed.length, reason: failed[0] });
        showResult($('fleet-outdated-result'), listed.length ? 'ok' : 'info', text);
        return;
      }
      if (fleet.file && fleet.file.version) {
        selectOutdated({ version: fleet.file.version, otaDeviceId: null }, '');
        return;
      }
      // Without the catalogue the user's own file says what is current.
      fleet.source = 'local';
      var why = r && r.error ? r.error : failed.length ? failed[0] : t('fleet.catalogue_needs_unit');
      showResult($('fleet-outdated-result'), 'error', t('fleet.catalogue_unavailable', { reason: why }));
    }).finally(renderFleetControls);
  });
}

function chooseFile(btn) {
  return busy(btn, function () {
    showResult($('fleet-file-result'), 'info', '');
    return call('select_local_firmware_file').then(function (r) {
      if (r && r.cancelled === true) return;
      if (!(r && r.success === true)) {
        showResult($('fleet-file-result'), 'error', (r && r.error) || t('err.unknown'));
        return;
      }
      return call('inspect_firmware_file', r.file_path).then(function (info) {
        if (!(info && info.success === true)) {
          showResult($('fleet-file-result'), 'error', (info && info.error) || t('err.unknown'));
          return;
        }
        if (info.valid !== true || info.below_minimum === true) {
          // Refused at once: no unit is ever sent a damaged image, nor one it
          // would only show "Update required" after.
          fleet.file = null;
          showResult($('fleet-file-result'), 'error', info.not_gbl === true
            ? t('fleet.file_not_gbl', { name: r.file_name })
            : info.valid === true
              ? t('fleet.file_below_min', { name: r.file_name, version: info.version || '?', min: info.min_version || '?' })
              : t('fleet.file_damaged', { name: r.file_name, problem: info.problem || '' }));
          return;
        }
        fleet.file = { path: r.file_path, name: r.file_name, size: r.file_size, version: info.version || null };
        fleet.source = 'local';
        showResult($('fleet-file-result'), 'ok', info.version
          ? t('fleet.file_ok', { name: r.file_name, version: info.version })
          : t('fw.file_chosen', { name: r.file_name, size: Display.formatBytes(r.file_size) }));
      });
    }).finally(renderFleetControls);
  });
}

function startFleet(btn) {
  var list = targets();
  if (!list.length) return Promise.resolve();
  var withCurrent = list.some(function (x) { return connection.connected && x.ip === connection.host && x.port === connection.port; });
  var image = fleet.source === 'local' && fleet.file ? fleet.file.name : t('fleet.image_online');
  return confirmAction('confirm.fleet_title', withCurrent ? 'confirm.fleet_text_current' : 'confirm.fleet_text', 'fleet.start',
    { n: list.length, image: image }).then(function (ok) {
    if (!ok) return;
    return busy(btn, function () {
      fleet.starting = true;
      showResult($('fleet-start-result'), 'info', '');
      var local = fleet.source === 'local' && fleet.file;
      return call('start_fleet_update', list, local ? 'local' : 'online', local ? fleet.file.path : '', FirmwareRules.DEFAULT_CHANNEL, PARALLEL)
        .then(function (r) {
          fleet.starting = false;
          if (!(r && r.success === true)) {
            showResult($('fleet-start-result'), 'error', (r && r.error) || t('err.unknown'));
            return;
          }
          takeFleetProgress({
            in_progress: true,
            units: list.map(function (x) { return { host: x.ip, port: x.port, state: 'WAITING', percent: 0 }; })
          });
          watchFleet();
          return resumeFleet();
        });
    }).finally(function () {
      fleet.starting = false;
      renderFleetControls();
    });
  });
}

export function bindFleet() {
  $('fleet-outdated-btn').addEventListener('click', function () { chooseOutdated($('fleet-outdated-btn')); });
  $('fleet-file-btn').addEventListener('click', function (e) {
    e.preventDefault();
    chooseFile($('fleet-file-btn'));
  });
  $('fleet-source-online').addEventListener('change', function () {
    fleet.source = 'online';
    renderFleetControls();
  });
  $('fleet-source-local').addEventListener('change', function () {
    fleet.source = 'local';
    renderFleetControls();
  });
  $('fleet-start-btn').addEventListener('click', function () { startFleet($('fleet-start-btn')); });
  on('changed', renderFleet);
  on('selection', renderFleetControls);
}
