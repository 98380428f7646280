// Calls into the host. transport.js (window.quox) picks the way there; this
// module gives every caller one shape of answer.
import { t } from './format.js';

/// Calls a host operation; a transport failure becomes a failed result object
/// so every caller handles one shape.
export function call(op) {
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
    // Nothing reached the unit: the answer says so, and which way the program went.
    if (e && e.hostGone) return { success: false, error: t('host.not_sent'), host_gone: e.hostGone };
    return { success: false, error: String(e && e.message || e) };
  });
}

/// Whether a result says that the program serving the page is gone, so that the
/// call never reached a unit.
export function isHostGone(r) {
  return !!(r && r.success === false && r.host_gone);
}

/// Whether a result says that the host holds no connection to a unit.
export function isNotConnected(r) {
  return r && r.success === false && typeof r.error === 'string' && r.error.indexOf('[Error 101]') === 0;
}
