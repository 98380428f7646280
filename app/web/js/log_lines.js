// The unit's log lines, with no DOM: the buffer of the newest lines (held while
// paused, filtered, written out with their times) and whether the console
// follows its end.
// Loaded as a classic script in the page after display_format.js (window.QuoxLogLines)
// and with require() by the node tests.
(function (root, factory) {
  'use strict';
  var node = typeof module === 'object' && module.exports;
  var api = factory(node ? require('./display_format.js') : root.QuoxDisplay);
  if (node) module.exports = api;
  else root.QuoxLogLines = api;
})(typeof self !== 'undefined' ? self : this, function (Display) {
  'use strict';

  var LOG_MAX_LINES = 2000;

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
      return Display.formatClock(l.timestamp) + '  ' + (l.unit ? '[' + l.unit + '] ' : '') + l.text;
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

  return {
    LOG_MAX_LINES: LOG_MAX_LINES,
    LogBuffer: LogBuffer,
    matchesFilter: matchesFilter,
    isScrolledToBottom: isScrolledToBottom
  };
});
