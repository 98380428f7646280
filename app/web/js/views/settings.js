// Settings view: bridge mode, network, hostname, role and TX power forms, and
// maintenance actions on the connected unit.
//
// Ids tests rely on:
//   #form-mode (#mode-remote #mode-master #master-ip #auto-discover #save-mode-btn
//   #reset-target-btn #mode-result), #form-network (#ip-mode #net-ip #net-netmask
//   #net-gateway #net-dns #save-network-btn #network-result), #form-hostname
//   (#hostname-input #save-hostname-btn #hostname-result), #form-role (#role-coordinator
//   #role-router #save-role-btn #role-result), #form-txpower (#tx-power-range
//   #tx-power-number #save-tx-btn #tx-result), #peer-steer-btn #peer-reset-btn
//   #settings-restart-btn #factory-reset-btn #maint-result
import { connection, unit, restart } from '../state.js';
import { $, showResult, setFieldError, clearFieldErrors } from '../dom.js';
import { t } from '../format.js';
import { call } from '../host.js';
import { renderAll, busy } from '../render.js';
import { showOutcome, simpleAction } from '../connection.js';
import { renderUnit, refreshStatus, askRestart } from './unit.js';

const L = window.QuoxLogic;

/// Puts the unit's stored configuration (or, without one, its status) into
/// the forms.
export function fillForms() {
  var s = unit.status || {};
  var c = unit.config;
  var mode = c ? c.mode : s.bridge_mode;
  $('mode-remote').checked = mode === 1;
  $('mode-master').checked = mode !== 1;
  $('master-ip').value = c && c.target_ip ? c.target_ip : '';
  $('auto-discover').checked = !!(c && c.auto_discover);
  var ipMode = c ? c.ip_mode : s.ip_mode;
  $('ip-mode').value = ipMode === 1 ? 'STATIC' : 'DHCP';
  $('net-ip').value = (c && c.static_ip) || (ipMode === 1 ? s.ip_address || '' : '');
  $('net-netmask').value = (c && c.static_netmask) || (ipMode === 1 ? s.netmask || '' : '');
  $('net-gateway').value = (c && c.static_gateway) || (ipMode === 1 ? s.gateway || '' : '');
  $('net-dns').value = (c && c.static_dns) || (ipMode === 1 ? s.dns || '' : '');
  $('hostname-input').value = (c && c.hostname) || s.hostname || '';
  $('role-router').checked = s.active_role === 1;
  $('role-coordinator').checked = s.active_role !== 1;
  var tx = c ? c.tx_power_dbm : s.tx_power_dbm;
  if (typeof tx === 'number') {
    $('tx-power-range').value = String(tx);
    $('tx-power-number').value = String(tx);
  }
  clearFieldErrors();
  updateFormState();
}

export function renderSettings() {
  var connected = connection.connected;
  $('settings-empty').hidden = connected;
  $('settings-panel').hidden = !connected;
  validateHostname();
}

function modeForm() {
  return {
    mode: $('mode-remote').checked ? 1 : 0,
    targetIp: $('master-ip').value,
    autoDiscover: $('auto-discover').checked
  };
}

function networkForm() {
  return {
    mode: $('ip-mode').value,
    ip: $('net-ip').value,
    netmask: $('net-netmask').value,
    gateway: $('net-gateway').value,
    dns: $('net-dns').value
  };
}

function validateMode() {
  var errs = L.checkBridgeModeForm(modeForm());
  return setFieldError('master-ip', 'master-ip-error', errs.targetIp);
}

function validateNetwork() {
  var errs = L.checkNetworkForm(networkForm());
  var ok = true;
  [['ip', 'net-ip'], ['netmask', 'net-netmask'], ['gateway', 'net-gateway'], ['dns', 'net-dns']].forEach(function (f) {
    ok = setFieldError(f[1], f[1] + '-error', errs[f[0]]) && ok;
  });
  return ok;
}

function validateHostname() {
  var h = L.checkHostname($('hostname-input').value);
  $('hostname-count').textContent = t('set.hostname_count', { n: h.length, max: L.HOSTNAME_MAX });
  return setFieldError('hostname-input', 'hostname-error', h.ok ? null : 'err.hostname_long');
}

function validateTx() {
  var v = L.parseTxPower($('tx-power-number').value);
  return setFieldError('tx-power-number', 'tx-power-error', v === null ? 'err.tx_range' : null);
}

/// Enables what the unit accepts right now: nothing while restarting, and
/// not the features that recovery mode refuses.
export function updateFormState() {
  var recovery = !!(unit.status && unit.status.is_recovery);
  var off = !connection.connected || restart.running;
  Array.prototype.forEach.call(document.querySelectorAll('#settings-panel [data-feature]'), function (el) {
    var blocked = off || (recovery && L.isBlockedInRecovery(el.getAttribute('data-feature')));
    el.setAttribute('data-blocked', blocked ? 'true' : 'false');
    var controls = el.matches('button') ? [el] : el.querySelectorAll('input, select, button');
    Array.prototype.forEach.call(controls, function (c) {
      if (c.getAttribute('aria-busy') === 'true') return;
      c.disabled = blocked;
    });
  });
  var auto = $('auto-discover').checked;
  var remote = $('mode-remote').checked;
  if (!(recovery || off)) {
    $('master-ip').disabled = !remote || auto;
    $('auto-discover').disabled = !remote;
  }
  var isStatic = $('ip-mode').value === 'STATIC';
  ['net-ip', 'net-netmask', 'net-gateway', 'net-dns'].forEach(function (id) {
    $(id).disabled = off || !isStatic;
  });
}

function submitMode(e) {
  e.preventDefault();
  if (!validateMode()) return;
  var btn = $('save-mode-btn');
  busy(btn, function () {
    showResult($('mode-result'), 'info', '');
    return call.apply(null, ['save_config'].concat(L.bridgeModeArgs(modeForm()))).then(function (r) {
      if (r && r.success === true && r.config) {
        unit.config = r.config;
        fillForms();
        renderUnit();
      }
      showOutcome($('mode-result'), r, t('set.applied'));
    });
  });
}

function submitNetwork(e) {
  e.preventDefault();
  if (!validateNetwork()) return;
  var btn = $('save-network-btn');
  busy(btn, function () {
    return call.apply(null, ['set_network_config'].concat(L.networkArgs(networkForm()))).then(function (r) {
      showOutcome($('network-result'), r, t('set.network_applied', { mode: r && r.ip_mode, ip: (r && r.ip) || '' }));
    });
  });
}

function submitHostname(e) {
  e.preventDefault();
  if (!validateHostname()) return;
  var btn = $('save-hostname-btn');
  busy(btn, function () {
    return call('set_hostname', L.checkHostname($('hostname-input').value).value).then(function (r) {
      showOutcome($('hostname-result'), r, t('set.hostname_applied', { name: r && r.hostname }));
      if (r && r.success === true) {
        $('hostname-input').value = r.hostname;
        return refreshStatus();
      }
    });
  });
}

function submitRole(e) {
  e.preventDefault();
  var btn = $('save-role-btn');
  busy(btn, function () {
    return call('set_role', $('role-router').checked ? 1 : 0).then(function (r) {
      if (r && r.success === true && r.status) {
        unit.status = r.status;
        renderAll();
      }
      showOutcome($('role-result'), r, t('set.applied'));
    });
  });
}

function submitTx(e) {
  e.preventDefault();
  if (!validateTx()) return;
  var btn = $('save-tx-btn');
  busy(btn, function () {
    return call('set_tx_power', L.parseTxPower($('tx-power-number').value)).then(function (r) {
      showOutcome($('tx-result'), r, t('set.applied'));
      if (r && r.success === true) return refreshStatus();
    });
  });
}

export function bindSettings() {
  $('settings-restart-btn').addEventListener('click', function () { askRestart($('settings-restart-btn')); });

  $('form-mode').addEventListener('submit', submitMode);
  $('form-mode').addEventListener('change', function () {
    updateFormState();
    validateMode();
  });
  $('master-ip').addEventListener('input', validateMode);
  $('form-network').addEventListener('submit', submitNetwork);
  $('ip-mode').addEventListener('change', function () {
    updateFormState();
    validateNetwork();
  });
  ['net-ip', 'net-netmask', 'net-gateway', 'net-dns'].forEach(function (id) {
    $(id).addEventListener('input', validateNetwork);
  });
  $('form-hostname').addEventListener('submit', submitHostname);
  $('hostname-input').addEventListener('input', validateHostname);
  $('form-role').addEventListener('submit', submitRole);
  $('form-txpower').addEventListener('submit', submitTx);
  $('tx-power-range').addEventListener('input', function () {
    $('tx-power-number').value = $('tx-power-range').value;
    validateTx();
  });
  $('tx-power-number').addEventListener('input', function () {
    var v = L.parseTxPower($('tx-power-number').value);
    if (v !== null) $('tx-power-range').value = String(v);
    validateTx();
  });

  $('reset-target-btn').addEventListener('click', function () {
    simpleAction($('reset-target-btn'), 'reset_target', $('mode-result'), 'set.master_cleared').then(function (r) {
      if (r && r.success === true) {
        call('get_config').then(function (c) {
          if (c && c.success === true) {
            unit.config = c.config;
            fillForms();
            renderUnit();
          }
        });
      }
    });
  });
  $('factory-reset-btn').addEventListener('click', function () {
    simpleAction($('factory-reset-btn'), 'reset_nvram', $('maint-result'), 'set.factory_done',
      ['confirm.factory_title', 'confirm.factory_text', 'set.factory_reset']);
  });
  $('peer-reset-btn').addEventListener('click', function () {
    simpleAction($('peer-reset-btn'), 'reset_peer_nvram', $('maint-result'), 'set.peer_reset_done',
      ['confirm.peer_reset_title', 'confirm.peer_reset_text', 'set.peer_reset']);
  });
  $('peer-steer-btn').addEventListener('click', function () {
    simpleAction($('peer-steer-btn'), 'steer_peer', $('maint-result'), 'set.peer_steer_done');
  });
}
