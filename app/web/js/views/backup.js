// Backup and restore view: saves the connected unit's settings in a file, and
// restores a file by showing what differs and applying only that.
//
// Ids tests rely on:
//   #backup-btn #backup-result
//   #restore-pick-btn #restore-file-name #restore-result
//   #restore-model (#restore-model-text #restore-force-btn) shown when the model differs
//   #restore-plan #restore-diff-body (tr[data-setting]) #restore-same #restore-address
//   #restore-warnings (#restore-warning-list li[data-warning=other-unit|address-used|outside-network])
//   #restore-apply-btn #restore-steps (li[data-step][data-ok])
import { connection, unit } from '../state.js';
import { $, td, busy, showResult, confirmAction } from '../dom.js';
import { t, yesNo, orDash } from '../format.js';
import { call, isNotConnected } from '../host.js';
import { unitLabel, setConnected, setDisconnected } from '../connection.js';
import { pickTextFile, offerDownload } from '../files.js';
import { refreshSaved } from '../actions.js';
import { on } from '../events.js';

const Forms = window.QuoxForms;
const RestoreRules = window.QuoxRestoreRules;

/// The restore being prepared: the file's text, whether the user insisted on
/// another model, and the host's plan for it. Cleared when the unit changes.
const restore = {
  text: null,
  name: '',
  force: false,
  plan: null,
  unitKey: ''
};

// How long the page keeps looking for a unit that moved to another address.
const FOLLOW_ATTEMPTS = 15;
const FOLLOW_PAUSE_MS = 2000;

function currentKey() {
  return connection.connected ? connection.host + ':' + connection.port : '';
}

function clearRestore() {
  restore.text = null;
  restore.name = '';
  restore.force = false;
  restore.plan = null;
  restore.unitKey = '';
  $('restore-file-name').textContent = '';
  showResult($('restore-result'), 'info', '');
  $('restore-model').hidden = true;
  $('restore-plan').hidden = true;
  $('restore-steps').textContent = '';
}

function renderBackup() {
  var connected = connection.connected;
  $('backup-empty').hidden = connected;
  $('backup-panel').hidden = !connected;
  // A plan was made against one unit; another unit needs a plan of its own.
  if (restore.unitKey && restore.unitKey !== currentKey()) clearRestore();
  ['backup-btn', 'restore-pick-btn', 'restore-force-btn'].forEach(function (id) {
    var b = $(id);
    if (b.getAttribute('aria-busy') !== 'true') b.disabled = !connected;
  });
  renderPlan();
}

// The texts naming each setting of a backup and each step of a restore.
const SETTING_TEXT = {
  hostname: 'restore.s_hostname', tx_power_dbm: 'restore.s_tx_power_dbm', role: 'restore.s_role',
  mode: 'restore.s_mode', master_address: 'restore.s_master_address', auto_discover: 'restore.s_auto_discover',
  ip_mode: 'restore.s_ip_mode', static_ip: 'restore.s_static_ip', static_netmask: 'restore.s_static_netmask',
  static_gateway: 'restore.s_static_gateway', static_dns: 'restore.s_static_dns'
};
const STEP_TEXT = {
  hostname: 'restore.step_hostname', tx_power: 'restore.step_tx_power', role: 'restore.step_role',
  mode: 'restore.step_mode', ip: 'restore.step_ip'
};

function settingLabel(name) {
  // A setting this page does not know yet is shown by its own name.
  return SETTING_TEXT[name] ? t(SETTING_TEXT[name]) : name;
}

function valueText(kind, v) {
  if (v === null || v === undefined || v === '') return orDash(null);
  if (kind === 'flag') return yesNo(v);
  if (kind === 'dbm') return v + ' dBm';
  return String(v);
}

function macText(mac) {
  return mac ? ' (MAC ' + mac + ')' : '';
}

/// What the plan's warnings say, one line each, naming the units concerned:
/// whose backup it is, who already answers at the address it sets, and whether
/// this computer can reach that address.
function planWarnings(plan) {
  var w = plan && plan.warnings;
  var lines = [];
  if (!w) return lines;
  var address = plan.settings && plan.settings.static_ip;
  if (w.other_unit === true) {
    var b = w.backup_unit || {};
    lines.push({ id: 'other-unit', key: 'restore.other_unit',
      params: { name: (b.hostname || t('restore.unnamed')) + macText(b.mac), unit: unitLabel() } });
  }
  (Array.isArray(w.address_users) ? w.address_users : []).forEach(function (u) {
    lines.push({ id: 'address-used', key: 'restore.address_used',
      params: { address: address, other: (u.hostname || t('restore.unnamed')) + macText(u.mac) } });
  });
  if (w.outside_network === true) {
    lines.push({ id: 'outside-network', key: 'restore.outside_network',
      params: { address: address, networks: (w.local_networks || []).join(', '), unit: unitLabel() } });
  }
  return lines;
}

function changeOf(changes, name) {
  return (changes || []).filter(function (c) { return c.setting === name; })[0] || null;
}

/// What the restored role and bridge mode do to the unit, in the words the
/// settings view uses for the same change.
function planConsequences(plan) {
  var lines = [];
  var role = changeOf(plan.changes, 'role');
  if (role) {
    var key = Forms.roleConsequence(role.from === 'ROUTER' ? 1 : 0, role.to === 'ROUTER' ? 1 : 0);
    if (key) lines.push({ key: key });
  }
  if (changeOf(plan.changes, 'mode') || changeOf(plan.changes, 'auto_discover') || changeOf(plan.changes, 'master_address')) {
    var c = unit.config || {};
    var s = plan.settings || {};
    lines = lines.concat(Forms.modeConsequences(
      { mode: c.mode === 1 ? 1 : 0, targetIp: c.target_ip || '' },
      { mode: s.mode === 'REMOTE' ? 1 : 0, autoDiscover: s.auto_discover === true }));
  }
  return lines;
}

function renderPlan() {
  var plan = restore.plan;
  $('restore-plan').hidden = !plan;
  if (!plan) return;
  var body = $('restore-diff-body');
  body.textContent = '';
  var rows = RestoreRules.restoreRows(plan.changes);
  rows.forEach(function (r) {
    var tr = document.createElement('tr');
    tr.setAttribute('data-setting', r.setting);
    var name = td(settingLabel(r.setting));
    name.title = r.setting;
    tr.appendChild(name);
    tr.appendChild(td(valueText(r.kind, r.from), 'mono'));
    tr.appendChild(td(valueText(r.kind, r.to), 'mono restore-to'));
    body.appendChild(tr);
  });
  var warnings = planWarnings(plan);
  var list = $('restore-warning-list');
  list.textContent = '';
  warnings.forEach(function (w) {
    var li = document.createElement('li');
    li.setAttribute('data-warning', w.id);
    li.textContent = t(w.key, w.params);
    list.appendChild(li);
  });
  $('restore-warnings').hidden = warnings.length === 0 || rows.length === 0;
  $('restore-diff').hidden = rows.length === 0;
  $('restore-same').hidden = rows.length > 0;
  var move = RestoreRules.restoreMovesAddress(plan.changes, plan.settings);
  var addr = $('restore-address');
  if (move.moves) {
    var unreachable = !!(plan.warnings && plan.warnings.outside_network === true);
    showResult(addr, 'info', move.address
      ? t(unreachable ? 'restore.moves_to_unreachable' : 'restore.moves_to', { address: move.address })
      : t('restore.moves_dhcp'));
  } else {
    showResult(addr, 'info', '');
  }
  var apply = $('restore-apply-btn');
  if (apply.getAttribute('aria-busy') !== 'true') apply.disabled = rows.length === 0 || !connection.connected;
  apply.firstChild.textContent = rows.length ? t('restore.apply_n', { n: rows.length }) : t('restore.apply');
}

// ---- backup ----------------------------------------------------------------------

function backUp(btn) {
  return busy(btn, function () {
    showResult($('backup-result'), 'info', '');
    return call('backup_unit').then(function (r) {
      if (r && r.success === true && r.backup) {
        var name = typeof r.file_name === 'string' && r.file_name ? r.file_name : 'quox-backup.json';
        offerDownload(name, JSON.stringify(r.backup, null, 2) + '\n', 'application/json');
        showResult($('backup-result'), 'ok', t('backup.saved', { name: name, unit: unitLabel() }));
      } else {
        showResult($('backup-result'), 'error', (r && r.error) || t('err.unknown'));
        if (isNotConnected(r)) setDisconnected();
      }
    });
  });
}

// ---- restore ---------------------------------------------------------------------

function isModelMismatch(r) {
  return r && r.success === false && typeof r.error === 'string' && r.error.indexOf('[Error 604]') === 0;
}

/// Asks the host what the chosen file would change on the connected unit.
function planRestore() {
  restore.plan = null;
  $('restore-model').hidden = true;
  $('restore-steps').textContent = '';
  return call('plan_restore', restore.text, restore.force).then(function (r) {
    if (r && r.success === true) {
      restore.plan = r;
      // As keys, so that a change of language says them again.
      showResult($('restore-result'), 'ok', { key: 'restore.planned', params: { n: Array.isArray(r.changes) ? r.changes.length : 0 } });
      if (r.same_model === false) {
        showResult($('restore-result'), 'info', { key: 'restore.other_model_forced' });
      }
    } else if (isModelMismatch(r)) {
      showResult($('restore-result'), 'info', '');
      $('restore-model-text').textContent = r.error;
      $('restore-model').hidden = false;
    } else {
      // A bad file changes nothing: say what the host found wrong with it.
      showResult($('restore-result'), 'error', (r && r.error) || t('err.unknown'));
      if (isNotConnected(r)) setDisconnected();
    }
    renderPlan();
  });
}

function chooseBackup(btn) {
  // Not busy while the picker is open: a picker that is closed without a
  // choice may never say so, and the button must not stay blocked.
  return pickTextFile('.json,application/json', RestoreRules.BACKUP_MAX_BYTES).then(function (f) {
    if (!f) return;
    clearRestore();
    $('restore-file-name').textContent = f.name;
    if (f.tooLarge) {
      showResult($('restore-result'), 'error', t('restore.too_large', { name: f.name }));
      return;
    }
    restore.text = f.text;
    restore.name = f.name;
    restore.unitKey = currentKey();
    return busy(btn, planRestore);
  }, function (e) {
    showResult($('restore-result'), 'error', String(e && e.message || e));
  });
}

function forceRestore(btn) {
  if (restore.text === null) return Promise.resolve();
  return confirmAction('confirm.restore_model_title', 'confirm.restore_model_text', 'restore.force', { unit: unitLabel() })
    .then(function (ok) {
      if (!ok) return;
      restore.force = true;
      return busy(btn, planRestore);
    });
}

function stepLine(step, changes) {
  var li = document.createElement('li');
  li.setAttribute('data-step', step.step);
  li.setAttribute('data-ok', step.success === true ? 'true' : 'false');
  var name = document.createElement('span');
  name.textContent = STEP_TEXT[step.step] ? t(STEP_TEXT[step.step]) : String(step.step);
  var msg = document.createElement('span');
  msg.textContent = step.success === true ? t('restore.step_ok') : (step.error || t('err.unknown'));
  li.appendChild(name);
  li.appendChild(msg);
  if (step.success === true) {
    var what = document.createElement('span');
    what.className = 'muted mono small';
    what.textContent = RestoreRules.restoreStepRows(step.step, changes).map(function (r) {
      return valueText(r.kind, r.from) + ' → ' + valueText(r.kind, r.to);
    }).join(', ');
    li.appendChild(what);
  }
  return li;
}

function sleep(ms) {
  return new Promise(function (resolve) { setTimeout(resolve, ms); });
}

/// The unit took another address: connect to it there, retrying while it
/// brings its interface up again.
function followTo(address, port) {
  var result = $('restore-result');
  showResult(result, 'info', t('restore.following', { address: address }));
  var attempt = 0;
  function next() {
    attempt++;
    return call('connect_bridge', address, port).then(function (r) {
      if (r && r.success === true) {
        setConnected(address, port, r);
        refreshSaved();
        showResult($('restore-result'), 'ok', t('restore.followed', { address: address }));
        return;
      }
      if (attempt >= FOLLOW_ATTEMPTS) {
        setDisconnected();
        showResult($('restore-result'), 'error', t('restore.not_found', { address: address }));
        return;
      }
      return sleep(FOLLOW_PAUSE_MS).then(next);
    });
  }
  return next();
}

function applyRestore(btn) {
  var plan = restore.plan;
  if (!plan || !Array.isArray(plan.changes) || !plan.changes.length) return Promise.resolve();
  var move = RestoreRules.restoreMovesAddress(plan.changes, plan.settings);
  var textKey = move.moves ? 'confirm.restore_text_moves' : 'confirm.restore_text';
  var other = !!(plan.warnings && plan.warnings.other_unit === true);
  // The dialog repeats the warnings and says what the role and mode changes do.
  var lines = planWarnings(plan).concat(planConsequences(plan));
  return confirmAction(other ? 'confirm.restore_other_title' : 'confirm.restore_title', textKey, 'restore.apply',
    { unit: unitLabel(), n: plan.changes.length, address: move.address || '' }, lines).then(function (ok) {
    if (!ok) return;
    return busy(btn, function () {
      var port = connection.port;
      var steps = $('restore-steps');
      steps.textContent = '';
      showResult($('restore-result'), 'info', t('restore.applying'));
      return call('apply_restore', restore.text, restore.force).then(function (r) {
        var changes = r && Array.isArray(r.changes) ? r.changes : plan.changes;
        (r && Array.isArray(r.applied) ? r.applied : []).forEach(function (s) { steps.appendChild(stepLine(s, changes)); });
        if (!(r && r.success === true)) {
          showResult($('restore-result'), 'error', (r && r.error) || t('err.unknown'));
          if (isNotConnected(r)) setDisconnected();
          return;
        }
        // Done: what follows (a move to another address) must not clear the
        // steps just shown.
        restore.plan = null;
        restore.unitKey = '';
        renderPlan();
        if (r.address_changed && typeof r.new_address === 'string' && r.new_address &&
            r.new_address !== connection.host) {
          return followTo(r.new_address, port);
        }
        if (r.address_changed) {
          showResult($('restore-result'), 'ok', t('restore.done_dhcp'));
          return;
        }
        showResult($('restore-result'), 'ok', t('restore.done'));
        // The views show the restored values.
        return Promise.all([call('get_status'), call('get_config')]).then(function (res) {
          if (!connection.connected) return;
          if (res[0] && res[0].success === true) unit.status = res[0].status;
          if (res[1] && res[1].success === true) unit.config = res[1].config;
          setConnected(connection.host, connection.port, { status: unit.status, config: unit.config });
        });
      });
    });
  });
}

/// Binds the view once it is first used; from then on it follows the state.
export function start() {
  bindBackup();
  on('changed', renderBackup);
  renderBackup();
}

function bindBackup() {
  $('backup-btn').addEventListener('click', function () { backUp($('backup-btn')); });
  $('restore-pick-btn').addEventListener('click', function () { chooseBackup($('restore-pick-btn')); });
  $('restore-force-btn').addEventListener('click', function () { forceRestore($('restore-force-btn')); });
  $('restore-apply-btn').addEventListener('click', function () { applyRestore($('restore-apply-btn')); });
}
