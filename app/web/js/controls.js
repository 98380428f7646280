// The controls that act on the connected unit, across the views: enabled only
// while a unit is connected, answering and not restarting; a busy button keeps
// its own state. Actions that a unit in recovery mode cannot carry out are
// disabled with the reason. Views with controls of their own (the settings
// forms, the firmware start) follow the same announcement.
import { connection, unit } from './state.js';
import { $ } from './dom.js';
import { t } from './format.js';
import { unitUsable, peerAddress } from './connection.js';
import { on } from './events.js';

function updateControls() {
  var off = !unitUsable();
  var recovery = !!(unit.status && unit.status.is_recovery);
  ['refresh-status-btn', 'ping-btn', 'restart-btn', 'settings-restart-btn', 'factory-reset-btn',
    'peer-steer-btn', 'peer-reset-btn', 'save-network-btn', 'telemetry-refresh-btn',
    'fw-check-btn', 'fw-local-btn'].forEach(function (id) {
    var b = $(id);
    if (b.getAttribute('aria-busy') !== 'true') b.disabled = off;
  });
  // The tunnel peer is reached through the unit's Zigbee stack, which the
  // recovery image does not run; and a unit with no peer has nothing to act on.
  var noPeer = connection.connected && !!unit.status && !recovery && !peerAddress();
  ['peer-steer-btn', 'peer-reset-btn'].forEach(function (id) {
    var b = $(id);
    if ((recovery || noPeer) && b.getAttribute('aria-busy') !== 'true') b.disabled = true;
    b.setAttribute('data-blocked', recovery ? 'recovery' : noPeer ? 'no-peer' : 'false');
    if (recovery) b.title = t('recovery.peer_reason');
    else if (noPeer) b.title = t('set.peer_none');
    else b.removeAttribute('title');
  });
  $('peer-recovery-note').hidden = !(recovery && connection.connected);
  $('peer-none-note').hidden = !noPeer;
  $('ip-mode').disabled = off;
}

export function bindControls() {
  on('controls', updateControls);
}
