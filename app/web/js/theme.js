// The page's colour theme: "system" (follow prefers-color-scheme), "light" or
// "dark". The choice lives in the page's own storage, not in the host's
// settings, so a browser and the window may differ. Loaded as a classic script
// in <head> so the right colours are set before the body is drawn.
(function (root) {
  'use strict';

  var KEY = 'quox.theme';
  var CHOICES = ['system', 'light', 'dark'];
  var media = root.matchMedia ? root.matchMedia('(prefers-color-scheme: light)') : null;
  var listeners = [];

  function stored() {
    try {
      var v = root.localStorage.getItem(KEY);
      return CHOICES.indexOf(v) >= 0 ? v : 'system';
    } catch (e) {
      return 'system'; // storage may be off (private mode, file pages)
    }
  }

  function resolve(choice) {
    if (choice === 'light' || choice === 'dark') return choice;
    return media && media.matches ? 'light' : 'dark';
  }

  function apply() {
    var theme = resolve(stored());
    root.document.documentElement.setAttribute('data-theme', theme);
    listeners.forEach(function (fn) { fn(theme); });
    return theme;
  }

  function set(choice) {
    if (CHOICES.indexOf(choice) < 0) choice = 'system';
    try { root.localStorage.setItem(KEY, choice); } catch (e) { /* kept for this page only */ }
    return apply();
  }

  if (media) {
    var onChange = function () { if (stored() === 'system') apply(); };
    if (media.addEventListener) media.addEventListener('change', onChange);
    else if (media.addListener) media.addListener(onChange);
  }

  root.QuoxTheme = {
    CHOICES: CHOICES,
    choice: stored,
    current: function () { return resolve(stored()); },
    set: set,
    onChange: function (fn) { listeners.push(fn); }
  };
  apply();
})(typeof self !== 'undefined' ? self : this);
