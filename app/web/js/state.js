// The page's state, one object per concern. Views render from these objects and
// keep no copies of their own of what the host said, so whatever replaces a
// value here (a unit switch, a reconnect, a reloaded page) reaches every view.
const LogLines = window.QuoxLogLines;
const UnitList = window.QuoxUnitList;

/// The page itself: its language, the view shown, the application's versions.
export const page = {
  lang: 'en',
  view: 'units',
  appInfo: null
};

/// The connection to one unit: which unit, whether the host holds it, the wait
/// for it to answer again (null, or {reason: 'lost'|'restart'|'flash', ...}),
/// how many operations the user started are still running, which unit the
/// page last showed (by MAC, else address; kept after a disconnect), and
/// whether the program serving the page is gone (null, 'stopped' or
/// 'restarted'; browser only).
export const connection = {
  connected: false,
  host: '',
  port: UnitList.DEFAULT_PORT,
  wait: null,
  ops: 0,
  identity: '',
  hostGone: null
};

/// What the host said about the connected unit, and the telemetry series drawn
/// from it for the charts.
export const unit = {
  status: null,
  config: null,
  telemetry: null,
  telemetryAt: null,
  series: null,
  rates: null
};

/// Units found by the last scan, units the host saved, the user's selection
/// for network actions (keys of UnitList.unitKey), and the newest that the page knows
/// of each unit from any of these or the connected unit's status (by MAC).
export const units = {
  scanning: false,
  scanDone: false,
  scanned: [],
  saved: [],
  selected: new Set(),
  facts: new UnitList.UnitFacts()
};

/// The listed units that actions on a selection may act on (not those in recovery).
export function selectableUnits() {
  return UnitList.mergeUnits(units.scanned.filter(function (d) { return d.is_recovery !== true; }), []);
}

/// A restart of the connected unit: running until the host reports its end
/// (the wait for the unit to come back is connection.wait).
export const restart = {
  running: false
};

/// The unit's log lines and how the console shows them.
export const log = {
  level: 'all',
  buffer: new LogLines.LogBuffer(LogLines.LOG_MAX_LINES),
  filter: '',
  follow: true,
  unseen: 0
};

/// The firmware images offered by the catalogue (and the failure of the last
/// look), the image the user chose (null, {kind: 'online', link} or {kind:
/// 'local'}), the local file picked with what the host found in it, and the
/// last progress state of an update with the versions around it.
export const firmware = {
  list: [],
  listError: null,
  choice: null,
  localFile: null,
  progress: null,
  run: null,
  /// How the last update ended once the unit was back: 'changed' (it runs
  /// another version now), 'unchanged', or null while none came back yet.
  back: null
};
