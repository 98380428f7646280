// Journeys of the steps that can end a Zigbee network, erase a unit or take it
// out of reach: pairing asks first and names what each unit loses, and never
// offers one unit as both ends; a restore says whose backup it is and what its
// address meets; peer actions need a peer and name it; a failed connection to a
// unit's new address is said where the user asked for it.
// Each journey starts three simulated units of its own (10.77.0.5-7) and stops
// them at its end.
'use strict';

const fs = require('fs');
const path = require('path');
const {
  parseArgs, assert, startProcess, waitFor, openPage, connectManually, hostCall, journey,
} = require('../support');

const MASTER = '10.77.0.5';
const REMOTE = '10.77.0.6';
const LONE = '10.77.0.7'; // never paired: it has no tunnel peer

/// The paired pair on a simulator with tunnels, and the lone unit on one of its
/// own without them (so nothing ever attaches to it).
async function startUnits(ctx) {
  const sim = parseArgs(process.argv.slice(2)).sim;
  const pair = await startProcess('quox-sim-risky', sim,
      ['--unit', MASTER, '--unit', REMOTE, '--first-identity', '7', '--disc-bind', '0.0.0.0', '--tunnels',
        '--log-interval', '1'], ctx.env, (l) => l.indexOf('"ready"') >= 0);
  const lone = await startProcess('quox-sim-risky-lone', sim,
      ['--unit', LONE, '--first-identity', '9', '--disc-bind', '0.0.0.0', '--log-interval', '1'], ctx.env,
      (l) => l.indexOf('"ready"') >= 0);
  return [pair.child, lone.child];
}

/// Stops simulators and waits until they are gone, so the next journey can take
/// their addresses again.
function stopped(children) {
  return Promise.all(children.map((child) => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
  })));
}

/// Shows a view the way a user reaches it at the current width: through the
/// menu when the side bar is folded away.
async function openView(page, view) {
  if (await page.locator('#nav-toggle').isVisible()) {
    await page.click('#nav-toggle');
    await page.locator('#tab-' + view).waitFor({ state: 'visible' });
  }
  await page.click('#tab-' + view);
  await waitFor(page, (v) => document.body.dataset.view === v, view);
}

async function rescan(page, ips) {
  await page.click('#tab-units');
  await page.click('#scan-btn');
  await page.waitForSelector('#scan-status[data-state=done]', { timeout: 30000 });
  for (const ip of ips) await page.waitForSelector('#scan-body tr[data-ip="' + ip + '"]');
}

async function dialog(page) {
  await page.waitForSelector('#confirm-dialog[open]');
  return {
    title: await page.textContent('#confirm-title'),
    text: await page.textContent('#confirm-text'),
    extra: await page.$$eval('#confirm-extra li', (lis) => lis.map((li) => li.textContent)),
  };
}

async function answer(page, ok) {
  await page.click(ok ? '#confirm-ok' : '#confirm-cancel');
  await page.waitForSelector('#confirm-dialog:not([open])', { state: 'attached' });
}

/// A text of the page's current language, as the page itself would say it.
function pageText(page, key, params) {
  return page.evaluate(([k, p]) => window.QuoxI18n.t(document.documentElement.lang, k, p), [key, params || {}]);
}

async function setLook(page, lang, theme) {
  await page.selectOption('#lang-select', lang);
  await waitFor(page, (c) => document.documentElement.lang === c, lang);
  await page.selectOption('#theme-select', theme);
  await waitFor(page, (c) => document.documentElement.getAttribute('data-theme') === c, theme);
}

/// Screenshots of what `open` brings up, in German, in both themes, narrow and
/// wide; `close` puts the page back between them.
async function shots(page, ctx, name, open, close) {
  for (const theme of ['light', 'dark']) {
    await setLook(page, 'de', theme);
    for (const width of [390, 1400]) {
      await page.setViewportSize({ width, height: width < 500 ? 844 : 900 });
      await open();
      await page.screenshot({ path: path.join(ctx.artifacts, ['risky', name, 'de', theme, width].join('-') + '.png'),
        fullPage: true });
      await close();
    }
  }
  await page.setViewportSize({ width: 1240, height: 840 });
  await setLook(page, 'en', 'light');
}

async function bridgeMode(page) {
  const st = await hostCall(page, 'get_status');
  assert(st && st.success === true, 'status: ' + JSON.stringify(st));
  return st.status.bridge_mode_name;
}

journey('risky-pairing-asks-and-never-pairs-a-unit-with-itself', async (page, ctx) => {
  const sim = await startUnits(ctx);
  try {
    await openPage(ctx, page);
    await rescan(page, [MASTER, REMOTE, LONE]);
    // The unit the scan lists as master runs its own network (made so, should the
    // simulator's announce say otherwise), the other is a remote.
    const listed = await hostCall(page, 'get_cached_devices');
    const net = listed.filter((d) => d.ip === MASTER || d.ip === REMOTE).find((d) => d.bridge_mode_name === 'MASTER').ip;
    const plain = net === MASTER ? REMOTE : MASTER;
    await connectManually(page, plain);
    assert((await hostCall(page, 'save_config', 1, null, false)).success === true, 'made a remote');
    await connectManually(page, net);
    assert((await hostCall(page, 'save_config', 0, null, false)).success === true, 'made a master');
    await page.click('#tab-units');
    await page.locator('#pair-card').scrollIntoViewIfNeeded();

    // The form never holds one unit at both ends: the master's own entry cannot
    // be picked as the remote, and choosing the remote as master moves the remote.
    const values = () => page.evaluate(() => [document.getElementById('pair-master').value,
      document.getElementById('pair-remote').value]);
    let [m, r] = await values();
    assert(m !== r, 'the form starts with two units: ' + m + ' / ' + r);
    await page.selectOption('#pair-master', plain + ':6601');
    [m, r] = await values();
    assert(m === plain + ':6601' && r !== m, 'the remote moved off the new master: ' + r);
    const disabled = await page.$$eval('#pair-remote option', (os) => os.filter((o) => o.disabled).map((o) => o.value));
    assert(disabled.length === 1 && disabled[0] === plain + ':6601', 'the master is not offered as remote: ' + disabled);

    // Making the master a remote ends its network: the question names it, its
    // address and that loss; cancelled, nothing happens.
    await page.selectOption('#pair-remote', net + ':6601');
    await page.click('#pair-start-btn');
    const asked = await dialog(page);
    const masterLabel = await page.$eval('#pair-remote', (s) => s.options[s.selectedIndex].textContent);
    const loses = await pageText(page, 'pair.loses_network', { unit: masterLabel });
    assert(asked.extra.indexOf(loses) >= 0, 'the loss is named: ' + JSON.stringify(asked.extra));
    assert(asked.extra.every((l) => l.indexOf('10.77.0.') >= 0), 'every line names its unit: ' + asked.extra);
    assert(asked.text.indexOf(net) >= 0 && asked.text.indexOf(plain) >= 0, 'both units named: ' + asked.text);
    await answer(page, false);
    await shots(page, ctx, 'pair-question', async () => {
      await openView(page, 'units');
      await page.locator('#pair-card').scrollIntoViewIfNeeded();
      await page.click('#pair-start-btn');
      await dialog(page);
    }, async () => answer(page, false));
    await page.waitForSelector('#pair-result[data-kind=info]');
    assert((await page.$$('#pair-steps li')).length === 0, 'no step ran');
    assert(await bridgeMode(page) === 'MASTER', 'the master kept its network');

    // The main path: asked, agreed, paired.
    await page.selectOption('#pair-master', net + ':6601');
    await page.selectOption('#pair-remote', plain + ':6601');
    await page.click('#pair-start-btn');
    const agreed = await dialog(page);
    assert(agreed.extra.length === 1 && agreed.extra[0].indexOf(plain) >= 0, 'the remote is named: ' + agreed.extra);
    await answer(page, true);
    await page.waitForSelector('#pair-result:not([hidden])', { timeout: 90000 });
    await page.waitForSelector('#pair-result[data-kind=ok]', { timeout: 90000 });
    await page.locator('#pair-result').scrollIntoViewIfNeeded();
    await shots(page, ctx, 'pair-done', async () => {
      await openView(page, 'units');
      await page.locator('#pair-result').scrollIntoViewIfNeeded();
    }, async () => {});
  } finally {
    await stopped(sim);
  }
});

journey('risky-leave-names-every-unit-and-what-it-loses', async (page, ctx) => {
  const sim = await startUnits(ctx);
  try {
    await openPage(ctx, page);
    await rescan(page, [MASTER, REMOTE, LONE]);
    const units = [MASTER, REMOTE, LONE];
    for (const ip of units) await page.check('#scan-body tr[data-ip="' + ip + '"] input.unit-select');
    const devices = await hostCall(page, 'get_cached_devices');
    const coordinators = devices.filter((d) => units.indexOf(d.ip) >= 0 && d.role_name === 'COORDINATOR');
    assert(coordinators.length > 0, 'the journey includes a coordinator');
    await page.click('#leave-btn');
    const asked = await dialog(page);
    await page.screenshot({ path: path.join(ctx.artifacts, 'risky-leave-question.png') });
    assert(asked.extra.length === units.length, 'one line per unit: ' + JSON.stringify(asked.extra));
    for (const ip of units) {
      assert(asked.extra.some((line) => line.indexOf('(' + ip + ')') >= 0), ip + ' is named: ' + JSON.stringify(asked.extra));
    }
    for (const d of coordinators) {
      const said = await pageText(page, 'confirm.leave_unit_coordinator', { unit: d.hostname || d.model || d.ip, ip: d.ip });
      assert(asked.extra.indexOf(said) >= 0, 'a coordinator is told its network ends: ' + JSON.stringify(asked.extra));
    }
    await answer(page, false);
    assert((await page.$$('#action-results li')).length === 0, 'nothing was sent after Cancel');
  } finally {
    await stopped(sim);
  }
});

journey('risky-peer-actions-need-a-peer-and-name-it', async (page, ctx) => {
  const sim = await startUnits(ctx);
  try {
    await openPage(ctx, page);
    // A unit alone: no peer to act on, and the page says so.
    await connectManually(page, LONE);
    await page.click('#tab-settings');
    await page.waitForSelector('#peer-reset-btn[data-blocked=no-peer]');
    assert(await page.isDisabled('#peer-reset-btn') && await page.isDisabled('#peer-steer-btn'), 'peer actions off');
    assert(await page.locator('#peer-none-note').isVisible(), 'the reason is shown');

    // A paired unit: the factory reset of its peer names the peer.
    await connectManually(page, MASTER);
    assert((await hostCall(page, 'save_config', 0, null, false)).success === true, 'made a master');
    await connectManually(page, REMOTE);
    assert((await hostCall(page, 'save_config', 1, MASTER, false)).success === true, 'made its remote');
    await waitFor(page, () => window.quox.call('get_status').then((r) => !!(r.status && r.status.peer_ip)), null, 30000);
    await page.click('#tab-unit');
    await page.click('#refresh-status-btn');
    await page.click('#tab-settings');
    await page.waitForSelector('#peer-reset-btn[data-blocked=false]:not([disabled])');
    assert(!(await page.locator('#peer-none-note').isVisible()), 'no reason shown with a peer');
    await page.click('#peer-reset-btn');
    const asked = await dialog(page);
    assert(asked.text.indexOf(MASTER) >= 0, 'the peer that would be erased is named: ' + asked.text);
    assert(asked.text.indexOf(REMOTE) >= 0, 'and the unit it is the peer of: ' + asked.text);
    await answer(page, false);
    assert(await bridgeMode(page) === 'REMOTE', 'nothing was erased');
  } finally {
    await stopped(sim);
  }
});

journey('risky-restore-of-another-units-backup-warns', async (page, ctx) => {
  const sim = await startUnits(ctx);
  try {
    await openPage(ctx, page);
    // The backup of another unit, and variants of it that move the unit onto a
    // listed unit's address or out of this computer's network.
    await connectManually(page, MASTER);
    const other = (await hostCall(page, 'backup_unit')).backup;
    other.settings.tx_power_dbm = other.settings.tx_power_dbm === 9 ? 8 : 9;
    const write = (name, doc) => {
      const file = path.join(ctx.work, name);
      fs.writeFileSync(file, JSON.stringify(doc));
      return file;
    };
    const otherFile = write('risky-other-unit.json', other);
    const taken = JSON.parse(JSON.stringify(other));
    Object.assign(taken.settings, { ip_mode: 'STATIC', static_ip: REMOTE, static_netmask: '255.255.255.0',
      static_gateway: '10.77.0.1', static_dns: '10.77.0.1' });
    const takenFile = write('risky-taken-address.json', taken);
    const far = JSON.parse(JSON.stringify(taken));
    far.settings.static_ip = '192.168.99.5';
    far.settings.static_gateway = '192.168.99.1';
    const farFile = write('risky-far-address.json', far);

    await connectManually(page, LONE);
    const before = (await hostCall(page, 'get_config')).config;
    // Of the same model, so that only the unit differs.
    const model = (await hostCall(page, 'get_status')).status.model;
    for (const doc of [other, taken, far]) doc.unit.model = model;
    for (const [file, doc] of [[otherFile, other], [takenFile, taken], [farFile, far]]) fs.writeFileSync(file, JSON.stringify(doc));
    await page.click('#tab-backup');
    const pick = async (file) => {
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#restore-pick-btn')]);
      await chooser.setFiles(file);
      await page.waitForSelector('#restore-plan', { state: 'visible' });
    };

    await pick(otherFile);
    const warning = await page.textContent('#restore-warning-list li[data-warning=other-unit]');
    assert(warning.indexOf(other.unit.hostname) >= 0 && warning.indexOf(other.unit.mac) >= 0,
        'whose backup it is: ' + warning);
    await page.click('#restore-apply-btn');
    let asked = await dialog(page);
    assert(asked.title === await pageText(page, 'confirm.restore_other_title'), 'title says another unit: ' + asked.title);
    assert(asked.extra.indexOf(warning) >= 0, 'the question repeats the warning: ' + asked.extra);
    await answer(page, false);
    const kept = (await hostCall(page, 'get_config')).config;
    assert(kept.hostname === before.hostname && kept.tx_power_dbm === before.tx_power_dbm, 'cancelled: nothing changed');

    // A listed unit's address, and an address outside this computer's network.
    await pick(takenFile);
    const used = await page.textContent('#restore-warning-list li[data-warning=address-used]');
    assert(used.indexOf(REMOTE) >= 0 && used.indexOf('quox-') >= 0, 'who uses the address: ' + used);
    await page.click('#restore-apply-btn');
    asked = await dialog(page);
    assert(asked.extra.indexOf(used) >= 0, 'the question repeats it: ' + asked.extra);
    await answer(page, false);
    await pick(farFile);
    const outside = await page.textContent('#restore-warning-list li[data-warning=outside-network]');
    assert(outside.indexOf('192.168.99.5') >= 0 && outside.indexOf('10.77.0.0/24') >= 0, 'out of reach: ' + outside);
    const moveLine = await page.textContent('#restore-address');
    assert(moveLine.indexOf(await pageText(page, 'restore.moves_to_unreachable', { address: '192.168.99.5' })) >= 0,
        'the move is not promised to be followed: ' + moveLine);
    await shots(page, ctx, 'restore-plan', async () => {
      await openView(page, 'backup');
      await page.locator('#restore-plan').scrollIntoViewIfNeeded();
    }, async () => {});
    await shots(page, ctx, 'restore-question', async () => {
      await openView(page, 'backup');
      await page.click('#restore-apply-btn');
      await dialog(page);
    }, async () => answer(page, false));
    assert((await hostCall(page, 'get_config')).config.ip_mode === before.ip_mode, 'the address stayed');

    // The main path: another unit's name and power, confirmed, applied.
    await pick(otherFile);
    await page.click('#restore-apply-btn');
    await dialog(page);
    await answer(page, true);
    await waitFor(page, () => document.getElementById('restore-result').getAttribute('data-kind') === 'ok');
    const after = (await hostCall(page, 'get_config')).config;
    assert(after.hostname === other.settings.hostname && after.tx_power_dbm === other.settings.tx_power_dbm,
        'restored: ' + JSON.stringify(after));
  } finally {
    await stopped(sim);
  }
});

journey('risky-connect-to-new-address-fails-where-asked', async (page, ctx) => {
  const sim = await startUnits(ctx);
  try {
    await openPage(ctx, page);
    await connectManually(page, LONE);
    await page.click('#tab-settings');
    await page.selectOption('#ip-mode', 'STATIC');
    // Nothing answers at .9: the unit "moves" there in its settings only.
    await page.fill('#net-ip', '10.77.0.9');
    await page.fill('#net-netmask', '255.255.255.0');
    await page.fill('#net-gateway', '10.77.0.1');
    await page.fill('#net-dns', '10.77.0.1');
    await page.click('#save-network-btn');
    await dialog(page);
    await answer(page, true);
    await page.waitForSelector('#reconnect-new-btn');
    await page.click('#reconnect-new-btn');
    await page.waitForSelector('#network-result[data-kind=error]', { timeout: 60000 });
    const said = await page.textContent('#network-result');
    assert(said.indexOf('10.77.0.9') >= 0, 'the failure names the address the user chose: ' + said);
    assert(await page.evaluate(() => document.body.dataset.view) === 'settings', 'shown where the user acted');
    assert(await page.locator('#connect-error').isHidden(), 'not under Connect by address');
  } finally {
    await stopped(sim);
  }
});
