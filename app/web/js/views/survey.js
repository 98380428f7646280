// Radio survey view: the connected unit listens for Zigbee networks on channels
// 11-26; the view shows what it heard per channel, marks the unit's own channel
// and names the quiet ones.
//
// Ids tests rely on:
//   #survey-btn #survey-result #survey-quiet #survey-table
//   #survey-body tr[data-channel][data-quiet=true|false][data-own=true|false][data-level]
//     with td.survey-networks (li[data-pan][data-rssi])
import { connection } from '../state.js';
import { $, td, badge, busy, showResult, confirmAction } from '../dom.js';
import { t } from '../format.js';
import { call, isNotConnected } from '../host.js';
import { unitLabel, setDisconnected } from '../connection.js';
import { on } from '../events.js';

const SurveyRules = window.QuoxSurveyRules;

const LEVEL_TEXT = { strong: 'survey.level_strong', medium: 'survey.level_medium', weak: 'survey.level_weak' };

/// The last survey and the unit it was made on (a survey of another unit says
/// nothing about this one).
const survey = {
  result: null,
  unitKey: ''
};

function currentKey() {
  return connection.connected ? connection.host + ':' + connection.port : '';
}

function renderSurvey() {
  var connected = connection.connected;
  $('survey-empty').hidden = connected;
  $('survey-panel').hidden = !connected;
  var btn = $('survey-btn');
  if (btn.getAttribute('aria-busy') !== 'true') btn.disabled = !connected;
  if (survey.unitKey && survey.unitKey !== currentKey()) {
    survey.result = null;
    survey.unitKey = '';
    showResult($('survey-result'), 'info', '');
  }
  renderRows();
}

function signalCell(row) {
  var wrap = document.createElement('div');
  wrap.className = 'survey-signal';
  var bar = document.createElement('span');
  bar.className = 'survey-bar';
  bar.setAttribute('data-level', row.level);
  var fill = document.createElement('span');
  fill.style.width = SurveyRules.signalPercent(row.strongest) + '%';
  bar.appendChild(fill);
  wrap.appendChild(bar);
  var text = document.createElement('span');
  text.className = 'small';
  text.textContent = row.quiet ? t('survey.quiet') : row.strongest + ' dBm · ' + t(LEVEL_TEXT[row.level]);
  wrap.appendChild(text);
  return wrap;
}

function networksCell(row) {
  if (!row.networks.length) return document.createTextNode('');
  var ul = document.createElement('ul');
  ul.className = 'survey-nets';
  row.networks.forEach(function (n) {
    var li = document.createElement('li');
    li.setAttribute('data-pan', n.pan_id);
    li.setAttribute('data-rssi', String(n.rssi_dbm));
    var pan = document.createElement('span');
    pan.className = 'mono';
    pan.textContent = t('survey.pan', { pan: n.pan_id });
    pan.title = n.extended_pan_id || '';
    li.appendChild(pan);
    var rssi = document.createElement('span');
    rssi.className = 'muted small';
    rssi.textContent = n.rssi_dbm + ' dBm';
    li.appendChild(rssi);
    if (n.own) li.appendChild(badge(t('survey.own_network'), 'ok'));
    if (n.allowing_join) li.appendChild(badge(t('survey.open'), 'warn'));
    ul.appendChild(li);
  });
  return ul;
}

function renderRows() {
  var r = survey.result;
  $('survey-table').hidden = !r;
  var quietEl = $('survey-quiet');
  var body = $('survey-body');
  body.textContent = '';
  if (!r) {
    quietEl.hidden = true;
    return;
  }
  var rows = SurveyRules.surveyRows(r);
  rows.forEach(function (row) {
    var tr = document.createElement('tr');
    tr.setAttribute('data-channel', String(row.channel));
    tr.setAttribute('data-quiet', row.quiet ? 'true' : 'false');
    tr.setAttribute('data-own', row.own ? 'true' : 'false');
    tr.setAttribute('data-level', row.level);
    var ch = td(String(row.channel), 'survey-ch');
    if (row.own) {
      ch.appendChild(document.createTextNode(' '));
      ch.appendChild(badge(t('survey.own_channel'), 'ok'));
    }
    tr.appendChild(ch);
    tr.appendChild(td(signalCell(row)));
    tr.appendChild(td(networksCell(row), 'survey-networks'));
    body.appendChild(tr);
  });
  var quiet = SurveyRules.quietChannels(rows);
  quietEl.hidden = false;
  quietEl.textContent = quiet.length
    ? t('survey.quiet_list', { channels: quiet.join(', ') })
    : t('survey.none_quiet');
}

function runSurvey(btn) {
  return confirmAction('confirm.survey_title', 'confirm.survey_text', 'survey.scan', { unit: unitLabel() }).then(function (ok) {
    if (!ok) return;
    return busy(btn, function () {
      showResult($('survey-result'), 'info', t('survey.running', { unit: unitLabel() }));
      var key = currentKey();
      return call('survey_channels').then(function (r) {
        if (r && r.success === true) {
          survey.result = r;
          survey.unitKey = key;
          var heard = (r.channels || []).reduce(function (n, c) { return n + (c.networks ? c.networks.length : 0); }, 0);
          showResult($('survey-result'), 'ok', t('survey.done', { n: heard }));
        } else {
          showResult($('survey-result'), 'error', (r && r.error) || t('err.unknown'));
          if (isNotConnected(r)) setDisconnected();
        }
        renderRows();
      });
    });
  });
}

/// Binds the view once it is first used; from then on it follows the state.
export function start() {
  bindSurvey();
  on('changed', renderSurvey);
  renderSurvey();
}

function bindSurvey() {
  $('survey-btn').addEventListener('click', function () { runSurvey($('survey-btn')); });
}
