// Announcements of state changes. Modules that change the page's state (the
// connection, the actions) say so here; the views subscribe and render from
// the state. A module that announces never needs to know who listens, so a new
// view only subscribes and no announcing module changes for it.
//
// What is announced (name: payload):
//   changed            anything may have changed: every view renders, and then
//                      the controls that depend on the state follow ('controls';
//                      stateChanged() announces both)
//   controls           the controls that depend on the state (a busy button ended)
//   header             the header's indicator and banners (a countdown ticked)
//   connecting         host: a connection to host is being made
//   connected          {changed, telemetry, label, tag}: a connection was taken
//                      up (changed: another unit, or none before)
//   disconnected       {label}: the page let the unit go or lost it (label null
//                      when none was connected)
//   host-gone, host-back   the program serving the page went away / answers again
//   config             unit.config was replaced
//   units              the listed units or the selection changed
//   selection          the selection of listed units changed
//   connect-start      a connection is asked for (a failure said earlier is old)
//   unit-back          a unit the page waited for answers again
//   restart-started, restart-failed   the connected unit's restart began / failed
//   view               name: a view is shown now
//   go                 {view, focus}: someone asks to show a view
const listeners = new Map();

export function on(name, fn) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(fn);
}

export function off(name, fn) {
  var list = listeners.get(name);
  if (!list) return;
  var i = list.indexOf(fn);
  if (i >= 0) list.splice(i, 1);
}

/// Calls the listeners of `name` in the order they subscribed. A listener that
/// subscribes meanwhile hears the next announcement, not this one.
export function emit(name, payload) {
  var list = listeners.get(name);
  if (!list) return;
  list.slice().forEach(function (fn) { fn(payload); });
}

/// The state changed: every view renders from it, then the controls follow.
export function stateChanged() {
  emit('changed');
  emit('controls');
}
