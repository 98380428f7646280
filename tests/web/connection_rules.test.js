// Reaching a unit: failure hints people can act on and the pace of the retries.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const js = path.join(__dirname, '..', '..', 'app', 'web', 'js');
const ConnectionRules = require(path.join(js, 'connection_rules.js'));

test('connection failures get a hint people can act on, with the code kept', () => {
  const cases = [
    ['[Error 102] Connection error: Connection refused', 'hint.refused', 102],
    ['[Error 102] Connection error: connect to 10.0.0.9:6601 timed out', 'hint.timeout', 102],
    ['[Error 102] Connection error: Network is unreachable', 'hint.unreachable', 102],
    ['[Error 102] Connection error: cannot resolve hall-bridge: Name or service not known', 'hint.wrong_name', 102],
    ['[Error 103] Failed to receive valid status response from the QUOX unit (timed out or invalid frame)', 'hint.not_a_unit', 103],
    ['[Error 313] Cannot change connection while the unit is restarting', 'hint.restarting', 313],
    ['something else', 'hint.unknown', null],
  ];
  for (const [text, key, code] of cases) {
    const h = ConnectionRules.connectHint(text);
    assert.equal(h.key, key, text);
    assert.equal(h.code, code, text);
    assert.equal(h.detail, text);
  }
});

test('retries slow down from one second to at most fifteen', () => {
  assert.deepEqual([1, 2, 3, 4, 5, 6, 50].map(ConnectionRules.retryDelay), [1000, 2000, 4000, 8000, 15000, 15000, 15000]);
  assert.equal(ConnectionRules.retryDelay(0), 1000);
});
