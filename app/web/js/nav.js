// The side navigation: one tab per view, arrow keys move between them.
//
// Ids tests rely on:
//   Tabs        #tab-units #tab-unit #tab-settings #tab-log #tab-firmware #tab-backup #tab-survey
//               (role=tab, aria-selected)
//   Views       #view-units #view-unit #view-settings #view-log #view-firmware #view-backup #view-survey
//               (hidden when not shown); body[data-view=units|unit|settings|log|firmware|backup|survey]
import { page, log } from './state.js';
import { $ } from './dom.js';
import { renderLogBadge, scrollLogToEnd } from './views/log.js';
import { drawCharts } from './views/unit.js';

const VIEWS = ['units', 'unit', 'settings', 'log', 'firmware', 'backup', 'survey'];

export function showView(name, focusTab) {
  if (VIEWS.indexOf(name) < 0) name = 'units';
  page.view = name;
  document.body.setAttribute('data-view', name);
  VIEWS.forEach(function (v) {
    var tab = $('tab-' + v);
    var on = v === name;
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
    tab.tabIndex = on ? 0 : -1;
    $('view-' + v).hidden = !on;
  });
  if (focusTab) $('tab-' + name).focus();
  closeMenu();
  if (name === 'log') {
    log.unseen = 0;
    renderLogBadge();
    if (log.follow) scrollLogToEnd();
  }
  if (name === 'unit') drawCharts();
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
