// Telemetry for the charts, with no DOM: series over the chart's window, rates
// from counters that may reset, and round tops for the value axis.
// Loaded as a classic script in the page (window.QuoxSeries) and with
// require() by the node tests.
(function (root, factory) {
  'use strict';
  var api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.QuoxSeries = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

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

  return {
    Series: Series,
    RateTracker: RateTracker,
    niceMax: niceMax
  };
});
