// End-to-end journeys of the QUOX Config page in Chromium, clicked as a user would,
// against the real host (quox-config --serve) and simulated units (quox-sim).
// Started by run_in_netns.sh inside a network namespace of its own; never run it
// on the machine's real network, since the page scans for units by broadcast.
//
//   node run.js --config PATH --sim PATH --artifacts DIR [--only NAME[,NAME...]]
//
// Each journey leaves a screenshot NN-name.png in DIR (NN-name-FAILED.png when it
// failed). The last line says "N passed, N failed".
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');
const {
  parseArgs,
  UNIT_A,
  UNIT_B,
  UNIT_SLOW,
  LANGUAGE,
  assert,
  children,
  startProcess,
  stopChildren,
  le32,
  crc32,
  tag,
  makeGbl,
  waitFor,
  text,
  openPage,
  confirmIfAsked,
  connectManually,
  ensureConnected,
  hostCall,
  ddText,
  refreshUnit,
  journeys,
  journey,
} = require('./support');



journey('refused-token', async (page, ctx) => {
  // Nothing has been opened with the token yet, so the browser holds no cookie.
  let res = await page.goto(ctx.base + '/');
  assert(res.status() === 401, 'page without token answered ' + res.status());
  res = await page.goto(ctx.base + '/?token=' + '0'.repeat(ctx.token.length));
  assert(res.status() === 401, 'page with a wrong token answered ' + res.status());
  const body = await page.textContent('body');
  assert(body.indexOf(ctx.token) < 0, 'the refusal must not show the token');
  const events = await page.goto(ctx.base + '/api/events');
  assert(events.status() === 401, 'event stream without token answered ' + events.status());
  await page.goto(ctx.base + '/?token=' + '0'.repeat(ctx.token.length));
});

journey('cookie-alone-cannot-act', async (page, ctx) => {
  await openPage(ctx, page);
  // The page holds the token cookie now; a request that carries only the cookie,
  // as a forged one from another site would, must not reach an operation.
  const status = await page.evaluate(async () => {
    const r = await fetch('/api/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ op: 'get_app_info', args: [] }),
    });
    return r.status;
  });
  assert(status === 401, 'cookie-only call answered ' + status);
  // The token leaves the address bar (and so the history); a reload still works.
  assert(page.url().indexOf(ctx.token) < 0, 'token still in the address: ' + page.url());
  await page.reload();
  await page.waitForSelector('#scan-status[data-state=done]', { timeout: 30000 });
  const info = await hostCall(page, 'get_app_info');
  assert(info && typeof info.app_version === 'string', 'calls work after a reload: ' + JSON.stringify(info));
});

journey('scan', async (page, ctx) => {
  await openPage(ctx, page);
  for (const ip of [UNIT_A, UNIT_B, UNIT_SLOW]) {
    await page.waitForSelector('#scan-body tr[data-ip="' + ip + '"]', { timeout: 5000 });
  }
  await page.click('#scan-btn');
  await page.waitForSelector('#scan-status[data-state=scanning]').catch(() => {});
  await page.waitForSelector('#scan-status[data-state=done]', { timeout: 30000 });
  const rows = await page.locator('#scan-body tr[data-ip]').count();
  assert(rows === 3, 'a second scan lists each unit once, got ' + rows + ' rows');
});

journey('connect', async (page, ctx) => {
  await openPage(ctx, page);
  await page.waitForSelector('#scan-body tr[data-ip="' + UNIT_A + '"] button.connect-btn');
  await page.click('#scan-body tr[data-ip="' + UNIT_A + '"] button.connect-btn');
  await page.waitForSelector('body[data-connected=true]');
  await page.waitForSelector('#conn-indicator[data-state=on]');
  assert((await text(page, '#conn-text')).indexOf(UNIT_A) >= 0, 'header names the unit');
  assert((await text(page, '#unit-name')).trim() !== '', 'unit panel has a name');
  // The unit is remembered.
  await page.click('#tab-units');
  await page.waitForSelector('#saved-body tr[data-ip="' + UNIT_A + '"]');
});

journey('status-and-telemetry', async (page, ctx) => {
  await openPage(ctx, page);
  await ensureConnected(page, UNIT_A);
  await page.click('#tab-unit');
  await page.waitForSelector('body[data-view=unit]');
  for (const key of ['ip_address', 'hostname', 'ethernet_mac', 'role_name', 'firmware_version', 'model']) {
    const v = await ddText(page, key);
    assert(v !== '' && v !== '—' && v !== '-', key + ' is shown, got "' + v + '"');
  }
  assert((await ddText(page, 'ip_address')) === UNIT_A, 'status shows the unit address');
  await page.click('#telemetry-refresh-btn');
  await waitFor(page, () => {
    const dds = document.querySelectorAll('#group-telemetry dd');
    return dds.length > 0 && Array.prototype.some.call(dds, (d) => /[0-9]/.test(d.textContent));
  });
  assert(await page.locator('#chart-cpu').isVisible(), 'telemetry chart is shown');
});

journey('settings', async (page, ctx) => {
  await openPage(ctx, page);
  await ensureConnected(page, UNIT_A);
  await page.click('#tab-settings');

  // Hostname
  await page.fill('#hostname-input', 'qx-e2e-renamed');
  await page.click('#save-hostname-btn');
  await page.waitForSelector('#hostname-result[data-kind=ok]');
  // Role
  await page.click('#tab-settings');
  await page.check('#role-router');
  await page.click('#save-role-btn');
  await confirmIfAsked(page);
  await page.waitForSelector('#role-result[data-kind=ok]');
  // TX power
  await page.fill('#tx-power-number', '12');
  await page.click('#save-tx-btn');
  await page.waitForSelector('#tx-result[data-kind=ok]');
  // IP settings: static, keeping the unit's address so the connection stays valid.
  await page.selectOption('#ip-mode', 'STATIC');
  await page.fill('#net-ip', UNIT_A);
  await page.fill('#net-netmask', '255.255.255.0');
  await page.fill('#net-gateway', '10.77.0.1');
  await page.fill('#net-dns', '10.77.0.1');
  await page.click('#save-network-btn');
  await confirmIfAsked(page);
  await page.waitForSelector('#network-result[data-kind=ok]');
  await page.screenshot({ path: path.join(ctx.artifacts, 'settings-forms.png'), fullPage: true });

  // Applied: the unit reports the new values.
  await ensureConnected(page, UNIT_A);
  await refreshUnit(page);
  await waitFor(page, () => {
    const dd = document.querySelector('#view-unit dd[data-key="hostname"]');
    return dd && dd.textContent.trim() === 'qx-e2e-renamed';
  });
  assert(/router/i.test(await ddText(page, 'role_name')), 'role is router: ' + (await ddText(page, 'role_name')));
  assert((await ddText(page, 'tx_power_dbm')) === '12 dBm', 'tx power: ' + (await ddText(page, 'tx_power_dbm')));
  assert(/static/i.test(await ddText(page, 'ip_mode_name')), 'ip mode: ' + (await ddText(page, 'ip_mode_name')));
  assert((await ddText(page, 'gateway')) === '10.77.0.1', 'gateway: ' + (await ddText(page, 'gateway')));
});

journey('permit-join-two-units', async (page, ctx) => {
  await openPage(ctx, page);
  await page.click('#tab-units');
  for (const ip of [UNIT_A, UNIT_B]) {
    await page.check('#scan-body tr[data-ip="' + ip + '"] input.unit-select');
  }
  await waitFor(page, () => /2/.test(document.getElementById('selected-count').textContent));
  await page.click('#join-btn');
  await confirmIfAsked(page);
  for (const ip of [UNIT_A, UNIT_B]) {
    await page.waitForSelector('#action-results li[data-ip="' + ip + '"][data-ok=true]');
  }
});

journey('log', async (page, ctx) => {
  await openPage(ctx, page);
  await ensureConnected(page, UNIT_A);
  await page.click('#tab-log');
  const lines = '#log-console .log-line';
  // Lines keep arriving from the unit while the page is open.
  await waitFor(page, (sel) => document.querySelectorAll(sel).length >= 3, lines);
  const before = await page.locator(lines).count();
  await waitFor(page, ([sel, n]) => document.querySelectorAll(sel).length > n, [lines, before]);

  const sample = ((await page.locator(lines + ' .log-text').last().textContent()) || '').trim();
  assert(sample !== '', 'log lines have text');
  await page.fill('#log-filter', sample);
  await waitFor(page, ([sel, s]) => {
    const shown = Array.prototype.filter.call(document.querySelectorAll(sel), (el) => el.offsetParent !== null);
    return shown.length >= 1 && shown.every((el) => el.textContent.toLowerCase().indexOf(s.toLowerCase()) >= 0);
  }, [lines, sample]);
  await page.screenshot({ path: path.join(ctx.artifacts, 'log-filtered.png'), fullPage: true });
  await page.fill('#log-filter', 'no line says this 7f3a');
  await waitFor(page, (sel) => Array.prototype.every.call(document.querySelectorAll(sel),
      (el) => el.offsetParent === null), lines);
  await page.fill('#log-filter', '');
  await waitFor(page, (sel) => Array.prototype.filter.call(document.querySelectorAll(sel),
      (el) => el.offsetParent !== null).length >= 3, lines);

  // Save: the page offers the lines as a text file with a dated name.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#log-save-btn')]);
  const name = download.suggestedFilename();
  assert(/^quox-log-\d{8}-\d{6}\.txt$/.test(name), 'saved log name: ' + name);
  const saved = fs.readFileSync(await download.path(), 'utf8');
  assert(saved.indexOf(sample) >= 0, 'the saved log holds the lines shown');
  assert(saved.split('\n').filter((l) => l.trim() !== '').length >= 3, 'the saved log holds every line');
  await page.waitForSelector('#log-result[data-kind=ok]');
});

journey('restart', async (page, ctx) => {
  await openPage(ctx, page);
  await ensureConnected(page, UNIT_A);
  await page.click('#tab-unit');
  // While the unit is away no unit is connected, yet the wait must stay in sight.
  // That lasts only until the first reconnect, so the page itself watches for it.
  await page.evaluate(() => {
    window.sawRestartWait = false;
    const id = setInterval(() => {
      const shown = (el) => el.offsetParent !== null;
      if (document.body.getAttribute('data-connected') === 'false' &&
          shown(document.getElementById('restart-progress')) && shown(document.getElementById('unit-result')) &&
          !shown(document.getElementById('unit-empty'))) {
        window.sawRestartWait = true;
        clearInterval(id);
      }
    }, 20);
  });
  await page.click('#restart-btn');
  await confirmIfAsked(page);
  await page.waitForSelector('#restart-progress', { state: 'visible' });
  await page.screenshot({ path: path.join(ctx.artifacts, 'restart-running.png'), fullPage: true });
  // The unit drops off, comes back, and the page reconnects by itself.
  await page.waitForSelector('#unit-result[data-kind=ok]', { timeout: 90000 });
  await page.waitForSelector('body[data-connected=true]');
  await page.waitForSelector('#restart-progress', { state: 'hidden' });
  assert(await page.evaluate(() => window.sawRestartWait), 'the wait for the unit was shown while it was away');
});

journey('firmware-upload', async (page, ctx) => {
  await openPage(ctx, page);
  await ensureConnected(page, UNIT_A);
  await page.click('#tab-firmware');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#fw-local-btn')]);
  await chooser.setFiles(ctx.firmware);
  await waitFor(page, (name) => document.getElementById('fw-local-name').textContent.indexOf(name) >= 0,
      path.basename(ctx.firmware));
  await page.waitForSelector('#fw-start-btn:not([disabled])');
  await page.click('#fw-start-btn');
  await confirmIfAsked(page);
  await page.waitForSelector('#ota-state[data-phase=running]').catch(() => {});
  await page.waitForSelector('#ota-state[data-phase=done]', { timeout: 90000 });
  const now = await page.getAttribute('#ota-bar', 'aria-valuenow');
  assert(now === '100', 'progress bar at the end, got ' + now);
  const st = await hostCall(page, 'get_ota_progress');
  assert(st.complete === true && st.percent === 100, 'host reports the flash complete: ' + JSON.stringify(st));
  // Once the unit is back on the new version the pill no longer says it restarts.
  await page.waitForSelector('#ota-state[data-back=changed]', { timeout: 90000 });
  const pill = (await text(page, '#ota-state')).trim();
  assert(pill === 'Installed', 'the pill says how it ended: ' + pill);
});

journey('language', async (page, ctx) => {
  await openPage(ctx, page);
  const english = (await text(page, '#tab-units')).trim();
  await page.selectOption('#lang-select', LANGUAGE);
  await waitFor(page, (en) => document.getElementById('tab-units').textContent.trim() !== en, english);
  await page.screenshot({ path: path.join(ctx.artifacts, 'language-' + LANGUAGE + '.png'), fullPage: true });
  // The page shows the texts before the host has stored the choice: reload only after that.
  const until = Date.now() + 20000;
  while ((await hostCall(page, 'get_ui_settings')).language !== LANGUAGE) {
    assert(Date.now() < until, 'the host stores the language');
    await page.waitForTimeout(100);
  }
  // The choice is stored by the host and applied on the next load.
  await openPage(ctx, page);
  assert((await page.inputValue('#lang-select')) === LANGUAGE, 'language survives a reload');
  const translated = (await text(page, '#tab-units')).trim();
  assert(translated !== english, 'texts stay translated after a reload');
  await page.selectOption('#lang-select', 'en');
  await waitFor(page, (en) => document.getElementById('tab-units').textContent.trim() === en, english);
});

journey('disconnect-while-busy', async (page, ctx) => {
  await openPage(ctx, page);
  await connectManually(page, UNIT_SLOW);
  await page.click('#tab-firmware');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#fw-local-btn')]);
  await chooser.setFiles(ctx.longFirmware);
  await page.waitForSelector('#fw-start-btn:not([disabled])');
  await page.click('#fw-start-btn');
  await confirmIfAsked(page);
  // The slow unit is mid-flash: the user disconnects.
  await page.waitForSelector('#ota-state[data-phase=running]', { timeout: 30000 });
  await waitFor(page, () => Number(document.getElementById('ota-bar').getAttribute('aria-valuenow')) > 0);
  await page.click('#tab-unit');
  await page.click('#disconnect-btn');
  await page.waitForSelector('body[data-connected=false]');
  await page.waitForSelector('#conn-indicator[data-state=off]');
  // The flash ends as a failure rather than hanging or claiming success.
  await page.waitForSelector('#ota-state[data-phase=failed]', { state: 'attached', timeout: 60000 });
  const st = await hostCall(page, 'get_ota_progress');
  assert(st.in_progress === false && st.complete === false && st.state === 'ERROR',
      'host reports the interrupted flash: ' + JSON.stringify(st));
  // And the page still works: another unit connects.
  await connectManually(page, UNIT_A);
});

journey('bind-everywhere-warns', async (page, ctx) => {
  // Serving beyond loopback must be asked for, is warned about, and is still
  // guarded by the token and the Host check.
  const errLines = [];
  const other = await startProcess('quox-config-lan', ctx.configBin,
      ['--serve', '--bind', '0.0.0.0:0', '--settings', path.join(ctx.work, 'lan-settings.json')], ctx.env,
      (l) => /\?token=/.test(l), errLines);
  try {
    const url = other.line.match(/(http:\/\/\S+)/)[1];
    const port = url.match(/:(\d+)\//)[1];
    const token = url.replace(/^.*\?token=/, '');
    // The warning goes out before the URL line, but on the other stream.
    await new Promise((resolve) => {
      const until = Date.now() + 5000;
      const check = () => (errLines.length || Date.now() > until ? resolve() : setTimeout(check, 20));
      check();
    });
    assert(errLines.some((l) => /WARNING/.test(l) && /0\.0\.0\.0/.test(l)), 'warning printed: ' + errLines.join(' | '));
    assert(errLines.every((l) => l.indexOf(token) < 0), 'the warning does not show the token');
    // Reached over the simulated LAN by its address.
    const lan = 'http://10.77.0.1:' + port;
    let res = await page.goto(lan + '/');
    assert(res.status() === 401, 'LAN request without token answered ' + res.status());
    res = await page.goto(lan + '/?token=' + token);
    assert(res.status() === 200, 'LAN request with token answered ' + res.status());
    await page.waitForSelector('#scan-status[data-state=done]', { timeout: 30000 });
  } finally {
    other.child.kill('SIGTERM');
  }
});

// Journeys of later features, one file per topic, in name order after the core ones.
const extraDir = path.join(__dirname, 'journeys');
if (fs.existsSync(extraDir)) {
  for (const f of fs.readdirSync(extraDir).sort()) {
    if (f.endsWith('.js')) require(path.join(extraDir, f));
  }
}

// ---- runner ---------------------------------------------------------------------------------

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  fs.mkdirSync(opts.artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quox-e2e-'));
  const env = Object.assign({}, process.env, {
    HOME: work,
    XDG_CONFIG_HOME: path.join(work, 'config'),
    QUOX_E2E_ARTIFACTS: opts.artifacts,
  });

  // One simulator plays every unit, so each gets its own MAC. Firmware chunks are
  // answered a little slowly, so that a flash lasts long enough to interrupt.
  await startProcess('quox-sim', opts.sim,
      ['--unit', UNIT_A, '--unit', UNIT_B, '--unit', UNIT_SLOW, '--log-interval', '0.25',
        '--delay-type', 'PKT_TYPE_OTA_CHUNK=0.1', '--disc-bind', '0.0.0.0', '--tunnels'],
      env, (l) => l.indexOf('"ready"') >= 0);
  const server = await startProcess('quox-config', opts.config,
      ['--serve', '--bind', '127.0.0.1:0', '--settings', path.join(work, 'settings.json')], env,
      (l) => /https?:\/\/\S+\?token=/.test(l));
  const url = server.line.match(/(http:\/\/\S+)/)[1];
  const base = url.replace(/\/\?token=.*$/, '');
  const token = url.replace(/^.*\?token=/, '');

  const firmware = path.join(work, 'e2e-firmware.gbl');
  fs.writeFileSync(firmware, makeGbl(40 * 1024, '2.5.1'));
  // Long enough (about 16 s at the simulator's chunk pace) that a slow browser
  // still finds it running when it disconnects.
  const longFirmware = path.join(work, 'e2e-firmware-long.gbl');
  fs.writeFileSync(longFirmware, makeGbl(160 * 1024, '2.5.2'));

  const userData = fs.mkdtempSync(path.join(work, 'chromium-'));
  const browser = await chromium.launchPersistentContext(userData, {
    executablePath: process.env.QUOX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    acceptDownloads: true,
    viewport: { width: 1240, height: 840 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-default-apps', '--no-default-browser-check'],
  });
  const ctx = { url, base, token, firmware, longFirmware, artifacts: opts.artifacts, configBin: opts.config, env, work };

  let passed = 0;
  let failed = 0;
  let n = 0;
  for (const j of journeys) {
    n++;
    if (opts.only && opts.only.indexOf(j.name) < 0) continue;
    const page = await browser.newPage();
    page.setDefaultTimeout(20000);
    const problems = [];
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    page.on('console', (m) => {
      if (m.type() === 'error') problems.push('console: ' + m.text());
    });
    const shot = path.join(opts.artifacts, String(n).padStart(2, '0') + '-' + j.name);
    const started = Date.now();
    try {
      await j.fn(page, ctx);
      await page.screenshot({ path: shot + '.png', fullPage: true });
      passed++;
      console.log('ok   ' + j.name + ' (' + (Date.now() - started) + ' ms)');
    } catch (e) {
      failed++;
      await page.screenshot({ path: shot + '-FAILED.png', fullPage: true }).catch(() => {});
      console.log('FAIL ' + j.name + ': ' + (e && e.stack ? e.stack : e));
      for (const p of problems) console.log('     ' + p);
    }
    await page.close();
  }
  await browser.close();
  stopChildren();
  console.log('screenshots in ' + opts.artifacts);
  console.log(passed + ' passed, ' + failed + ' failed');
  process.exitCode = failed === 0 && passed > 0 ? 0 : 1;
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  stopChildren();
  console.log('0 passed, 1 failed');
  process.exitCode = 1;
});
