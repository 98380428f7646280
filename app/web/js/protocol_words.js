// Values as a person reads them. The host reports protocol names (ROUTER,
// MASTER, DHCP, POWERON, OTA states and stage texts) and English error texts
// with a code; this module maps each to a text key of the page, so every
// language shows words instead of names. The raw value is kept beside the
// text for support (the page shows it as a tooltip or in small print).
// Pure functions, loaded as a classic script (window.QuoxWords) and under
// node for the tests.
(function (root, factory) {
  'use strict';
  var api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.QuoxWords = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  // Raw value -> text key, per kind of value.
  var VALUES = {
    role: { COORDINATOR: 'val.role_coordinator', ROUTER: 'val.role_router', RECOVERY: 'val.role_recovery' },
    mode: { MASTER: 'val.mode_master', REMOTE: 'val.mode_remote' },
    ip_mode: { DHCP: 'val.ip_dhcp', STATIC: 'val.ip_static' },
    network_state: {
      NO_NETWORK: 'val.net_none', JOINING: 'val.net_joining', JOINED: 'val.net_joined', FORMED: 'val.net_formed',
      LEAVING: 'val.net_leaving', RECOVERY: 'val.net_recovery'
    },
    boot_reason: {
      UNKNOWN: 'val.boot_unknown', POWERON: 'val.boot_poweron', EXTERNAL_PIN: 'val.boot_pin', BROWNOUT: 'val.boot_brownout',
      WATCHDOG: 'val.boot_watchdog', SOFTWARE: 'val.boot_software', CRASH_ASSERT: 'val.boot_crash', FAULT: 'val.boot_fault',
      FATAL: 'val.boot_fatal', FLASH: 'val.boot_flash', BOOTLOADER: 'val.boot_bootloader',
      'BOOTLOADER (OTA Success)': 'val.boot_ota', FIB_BOOTLOADER: 'val.boot_fib', RECOVERY_FALLBACK: 'val.boot_recovery'
    },
    tunnel_client: { 0: 'clients.disconnected', 1: 'clients.connected', 2: 'clients.attached' },
    ota_state: {
      IDLE: 'val.ota_idle', PREPARING: 'val.ota_preparing', DOWNLOADING: 'val.ota_downloading', FLASHING: 'val.ota_flashing',
      VERIFYING: 'val.ota_verifying', REBOOTING: 'val.ota_rebooting', ERROR: 'val.ota_error'
    }
  };

  /// The text key and parameters of a raw value: {key, params}, or null when
  /// the value is not one the page knows (the raw text is then shown as it is).
  /// Names the host makes for undeclared numbers, UNKNOWN(7), keep the number.
  function value(kind, raw) {
    if (raw === null || raw === undefined || raw === '') return null;
    var table = VALUES[kind];
    if (!table) return null;
    var text = String(raw);
    if (Object.prototype.hasOwnProperty.call(table, text)) return { key: table[text], params: null };
    var m = /^UNKNOWN\((-?\d+)\)$/.exec(text);
    if (m) return { key: 'val.unknown_n', params: { n: m[1] } };
    return null;
  }

  /// Fixed stage texts of a firmware update. The per-chunk stage is only the
  /// unit's own percentage ("37%"), which the progress bar already shows: it
  /// maps to no text at all rather than to the same number twice.
  var STAGES = {
    'idle': null,
    'Starting firmware flash...': 'stage.starting',
    'Downloading firmware image...': 'stage.downloading',
    'Initializing flash storage slot...': 'stage.init',
    'Erasing flash slot...': 'stage.erasing',
    'Verifying GBL image...': 'stage.verifying',
    'Rebooting and installing firmware...': 'stage.installing',
    'Firmware verified. Device is rebooting into the new image...': 'stage.verified',
    'Upgrade halted on error': 'stage.halted',
    'Upgrade halted on timeout': 'stage.halted_timeout',
    'Upgrade halted on model mismatch': 'stage.halted_model'
  };

  /// {key, params} of a stage text, {key: null} when it says nothing beyond the
  /// progress bar, or null for a text the page does not know.
  function stage(text) {
    if (text === null || text === undefined) return { key: null, params: null };
    var s = String(text);
    if (s === '' || /^\s*\d{1,3}\s*%\s*$/.test(s)) return { key: null, params: null };
    if (Object.prototype.hasOwnProperty.call(STAGES, s)) return { key: STAGES[s], params: null };
    var m = /^Loading (.+)\.\.\.$/.exec(s);
    if (m) return { key: 'stage.loading', params: { name: m[1] } };
    return null;
  }

  // Error codes of the host -> a short sentence. Codes of one meaning share it.
  var ERRORS = {
    101: 'err.c_not_connected',
    102: 'err.c_unreachable',
    103: 'err.c_bad_answer',
    201: 'err.c_timeout', 203: 'err.c_timeout', 205: 'err.c_timeout',
    207: 'err.c_recovery', 305: 'err.c_recovery', 306: 'err.c_recovery', 307: 'err.c_recovery',
    308: 'err.c_recovery', 309: 'err.c_recovery',
    212: 'err.c_bad_address',
    216: 'err.c_auto_remote_only',
    303: 'err.c_join_failed', 320: 'err.c_join_failed',
    304: 'err.c_leave_failed',
    312: 'err.c_ping_failed',
    313: 'err.c_restarting',
    315: 'err.c_none_selected',
    316: 'err.c_some_failed',
    317: 'err.c_no_status',
    401: 'err.c_no_ota_id',
    402: 'err.c_download_failed',
    404: 'err.c_file_missing',
    407: 'err.c_update_failed',
    408: 'err.c_update_timeout',
    409: 'err.c_image_rejected',
    410: 'err.c_storage',
    411: 'err.c_busy',
    412: 'err.c_wrong_model'
  };

  /// Splits a host error text "[Error NNN] message" into its code and the
  /// sentence key for it. {code, key, raw}: key is null for a code without a
  /// sentence, code is null for a text without the prefix.
  function error(text) {
    var raw = text === null || text === undefined ? '' : String(text);
    var m = /^\[Error (\d{3})\]\s?/.exec(raw);
    if (!m) return { code: null, key: null, raw: raw };
    var code = Number(m[1]);
    return { code: code, key: Object.prototype.hasOwnProperty.call(ERRORS, code) ? ERRORS[code] : null, raw: raw };
  }

  // Level marks at the start of a unit's log line: a single capital letter as
  // in "W [radio] ..." or "E (1234) tag: ...", or a word, bracketed or followed
  // by a colon, as in "[WARN] ..." or "error: ...".
  var LEVEL_LETTER = { E: 'error', W: 'warn', I: 'info', D: 'debug', V: 'debug' };
  var LEVEL_WORD = {
    error: 'error', err: 'error', fatal: 'error', crit: 'error', critical: 'error',
    warn: 'warn', warning: 'warn', info: 'info', notice: 'info', debug: 'debug', dbg: 'debug', verbose: 'debug', trace: 'debug'
  };

  /// The level of a log line: 'error', 'warn', 'info', 'debug', or '' when the
  /// line carries no mark. Lines without a mark that speak of an error or a
  /// warning read as such, as they did before levels were parsed.
  function logLevel(text) {
    var s = String(text == null ? '' : text);
    var m = /^\s*\[?([EWIDV])\]?(?=[\s(\[:])/.exec(s);
    if (m) return LEVEL_LETTER[m[1]];
    m = /^\s*(?:\[\s*([A-Za-z]+)\s*\]|<([A-Za-z]+)>|([A-Za-z]+)\s*:)/.exec(s);
    var raw = m ? (m[1] || m[2] || m[3]) : '';
    if (Object.prototype.hasOwnProperty.call(LEVEL_LETTER, raw)) return LEVEL_LETTER[raw];
    var word = raw.toLowerCase();
    if (Object.prototype.hasOwnProperty.call(LEVEL_WORD, word)) return LEVEL_WORD[word];
    var l = s.toLowerCase();
    if (/\b(error|fail|failed|fatal)\b/.test(l)) return 'error';
    if (/\b(warn|warning)\b/.test(l)) return 'warn';
    return '';
  }

  var RANK = { debug: 0, '': 1, info: 1, warn: 2, error: 3 };

  /// Whether a line of `level` shows under the console's level choice: 'all',
  /// or the least level to show ('info', 'warn', 'error'). A line without a
  /// mark counts as info.
  function levelShown(level, choice) {
    if (!choice || choice === 'all') return true;
    return (RANK[level || ''] || 0) >= (RANK[choice] == null ? 0 : RANK[choice]);
  }

  /// Every text key this module can name, for the tests of the text tables.
  function keys() {
    var out = ['val.unknown_n'];
    Object.keys(VALUES).forEach(function (k) {
      Object.keys(VALUES[k]).forEach(function (v) { out.push(VALUES[k][v]); });
    });
    Object.keys(STAGES).forEach(function (s) { if (STAGES[s]) out.push(STAGES[s]); });
    out.push('stage.loading');
    Object.keys(ERRORS).forEach(function (c) { out.push(ERRORS[c]); });
    return out.filter(function (k, i) { return out.indexOf(k) === i; });
  }

  return { value: value, stage: stage, error: error, logLevel: logLevel, levelShown: levelShown, keys: keys };
});
