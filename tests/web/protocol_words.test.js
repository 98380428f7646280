// Values in words: the protocol names, update stages and host errors the page
// shows map to texts that every language has, and what the page does not know
// is passed through rather than hidden.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const web = path.join(__dirname, '..', '..', 'app', 'web');
const F = require(path.join(web, 'js', 'protocol_words.js'));
const I18N = require(path.join(web, 'js', 'i18n.js'));
global.QuoxI18n = I18N;
const langDir = path.join(web, 'js', 'lang');
for (const f of fs.readdirSync(langDir).filter((x) => x.endsWith('.js'))) require(path.join(langDir, f));

test('every name the host reports has a text', () => {
  const cases = {
    role: ['COORDINATOR', 'ROUTER', 'RECOVERY'],
    mode: ['MASTER', 'REMOTE'],
    ip_mode: ['DHCP', 'STATIC'],
    network_state: ['NO_NETWORK', 'JOINING', 'JOINED', 'FORMED', 'LEAVING', 'RECOVERY'],
    boot_reason: ['UNKNOWN', 'POWERON', 'EXTERNAL_PIN', 'BROWNOUT', 'WATCHDOG', 'SOFTWARE', 'CRASH_ASSERT', 'FAULT',
      'FATAL', 'FLASH', 'BOOTLOADER', 'BOOTLOADER (OTA Success)', 'FIB_BOOTLOADER', 'RECOVERY_FALLBACK'],
    tunnel_client: [0, 1, 2],
    ota_state: ['IDLE', 'PREPARING', 'DOWNLOADING', 'FLASHING', 'VERIFYING', 'REBOOTING', 'ERROR'],
  };
  for (const [kind, names] of Object.entries(cases)) {
    const keys = new Set();
    for (const raw of names) {
      const v = F.value(kind, raw);
      assert.ok(v && v.key, kind + ' ' + raw + ' has no text');
      keys.add(v.key);
    }
    assert.equal(keys.size, names.length, kind + ': two names share one text');
  }
});

test('names the page does not know pass through; undeclared numbers keep their number', () => {
  assert.deepEqual(F.value('role', 'UNKNOWN(7)'), { key: 'val.unknown_n', params: { n: '7' } });
  assert.deepEqual(F.value('network_state', 'UNKNOWN(9)'), { key: 'val.unknown_n', params: { n: '9' } });
  for (const [kind, raw] of [['role', 'END_DEVICE'], ['mode', 'master'], ['role', ''], ['role', null],
    ['boot_reason', 'BOOTLOADER (OTA Failed)'], ['no_such_kind', 'ROUTER'], ['tunnel_client', 3]]) {
    assert.equal(F.value(kind, raw), null, kind + ' ' + raw);
  }
});

test('update stages: fixed texts in words, the per-chunk percentage left to the bar', () => {
  const cases = [
    ['Starting firmware flash...', 'stage.starting'],
    ['Erasing flash slot...', 'stage.erasing'],
    ['Verifying GBL image...', 'stage.verifying'],
    ['Rebooting and installing firmware...', 'stage.installing'],
    ['Firmware verified. Device is rebooting into the new image...', 'stage.verified'],
    ['Upgrade halted on timeout', 'stage.halted_timeout'],
    ['Upgrade halted on model mismatch', 'stage.halted_model'],
    ['37%', null], ['100%', null], ['0 %', null], ['idle', null], ['', null],
  ];
  for (const [text, key] of cases) assert.equal(F.stage(text).key, key, text);
  assert.deepEqual(F.stage('Loading image v2.gbl...'), { key: 'stage.loading', params: { name: 'image v2.gbl' } });
  assert.equal(F.stage('Something new...'), null);
  assert.equal(F.stage('37% done'), null, 'only a bare percentage is dropped');
});

test('host errors: the code picks the sentence, the text stays for support', () => {
  const cases = [
    ['[Error 101] Not connected to a device', 101, 'err.c_not_connected'],
    ['[Error 102] Connection error: refused', 102, 'err.c_unreachable'],
    ['[Error 205] Timeout querying telemetry', 205, 'err.c_timeout'],
    ['[Error 306] TX Power setting is not supported in Recovery Mode', 306, 'err.c_recovery'],
    ['[Error 412] Firmware model mismatch: x', 412, 'err.c_wrong_model'],
    ['[Error 999] Something else', 999, null],
    ['Error 101 without brackets', null, null],
    ['', null, null],
  ];
  for (const [text, code, key] of cases) {
    const e = F.error(text);
    assert.equal(e.code, code, text);
    assert.equal(e.key, key, text);
    assert.equal(e.raw, text);
  }
  assert.equal(F.error(null).raw, '');
});

test('every text of values, stages, errors, help and themes is translated in every language', () => {
  const EN = I18N.STRINGS.en;
  const wanted = new Set(F.keys());
  for (const k of Object.keys(EN)) {
    if (/^(val|stage|help|about|terms|theme)\./.test(k) || /^err\.c_/.test(k)) wanted.add(k);
  }
  for (const k of wanted) assert.ok(Object.prototype.hasOwnProperty.call(EN, k), 'no English text for ' + k);
  for (const code of I18N.LANGUAGES.filter((c) => c !== 'en')) {
    const missing = [...wanted].filter((k) => !Object.prototype.hasOwnProperty.call(I18N.STRINGS[code], k));
    assert.deepEqual(missing, [], code + ' lacks texts');
  }
});

test('log levels come from the mark a line starts with; words speak only for unmarked lines', () => {
  const cases = [
    ['I [sim] heartbeat 1', 'info'], ['W [radio] queue high', 'warn'], ['E (1234) ezsp: reset', 'error'],
    ['D (5) tunnel: frame', 'debug'], ['[WARN] low heap', 'warn'], ['[error] x', 'error'], ['<W> x', 'warn'],
    ['Warning: low heap', 'warn'], ['debug: x', 'debug'],
    // A mark wins over the words after it.
    ['I [ota] retry after error', 'info'], ['W [net] link failed', 'warn'],
    // No mark: the old reading by words, else no level.
    ['link failed', 'error'], ['heap warning', 'warn'], ['plain text', ''], ['', ''],
    // Lower-case letters and longer words are no marks.
    ['e (1) x', ''], ['Ice on the antenna', ''], ['Information about x', ''],
  ];
  for (const [text, level] of cases) assert.equal(F.logLevel(text), level, JSON.stringify(text));
});

test('the level choice keeps its level and those above; unmarked lines count as info', () => {
  const table = [
    // choice,  debug, '',   info,  warn,  error
    ['all', [true, true, true, true, true]],
    ['info', [false, true, true, true, true]],
    ['warn', [false, false, false, true, true]],
    ['error', [false, false, false, false, true]],
  ];
  for (const [choice, want] of table) {
    assert.deepEqual(['debug', '', 'info', 'warn', 'error'].map((l) => F.levelShown(l, choice)), want, choice);
  }
});
