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
//   #settings-restart-btn #factory-reset-btn #maint-result, #form-catalogue
//   (#catalogue-url #save-catalogue-btn #catalogue-default-btn #catalogue-result
//   #catalogue-state[data-usable]); the unit's forms carry data-checking="true" while
//   the host judges what they hold (check_settings)
import { connection, unit } from '../state.js';
import { $, busy, showResult, setFieldError, clearFieldErrors, confirmAction } from '../dom.js';
import { t, friendly } from '../format.js';
import { call } from '../host.js';
import { unitLabel, unitUsable, takeStatus, peerLabel } from '../connection.js';
import { showOutcome, simpleAction, refreshStatus, refreshConfig, askRestart, connectTo } from '../actions.js';
import { on, emit, stateChanged } from '../events.js';

const ConnectionRules = window.QuoxConnectionRules;
const Forms = window.QuoxForms;
const NET_FIELDS = [['ip', 'net-ip'], ['netmask', 'net-netmask'], ['gateway', 'net-gateway'], ['dns', 'net-dns']];
// The input and error line of each field the settings rules judge.
const RULE_FIELDS = {
  ip: ['net-ip', 'net-ip-error'], netmask: ['net-netmask', 'net-netmask-error'],
  gateway: ['net-gateway', 'net-gateway-error'], dns: ['net-dns', 'net-dns-error'],
  hostname: ['hostname-input', 'hostname-error'], tx_power: ['tx-power-number', 'tx-power-error'],
  master: ['master-ip', 'master-ip-error']
};

// Fields of the IP form the user has typed in: an empty field is reported as
// missing only once the user has been there (or tries to apply).
var touched = new Set();

/// Puts the unit's stored configuration (or, without one, its status) into
/// the forms.
function fillForms() {
  var s = unit.status || {};
  var c = unit.config;
  fillMode();
  var ipMode = c ? c.ip_mode : s.ip_mode;
  $('ip-mode').value = ipMode === 1 ? 'STATIC' : 'DHCP';
  // A unit stores "none" as 0.0.0.0; the form shows none as an empty field,
  // which is also how it sends none.
  function shown(a) { return a && a !== Forms.NO_ADDRESS ? a : ''; }
  $('net-ip').value = shown(c && c.static_ip) || (ipMode === 1 ? shown(s.ip_address) : '');
  $('net-netmask').value = shown(c && c.static_netmask) || (ipMode === 1 ? shown(s.netmask) : '');
  $('net-gateway').value = shown(c && c.static_gateway) || (ipMode === 1 ? shown(s.gateway) : '');
  $('net-dns').value = shown(c && c.static_dns) || (ipMode === 1 ? shown(s.dns) : '');
  $('hostname-input').value = (c && c.hostname) || s.hostname || '';
  fillRole();
  var tx = c ? c.tx_power_dbm : s.tx_power_dbm;
  if (typeof tx === 'number') {
    $('tx-power-range').value = String(tx);
    $('tx-power-number').value = String(tx);
  }
  touched.clear();
  clearFieldErrors();
  updateFormState();
}

// A change the user did not confirm is taken back, so the form shows what the
// unit has rather than what was almost sent.
function fillMode() {
  var s = unit.status || {};
  var c = unit.config;
  var mode = c ? c.mode : s.bridge_mode;
  $('mode-remote').checked = mode === 1;
  $('mode-master').checked = mode !== 1;
  $('master-ip').value = c && c.target_ip ? c.target_ip : '';
  $('auto-discover').checked = !!(c && c.auto_discover);
  setFieldError('master-ip', 'master-ip-error', null);
  updateFormState();
}

function fillRole() {
  var s = unit.status || {};
  $('role-router').checked = s.active_role === 1;
  $('role-coordinator').checked = s.active_role !== 1;
}

/// Switching to a static address starts from the address the unit has now
/// (its DHCP lease), so the user changes what needs changing rather than
/// typing all four values again.
function prefillFromLease() {
  var s = unit.status || {};
  var lease = { 'net-ip': s.ip_address, 'net-netmask': s.netmask, 'net-gateway': s.gateway, 'net-dns': s.dns };
  Object.keys(lease).forEach(function (id) {
    if (!$(id).value.trim() && lease[id] && lease[id] !== Forms.NO_ADDRESS) $(id).value = lease[id];
  });
}

function renderSettings() {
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

// ---- the settings rules --------------------------------------------------------
// What a unit may be given is the host's to say (check_settings): the command
// line goes by the same rules. The page asks while the user types, and again
// right before it sends, and shows each finding by its code in the page's
// language.

// The newest check of each form: an answer to an older one is not shown.
var newest = {};
// The form element of each check; it carries data-checking="true" while the
// host's answer to its newest check is on its way.
const CHECKED_FORMS = { mode: 'form-mode', network: 'form-network', hostname: 'form-hostname', tx: 'form-txpower' };

/// The host's verdict on `draft` for `form`, or null when a newer check of
/// that form was started meanwhile. A check the host could not make counts as
/// a problem: nothing is sent unchecked.
function judge(form, draft) {
  var n = (newest[form] || 0) + 1;
  newest[form] = n;
  var formEl = $(CHECKED_FORMS[form]);
  formEl.setAttribute('data-checking', 'true');
  function answer(r) {
    if (newest[form] !== n) return null;
    formEl.setAttribute('data-checking', 'false');
    if (r && r.success === true) return r;
    return { ok: false, problems: [], questions: [], values: {}, failed: r || { success: false } };
  }
  return call('check_settings', draft).then(answer, function () { return answer(null); });
}

function problemOf(verdict, field) {
  return verdict.problems.filter(function (p) { return p.field === field; })[0] || null;
}

function showProblem(field, problem) {
  var ids = RULE_FIELDS[field];
  return setFieldError(ids[0], ids[1], problem ? 'err.' + problem.code : null, problem ? problem.params : null);
}

/// The lines a confirmation adds for what the rules ask about.
function questionLines(verdict) {
  return verdict.questions.map(function (q) { return { key: 'confirm.' + q.code, params: q.params }; });
}

/// Shows why a check could not be made, where the form shows its outcome.
function checkFailed(verdict, resultEl) {
  if (verdict && verdict.failed) showOutcome(resultEl, verdict.failed, '');
}

function validateMode() {
  var form = modeForm();
  var required = Forms.checkBridgeModeForm(form).targetIp;
  var needsAddress = form.mode === 1 && !form.autoDiscover;
  if (required || !needsAddress) {
    newest.mode = (newest.mode || 0) + 1;  // an answer still on its way is out of date
    $('form-mode').setAttribute('data-checking', 'false');
    setFieldError('master-ip', 'master-ip-error', required || null);
    return Promise.resolve(!required);
  }
  return judge('mode', { master: form.targetIp }).then(function (v) {
    if (!v) return null;
    showProblem('master', problemOf(v, 'master'));
    checkFailed(v, $('mode-result'));
    return v.ok;
  });
}

function networkDraft(form) {
  return { ip_mode: form.mode, ip: form.ip, netmask: form.netmask, gateway: form.gateway, dns: form.dns };
}

/// Checks the IP form; `all` also reports empty fields the user has not been
/// to yet (on apply). Resolves with the verdict, or null when outdated.
function validateNetwork(all) {
  return judge('network', networkDraft(networkForm())).then(function (v) {
    if (!v) return null;
    NET_FIELDS.forEach(function (f) {
      var p = problemOf(v, f[0]);
      if (p && /_required$/.test(p.code) && !all && !touched.has(f[1])) p = null;
      showProblem(f[0], p);
    });
    if (all) checkFailed(v, $('network-result'));
    return v;
  });
}

// The hostname's counter and error follow the host's reading of the name (it
// trims and counts code points); a render repeats the last answer rather than
// asking again for the same text.
var hostnameChecked = null;
var hostnameVerdict = null;

function showHostname(v) {
  var p = problemOf(v, 'hostname');
  var value = v.values && typeof v.values.hostname === 'string' ? v.values.hostname : (p && p.params.value) || '';
  var length = p && typeof p.params.length === 'number' ? p.params.length : Array.from(value).length;
  var max = v.limits ? v.limits.hostname_max : '';
  $('hostname-count').textContent = t('set.hostname_count', { n: length, max: max });
  showProblem('hostname', p);
}

function validateHostname(fresh) {
  var text = $('hostname-input').value;
  if (!fresh && text === hostnameChecked && hostnameVerdict) {
    showHostname(hostnameVerdict);
    return Promise.resolve(hostnameVerdict);
  }
  hostnameChecked = text;
  return judge('hostname', { hostname: text }).then(function (v) {
    if (!v) return null;
    hostnameVerdict = v;
    showHostname(v);
    return v;
  });
}

function validateTx() {
  return judge('tx', { tx_power_dbm: $('tx-power-number').value }).then(function (v) {
    if (!v) return null;
    showProblem('tx_power', problemOf(v, 'tx_power'));
    return v;
  });
}

/// Enables what the unit accepts right now: nothing while restarting, and
/// not the features that recovery mode refuses.
function updateFormState() {
  var recovery = !!(unit.status && unit.status.is_recovery);
  var off = !unitUsable();
  Array.prototype.forEach.call(document.querySelectorAll('#settings-panel [data-feature]'), function (el) {
    var blocked = off || (recovery && Forms.isBlockedInRecovery(el.getAttribute('data-feature')));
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

function currentMode() {
  if (unit.config) return unit.config.mode === 1 ? 1 : 0;
  return unit.status && unit.status.bridge_mode === 1 ? 1 : 0;
}

/// What applying the bridge mode form does beyond what the form shows: the
/// lines of the confirmation, empty when nothing needs asking.
function modeConsequences(form) {
  return Forms.modeConsequences({ mode: currentMode(), targetIp: unit.config && unit.config.target_ip }, form);
}

function ask(lines, titleKey, okKey) {
  if (!lines.length) return Promise.resolve(true);
  return confirmAction(titleKey, 'confirm.settings_text', okKey, { unit: unitLabel() }, lines);
}

function submitMode(e) {
  e.preventDefault();
  var form = modeForm();
  validateMode().then(function (valid) {
    if (!valid) return null;
    return ask(modeConsequences(form), 'confirm.mode_title', 'set.apply');
  }).then(function (ok) {
    if (ok === null) return;
    if (!ok) return fillMode();
    busy($('save-mode-btn'), function () {
      showResult($('mode-result'), 'info', '');
      return call.apply(null, ['save_config'].concat(Forms.bridgeModeArgs(form))).then(function (r) {
        if (r && r.success === true && r.config) {
          unit.config = r.config;
          emit('config');
        }
        showOutcome($('mode-result'), r, 'set.applied');
        if (r && r.success === true) return refreshStatus();
      });
    });
  });
}

function networkConsequence(form) {
  var change = Forms.addressChange(connection.host, form);
  var wasStatic = unit.status && unit.status.ip_mode === 1;
  if (change === 'address') return { key: 'confirm.ip_moves', params: { ip: form.ip.trim(), host: connection.host } };
  if (change === 'dhcp') return { key: wasStatic ? 'confirm.ip_to_dhcp' : 'confirm.ip_dhcp_again' };
  return { key: 'confirm.ip_same' };
}

function submitNetwork(e) {
  e.preventDefault();
  var form = networkForm();
  var change = Forms.addressChange(connection.host, form);
  var port = connection.port;
  validateNetwork(true).then(function (v) {
    if (!v || !v.ok) return;
    ask([networkConsequence(form)].concat(questionLines(v)), 'confirm.ip_title', 'set.apply').then(function (ok) {
      if (!ok) return;
      sendNetwork(form, change, port);
    });
  });
}

function sendNetwork(form, change, port) {
  busy($('save-network-btn'), function () {
    return call.apply(null, ['set_network_config'].concat(Forms.networkArgs(form))).then(function (r) {
      if (r && r.success === true && change === 'address') {
        var ip = form.ip.trim();
        showResult($('network-result'), 'ok', {
          key: 'set.network_moved', params: { ip: ip },
          action: function () {
            var b = document.createElement('button');
            b.type = 'button';
            b.id = 'reconnect-new-btn';
            b.className = 'btn btn-small btn-primary';
            b.textContent = t('set.reconnect_at', { ip: ip });
            b.addEventListener('click', function () {
              connectTo(ip, port, b, function (r) {
                var h = ConnectionRules.connectHint(r && r.error);
                showResult($('network-result'), 'error', { key: 'set.reconnect_failed',
                  params: { ip: ip, hint: t(h.key, { port: port }) }, detail: h.detail });
              });
            });
            return b;
          }
        });
      } else {
        showOutcome($('network-result'), r, 'set.network_applied', { mode: friendly('ip_mode', r && r.ip_mode), ip: (r && r.ip) || '' });
      }
    });
  });
}

function submitHostname(e) {
  e.preventDefault();
  var btn = $('save-hostname-btn');
  validateHostname(true).then(function (v) {
    if (!v || !v.ok) return checkFailed(v, $('hostname-result'));
    busy(btn, function () {
      return call('set_hostname', v.values.hostname).then(function (r) {
        showOutcome($('hostname-result'), r, 'set.hostname_applied', { name: r && r.hostname });
        if (r && r.success === true) {
          $('hostname-input').value = r.hostname;
          return refreshStatus();
        }
      });
    });
  });
}

function submitRole(e) {
  e.preventDefault();
  var to = $('role-router').checked ? 1 : 0;
  var from = unit.status && unit.status.active_role === 1 ? 1 : 0;
  var key = Forms.roleConsequence(from, to);
  ask(key ? [{ key: key }] : [], 'confirm.role_title', 'set.apply').then(function (ok) {
    if (!ok) return fillRole();
    busy($('save-role-btn'), function () {
      return call('set_role', to).then(function (r) {
        if (r && r.success === true && r.status) {
          takeStatus(r.status);
          stateChanged();
        }
        showOutcome($('role-result'), r, 'set.applied');
      });
    });
  });
}

function submitTx(e) {
  e.preventDefault();
  var btn = $('save-tx-btn');
  validateTx().then(function (v) {
    if (!v || !v.ok) return checkFailed(v, $('tx-result'));
    var dbm = v.values.tx_power_dbm;
    // Above what most countries allow: asked, naming the unit and the value.
    ask(questionLines(v), 'confirm.tx_title', 'set.apply').then(function (ok) {
      if (!ok) return;
      busy(btn, function () {
        return call('set_tx_power', dbm).then(function (r) {
          showOutcome($('tx-result'), r, 'set.applied');
          if (r && r.success === true) return refreshStatus();
        });
      });
    });
  });
}

// ---- Firmware catalogue address (a setting of this program, not of a unit) -------

/// Shows what the host answered about the catalogue address.
function showCatalogue(r) {
  if (!r || r.success !== true) return;
  var input = $('catalogue-url');
  input.value = r.url || '';
  input.setAttribute('placeholder', r.usable && !r.url ? r.effective_url : 'https://');
  input.title = r.effective_url || '';
  input.disabled = !!r.from_environment;
  var state = $('catalogue-state');
  state.setAttribute('data-usable', r.usable ? 'true' : 'false');
  state.setAttribute('data-i18n', r.from_environment ? 'set.catalogue_env' : r.usable ? 'set.catalogue_in_use' : 'set.catalogue_none');
  state.textContent = t(state.getAttribute('data-i18n'));
}

function saveCatalogue(btn, url) {
  busy(btn, function () {
    return call('set_firmware_catalogue', url).then(function (r) {
      showCatalogue(r);
      showOutcome($('catalogue-result'), r, 'set.applied');
    });
  });
}

/// Binds the catalogue form. Its markup is in the page from the start, so the
/// form is there the moment the view is shown, even before this module arrives.
function bindCatalogueForm() {
  var form = $('form-catalogue');
  form.addEventListener('submit', function (e) {
    e.preventDefault();
    var url = $('catalogue-url').value.trim();
    saveCatalogue($('save-catalogue-btn'), url || null);
  });
  $('catalogue-default-btn').addEventListener('click', function () { saveCatalogue($('catalogue-default-btn'), null); });
  call('get_firmware_catalogue').then(showCatalogue, function () {});
}

/// The slider spans what the rules allow.
function takeLimits() {
  call('check_settings').then(function (r) {
    if (!(r && r.success === true && r.limits)) return;
    $('tx-power-range').min = String(r.limits.tx_power_min);
    $('tx-power-range').max = String(r.limits.tx_power_max);
  }, function () {});
}

/// Binds the view once it is first used; from then on it follows the state.
export function start() {
  bindSettings();
  on('changed', renderSettings);
  on('controls', updateFormState);
  on('connected', fillForms);
  on('config', fillForms);
  if (connection.connected) fillForms();
  renderSettings();
  updateFormState();
}

function bindSettings() {
  bindCatalogueForm();
  takeLimits();
  $('settings-restart-btn').addEventListener('click', function () { askRestart($('settings-restart-btn')); });

  $('form-mode').addEventListener('submit', submitMode);
  $('form-mode').addEventListener('change', function () {
    updateFormState();
    validateMode();
  });
  $('master-ip').addEventListener('input', function () { validateMode(); });
  $('form-network').addEventListener('submit', submitNetwork);
  $('ip-mode').addEventListener('change', function () {
    if ($('ip-mode').value === 'STATIC') prefillFromLease();
    updateFormState();
    validateNetwork(false);
  });
  NET_FIELDS.forEach(function (f) {
    $(f[1]).addEventListener('input', function () {
      touched.add(f[1]);
      validateNetwork(false);
    });
  });
  $('form-hostname').addEventListener('submit', submitHostname);
  $('hostname-input').addEventListener('input', function () { validateHostname(true); });
  $('form-role').addEventListener('submit', submitRole);
  $('form-txpower').addEventListener('submit', submitTx);
  $('tx-power-range').addEventListener('input', function () {
    $('tx-power-number').value = $('tx-power-range').value;
    validateTx();
  });
  $('tx-power-number').addEventListener('input', function () {
    var text = $('tx-power-number').value.trim();
    // The slider follows a whole number; one out of range puts it at the nearer
    // end (the slider holds to its own bounds), and the error line says what
    // is allowed.
    if (/^[-+]?[0-9]+$/.test(text)) $('tx-power-range').value = String(Number(text));
    validateTx();
  });

  $('reset-target-btn').addEventListener('click', function () {
    simpleAction($('reset-target-btn'), 'reset_target', $('mode-result'), 'set.master_cleared',
      ['confirm.clear_master_title', 'confirm.clear_master_text', 'set.clear_master']).then(function (r) {
      if (r && r.success === true) refreshConfig();
    });
  });
  $('factory-reset-btn').addEventListener('click', function () {
    simpleAction($('factory-reset-btn'), 'reset_nvram', $('maint-result'), 'set.factory_done',
      ['confirm.factory_title', 'confirm.factory_text', 'set.factory_reset']);
  });
  $('peer-reset-btn').addEventListener('click', function () {
    // The unit that would be erased is the peer, not the connected one: the
    // question names it.
    var btn = $('peer-reset-btn');
    confirmAction('confirm.peer_reset_title', 'confirm.peer_reset_text', 'set.peer_reset',
      { unit: unitLabel(), peer: peerLabel() }).then(function (ok) {
      if (!ok) return;
      busy(btn, function () {
        return call('reset_peer_nvram').then(function (r) {
          showOutcome($('maint-result'), r, 'set.peer_reset_done', { peer: r && r.peer_ip });
        });
      });
    });
  });
  $('peer-steer-btn').addEventListener('click', function () {
    simpleAction($('peer-steer-btn'), 'steer_peer', $('maint-result'), 'set.peer_steer_done');
  });
}
