// The side navigation: one tab per view, arrow keys move between them. The
// views that the first one does not need are fetched the first time they are
// shown, so the window is usable sooner; a fetch that fails is tried again the
// next time the view is asked for.
//
// Ids tests rely on:
//   Tabs        #tab-units #tab-unit #tab-settings #tab-log #tab-firmware #tab-backup #tab-survey
//               (role=tab, aria-selected)
//   Views       #view-units #view-unit #view-settings #view-log #view-firmware #view-backup #view-survey
//               (hidden when not shown); body[data-view=units|unit|settings|log|firmware|backup|survey]
import { page } from './state.js';
import { $, toast } from './dom.js';
import { t } from './format.js';
import { on, emit } from './events.js';

const VIEWS = ['units', 'unit', 'settings', 'log', 'firmware', 'backup', 'survey'];

// The views fetched on first use, with the classic scripts of rules that only
// they use (loaded first: a view module reads their global as it runs). Each
// module's start() binds its controls, subscribes to the announcements and
// renders from the state as it is then.
const LATER = {
  settings: function (q) { return import('./views/settings.js' + q); },
  firmware: function (q) { return import('./views/firmware.js' + q); },
  backup: function (q) {
    return script('js/restore_rules.js', q).then(function () { return import('./views/backup.js' + q); });
  },
  survey: function (q) {
    return script('js/survey_rules.js', q).then(function () { return import('./views/survey.js' + q); });
  }
};

/// Runs a classic script of the page once; a failed one is taken out again, so
/// that the next use asks anew.
function script(src, q) {
  if (document.querySelector('script[data-src="' + src + '"]')) return Promise.resolve();
  return new Promise(function (resolve, reject) {
    var el = document.createElement('script');
    el.src = src + q;
    el.setAttribute('data-src', src);
    el.onload = function () { resolve(); };
    el.onerror = function () {
      el.remove();
      reject(new Error('not loaded: ' + src));
    };
    document.head.appendChild(el);
  });
}
var loading = {};
var started = {};
var attempts = 0;

/// The module of a view fetched on first use, started (null for the views the
/// page loads at once). A failed fetch is forgotten, and the next call asks
/// again under another address, since a browser may keep a failed module.
export function viewModule(name) {
  if (!LATER[name]) return Promise.resolve(null);
  if (!loading[name]) {
    var q = attempts ? '?attempt=' + attempts : '';
    loading[name] = LATER[name](q).then(function (m) {
      if (!started[name]) {
        started[name] = m;
        m.start();
      }
      return started[name];
    }, function (e) {
      delete loading[name];
      attempts++;
      throw e;
    });
  }
  return loading[name];
}

// The view asked for last: a view that arrives late must not cover a later choice.
var wanted = null;

/// Shows the view `name` (at once when its module is in, else once it is).
export function showView(name, focusTab) {
  if (VIEWS.indexOf(name) < 0) name = 'units';
  wanted = name;
  if (!LATER[name] || started[name]) {
    show(name, focusTab);
    return Promise.resolve();
  }
  return viewModule(name).then(function () {
    if (wanted === name) show(name, focusTab);
  }, function () {
    // The page stays on the view it shows; the next use tries again.
    if (wanted === name) wanted = page.view;
    toast('error', t('err.no_answer'));
  });
}

function show(name, focusTab) {
  page.view = name;
  document.body.setAttribute('data-view', name);
  VIEWS.forEach(function (v) {
    var tab = $('tab-' + v);
    var shown = v === name;
    tab.setAttribute('aria-selected', shown ? 'true' : 'false');
    tab.tabIndex = shown ? 0 : -1;
    $('view-' + v).hidden = !shown;
  });
  if (focusTab) $('tab-' + name).focus();
  closeMenu();
  emit('view', name);
}

export function bindTabs() {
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
  on('go', function (to) { showView(to.view, to.focus); });
}

// On narrow screens the tabs fold into a menu under the header's menu button.
export function closeMenu() {
  var toggle = $('nav-toggle');
  if (!toggle || toggle.getAttribute('aria-expanded') !== 'true') return;
  toggle.setAttribute('aria-expanded', 'false');
  document.body.removeAttribute('data-menu');
}

export function bindMenu() {
  var toggle = $('nav-toggle');
  toggle.addEventListener('click', function () {
    var open = toggle.getAttribute('aria-expanded') !== 'true';
    toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
    if (open) {
      document.body.setAttribute('data-menu', 'open');
      var sel = document.querySelector('#tabs [aria-selected="true"]');
      if (sel) sel.focus();
    } else {
      document.body.removeAttribute('data-menu');
    }
  });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && toggle.getAttribute('aria-expanded') === 'true') {
      closeMenu();
      toggle.focus();
    }
  });
}
