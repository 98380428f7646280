// The page loads the modules of the first views at start and those of backup
// and survey the first time they are shown. A view whose module does not arrive leaves
// the page on the view it shows, says so, and comes the next time it is asked for.
'use strict';
const { journey, assert, waitFor, openPage } = require('../support');

journey('views-on-first-use', async (page, ctx) => {
  let refused = 0;
  await page.route(/\/js\/views\/survey\.js/, (route) => (refused++ === 0 ? route.abort() : route.continue()));
  await openPage(ctx, page);
  const fetched = () => page.evaluate(() => performance.getEntriesByType('resource')
    .map((e) => new URL(e.name).pathname).filter((p) => p.indexOf('/js/views/') >= 0));
  const atStart = await fetched();
  for (const later of ['backup', 'survey']) {
    assert(!atStart.some((p) => p.endsWith('/' + later + '.js')), later + ' view fetched at start: ' + atStart.join(' '));
  }

  await page.click('#tab-settings');
  await waitFor(page, () => document.body.dataset.view === 'settings' && !document.getElementById('view-settings').hidden);

  await page.click('#tab-survey');
  await waitFor(page, () => !document.getElementById('toast').hidden &&
      document.getElementById('toast').dataset.kind === 'error');
  assert(refused === 1, 'the survey module was asked for ' + refused + ' times');
  assert(await page.evaluate(() => document.body.dataset.view) === 'settings', 'the page stays on the view it showed');

  await page.click('#tab-survey');
  await waitFor(page, () => document.body.dataset.view === 'survey' && !document.getElementById('view-survey').hidden);
  assert(await page.isEnabled('#tab-units'), 'the tabs still work');
  await page.click('#tab-units');
  await waitFor(page, () => document.body.dataset.view === 'units');
});
