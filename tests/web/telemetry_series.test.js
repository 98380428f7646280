// Telemetry for the charts: series, rates and round axis tops.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const js = path.join(__dirname, '..', '..', 'app', 'web', 'js');
const Telemetry = require(path.join(js, 'telemetry_series.js'));

test('series keep the chart window and rates ignore counter resets', () => {
  const s = new Telemetry.Series(60);
  s.add(0, 1);
  s.add(30, 2);
  s.add(61, 3);
  assert.deepEqual(s.points.map((p) => p.v), [2, 3]);
  s.add(70, NaN);
  s.add(71, null);
  assert.equal(s.last(), 3);

  const r = new Telemetry.RateTracker();
  assert.equal(r.update(0, 100), null); // first reading has no rate
  assert.equal(r.update(2, 300), 100);
  assert.equal(r.update(4, 50), null); // unit restarted, counter went back
  assert.equal(r.update(6, 150), 50);
  assert.equal(r.update(6, 200), null); // no time passed
});

test('chart axis tops are round numbers', () => {
  const cases = [[0, 1, 1], [0.3, 0, 0.5], [7, 1, 10], [12, 1, 20], [45, 5, 50], [101, 1, 200], [3, 5, 5]];
  for (const [v, min, want] of cases) assert.equal(Telemetry.niceMax(v, min), want, `${v} ${min}`);
});
