// Journeys of firmware the page refuses or leaves alone: an image older than the
// tool's minimum (the unit would only show "Update required") and a text file
// picked as firmware, each refused the moment it is picked and saying why.
'use strict';

const fs = require('fs');
const path = require('path');
const { UNIT_B, assert, makeGbl, waitFor, text, openPage, ensureConnected, journey } = require('../support');

async function pickFile(page, file) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#fw-local-btn')]);
  await chooser.setFiles(file);
  await waitFor(page, (name) => document.getElementById('fw-local-name').textContent.indexOf(name) >= 0 &&
      document.getElementById('fw-local-result').hasAttribute('data-verdict'), path.basename(file));
}

async function setTheme(page, choice) {
  await page.selectOption('#theme-select', choice);
  if (choice !== 'system') await waitFor(page, (c) => document.documentElement.getAttribute('data-theme') === c, choice);
}

async function shot(page, ctx, name) {
  await page.locator('#fw-local-result').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(ctx.artifacts, 'firmware-' + name + '.png') });
}

journey('firmware-refusals', async (page, ctx) => {
  const old = path.join(ctx.work, 'old-firmware-1.0.0.gbl');
  fs.writeFileSync(old, makeGbl(8 * 1024, '1.0.0'));
  const notes = path.join(ctx.work, 'release-notes.gbl');
  fs.writeFileSync(notes, 'Release notes\n1.3.0: faster pairing\n');

  await openPage(ctx, page);
  await ensureConnected(page, UNIT_B);
  await page.click('#tab-firmware');

  // Below the minimum: the page says why, in both themes, before anything is asked.
  await pickFile(page, old);
  await setTheme(page, 'light');
  await shot(page, ctx, 'below-minimum-light');
  await setTheme(page, 'dark');
  await shot(page, ctx, 'below-minimum-dark');
  await page.setViewportSize({ width: 390, height: 840 });
  await page.selectOption('#lang-select', 'de');
  await waitFor(page, () => document.documentElement.lang === 'de');
  await shot(page, ctx, 'below-minimum-de-narrow');
  await page.selectOption('#lang-select', 'en');
  await waitFor(page, () => document.documentElement.lang === 'en');
  await page.setViewportSize({ width: 1240, height: 840 });
  await setTheme(page, 'system');

  assert((await page.getAttribute('#fw-local-result', 'data-verdict')) === 'refused', 'an image below 1.0.1 is refused');
  const said = await text(page, '#fw-local-result');
  assert(said.indexOf('1.0.0') >= 0 && said.indexOf('1.0.1') >= 0 && said.indexOf('Update required') >= 0,
      'the refusal names both versions and what the unit would show: ' + said);
  assert(await page.isDisabled('#fw-local-choose'), 'a refused image cannot be chosen');
  assert(await page.isDisabled('#fw-start-btn'), 'nothing to start');

  // A text file is no firmware image at all, rather than a damaged one.
  await pickFile(page, notes);
  assert((await page.getAttribute('#fw-local-result', 'data-verdict')) === 'refused', 'a text file is refused');
  const notGbl = await text(page, '#fw-local-result');
  assert(notGbl.indexOf('not a GBL firmware image') >= 0 && notGbl.indexOf('damaged') < 0,
      'a text file is called what it is: ' + notGbl);
  await shot(page, ctx, 'not-gbl');
});
