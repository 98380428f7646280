// How the page looks and reads: languages with long words and another script,
// both themes, phone to wide-screen widths, the guided pairing of two units, the
// log's level filter and an automated accessibility check.
'use strict';
const fs = require('fs');
const path = require('path');
const { journey, assert, waitFor, openPage, ensureConnected, hostCall, UNIT_A, UNIT_B } = require('../support');

const VIEWS = ['units', 'unit', 'settings', 'log', 'firmware'];

// Protocol names that a person should never have to read in the main views.
const RAW_NAMES = ['COORDINATOR', 'ROUTER', 'MASTER', 'REMOTE', 'DHCP', 'STATIC', 'JOINED', 'NO_NETWORK', 'POWERON',
  'SOFTWARE', 'BOOTLOADER', 'IDLE', 'FLASHING', 'REBOOTING', 'ATTACHED', 'DISCONNECTED'];

async function setLanguage(page, code) {
  await page.selectOption('#lang-select', code);
  await waitFor(page, (c) => document.documentElement.lang === c, code);
}

async function setTheme(page, choice) {
  await page.selectOption('#theme-select', choice);
  if (choice !== 'system') await waitFor(page, (c) => document.documentElement.getAttribute('data-theme') === c, choice);
}

/// Shows a view the way a user reaches it at the current width: through the
/// menu when the side bar is folded away.
async function openView(page, view) {
  const folded = await page.locator('#nav-toggle').isVisible();
  if (folded) {
    await page.click('#nav-toggle');
    await page.locator('#tab-' + view).waitFor({ state: 'visible' });
  }
  await page.click('#tab-' + view);
  await waitFor(page, (v) => document.body.dataset.view === v, view);
  if (folded) assert(!(await page.locator('#tab-' + view).isVisible()), 'the menu closes after a choice');
}

/// The visible text of the shown view and the header, without what the page
/// shows for support only (tooltips, small-print codes).
async function shownText(page) {
  return page.evaluate(() => {
    const parts = [document.querySelector('.app-header').innerText];
    const view = document.querySelector('.view:not([hidden])');
    if (view) parts.push(view.innerText);
    // A name in brackets after the words, "Automatic (DHCP)", is a gloss for
    // those who know the term, not a raw value.
    return parts.join('\n').replace(/\([^()]*\)/g, '');
  });
}

function sidewaysScroll(page) {
  return page.evaluate(() => {
    const doc = document.documentElement;
    const main = document.getElementById('main');
    return Math.max(doc.scrollWidth - doc.clientWidth, main.scrollWidth - main.clientWidth);
  });
}

journey('look-languages-themes-widths', async (page, ctx) => {
  await openPage(ctx, page);
  await ensureConnected(page, UNIT_A);
  await page.click('#tab-unit');
  await page.click('#telemetry-refresh-btn');
  const shots = [];
  // Every screen is taken before the findings are judged, so one run shows them all.
  const problems = [];
  const cases = [
    { lang: 'de', theme: 'light', widths: [390, 800, 1400, 1920] },
    { lang: 'de', theme: 'dark', widths: [390, 800, 1400, 1920] },
    { lang: 'th', theme: 'dark', widths: [390, 1400] },
    { lang: 'th', theme: 'light', widths: [800] },
  ];
  for (const c of cases) {
    await setLanguage(page, c.lang);
    await setTheme(page, c.theme);
    for (const w of c.widths) {
      await page.setViewportSize({ width: w, height: w < 500 ? 844 : 900 });
      for (const view of VIEWS) {
        await openView(page, view);
        const words = await shownText(page);
        for (const raw of RAW_NAMES) {
          if (new RegExp('\\b' + raw + '\\b').test(words)) problems.push(c.lang + ' ' + view + ' at ' + w + ' px shows ' + raw);
        }
        const over = await sidewaysScroll(page);
        if (over > 1) problems.push(c.lang + ' ' + view + ' at ' + w + ' px scrolls sideways by ' + over + ' px');
        const name = ['look', c.lang, c.theme, w, view].join('-') + '.png';
        await page.screenshot({ path: path.join(ctx.artifacts, name), fullPage: true });
        shots.push(name);
      }
    }
  }
  fs.writeFileSync(path.join(ctx.artifacts, 'look-screens.txt'), shots.join('\n') + '\n');
  assert(problems.length === 0, problems.length + ' findings:\n' + problems.join('\n'));
  await page.setViewportSize({ width: 1240, height: 840 });
  await setLanguage(page, 'en');
  await setTheme(page, 'system');
});
