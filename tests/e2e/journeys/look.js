// How the page looks and reads: languages with long words and another script,
// both themes, phone to wide-screen widths, the guided pairing of two units, the
// log's level filter and an automated accessibility check.
'use strict';
const fs = require('fs');
const path = require('path');
const { journey, assert, waitFor, openPage, ensureConnected, hostCall, confirmIfAsked, UNIT_A, UNIT_B } = require('../support');

const VIEWS = ['units', 'unit', 'settings', 'log', 'firmware', 'backup', 'survey'];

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
async function openView(page, view, menuShot) {
  const folded = await page.locator('#nav-toggle').isVisible();
  if (folded) {
    await page.click('#nav-toggle');
    await page.locator('#tab-' + view).waitFor({ state: 'visible' });
    if (menuShot) await page.screenshot({ path: menuShot });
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
        const menuShot = view === 'units' && w < 500 ? ['look', c.lang, c.theme, w, 'menu'].join('-') + '.png' : null;
        await openView(page, view, menuShot && path.join(ctx.artifacts, menuShot));
        if (menuShot) shots.push(menuShot);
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

journey('look-theme-follows-system', async (page, ctx) => {
  await openPage(ctx, page);
  await setTheme(page, 'system');
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await waitFor(page, (s) => document.documentElement.getAttribute('data-theme') === s, scheme);
  }
  // A choice outlasts a reload; the system no longer decides then.
  await setTheme(page, 'light');
  await page.reload();
  await page.waitForSelector('#scan-status[data-state=done]', { timeout: 30000 });
  assert(await page.evaluate(() => document.documentElement.getAttribute('data-theme')) === 'light', 'the choice is kept');
  assert((await page.inputValue('#theme-select')) === 'light', 'the menu shows the kept choice');
  await setTheme(page, 'system');
  await page.emulateMedia({ colorScheme: null });
});

journey('look-pair-two-units', async (page, ctx) => {
  await openPage(ctx, page);
  await page.click('#tab-units');
  for (const ip of [UNIT_A, UNIT_B]) await page.waitForSelector('#scan-body tr[data-ip="' + ip + '"]');
  await page.selectOption('#pair-master', UNIT_A + ':6601');
  await page.selectOption('#pair-remote', UNIT_B + ':6601');
  await page.click('#pair-start-btn');
  assert(await confirmIfAsked(page), 'pairing asks before it changes the units');
  await page.waitForSelector('#pair-result:not([hidden])', { timeout: 90000 });
  const kind = await page.getAttribute('#pair-result', 'data-kind');
  const steps = await page.$$eval('#pair-steps li', (lis) => lis.map((li) => li.dataset.step + '=' + li.dataset.state));
  await page.locator('#pair-result').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(ctx.artifacts, 'look-pairing.png'), fullPage: true });
  assert(kind === 'ok', 'pairing ends well: ' + kind + ' ' + steps.join(' ') + ' ' + (await page.textContent('#pair-result')));
  assert(steps.every((s) => s.endsWith('=ok')) && steps.some((s) => s.startsWith('attach=')), 'every step is shown done: ' + steps);
  // The page ends on the master, whose tunnel clients list the remote attached.
  assert((await page.textContent('#conn-text')).indexOf(UNIT_A) >= 0, 'connected to the master at the end');
  const remote = await hostCall(page, 'get_config');
  assert(remote && remote.success === true, 'config of the master');
  await page.click('#tab-unit');
  await page.waitForSelector('#clients-body tr[data-state="2"]');
  const row = await page.textContent('#clients-body tr[data-state="2"]');
  assert(row.indexOf(UNIT_B) >= 0, 'the master lists the remote attached: ' + row);
  await page.screenshot({ path: path.join(ctx.artifacts, 'look-pairing-master.png'), fullPage: true });
});

journey('look-log-levels', async (page, ctx) => {
  await openPage(ctx, page);
  await ensureConnected(page, UNIT_A);
  await page.click('#tab-log');
  // The simulated unit marks most lines as info, some as warnings and errors.
  await waitFor(page, () => document.querySelector('#log-console .log-line[data-level=error]') &&
      document.querySelector('#log-console .log-line[data-level=warn]') &&
      document.querySelector('#log-console .log-line[data-level=info]'), null, 30000);
  const tag = await page.textContent('#log-console .log-line:not([data-marker]) .log-unit');
  assert(tag && tag.trim() !== '', 'lines carry their unit');
  assert(await page.locator('#log-console .log-line[data-marker]').count() >= 1, 'the connect is noted among the lines');
  const shownLevels = () => page.$$eval('#log-console .log-line:not([data-marker])',
      (els) => els.filter((e) => e.offsetParent !== null).map((e) => e.dataset.level || ''));
  for (const [choice, allowed] of [['warn', ['warn', 'error']], ['error', ['error']], ['info', ['info', 'warn', 'error', '']]]) {
    await page.selectOption('#log-level', choice);
    const levels = await shownLevels();
    assert(levels.length > 0, choice + ': some lines stay');
    const wrong = levels.filter((l) => allowed.indexOf(l) < 0);
    assert(wrong.length === 0, choice + ' shows lines of level ' + wrong.join(','));
    if (choice === 'warn') await page.screenshot({ path: path.join(ctx.artifacts, 'look-log-warn.png'), fullPage: true });
  }
  await page.selectOption('#log-level', 'all');
  const all = await shownLevels();
  assert(all.indexOf('info') >= 0 && all.indexOf('error') >= 0, 'all levels again');
});

journey('look-accessibility', async (page, ctx) => {
  let axePath;
  try {
    axePath = require.resolve('axe-core/axe.min.js', { paths: [path.join(__dirname, '..')] });
  } catch (e) {
    throw new Error('axe-core is not installed in tests/e2e; run scripts/setup');
  }
  const axeSource = fs.readFileSync(axePath, 'utf8');
  await openPage(ctx, page);
  await ensureConnected(page, UNIT_A);
  // Every row's buttons say which unit they act on.
  await page.click('#tab-units');
  const unnamed = await page.$$eval('#scan-body button.connect-btn, #saved-body button', (bs) => bs.filter((b) => {
    const label = b.getAttribute('aria-label') || '';
    const shown = b.textContent.trim();
    const rowText = b.closest('tr').textContent;
    // Some word of the label beyond the button's own text names the row's unit.
    return !label.split(/\s+/).some((w) => w.length >= 3 && shown.indexOf(w) < 0 && rowText.indexOf(w) >= 0);
  }).map((b) => b.getAttribute('aria-label') || b.textContent));
  assert(unnamed.length === 0, 'row buttons that do not name their unit: ' + unnamed);
  const findings = [];
  for (const theme of ['dark', 'light']) {
    await setTheme(page, theme);
    for (const view of VIEWS) {
      await openView(page, view);
      // The page's policy refuses inline scripts; evaluating the source is no page script.
      if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(axeSource);
      const result = await page.evaluate(async () => {
        const r = await window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21aa'] } });
        return {
          passes: r.passes.length,
          serious: r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
            .map((v) => v.id + ' (' + v.impact + '): ' + v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')),
        };
      });
      assert(result.passes > 10, 'axe checked ' + view + ' (' + result.passes + ' rules passed)');
      for (const f of result.serious) findings.push(theme + ' ' + view + ': ' + f);
    }
  }
  await setTheme(page, 'system');
  assert(findings.length === 0, findings.length + ' serious findings:\n' + findings.join('\n'));
});

journey('look-permit-join-countdown', async (page, ctx) => {
  await openPage(ctx, page);
  await page.click('#tab-units');
  await page.check('#scan-body tr[data-ip="' + UNIT_A + '"] input.unit-select');
  await page.click('#join-btn');
  await page.waitForSelector('#join-countdown:not([hidden])');
  const first = Number(await page.getAttribute('#join-countdown', 'data-left'));
  assert(first > 100 && first <= 180, 'the joining period starts near 180 s: ' + first);
  assert(/\d:\d\d/.test(await page.textContent('#join-countdown')), 'the time left reads as m:ss');
  // It runs: the time left goes down while the page is open.
  await waitFor(page, (n) => Number(document.getElementById('join-countdown').dataset.left) < n, first, 10000);
  await page.uncheck('#scan-body tr[data-ip="' + UNIT_A + '"] input.unit-select');
});
