// The charts' scales: the value axis fits the data with a least range, so small
// readings are not drawn flat nor quiet ones blown up; percentages stop at 100;
// the time axis keeps a handful of ticks.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const web = path.join(__dirname, '..', '..', 'app', 'web', 'js');
global.self = global;
global.QuoxSeries = require(path.join(web, 'telemetry_series.js'));
require(path.join(web, 'charts.js'));
const C = global.QuoxCharts;

const series = (...values) => ({ series: { points: values.map((v, i) => ({ t: 100 + i, v })) } });

test('the value axis follows the data above a least range', () => {
  const pct = { now: 110, window: 60, minTop: 10, cap: 100 };
  const cases = [
    [[12], 20], // 12 % fills most of a 0-20 axis instead of lying flat on 0-100
    [[3, 4], 10], // the least range keeps noise from filling the chart
    [[0], 10],
    [[48, 51], 100], // above half the axis rounds to the cap
    [[99.5], 100], // never beyond 100 %
  ];
  for (const [values, top] of cases) assert.equal(C.valueTop([series(...values)], pct), top, values.join(','));
  // Without a cap the axis grows with the data; several series share it.
  assert.equal(C.valueTop([series(1, 2), series(640)], { now: 110, window: 60, minTop: 5 }), 1000);
  // Points that left the window no longer set the scale.
  assert.equal(C.valueTop([series(90, 5)], { now: 300, window: 60, minTop: 10, cap: 100 }), 10);
});

test('the time axis shows three to six ticks', () => {
  for (const win of [60, 120, 300, 600, 1800, 3600]) {
    const n = win / C.timeStep(win);
    assert.ok(n >= 3 && n <= 6, win + ' s gives ' + n + ' ticks');
  }
});
