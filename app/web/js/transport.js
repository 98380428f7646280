// The one place where the page meets its host. Everything else in the page calls
//
//     window.quox.call(op, ...args)  ->  Promise of the operation's JSON result
//
// and defines the global hooks (startApp, scanDevices, onLogMessage,
// onRestartComplete, onOtaProgress, onFleetProgress) that the host calls, then calls
// window.quox.pageReady().
//
// Until then a hook call waits here, and pageReady() makes the calls in their
// order: the page's modules run only after the document has been parsed, and a
// window may report the page loaded before they have (WebKitGTK does while it
// still fetches the modules), so the host's start hooks would otherwise find no
// page to call.
//
// Two transports, picked once at load:
//  - desktop window: the WebKit script message handler "quox" (registered with a
//    reply), whose postMessage({op, args}) answers a Promise of the result; the
//    host calls hooks by evaluating scripts in the page itself.
//  - browser (quox-config --serve): an HTTP POST per call carrying the access
//    token, and one server-sent event stream whose events are plain data
//    {hook, payload}. The page only looks a hook up by name among a fixed set and
//    calls it with the payload; nothing the server sends is ever evaluated.
//    The server is a program the user started and may stop: a call it cannot
//    take fails with an error whose `hostGone` says why ('stopped': nothing
//    answers at its address; 'restarted': it answers, but no longer to this
//    page's token), listeners given to onHostGone hear of it, and probeHost()
//    asks again ('up', 'stopped' or 'restarted'). The unit behind the server
//    was never asked, so none of this is about the unit.
(function () {
  'use strict';

  var HOOKS = ['startApp', 'scanDevices', 'onLogMessage', 'onRestartComplete', 'onOtaProgress', 'onFleetProgress'];

  function nativeHandler() {
    var w = window.webkit;
    return w && w.messageHandlers && w.messageHandlers.quox ? w.messageHandlers.quox : null;
  }

  // The reply of the native bridge may arrive as a JS value or as JSON text.
  function decodeReply(reply) {
    if (typeof reply !== 'string') return reply;
    try {
      return JSON.parse(reply);
    } catch (e) {
      return reply;
    }
  }

  function callHook(hook, payload) {
    if (HOOKS.indexOf(hook) < 0) return;
    var fn = window[hook];
    if (typeof fn !== 'function') return;
    try {
      if (payload === null || payload === undefined) fn();
      else fn(payload);
    } catch (e) {
      if (window.console) console.error('quox hook ' + hook + ' failed', e);
    }
  }

  // ---- desktop window ------------------------------------------------------

  function makeNativeTransport(handler) {
    return {
      mode: 'window',
      call: function (op, args) {
        return Promise.resolve(handler.postMessage({ op: op, args: args })).then(decodeReply);
      }
    };
  }

  // ---- browser -------------------------------------------------------------

  function readToken() {
    var token = null;
    try {
      token = new URLSearchParams(window.location.search).get('token');
    } catch (e) {
      token = null;
    }
    var stored = false;
    try {
      if (token) {
        window.sessionStorage.setItem('quox.token', token);
        stored = true;
      } else {
        token = window.sessionStorage.getItem('quox.token');
      }
    } catch (e) {
      // Storage can be disabled; the token in the address still works.
    }
    if (stored && window.history && window.history.replaceState) {
      // Out of the address bar and the history: the token acts on units.
      try {
        window.history.replaceState(null, '', window.location.pathname + window.location.hash);
      } catch (e) {
        // Keep the address as it is.
      }
    }
    return token || '';
  }

  function httpError(status, text) {
    var msg = status === 401 ? 'Access token missing or wrong' : 'HTTP ' + status;
    if (text) msg += ': ' + text;
    return new Error(msg);
  }

  /// The JSON of a good answer; an error carrying the status otherwise.
  function jsonOrError(res) {
    if (!res.ok) return res.text().then(function (t) { throw httpError(res.status, t); });
    return res.json();
  }

  function hostGoneError(kind) {
    var e = new Error(kind === 'restarted'
      ? 'The program serving this page was restarted and no longer takes its token'
      : 'The program serving this page does not answer');
    e.hostGone = kind;
    return e;
  }

  /// The server as this page meets it: whether it has ever taken the page's
  /// token (a refusal after that means a new start with a new token, not a
  /// mistyped one), and who wants to hear that it went away.
  var server = { answered: false, listeners: [] };

  function tellHostGone(kind) {
    server.listeners.forEach(function (fn) {
      try {
        fn(kind);
      } catch (e) {
        if (window.console) console.error('quox host-gone listener failed', e);
      }
    });
  }

  /// fetch() for the server's operations: a request that reaches no server, or
  /// a token refused after it was taken, fails with hostGoneError.
  function serverFetch(url, init) {
    return fetch(url, init).then(function (res) {
      if (res.status === 401 && server.answered) {
        tellHostGone('restarted');
        throw hostGoneError('restarted');
      }
      if (res.ok) server.answered = true;
      return res;
    }, function () {
      tellHostGone('stopped');
      throw hostGoneError('stopped');
    });
  }

  function postJson(url, token, body) {
    return serverFetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Quox-Token': token },
      body: JSON.stringify(body),
      credentials: 'same-origin',
      cache: 'no-store'
    }).then(jsonOrError);
  }

  /// Lets the user pick one file with the page's own file input (in the window
  /// the shell shows its dialog for it). Resolves the File, or null when the
  /// user picks nothing.
  function pickFile(accept) {
    return new Promise(function (resolve) {
      var input = document.createElement('input');
      input.type = 'file';
      input.accept = accept || '';
      input.hidden = true;
      var settled = false;
      function settle(file) {
        if (settled) return;
        settled = true;
        if (input.parentNode) input.parentNode.removeChild(input);
        resolve(file || null);
      }
      input.addEventListener('cancel', function () { settle(null); });
      input.addEventListener('change', function () { settle(input.files && input.files[0]); });
      document.body.appendChild(input);
      input.click();
    });
  }

  // The browser has no native open-file dialog that yields a host path: the user
  // picks a file here, it is uploaded to the host, and the host answers as its
  // file dialog would have (file_path then names the host's private copy).
  function pickAndUploadFirmware(token) {
    return pickFile('.gbl,.bin').then(function (file) {
      if (!file) return { success: false, cancelled: true };
      return serverFetch('/api/upload', {
        method: 'POST',
        headers: {
          'Content-Type': 'application/octet-stream',
          'X-Quox-Token': token,
          'X-File-Name': encodeURIComponent(file.name)
        },
        body: file,
        credentials: 'same-origin',
        cache: 'no-store'
      }).then(jsonOrError);
    });
  }

  function makeHttpTransport() {
    var token = readToken();
    var source = null;

    function subscribe() {
      if (source || typeof EventSource === 'undefined') return;
      // The page's cookie lets the stream in; the token stays out of addresses.
      source = new EventSource('/api/events');
      source.onmessage = function (ev) {
        var msg;
        try {
          msg = JSON.parse(ev.data);
        } catch (e) {
          return;
        }
        if (msg && typeof msg.hook === 'string') callHook(msg.hook, msg.payload);
      };
      // EventSource reconnects by itself after a dropped stream; the host sends
      // startApp/scanDevices again to a page that (re)subscribes. A dropped
      // stream is also the first sign of a server that stopped: ask it at once
      // rather than wait for the next call to fail.
      source.onerror = function () {
        probeHost();
      };
    }

    /// Asks the server whether it still takes this page's token: 'up', 'stopped'
    /// (nothing answers) or 'restarted' (it answers, but refuses the token).
    function probeHost() {
      return postJson('/api/call', token, { op: 'get_app_info', args: [] }).then(function () {
        // Back with the same token (the address was out of reach for a while):
        // a stream the browser gave up on is opened again.
        if (source && source.readyState === 2) {
          source.close();
          source = null;
          subscribe();
        }
        return 'up';
      }, function (e) {
        return (e && e.hostGone) || 'up';
      });
    }

    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', subscribe);
    } else {
      setTimeout(subscribe, 0);
    }

    return {
      mode: 'browser',
      call: function (op, args) {
        if (op === 'select_local_firmware_file') return pickAndUploadFirmware(token);
        return postJson('/api/call', token, { op: op, args: args });
      },
      probeHost: probeHost
    };
  }

  // ---- hooks called before the page is ready --------------------------------

  var early = [];
  var ready = false;

  HOOKS.forEach(function (hook) {
    window[hook] = function () {
      if (!ready) early.push({ hook: hook, args: Array.prototype.slice.call(arguments) });
    };
  });

  function pageReady() {
    if (ready) return;
    ready = true;
    var calls = early;
    early = [];
    calls.forEach(function (c) {
      var fn = window[c.hook];
      if (typeof fn !== 'function') return;
      try {
        fn.apply(window, c.args);
      } catch (e) {
        if (window.console) console.error('quox hook ' + c.hook + ' failed', e);
      }
    });
  }

  var handler = nativeHandler();
  var transport = handler ? makeNativeTransport(handler) : makeHttpTransport();

  window.quox = {
    mode: transport.mode,
    call: function (op) {
      var args = Array.prototype.slice.call(arguments, 1);
      return transport.call(String(op), args);
    },
    pageReady: pageReady,
    pickFile: pickFile,
    /// fn(kind) runs when a call finds the server gone ('stopped' or 'restarted').
    onHostGone: function (fn) {
      server.listeners.push(fn);
    },
    /// Promise of 'up', 'stopped' or 'restarted'; the window's host is always up.
    probeHost: function () {
      return transport.probeHost ? transport.probeHost() : Promise.resolve('up');
    }
  };
})();
