// Journeys of caring for several units: a backup restored after a change, an
// update of three units at once with one failing mid-way, and a radio survey.
// Each starts the simulated units it needs on addresses of its own (10.77.0.5-8)
// and stops them at its end, so the core journeys' units stay as they were.
'use strict';

const fs = require('fs');
const path = require('path');
const {
  parseArgs, UNIT_B, UNIT_A, UNIT_SLOW, assert, startProcess, waitFor, openPage, confirmIfAsked,
  connectManually, ensureConnected, hostCall, journey,
} = require('../support');

const FLEET_OK = ['10.77.0.5', '10.77.0.6'];
const FLEET_FAILING = '10.77.0.7';
const SURVEY_UNIT = '10.77.0.8';

/// Starts a simulator of its own; its identities start after the core one's
/// units, so no MAC is seen twice.
async function startSim(ctx, name, args) {
  const sim = parseArgs(process.argv.slice(2)).sim;
  const { child } = await startProcess(name, sim, args, ctx.env, (l) => l.indexOf('"ready"') >= 0);
  return child;
}

function stop(child) {
  if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
}

async function pickFile(page, buttonSelector, file) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click(buttonSelector)]);
  await chooser.setFiles(file);
}

journey('backup-restore', async (page, ctx) => {
  await openPage(ctx, page);
  await ensureConnected(page, UNIT_B);
  const before = (await hostCall(page, 'get_config')).config;

  await page.click('#tab-backup');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#backup-btn')]);
  const backupPath = path.join(ctx.work, download.suggestedFilename());
  await download.saveAs(backupPath);
  const backup = JSON.parse(fs.readFileSync(backupPath, 'utf8'));
  assert(backup.format === 'quox-config-backup' && backup.version === 1, 'backup format ' + backup.format);
  assert(backup.settings.hostname === before.hostname, 'backup holds the hostname ' + backup.settings.hostname);
  await waitFor(page, () => document.getElementById('backup-result').getAttribute('data-kind') === 'ok');

  // A file that is no backup is refused with the host's error, and nothing is planned.
  const junk = path.join(ctx.work, 'not-a-backup.json');
  fs.writeFileSync(junk, 'this is { not JSON');
  await pickFile(page, '#restore-pick-btn', junk);
  await waitFor(page, () => document.getElementById('restore-result').getAttribute('data-kind') === 'error');
  const junkError = await page.textContent('#restore-result');
  assert(junkError.indexOf('[Error 601]') === 0, 'bad file answered ' + junkError);
  assert(await page.locator('#restore-plan').isHidden(), 'a bad file shows no plan');

  // A backup of another model is only planned once the user insists.
  const otherModel = JSON.parse(JSON.stringify(backup));
  otherModel.unit.model = 'QUOX-OTHER';
  const otherPath = path.join(ctx.work, 'other-model.json');
  fs.writeFileSync(otherPath, JSON.stringify(otherModel));
  await pickFile(page, '#restore-pick-btn', otherPath);
  await page.waitForSelector('#restore-model', { state: 'visible' });
  assert((await page.textContent('#restore-model-text')).indexOf('[Error 604]') === 0, 'model warning');
  await page.click('#restore-force-btn');
  assert(await confirmIfAsked(page), 'insisting on another model asks first');
  await page.waitForSelector('#restore-plan', { state: 'visible' });
  assert(await page.locator('#restore-same').isVisible(), 'an unchanged unit has nothing to apply');

  // Change two settings, then restore the backup: exactly those two come back.
  const power = before.tx_power_dbm === 7 ? 3 : 7;
  assert((await hostCall(page, 'set_hostname', 'changed-by-e2e')).success === true, 'hostname changed');
  assert((await hostCall(page, 'set_tx_power', power)).success === true, 'TX power changed');
  await pickFile(page, '#restore-pick-btn', backupPath);
  await page.waitForSelector('#restore-plan', { state: 'visible' });
  const rows = await page.$$eval('#restore-diff-body tr', (trs) => trs.map((tr) => ({
    setting: tr.getAttribute('data-setting'),
    to: tr.lastChild.textContent,
  })));
  assert(rows.length === 2, 'differences ' + JSON.stringify(rows));
  assert(rows[0].setting === 'hostname' && rows[0].to === before.hostname, 'hostname row ' + JSON.stringify(rows[0]));
  assert(rows[1].setting === 'tx_power_dbm' && rows[1].to.indexOf(String(before.tx_power_dbm)) === 0,
      'TX power row ' + JSON.stringify(rows[1]));
  await page.screenshot({ path: path.join(ctx.artifacts, 'backup-restore-plan.png') });
  await page.click('#restore-apply-btn');
  assert(await confirmIfAsked(page), 'applying a restore asks first');
  await waitFor(page, () => document.querySelectorAll('#restore-steps li[data-ok="true"]').length === 2 &&
      document.getElementById('restore-result').getAttribute('data-kind') === 'ok');
  const after = (await hostCall(page, 'get_config')).config;
  assert(after.hostname === before.hostname, 'hostname restored: ' + after.hostname);
  assert(after.tx_power_dbm === before.tx_power_dbm, 'TX power restored: ' + after.tx_power_dbm);
});

journey('fleet-update', async (page, ctx) => {
  // Two units that take the update, and one that drops its connection mid-way.
  const good = await startSim(ctx, 'quox-sim-fleet', ['--unit', FLEET_OK[0], '--unit', FLEET_OK[1],
    '--first-identity', '3', '--disc-bind', '0.0.0.0', '--restart-downtime', '0.5']);
  const bad = await startSim(ctx, 'quox-sim-fleet-failing', ['--unit', FLEET_FAILING, '--first-identity', '5',
    '--disc-bind', '0.0.0.0', '--ota-drop-at', '20480']);
  try {
    await openPage(ctx, page);
    await ensureConnected(page, UNIT_A);
    await page.click('#tab-units');
    await page.click('#scan-btn');
    await waitFor(page, (ips) => ips.every((ip) => document.querySelector('#scan-body tr[data-ip="' + ip + '"]')),
        FLEET_OK.concat([FLEET_FAILING]));

    // Without the catalogue the page says so and asks for a file.
    await page.click('#fleet-outdated-btn');
    await waitFor(page, () => document.getElementById('fleet-outdated-result').getAttribute('data-kind') === 'error');
    assert(await page.isChecked('#fleet-source-local'), 'an unavailable catalogue turns to a local file');

    await pickFile(page, '#fleet-file-btn', ctx.firmware);
    await waitFor(page, () => document.getElementById('fleet-file-result').getAttribute('data-kind') === 'ok');
    // Against the file's version every listed unit is outdated; keep only the three of this journey.
    await page.click('#fleet-outdated-btn');
    await waitFor(page, () => document.getElementById('fleet-outdated-result').getAttribute('data-kind') === 'ok');
    for (const ip of FLEET_OK.concat([FLEET_FAILING])) {
      assert(await page.isChecked('#scan-body tr[data-ip="' + ip + '"] input.unit-select'), ip + ' counted as outdated');
    }
    for (const ip of [UNIT_A, UNIT_B, UNIT_SLOW]) {
      const box = page.locator('#scan-body tr[data-ip="' + ip + '"] input.unit-select');
      if (await box.count() && await box.isChecked()) await box.uncheck();
    }
    assert((await page.textContent('#fleet-count')).indexOf('3') >= 0, 'three units chosen');

    await page.click('#fleet-start-btn');
    assert(await confirmIfAsked(page), 'the update of several units asks first');
    await page.waitForSelector('#fleet-list li[data-host="' + FLEET_FAILING + '"]');

    // The connected unit stays usable while the others are updated.
    await page.click('#tab-unit');
    await page.click('#ping-btn');
    await waitFor(page, () => document.getElementById('unit-result').getAttribute('data-kind') === 'ok');
    await page.click('#tab-units');

    await waitFor(page, () => document.getElementById('fleet-summary').getAttribute('data-finished') === 'true',
        null, 120000);
    const summary = await page.$eval('#fleet-summary', (el) => [el.dataset.updated, el.dataset.failed, el.textContent]);
    assert(summary[0] === '2' && summary[1] === '1', 'summary ' + summary.join(' / '));
    for (const ip of FLEET_OK) {
      const li = '#fleet-list li[data-host="' + ip + '"]';
      assert(await page.getAttribute(li, 'data-state') === 'DONE', ip + ' updated');
      assert((await page.textContent(li + ' .fleet-version')).indexOf('2.5.1') >= 0, ip + ' reports the new version');
    }
    const failed = '#fleet-list li[data-host="' + FLEET_FAILING + '"]';
    assert(await page.getAttribute(failed, 'data-state') === 'FAILED', 'the failing unit failed');
    assert((await page.textContent(failed + ' .fleet-error')).length > 0, 'the failure says why');

    // The same image again: the two units already run it and are left alone,
    // said so, and never reported as updated.
    await page.locator('#scan-body tr[data-ip="' + FLEET_FAILING + '"] input.unit-select').uncheck();
    assert((await page.textContent('#fleet-count')).indexOf('2') >= 0, 'two units chosen');
    await page.click('#fleet-start-btn');
    assert(await confirmIfAsked(page), 'asked first');
    await waitFor(page, () => document.getElementById('fleet-summary').getAttribute('data-finished') === 'true' &&
        document.querySelectorAll('#fleet-list li').length === 2, null, 60000);
    const again = await page.$eval('#fleet-summary', (el) => [el.dataset.updated, el.dataset.skipped, el.textContent]);
    assert(again[0] === '0' && again[1] === '2', 'both left as they were: ' + again.join(' / '));
    for (const ip of FLEET_OK) {
      const li = '#fleet-list li[data-host="' + ip + '"]';
      assert(await page.getAttribute(li, 'data-state') === 'SKIPPED', ip + ' skipped');
      const v = await page.textContent(li + ' .fleet-version');
      assert(v.indexOf('already on 2.5.1') >= 0 && v.indexOf('→') < 0, ip + ' says it is already on it: ' + v);
    }
    await page.locator('#fleet-card').scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(ctx.artifacts, 'fleet-skipped.png') });
  } finally {
    stop(good);
    stop(bad);
  }
});

journey('radio-survey', async (page, ctx) => {
  // Its own network (channel 15, PAN 0x1A2B) and neighbours on channels 15, 20 and 25.
  const sim = await startSim(ctx, 'quox-sim-survey', ['--unit', SURVEY_UNIT, '--first-identity', '6',
    '--disc-port', '-1', '--beacon', '15:1A2B:-48', '--beacon', '15:4D21:-71', '--beacon', '20:2B7F:-86',
    '--beacon', '25:3C11:-60']);
  try {
    await openPage(ctx, page);
    await connectManually(page, SURVEY_UNIT);
    await page.click('#tab-survey');
    await page.click('#survey-btn');
    assert(await confirmIfAsked(page), 'the survey says beforehand that the radio is busy');
    await page.waitForSelector('#survey-table', { state: 'visible', timeout: 30000 });
    const rows = await page.$$eval('#survey-body tr', (trs) => trs.map((tr) => ({
      ch: Number(tr.dataset.channel),
      quiet: tr.dataset.quiet === 'true',
      own: tr.dataset.own === 'true',
      pans: Array.from(tr.querySelectorAll('li[data-pan]')).map((li) => li.dataset.pan),
    })));
    assert(rows.length === 16, 'one row per channel, got ' + rows.length);
    const busy = rows.filter((r) => !r.quiet).map((r) => r.ch);
    assert(JSON.stringify(busy) === '[15,20,25]', 'channels heard ' + JSON.stringify(busy));
    const own = rows.filter((r) => r.own).map((r) => r.ch);
    assert(JSON.stringify(own) === '[15]', 'own channel ' + JSON.stringify(own));
    const ch15 = rows.find((r) => r.ch === 15);
    assert(JSON.stringify(ch15.pans) === '["0x1A2B","0x4D21"]', 'channel 15, loudest first: ' + JSON.stringify(ch15.pans));
    const quiet = await page.textContent('#survey-quiet');
    assert(quiet.indexOf('11, 12') >= 0 && quiet.indexOf('15,') < 0, 'quiet channels named: ' + quiet);
  } finally {
    // The host must not stay connected to a unit that is about to vanish.
    await hostCall(page, 'disconnect_bridge').catch(() => {});
    stop(sim);
  }
});
