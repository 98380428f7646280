// Journeys of a page that shows only what is true and takes no risky step unasked:
// a unit that drops off and comes back, the firmware choice and its checks, risky
// settings and their confirmations, and results that belong to one unit.
'use strict';

const fs = require('fs');
const path = require('path');
const {
  parseArgs, UNIT_A, UNIT_B, UNIT_SLOW, assert, startProcess, makeGbl, waitFor, text, openPage,
  connectManually, hostCall, journey,
} = require('../support');

// A unit of its own for the journey that stops it: the simulator's fourth unit
// (the first three sit on unused loopback ports), so its MAC differs from the
// shared simulator's units.
const LONELY = '127.0.0.7';

function startLonelySim(ctx, extra) {
  const sim = parseArgs(process.argv.slice(2)).sim;
  return startProcess('quox-sim-lonely', sim,
      ['--unit', '127.0.0.1:0', '--unit', '127.0.0.1:0', '--unit', '127.0.0.1:0', '--unit', LONELY + ':6601',
        '--disc-port', '-1', '--log-interval', '1'].concat(extra || []),
      ctx.env, (l) => l.indexOf('"ready"') >= 0);
}

function stopped(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
  });
}

async function shot(page, ctx, name) {
  await page.screenshot({ path: path.join(ctx.artifacts, 'truth-' + name + '.png'), fullPage: true });
}

async function pickFile(page, file) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#fw-local-btn')]);
  await chooser.setFiles(file);
}

async function dialogOpen(page) {
  await page.waitForSelector('#confirm-dialog[open]');
}

async function cancelDialog(page) {
  await page.click('#confirm-cancel');
  await page.waitForSelector('#confirm-dialog:not([open])', { state: 'attached' });
}

async function fieldError(page, id) {
  return page.evaluate((i) => document.getElementById(i + '-error').getAttribute('data-key'), id);
}

/// Waits until the host has judged the form (the page asks check_settings as
/// the user types and before it sends).
async function judged(page, formId) {
  await waitFor(page, (f) => document.getElementById(f).getAttribute('data-checking') !== 'true', formId);
}

/// Waits until the field shows the error `key` (null: none).
async function expectFieldError(page, id, key) {
  try {
    await waitFor(page, ([i, k]) => document.getElementById(i + '-error').getAttribute('data-key') === k, [id, key], 5000);
  } catch (e) {
    throw new Error(id + ' shows ' + (await fieldError(page, id)) + ', not ' + key);
  }
}

journey('truth-unit-drops-and-returns', async (page, ctx) => {
  let sim = await startLonelySim(ctx);
  try {
    await openPage(ctx, page);
    await connectManually(page, LONELY);
    await page.click('#tab-unit');
    const firmware = (await text(page, '#view-unit dd[data-key="firmware_version"]')).trim();
    assert(firmware !== '', 'the unit shows its firmware');

    // The unit goes away (switched off, cable pulled): the header says so within
    // a few seconds and the values stay, greyed, rather than pretending.
    await stopped(sim.child);
    await page.waitForSelector('#conn-indicator[data-state=lost]', { timeout: 30000 });
    assert(/Connection lost/.test(await text(page, '#conn-text')), 'header: ' + (await text(page, '#conn-text')));
    await page.waitForSelector('body[data-stale=true]');
    await page.waitForSelector('#lost-banner', { state: 'visible' });
    assert((await text(page, '#view-unit dd[data-key="firmware_version"]')).trim() === firmware,
        'the last known values stay in sight');
    await shot(page, ctx, 'unit-lost');

    // It comes back: the page reconnects by itself and reloads what it shows.
    sim = await startLonelySim(ctx);
    await page.waitForSelector('#conn-indicator[data-state=on]', { timeout: 60000 });
    await page.waitForSelector('body[data-stale=false]');
    await page.waitForSelector('#unit-result[data-kind=ok]');
    await page.waitForSelector('#lost-banner', { state: 'hidden' });
    assert((await text(page, '#view-unit dd[data-key="firmware_version"]')).trim() === firmware, 'status reloaded');
    await waitFor(page, () => document.querySelectorAll('#group-telemetry dd').length > 0);
    await shot(page, ctx, 'unit-back');

    // Gone again, and the user stops waiting: the page lets the unit go.
    await stopped(sim.child);
    await page.waitForSelector('#conn-indicator[data-state=lost]', { timeout: 30000 });
    await page.click('#lost-cancel-btn');
    await page.waitForSelector('body[data-connected=false]');
    await page.waitForSelector('#conn-indicator[data-state=off]');
    const st = await hostCall(page, 'get_status');
    assert(st.success === false && /\[Error 101\]/.test(st.error), 'the host let the unit go: ' + JSON.stringify(st));
  } finally {
    await stopped(sim.child);
  }
});

journey('truth-firmware-choice', async (page, ctx) => {
  const html = path.join(ctx.work, 'login-page.gbl');
  fs.writeFileSync(html, '<html>login</html>');
  const older = path.join(ctx.work, 'older-firmware.gbl');
  fs.writeFileSync(older, makeGbl(8 * 1024, '1.0.5'));

  await openPage(ctx, page);
  await connectManually(page, UNIT_B);
  await page.click('#tab-firmware');
  // Nothing chosen, nothing to flash; how another unit's update ended is not shown.
  assert(await page.isDisabled('#fw-start-btn'), 'update is disabled until an image is chosen');
  assert((await page.getAttribute('#ota-state', 'data-phase')) === 'idle', 'no update state of another unit');
  const installed = (await text(page, '#fw-installed')).trim();
  assert(/\d+\.\d+\.\d+/.test(installed), 'the installed version is shown: ' + installed);

  // A web page saved under a firmware name is refused the moment it is picked.
  await pickFile(page, html);
  await page.waitForSelector('#fw-local-result[data-verdict=refused][data-kind=error]');
  assert(await page.isDisabled('#fw-local-choose'), 'a refused file cannot be chosen');
  assert(await page.isDisabled('#fw-start-btn'), 'update stays disabled for a refused file');
  const shown = await page.evaluate(() => document.body.innerText);
  assert(!/\/\S*login-page\.gbl/.test(shown), 'no file path in the page');
  await shot(page, ctx, 'html-file-refused');

  // An older image: version and relation shown, and two separate yeses needed.
  await pickFile(page, older);
  await page.waitForSelector('#fw-local-result[data-verdict=ok]');
  await page.waitForSelector('#fw-local-list .fw-item[data-relation=older]');
  assert((await text(page, '#fw-local-list .fw-version')).trim() === '1.0.5', 'the file version is shown');
  await page.waitForSelector('#fw-start-btn:not([disabled])');
  await page.click('#fw-start-btn');
  await dialogOpen(page);
  assert(/1\.0\.5/.test(await text(page, '#confirm-extra')), 'the first question names the versions');
  await page.click('#confirm-ok');
  await page.waitForSelector('#confirm-dialog[open]');
  assert(/older/i.test(await text(page, '#confirm-title')), 'a second question for the downgrade');
  await shot(page, ctx, 'downgrade-second-confirm');
  await cancelDialog(page);
  const ota = await hostCall(page, 'get_ota_progress');
  assert(ota.in_progress === false && ota.stage.indexOf('older-firmware') < 0, 'nothing was flashed: ' + JSON.stringify(ota));

  // A catalogue that cannot be reached (nothing listens on this loopback port): a
  // short line, the detail behind a toggle.
  const set = await hostCall(page, 'set_firmware_catalogue', 'https://127.0.0.1:9/ota.php?type=ZB');
  assert(set.success === true, 'catalogue address taken: ' + JSON.stringify(set));
  await page.click('#fw-check-btn');
  await page.waitForSelector('#fw-check-result[data-kind=error]', { timeout: 60000 });
  const line = (await text(page, '#fw-check-result .result-text')).trim();
  assert(line.length < 140 && line.indexOf('http') < 0 && line.indexOf('[Error') < 0, 'short catalogue error: ' + line);
  assert(await page.locator('#fw-check-result details.result-detail').count() === 1, 'the detail is behind a toggle');
  await hostCall(page, 'set_firmware_catalogue', '');

  // Another unit: the file chosen for this one is gone.
  await connectManually(page, UNIT_A);
  await page.click('#tab-firmware');
  assert(await page.locator('#fw-local-list .fw-item').count() === 0, 'the local file belongs to the other unit');
  assert(await page.isHidden('#fw-local-result'), 'the file verdict belongs to the other unit');
  assert(await page.isHidden('#fw-check-result'), 'the catalogue result belongs to the other unit');
  assert(await page.isDisabled('#fw-start-btn'), 'nothing chosen for this unit');
});

journey('truth-risky-settings', async (page, ctx) => {
  await openPage(ctx, page);
  await connectManually(page, UNIT_SLOW);
  await page.click('#tab-settings');

  // Coordinator to router drops the Zigbee network: asked first, and cancelled.
  const before = await hostCall(page, 'get_status');
  assert(before.status.role_name === 'COORDINATOR', 'the unit starts as coordinator: ' + before.status.role_name);
  await page.check('#role-router');
  await page.click('#save-role-btn');
  await dialogOpen(page);
  assert(/network/i.test(await text(page, '#confirm-extra')), 'the consequence is named');
  await shot(page, ctx, 'role-confirm');
  await cancelDialog(page);
  assert((await hostCall(page, 'get_status')).status.role_name === 'COORDINATOR', 'nothing was sent');
  assert(await page.isChecked('#role-coordinator'), 'the form shows the role the unit has, not the one declined');

  // Clearing the master address and changing the bridge mode are asked too.
  await page.click('#reset-target-btn');
  await dialogOpen(page);
  await cancelDialog(page);
  await page.check(before.status.bridge_mode === 1 ? '#mode-master' : '#mode-remote');
  if (await page.isEnabled('#auto-discover')) await page.check('#auto-discover');
  await page.click('#save-mode-btn');
  await dialogOpen(page);
  await cancelDialog(page);
  assert(await page.isChecked(before.status.bridge_mode === 1 ? '#mode-remote' : '#mode-master'), 'the declined mode is taken back');

  // DHCP to static starts from the current lease, without errors before typing.
  await page.selectOption('#ip-mode', 'DHCP');
  await page.selectOption('#ip-mode', 'STATIC');
  await judged(page, 'form-network');
  assert((await page.inputValue('#net-ip')) === UNIT_SLOW, 'address prefilled: ' + (await page.inputValue('#net-ip')));
  for (const id of ['net-ip', 'net-netmask', 'net-gateway', 'net-dns']) {
    assert(!(await fieldError(page, id)), id + ' shows no error before typing');
  }
  // A gateway outside the subnet and DNS 0.0.0.0 are caught inline and not sent:
  // the host's rules, the same the command line applies.
  await page.fill('#net-netmask', '255.255.255.0');
  await page.fill('#net-gateway', '192.168.1.1');
  await page.fill('#net-dns', '0.0.0.0');
  await expectFieldError(page, 'net-gateway', 'err.gateway_subnet');
  await expectFieldError(page, 'net-dns', 'err.dns_unusable');
  await page.fill('#net-ip', '10.77.0.255');
  await expectFieldError(page, 'net-ip', 'err.ip_broadcast');
  await page.fill('#net-netmask', '255.255.255.255');
  await expectFieldError(page, 'net-netmask', 'err.netmask_size');
  await page.fill('#net-netmask', '255.255.255.0');
  await page.click('#save-network-btn');
  await judged(page, 'form-network');
  assert(!(await page.locator('#confirm-dialog[open]').count()), 'an inconsistent form is not offered for sending');
  assert(await page.isHidden('#network-result'), 'nothing was sent');
  await shot(page, ctx, 'ip-errors');

  // Hostnames follow the host-name rules.
  for (const [name, key] of [['', 'err.hostname_empty'], ['hall bridge_1', 'err.hostname_chars'], ['-hall', 'err.hostname_hyphen']]) {
    await page.fill('#hostname-input', name);
    await expectFieldError(page, 'hostname', key);
  }
  await page.click('#save-hostname-btn');
  await judged(page, 'form-hostname');
  assert(await page.isHidden('#hostname-result'), 'an invalid hostname is not sent');

  // A new address, confirmed: the page offers to follow the unit there.
  await page.fill('#net-ip', '10.77.0.44');
  await page.fill('#net-gateway', '10.77.0.1');
  await page.fill('#net-dns', '10.77.0.1');
  await page.click('#save-network-btn');
  await dialogOpen(page);
  assert(/10\.77\.0\.44/.test(await text(page, '#confirm-extra')), 'the new address is named');
  assert(!/10\.77\.0\.0\/24/.test(await text(page, '#confirm-extra')), 'inside this computer\'s network: no word of reach');
  await page.click('#confirm-ok');
  await page.waitForSelector('#network-result[data-kind=ok] #reconnect-new-btn');
  await shot(page, ctx, 'address-changed');
});

journey('truth-asks-tx-power-and-reach', async (page, ctx) => {
  await openPage(ctx, page);
  await connectManually(page, UNIT_B);
  await page.click('#tab-settings');
  const before = (await hostCall(page, 'get_config')).config;

  // Above 20 dBm: asked, naming the unit and the value; declined, nothing is sent.
  await page.fill('#tx-power-number', '25');
  await expectFieldError(page, 'tx-power', null);
  await page.click('#save-tx-btn');
  await dialogOpen(page);
  const txText = await text(page, '#confirm-dialog');
  assert(/25 dBm/.test(txText) && /20 dBm/.test(txText), 'the question names the power and the limit: ' + txText);
  assert(txText.indexOf(UNIT_B) >= 0, 'the question names the unit: ' + txText);
  await cancelDialog(page);
  assert(await page.isHidden('#tx-result'), 'no result claims a change');
  assert((await hostCall(page, 'get_config')).config.tx_power_dbm === before.tx_power_dbm, 'nothing was sent');
  // Agreed: it is sent.
  await page.click('#save-tx-btn');
  await dialogOpen(page);
  await page.click('#confirm-ok');
  await page.waitForSelector('#tx-result[data-kind=ok]');
  assert((await hostCall(page, 'get_config')).config.tx_power_dbm === 25, 'sent after agreeing');
  // 20 dBm is asked of nobody; 31 is refused inline.
  await page.fill('#tx-power-number', '20');
  await page.click('#save-tx-btn');
  await waitFor(page, async () => (await window.quox.call('get_config')).config.tx_power_dbm === 20);
  assert(!(await page.locator('#confirm-dialog[open]').count()), '20 dBm needs no question');
  await page.fill('#tx-power-number', '31');
  await expectFieldError(page, 'tx-power', 'err.tx_range');

  // A static address outside this computer's network (10.77.0.0/24): a warning
  // that names the address and the networks, and nothing is sent unless agreed.
  await page.selectOption('#ip-mode', 'STATIC');
  await page.fill('#net-ip', '192.168.50.20');
  await page.fill('#net-netmask', '255.255.255.0');
  await page.fill('#net-gateway', '192.168.50.1');
  await page.fill('#net-dns', '192.168.50.1');
  await judged(page, 'form-network');
  await page.click('#save-network-btn');
  await dialogOpen(page);
  const reach = await text(page, '#confirm-extra');
  assert(/192\.168\.50\.20/.test(reach) && /10\.77\.0\.0\/24/.test(reach), 'the warning names the address and this computer\'s network: ' + reach);
  // How it reads: German, both themes, phone and wide screen.
  await page.selectOption('#lang-select', 'de');
  for (const theme of ['light', 'dark']) {
    await page.selectOption('#theme-select', theme);
    for (const width of [390, 1400]) {
      await page.setViewportSize({ width, height: width < 500 ? 844 : 900 });
      await page.screenshot({ path: path.join(ctx.artifacts, 'truth-reach-de-' + theme + '-' + width + '.png') });
    }
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.selectOption('#theme-select', 'system');
  await page.selectOption('#lang-select', 'en');
  await cancelDialog(page);
  assert(await page.isHidden('#network-result'), 'no result claims a change');
  assert((await hostCall(page, 'get_config')).config.static_ip === before.static_ip, 'nothing was sent');
  // The TX power question in German too.
  await page.selectOption('#lang-select', 'de');
  await page.fill('#tx-power-number', '28');
  await page.click('#save-tx-btn');
  await dialogOpen(page);
  for (const theme of ['light', 'dark']) {
    await page.selectOption('#theme-select', theme);
    for (const width of [390, 1400]) {
      await page.setViewportSize({ width, height: width < 500 ? 844 : 900 });
      await page.screenshot({ path: path.join(ctx.artifacts, 'truth-tx-de-' + theme + '-' + width + '.png') });
    }
  }
  await cancelDialog(page);
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.selectOption('#theme-select', 'system');
  await page.selectOption('#lang-select', 'en');
});

journey('truth-address-box-suggests', async (page, ctx) => {
  await openPage(ctx, page);
  await page.click('#tab-units');
  // The suggestion is a placeholder: what the user types stands alone.
  assert((await page.inputValue('#manual-host')) === '', 'the box holds no value of its own');
  const hint = await page.getAttribute('#manual-host', 'placeholder');
  assert(/^10\.77\.0\./.test(hint || ''), 'the placeholder suggests this network: ' + hint);
  await page.type('#manual-host', '127.0.0.1');
  assert((await page.inputValue('#manual-host')) === '127.0.0.1', 'typed text is not appended to a prefix');
  await page.fill('#manual-host', '');
});

journey('truth-results-per-unit', async (page, ctx) => {
  await openPage(ctx, page);
  await connectManually(page, UNIT_A);
  await page.click('#tab-settings');
  await page.fill('#tx-power-number', '5');
  await page.click('#save-tx-btn');
  await page.waitForSelector('#tx-result[data-kind=ok] .result-time');
  const english = (await text(page, '#tx-result .result-text')).trim();
  // Results follow the language.
  await page.selectOption('#lang-select', 'de');
  await waitFor(page, (en) => document.querySelector('#tx-result .result-text').textContent.trim() !== en, english);
  await page.selectOption('#lang-select', 'en');
  await waitFor(page, (en) => document.querySelector('#tx-result .result-text').textContent.trim() === en, english);
  await page.click('#tab-unit');
  await page.click('#ping-btn');
  await page.waitForSelector('#unit-result[data-kind=ok]');

  // Another unit: nothing said about the first one stays.
  await connectManually(page, UNIT_B);
  assert(await page.isHidden('#unit-result'), 'the ping result belonged to the other unit');
  await page.click('#tab-settings');
  assert(await page.isHidden('#tx-result'), 'the TX power result belonged to the other unit');

  // A failed connection: a hint once, the code in small print, no toast.
  await page.click('#tab-units');
  await page.fill('#manual-host', '127.0.0.9');
  await page.fill('#manual-port', '6601');
  await page.click('#manual-connect-btn');
  await page.waitForSelector('#connect-error[data-hint]:not([hidden])');
  assert((await page.getAttribute('#connect-error', 'data-hint')) === 'hint.refused', 'refused hint');
  assert(/\[Error 102\]/.test(await text(page, '#connect-error .error-code')), 'code in small print');
  assert(!/\[Error 102\]/.test(await text(page, '#connect-error .result-text')), 'the hint is words, not the code');
  const toast = await page.evaluate(() => { const el = document.getElementById('toast'); return el.hidden ? '' : el.textContent; });
  assert(toast.indexOf('[Error 102]') < 0, 'no toast repeats the error: ' + toast);
  // The unit already connected stays connected.
  await page.waitForSelector('#conn-indicator[data-state=on]');
  await shot(page, ctx, 'connect-hint');
});

journey('truth-flash-reports-version', async (page, ctx) => {
  const newer = path.join(ctx.work, 'newer-firmware.gbl');
  fs.writeFileSync(newer, makeGbl(16 * 1024, '2.6.0'));
  await openPage(ctx, page);
  await connectManually(page, UNIT_B);
  await page.click('#tab-firmware');
  await pickFile(page, newer);
  await page.waitForSelector('#fw-local-list .fw-item[data-relation=newer]');
  await page.click('#fw-start-btn');
  await dialogOpen(page);
  await page.click('#confirm-ok');
  // A newer image needs no second question; the unit reboots into it and the
  // page waits for it under "Restarting", then says what it runs now.
  await page.waitForSelector('#ota-state[data-phase=done]', { timeout: 90000 });
  await page.waitForSelector('#conn-indicator[data-state=busy]');
  assert(/Restarting/.test(await text(page, '#conn-text')), 'header while the unit reboots: ' + (await text(page, '#conn-text')));
  await shot(page, ctx, 'flash-rebooting');
  await page.waitForSelector('#conn-indicator[data-state=on]', { timeout: 60000 });
  await waitFor(page, () => /2\.6\.0/.test(document.querySelector('#ota-result .result-text').textContent));
  await page.click('#tab-unit');
  assert((await text(page, '#view-unit dd[data-key="firmware_version"]')).trim() === '2.6.0', 'the unit view shows the new version');
  // Every list that shows this unit shows the new version.
  await page.click('#tab-units');
  await waitFor(page, (ip) => /2\.6\.0/.test(document.querySelector('#saved-body tr[data-ip="' + ip + '"]').textContent), UNIT_B);
  await waitFor(page, (ip) => /2\.6\.0/.test(document.querySelector('#scan-body tr[data-ip="' + ip + '"]').textContent), UNIT_B);
  await shot(page, ctx, 'one-truth-after-flash');
});

journey('truth-recovery-says-what-to-do', async (page, ctx) => {
  const sim = await startLonelySim(ctx, ['--recovery', '--peer', '10.77.0.50']);
  try {
    await openPage(ctx, page);
    await connectManually(page, LONELY);
    await page.waitForSelector('#conn-indicator[data-state=recovery]');
    await page.click('#tab-unit');
    await page.waitForSelector('#recovery-banner', { state: 'visible' });
    // Tunnel-peer actions need the Zigbee stack the recovery image lacks.
    await page.click('#tab-settings');
    for (const id of ['#peer-steer-btn', '#peer-reset-btn']) {
      assert(await page.isDisabled(id), id + ' is disabled in recovery');
      assert(((await page.getAttribute(id, 'title')) || '').length > 0, id + ' says why');
    }
    assert(await page.isVisible('#peer-recovery-note'), 'the reason is shown beside the buttons');
    await shot(page, ctx, 'recovery-settings');
    // The banner leads to the way out.
    await page.click('#recovery-fw-btn');
    await page.waitForSelector('body[data-view=firmware]');
    // Before the flash the page says what the unit needs.
    await pickFile(page, ctx.firmware);
    await page.waitForSelector('#fw-start-btn:not([disabled])');
    await page.click('#fw-start-btn');
    await dialogOpen(page);
    const warnings = await text(page, '#confirm-extra');
    assert(/recovery firmware/.test(warnings) && /Zigbee host/.test(warnings), 'the warnings: ' + warnings);
    await shot(page, ctx, 'recovery-to-firmware');
    await cancelDialog(page);
  } finally {
    await stopped(sim.child);
  }
});
