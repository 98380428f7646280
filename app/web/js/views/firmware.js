// Firmware view: images from the vendor's catalogue or a local file, and the
// update of the connected unit with its progress.
//
// Ids tests rely on:
//   #fw-channel #fw-check-btn #fw-list (input[name=fw-image][value=link]) #fw-check-result
//   #fw-local-btn #fw-local-name #fw-local-result #fw-source #fw-start-btn
//   #ota-bar[aria-valuenow][data-phase] #ota-percent #ota-state[data-phase=idle|running|done|failed]
//   #ota-stage #ota-bytes #ota-result
import { connection, unit, firmware } from '../state.js';
import { $, badge, showResult, confirmAction } from '../dom.js';
import { t } from '../format.js';
import { call } from '../host.js';
import { busy, updateControls } from '../render.js';
import { unitLabel, showOutcome } from '../connection.js';

const L = window.QuoxLogic;

var otaPoll = null;

/// The image to flash as start_firmware_flash wants it, or null when none is chosen.
export function fwSource() {
  if (firmware.choice === 'local') return firmware.localFile ? { source: 'local', filePath: firmware.localFile.path } : null;
  return { source: 'online', link: firmware.choice === 'latest' ? '' : firmware.choice, channel: $('fw-channel').value };
}

export function renderFirmware() {
  var connected = connection.connected;
  $('firmware-empty').hidden = connected;
  $('firmware-panel').hidden = !connected;
  renderFirmwareList();
  if (firmware.progress) renderOta(firmware.progress);
}

function renderFirmwareList() {
  var list = $('fw-list');
  list.textContent = '';
  function item(value, title, meta, notes, badges) {
    var label = document.createElement('label');
    label.className = 'fw-item';
    var input = document.createElement('input');
    input.type = 'radio';
    input.name = 'fw-image';
    input.value = value;
    input.checked = firmware.choice === value;
    input.addEventListener('change', function () {
      firmware.choice = value;
      renderFirmwareSource();
    });
    var head = document.createElement('div');
    var v = document.createElement('span');
    v.className = 'fw-version';
    v.textContent = title;
    head.appendChild(v);
    (badges || []).forEach(function (b) {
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
  }
  if (firmware.list.length) {
    item('latest', t('fw.latest', { channel: t('fw.' + $('fw-channel').value) }), '', t('fw.latest_text'));
  }
  firmware.list.forEach(function (f) {
    var badges = [];
    badges.push(badge(f.prod ? t('fw.production') : t('fw.prerelease'), f.prod ? 'ok' : 'info'));
    if (f.update_required) badges.push(badge(t('units.update_required'), 'warn'));
    if (unit.status && f.version === unit.status.firmware_version) badges.push(badge(t('fw.installed'), ''));
    var meta = [f.date, typeof f.size === 'number' ? L.formatBytes(f.size) : ''].filter(Boolean).join(' · ');
    item(f.link, f.version, meta, f.notes, badges);
  });
  if (firmware.localFile) {
    item('local', firmware.localFile.name, L.formatBytes(firmware.localFile.size), firmware.localFile.path, [badge(t('fw.local_badge'), 'info')]);
  }
  $('fw-list-empty').hidden = list.childNodes.length > 0;
  renderFirmwareSource();
}

function renderFirmwareSource() {
  var src = fwSource();
  var text = '';
  if (src && src.source === 'local') text = t('fw.source_local', { name: firmware.localFile.name });
  else if (src && src.link) {
    var f = firmware.list.filter(function (x) { return x.link === src.link; })[0];
    text = t('fw.source_online', { version: f ? f.version : src.link });
  } else if (src && firmware.choice === 'latest') text = t('fw.latest', { channel: t('fw.' + $('fw-channel').value) });
  else text = t('fw.source_none');
  $('fw-source').textContent = text;
  $('fw-local-name').textContent = firmware.localFile ? firmware.localFile.name : '';
  if (!firmware.choice) $('fw-start-btn').disabled = true;
  else updateControls();
}

function checkFirmware(btn) {
  return busy(btn, function () {
    var channel = $('fw-channel').value;
    showResult($('fw-check-result'), 'info', '');
    return call('check_firmware_update', channel).then(function (r) {
      if (r && r.success === true) {
        firmware.list = Array.isArray(r.firmwares) ? r.firmwares : [];
        if (!firmware.choice || (firmware.choice !== 'local' && firmware.choice !== 'latest' &&
            !firmware.list.some(function (f) { return f.link === firmware.choice; }))) {
          firmware.choice = firmware.list.length ? 'latest' : (firmware.localFile ? 'local' : '');
        }
        showResult($('fw-check-result'), 'ok', t('fw.found', { n: firmware.list.length }));
      } else {
        firmware.list = [];
        showOutcome($('fw-check-result'), r, '');
      }
      renderFirmwareList();
    });
  });
}

function chooseLocalFile(btn) {
  return busy(btn, function () {
    return call('select_local_firmware_file').then(function (r) {
      if (r && r.success === true) {
        firmware.localFile = { path: r.file_path, name: r.file_name, size: r.file_size };
        firmware.choice = 'local';
        showResult($('fw-local-result'), 'ok', t('fw.file_chosen', { name: r.file_name, size: L.formatBytes(r.file_size) }));
        renderFirmwareList();
      } else if (r && r.cancelled === true) {
        showResult($('fw-local-result'), 'info', '');
      } else {
        showOutcome($('fw-local-result'), r, '');
      }
    });
  });
}

function startFirmware(btn) {
  var src = fwSource();
  if (!src) return Promise.resolve();
  return confirmAction('confirm.fw_title', 'confirm.fw_text', 'fw.start', { unit: unitLabel() }).then(function (ok) {
    if (!ok) return;
    return busy(btn, function () {
      showResult($('ota-result'), 'info', '');
      return call.apply(null, ['start_firmware_flash'].concat(L.flashArgs(src))).then(function (r) {
        if (r && r.success === true) {
          renderOta({ in_progress: true, state: 'PREPARING', stage: t('fw.starting'), percent: 0, bytes_written: 0, total_size: 0, error: null, complete: false });
          watchOta();
        } else {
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

/// Takes and shows an OTA progress state (the onOtaProgress hook's payload).
export function renderOta(st) {
  firmware.progress = st;
  var phase = L.otaPhase(st);
  var pct = L.clampPercent(st && st.percent);
  var bar = $('ota-bar');
  bar.setAttribute('aria-valuenow', String(pct));
  bar.setAttribute('data-phase', phase);
  $('ota-bar-fill').style.width = pct + '%';
  $('ota-percent').textContent = pct + ' %';
  var stEl = $('ota-state');
  stEl.textContent = st && st.state ? st.state : 'IDLE';
  stEl.setAttribute('data-phase', phase);
  $('ota-stage').textContent = st && st.stage && st.state !== 'IDLE' ? st.stage : '';
  $('ota-bytes').textContent = st && st.total_size ? L.formatBytes(st.bytes_written) + ' / ' + L.formatBytes(st.total_size) : '';
  if (phase === 'done') showResult($('ota-result'), 'ok', t('fw.done'));
  else if (phase === 'failed') showResult($('ota-result'), 'error', (st && st.error) || t('err.unknown'));
  else if (phase === 'running') showResult($('ota-result'), 'info', t('fw.running'));
  // While an update runs, the hint about choosing an image says nothing useful.
  $('fw-source').hidden = phase === 'running';
  updateControls();
}

export function bindFirmware() {
  $('fw-check-btn').addEventListener('click', function () { checkFirmware($('fw-check-btn')); });
  $('fw-channel').addEventListener('change', function () {
    firmware.list = [];
    if (firmware.choice !== 'local') firmware.choice = '';
    renderFirmwareList();
  });
  $('fw-local-btn').addEventListener('click', function () { chooseLocalFile($('fw-local-btn')); });
  $('fw-start-btn').addEventListener('click', function () { startFirmware($('fw-start-btn')); });
}
