// Firmware: versions, offered images, local files, the flash arguments and an
// update's phases.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const js = path.join(__dirname, '..', '..', 'app', 'web', 'js');
const FirmwareRules = require(path.join(js, 'firmware_rules.js'));

test('firmware choice gives the arguments of start_firmware_flash', () => {
  assert.deepEqual(FirmwareRules.flashArgs({ source: 'local', filePath: '/tmp/a.gbl' }), ['local', '/tmp/a.gbl', 'stable', '']);
  assert.deepEqual(FirmwareRules.flashArgs({ source: 'online', link: 'https://x/y.gbl', channel: 'dev' }), ['online', '', 'dev', 'https://x/y.gbl']);
  assert.deepEqual(FirmwareRules.flashArgs({ source: 'online', link: '', channel: 'beta' }), ['online', '', 'beta', '']);
});

test('OTA phases and percentages', () => {
  const cases = [
    [null, 'idle'],
    [{ state: 'IDLE', in_progress: false, complete: false }, 'idle'],
    [{ state: 'FLASHING', in_progress: true, complete: false }, 'running'],
    [{ state: 'REBOOTING', in_progress: false, complete: true }, 'done'],
    [{ state: 'ERROR', in_progress: false, complete: false }, 'failed'],
  ];
  for (const [st, phase] of cases) assert.equal(FirmwareRules.otaPhase(st), phase, JSON.stringify(st));
  assert.equal(FirmwareRules.clampPercent(150), 100);
  assert.equal(FirmwareRules.clampPercent(-3), 0);
  assert.equal(FirmwareRules.clampPercent('33.9'), 33);
  assert.equal(FirmwareRules.clampPercent(undefined), 0);
});

test('firmware versions compare by their numbers; a pre-release comes before its release', () => {
  const cases = [
    ['1.2.0', '1.2.0', 0],
    ['1.2.1', '1.2.0', 1],
    ['1.10.0', '1.9.9', 1],
    ['1.2', '1.2.0', 0],
    ['v2.0.0', '1.9.9', 1],
    ['0.9.8', '1.0.1', -1],
    ['1.2.0-rc1', '1.2.0', -1],
    ['1.2.0', '1.2.0-rc1', 1],
    ['garbage', '1.0.0', null],
    ['', '1.0.0', null],
  ];
  for (const [a, b, want] of cases) assert.equal(FirmwareRules.compareVersions(a, b), want, a + ' vs ' + b);
  assert.equal(FirmwareRules.imageRelation('1.3.0', '1.2.0'), 'newer');
  assert.equal(FirmwareRules.imageRelation('1.1.3', '1.2.0'), 'older');
  assert.equal(FirmwareRules.imageRelation('1.2.0', '1.2.0'), 'same');
  assert.equal(FirmwareRules.imageRelation('1.2.0', ''), 'unknown');
});

test('a local file is refused when it is a web page, no GBL image, damaged, below the minimum or for another model', () => {
  const good = { success: true, valid: true, html: false, problem: '', product_id: 'DIY', version: '2.5.1', model_matches: null };
  assert.equal(FirmwareRules.fileVerdict(good).ok, true);
  assert.equal(FirmwareRules.fileVerdict(Object.assign({}, good, { model_matches: true })).ok, true);
  const bad = [
    [{ html: true, valid: false }, 'fw.file_html'],
    [{ valid: false, problem: 'the end tag is missing' }, 'fw.file_damaged'],
    [{ valid: false, not_gbl: true, problem: 'it does not start with a GBL header tag' }, 'fw.file_not_gbl'],
    [{ below_minimum: true, version: '1.0.0', min_version: '1.0.1' }, 'fw.file_below_min'],
    [{ model_matches: false, product_id: 'KaMg26', target_model: 'QUOX Mg24' }, 'fw.file_model'],
  ];
  for (const [change, key] of bad) {
    const v = FirmwareRules.fileVerdict(Object.assign({}, good, change));
    assert.equal(v.ok, false, key);
    assert.equal(v.key, key);
  }
  assert.equal(FirmwareRules.fileVerdict({ success: false, error: '[Error 404] File not found: x' }).key, 'fw.file_unreadable');
  assert.deepEqual(FirmwareRules.fileVerdict(Object.assign({}, good, { model_matches: false, product_id: 'A', target_model: 'B' })).params,
    { model: 'A', unit: 'B' });
  assert.deepEqual(FirmwareRules.fileVerdict(Object.assign({}, good, { below_minimum: true, version: '1.0.0', min_version: '1.0.1' })).params,
    { version: '1.0.0', min: '1.0.1' });
});
