// The radio survey: rows per channel and signal levels.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const js = path.join(__dirname, '..', '..', 'app', 'web', 'js');
const SurveyRules = require(path.join(js, 'survey_rules.js'));

test('survey rows: one per channel 11-26, loudest network first, own channel and quiet ones marked', () => {
  const result = {
    own_channel: 15,
    channels: [
      { channel: 15, networks: [{ pan_id: '0x1A62', rssi_dbm: -70, own: true }, { pan_id: '0x2222', rssi_dbm: -45 }] },
      { channel: 20, networks: [{ pan_id: '0x3333', rssi_dbm: -88 }] },
      { channel: 25, networks: [] },
      { channel: 9, networks: [{ pan_id: '0x4444', rssi_dbm: -30 }] }, // not a Zigbee channel of the scan
    ],
  };
  const rows = SurveyRules.surveyRows(result);
  assert.deepEqual(rows.map((r) => r.channel), [11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26]);
  const ch15 = rows.find((r) => r.channel === 15);
  assert.deepEqual(ch15.networks.map((n) => n.pan_id), ['0x2222', '0x1A62']);
  assert.equal(ch15.strongest, -45);
  assert.equal(ch15.level, 'strong');
  assert.equal(ch15.own, true);
  assert.equal(rows.find((r) => r.channel === 20).level, 'weak');
  assert.equal(rows.filter((r) => r.own).length, 1);
  const quiet = SurveyRules.quietChannels(rows);
  assert.equal(quiet.length, 14);
  assert.ok(!quiet.includes(15) && !quiet.includes(20) && quiet.includes(25));
  // A unit that has not joined a network has no own channel.
  assert.equal(SurveyRules.surveyRows({ own_channel: null, channels: [] }).some((r) => r.own), false);
});

test('signal levels and bar widths follow the RSSI and stay in range', () => {
  const cases = [[-30, 'strong', 100], [-60, 'strong', 57], [-61, 'medium', 56], [-80, 'medium', 29], [-81, 'weak', 27],
    [-120, 'weak', 0], [10, 'strong', 100], [null, 'none', 0]];
  for (const [rssi, level, pct] of cases) {
    assert.equal(SurveyRules.signalLevel(rssi), level, String(rssi));
    assert.equal(SurveyRules.signalPercent(rssi), pct, String(rssi));
  }
});
