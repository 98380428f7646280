// QUOX Config page: the views, their forms and the hooks the host calls.
//
// Element ids that tests rely on (keep them stable):
//   Header      #conn-indicator[data-state=off|on|busy|recovery] #conn-text #lang-select #app-version
//   Tabs        #tab-units #tab-unit #tab-settings #tab-log #tab-firmware (role=tab, aria-selected)
//   Views       #view-units #view-unit #view-settings #view-log #view-firmware (hidden when not shown)
//               body[data-view=units|unit|settings|log|firmware], body[data-connected=true|false]
//   Units       #scan-btn #scan-status[data-state=idle|scanning|done] #scan-body #scan-empty
//               scan rows: tr[data-ip][data-port] with input.unit-select and button.connect-btn
//               #join-btn #leave-btn #selected-count #action-results (li[data-ip][data-ok])
//               #manual-host #manual-port #manual-connect-btn #connect-error
//               #saved-body rows tr[data-ip][data-port] with button.connect-btn, button.forget-btn
//   Unit        #unit-panel #unit-name #unit-sub #recovery-banner #restart-progress #unit-result
//               #group-network #group-zigbee #group-hardware #group-telemetry (dd[data-key=...])
//               #telemetry-interval #telemetry-refresh-btn #chart-cpu #chart-heap #chart-packets
//               #clients-body #refresh-status-btn #ping-btn #restart-btn #disconnect-btn
//   Settings    #form-mode (#mode-remote #mode-master #master-ip #auto-discover #save-mode-btn
//               #reset-target-btn #mode-result), #form-network (#ip-mode #net-ip #net-netmask
//               #net-gateway #net-dns #save-network-btn #network-result), #form-hostname
//               (#hostname-input #save-hostname-btn #hostname-result), #form-role (#role-coordinator
//               #role-router #save-role-btn #role-result), #form-txpower (#tx-power-range
//               #tx-power-number #save-tx-btn #tx-result), #peer-steer-btn #peer-reset-btn
//               #settings-restart-btn #factory-reset-btn #maint-result
//               result messages: .result-msg[data-kind=ok|error|info]
//   Log         #log-console (div.log-line > span.log-time + span.log-text) #log-filter
//               #log-pause-btn[aria-pressed] #log-copy-btn #log-save-btn #log-clear-btn
//               #log-count #log-held #log-follow-btn #log-result
//   Firmware    #fw-channel #fw-check-btn #fw-list (input[name=fw-image][value=link]) #fw-check-result
//               #fw-local-btn #fw-local-name #fw-local-result #fw-source #fw-start-btn
//               #ota-bar[aria-valuenow][data-phase] #ota-percent #ota-state[data-phase=idle|running|done|failed]
//               #ota-stage #ota-bytes #ota-result
//   Dialog      #confirm-dialog #confirm-title #confirm-text #confirm-ok #confirm-cancel
//   Toast       #toast[data-kind]
(function () {
  'use strict';

  var L = window.QuoxLogic;
  var I18N = window.QuoxI18n;
  var CHART_WINDOW = 300; // seconds of telemetry the charts show
  var RESTART_RECONNECT_TRIES = 20;
  var RESTART_RECONNECT_DELAY = 3000;

  var state = {
    lang: 'en',
    view: 'units',
    connected: false,
    host: '',
    port: 6601,
    status: null,
    config: null,
    telemetry: null,
    telemetryAt: null,
    scanning: false,
    scanned: [],
    saved: [],
    selected: new Set(),
    telemetryTimer: null,
    telemetryBusy: false,
    series: null,
    rates: null,
    log: new L.LogBuffer(L.LOG_MAX_LINES),
    logFilter: '',
    logFollow: true,
    logUnseen: 0,
    restarting: false,
    restartPoll: null,
    reconnect: null,
    ota: null,
    otaPoll: null,
    fwList: [],
    fwChoice: '',
    localFile: null,
    appInfo: null,
    lastConnectError: ''
  };

  function $(id) { return document.getElementById(id); }

  function t(key, params) { return I18N.t(state.lang, key, params); }

  // ---- host calls -------------------------------------------------------------

  /// Calls a host operation; a transport failure becomes a failed result object
  /// so every caller handles one shape.
  function call(op) {
    var args = Array.prototype.slice.call(arguments, 1);
    var p;
    try {
      p = window.quox.call.apply(window.quox, [op].concat(args));
    } catch (e) {
      return Promise.resolve({ success: false, error: String(e && e.message || e) });
    }
    return Promise.resolve(p).then(function (r) {
      if (r === undefined || r === null) return { success: false, error: t('err.no_answer') };
      return r;
    }, function (e) {
      return { success: false, error: String(e && e.message || e) };
    });
  }

  function isNotConnected(r) {
    return r && r.success === false && typeof r.error === 'string' && r.error.indexOf('[Error 101]') === 0;
  }

  /// Marks a button busy while the promise of fn runs.
  function busy(btn, fn) {
    if (btn.getAttribute('aria-busy') === 'true') return Promise.resolve();
    btn.setAttribute('aria-busy', 'true');
    btn.disabled = true;
    return Promise.resolve().then(fn).finally(function () {
      btn.removeAttribute('aria-busy');
      btn.disabled = false;
      updateControls();
    });
  }

  function showResult(el, kind, text) {
    if (!el) return;
    el.hidden = !text;
    el.textContent = text || '';
    el.setAttribute('data-kind', kind);
  }

  function showOutcome(el, r, okText) {
    if (r && r.success === true) showResult(el, 'ok', okText);
    else showResult(el, 'error', (r && r.error) || t('err.unknown'));
    if (isNotConnected(r)) setDisconnected();
  }

  var toastTimer = null;
  function toast(kind, text) {
    var el = $('toast');
    el.textContent = text;
    el.setAttribute('data-kind', kind);
    el.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { el.hidden = true; }, kind === 'error' ? 8000 : 4000);
  }

  // ---- confirmations ----------------------------------------------------------

  /// Asks before an action that cannot be undone; resolves true on OK.
  function confirmAction(titleKey, textKey, okKey, params) {
    var dlg = $('confirm-dialog');
    $('confirm-title').textContent = t(titleKey, params);
    $('confirm-text').textContent = t(textKey, params);
    $('confirm-ok').textContent = t(okKey, params);
    return new Promise(function (resolve) {
      function onClose() {
        dlg.removeEventListener('close', onClose);
        resolve(dlg.returnValue === 'ok');
      }
      dlg.returnValue = '';
      dlg.addEventListener('close', onClose);
      if (typeof dlg.showModal === 'function') {
        dlg.showModal();
        $('confirm-cancel').focus();
      } else {
        dlg.removeEventListener('close', onClose);
        resolve(window.confirm(t(textKey, params)));
      }
    });
  }

  // ---- texts ------------------------------------------------------------------

  function applyTexts() {
    document.documentElement.lang = state.lang;
    Array.prototype.forEach.call(document.querySelectorAll('[data-i18n]'), function (el) {
      el.textContent = t(el.getAttribute('data-i18n'));
    });
    Array.prototype.forEach.call(document.querySelectorAll('[data-i18n-placeholder]'), function (el) {
      el.setAttribute('placeholder', t(el.getAttribute('data-i18n-placeholder')));
    });
    $('log-console').setAttribute('aria-label', t('log.title'));
    $('chart-cpu').setAttribute('aria-label', t('chart.cpu'));
    $('chart-heap').setAttribute('aria-label', t('chart.heap'));
    $('chart-packets').setAttribute('aria-label', t('chart.packets'));
    renderAll();
  }

  function fillLanguages() {
    var sel = $('lang-select');
    sel.textContent = '';
    I18N.LANGUAGES.forEach(function (code) {
      var o = document.createElement('option');
      o.value = code;
      o.textContent = I18N.NAMES[code] || code;
      sel.appendChild(o);
    });
    sel.value = state.lang;
  }

  function setLanguage(code, persist) {
    if (I18N.LANGUAGES.indexOf(code) < 0) code = 'en';
    state.lang = code;
    $('lang-select').value = code;
    applyTexts();
    if (!persist) return Promise.resolve();
    return call('set_language', code).then(function (r) {
      if (!r || r.success !== true) toast('error', (r && r.error) || t('err.unknown'));
    });
  }

  // ---- views ------------------------------------------------------------------

  var VIEWS = ['units', 'unit', 'settings', 'log', 'firmware'];

  function showView(name, focusTab) {
    if (VIEWS.indexOf(name) < 0) name = 'units';
    state.view = name;
    document.body.setAttribute('data-view', name);
    VIEWS.forEach(function (v) {
      var tab = $('tab-' + v);
      var on = v === name;
      tab.setAttribute('aria-selected', on ? 'true' : 'false');
      tab.tabIndex = on ? 0 : -1;
      $('view-' + v).hidden = !on;
    });
    if (focusTab) $('tab-' + name).focus();
    if (name === 'log') {
      state.logUnseen = 0;
      renderLogBadge();
      if (state.logFollow) scrollLogToEnd();
    }
    if (name === 'unit') drawCharts();
  }

  function bindTabs() {
    VIEWS.forEach(function (v, i) {
      var tab = $('tab-' + v);
      tab.addEventListener('click', function () { showView(v); });
      tab.addEventListener('keydown', function (e) {
        var next = null;
        if (e.key === 'ArrowDown' || e.key === 'ArrowRight') next = VIEWS[(i + 1) % VIEWS.length];
        else if (e.key === 'ArrowUp' || e.key === 'ArrowLeft') next = VIEWS[(i + VIEWS.length - 1) % VIEWS.length];
        else if (e.key === 'Home') next = VIEWS[0];
        else if (e.key === 'End') next = VIEWS[VIEWS.length - 1];
        if (next) {
          e.preventDefault();
          showView(next, true);
        }
      });
    });
    Array.prototype.forEach.call(document.querySelectorAll('.go-units'), function (b) {
      b.addEventListener('click', function () { showView('units', true); });
    });
  }

  // ---- connection state -------------------------------------------------------

  function resetCharts() {
    state.series = {
      cpu: new L.Series(CHART_WINDOW),
      cpuZigbee: new L.Series(CHART_WINDOW),
      heap: new L.Series(CHART_WINDOW),
      rx: new L.Series(CHART_WINDOW),
      tx: new L.Series(CHART_WINDOW),
      drops: new L.Series(CHART_WINDOW)
    };
    state.rates = { rx: new L.RateTracker(), tx: new L.RateTracker(), drops: new L.RateTracker() };
  }

  function setConnected(host, port, r) {
    cancelReconnect();
    var otherUnit = state.host !== host || state.port !== port;
    var changed = !state.connected || otherUnit;
    // A result line about the last unit says nothing about this one.
    if (otherUnit) showResult($('unit-result'), '', '');
    state.connected = true;
    state.host = host;
    state.port = port;
    state.status = r.status || null;
    state.config = r.config || null;
    if (changed) {
      resetCharts();
      state.fwList = [];
      state.fwChoice = '';
      state.localFile = null;
    }
    state.telemetry = null;
    if (r.telemetry) takeTelemetry(r.telemetry);
    fillForms();
    scheduleTelemetry();
    renderAll();
  }

  function setDisconnected() {
    state.connected = false;
    state.status = null;
    state.config = null;
    state.telemetry = null;
    stopTelemetry();
    renderAll();
  }

  function connectTo(host, port, btn) {
    var errEl = $('connect-error');
    showResult(errEl, 'error', '');
    var run = function () {
      setIndicator('busy', t('conn.connecting', { host: host }));
      return call('connect_bridge', host, port).then(function (r) {
        if (r && r.success === true) {
          setConnected(host, port, r);
          showView('unit');
          refreshSaved();
        } else {
          showResult(errEl, 'error', (r && r.error) || t('err.unknown'));
          toast('error', (r && r.error) || t('err.unknown'));
          renderHeader();
          // A failed reconnect to the same unit leaves the host without a
          // connection; another unit's failure leaves the old one standing.
          if (state.connected && state.host === host && state.port === port) {
            call('get_status').then(function (s) {
              if (isNotConnected(s)) setDisconnected();
            });
          }
        }
        return r;
      });
    };
    return btn ? busy(btn, run) : run();
  }

  function setIndicator(kind, text) {
    var ind = $('conn-indicator');
    ind.setAttribute('data-state', kind);
    $('conn-text').textContent = text;
  }

  function unitLabel() {
    var s = state.status;
    var name = s ? (s.hostname || s.model || '') : '';
    return name ? name + ' (' + state.host + ')' : state.host;
  }

  function renderHeader() {
    if (state.restarting) setIndicator('busy', t('conn.restarting', { unit: unitLabel() }));
    else if (!state.connected) setIndicator('off', t('conn.none'));
    else if (state.status && state.status.is_recovery) setIndicator('recovery', t('conn.recovery', { unit: unitLabel() }));
    else setIndicator('on', t('conn.connected', { unit: unitLabel() }));
    document.body.setAttribute('data-connected', state.connected ? 'true' : 'false');
  }

  // ---- units view -------------------------------------------------------------

  function td(text, cls) {
    var c = document.createElement('td');
    if (cls) c.className = cls;
    if (text instanceof Node) c.appendChild(text);
    else c.textContent = text == null ? '' : String(text);
    return c;
  }

  function badge(text, kind) {
    var b = document.createElement('span');
    b.className = 'badge' + (kind ? ' badge-' + kind : '');
    b.textContent = text;
    return b;
  }

  function button(text, cls, onClick) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn btn-small ' + (cls || '');
    b.textContent = text;
    b.addEventListener('click', function () { onClick(b); });
    return b;
  }

  function isCurrent(ip, port) {
    return state.connected && state.host === ip && state.port === port;
  }

  function selectBox(ip, port, label, disabled) {
    var key = L.unitKey(ip, port);
    var box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'unit-select';
    box.checked = state.selected.has(key) && !disabled;
    box.disabled = !!disabled;
    box.setAttribute('aria-label', t('units.select_unit', { unit: label }));
    box.addEventListener('change', function () {
      if (box.checked) state.selected.add(key);
      else state.selected.delete(key);
      renderSelection();
    });
    return box;
  }

  function renderScan() {
    var body = $('scan-body');
    body.textContent = '';
    var status = $('scan-status');
    status.setAttribute('data-state', state.scanning ? 'scanning' : (state.scanDone ? 'done' : 'idle'));
    status.textContent = state.scanning ? t('units.scanning') :
      (state.scanDone ? t('units.found', { n: state.scanned.length }) : '');
    $('scan-btn').disabled = state.scanning;
    state.scanned.forEach(function (d) {
      var port = typeof d.config_port === 'number' && d.config_port > 0 ? d.config_port : 6601;
      var tr = document.createElement('tr');
      tr.setAttribute('data-ip', d.ip);
      tr.setAttribute('data-port', String(port));
      if (isCurrent(d.ip, port)) tr.setAttribute('data-current', 'true');
      var label = (d.hostname || d.model || d.ip);
      tr.appendChild(td(selectBox(d.ip, port, label, d.is_recovery === true)));
      var model = document.createElement('div');
      model.textContent = d.model || '';
      if (d.hostname) {
        var hn = document.createElement('div');
        hn.className = 'muted small';
        hn.textContent = d.hostname;
        model.appendChild(hn);
      }
      tr.appendChild(td(model));
      tr.appendChild(td(d.ip + (port !== 6601 ? ':' + port : ''), 'mono'));
      tr.appendChild(td(d.mac, 'mono'));
      var fw = document.createElement('span');
      fw.textContent = d.fw_version || '';
      var fwCell = td(fw);
      if (d.update_required) {
        fwCell.appendChild(document.createTextNode(' '));
        fwCell.appendChild(badge(t('units.update_required'), 'warn'));
      }
      tr.appendChild(fwCell);
      var roleCell = td(d.role_name || '');
      if (d.is_recovery) {
        roleCell.textContent = '';
        roleCell.appendChild(badge(t('units.recovery'), 'danger'));
      }
      tr.appendChild(roleCell);
      tr.appendChild(td(d.bridge_mode_name || ''));
      var actions = td('', 'actions');
      if (isCurrent(d.ip, port)) actions.appendChild(badge(t('units.connected'), 'ok'));
      else actions.appendChild(button(t('units.connect'), 'connect-btn', function (b) { connectTo(d.ip, port, b); }));
      tr.appendChild(actions);
      body.appendChild(tr);
    });
    $('scan-empty').hidden = state.scanned.length > 0 || state.scanning;
    renderSelection();
  }

  function renderSaved() {
    var body = $('saved-body');
    body.textContent = '';
    state.saved.forEach(function (s) {
      var port = typeof s.port === 'number' ? s.port : 6601;
      var tr = document.createElement('tr');
      tr.setAttribute('data-ip', s.ip);
      tr.setAttribute('data-port', String(port));
      if (isCurrent(s.ip, port)) tr.setAttribute('data-current', 'true');
      var name = document.createElement('div');
      name.textContent = s.hostname || s.model || s.ip;
      var sub = document.createElement('div');
      sub.className = 'muted small';
      sub.textContent = [s.model, s.fw_version, s.role, s.mode].filter(Boolean).join(' · ');
      name.appendChild(sub);
      tr.appendChild(td(name));
      tr.appendChild(td(s.ip + (port !== 6601 ? ':' + port : ''), 'mono'));
      tr.appendChild(td(L.formatDateTime(s.last_connected), 'small'));
      var actions = td('', 'actions');
      if (isCurrent(s.ip, port)) actions.appendChild(badge(t('units.connected'), 'ok'));
      else actions.appendChild(button(t('units.connect'), 'connect-btn', function (b) { connectTo(s.ip, port, b); }));
      var forget = button(t('units.forget'), 'forget-btn', function (b) { forgetDevice(s.ip, b); });
      forget.setAttribute('aria-label', t('units.forget_unit', { unit: s.hostname || s.ip }));
      actions.appendChild(forget);
      tr.appendChild(actions);
      body.appendChild(tr);
    });
    $('saved-empty').hidden = state.saved.length > 0;
  }

  function selectableUnits() {
    return L.mergeUnits(state.scanned.filter(function (d) { return d.is_recovery !== true; }), []);
  }

  function renderSelection() {
    var targets = L.selectedTargets(selectableUnits(), state.selected);
    $('selected-count').textContent = targets.length ? t('units.selected', { n: targets.length }) : t('units.select_hint');
    $('join-btn').disabled = targets.length === 0;
    $('leave-btn').disabled = targets.length === 0;
  }

  function scan() {
    if (state.scanning) return Promise.resolve();
    state.scanning = true;
    renderScan();
    return call('discover_devices').then(function (r) {
      state.scanning = false;
      state.scanDone = true;
      if (Array.isArray(r)) state.scanned = r;
      else toast('error', (r && r.error) || t('err.unknown'));
      renderScan();
    });
  }

  function refreshSaved() {
    return call('get_saved_devices').then(function (r) {
      if (r && r.success === true && Array.isArray(r.devices)) {
        state.saved = r.devices;
        renderSaved();
      }
    });
  }

  function forgetDevice(ip, btn) {
    return busy(btn, function () {
      return call('forget_device', ip).then(function (r) {
        if (r && r.success === true) {
          state.saved = Array.isArray(r.devices) ? r.devices : [];
          renderSaved();
          toast('ok', t('units.forgotten', { unit: ip }));
        } else {
          toast('error', (r && r.error) || t('err.unknown'));
        }
      });
    });
  }

  function runZigbeeAction(action, btn) {
    var targets = L.selectedTargets(selectableUnits(), state.selected);
    if (!targets.length) return Promise.resolve();
    var go = action === 'leave'
      ? confirmAction('confirm.leave_title', 'confirm.leave_text', 'units.leave', { n: targets.length })
      : Promise.resolve(true);
    return go.then(function (ok) {
      if (!ok) return;
      return busy(btn, function () {
        var list = $('action-results');
        list.textContent = '';
        return call('zigbee_network_action', action, targets).then(function (r) {
          var results = r && Array.isArray(r.results) ? r.results : [];
          results.forEach(function (res) {
            var li = document.createElement('li');
            li.setAttribute('data-ip', res.ip);
            li.setAttribute('data-ok', res.success === true ? 'true' : 'false');
            var ip = document.createElement('span');
            ip.className = 'mono';
            ip.textContent = res.ip;
            var msg = document.createElement('span');
            msg.textContent = res.success === true
              ? t(action === 'join' ? 'units.join_ok' : 'units.leave_ok')
              : res.error;
            li.appendChild(ip);
            li.appendChild(msg);
            list.appendChild(li);
          });
          if (!results.length && r && r.error) {
            var li = document.createElement('li');
            li.setAttribute('data-ok', 'false');
            li.textContent = r.error;
            list.appendChild(li);
          }
          var sum = L.summarizeResults(results);
          if (r && r.success === true) toast('ok', t('units.action_done', { n: sum.total }));
          else toast('error', (r && r.error) || t('err.unknown'));
        });
      });
    });
  }

  // ---- connected unit ---------------------------------------------------------

  function yesNo(v) {
    if (v === null || v === undefined) return '';
    return v ? t('val.yes') : t('val.no');
  }

  function orDash(v) {
    return v === null || v === undefined || v === '' ? '—' : String(v);
  }

  function fillKv(dl, rows) {
    dl.textContent = '';
    rows.forEach(function (row) {
      var dt = document.createElement('dt');
      dt.textContent = t(row[0]);
      var dd = document.createElement('dd');
      dd.setAttribute('data-key', row[1]);
      var v = row[2];
      if (v instanceof Node) dd.appendChild(v);
      else dd.textContent = orDash(v);
      dl.appendChild(dt);
      dl.appendChild(dd);
    });
  }

  function renderUnit() {
    var connected = state.connected;
    // While a restarted unit is awaited, the wait banner says it all.
    $('unit-empty').hidden = connected || !!state.reconnect;
    $('unit-panel').hidden = !connected;
    var s = state.status;
    var c = state.config;
    var recovery = !!(s && s.is_recovery);
    $('recovery-banner').hidden = !(connected && recovery);
    $('restart-progress').hidden = !(state.restarting || state.reconnect);
    if (!connected || !s) return;

    $('unit-name').textContent = s.hostname || s.model || state.host;
    $('unit-sub').textContent = [s.model, state.host + (state.port !== 6601 ? ':' + state.port : ''), s.ethernet_mac]
      .filter(Boolean).join(' · ');
    var badges = $('unit-badges');
    badges.textContent = '';
    badges.appendChild(badge(s.role_name || '', recovery ? 'danger' : 'info'));
    badges.appendChild(badge(s.bridge_mode_name || ''));
    badges.appendChild(badge('FW ' + (s.firmware_version || '?'), s.update_required ? 'warn' : ''));
    if (s.update_required) badges.appendChild(badge(t('units.update_required'), 'warn'));
    if (s.joined) badges.appendChild(badge(t('val.joined'), 'ok'));

    fillKv($('group-network'), [
      ['f.ip', 'ip_address', s.ip_address],
      ['f.ip_mode', 'ip_mode_name', s.ip_mode_name],
      ['f.netmask', 'netmask', s.netmask],
      ['f.gateway', 'gateway', s.gateway],
      ['f.dns', 'dns', s.dns],
      ['f.hostname', 'hostname', s.hostname],
      ['f.mac', 'ethernet_mac', s.ethernet_mac],
      ['f.bridge_mode', 'bridge_mode_name', s.bridge_mode_name],
      ['f.master', 'target_ip', c ? c.target_ip : null],
      ['f.peer_ip', 'peer_ip', s.peer_ip],
      ['f.tls', 'tls_enabled', yesNo(s.tls_enabled)],
      ['f.auth', 'auth_required', yesNo(s.auth_required)]
    ]);
    fillKv($('group-zigbee'), [
      ['f.role', 'role_name', s.role_name],
      ['f.network_state', 'network_state_name', s.network_state_name],
      ['f.channel', 'channel', s.channel],
      ['f.pan_id', 'pan_id', L.formatHex(s.pan_id, 4)],
      ['f.node_id', 'node_id', L.formatHex(s.node_id, 4)],
      ['f.eui64', 'eui64', s.eui64],
      ['f.tx_power', 'tx_power_dbm', s.tx_power_dbm + ' dBm'],
      ['f.ezsp_version', 'ezsp_version', s.ezsp_version],
      ['f.ezsp_connected', 'ezsp_connected', yesNo(s.ezsp_connected)],
      ['f.peer_neighbor', 'peer_in_neighbor_table', yesNo(s.peer_in_neighbor_table)]
    ]);
    fillKv($('group-hardware'), [
      ['f.model', 'model', s.model],
      ['f.board', 'board_name', s.board_name],
      ['f.pcb', 'pcb_revision_str', s.pcb_revision_str],
      ['f.firmware', 'firmware_version', s.firmware_version],
      ['f.protocol', 'proto_version_str', s.proto_version_str],
      ['f.boot_reason', 'boot_reason_name', s.boot_reason_name],
      ['f.ram', 'ram_total', L.formatBytes(s.ram_total)],
      ['f.flash', 'flash_total', L.formatBytes(s.flash_total)],
      ['f.ota_id', 'ota_device_id', s.ota_device_id],
      ['f.certified', 'factory_certified', yesNo(s.factory_certified)]
    ]);
    renderClients(s.clients || []);
    renderTelemetry();
  }

  function renderClients(clients) {
    var body = $('clients-body');
    body.textContent = '';
    var names = ['clients.disconnected', 'clients.connected', 'clients.attached'];
    clients.forEach(function (c) {
      var tr = document.createElement('tr');
      tr.appendChild(td(c.slot));
      tr.appendChild(td(names[c.state] ? t(names[c.state]) : String(c.state)));
      tr.appendChild(td(orDash(c.peer_ip), 'mono'));
      tr.appendChild(td(c.peer_node_id == null ? '—' : L.formatHex(c.peer_node_id, 4), 'mono'));
      tr.appendChild(td(orDash(c.peer_channel)));
      tr.appendChild(td(L.formatUptime(c.uptime_sec)));
      tr.appendChild(td(c.rx_age_ms == null ? '—' : c.rx_age_ms + ' ms'));
      body.appendChild(tr);
    });
    $('clients-empty').hidden = clients.length > 0;
    $('clients-table').hidden = clients.length === 0;
  }

  function takeTelemetry(tm) {
    state.telemetry = tm;
    state.telemetryAt = Date.now() / 1000;
    if (!state.series) resetCharts();
    var now = state.telemetryAt;
    var sr = state.series;
    sr.cpu.add(now, tm.cpu_total_percent);
    sr.cpuZigbee.add(now, tm.cpu_zigbee_percent);
    if (tm.heap_total > 0) sr.heap.add(now, (tm.heap_used / tm.heap_total) * 100);
    var rx = state.rates.rx.update(now, tm.rx_packets);
    var tx = state.rates.tx.update(now, tm.tx_packets);
    var dr = state.rates.drops.update(now, tm.total_drops);
    if (rx !== null) sr.rx.add(now, rx);
    if (tx !== null) sr.tx.add(now, tx);
    if (dr !== null) sr.drops.add(now, dr);
  }

  function renderTelemetry() {
    var tm = state.telemetry;
    $('telemetry-updated').textContent = state.telemetryAt
      ? t('telemetry.updated', { time: L.formatClock(state.telemetryAt).slice(0, 8) }) : t('telemetry.none');
    if (!tm) {
      $('group-telemetry').textContent = '';
    } else {
      fillKv($('group-telemetry'), [
        ['f.uptime', 'uptime_sec', L.formatUptime(tm.uptime_sec)],
        ['f.bridge_uptime', 'bridge_uptime_sec', L.formatUptime(tm.bridge_uptime_sec)],
        ['f.ezsp_uptime', 'ezsp_uptime_sec', L.formatUptime(tm.ezsp_uptime_sec)],
        ['f.peers', 'connected_peers', tm.connected_peers],
        ['f.heap_free', 'heap_free', L.formatBytes(tm.heap_free)],
        ['f.heap_min', 'heap_min_free', L.formatBytes(tm.heap_min_free)],
        ['f.heap_total', 'heap_total', L.formatBytes(tm.heap_total)],
        ['f.ram_use', 'ram_in_use_percent', L.formatPercent(tm.ram_in_use_percent)],
        ['f.rx_packets', 'rx_packets', tm.rx_packets],
        ['f.tx_packets', 'tx_packets', tm.tx_packets],
        ['f.rx_bytes', 'rx_bytes', L.formatBytes(tm.rx_bytes)],
        ['f.err_packets', 'err_packets', tm.err_packets],
        ['f.drops', 'total_drops', tm.total_drops],
        ['f.peer_lqi', 'peer_lqi', tm.peer_lqi],
        ['f.peer_cost', 'peer_in_cost', tm.peer_in_cost + ' / ' + tm.peer_out_cost],
        ['f.temperature', 'mcu_temperature_c', tm.mcu_temperature_c + ' °C']
      ]);
    }
    drawCharts();
  }

  function drawCharts() {
    if (!state.connected || state.view !== 'unit' || !state.series || !window.QuoxCharts) return;
    var now = Date.now() / 1000;
    var sr = state.series;
    // The time axis grows with the data up to the whole window, so the first
    // minute of a connection already fills the chart.
    var first = now;
    Object.keys(sr).forEach(function (k) {
      if (sr[k].points.length && sr[k].points[0].t < first) first = sr[k].points[0].t;
    });
    var span = Math.min(CHART_WINDOW, Math.max(60, now - first));
    window.QuoxCharts.draw($('chart-cpu'), [
      { series: sr.cpu, color: '#4f9cff', fill: 'rgba(79, 156, 255, 0.15)' },
      { series: sr.cpuZigbee, color: '#b48cff' }
    ], { now: now, window: span, max: 100, unit: '%' });
    window.QuoxCharts.draw($('chart-heap'), [
      { series: sr.heap, color: '#3ccf8e', fill: 'rgba(60, 207, 142, 0.15)' }
    ], { now: now, window: span, max: 100, unit: '%' });
    window.QuoxCharts.draw($('chart-packets'), [
      { series: sr.rx, color: '#4f9cff' },
      { series: sr.tx, color: '#3ccf8e' },
      { series: sr.drops, color: '#ff6b6b' }
    ], { now: now, window: span, minTop: 5, unit: '/s' });
    var cpu = sr.cpu.last();
    var heap = sr.heap.last();
    $('chart-cpu-value').textContent = cpu === null ? '' : cpu.toFixed(1) + ' %';
    $('chart-heap-value').textContent = heap === null ? '' : heap.toFixed(1) + ' %';
    var rx = sr.rx.last();
    var tx = sr.tx.last();
    var dr = sr.drops.last();
    $('chart-packets-value').textContent = rx === null ? '' :
      t('chart.rates', { rx: rx.toFixed(1), tx: (tx || 0).toFixed(1), drops: (dr || 0).toFixed(1) });
  }

  function stopTelemetry() {
    if (state.telemetryTimer) clearInterval(state.telemetryTimer);
    state.telemetryTimer = null;
  }

  function scheduleTelemetry() {
    stopTelemetry();
    var secs = Number($('telemetry-interval').value);
    if (!state.connected || !secs) return;
    state.telemetryTimer = setInterval(function () { pollTelemetry(); }, secs * 1000);
  }

  function pollTelemetry() {
    if (!state.connected || state.telemetryBusy || state.restarting) return Promise.resolve();
    state.telemetryBusy = true;
    var host = state.host;
    return call('get_telemetry').then(function (r) {
      state.telemetryBusy = false;
      if (!state.connected || state.host !== host) return;
      if (r && r.success === true && r.telemetry) {
        takeTelemetry(r.telemetry);
        renderTelemetry();
      } else if (isNotConnected(r)) {
        setDisconnected();
      } else {
        $('telemetry-updated').textContent = (r && r.error) || '';
      }
    });
  }

  function refreshStatus() {
    return call('get_status').then(function (r) {
      if (r && r.success === true) {
        state.status = r.status;
        renderAll();
      } else if (isNotConnected(r)) {
        setDisconnected();
      }
      return r;
    });
  }

  function refreshAll(btn) {
    return busy(btn, function () {
      var p = [refreshStatus(), pollTelemetry()];
      if (!(state.status && state.status.is_recovery)) {
        p.push(call('get_config').then(function (r) {
          if (r && r.success === true) {
            state.config = r.config;
            fillForms();
            renderUnit();
          }
        }));
      }
      return Promise.all(p);
    });
  }

  // ---- restart ----------------------------------------------------------------

  function askRestart(btn) {
    return confirmAction('confirm.restart_title', 'confirm.restart_text', 'unit.restart', { unit: unitLabel() })
      .then(function (ok) {
        if (!ok) return;
        return busy(btn, function () {
          return call('restart').then(function (r) {
            if (r && r.success === true) {
              startRestartWatch();
            } else {
              showOutcome($('unit-result'), r, '');
              toast('error', (r && r.error) || t('err.unknown'));
            }
          });
        });
      });
  }

  function startRestartWatch() {
    state.restarting = true;
    $('restart-text').textContent = t('restart.running');
    stopTelemetry();
    renderAll();
    // The hook normally ends the wait; polling covers a page that missed it.
    clearInterval(state.restartPoll);
    state.restartPoll = setInterval(function () {
      call('get_restart_status').then(function (st) {
        if (st && st.in_progress === false && st.success !== null && state.restarting) window.onRestartComplete(st);
      });
    }, 2000);
  }

  function restartComplete(st) {
    clearInterval(state.restartPoll);
    state.restartPoll = null;
    if (!state.restarting) return;
    state.restarting = false;
    if (st && st.success === true) {
      var host = st.host || state.host;
      var port = state.port;
      if (st.disconnected) {
        setDisconnected();
        showResult($('unit-result'), 'info', t('restart.done_reconnect'));
        toast('ok', t('restart.done'));
        startReconnect(host, port);
      } else {
        renderAll();
        toast('ok', t('restart.done'));
      }
    } else {
      renderAll();
      var err = (st && st.error) || t('err.unknown');
      showResult($('unit-result'), 'error', err);
      toast('error', err);
      scheduleTelemetry();
    }
  }

  /// After a restart the unit is away for a while: try to connect again until
  /// it answers, the user picks another unit, or the tries run out.
  function startReconnect(host, port) {
    cancelReconnect();
    var tries = 0;
    var token = {};
    state.reconnect = token;
    renderUnit();
    $('restart-text').textContent = t('restart.reconnecting', { host: host });
    function attempt() {
      if (state.reconnect !== token) return;
      tries++;
      call('connect_bridge', host, port).then(function (r) {
        if (state.reconnect !== token) return;
        if (r && r.success === true) {
          state.reconnect = null;
          setConnected(host, port, r);
          showResult($('unit-result'), 'ok', t('restart.back'));
          refreshSaved();
        } else if (tries < RESTART_RECONNECT_TRIES) {
          token.timer = setTimeout(attempt, RESTART_RECONNECT_DELAY);
        } else {
          state.reconnect = null;
          renderUnit();
          showResult($('unit-result'), 'error', t('restart.not_back', { host: host }));
        }
      });
    }
    token.timer = setTimeout(attempt, RESTART_RECONNECT_DELAY);
  }

  function cancelReconnect() {
    if (!state.reconnect) return;
    clearTimeout(state.reconnect.timer);
    state.reconnect = null;
    renderUnit();
  }

  // ---- settings -----------------------------------------------------------------

  function fillForms() {
    var s = state.status || {};
    var c = state.config;
    var mode = c ? c.mode : s.bridge_mode;
    $('mode-remote').checked = mode === 1;
    $('mode-master').checked = mode !== 1;
    $('master-ip').value = c && c.target_ip ? c.target_ip : '';
    $('auto-discover').checked = !!(c && c.auto_discover);
    var ipMode = c ? c.ip_mode : s.ip_mode;
    $('ip-mode').value = ipMode === 1 ? 'STATIC' : 'DHCP';
    $('net-ip').value = (c && c.static_ip) || (ipMode === 1 ? s.ip_address || '' : '');
    $('net-netmask').value = (c && c.static_netmask) || (ipMode === 1 ? s.netmask || '' : '');
    $('net-gateway').value = (c && c.static_gateway) || (ipMode === 1 ? s.gateway || '' : '');
    $('net-dns').value = (c && c.static_dns) || (ipMode === 1 ? s.dns || '' : '');
    $('hostname-input').value = (c && c.hostname) || s.hostname || '';
    $('role-router').checked = s.active_role === 1;
    $('role-coordinator').checked = s.active_role !== 1;
    var tx = c ? c.tx_power_dbm : s.tx_power_dbm;
    if (typeof tx === 'number') {
      $('tx-power-range').value = String(tx);
      $('tx-power-number').value = String(tx);
    }
    clearFieldErrors();
    updateFormState();
  }

  function setFieldError(inputId, errId, key) {
    var input = $(inputId);
    var err = $(errId);
    if (key) {
      input.setAttribute('aria-invalid', 'true');
      err.textContent = t(key, { max: L.HOSTNAME_MAX, min: L.TX_POWER_MIN, maxp: L.TX_POWER_MAX });
    } else {
      input.removeAttribute('aria-invalid');
      err.textContent = '';
    }
    return !key;
  }

  function clearFieldErrors() {
    Array.prototype.forEach.call(document.querySelectorAll('[aria-invalid]'), function (el) {
      el.removeAttribute('aria-invalid');
    });
    Array.prototype.forEach.call(document.querySelectorAll('.field-error'), function (el) {
      el.textContent = '';
    });
  }

  function modeForm() {
    return {
      mode: $('mode-remote').checked ? 1 : 0,
      targetIp: $('master-ip').value,
      autoDiscover: $('auto-discover').checked
    };
  }

  function networkForm() {
    return {
      mode: $('ip-mode').value,
      ip: $('net-ip').value,
      netmask: $('net-netmask').value,
      gateway: $('net-gateway').value,
      dns: $('net-dns').value
    };
  }

  function validateMode() {
    var errs = L.checkBridgeModeForm(modeForm());
    return setFieldError('master-ip', 'master-ip-error', errs.targetIp);
  }

  function validateNetwork() {
    var errs = L.checkNetworkForm(networkForm());
    var ok = true;
    [['ip', 'net-ip'], ['netmask', 'net-netmask'], ['gateway', 'net-gateway'], ['dns', 'net-dns']].forEach(function (f) {
      ok = setFieldError(f[1], f[1] + '-error', errs[f[0]]) && ok;
    });
    return ok;
  }

  function validateHostname() {
    var h = L.checkHostname($('hostname-input').value);
    $('hostname-count').textContent = t('set.hostname_count', { n: h.length, max: L.HOSTNAME_MAX });
    return setFieldError('hostname-input', 'hostname-error', h.ok ? null : 'err.hostname_long');
  }

  function validateTx() {
    var v = L.parseTxPower($('tx-power-number').value);
    return setFieldError('tx-power-number', 'tx-power-error', v === null ? 'err.tx_range' : null);
  }

  /// Enables what the unit accepts right now: nothing while restarting, and
  /// not the features that recovery mode refuses.
  function updateFormState() {
    var recovery = !!(state.status && state.status.is_recovery);
    var off = !state.connected || state.restarting;
    Array.prototype.forEach.call(document.querySelectorAll('#settings-panel [data-feature]'), function (el) {
      var blocked = off || (recovery && L.isBlockedInRecovery(el.getAttribute('data-feature')));
      el.setAttribute('data-blocked', blocked ? 'true' : 'false');
      var controls = el.matches('button') ? [el] : el.querySelectorAll('input, select, button');
      Array.prototype.forEach.call(controls, function (c) {
        if (c.getAttribute('aria-busy') === 'true') return;
        c.disabled = blocked;
      });
    });
    var auto = $('auto-discover').checked;
    var remote = $('mode-remote').checked;
    if (!(recovery || off)) {
      $('master-ip').disabled = !remote || auto;
      $('auto-discover').disabled = !remote;
    }
    var isStatic = $('ip-mode').value === 'STATIC';
    ['net-ip', 'net-netmask', 'net-gateway', 'net-dns'].forEach(function (id) {
      $(id).disabled = off || !isStatic;
    });
  }

  function updateControls() {
    var off = !state.connected || state.restarting;
    ['refresh-status-btn', 'ping-btn', 'restart-btn', 'settings-restart-btn', 'factory-reset-btn',
      'peer-steer-btn', 'peer-reset-btn', 'save-network-btn', 'telemetry-refresh-btn',
      'fw-check-btn', 'fw-local-btn'].forEach(function (id) {
      var b = $(id);
      if (b.getAttribute('aria-busy') !== 'true') b.disabled = off;
    });
    $('ip-mode').disabled = off;
    var otaRunning = !!(state.ota && state.ota.in_progress);
    var startBtn = $('fw-start-btn');
    if (startBtn.getAttribute('aria-busy') !== 'true') startBtn.disabled = off || otaRunning || !fwSource();
    updateFormState();
  }

  function submitMode(e) {
    e.preventDefault();
    if (!validateMode()) return;
    var btn = $('save-mode-btn');
    busy(btn, function () {
      showResult($('mode-result'), 'info', '');
      return call.apply(null, ['save_config'].concat(L.bridgeModeArgs(modeForm()))).then(function (r) {
        if (r && r.success === true && r.config) {
          state.config = r.config;
          fillForms();
          renderUnit();
        }
        showOutcome($('mode-result'), r, t('set.applied'));
      });
    });
  }

  function submitNetwork(e) {
    e.preventDefault();
    if (!validateNetwork()) return;
    var btn = $('save-network-btn');
    busy(btn, function () {
      return call.apply(null, ['set_network_config'].concat(L.networkArgs(networkForm()))).then(function (r) {
        showOutcome($('network-result'), r, t('set.network_applied', { mode: r && r.ip_mode, ip: (r && r.ip) || '' }));
      });
    });
  }

  function submitHostname(e) {
    e.preventDefault();
    if (!validateHostname()) return;
    var btn = $('save-hostname-btn');
    busy(btn, function () {
      return call('set_hostname', L.checkHostname($('hostname-input').value).value).then(function (r) {
        showOutcome($('hostname-result'), r, t('set.hostname_applied', { name: r && r.hostname }));
        if (r && r.success === true) {
          $('hostname-input').value = r.hostname;
          return refreshStatus();
        }
      });
    });
  }

  function submitRole(e) {
    e.preventDefault();
    var btn = $('save-role-btn');
    busy(btn, function () {
      return call('set_role', $('role-router').checked ? 1 : 0).then(function (r) {
        if (r && r.success === true && r.status) {
          state.status = r.status;
          renderAll();
        }
        showOutcome($('role-result'), r, t('set.applied'));
      });
    });
  }

  function submitTx(e) {
    e.preventDefault();
    if (!validateTx()) return;
    var btn = $('save-tx-btn');
    busy(btn, function () {
      return call('set_tx_power', L.parseTxPower($('tx-power-number').value)).then(function (r) {
        showOutcome($('tx-result'), r, t('set.applied'));
        if (r && r.success === true) return refreshStatus();
      });
    });
  }

  function simpleAction(btn, op, resultEl, okKey, confirmKeys) {
    var go = confirmKeys
      ? confirmAction(confirmKeys[0], confirmKeys[1], confirmKeys[2], { unit: unitLabel() })
      : Promise.resolve(true);
    return go.then(function (ok) {
      if (!ok) return;
      return busy(btn, function () {
        return call(op).then(function (r) {
          showOutcome(resultEl, r, t(okKey, { peer: r && r.peer_ip }));
          return r;
        });
      });
    });
  }

  // ---- log console --------------------------------------------------------------

  function levelOf(text) {
    var l = text.toLowerCase();
    if (/\b(error|fail|failed|fatal)\b/.test(l)) return 'error';
    if (/\b(warn|warning)\b/.test(l)) return 'warn';
    return '';
  }

  function logNode(line) {
    var div = document.createElement('div');
    div.className = 'log-line';
    var lvl = levelOf(line.text);
    if (lvl) div.setAttribute('data-level', lvl);
    var time = document.createElement('span');
    time.className = 'log-time';
    time.textContent = L.formatClock(line.timestamp);
    var text = document.createElement('span');
    text.className = 'log-text';
    text.textContent = line.text;
    div.appendChild(time);
    div.appendChild(text);
    return div;
  }

  function scrollLogToEnd() {
    var box = $('log-console');
    box.scrollTop = box.scrollHeight;
  }

  function renderLog() {
    var box = $('log-console');
    box.textContent = '';
    var frag = document.createDocumentFragment();
    state.log.visible(state.logFilter).forEach(function (line) { frag.appendChild(logNode(line)); });
    box.appendChild(frag);
    if (state.logFollow) scrollLogToEnd();
    renderLogStatus();
  }

  function appendLogLines(lines) {
    var box = $('log-console');
    var atEnd = state.logFollow;
    var frag = document.createDocumentFragment();
    lines.forEach(function (line) {
      if (L.matchesFilter(line.text, state.logFilter)) frag.appendChild(logNode(line));
    });
    box.appendChild(frag);
    while (box.childNodes.length > state.log.max) box.removeChild(box.firstChild);
    if (atEnd) scrollLogToEnd();
    renderLogStatus();
  }

  function renderLogStatus() {
    var shown = state.log.visible(state.logFilter).length;
    $('log-count').textContent = state.logFilter
      ? t('log.count_filtered', { n: shown, total: state.log.lines.length })
      : t('log.count', { n: state.log.lines.length });
    var held = $('log-held');
    held.hidden = !state.log.paused;
    held.textContent = t('log.held', { n: state.log.held.length });
    $('log-follow-btn').hidden = state.logFollow;
    var pause = $('log-pause-btn');
    pause.setAttribute('aria-pressed', state.log.paused ? 'true' : 'false');
    pause.firstChild.textContent = t(state.log.paused ? 'log.resume' : 'log.pause');
  }

  function renderLogBadge() {
    var b = $('log-badge');
    b.hidden = state.logUnseen === 0;
    b.textContent = state.logUnseen > 999 ? '999+' : String(state.logUnseen);
  }

  function onLogMessage(entry) {
    var line = state.log.add(entry);
    if (state.view !== 'log') {
      state.logUnseen++;
      renderLogBadge();
    }
    if (line) appendLogLines([line]);
    else renderLogStatus();
  }

  function bindLog() {
    var box = $('log-console');
    box.addEventListener('scroll', function () {
      var follow = L.isScrolledToBottom(box.scrollTop, box.clientHeight, box.scrollHeight);
      if (follow !== state.logFollow) {
        state.logFollow = follow;
        renderLogStatus();
      }
    });
    $('log-follow-btn').addEventListener('click', function () {
      state.logFollow = true;
      scrollLogToEnd();
      renderLogStatus();
    });
    $('log-filter').addEventListener('input', function () {
      state.logFilter = $('log-filter').value;
      renderLog();
    });
    $('log-pause-btn').addEventListener('click', function () {
      if (state.log.paused) {
        var held = state.log.resume();
        appendLogLines(held);
      } else {
        state.log.pause();
      }
      renderLogStatus();
    });
    $('log-clear-btn').addEventListener('click', function () {
      var btn = $('log-clear-btn');
      busy(btn, function () {
        return call('clear_logs').then(function (r) {
          if (r && r.success === true) {
            state.log.clear();
            renderLog();
            showInline('ok', t('log.cleared'));
          } else {
            showInline('error', (r && r.error) || t('err.unknown'));
          }
        });
      });
    });
    $('log-copy-btn').addEventListener('click', function () {
      var btn = $('log-copy-btn');
      var text = state.log.toText(state.logFilter);
      busy(btn, function () {
        var n = state.log.visible(state.logFilter).length;
        return call('copy_to_clipboard', text).then(function (r) {
          if (r && r.success === true) {
            showInline('ok', t('log.copied', { n: n }));
            return;
          }
          // In a browser the host may have no desktop clipboard of its own;
          // the browser's clipboard then takes the text.
          var fallback = window.quox.mode === 'browser' && navigator.clipboard && navigator.clipboard.writeText;
          if (!fallback) {
            showInline('error', (r && r.error) || t('err.unknown'));
            return;
          }
          return navigator.clipboard.writeText(text).then(function () {
            showInline('ok', t('log.copied', { n: n }));
          }, function () {
            showInline('error', (r && r.error) || t('err.unknown'));
          });
        });
      });
    });
    $('log-save-btn').addEventListener('click', saveLog);
  }

  function showInline(kind, text) {
    var el = $('log-result');
    el.setAttribute('data-kind', kind);
    el.textContent = text;
  }

  function fileStamp(d) {
    function p(n) { return (n < 10 ? '0' : '') + n; }
    return d.getFullYear() + p(d.getMonth() + 1) + p(d.getDate()) + '-' + p(d.getHours()) + p(d.getMinutes()) + p(d.getSeconds());
  }

  function saveLog() {
    var text = state.log.toText(state.logFilter) + '\n';
    var blob = new Blob([text], { type: 'text/plain;charset=utf-8' });
    var url = URL.createObjectURL(blob);
    var a = document.createElement('a');
    a.href = url;
    a.download = 'quox-log-' + fileStamp(new Date()) + '.txt';
    a.hidden = true;
    document.body.appendChild(a);
    a.click();
    setTimeout(function () {
      URL.revokeObjectURL(url);
      a.remove();
    }, 1000);
    showInline('ok', t('log.saved', { name: a.download }));
  }

  // ---- firmware -------------------------------------------------------------------

  function fwSource() {
    if (state.fwChoice === 'local') return state.localFile ? { source: 'local', filePath: state.localFile.path } : null;
    return { source: 'online', link: state.fwChoice === 'latest' ? '' : state.fwChoice, channel: $('fw-channel').value };
  }

  function renderFirmwareList() {
    var list = $('fw-list');
    list.textContent = '';
    function item(value, title, meta, notes, badges) {
      var label = document.createElement('label');
      label.className = 'fw-item';
      var input = document.createElement('input');
      input.type = 'radio';
      input.name = 'fw-image';
      input.value = value;
      input.checked = state.fwChoice === value;
      input.addEventListener('change', function () {
        state.fwChoice = value;
        renderFirmwareSource();
      });
      var head = document.createElement('div');
      var v = document.createElement('span');
      v.className = 'fw-version';
      v.textContent = title;
      head.appendChild(v);
      (badges || []).forEach(function (b) {
        head.appendChild(document.createTextNode(' '));
        head.appendChild(b);
      });
      var m = document.createElement('div');
      m.className = 'fw-meta';
      m.textContent = meta || '';
      label.appendChild(input);
      label.appendChild(head);
      label.appendChild(m);
      if (notes) {
        var n = document.createElement('div');
        n.className = 'fw-notes';
        n.textContent = notes;
        label.appendChild(n);
      }
      list.appendChild(label);
    }
    if (state.fwList.length) {
      item('latest', t('fw.latest', { channel: t('fw.' + $('fw-channel').value) }), '', t('fw.latest_text'));
    }
    state.fwList.forEach(function (f) {
      var badges = [];
      badges.push(badge(f.prod ? t('fw.production') : t('fw.prerelease'), f.prod ? 'ok' : 'info'));
      if (f.update_required) badges.push(badge(t('units.update_required'), 'warn'));
      if (state.status && f.version === state.status.firmware_version) badges.push(badge(t('fw.installed'), ''));
      var meta = [f.date, typeof f.size === 'number' ? L.formatBytes(f.size) : ''].filter(Boolean).join(' · ');
      item(f.link, f.version, meta, f.notes, badges);
    });
    if (state.localFile) {
      item('local', state.localFile.name, L.formatBytes(state.localFile.size), state.localFile.path, [badge(t('fw.local_badge'), 'info')]);
    }
    $('fw-list-empty').hidden = list.childNodes.length > 0;
    renderFirmwareSource();
  }

  function renderFirmwareSource() {
    var src = fwSource();
    var text = '';
    if (src && src.source === 'local') text = t('fw.source_local', { name: state.localFile.name });
    else if (src && src.link) {
      var f = state.fwList.filter(function (x) { return x.link === src.link; })[0];
      text = t('fw.source_online', { version: f ? f.version : src.link });
    } else if (src && state.fwChoice === 'latest') text = t('fw.latest', { channel: t('fw.' + $('fw-channel').value) });
    else text = t('fw.source_none');
    $('fw-source').textContent = text;
    $('fw-local-name').textContent = state.localFile ? state.localFile.name : '';
    if (!state.fwChoice) $('fw-start-btn').disabled = true;
    else updateControls();
  }

  function checkFirmware(btn) {
    return busy(btn, function () {
      var channel = $('fw-channel').value;
      showResult($('fw-check-result'), 'info', '');
      return call('check_firmware_update', channel).then(function (r) {
        if (r && r.success === true) {
          state.fwList = Array.isArray(r.firmwares) ? r.firmwares : [];
          if (!state.fwChoice || (state.fwChoice !== 'local' && state.fwChoice !== 'latest' &&
              !state.fwList.some(function (f) { return f.link === state.fwChoice; }))) {
            state.fwChoice = state.fwList.length ? 'latest' : (state.localFile ? 'local' : '');
          }
          showResult($('fw-check-result'), 'ok', t('fw.found', { n: state.fwList.length }));
        } else {
          state.fwList = [];
          showOutcome($('fw-check-result'), r, '');
        }
        renderFirmwareList();
      });
    });
  }

  function chooseLocalFile(btn) {
    return busy(btn, function () {
      return call('select_local_firmware_file').then(function (r) {
        if (r && r.success === true) {
          state.localFile = { path: r.file_path, name: r.file_name, size: r.file_size };
          state.fwChoice = 'local';
          showResult($('fw-local-result'), 'ok', t('fw.file_chosen', { name: r.file_name, size: L.formatBytes(r.file_size) }));
          renderFirmwareList();
        } else if (r && r.cancelled === true) {
          showResult($('fw-local-result'), 'info', '');
        } else {
          showOutcome($('fw-local-result'), r, '');
        }
      });
    });
  }

  function startFirmware(btn) {
    var src = fwSource();
    if (!src) return Promise.resolve();
    return confirmAction('confirm.fw_title', 'confirm.fw_text', 'fw.start', { unit: unitLabel() }).then(function (ok) {
      if (!ok) return;
      return busy(btn, function () {
        showResult($('ota-result'), 'info', '');
        return call.apply(null, ['start_firmware_flash'].concat(L.flashArgs(src))).then(function (r) {
          if (r && r.success === true) {
            renderOta({ in_progress: true, state: 'PREPARING', stage: t('fw.starting'), percent: 0, bytes_written: 0, total_size: 0, error: null, complete: false });
            watchOta();
          } else {
            showOutcome($('ota-result'), r, '');
          }
        });
      });
    });
  }

  function watchOta() {
    clearInterval(state.otaPoll);
    // Progress arrives through onOtaProgress; the poll only catches a page
    // that missed the last notification.
    state.otaPoll = setInterval(function () {
      call('get_ota_progress').then(function (st) {
        if (st && typeof st.state === 'string') {
          if (!st.in_progress) {
            clearInterval(state.otaPoll);
            state.otaPoll = null;
          }
          if (!state.ota || st.in_progress || state.ota.in_progress) renderOta(st);
        }
      });
    }, 1500);
  }

  function renderOta(st) {
    state.ota = st;
    var phase = L.otaPhase(st);
    var pct = L.clampPercent(st && st.percent);
    var bar = $('ota-bar');
    bar.setAttribute('aria-valuenow', String(pct));
    bar.setAttribute('data-phase', phase);
    $('ota-bar-fill').style.width = pct + '%';
    $('ota-percent').textContent = pct + ' %';
    var stEl = $('ota-state');
    stEl.textContent = st && st.state ? st.state : 'IDLE';
    stEl.setAttribute('data-phase', phase);
    $('ota-stage').textContent = st && st.stage && st.state !== 'IDLE' ? st.stage : '';
    $('ota-bytes').textContent = st && st.total_size ? L.formatBytes(st.bytes_written) + ' / ' + L.formatBytes(st.total_size) : '';
    if (phase === 'done') showResult($('ota-result'), 'ok', t('fw.done'));
    else if (phase === 'failed') showResult($('ota-result'), 'error', (st && st.error) || t('err.unknown'));
    else if (phase === 'running') showResult($('ota-result'), 'info', t('fw.running'));
    // While an update runs, the hint about choosing an image says nothing useful.
    $('fw-source').hidden = phase === 'running';
    updateControls();
  }

  // ---- rendering ----------------------------------------------------------------

  function renderAll() {
    renderHeader();
    renderScan();
    renderSaved();
    renderUnit();
    var connected = state.connected;
    $('settings-empty').hidden = connected;
    $('settings-panel').hidden = !connected;
    $('firmware-empty').hidden = connected;
    $('firmware-panel').hidden = !connected;
    validateHostname();
    renderLogStatus();
    renderFirmwareList();
    if (state.ota) renderOta(state.ota);
    if (state.appInfo) {
      $('app-version').textContent = 'v' + state.appInfo.app_version;
      $('proto-version').textContent = state.appInfo.proto_version || '';
      $('min-fw-version').textContent = state.appInfo.min_firmware_version || '';
    }
    updateControls();
  }

  // ---- binding ------------------------------------------------------------------

  function bindForms() {
    $('manual-form').addEventListener('submit', function (e) {
      e.preventDefault();
      var host = $('manual-host').value.trim();
      var port = $('manual-port').value.trim();
      var okHost = setFieldError('manual-host', 'manual-host-error', L.isHostText(host) ? null : 'err.host_invalid');
      var okPort = setFieldError('manual-port', 'manual-port-error', L.isPort(port) ? null : 'err.port_invalid');
      if (!okHost || !okPort) return;
      connectTo(host, Number(port), $('manual-connect-btn'));
    });
    $('scan-btn').addEventListener('click', function () { scan(); });
    $('join-btn').addEventListener('click', function () { runZigbeeAction('join', $('join-btn')); });
    $('leave-btn').addEventListener('click', function () { runZigbeeAction('leave', $('leave-btn')); });

    $('disconnect-btn').addEventListener('click', function () {
      cancelReconnect();
      busy($('disconnect-btn'), function () {
        return call('disconnect_bridge').then(function () {
          setDisconnected();
          showView('units');
        });
      });
    });
    $('ping-btn').addEventListener('click', function () {
      simpleAction($('ping-btn'), 'ping', $('unit-result'), 'unit.ping_ok');
    });
    $('refresh-status-btn').addEventListener('click', function () { refreshAll($('refresh-status-btn')); });
    $('telemetry-refresh-btn').addEventListener('click', function () {
      busy($('telemetry-refresh-btn'), pollTelemetry);
    });
    $('telemetry-interval').addEventListener('change', scheduleTelemetry);
    $('restart-btn').addEventListener('click', function () { askRestart($('restart-btn')); });
    $('settings-restart-btn').addEventListener('click', function () { askRestart($('settings-restart-btn')); });

    $('form-mode').addEventListener('submit', submitMode);
    $('form-mode').addEventListener('change', function () {
      updateFormState();
      validateMode();
    });
    $('master-ip').addEventListener('input', validateMode);
    $('form-network').addEventListener('submit', submitNetwork);
    $('ip-mode').addEventListener('change', function () {
      updateFormState();
      validateNetwork();
    });
    ['net-ip', 'net-netmask', 'net-gateway', 'net-dns'].forEach(function (id) {
      $(id).addEventListener('input', validateNetwork);
    });
    $('form-hostname').addEventListener('submit', submitHostname);
    $('hostname-input').addEventListener('input', validateHostname);
    $('form-role').addEventListener('submit', submitRole);
    $('form-txpower').addEventListener('submit', submitTx);
    $('tx-power-range').addEventListener('input', function () {
      $('tx-power-number').value = $('tx-power-range').value;
      validateTx();
    });
    $('tx-power-number').addEventListener('input', function () {
      var v = L.parseTxPower($('tx-power-number').value);
      if (v !== null) $('tx-power-range').value = String(v);
      validateTx();
    });

    $('reset-target-btn').addEventListener('click', function () {
      simpleAction($('reset-target-btn'), 'reset_target', $('mode-result'), 'set.master_cleared').then(function (r) {
        if (r && r.success === true) {
          call('get_config').then(function (c) {
            if (c && c.success === true) {
              state.config = c.config;
              fillForms();
              renderUnit();
            }
          });
        }
      });
    });
    $('factory-reset-btn').addEventListener('click', function () {
      simpleAction($('factory-reset-btn'), 'reset_nvram', $('maint-result'), 'set.factory_done',
        ['confirm.factory_title', 'confirm.factory_text', 'set.factory_reset']);
    });
    $('peer-reset-btn').addEventListener('click', function () {
      simpleAction($('peer-reset-btn'), 'reset_peer_nvram', $('maint-result'), 'set.peer_reset_done',
        ['confirm.peer_reset_title', 'confirm.peer_reset_text', 'set.peer_reset']);
    });
    $('peer-steer-btn').addEventListener('click', function () {
      simpleAction($('peer-steer-btn'), 'steer_peer', $('maint-result'), 'set.peer_steer_done');
    });

    $('fw-check-btn').addEventListener('click', function () { checkFirmware($('fw-check-btn')); });
    $('fw-channel').addEventListener('change', function () {
      state.fwList = [];
      if (state.fwChoice !== 'local') state.fwChoice = '';
      renderFirmwareList();
    });
    $('fw-local-btn').addEventListener('click', function () { chooseLocalFile($('fw-local-btn')); });
    $('fw-start-btn').addEventListener('click', function () { startFirmware($('fw-start-btn')); });

    $('lang-select').addEventListener('change', function () { setLanguage($('lang-select').value, true); });

    window.addEventListener('resize', function () { drawCharts(); });
  }

  // ---- hooks --------------------------------------------------------------------

  var started = false;

  /// Called by the host each time the page has loaded: reads what the host
  /// already knows (language, saved units, an existing connection, running
  /// workflows) so a reloaded page shows the same state.
  window.startApp = function () {
    var first = !started;
    started = true;
    var jobs = [];
    jobs.push(call('get_app_info').then(function (info) {
      if (info && typeof info.app_version === 'string') state.appInfo = info;
    }));
    jobs.push(call('get_ui_settings').then(function (r) {
      if (r && r.success === true) return setLanguage(r.language, false);
    }));
    var saved = refreshSaved();
    jobs.push(saved);
    jobs.push(call('get_cached_devices').then(function (r) {
      if (Array.isArray(r) && !state.scanning && !state.scanDone) state.scanned = r;
    }));
    jobs.push(call('get_local_network').then(function (r) {
      var input = $('manual-host');
      if (r && r.success === true && !input.value) input.value = r.ip_prefix;
    }));
    if (first) {
      jobs.push(call('get_logs').then(function (r) {
        if (r && r.success === true && Array.isArray(r.logs) && state.log.lines.length === 0) {
          r.logs.forEach(function (text) { state.log.add({ text: text, timestamp: null }); });
          renderLog();
        }
      }));
    }
    // A page reloaded while the host holds a connection picks it up again. The
    // host's address text is the one saved last for this unit's MAC.
    jobs.push(Promise.all([call('get_status'), saved]).then(function (res) {
      var r = res[0];
      if (!(r && r.success === true) || state.connected) return;
      var st = r.status;
      var entry = state.saved.filter(function (d) { return st.ethernet_mac && d.mac === st.ethernet_mac; })[0];
      var host = entry ? entry.ip : (st.ip_address || '');
      var port = entry && typeof entry.port === 'number' ? entry.port : 6601;
      setConnected(host, port, { status: st });
      if (!st.is_recovery) {
        call('get_config').then(function (c) {
          if (c && c.success === true && state.connected) {
            state.config = c.config;
            fillForms();
            renderUnit();
          }
        });
      }
    }));
    jobs.push(call('get_restart_status').then(function (st) {
      if (st && st.in_progress === true) startRestartWatch();
    }));
    jobs.push(call('get_ota_progress').then(function (st) {
      if (st && typeof st.state === 'string' && st.state !== 'IDLE') {
        renderOta(st);
        if (st.in_progress) watchOta();
      }
    }));
    return Promise.all(jobs).then(function () { renderAll(); });
  };

  window.scanDevices = function () { return scan(); };
  window.onLogMessage = function (entry) { onLogMessage(entry); };
  window.onRestartComplete = function (st) { restartComplete(st); };
  window.onOtaProgress = function (st) {
    if (st && typeof st.state === 'string') renderOta(st);
  };

  function init() {
    resetCharts();
    fillLanguages();
    bindTabs();
    bindForms();
    bindLog();
    showView('units');
    applyTexts();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
