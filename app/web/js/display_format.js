// Values as the page shows them, with no DOM and no language: clock times,
// dates, uptimes, sizes, hex and percentages, and a host error split into its
// code and message.
// Loaded as a classic script in the page (window.QuoxDisplay) and with
// require() by the node tests.
(function (root, factory) {
  'use strict';
  var api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.QuoxDisplay = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  function pad(n, width) {
    var s = String(n);
    while (s.length < width) s = '0' + s;
    return s;
  }

  /// Local clock time of a Unix timestamp in seconds, to the millisecond.
  function formatClock(unixSeconds) {
    if (typeof unixSeconds !== 'number' || !isFinite(unixSeconds)) return '--:--:--.---';
    var d = new Date(Math.round(unixSeconds * 1000));
    return pad(d.getHours(), 2) + ':' + pad(d.getMinutes(), 2) + ':' + pad(d.getSeconds(), 2) +
      '.' + pad(d.getMilliseconds(), 3);
  }

  /// Local date and time of a Unix timestamp in whole seconds.
  function formatDateTime(unixSeconds) {
    if (typeof unixSeconds !== 'number' || !isFinite(unixSeconds)) return '';
    var d = new Date(unixSeconds * 1000);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1, 2) + '-' + pad(d.getDate(), 2) + ' ' +
      pad(d.getHours(), 2) + ':' + pad(d.getMinutes(), 2);
  }

  /// Uptime as days, hours, minutes, seconds: "3d 04:05:06" or "04:05:06".
  function formatUptime(seconds) {
    if (typeof seconds !== 'number' || !isFinite(seconds) || seconds < 0) return '';
    var s = Math.floor(seconds);
    var d = Math.floor(s / 86400);
    s -= d * 86400;
    var h = Math.floor(s / 3600);
    s -= h * 3600;
    var m = Math.floor(s / 60);
    s -= m * 60;
    var hms = pad(h, 2) + ':' + pad(m, 2) + ':' + pad(s, 2);
    return d > 0 ? d + 'd ' + hms : hms;
  }

  /// Byte counts in binary units, one decimal below 10 of a unit.
  function formatBytes(n) {
    if (typeof n !== 'number' || !isFinite(n)) return '';
    var units = ['B', 'KiB', 'MiB', 'GiB'];
    var v = Math.abs(n);
    var i = 0;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i++;
    }
    var text = i === 0 ? String(v) : (v < 10 ? v.toFixed(1) : String(Math.round(v)));
    return (n < 0 ? '-' : '') + text + ' ' + units[i];
  }

  function formatHex(n, width) {
    if (typeof n !== 'number' || !isFinite(n)) return '';
    return '0x' + pad(n.toString(16).toUpperCase(), width || 4);
  }

  function formatPercent(x) {
    if (typeof x !== 'number' || !isFinite(x)) return '';
    return x.toFixed(1) + ' %';
  }

  /// Splits "[Error 302] Set TX power failed: ..." into code and message, so the
  /// page can show the code apart from the text.
  function splitError(text) {
    var m = /^\[Error (\d{3})\] ([\s\S]*)$/.exec(String(text == null ? '' : text));
    if (!m) return { code: null, message: String(text == null ? '' : text) };
    return { code: Number(m[1]), message: m[2] };
  }

  return {
    formatClock: formatClock,
    formatDateTime: formatDateTime,
    formatUptime: formatUptime,
    formatBytes: formatBytes,
    formatHex: formatHex,
    formatPercent: formatPercent,
    splitError: splitError
  };
});
