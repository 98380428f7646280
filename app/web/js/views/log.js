// Log console view: the connected unit's live log, with filter, pause, copy,
// save and clear.
//
// Ids tests rely on:
//   #log-console (div.log-line > span.log-time + span.log-text) #log-filter
//   #log-pause-btn[aria-pressed] #log-copy-btn #log-save-btn #log-clear-btn
//   #log-count #log-held #log-follow-btn #log-result #log-badge
import { page, log } from '../state.js';
import { $ } from '../dom.js';
import { t, logLevel, fileStamp } from '../format.js';
import { call } from '../host.js';
import { busy } from '../render.js';
import { offerDownload } from '../files.js';

const L = window.QuoxLogic;

function logNode(line) {
  var div = document.createElement('div');
  div.className = 'log-line';
  var lvl = logLevel(line.text);
  if (lvl) div.setAttribute('data-level', lvl);
  var time = document.createElement('span');
  time.className = 'log-time';
  time.textContent = L.formatClock(line.timestamp);
  var text = document.createElement('span');
  text.className = 'log-text';
  text.textContent = line.text;
  div.appendChild(time);
  div.appendChild(text);
  return div;
}

export function scrollLogToEnd() {
  var box = $('log-console');
  box.scrollTop = box.scrollHeight;
}

export function renderLog() {
  var box = $('log-console');
  box.textContent = '';
  var frag = document.createDocumentFragment();
  log.buffer.visible(log.filter).forEach(function (line) { frag.appendChild(logNode(line)); });
  box.appendChild(frag);
  if (log.follow) scrollLogToEnd();
  renderLogStatus();
}

function appendLogLines(lines) {
  var box = $('log-console');
  var atEnd = log.follow;
  var frag = document.createDocumentFragment();
  lines.forEach(function (line) {
    if (L.matchesFilter(line.text, log.filter)) frag.appendChild(logNode(line));
  });
  box.appendChild(frag);
  while (box.childNodes.length > log.buffer.max) box.removeChild(box.firstChild);
  if (atEnd) scrollLogToEnd();
  renderLogStatus();
}

export function renderLogStatus() {
  var shown = log.buffer.visible(log.filter).length;
  $('log-count').textContent = log.filter
    ? t('log.count_filtered', { n: shown, total: log.buffer.lines.length })
    : t('log.count', { n: log.buffer.lines.length });
  var held = $('log-held');
  held.hidden = !log.buffer.paused;
  held.textContent = t('log.held', { n: log.buffer.held.length });
  $('log-follow-btn').hidden = log.follow;
  var pause = $('log-pause-btn');
  pause.setAttribute('aria-pressed', log.buffer.paused ? 'true' : 'false');
  pause.firstChild.textContent = t(log.buffer.paused ? 'log.resume' : 'log.pause');
}

export function renderLogBadge() {
  var b = $('log-badge');
  b.hidden = log.unseen === 0;
  b.textContent = log.unseen > 999 ? '999+' : String(log.unseen);
}

/// A log line of the connected unit, from the onLogMessage hook.
export function onLogMessage(entry) {
  var line = log.buffer.add(entry);
  if (page.view !== 'log') {
    log.unseen++;
    renderLogBadge();
  }
  if (line) appendLogLines([line]);
  else renderLogStatus();
}

function showInline(kind, text) {
  var el = $('log-result');
  el.setAttribute('data-kind', kind);
  el.textContent = text;
}

function saveLog() {
  var name = 'quox-log-' + fileStamp(new Date()) + '.txt';
  offerDownload(name, log.buffer.toText(log.filter) + '\n', 'text/plain');
  showInline('ok', t('log.saved', { name: name }));
}

export function bindLog() {
  var box = $('log-console');
  box.addEventListener('scroll', function () {
    var follow = L.isScrolledToBottom(box.scrollTop, box.clientHeight, box.scrollHeight);
    if (follow !== log.follow) {
      log.follow = follow;
      renderLogStatus();
    }
  });
  $('log-follow-btn').addEventListener('click', function () {
    log.follow = true;
    scrollLogToEnd();
    renderLogStatus();
  });
  $('log-filter').addEventListener('input', function () {
    log.filter = $('log-filter').value;
    renderLog();
  });
  $('log-pause-btn').addEventListener('click', function () {
    if (log.buffer.paused) {
      var held = log.buffer.resume();
      appendLogLines(held);
    } else {
      log.buffer.pause();
    }
    renderLogStatus();
  });
  $('log-clear-btn').addEventListener('click', function () {
    var btn = $('log-clear-btn');
    busy(btn, function () {
      return call('clear_logs').then(function (r) {
        if (r && r.success === true) {
          log.buffer.clear();
          renderLog();
          showInline('ok', t('log.cleared'));
        } else {
          showInline('error', (r && r.error) || t('err.unknown'));
        }
      });
    });
  });
  $('log-copy-btn').addEventListener('click', function () {
    var btn = $('log-copy-btn');
    var text = log.buffer.toText(log.filter);
    busy(btn, function () {
      var n = log.buffer.visible(log.filter).length;
      return call('copy_to_clipboard', text).then(function (r) {
        if (r && r.success === true) {
          showInline('ok', t('log.copied', { n: n }));
          return;
        }
        // In a browser the host may have no desktop clipboard of its own;
        // the browser's clipboard then takes the text.
        var fallback = window.quox.mode === 'browser' && navigator.clipboard && navigator.clipboard.writeText;
        if (!fallback) {
          showInline('error', (r && r.error) || t('err.unknown'));
          return;
        }
        return navigator.clipboard.writeText(text).then(function () {
          showInline('ok', t('log.copied', { n: n }));
        }, function () {
          showInline('error', (r && r.error) || t('err.unknown'));
        });
      });
    });
  });
  $('log-save-btn').addEventListener('click', saveLog);
}
