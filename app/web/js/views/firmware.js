// Firmware view: images from the vendor's catalogue and a local file, kept
// apart, and the update of the connected unit with its progress. Nothing is
// flashed unless the user picked one image or file; each offered image is
// shown against the installed version, a downgrade is confirmed twice, and a
// local file is checked the moment it is picked.
//
// Ids tests rely on:
//   #fw-channel #fw-check-btn #fw-list (input[name=fw-image][value=link], .fw-item[data-relation])
//   #fw-check-result[data-reason=no-catalogue] (#fw-no-catalogue-local, a local file
//   instead) #fw-local-btn #fw-local-name #fw-local-list (input#fw-local-choose,
//   .fw-item[data-relation][data-verdict]) #fw-local-result[data-verdict] #fw-installed #fw-source #fw-start-btn
//   #ota-bar[aria-valuenow][data-phase] #ota-percent #ota-state[data-phase=idle|running|done|failed]
//   #ota-stage #ota-bytes #ota-result
import { connection, unit, firmware, page } from '../state.js';
import { $, badge, busy, showResult, confirmAction } from '../dom.js';
import { t, friendly } from '../format.js';
import { call } from '../host.js';
import { unitLabel, unitUsable, startWait } from '../connection.js';
import { showOutcome } from '../actions.js';
import { on, emit } from '../events.js';

const Display = window.QuoxDisplay;
const FirmwareRules = window.QuoxFirmwareRules;

var otaPoll = null;

/// The oldest firmware this tool works with, as the host reports it.
function minVersion() {
  return (page.appInfo && page.appInfo.min_firmware_version) || '?';
}

function installedVersion() {
  return unit.status ? unit.status.firmware_version || '' : '';
}

function chosenImage() {
  var c = firmware.choice;
  if (!c) return null;
  if (c.kind === 'local') {
    var f = firmware.localFile;
    return f && f.verdict.ok ? { version: f.version || '', prod: true, local: true } : null;
  }
  // An image below the tool's minimum is listed but never chosen.
  return firmware.list.filter(function (x) { return x.link === c.link && !x.update_required; })[0] || null;
}

/// The image to flash as start_firmware_flash wants it, or null until the user
/// has chosen one listed image or one checked file.
function fwSource() {
  var c = firmware.choice;
  if (!c || !chosenImage()) return null;
  if (c.kind === 'local') return { source: 'local', filePath: firmware.localFile.path };
  return { source: 'online', link: c.link, channel: $('fw-channel').value };
}

function renderFirmware() {
  var connected = connection.connected;
  $('firmware-empty').hidden = connected;
  $('firmware-panel').hidden = !connected;
  var v = installedVersion();
  $('fw-installed').textContent = v ? t('fw.installed_version', { version: v }) : '';
  renderFirmwareList();
  renderLocalFile();
  paintOta(firmware.progress);
}

function relationBadge(version) {
  var rel = FirmwareRules.imageRelation(version, installedVersion());
  var kinds = { newer: 'ok', same: '', older: 'warn', unknown: '' };
  var keys = { newer: 'fw.rel_newer', same: 'fw.rel_same', older: 'fw.rel_older', unknown: 'fw.rel_unknown' };
  return { relation: rel, el: badge(t(keys[rel]), kinds[rel]) };
}

function imageItem(list, value, checked, title, meta, notes, badges, relation, onPick) {
  var label = document.createElement('label');
  label.className = 'fw-item';
  label.setAttribute('data-relation', relation);
  var input = document.createElement('input');
  input.type = 'radio';
  input.name = 'fw-image';
  input.value = value;
  input.checked = checked;
  input.addEventListener('change', onPick);
  var head = document.createElement('div');
  var v = document.createElement('span');
  v.className = 'fw-version';
  v.textContent = title;
  head.appendChild(v);
  badges.forEach(function (b) {
    head.appendChild(document.createTextNode(' '));
    head.appendChild(b);
  });
  var m = document.createElement('div');
  m.className = 'fw-meta';
  m.textContent = meta || '';
  label.appendChild(input);
  label.appendChild(head);
  label.appendChild(m);
  if (notes) {
    var n = document.createElement('div');
    n.className = 'fw-notes';
    n.textContent = notes;
    label.appendChild(n);
  }
  list.appendChild(label);
  return { label: label, input: input, title: v };
}

function renderFirmwareList() {
  var list = $('fw-list');
  list.textContent = '';
  var installed = installedVersion();
  firmware.list.forEach(function (f) {
    var rel = relationBadge(f.version);
    var badges = [rel.el];
    if (!f.prod) badges.push(badge(t('fw.prerelease'), 'info'));
    // The unit would only show "Update required" after it: offered to nobody.
    if (f.update_required) badges.push(badge(t('fw.below_min_badge', { min: minVersion() }), 'danger'));
    var meta = [installed ? t('fw.installed_short', { version: installed }) : '', f.date,
      typeof f.size === 'number' ? Display.formatBytes(f.size) : ''].filter(Boolean).join(' · ');
    var c = firmware.choice;
    var item = imageItem(list, f.link, !!(c && c.kind === 'online' && c.link === f.link), f.version, meta, f.notes, badges,
      rel.relation, function () {
        firmware.choice = { kind: 'online', link: f.link };
        renderFirmwareList();
        renderLocalFile();
      });
    if (f.update_required) {
      item.input.disabled = true;
      item.input.checked = false;
      item.label.setAttribute('data-verdict', 'below-minimum');
    }
  });
  $('fw-list-empty').hidden = list.childNodes.length > 0;
  renderFirmwareSource();
}

function renderLocalFile() {
  var list = $('fw-local-list');
  list.textContent = '';
  var f = firmware.localFile;
  $('fw-local-name').textContent = f ? f.name : '';
  if (!f) return;
  // The host's temporary copy is its own business: the page names the file
  // by the name the user picked, never by the path it was stored under.
  var meta = [f.model ? t('fw.file_model_is', { model: f.model }) : '', Display.formatBytes(f.size)].filter(Boolean).join(' · ');
  var badges = [];
  var relation = 'unknown';
  if (f.verdict.ok) {
    var rel = relationBadge(f.version);
    relation = rel.relation;
    badges.push(rel.el);
  } else {
    badges.push(badge(t('fw.file_refused'), 'danger'));
  }
  var c = firmware.choice;
  var item = imageItem(list, 'local', !!(c && c.kind === 'local'), f.version || f.name, meta, f.version ? f.name : '',
    badges, relation, function () {
      firmware.choice = { kind: 'local' };
      renderFirmwareList();
      renderLocalFile();
    });
  item.input.id = 'fw-local-choose';
  item.input.disabled = !f.verdict.ok;
  item.label.setAttribute('data-verdict', f.verdict.ok ? 'ok' : 'refused');
}

function renderFirmwareSource() {
  var img = chosenImage();
  var text;
  if (!img) text = t('fw.source_none');
  else if (img.local) text = t('fw.source_local', { name: firmware.localFile.name });
  else text = t('fw.source_online', { version: img.version });
  $('fw-source').textContent = text;
  emit('controls');
}

/// The host's code for "no usable catalogue address is set".
var NO_CATALOGUE = 416;

/// Without a catalogue the local file is the way to update: a button beside the
/// check's result line offers it (the line itself is repainted on a language
/// change, so the button lives outside it).
function offerLocalFile(show) {
  var result = $('fw-check-result');
  var pick = $('fw-no-catalogue-local');
  if (!pick && show) {
    pick = document.createElement('button');
    pick.type = 'button';
    pick.id = 'fw-no-catalogue-local';
    pick.className = 'btn';
    pick.setAttribute('data-i18n', 'fw.choose_file');
    pick.textContent = t('fw.choose_file');
    pick.addEventListener('click', function () { chooseLocalFile(pick); });
    result.parentNode.insertBefore(pick, result.nextSibling);
  }
  if (pick) pick.hidden = !show;
  if (show) result.setAttribute('data-reason', 'no-catalogue');
  else result.removeAttribute('data-reason');
}

function checkFirmware(btn) {
  return busy(btn, function () {
    var channel = $('fw-channel').value;
    showResult($('fw-check-result'), 'info', '');
    offerLocalFile(false);
    return call('check_firmware_update', channel).then(function (r) {
      if (r && r.success === true) {
        firmware.list = Array.isArray(r.firmwares) ? r.firmwares : [];
        var c = firmware.choice;
        if (c && c.kind === 'online' && !chosenImage()) firmware.choice = null;
        showResult($('fw-check-result'), 'ok', { key: 'fw.found', params: { n: firmware.list.length } });
      } else {
        firmware.list = [];
        if (firmware.choice && firmware.choice.kind === 'online') firmware.choice = null;
        // The host's text names the address and the low-level failure: useful
        // for support, too much for the line itself.
        var noCatalogue = Display.splitError(r && r.error).code === NO_CATALOGUE;
        showResult($('fw-check-result'), noCatalogue ? 'info' : 'error', {
          key: noCatalogue ? 'fw.no_catalogue' : FirmwareRules.catalogueProblem(r && r.error), detail: (r && r.error) || ''
        });
        offerLocalFile(noCatalogue);
      }
      renderFirmwareList();
    });
  });
}

function chooseLocalFile(btn) {
  return busy(btn, function () {
    return call('select_local_firmware_file').then(function (r) {
      if (r && r.success === true) return inspectFile(r);
      if (r && r.cancelled === true) return;
      showResult($('fw-local-result'), 'error', (r && r.error) || { key: 'err.unknown' });
    });
  });
}

/// Reads what the picked file holds before it may be chosen: a web page, a
/// damaged image or one for another model is refused at once.
function inspectFile(picked) {
  var host = connection.host;
  return call('inspect_firmware_file', picked.file_path).then(function (r) {
    if (connection.host !== host) return;
    var verdict = FirmwareRules.fileVerdict(r);
    firmware.localFile = {
      path: picked.file_path,
      name: picked.file_name,
      size: r && typeof r.file_size === 'number' ? r.file_size : picked.file_size,
      version: r && r.version ? String(r.version) : '',
      model: r && r.product_id && r.product_id !== 'DIY' ? r.product_id : (r && r.product_id === 'DIY' ? t('fw.any_model') : ''),
      verdict: verdict
    };
    var local = $('fw-local-result');
    local.setAttribute('data-verdict', verdict.ok ? 'ok' : 'refused');
    if (verdict.ok) {
      firmware.choice = { kind: 'local' };
      showResult(local, 'ok', { key: 'fw.file_checked', params: { name: picked.file_name, version: firmware.localFile.version || '?' } });
    } else {
      if (firmware.choice && firmware.choice.kind === 'local') firmware.choice = null;
      showResult(local, 'error', { key: verdict.key, params: verdict.params, detail: r && r.problem ? r.problem : (r && r.error) || '' });
    }
    renderFirmwareList();
    renderLocalFile();
  });
}

/// The warnings of the host's look at the unit before an update, in the
/// page's language.
function preflightLines(r) {
  if (!r || r.success !== true || !Array.isArray(r.warnings)) return [];
  return r.warnings.map(function (w) {
    if (w.kind === 'tunnel_clients') return { key: 'fw.pre_tunnel', params: { n: w.count } };
    if (w.kind === 'recovery') return w.model ? { key: 'fw.pre_recovery_model', params: { model: w.model } } : { key: 'fw.pre_recovery' };
    return String(w.text || '');
  });
}

function startFirmware(btn) {
  var src = fwSource();
  var img = chosenImage();
  if (!src || !img) return Promise.resolve();
  var before = installedVersion();
  var to = img.version || '?';
  var relation = FirmwareRules.imageRelation(img.version, before);
  var params = { unit: unitLabel(), from: before || '?', to: to };
  return busy(btn, function () {
    return call('get_flash_preflight').then(function (pre) {
      var lines = [{ key: 'fw.confirm_versions', params: params }].concat(preflightLines(pre));
      return confirmAction('confirm.fw_title', 'confirm.fw_text', 'fw.start', params, lines);
    }).then(function (ok) {
      if (!ok) return ok;
      // Older firmware may not read what newer firmware stored: a second,
      // separate yes is needed for a downgrade.
      if (relation === 'older') return confirmAction('confirm.downgrade_title', 'confirm.downgrade_text', 'fw.downgrade_ok', params);
      // The version it runs only restarts the unit: installed again only on an explicit yes.
      if (relation === 'same') return confirmAction('confirm.reflash_title', 'confirm.reflash_text', 'fw.reflash_ok', params);
      return ok;
    }).then(function (ok) {
      if (!ok || fwSource() === null) return;
      var allow = { downgrade: relation === 'older', reflash: relation === 'same' };
      showResult($('ota-result'), 'info', '');
      firmware.run = { host: connection.host, port: connection.port, before: before, expect: img.version };
      firmware.back = null;
      return call.apply(null, ['start_firmware_flash'].concat(FirmwareRules.flashArgs(src), [allow])).then(function (r) {
        if (r && r.success === true) {
          renderOta({ in_progress: true, state: 'PREPARING', stage: t('fw.starting'), percent: 0, bytes_written: 0, total_size: 0, error: null, complete: false });
          watchOta();
        } else {
          firmware.run = null;
          showOutcome($('ota-result'), r, '');
        }
      });
    });
  });
}

export function watchOta() {
  clearInterval(otaPoll);
  // Progress arrives through onOtaProgress; the poll only catches a page
  // that missed the last notification.
  otaPoll = setInterval(function () {
    call('get_ota_progress').then(function (st) {
      if (st && typeof st.state === 'string') {
        if (!st.in_progress) {
          clearInterval(otaPoll);
          otaPoll = null;
        }
        if (!firmware.progress || st.in_progress || firmware.progress.in_progress) renderOta(st);
      }
    });
  }, 1500);
}

/// A stage text in words; the unit's own percentage per chunk is left out,
/// since the bar and the figure beside it show the same number.
function stageText(stage) {
  var s = window.QuoxWords.stage(stage);
  if (!s) return stage;
  return s.key ? t(s.key, s.params) : '';
}

/// Takes and shows an OTA progress state (the onOtaProgress hook's payload).
export function renderOta(st) {
  var wasRunning = !!(firmware.progress && firmware.progress.in_progress);
  firmware.progress = st;
  var phase = paintOta(st);
  var ota = $('ota-result');
  if (wasRunning && phase === 'done') {
    showResult(ota, 'ok', { key: 'fw.done' });
    afterFlash();
  } else if (wasRunning && phase === 'failed') {
    firmware.run = null;
    showResult(ota, 'error', (st && st.error) || { key: 'err.unknown' });
  } else if (phase === 'running' && ota.getAttribute('data-kind') !== 'info') {
    showResult(ota, 'info', { key: 'fw.running' });
  }
  emit('controls');
}

/// Draws a progress state (none: idle); returns its phase.
function paintOta(st) {
  var phase = FirmwareRules.otaPhase(st);
  var pct = FirmwareRules.clampPercent(st && st.percent);
  var bar = $('ota-bar');
  bar.setAttribute('aria-valuenow', String(pct));
  bar.setAttribute('data-phase', phase);
  $('ota-bar-fill').style.width = pct + '%';
  $('ota-percent').textContent = pct + ' %';
  var stEl = $('ota-state');
  var state = st && st.state ? st.state : 'IDLE';
  stEl.textContent = friendly('ota_state', state);
  // The final state of a run is "REBOOTING"; once the unit is back it no
  // longer restarts, and the pill says how the update ended.
  var back = phase === 'done' ? firmware.back : null;
  if (back) stEl.textContent = t(back === 'changed' ? 'val.ota_installed' : 'val.ota_error');
  stEl.title = state;
  stEl.setAttribute('data-raw', state);
  stEl.setAttribute('data-phase', back === 'unchanged' ? 'failed' : phase);
  stEl.setAttribute('data-back', back || '');
  $('ota-stage').textContent = st && st.stage && state !== 'IDLE' && !back ? stageText(st.stage) : '';
  $('ota-bytes').textContent = st && st.total_size ? Display.formatBytes(st.bytes_written) + ' / ' + Display.formatBytes(st.total_size) : '';
  // While an update runs, the hint about choosing an image says nothing useful.
  $('fw-source').hidden = phase === 'running';
  return phase;
}

// The unit reboots into the new image: wait for it, connect again and say
// which version it runs now.
function afterFlash() {
  var run = firmware.run;
  firmware.run = null;
  if (!connection.connected) return;
  if (run && (run.host !== connection.host || run.port !== connection.port)) return;
  firmware.choice = null;
  firmware.localFile = null;
  showResult($('fw-local-result'), '', '');
  startWait('flash', connection.host, connection.port, {
    before: run ? run.before : installedVersion(), expect: run ? run.expect : ''
  });
}

/// The start button waits for an image and no update running.
function updateStart() {
  var startBtn = $('fw-start-btn');
  var otaRunning = !!(firmware.progress && firmware.progress.in_progress);
  if (startBtn.getAttribute('aria-busy') !== 'true') startBtn.disabled = !unitUsable() || otaRunning || !fwSource();
}

/// Binds the view once it is first used; from then on it follows the state.
export function start() {
  bindFirmware();
  on('changed', renderFirmware);
  on('controls', updateStart);
  renderFirmware();
  updateStart();
}

function bindFirmware() {
  $('fw-check-btn').addEventListener('click', function () { checkFirmware($('fw-check-btn')); });
  $('fw-channel').addEventListener('change', function () {
    firmware.list = [];
    if (firmware.choice && firmware.choice.kind === 'online') firmware.choice = null;
    showResult($('fw-check-result'), '', '');
    renderFirmwareList();
  });
  $('fw-local-btn').addEventListener('click', function () { chooseLocalFile($('fw-local-btn')); });
  $('fw-start-btn').addEventListener('click', function () { startFirmware($('fw-start-btn')); });
}
