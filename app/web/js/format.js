// Texts and values as the page shows them. Number and date formatting that
// needs no page lives in display_format.js (window.QuoxDisplay), protocol
// values and host errors as text keys in protocol_words.js (window.QuoxWords),
// the text tables in i18n.js and lang/*.js (window.QuoxI18n).
import { page } from './state.js';

const UnitList = window.QuoxUnitList;
const Words = window.QuoxWords;
const I18N = window.QuoxI18n;

/// The text of `key` in the page's language (English where it lacks one).
export function t(key, params) { return I18N.t(page.lang, key, params); }

/// A protocol value (role, mode, state ...) in words; a value the page does
/// not know is shown as it came.
export function friendly(kind, raw) {
  var v = Words.value(kind, raw);
  return v ? t(v.key, v.params) : (raw === null || raw === undefined ? '' : String(raw));
}

/// A host error as a short sentence when its code is a common one, else the
/// host's own text. The code and English text stay available for support.
export function errorText(text) {
  var e = Words.error(text);
  return e.key ? t(e.key) : (e.raw || t('err.unknown'));
}

/// Puts the page's texts into the elements under `root` that name theirs:
/// data-i18n (the text), data-i18n-placeholder and data-i18n-label (aria-label).
export function translate(root) {
  Array.prototype.forEach.call(root.querySelectorAll('[data-i18n]'), function (el) {
    el.textContent = t(el.getAttribute('data-i18n'));
  });
  Array.prototype.forEach.call(root.querySelectorAll('[data-i18n-placeholder]'), function (el) {
    el.setAttribute('placeholder', t(el.getAttribute('data-i18n-placeholder')));
  });
  Array.prototype.forEach.call(root.querySelectorAll('[data-i18n-label]'), function (el) {
    el.setAttribute('aria-label', t(el.getAttribute('data-i18n-label')));
  });
}

export function yesNo(v) {
  if (v === null || v === undefined) return '';
  return v ? t('val.yes') : t('val.no');
}

export function orDash(v) {
  return v === null || v === undefined || v === '' ? '—' : String(v);
}

/// An address as users type it: the port only when it is not the default one.
export function hostPort(ip, port) {
  return ip + (port !== UnitList.DEFAULT_PORT ? ':' + port : '');
}

/// The level a log line reads as: 'error', 'warn' or ''.
export function logLevel(text) {
  var l = text.toLowerCase();
  if (/\b(error|fail|failed|fatal)\b/.test(l)) return 'error';
  if (/\b(warn|warning)\b/.test(l)) return 'warn';
  return '';
}

/// Local date and time for file names: YYYYMMDD-hhmmss.
export function fileStamp(d) {
  function p(n) { return (n < 10 ? '0' : '') + n; }
  return d.getFullYear() + p(d.getMonth() + 1) + p(d.getDate()) + '-' + p(d.getHours()) + p(d.getMinutes()) + p(d.getSeconds());
}
