// The page's texts: every language file is fetched when its language is shown, names only
// texts that exist, keeps the placeholders of the English text, and English
// fills in whatever a language lacks.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const web = path.join(__dirname, '..', '..', 'app', 'web');
const I18N = require(path.join(web, 'js', 'i18n.js'));
global.QuoxI18n = I18N;
const langDir = path.join(web, 'js', 'lang');
const langFiles = fs.readdirSync(langDir).filter((f) => f.endsWith('.js')).sort();
for (const f of langFiles) require(path.join(langDir, f));
const EN = I18N.STRINGS.en;
const placeholders = (text) => (text.match(/\{[a-z_]+\}/g) || []).sort();

test('the page offers exactly the fourteen languages, each under its own name', () => {
  assert.deepEqual(I18N.LANGUAGES, ['cs', 'de', 'el', 'en', 'es', 'fr', 'hu', 'it', 'nl', 'pl', 'pt', 'sk', 'th', 'uk']);
  for (const code of I18N.LANGUAGES) assert.ok(I18N.NAMES[code], code);
});

test('every language but English has its file, and the file adds that language', () => {
  assert.deepEqual(langFiles.map((f) => f.replace(/\.js$/, '')), I18N.LANGUAGES.filter((c) => c !== 'en'));
  for (const f of langFiles) assert.ok(I18N.STRINGS[f.replace(/\.js$/, '')], f + ' did not register');
});

test('a language file is fetched once, when first shown; a failed fetch leaves English and is tried again', async () => {
  // A fresh copy of the texts, with none of the language files added yet.
  const file = require.resolve(path.join(web, 'js', 'i18n.js'));
  delete require.cache[file];
  const fresh = require(file);
  delete require.cache[file];
  const appended = [];
  global.document = { createElement: () => ({}), head: { appendChild: (s) => appended.push(s) } };
  try {
    await fresh.load('en');
    await fresh.load('xx');
    assert.equal(appended.length, 0, 'English is built in and unknown codes fetch nothing');

    const first = fresh.load('de');
    assert.equal(fresh.load('de'), first, 'a second call while loading waits for the same file');
    assert.deepEqual(appended.map((s) => s.src), ['js/lang/de.js']);
    fresh.add('de', { 'nav.units': 'Geräte' });
    appended[0].onload();
    await first;
    assert.equal(fresh.t('de', 'nav.units'), 'Geräte');
    await fresh.load('de');
    assert.equal(appended.length, 1);

    const failed = fresh.load('fr');
    appended[1].onerror();
    await failed;
    assert.equal(fresh.t('fr', 'nav.units'), EN['nav.units']);
    fresh.load('fr');
    assert.deepEqual(appended.map((s) => s.src), ['js/lang/de.js', 'js/lang/fr.js', 'js/lang/fr.js']);
  } finally {
    delete global.document;
  }
});

test('translations name only known texts and keep their placeholders', () => {
  for (const [code, table] of Object.entries(I18N.STRINGS)) {
    for (const [key, text] of Object.entries(table)) {
      assert.ok(Object.prototype.hasOwnProperty.call(EN, key), `${code}: unknown text ${key}`);
      assert.equal(typeof text, 'string', `${code}: ${key}`);
      assert.ok(text.trim().length > 0, `${code}: ${key} is empty`);
      assert.deepEqual(placeholders(text), placeholders(EN[key]), `${code}: placeholders of ${key}`);
    }
  }
});

test('every text the page uses exists in English', () => {
  const html = fs.readFileSync(path.join(web, 'index.html'), 'utf8');
  // Every script of the page but the text tables themselves.
  const scripts = fs.readdirSync(path.join(web, 'js'), { recursive: true })
    .filter((f) => f.endsWith('.js') && f !== 'i18n.js' && !f.startsWith('lang' + path.sep))
    .map((f) => fs.readFileSync(path.join(web, 'js', f), 'utf8'))
    .join('\n');
  const keys = new Set();
  for (const m of html.matchAll(/data-i18n(?:-placeholder)?="([^"]+)"/g)) keys.add(m[1]);
  for (const m of scripts.matchAll(/\bt\('([a-z_]+\.[a-z_0-9]+)'/g)) keys.add(m[1]);
  for (const m of scripts.matchAll(/'((?:err|confirm|restore|fleet|survey)\.[a-z_0-9]+)'/g)) keys.add(m[1]);
  assert.ok(keys.size > 100, 'found only ' + keys.size + ' keys');
  for (const k of keys) assert.ok(Object.prototype.hasOwnProperty.call(EN, k), 'no English text for ' + k);
});

test('English fills in a missing text; placeholders take their values', () => {
  I18N.add('zz-test', { 'units.found': '{n} nalezeno' });
  assert.equal(I18N.t('zz-test', 'units.found', { n: 3 }), '3 nalezeno');
  assert.equal(I18N.t('zz-test', 'units.rescan'), EN['units.rescan']);
  assert.equal(I18N.t('no-such-language', 'units.rescan'), EN['units.rescan']);
  assert.equal(I18N.t('en', 'no.such_key'), 'no.such_key');
  // A missing value leaves the placeholder visible rather than "undefined".
  assert.equal(I18N.t('en', 'units.found', {}), '{n} found');
  assert.equal(I18N.t('en', 'units.found', { n: 0 }), '0 found');
  // A text that looks like a placeholder inside a value is not expanded again.
  assert.equal(I18N.t('en', 'units.forgotten', { unit: '{n}' }), '{n} forgotten');
  delete I18N.STRINGS['zz-test'];
});
