// Reaching a unit, with no DOM: a connection failure as a hint people can act
// on, and the pace of the retries while the page waits for a unit.
// Loaded as a classic script in the page (window.QuoxConnectionRules) and with
// require() by the node tests.
(function (root, factory) {
  'use strict';
  var api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.QuoxConnectionRules = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  /// A failed connection attempt as people read it: the text key of a short hint
  /// (what to check) and the host's own text kept for the small print.
  function connectHint(errorText) {
    var text = String(errorText == null ? '' : errorText);
    var m = /^\[Error (\d{3})\]/.exec(text);
    var code = m ? Number(m[1]) : null;
    var l = text.toLowerCase();
    var key = 'hint.unknown';
    if (code === 313) key = 'hint.restarting';
    else if (code === 103) key = 'hint.not_a_unit';
    else if (/refused/.test(l)) key = 'hint.refused';
    else if (/resolve|not known|name or service|no such host|getaddrinfo/.test(l)) key = 'hint.wrong_name';
    else if (/unreachable|no route/.test(l)) key = 'hint.unreachable';
    else if (/timed out|timeout/.test(l)) key = 'hint.timeout';
    else if (code === 102) key = 'hint.unreachable';
    return { key: key, code: code, detail: text };
  }

  var RETRY_FIRST_MS = 1000;

  var RETRY_MAX_MS = 15000;

  /// The wait before retry number `attempt` (1 for the first): doubling from one
  /// second up to fifteen, so a unit that is back is found soon and one that is
  /// gone is not hammered.
  function retryDelay(attempt) {
    var n = Math.max(1, Math.floor(attempt || 1));
    return Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * Math.pow(2, n - 1));
  }

  return {
    connectHint: connectHint,
    retryDelay: retryDelay
  };
});
