// Small live line charts drawn on a canvas. Each chart shows one or more
// series over the same time window, with a grid, value and time axes scaled to
// the data, and the values under the pointer. Colours come from the page's
// theme (CSS custom properties), so a theme change only needs a redraw.
(function (root) {
  'use strict';

  var PAD_L = 34;
  var PAD_R = 6;
  var PAD_T = 8;
  var PAD_B = 18;

  function cssVar(name, fallback) {
    if (!root.getComputedStyle || !root.document) return fallback;
    var v = root.getComputedStyle(root.document.documentElement).getPropertyValue(name);
    return v && v.trim() ? v.trim() : fallback;
  }

  /// Resizes the canvas backing store to its CSS size times the pixel ratio,
  /// so lines stay sharp on high-density screens. Returns the CSS size.
  function fitCanvas(canvas) {
    var ratio = root.devicePixelRatio || 1;
    var rect = canvas.getBoundingClientRect();
    var w = Math.max(1, Math.round(rect.width || canvas.width));
    var h = Math.max(1, Math.round(rect.height || canvas.height));
    if (canvas.width !== Math.round(w * ratio) || canvas.height !== Math.round(h * ratio)) {
      canvas.width = Math.round(w * ratio);
      canvas.height = Math.round(h * ratio);
    }
    var ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    return { ctx: ctx, w: w, h: h };
  }

  /// The value axis: from 0 to a round number above the highest point, never
  /// less than opts.minTop (so a quiet 12 % does not fill the chart like a busy
  /// 90 % would), never more than opts.cap (100 for percentages).
  function valueTop(lines, opts) {
    var peak = 0;
    lines.forEach(function (l) {
      l.series.points.forEach(function (p) { if (p.t >= opts.now - opts.window - 1 && p.v > peak) peak = p.v; });
    });
    var top = root.QuoxSeries.niceMax(peak * 1.15, opts.minTop || 1);
    if (opts.cap && top > opts.cap) top = opts.cap;
    return top;
  }

  /// Seconds between time-axis ticks for a window, so that 3 to 6 ticks show.
  function timeStep(windowSec) {
    var steps = [10, 15, 30, 60, 120, 300, 600];
    for (var i = 0; i < steps.length; i++) if (windowSec / steps[i] <= 6) return steps[i];
    return 900;
  }

  /// Local clock time, with seconds when the ticks are less than a minute apart.
  function clock(t, seconds) {
    var d = new Date(t * 1000);
    function p(n) { return (n < 10 ? '0' : '') + n; }
    return p(d.getHours()) + ':' + p(d.getMinutes()) + (seconds ? ':' + p(d.getSeconds()) : '');
  }

  /// Draws the series on the canvas.
  ///   lines: [{series, color (CSS variable name or colour), fill, label}] where series.points = [{t, v}]
  ///   opts:  {now, window (seconds), minTop, cap, unit, digits}
  function draw(canvas, lines, opts) {
    if (!canvas || !canvas.getContext) return;
    canvas.quoxChart = { lines: lines, opts: opts };
    render(canvas, null);
    bindHover(canvas);
  }

  function render(canvas, hoverX) {
    var chart = canvas.quoxChart;
    var lines = chart.lines;
    var opts = chart.opts;
    var fit = fitCanvas(canvas);
    var ctx = fit.ctx;
    var w = fit.w;
    var h = fit.h;
    ctx.clearRect(0, 0, w, h);
    var grid = cssVar('--chart-grid', 'rgba(154, 163, 181, 0.16)');
    var label = cssVar('--chart-label', '#a3acbd');
    var text = cssVar('--text', '#e6e8ee');
    var raised = cssVar('--bg-raised', '#222632');

    var top = valueTop(lines, opts);
    var t1 = opts.now;
    var t0 = t1 - opts.window;
    var plotW = Math.max(1, w - PAD_L - PAD_R);
    var plotH = Math.max(1, h - PAD_T - PAD_B);
    function x(t) { return PAD_L + ((t - t0) / opts.window) * plotW; }
    function y(v) { return PAD_T + plotH - (Math.min(Math.max(v, 0), top) / top) * plotH; }

    ctx.font = '10px sans-serif';
    ctx.lineWidth = 1;
    // Value axis: four bands, labelled at 0, the middle and the top.
    for (var i = 0; i <= 4; i++) {
      var gy = Math.round(PAD_T + (plotH * i) / 4) + 0.5;
      ctx.strokeStyle = grid;
      ctx.beginPath();
      ctx.moveTo(PAD_L, gy);
      ctx.lineTo(w - PAD_R, gy);
      ctx.stroke();
      if (i % 2 === 0) {
        ctx.fillStyle = label;
        ctx.textAlign = 'right';
        ctx.textBaseline = 'middle';
        ctx.fillText(formatAxis(top * (4 - i) / 4) + (i === 0 && opts.unit ? opts.unit : ''), PAD_L - 4, gy);
      }
    }
    // Time axis: ticks at round clock times.
    var step = timeStep(opts.window);
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    // On a narrow chart the labels of every tick would run into each other: a
    // label is drawn only where it clears the previous one.
    var lastRight = -Infinity;
    for (var tt = Math.ceil(t0 / step) * step; tt <= t1; tt += step) {
      var gx = Math.round(x(tt)) + 0.5;
      ctx.strokeStyle = grid;
      ctx.beginPath();
      ctx.moveTo(gx, PAD_T);
      ctx.lineTo(gx, PAD_T + plotH);
      ctx.stroke();
      var text = clock(tt, step < 60);
      var half = ctx.measureText(text).width / 2;
      if (gx > PAD_L + 14 && gx < w - PAD_R - 14 && gx - half > lastRight + 6) {
        ctx.fillStyle = label;
        ctx.fillText(text, gx, PAD_T + plotH + 4);
        lastRight = gx + half;
      }
    }

    lines.forEach(function (l) {
      var pts = l.series.points.filter(function (p) { return p.t >= t0 - 1; });
      if (!pts.length) return;
      var color = l.color.indexOf('--') === 0 ? cssVar(l.color, '#4f9cff') : l.color;
      ctx.beginPath();
      pts.forEach(function (p, idx) {
        if (idx === 0) ctx.moveTo(x(p.t), y(p.v));
        else ctx.lineTo(x(p.t), y(p.v));
      });
      if (pts.length === 1) ctx.lineTo(x(pts[0].t) + 1, y(pts[0].v));
      ctx.strokeStyle = color;
      ctx.lineWidth = 1.8;
      ctx.lineJoin = 'round';
      ctx.stroke();
      if (l.fill) {
        ctx.lineTo(x(pts[pts.length - 1].t), PAD_T + plotH);
        ctx.lineTo(x(pts[0].t), PAD_T + plotH);
        ctx.closePath();
        ctx.globalAlpha = 0.15;
        ctx.fillStyle = color;
        ctx.fill();
        ctx.globalAlpha = 1;
      }
    });

    if (hoverX === null || hoverX < PAD_L || hoverX > w - PAD_R) return;
    // Values under the pointer: the reading of each series nearest in time.
    var ht = t0 + ((hoverX - PAD_L) / plotW) * opts.window;
    var rows = [];
    var at = null;
    lines.forEach(function (l) {
      var best = null;
      l.series.points.forEach(function (p) {
        if (p.t >= t0 - 1 && (best === null || Math.abs(p.t - ht) < Math.abs(best.t - ht))) best = p;
      });
      if (best) {
        rows.push({ label: l.label || '', v: best.v, color: l.color.indexOf('--') === 0 ? cssVar(l.color, '#4f9cff') : l.color });
        if (at === null) at = best.t;
      }
    });
    if (!rows.length) return;
    var hx = Math.round(x(at)) + 0.5;
    ctx.strokeStyle = label;
    ctx.beginPath();
    ctx.moveTo(hx, PAD_T);
    ctx.lineTo(hx, PAD_T + plotH);
    ctx.stroke();
    var digits = opts.digits == null ? 1 : opts.digits;
    var texts = [clock(at, true)].concat(rows.map(function (r) {
      return (r.label ? r.label + ': ' : '') + r.v.toFixed(digits) + (opts.unit ? ' ' + opts.unit : '');
    }));
    ctx.font = '11px sans-serif';
    var boxW = 12 + Math.max.apply(null, texts.map(function (s) { return ctx.measureText(s).width; })) + 12;
    var boxH = 6 + texts.length * 14;
    var bx = hx + 8 + boxW > w ? hx - 8 - boxW : hx + 8;
    ctx.fillStyle = raised;
    ctx.strokeStyle = label;
    ctx.fillRect(bx, PAD_T, boxW, boxH);
    ctx.strokeRect(bx + 0.5, PAD_T + 0.5, boxW - 1, boxH - 1);
    ctx.textAlign = 'left';
    ctx.textBaseline = 'top';
    texts.forEach(function (s, k) {
      if (k > 0) {
        ctx.fillStyle = rows[k - 1].color;
        ctx.fillRect(bx + 6, PAD_T + 6 + k * 14, 8, 8);
      }
      ctx.fillStyle = text;
      ctx.fillText(s, bx + (k > 0 ? 18 : 6), PAD_T + 4 + k * 14);
    });
  }

  function bindHover(canvas) {
    if (canvas.quoxHover) return;
    canvas.quoxHover = true;
    canvas.addEventListener('mousemove', function (e) {
      var rect = canvas.getBoundingClientRect();
      canvas.quoxHoverX = e.clientX - rect.left;
      render(canvas, canvas.quoxHoverX);
    });
    canvas.addEventListener('mouseleave', function () {
      canvas.quoxHoverX = null;
      render(canvas, null);
    });
  }

  function formatAxis(v) {
    if (v >= 1048576) return (v / 1048576).toFixed(v >= 10485760 ? 0 : 1) + 'M';
    if (v >= 1024 && v % 1024 === 0) return (v / 1024) + 'K';
    if (v >= 1000) return (v / 1000).toFixed(v >= 10000 ? 0 : 1) + 'k';
    return String(Math.round(v * 10) / 10);
  }

  /// Redraws a chart as it was last drawn, keeping the pointer's reading.
  function redraw(canvas) {
    if (canvas && canvas.quoxChart) render(canvas, canvas.quoxHoverX == null ? null : canvas.quoxHoverX);
  }

  root.QuoxCharts = { draw: draw, redraw: redraw, valueTop: valueTop, timeStep: timeStep };
})(typeof self !== 'undefined' ? self : this);
