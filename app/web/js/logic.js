// Page logic that needs no DOM: input checks, display formatting, the log
// buffer, telemetry series for the charts and the unit selection. Loaded as a
// classic script in the page (window.QuoxLogic) and with require() by the node
// tests.
(function (root, factory) {
  'use strict';
  var api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.QuoxLogic = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  var LOG_MAX_LINES = 2000;
  /// The management port of a unit that names none (and the one the manual
  /// connect form starts with).
  var DEFAULT_PORT = 6601;

  // ---- input checks ---------------------------------------------------------

  /// Dotted-decimal IPv4 as users type it: four decimal parts 0..255 without
  /// leading zeros (which some readers take as octal) and without blanks.
  function isIpv4(text) {
    if (typeof text !== 'string') return false;
    var parts = text.split('.');
    if (parts.length !== 4) return false;
    for (var i = 0; i < 4; i++) {
      var p = parts[i];
      if (!/^(0|[1-9][0-9]{0,2})$/.test(p)) return false;
      if (Number(p) > 255) return false;
    }
    return true;
  }

  /// Host text for a manual connection: an IPv4 address or a DNS name.
  function isHostText(text) {
    if (typeof text !== 'string') return false;
    var t = text.trim();
    if (!t || t.length > 253) return false;
    if (/^[0-9.]+$/.test(t)) return isIpv4(t);
    return /^[A-Za-z0-9]([A-Za-z0-9-]{0,62})(\.[A-Za-z0-9]([A-Za-z0-9-]{0,62}))*\.?$/.test(t);
  }

  function isPort(value) {
    var n = typeof value === 'string' && /^\s*[0-9]+\s*$/.test(value) ? Number(value) : value;
    return typeof n === 'number' && Number.isInteger(n) && n >= 1 && n <= 65535;
  }

  // What a unit's settings may hold (addresses, hostname, TX power) is not
  // judged here: the host's check_settings applies the rules the command line
  // applies too.

  /// Arguments of set_network_config from the form: empty fields travel as null.
  function networkArgs(form) {
    function v(x) {
      var t = (x || '').trim();
      return t ? t : null;
    }
    return [form.mode, v(form.ip), v(form.netmask), v(form.gateway), v(form.dns), null];
  }

  /// Arguments of save_config from the bridge mode form. The master address is
  /// only meaningful for a REMOTE unit that does not discover its master.
  function bridgeModeArgs(form) {
    var remote = form.mode === 1;
    var auto = remote && !!form.autoDiscover;
    var target = (form.targetIp || '').trim();
    return [remote ? 1 : 0, remote && !auto && target ? target : null, auto];
  }

  /// Whether the bridge mode form lacks the master address it needs (a REMOTE
  /// unit that does not find its master itself); the address itself is judged
  /// by the host's settings rules.
  function checkBridgeModeForm(form) {
    var errors = {};
    if (form.mode === 1 && !form.autoDiscover && !(form.targetIp || '').trim()) errors.targetIp = 'err.master_required';
    return errors;
  }

  // ---- formatting -----------------------------------------------------------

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

  // ---- log buffer -------------------------------------------------------------

  /// The console's lines: bounded, filterable, and able to hold lines back
  /// while the user has paused the display.
  function LogBuffer(maxLines) {
    this.max = maxLines || LOG_MAX_LINES;
    this.lines = [];
    this.held = [];
    this.paused = false;
    this.seq = 0;
  }

  /// Adds one entry ({text, timestamp}). Returns the line when it is to be
  /// shown now, or null while paused.
  LogBuffer.prototype.add = function (entry) {
    var line = {
      id: ++this.seq,
      text: String(entry && entry.text != null ? entry.text : ''),
      // Lines from the host's history carry no time: they stay without one
      // rather than getting the time at which the page asked for them.
      timestamp: entry && typeof entry.timestamp === 'number' && isFinite(entry.timestamp) ? entry.timestamp : null,
      // The unit the line came from, and for the page's own connect and
      // disconnect notes their kind; both absent for plain lines.
      unit: entry && entry.unit ? String(entry.unit) : null,
      marker: entry && entry.marker ? String(entry.marker) : null
    };
    if (this.paused) {
      this.held.push(line);
      if (this.held.length > this.max) this.held.shift();
      return null;
    }
    this._push(line);
    return line;
  };

  LogBuffer.prototype._push = function (line) {
    this.lines.push(line);
    if (this.lines.length > this.max) this.lines.splice(0, this.lines.length - this.max);
  };

  LogBuffer.prototype.pause = function () {
    this.paused = true;
  };

  /// Ends a pause; returns the lines held back, now part of the buffer.
  LogBuffer.prototype.resume = function () {
    var held = this.held;
    this.held = [];
    this.paused = false;
    for (var i = 0; i < held.length; i++) this._push(held[i]);
    return held;
  };

  LogBuffer.prototype.clear = function () {
    this.lines = [];
    this.held = [];
  };

  /// The lines that match the text filter and, when given, the predicate keep(line).
  LogBuffer.prototype.visible = function (filter, keep) {
    return this.lines.filter(function (l) { return matchesFilter(l.text, filter) && (!keep || keep(l)); });
  };

  /// Text for the clipboard or a file: one line per entry with its time and,
  /// when known, its unit.
  LogBuffer.prototype.toText = function (filter, keep) {
    return this.visible(filter, keep).map(function (l) {
      return formatClock(l.timestamp) + '  ' + (l.unit ? '[' + l.unit + '] ' : '') + l.text;
    }).join('\n');
  };

  /// Case-insensitive substring match; an empty filter matches everything.
  function matchesFilter(text, filter) {
    var f = (filter || '').trim().toLowerCase();
    if (!f) return true;
    return String(text).toLowerCase().indexOf(f) >= 0;
  }

  /// True when a scrolled box shows its last line (within a few pixels), so new
  /// lines should keep it scrolled to the bottom.
  function isScrolledToBottom(scrollTop, clientHeight, scrollHeight, slack) {
    return scrollHeight - (scrollTop + clientHeight) <= (slack == null ? 8 : slack);
  }

  // ---- telemetry series -------------------------------------------------------

  /// Samples of one quantity over a sliding window of seconds.
  function Series(windowSeconds) {
    this.window = windowSeconds;
    this.points = [];
  }

  Series.prototype.add = function (t, value) {
    if (typeof value !== 'number' || !isFinite(value)) return;
    this.points.push({ t: t, v: value });
    var cutoff = t - this.window;
    while (this.points.length && this.points[0].t < cutoff) this.points.shift();
  };

  Series.prototype.clear = function () {
    this.points = [];
  };

  Series.prototype.last = function () {
    return this.points.length ? this.points[this.points.length - 1].v : null;
  };

  /// Turns successive counter readings into rates per second. A counter that
  /// goes backwards (the unit restarted) or a time that does not advance gives
  /// no rate, rather than a huge negative spike.
  function RateTracker() {
    this.prev = null;
  }

  RateTracker.prototype.update = function (t, counter) {
    var prev = this.prev;
    if (typeof counter !== 'number' || !isFinite(counter)) return null;
    this.prev = { t: t, c: counter };
    if (!prev) return null;
    var dt = t - prev.t;
    var dc = counter - prev.c;
    if (dt <= 0 || dc < 0) return null;
    return dc / dt;
  };

  RateTracker.prototype.reset = function () {
    this.prev = null;
  };

  /// A round upper bound for a chart axis: 1, 2 or 5 times a power of ten, at
  /// least the given minimum.
  function niceMax(value, minimum) {
    var v = Math.max(value || 0, minimum || 0);
    if (v <= 0) return 1;
    var exp = Math.pow(10, Math.floor(Math.log10(v)));
    var steps = [1, 2, 5, 10];
    for (var i = 0; i < steps.length; i++) {
      if (v <= steps[i] * exp) return steps[i] * exp;
    }
    return 10 * exp;
  }

  // ---- units ------------------------------------------------------------------

  function unitKey(ip, port) {
    return ip + ':' + port;
  }

  /// The port of a listed unit: a scanned unit's config_port or a saved unit's
  /// port when it is one (a number above 0), else the default port.
  function unitPort(port) {
    return typeof port === 'number' && port > 0 ? port : DEFAULT_PORT;
  }

  /// Targets for zigbee_network_action from the selected keys, in the order in
  /// which the units appear in the list shown to the user. Keys of units that
  /// are no longer listed are dropped.
  function selectedTargets(units, selected) {
    var out = [];
    var seen = {};
    units.forEach(function (u) {
      var key = unitKey(u.ip, u.port);
      if (selected.has(key) && !seen[key]) {
        seen[key] = true;
        out.push({ ip: u.ip, port: u.port });
      }
    });
    return out;
  }

  /// The units the page lists: scanned units first in scan order, then saved
  /// units that the scan did not find, each once by address and port.
  function mergeUnits(scanned, saved) {
    var out = [];
    var seen = {};
    (scanned || []).forEach(function (d) {
      if (!d || typeof d.ip !== 'string') return;
      var port = unitPort(d.config_port);
      var key = unitKey(d.ip, port);
      if (seen[key]) return;
      seen[key] = true;
      out.push({ ip: d.ip, port: port, source: 'scan', data: d });
    });
    (saved || []).forEach(function (s) {
      if (!s || typeof s.ip !== 'string') return;
      var port = unitPort(s.port);
      var key = unitKey(s.ip, port);
      if (seen[key]) return;
      seen[key] = true;
      out.push({ ip: s.ip, port: port, source: 'saved', data: s });
    });
    return out;
  }

  /// Per-unit results of a join/leave, counted.
  function summarizeResults(results) {
    var list = Array.isArray(results) ? results : [];
    var failed = list.filter(function (r) { return !r || r.success !== true; }).length;
    return { total: list.length, failed: failed, ok: list.length - failed };
  }

  /// What the page may offer for a unit in recovery mode: the unit refuses its
  /// stored configuration, role, TX power, master address and network actions,
  /// but still takes IP settings, a factory reset, restarts, peer actions and
  /// firmware.
  var RECOVERY_BLOCKED = ['bridge_mode', 'hostname', 'role', 'tx_power', 'reset_target', 'join_leave'];

  function isBlockedInRecovery(feature) {
    return RECOVERY_BLOCKED.indexOf(feature) >= 0;
  }

  // ---- firmware -----------------------------------------------------------------

  /// Arguments of start_firmware_flash for the user's choice: a local file, a
  /// listed image, or the latest image of the channel.
  function flashArgs(choice) {
    if (choice.source === 'local') return ['local', choice.filePath || '', choice.channel || 'stable', ''];
    return ['online', '', choice.channel || 'stable', choice.link || ''];
  }

  /// The look of an OTA state: 'idle', 'running', 'done' or 'failed'.
  function otaPhase(state) {
    if (!state) return 'idle';
    if (state.state === 'ERROR') return 'failed';
    if (state.complete === true) return 'done';
    if (state.in_progress === true) return 'running';
    return state.state === 'IDLE' ? 'idle' : 'running';
  }

  function clampPercent(p) {
    var n = Number(p);
    if (!isFinite(n)) return 0;
    return Math.max(0, Math.min(100, Math.floor(n)));
  }

  /// Splits "[Error 302] Set TX power failed: ..." into code and message, so the
  /// page can show the code apart from the text.
  function splitError(text) {
    var m = /^\[Error (\d{3})\] ([\s\S]*)$/.exec(String(text == null ? '' : text));
    if (!m) return { code: null, message: String(text == null ? '' : text) };
    return { code: Number(m[1]), message: m[2] };
  }

  return {
    LOG_MAX_LINES: LOG_MAX_LINES,
    DEFAULT_PORT: DEFAULT_PORT,
    isIpv4: isIpv4,
    isHostText: isHostText,
    isPort: isPort,
    networkArgs: networkArgs,
    bridgeModeArgs: bridgeModeArgs,
    checkBridgeModeForm: checkBridgeModeForm,
    formatClock: formatClock,
    formatDateTime: formatDateTime,
    formatUptime: formatUptime,
    formatBytes: formatBytes,
    formatHex: formatHex,
    formatPercent: formatPercent,
    LogBuffer: LogBuffer,
    matchesFilter: matchesFilter,
    isScrolledToBottom: isScrolledToBottom,
    Series: Series,
    RateTracker: RateTracker,
    niceMax: niceMax,
    unitKey: unitKey,
    unitPort: unitPort,
    selectedTargets: selectedTargets,
    mergeUnits: mergeUnits,
    summarizeResults: summarizeResults,
    isBlockedInRecovery: isBlockedInRecovery,
    flashArgs: flashArgs,
    otaPhase: otaPhase,
    clampPercent: clampPercent,
    splitError: splitError
  };
});
