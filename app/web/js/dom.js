// DOM helpers shared by the views: element lookup and building, result lines,
// the toast, the confirmation dialog and field errors.
//
// Shared elements (ids tests rely on):
//   Dialog      #confirm-dialog #confirm-title #confirm-text #confirm-ok #confirm-cancel
//   Toast       #toast[data-kind]
//   result messages: .result-msg[data-kind=ok|error|info]
import { t, orDash } from './format.js';

const L = window.QuoxLogic;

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

export function button(text, cls, onClick) {
  var b = document.createElement('button');
  b.type = 'button';
  b.className = 'btn btn-small ' + (cls || '');
  b.textContent = text;
  b.addEventListener('click', function () { onClick(b); });
  return b;
}

/// Fills a <dl> with [text key, data-key, value] rows; an empty value shows a dash.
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

export function showResult(el, kind, text) {
  if (!el) return;
  el.hidden = !text;
  el.textContent = text || '';
  el.setAttribute('data-kind', kind);
}

var toastTimer = null;
export function toast(kind, text) {
  var el = $('toast');
  el.textContent = text;
  el.setAttribute('data-kind', kind);
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(function () { el.hidden = true; }, kind === 'error' ? 8000 : 4000);
}

/// Asks before an action that cannot be undone; resolves true on OK.
export function confirmAction(titleKey, textKey, okKey, params) {
  var dlg = $('confirm-dialog');
  $('confirm-title').textContent = t(titleKey, params);
  $('confirm-text').textContent = t(textKey, params);
  $('confirm-ok').textContent = t(okKey, params);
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

/// Marks an input invalid with the text of `key` in its error line, or clears
/// both when `key` is empty. Returns whether the input is valid.
export function setFieldError(inputId, errId, key) {
  var input = $(inputId);
  var err = $(errId);
  if (key) {
    input.setAttribute('aria-invalid', 'true');
    err.textContent = t(key, { max: L.HOSTNAME_MAX, min: L.TX_POWER_MIN, maxp: L.TX_POWER_MAX });
  } else {
    input.removeAttribute('aria-invalid');
    err.textContent = '';
  }
  return !key;
}

export function clearFieldErrors() {
  Array.prototype.forEach.call(document.querySelectorAll('[aria-invalid]'), function (el) {
    el.removeAttribute('aria-invalid');
  });
  Array.prototype.forEach.call(document.querySelectorAll('.field-error'), function (el) {
    el.textContent = '';
  });
}
