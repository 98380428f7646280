// DOM helpers shared by the views: element lookup and building, busy buttons,
// result lines, the toast, the confirmation dialog and field errors.
//
// Shared elements (ids tests rely on):
//   Dialog      #confirm-dialog #confirm-title #confirm-text #confirm-ok #confirm-cancel
//   Toast       #toast[data-kind]
//   result messages: .result-msg[data-kind=ok|error|info]
import { connection } from './state.js';
import { t, orDash, friendly } from './format.js';
import { emit } from './events.js';

const Display = window.QuoxDisplay;
const Words = window.QuoxWords;

export function $(id) { return document.getElementById(id); }

export function td(text, cls) {
  var c = document.createElement('td');
  if (cls) c.className = cls;
  if (text instanceof Node) c.appendChild(text);
  else c.textContent = text == null ? '' : String(text);
  return c;
}

export function badge(text, kind) {
  var b = document.createElement('span');
  b.className = 'badge' + (kind ? ' badge-' + kind : '');
  b.textContent = text;
  return b;
}

/// A protocol value in words, its raw name in the tooltip and data-raw.
export function valueEl(kind, raw) {
  var s = document.createElement('span');
  s.textContent = friendly(kind, raw);
  if (raw !== null && raw !== undefined && raw !== '') {
    s.title = String(raw);
    s.setAttribute('data-raw', String(raw));
  }
  return s;
}

/// Fills `el` with a message. A host error with a known code reads as a short
/// sentence, with the code and the host's own text in small print beneath.
export function setMessage(el, text) {
  var e = Words.error(text);
  el.textContent = '';
  if (!e.key) {
    el.textContent = text || '';
    return;
  }
  var main = document.createElement('span');
  main.textContent = t(e.key);
  var code = document.createElement('small');
  code.className = 'err-code';
  code.textContent = e.raw;
  el.appendChild(main);
  el.appendChild(code);
}

/// Marks a button busy while the promise of fn runs. While any such operation
/// runs, the connection watch asks the unit nothing (its status question could
/// take the reply that the operation waits for).
export function busy(btn, fn) {
  if (btn.getAttribute('aria-busy') === 'true') return Promise.resolve();
  btn.setAttribute('aria-busy', 'true');
  btn.disabled = true;
  connection.ops++;
  return Promise.resolve().then(fn).finally(function () {
    connection.ops--;
    btn.removeAttribute('aria-busy');
    btn.disabled = false;
    emit('controls');
  });
}

export function button(text, cls, onClick) {
  var b = document.createElement('button');
  b.type = 'button';
  b.className = 'btn btn-small ' + (cls || '');
  b.textContent = text;
  b.addEventListener('click', function () { onClick(b); });
  return b;
}

/// Fills a <dl> with [text key, data-key, value] rows; an empty value shows a dash.
/// A long identifier (an EUI-64) that may wrap in a narrow column, but only
/// between its two halves, so each half stays readable and the whole copies as
/// one value. Shorter or missing values are returned as they are.
export function halvedId(value) {
  if (typeof value !== 'string' || value.length < 20) return value;
  var groups = value.split(':');
  if (groups.length < 4) return value;
  var cut = Math.ceil(groups.length / 2);
  var el = document.createElement('span');
  [groups.slice(0, cut).join(':') + ':', groups.slice(cut).join(':')].forEach(function (half, i) {
    if (i) el.appendChild(document.createElement('wbr'));
    var part = document.createElement('span');
    part.className = 'nobreak';
    part.textContent = half;
    el.appendChild(part);
  });
  return el;
}

export function fillKv(dl, rows) {
  dl.textContent = '';
  rows.forEach(function (row) {
    var dt = document.createElement('dt');
    dt.textContent = t(row[0]);
    var dd = document.createElement('dd');
    dd.setAttribute('data-key', row[1]);
    var v = row[2];
    if (v instanceof Node) dd.appendChild(v);
    else dd.textContent = orDash(v);
    dl.appendChild(dt);
    dl.appendChild(dd);
  });
}

// Result lines belong to the unit and the moment they were made for: each
// remembers what it said (a text key with its values, or the host's own text)
// and when, so it can be said again in another language and cleared when the
// page turns to another unit.
var results = new Map();

function paintResult(el, rec) {
  el.textContent = '';
  el.hidden = false;
  el.setAttribute('data-kind', rec.kind);
  var msg = rec.msg;
  // A host error with a common code reads as a short sentence; the code and
  // the host's own text follow in small print for support.
  var hostError = typeof msg === 'string' ? Words.error(msg) : null;
  var main = document.createElement('span');
  main.className = 'result-text';
  main.textContent = hostError && hostError.key ? t(hostError.key) : (typeof msg === 'string' ? msg : t(msg.key, msg.params));
  el.appendChild(main);
  var stamp = document.createElement('time');
  stamp.className = 'result-time';
  stamp.dateTime = new Date(rec.at).toISOString();
  stamp.textContent = Display.formatClock(rec.at / 1000).slice(0, 8);
  el.appendChild(stamp);
  if (hostError && hostError.key) {
    var code = document.createElement('small');
    code.className = 'err-code';
    code.textContent = hostError.raw;
    el.appendChild(code);
  }
  if (msg && typeof msg === 'object' && msg.detail) {
    var d = document.createElement('details');
    d.className = 'result-detail';
    var sum = document.createElement('summary');
    sum.textContent = t('err.details');
    var code = document.createElement('code');
    code.textContent = msg.detail;
    d.appendChild(sum);
    d.appendChild(code);
    el.appendChild(d);
  }
  if (msg && typeof msg === 'object' && msg.action) el.appendChild(msg.action());
}

/// Shows a result line: `msg` is a text key with values ({key, params, detail,
/// action}) or a text shown as it is (the host's own error texts). An empty
/// `msg` hides the line.
export function showResult(el, kind, msg) {
  if (!el) return;
  if (!msg) {
    results.delete(el);
    el.hidden = true;
    el.textContent = '';
    el.setAttribute('data-kind', kind || '');
    return;
  }
  var rec = { kind: kind, msg: msg, at: Date.now() };
  results.set(el, rec);
  paintResult(el, rec);
}

/// Says every result line again, in the page's current language.
export function renderResults() {
  results.forEach(function (rec, el) { paintResult(el, rec); });
}

/// Hides every result line: they described another unit.
export function clearResults() {
  results.forEach(function (rec, el) {
    el.hidden = true;
    el.textContent = '';
  });
  results.clear();
}

var toastTimer = null;
export function toast(kind, text) {
  var el = $('toast');
  setMessage(el, text);
  el.setAttribute('data-kind', kind);
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(function () { el.hidden = true; }, kind === 'error' ? 8000 : 4000);
}

/// Asks before an action that cannot be undone; resolves true on OK. `extra`
/// lists further lines for the dialog (texts, or {key, params}): the
/// consequences and warnings the user should weigh.
export function confirmAction(titleKey, textKey, okKey, params, extra) {
  var dlg = $('confirm-dialog');
  $('confirm-title').textContent = t(titleKey, params);
  $('confirm-text').textContent = t(textKey, params);
  $('confirm-ok').textContent = t(okKey, params);
  var list = $('confirm-extra');
  list.textContent = '';
  (extra || []).forEach(function (line) {
    var li = document.createElement('li');
    li.textContent = typeof line === 'string' ? line : t(line.key, line.params);
    list.appendChild(li);
  });
  list.hidden = !list.childNodes.length;
  return new Promise(function (resolve) {
    function onClose() {
      dlg.removeEventListener('close', onClose);
      resolve(dlg.returnValue === 'ok');
    }
    dlg.returnValue = '';
    dlg.addEventListener('close', onClose);
    if (typeof dlg.showModal === 'function') {
      dlg.showModal();
      $('confirm-cancel').focus();
    } else {
      dlg.removeEventListener('close', onClose);
      resolve(window.confirm(t(textKey, params)));
    }
  });
}

/// Marks an input invalid with the text of `key` (filled with `params`, the
/// values it names) in its error line, or clears both when `key` is empty.
/// Returns whether the input is valid.
export function setFieldError(inputId, errId, key, params) {
  var input = $(inputId);
  var err = $(errId);
  if (key) {
    input.setAttribute('aria-invalid', 'true');
    err.textContent = t(key, params || {});
    err.setAttribute('data-key', key);
    err.setAttribute('data-params', JSON.stringify(params || {}));
  } else {
    input.removeAttribute('aria-invalid');
    err.textContent = '';
    err.removeAttribute('data-key');
    err.removeAttribute('data-params');
  }
  return !key;
}

/// Says the field errors shown again, in the page's current language.
export function renderFieldErrors() {
  Array.prototype.forEach.call(document.querySelectorAll('.field-error[data-key]'), function (el) {
    el.textContent = t(el.getAttribute('data-key'), JSON.parse(el.getAttribute('data-params') || '{}'));
  });
}

export function clearFieldErrors() {
  Array.prototype.forEach.call(document.querySelectorAll('[aria-invalid]'), function (el) {
    el.removeAttribute('aria-invalid');
  });
  Array.prototype.forEach.call(document.querySelectorAll('.field-error'), function (el) {
    el.textContent = '';
    el.removeAttribute('data-key');
    el.removeAttribute('data-params');
  });
}
