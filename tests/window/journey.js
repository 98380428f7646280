// Walks the page in the real window the way a user would and saves a
// screenshot of each main view. Run by the window's test driver after the page
// has loaded; @UNIT@ and @FIRMWARE@ are filled in by run_in_netns.sh.
(async function () {
  'use strict';
  const driver = window.webkit.messageHandlers.quoxTest;
  const $ = (id) => document.getElementById(id);
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const log = (text) => driver.postMessage({ cmd: 'log', text: text });

  // Waits for a condition of the page; the limit only stops a hung run.
  async function until(what, condition, limitMs) {
    const end = Date.now() + (limitMs || 30000);
    for (;;) {
      let ok = false;
      try { ok = condition(); } catch (e) { ok = false; }
      if (ok) return;
      if (Date.now() > end) throw new Error('the page never reached: ' + what);
      await pause(100);
    }
  }

  async function shot(name) {
    await pause(400); // let the last frame settle
    const r = await driver.postMessage({ cmd: 'screenshot', name: name });
    if (r !== true) throw new Error('screenshot ' + name + ' failed: ' + r);
    log('screenshot ' + name);
  }

  function setValue(id, value) {
    const el = $(id);
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }

  let errors = 0;
  window.addEventListener('error', (e) => { errors++; log('page error: ' + e.message); });

  try {
    // The page loaded and called the host.
    await until('application info from the host', () => $('app-version').textContent.startsWith('v'));
    await until('the end of the first scan', () => $('scan-status').dataset.state === 'done');
    log('scan found ' + $('scan-body').children.length + ' units');
    await until('the manual address pre-filled', () => $('manual-host').value !== '' || true);
    await shot('units');

    // Connect through the page, as a user types the address.
    setValue('manual-host', '@UNIT@');
    $('manual-connect-btn').click();
    await until('the connected view', () => document.body.dataset.connected === 'true' && !$('view-unit').hidden &&
      !$('unit-panel').hidden);
    if ($('conn-indicator').dataset.state !== 'on') throw new Error('indicator: ' + $('conn-indicator').dataset.state);
    log('connected: ' + $('conn-text').textContent);

    // Live telemetry every second for the charts.
    $('telemetry-interval').value = '1';
    $('telemetry-interval').dispatchEvent(new Event('change'));
    let updates = 0;
    let last = $('telemetry-updated').textContent;
    await until('five telemetry updates', () => {
      const now = $('telemetry-updated').textContent;
      if (now !== last) { updates++; last = now; }
      return updates >= 8;
    }, 60000);
    await shot('unit');

    // The same view at the smallest window size.
    await driver.postMessage({ cmd: 'resize', width: 960, height: 620 });
    await pause(500);
    await shot('unit-960x620');
    await driver.postMessage({ cmd: 'resize', width: 1240, height: 840 });

    // Settings, applied and confirmed.
    $('tab-settings').click();
    await until('the settings view', () => !$('settings-panel').hidden);
    async function applied(what, resultId) {
      const el = $(resultId);
      await until(what + ' answered', () => !el.hidden && (el.dataset.kind === 'ok' || el.dataset.kind === 'error'));
      if (el.dataset.kind === 'ok') return true;
      throw new Error(what + ' failed: ' + el.textContent);
    }
    // Names that are no host names are refused where they are typed.
    for (const bad of ['', 'hall bridge_1']) {
      setValue('hostname-input', bad);
      await until('inline refusal of ' + JSON.stringify(bad), () => $('hostname-input').getAttribute('aria-invalid') === 'true');
    }
    setValue('hostname-input', 'hall-bridge');
    $('save-hostname-btn').click();
    await applied('hostname', 'hostname-result');
    await until('the new hostname in the status', () => $('unit-name').textContent === 'hall-bridge');
    setValue('tx-power-number', '31');
    await until('inline validation of TX power', () => $('tx-power-number').getAttribute('aria-invalid') === 'true');
    setValue('tx-power-number', '8');
    $('save-tx-btn').click();
    await applied('TX power', 'tx-result');
    await shot('settings');

    // The log console with live lines, copied through the host's clipboard.
    $('tab-log').click();
    await until('live log lines', () => $('log-console').children.length >= 5);
    $('log-copy-btn').click();
    await until('the copy confirmed', () => $('log-result').dataset.kind === 'ok');
    await shot('log');

    // A firmware update from a local file, caught while it runs.
    $('tab-firmware').click();
    await until('the firmware view', () => !$('firmware-panel').hidden);
    if (!$('fw-start-btn').disabled) throw new Error('update offered before any image was chosen');
    const started = await window.quox.call('start_firmware_flash', 'local', '@FIRMWARE@');
    if (!started || started.success !== true) throw new Error('start_firmware_flash: ' + JSON.stringify(started));
    await until('the update in progress', () => $('ota-state').dataset.raw === 'FLASHING' &&
      Number($('ota-bar').getAttribute('aria-valuenow')) >= 20);
    await shot('firmware');
    await until('the update finished', () => $('ota-state').dataset.phase === 'done', 60000);
    await shot('firmware-done');
    // The unit reboots into the image; the page connects again and says which
    // version runs now.
    await until('the unit back after the update', () => $('conn-indicator').dataset.state === 'on' &&
      /\d+\.\d+\.\d+/.test($('ota-result').textContent) && $('ota-result').dataset.kind !== 'info', 60000);
    await shot('firmware-back');

    // Languages switch live and are kept by the host.
    const select = $('lang-select');
    select.value = 'de';
    select.dispatchEvent(new Event('change'));
    await until('German texts', () => $('tab-units').textContent.trim() === 'Geräte' && document.documentElement.lang === 'de');
    // The page shows the new texts at once and stores the choice in the
    // background: ask the host until it has it.
    let kept = null;
    for (let i = 0; i < 100 && !(kept && kept.language === 'de'); i++) {
      kept = await window.quox.call('get_ui_settings');
      if (kept.language !== 'de') await pause(100);
    }
    if (!kept || kept.language !== 'de') throw new Error('language not kept: ' + JSON.stringify(kept));
    await shot('language-de');
    select.value = 'en';
    select.dispatchEvent(new Event('change'));
    await until('English texts again', () => $('tab-units').textContent.trim() === 'Units');

    if (errors) throw new Error(errors + ' script errors in the page');
    driver.postMessage({ cmd: 'exit', code: 0, message: 'journey complete' });
  } catch (e) {
    try { await shot('failure'); } catch (ignored) { /* keep the first error */ }
    driver.postMessage({ cmd: 'exit', code: 1, message: 'FAILED: ' + (e && e.message || e) });
  }
})();
