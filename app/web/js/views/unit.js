// Connected-unit view: status, telemetry with its charts, tunnel clients, and
// the buttons for the unit's restart and the wait for it.
//
// Ids tests rely on:
//   #unit-panel #unit-name #unit-sub #recovery-banner #restart-progress #unit-result
//   #group-network #group-zigbee #group-hardware #group-telemetry (dd[data-key=...])
//   #telemetry-interval #telemetry-refresh-btn #chart-cpu #chart-heap #chart-packets
//   #clients-body #refresh-status-btn #ping-btn #restart-btn #disconnect-btn
import { page, connection, unit, restart } from '../state.js';
import { $, td, badge, valueEl, fillKv, halvedId, busy, showResult } from '../dom.js';
import { t, yesNo, orDash, hostPort, friendly, errorText } from '../format.js';
import { call, isNotConnected } from '../host.js';
import { setDisconnected, noteAlive, noteFailure, endWait, cancelWait } from '../connection.js';
import { showOutcome, refreshStatus, refreshConfig, askRestart, goTo } from '../actions.js';
import { on } from '../events.js';

const Display = window.QuoxDisplay;
const Telemetry = window.QuoxSeries;
const CHART_WINDOW = 300; // seconds of telemetry the charts show

var telemetryTimer = null;
var telemetryBusy = false;

function renderUnit() {
  var connected = connection.connected;
  var w = connection.wait;
  // While a restarted unit is awaited, the wait banner says it all.
  $('unit-empty').hidden = connected || !!w;
  $('unit-panel').hidden = !connected;
  var s = unit.status;
  var c = unit.config;
  var recovery = !!(s && s.is_recovery);
  $('recovery-banner').hidden = !(connected && recovery);
  var rebooting = !!(w && w.reason !== 'lost');
  $('restart-progress').hidden = !(restart.running || rebooting);
  $('restart-cancel-btn').hidden = !rebooting;
  $('restart-text').textContent = restart.running ? t('restart.running')
    : (rebooting ? t(w.reason === 'flash' ? 'fw.reboot_wait' : 'restart.reconnecting', { host: w.host }) : '');
  if (!connected || !s) return;

  $('unit-name').textContent = s.hostname || s.model || connection.host;
  $('unit-sub').textContent = [s.model, hostPort(connection.host, connection.port), s.ethernet_mac]
    .filter(Boolean).join(' · ');
  var badges = $('unit-badges');
  badges.textContent = '';
  badges.appendChild(rawBadge('role', s.role_name, recovery ? 'danger' : 'info'));
  badges.appendChild(rawBadge('mode', s.bridge_mode_name, ''));
  badges.appendChild(badge('FW ' + (s.firmware_version || '?'), s.update_required ? 'warn' : ''));
  if (s.update_required) badges.appendChild(badge(t('units.update_required'), 'warn'));
  if (s.joined) badges.appendChild(badge(t('val.joined'), 'ok'));

  fillKv($('group-network'), [
    ['f.ip', 'ip_address', s.ip_address],
    ['f.ip_mode', 'ip_mode_name', valueEl('ip_mode', s.ip_mode_name)],
    ['f.netmask', 'netmask', s.netmask],
    ['f.gateway', 'gateway', s.gateway],
    ['f.dns', 'dns', s.dns],
    ['f.hostname', 'hostname', s.hostname],
    ['f.mac', 'ethernet_mac', s.ethernet_mac],
    ['f.bridge_mode', 'bridge_mode_name', valueEl('mode', s.bridge_mode_name)],
    ['f.master', 'target_ip', c ? c.target_ip : null],
    ['f.peer_ip', 'peer_ip', s.peer_ip],
    ['f.tls', 'tls_enabled', yesNo(s.tls_enabled)],
    ['f.auth', 'auth_required', yesNo(s.auth_required)]
  ]);
  fillKv($('group-zigbee'), [
    ['f.role', 'role_name', valueEl('role', s.role_name)],
    ['f.network_state', 'network_state_name', valueEl('network_state', s.network_state_name)],
    ['f.channel', 'channel', s.channel],
    ['f.pan_id', 'pan_id', Display.formatHex(s.pan_id, 4)],
    ['f.node_id', 'node_id', Display.formatHex(s.node_id, 4)],
    ['f.eui64', 'eui64', halvedId(s.eui64)],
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
    ['f.boot_reason', 'boot_reason_name', valueEl('boot_reason', s.boot_reason_name)],
    ['f.ram', 'ram_total', Display.formatBytes(s.ram_total)],
    ['f.flash', 'flash_total', Display.formatBytes(s.flash_total)],
    ['f.ota_id', 'ota_device_id', s.ota_device_id],
    ['f.certified', 'factory_certified', yesNo(s.factory_certified)]
  ]);
  renderClients(s.clients || []);
  renderTelemetry();
}

function rawBadge(kind, raw, tone) {
  var b = badge(friendly(kind, raw), tone);
  if (raw) b.title = raw;
  return b;
}

function renderClients(clients) {
  var body = $('clients-body');
  body.textContent = '';
  clients.forEach(function (c) {
    var tr = document.createElement('tr');
    tr.appendChild(td(c.slot));
    tr.setAttribute('data-state', String(c.state));
    tr.appendChild(td(friendly('tunnel_client', c.state)));
    tr.appendChild(td(orDash(c.peer_ip), 'mono'));
    tr.appendChild(td(c.peer_node_id == null ? '—' : Display.formatHex(c.peer_node_id, 4), 'mono'));
    tr.appendChild(td(orDash(c.peer_channel)));
    // An empty slot has no session: its zero uptime and age mean nothing.
    var live = c.state !== 0;
    tr.appendChild(td(live && c.uptime_sec != null ? Display.formatUptime(c.uptime_sec) : '—'));
    tr.appendChild(td(live && c.rx_age_ms != null ? c.rx_age_ms + ' ms' : '—'));
    body.appendChild(tr);
  });
  $('clients-empty').hidden = clients.length > 0;
  $('clients-table').hidden = clients.length === 0;
}

// ---- telemetry ----------------------------------------------------------------

function resetCharts() {
  unit.series = {
    cpu: new Telemetry.Series(CHART_WINDOW),
    cpuZigbee: new Telemetry.Series(CHART_WINDOW),
    heap: new Telemetry.Series(CHART_WINDOW),
    rx: new Telemetry.Series(CHART_WINDOW),
    tx: new Telemetry.Series(CHART_WINDOW),
    drops: new Telemetry.Series(CHART_WINDOW)
  };
  unit.rates = { rx: new Telemetry.RateTracker(), tx: new Telemetry.RateTracker(), drops: new Telemetry.RateTracker() };
}

function takeTelemetry(tm) {
  unit.telemetry = tm;
  unit.telemetryAt = Date.now() / 1000;
  if (!unit.series) resetCharts();
  var now = unit.telemetryAt;
  var sr = unit.series;
  sr.cpu.add(now, tm.cpu_total_percent);
  sr.cpuZigbee.add(now, tm.cpu_zigbee_percent);
  if (tm.heap_total > 0) sr.heap.add(now, (tm.heap_used / tm.heap_total) * 100);
  var rx = unit.rates.rx.update(now, tm.rx_packets);
  var tx = unit.rates.tx.update(now, tm.tx_packets);
  var dr = unit.rates.drops.update(now, tm.total_drops);
  if (rx !== null) sr.rx.add(now, rx);
  if (tx !== null) sr.tx.add(now, tx);
  if (dr !== null) sr.drops.add(now, dr);
}

function renderTelemetry() {
  var tm = unit.telemetry;
  $('telemetry-updated').textContent = unit.telemetryAt
    ? t('telemetry.updated', { time: Display.formatClock(unit.telemetryAt).slice(0, 8) }) : t('telemetry.none');
  if (!tm) {
    $('group-telemetry').textContent = '';
  } else {
    fillKv($('group-telemetry'), [
      ['f.uptime', 'uptime_sec', Display.formatUptime(tm.uptime_sec)],
      ['f.bridge_uptime', 'bridge_uptime_sec', Display.formatUptime(tm.bridge_uptime_sec)],
      ['f.ezsp_uptime', 'ezsp_uptime_sec', Display.formatUptime(tm.ezsp_uptime_sec)],
      ['f.peers', 'connected_peers', tm.connected_peers],
      ['f.heap_free', 'heap_free', Display.formatBytes(tm.heap_free)],
      ['f.heap_min', 'heap_min_free', Display.formatBytes(tm.heap_min_free)],
      ['f.heap_total', 'heap_total', Display.formatBytes(tm.heap_total)],
      ['f.ram_use', 'ram_in_use_percent', Display.formatPercent(tm.ram_in_use_percent)],
      ['f.rx_packets', 'rx_packets', tm.rx_packets],
      ['f.tx_packets', 'tx_packets', tm.tx_packets],
      ['f.rx_bytes', 'rx_bytes', Display.formatBytes(tm.rx_bytes)],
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
  if (!connection.connected || page.view !== 'unit' || !unit.series || !window.QuoxCharts) return;
  var now = Date.now() / 1000;
  var sr = unit.series;
  // The time axis grows with the data up to the whole window, so the first
  // minute of a connection already fills the chart.
  var first = now;
  Object.keys(sr).forEach(function (k) {
    if (sr[k].points.length && sr[k].points[0].t < first) first = sr[k].points[0].t;
  });
  var span = Math.min(CHART_WINDOW, Math.max(60, now - first));
  window.QuoxCharts.draw($('chart-cpu'), [
    { series: sr.cpu, color: '--chart-1', fill: true, label: t('chart.cpu_total') },
    { series: sr.cpuZigbee, color: '--chart-2', label: t('chart.cpu_zigbee') }
  ], { now: now, window: span, minTop: 10, cap: 100, unit: '%' });
  window.QuoxCharts.draw($('chart-heap'), [
    { series: sr.heap, color: '--chart-3', fill: true, label: t('chart.heap_used') }
  ], { now: now, window: span, minTop: 10, cap: 100, unit: '%' });
  window.QuoxCharts.draw($('chart-packets'), [
    { series: sr.rx, color: '--chart-1', label: t('chart.rx') },
    { series: sr.tx, color: '--chart-3', label: t('chart.tx') },
    { series: sr.drops, color: '--chart-4', label: t('chart.drops') }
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
  if (telemetryTimer) clearInterval(telemetryTimer);
  telemetryTimer = null;
}

function scheduleTelemetry() {
  stopTelemetry();
  var secs = Number($('telemetry-interval').value);
  if (!connection.connected || !secs) return;
  telemetryTimer = setInterval(function () { pollTelemetry(); }, secs * 1000);
}

function pollTelemetry() {
  if (!connection.connected || telemetryBusy || restart.running || connection.wait) return Promise.resolve();
  telemetryBusy = true;
  var host = connection.host;
  return call('get_telemetry').then(function (r) {
    telemetryBusy = false;
    if (!connection.connected || connection.host !== host) return;
    if (r && r.success === true && r.telemetry) {
      noteAlive();
      takeTelemetry(r.telemetry);
      renderTelemetry();
    } else if (isNotConnected(r)) {
      setDisconnected();
    } else {
      $('telemetry-updated').textContent = r && r.error ? errorText(r.error) : '';
      noteFailure();
    }
  });
}

function refreshAll(btn) {
  showResult($('unit-result'), '', '');
  return busy(btn, function () {
    var p = [refreshStatus(), pollTelemetry()];
    if (!(unit.status && unit.status.is_recovery)) p.push(refreshConfig());
    return Promise.all(p);
  });
}

/// The unit's ping is a one-way frame that nothing answers, so its call alone
/// says nothing about the unit. The round trip shown is that of a status query
/// sent right after it, which the unit must answer.
function pingUnit(btn) {
  return busy(btn, function () {
    return call('ping').then(function (r) {
      if (!(r && r.success === true)) {
        showOutcome($('unit-result'), r, '');
        return;
      }
      var t0 = performance.now();
      return call('get_status').then(function (s) {
        var ms = Math.round(performance.now() - t0);
        if (s && s.success === true) {
          showResult($('unit-result'), 'ok', { key: 'unit.ping_rtt', params: { ms: ms } });
        } else {
          showOutcome($('unit-result'), s, '');
        }
      });
    });
  });
}

export function bindUnit() {
  resetCharts();
  $('restart-cancel-btn').addEventListener('click', function () { cancelWait(); });
  $('recovery-fw-btn').addEventListener('click', function () { goTo('firmware', true); });
  $('disconnect-btn').addEventListener('click', function () {
    endWait();
    busy($('disconnect-btn'), function () {
      return call('disconnect_bridge').then(function () {
        setDisconnected();
        goTo('units');
      });
    });
  });
  $('ping-btn').addEventListener('click', function () { pingUnit($('ping-btn')); });
  $('refresh-status-btn').addEventListener('click', function () { refreshAll($('refresh-status-btn')); });
  $('telemetry-refresh-btn').addEventListener('click', function () {
    busy($('telemetry-refresh-btn'), pollTelemetry);
  });
  $('telemetry-interval').addEventListener('change', scheduleTelemetry);
  $('restart-btn').addEventListener('click', function () { askRestart($('restart-btn')); });
  window.addEventListener('resize', function () { drawCharts(); });
  on('changed', renderUnit);
  on('config', renderUnit);
  on('connected', function (c) {
    if (c.changed) resetCharts();
    if (c.telemetry) takeTelemetry(c.telemetry);
    scheduleTelemetry();
  });
  on('disconnected', stopTelemetry);
  on('host-gone', stopTelemetry);
  on('host-back', scheduleTelemetry);
  on('restart-started', stopTelemetry);
  on('restart-failed', scheduleTelemetry);
  on('view', function (name) { if (name === 'unit') drawCharts(); });
  window.QuoxTheme.onChange(function () { drawCharts(); });
}
