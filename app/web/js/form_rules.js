// The forms' input, with no DOM: addresses and ports as users type them, the
// arguments the host's operations take from the forms, what a unit in recovery
// mode refuses, and the consequences that a confirmation names. What a unit's
// settings may hold (addresses, hostname, TX power) is not judged here: the
// host's check_settings applies the rules the command line applies too.
// Loaded as a classic script in the page (window.QuoxForms) and with
// require() by the node tests.
(function (root, factory) {
  'use strict';
  var api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.QuoxForms = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  /// The address a unit reports or stores for none (no peer, no static address).
  var NO_ADDRESS = '0.0.0.0';

  /// Dotted-decimal IPv4 as users type it: four decimal parts 0..255 without
  /// leading zeros (which some readers take as octal) and without blanks.
  function isIpv4(text) {
    if (typeof text !== 'string') return false;
    var parts = text.split('.');
    if (parts.length !== 4) return false;
    for (var i = 0; i < 4; i++) {
      var p = parts[i];
      if (!/^(0|[1-9][0-9]{0,2})$/.test(p)) return false;
      if (Number(p) > 255) return false;
    }
    return true;
  }

  /// Host text for a manual connection: an IPv4 address or a DNS name.
  function isHostText(text) {
    if (typeof text !== 'string') return false;
    var t = text.trim();
    if (!t || t.length > 253) return false;
    if (/^[0-9.]+$/.test(t)) return isIpv4(t);
    return /^[A-Za-z0-9]([A-Za-z0-9-]{0,62})(\.[A-Za-z0-9]([A-Za-z0-9-]{0,62}))*\.?$/.test(t);
  }

  function isPort(value) {
    var n = typeof value === 'string' && /^\s*[0-9]+\s*$/.test(value) ? Number(value) : value;
    return typeof n === 'number' && Number.isInteger(n) && n >= 1 && n <= 65535;
  }

  /// Arguments of set_network_config from the form: empty fields travel as null.
  function networkArgs(form) {
    function v(x) {
      var t = (x || '').trim();
      return t ? t : null;
    }
    return [form.mode, v(form.ip), v(form.netmask), v(form.gateway), v(form.dns), null];
  }

  /// Arguments of save_config from the bridge mode form. The master address is
  /// only meaningful for a REMOTE unit that does not discover its master.
  function bridgeModeArgs(form) {
    var remote = form.mode === 1;
    var auto = remote && !!form.autoDiscover;
    var target = (form.targetIp || '').trim();
    return [remote ? 1 : 0, remote && !auto && target ? target : null, auto];
  }

  /// Whether the bridge mode form lacks the master address it needs (a REMOTE
  /// unit that does not find its master itself); the address itself is judged
  /// by the host's settings rules.
  function checkBridgeModeForm(form) {
    var errors = {};
    if (form.mode === 1 && !form.autoDiscover && !(form.targetIp || '').trim()) errors.targetIp = 'err.master_required';
    return errors;
  }

  /// What the page may offer for a unit in recovery mode: the unit refuses its
  /// stored configuration, role, TX power, master address and network actions,
  /// but still takes IP settings, a factory reset, restarts, peer actions and
  /// firmware.
  var RECOVERY_BLOCKED = ['bridge_mode', 'hostname', 'role', 'tx_power', 'reset_target', 'join_leave'];

  function isBlockedInRecovery(feature) {
    return RECOVERY_BLOCKED.indexOf(feature) >= 0;
  }

  /// The consequence a confirmation states for changing the Zigbee role (0
  /// coordinator, 1 router): a text key, or '' when nothing changes.
  function roleConsequence(fromRole, toRole) {
    if (fromRole === toRole) return '';
    if (toRole === 1) return 'confirm.role_to_router';
    return 'confirm.role_to_coordinator';
  }

  /// The consequences a confirmation states for applying a bridge mode (0
  /// master, 1 remote; `autoDiscover` for a remote that finds its master
  /// itself) to a unit in `current` ({mode, targetIp}): lines of {key, params},
  /// empty when nothing needs saying. The settings view, a restore and the
  /// pairing of two units all ask with these.
  function modeConsequences(current, form) {
    var lines = [];
    if (form.mode !== current.mode) {
      lines.push({ key: form.mode === 1 ? 'confirm.mode_to_remote' : 'confirm.mode_to_master' });
    }
    if (form.mode === 1 && form.autoDiscover && current.targetIp) {
      lines.push({ key: 'confirm.master_cleared', params: { ip: current.targetIp } });
    }
    return lines;
  }

  /// The consequence of an IP settings change for the connection: 'address'
  /// (the unit moves to another address), 'dhcp' (it takes whatever address the
  /// DHCP server gives) or '' (the address it is reached at stays).
  function addressChange(currentIp, form) {
    if (form.mode !== 'STATIC') return 'dhcp';
    var ip = String(form.ip == null ? '' : form.ip).trim();
    return ip && ip !== currentIp ? 'address' : '';
  }

  return {
    NO_ADDRESS: NO_ADDRESS,
    isIpv4: isIpv4,
    isHostText: isHostText,
    isPort: isPort,
    networkArgs: networkArgs,
    bridgeModeArgs: bridgeModeArgs,
    checkBridgeModeForm: checkBridgeModeForm,
    isBlockedInRecovery: isBlockedInRecovery,
    roleConsequence: roleConsequence,
    modeConsequences: modeConsequences,
    addressChange: addressChange
  };
});
