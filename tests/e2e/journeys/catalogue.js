// The firmware catalogue's address as a setting of the program: with none set
// the firmware view says so plainly and offers a local file; an address typed in
// the settings is checked by the host and kept, and "Use the default" forgets it.
'use strict';

const path = require('path');
const { UNIT_B, assert, waitFor, openPage, ensureConnected, hostCall, journey } = require('../support');

const MIRROR = 'https://mirror.example/ota.php?type=ZB';

journey('catalogue-setting', async (page, ctx) => {
  await openPage(ctx, page);
  await ensureConnected(page, UNIT_B);
  // This build names no catalogue (its default host is a placeholder).
  assert((await hostCall(page, 'get_firmware_catalogue')).usable === false, 'the build has no usable catalogue');

  await page.click('#tab-firmware');
  await page.click('#fw-check-btn');
  await waitFor(page, () => document.getElementById('fw-check-result').getAttribute('data-reason') === 'no-catalogue');
  const said = await page.textContent('#fw-check-result');
  assert(said.indexOf('No firmware catalogue is set') >= 0, 'the view says no catalogue is set: ' + said);
  assert(await page.isVisible('#fw-no-catalogue-local'), 'a local file is offered instead');
  await page.screenshot({ path: path.join(ctx.artifacts, 'firmware-no-catalogue.png'), fullPage: true });

  await page.click('#tab-settings');
  await waitFor(page, () => document.getElementById('catalogue-state').getAttribute('data-usable') === 'false');
  await page.fill('#catalogue-url', 'http://mirror.example/ota.php?type=ZB');
  await page.click('#save-catalogue-btn');
  await waitFor(page, () => document.getElementById('catalogue-result').getAttribute('data-kind') === 'error');
  assert((await page.textContent('#catalogue-result')).indexOf('508') >= 0, 'plain http to another host is refused');
  // Nor to this computer: the catalogue is fetched over https only, so such an
  // address is refused at once rather than failing at the next update.
  await page.fill('#catalogue-url', 'http://127.0.0.1:8080/ota.php?type=ZB');
  await page.click('#save-catalogue-btn');
  await waitFor(page, () => document.getElementById('catalogue-result').getAttribute('data-kind') === 'error' &&
      document.getElementById('catalogue-result').textContent.indexOf('https://') >= 0);
  assert((await hostCall(page, 'get_firmware_catalogue')).url === null, 'nothing was kept');

  await page.fill('#catalogue-url', MIRROR);
  await page.click('#save-catalogue-btn');
  await waitFor(page, () => document.getElementById('catalogue-state').getAttribute('data-usable') === 'true');
  assert((await hostCall(page, 'get_firmware_catalogue')).url === MIRROR, 'the address is kept');
  await page.screenshot({ path: path.join(ctx.artifacts, 'settings-catalogue.png'), fullPage: true });

  await page.click('#catalogue-default-btn');
  await waitFor(page, () => document.getElementById('catalogue-state').getAttribute('data-usable') === 'false');
  assert((await hostCall(page, 'get_firmware_catalogue')).url === null, 'the default is back');
});
