// The program serving the page (quox-config --serve) stops, then starts again on
// the same address, under an open page connected to a unit. The page must say
// that the program went away, never that the unit does not answer (a user would
// power-cycle a healthy unit for it), and what to do: start it again, open the
// new address with its new token.
'use strict';
const path = require('path');
const { journey, assert, waitFor, startProcess, connectManually, UNIT_A } = require('../support');

async function setTheme(page, choice) {
  await page.selectOption('#theme-select', choice);
  await waitFor(page, (c) => document.documentElement.getAttribute('data-theme') === c, choice);
}

/// Screenshots of the page as it is, in both themes, wide and phone-narrow.
async function shots(page, ctx, name) {
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme);
    for (const width of [1240, 390]) {
      await page.setViewportSize({ width, height: width < 500 ? 844 : 840 });
      await page.screenshot({ path: path.join(ctx.artifacts, ['server-gone', name, theme, width].join('-') + '.png') });
    }
  }
  await page.setViewportSize({ width: 1240, height: 840 });
}

/// What the header and banners say now.
function said(page) {
  return page.evaluate(() => ({
    indicator: document.getElementById('conn-indicator').dataset.state,
    header: document.getElementById('conn-text').textContent,
    host: document.getElementById('host-banner').hidden ? null : document.getElementById('host-banner').dataset.state,
    hostText: document.getElementById('host-text').textContent,
    lost: !document.getElementById('lost-banner').hidden,
    unitResult: document.getElementById('unit-result').textContent,
  }));
}

journey('server-gone', async (page, ctx) => {
  const settings = path.join(ctx.work, 'server-gone-settings.json');
  const serve = (name, bind) => startProcess(name, ctx.configBin,
      ['--serve', '--bind', bind, '--settings', settings], ctx.env, (l) => /\?token=/.test(l));
  const first = await serve('quox-config-first', '127.0.0.1:0');
  let second = null;
  try {
    const url = first.line.match(/(http:\/\/\S+)/)[1];
    const port = url.match(/:(\d+)\//)[1];
    const res = await page.goto(url);
    assert(res.status() === 200, 'page answered ' + res.status());
    await page.waitForSelector('#scan-status[data-state=done]', { timeout: 30000 });
    await connectManually(page, UNIT_A);
    // A long-word language for the look; the texts must fit in both widths.
    await page.selectOption('#lang-select', 'de');
    await waitFor(page, () => document.documentElement.lang === 'de');

    // The program stops under the open page.
    first.child.kill('SIGTERM');
    await waitFor(page, () => document.getElementById('host-banner').dataset.state === 'stopped' &&
        !document.getElementById('host-banner').hidden, null, 20000);
    let now = await said(page);
    assert(now.indicator === 'gone', 'the header names the program, not the unit: ' + JSON.stringify(now));
    assert(!now.lost, 'no "does not answer" wait for the unit: ' + JSON.stringify(now));
    assert(now.hostText.indexOf('quox-config --serve') >= 0, 'it says what to start again: ' + now.hostText);
    assert(now.header.indexOf(UNIT_A) < 0, 'the header does not speak of the unit: ' + now.header);
    await shots(page, ctx, 'stopped');

    // It starts again on the same address, with a new token: the page tells that
    // apart too, and still never blames the unit (several probes have passed).
    second = await serve('quox-config-second', '127.0.0.1:' + port);
    await waitFor(page, () => document.getElementById('host-banner').dataset.state === 'restarted', null, 30000);
    now = await said(page);
    assert(now.indicator === 'gone' && !now.lost, 'still about the program: ' + JSON.stringify(now));
    assert(now.unitResult.indexOf(UNIT_A) < 0, 'no result line about the unit: ' + now.unitResult);
    await shots(page, ctx, 'restarted');

    // The new address works, and the page is whole again.
    const fresh = second.line.match(/(http:\/\/\S+)/)[1];
    assert(fresh !== url, 'a new start has a new token');
    const again = await page.goto(fresh);
    assert(again.status() === 200, 'the new address answered ' + again.status());
    await page.waitForSelector('#scan-status[data-state=done]', { timeout: 30000 });
    now = await said(page);
    assert(now.host === null && now.indicator !== 'gone', 'nothing left of the outage: ' + JSON.stringify(now));
    await page.selectOption('#lang-select', 'en');
  } finally {
    first.child.kill('SIGTERM');
    if (second) second.child.kill('SIGTERM');
  }
});
