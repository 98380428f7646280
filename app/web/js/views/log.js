// Log console view: the connected unit's live log, with filter, pause, copy,
// save and clear. Each line carries the unit it came from, the page notes
// connects, disconnects and reconnects among the lines, and a level choice
// hides the lines below it.
//
// Ids tests rely on:
//   #log-console (div.log-line > span.log-time + span.log-text) #log-filter
//   #log-pause-btn[aria-pressed] #log-copy-btn #log-save-btn #log-clear-btn
//   #log-count #log-held #log-follow-btn #log-result #log-badge #log-level
//   lines: .log-line[data-level][data-marker] > .log-unit
import { page, log } from '../state.js';
import { $, busy } from '../dom.js';
import { t, fileStamp } from '../format.js';
import { call } from '../host.js';
import { on } from '../events.js';
import { offerDownload } from '../files.js';

const Display = window.QuoxDisplay;
const LogLines = window.QuoxLogLines;
const Words = window.QuoxWords;

// The unit that lines arriving now come from, and the last connection note.
var logUnit = null;
var lastNote = null;

function lineLevel(line) {
  if (line.level === undefined) line.level = line.marker ? '' : Words.logLevel(line.text);
  return line.level;
}

/// Whether a line passes the level choice; the page's own notes always do.
function levelKeep(line) {
  return !!line.marker || Words.levelShown(lineLevel(line), log.level);
}

function logNode(line) {
  var div = document.createElement('div');
  div.className = 'log-line';
  var lvl = lineLevel(line);
  if (lvl) div.setAttribute('data-level', lvl);
  if (line.marker) div.setAttribute('data-marker', line.marker);
  var time = document.createElement('span');
  time.className = 'log-time';
  time.textContent = Display.formatClock(line.timestamp);
  div.appendChild(time);
  if (line.unit) {
    var u = document.createElement('span');
    u.className = 'log-unit';
    u.textContent = line.unit;
    div.appendChild(u);
  }
  var text = document.createElement('span');
  text.className = 'log-text';
  text.textContent = line.text;
  div.appendChild(text);
  return div;
}

/// Notes a connection change among the lines: 'connect' (a reconnect when the
/// last note was this unit's disconnect) or 'disconnect', as the connection
/// announces them; repeated notes of one state are dropped.
function noteConnection(kind, unitName, tag) {
  var marker = kind;
  if (kind === 'connect' && lastNote && lastNote.kind === 'disconnect' && lastNote.unit === unitName) marker = 'reconnect';
  if (lastNote && lastNote.unit === unitName && (lastNote.kind === kind || (kind === 'connect' && lastNote.kind === 'reconnect'))) return;
  if (kind === 'disconnect' && !lastNote) return;
  lastNote = { kind: kind, unit: unitName };
  logUnit = kind === 'disconnect' ? null : (tag || unitName);
  var key = marker === 'connect' ? 'log.m_connected' : marker === 'reconnect' ? 'log.m_reconnected' : 'log.m_disconnected';
  var line = log.buffer.add({ text: '— ' + t(key, { unit: unitName }) + ' —', timestamp: Date.now() / 1000, unit: null, marker: marker });
  if (line) appendLogLines([line]);
}

function scrollLogToEnd() {
  var box = $('log-console');
  box.scrollTop = box.scrollHeight;
}

export function renderLog() {
  var box = $('log-console');
  box.textContent = '';
  var frag = document.createDocumentFragment();
  log.buffer.visible(log.filter, levelKeep).forEach(function (line) { frag.appendChild(logNode(line)); });
  box.appendChild(frag);
  if (log.follow) scrollLogToEnd();
  renderLogStatus();
}

function appendLogLines(lines) {
  var box = $('log-console');
  var atEnd = log.follow;
  var frag = document.createDocumentFragment();
  lines.forEach(function (line) {
    if (LogLines.matchesFilter(line.text, log.filter) && levelKeep(line)) frag.appendChild(logNode(line));
  });
  box.appendChild(frag);
  while (box.childNodes.length > log.buffer.max) box.removeChild(box.firstChild);
  if (atEnd) scrollLogToEnd();
  renderLogStatus();
}

function renderLogStatus() {
  var shown = log.buffer.visible(log.filter, levelKeep).length;
  $('log-count').textContent = log.filter || (log.level && log.level !== 'all')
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

function renderLogBadge() {
  var b = $('log-badge');
  b.hidden = log.unseen === 0;
  b.textContent = log.unseen > 999 ? '999+' : String(log.unseen);
}

/// A log line of the connected unit, from the onLogMessage hook.
export function onLogMessage(entry) {
  var line = log.buffer.add({ text: entry && entry.text, timestamp: entry && entry.timestamp, unit: logUnit });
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
  offerDownload(name, log.buffer.toText(log.filter, levelKeep) + '\n', 'text/plain');
  // In the window a save dialog follows, and the window reports its answer
  // through onSaveResult; a browser keeps its download to itself.
  awaitingSave = window.quox.mode === 'window';
  if (awaitingSave) showInline('info', t('log.saving'));
  else showInline('ok', t('log.offered', { name: name }));
}

/// How a save offered in the window ended: {saved, name} or {cancelled} or
/// {error}. Answers to saves that other views offered are theirs.
var awaitingSave = false;
export function onSaveResult(r) {
  if (!awaitingSave) return;
  awaitingSave = false;
  if (r && r.saved === true) showInline('ok', t('log.saved', { name: r.name || '' }));
  else if (r && r.cancelled === true) showInline('info', t('log.save_cancelled'));
  else showInline('error', t('log.save_failed', { reason: (r && r.error) || '' }));
}

export function bindLog() {
  var box = $('log-console');
  box.addEventListener('scroll', function () {
    var follow = LogLines.isScrolledToBottom(box.scrollTop, box.clientHeight, box.scrollHeight);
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
  $('log-level').addEventListener('change', function () {
    log.level = $('log-level').value;
    renderLog();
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
    var text = log.buffer.toText(log.filter, levelKeep);
    busy(btn, function () {
      var n = log.buffer.visible(log.filter, levelKeep).length;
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
  on('changed', renderLogStatus);
  on('connected', function (c) { noteConnection('connect', c.label, c.tag); });
  on('disconnected', function (c) { if (c.label) noteConnection('disconnect', c.label); });
  on('view', function (name) {
    if (name !== 'log') return;
    log.unseen = 0;
    renderLogBadge();
    if (log.follow) scrollLogToEnd();
  });
}
