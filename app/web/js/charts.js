// Small live line charts drawn on a canvas. Each chart shows one or more
// series over the same time window, with a light grid and the axis maximum.
(function (root) {
  'use strict';

  var GRID = 'rgba(154, 163, 181, 0.14)';
  var LABEL = '#7c869a';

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

  /// Draws the series on the canvas.
  ///   lines: [{series, color, fill}] where series.points = [{t, v}]
  ///   opts:  {now, window (seconds), min, max (fixed top) or minTop, unit}
  function draw(canvas, lines, opts) {
    if (!canvas || !canvas.getContext) return;
    var fit = fitCanvas(canvas);
    var ctx = fit.ctx;
    var w = fit.w;
    var h = fit.h;
    var padL = 4;
    var padR = 4;
    var padT = 14;
    var padB = 4;
    ctx.clearRect(0, 0, w, h);

    var top = opts.max;
    if (top == null) {
      var peak = 0;
      lines.forEach(function (l) {
        l.series.points.forEach(function (p) { if (p.v > peak) peak = p.v; });
      });
      top = root.QuoxLogic.niceMax(peak * 1.1, opts.minTop || 1);
    }
    var bottom = opts.min || 0;
    var span = top - bottom || 1;
    var t1 = opts.now;
    var t0 = t1 - opts.window;
    var plotW = w - padL - padR;
    var plotH = h - padT - padB;

    function x(t) { return padL + ((t - t0) / opts.window) * plotW; }
    function y(v) { return padT + plotH - ((Math.min(Math.max(v, bottom), top) - bottom) / span) * plotH; }

    ctx.strokeStyle = GRID;
    ctx.lineWidth = 1;
    for (var i = 0; i <= 4; i++) {
      var gy = Math.round(padT + (plotH * i) / 4) + 0.5;
      ctx.beginPath();
      ctx.moveTo(padL, gy);
      ctx.lineTo(w - padR, gy);
      ctx.stroke();
    }
    ctx.fillStyle = LABEL;
    ctx.font = '10px sans-serif';
    ctx.textBaseline = 'top';
    ctx.fillText(formatAxis(top) + (opts.unit ? ' ' + opts.unit : ''), padL + 2, 1);

    lines.forEach(function (l) {
      var pts = l.series.points.filter(function (p) { return p.t >= t0 - 1; });
      if (!pts.length) return;
      ctx.beginPath();
      pts.forEach(function (p, idx) {
        if (idx === 0) ctx.moveTo(x(p.t), y(p.v));
        else ctx.lineTo(x(p.t), y(p.v));
      });
      if (pts.length === 1) ctx.lineTo(x(pts[0].t) + 1, y(pts[0].v));
      ctx.strokeStyle = l.color;
      ctx.lineWidth = 1.8;
      ctx.lineJoin = 'round';
      ctx.stroke();
      if (l.fill) {
        ctx.lineTo(x(pts[pts.length - 1].t), padT + plotH);
        ctx.lineTo(x(pts[0].t), padT + plotH);
        ctx.closePath();
        ctx.fillStyle = l.fill;
        ctx.fill();
      }
    });
  }

  function formatAxis(v) {
    if (v >= 1048576) return (v / 1048576).toFixed(v >= 10485760 ? 0 : 1) + 'M';
    if (v >= 1024 && v % 1024 === 0) return (v / 1024) + 'K';
    if (v >= 1000) return (v / 1000).toFixed(v >= 10000 ? 0 : 1) + 'k';
    return String(Math.round(v * 10) / 10);
  }

  root.QuoxCharts = { draw: draw };
})(typeof self !== 'undefined' ? self : this);
