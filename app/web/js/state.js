// The page's state, one object per concern. Views render from these objects and
// keep no copies of their own of what the host said, so whatever replaces a
// value here (a unit switch, a reconnect, a reloaded page) reaches every view.
const L = window.QuoxLogic;

/// The page itself: its language, the view shown, the application's versions.
export const page = {
  lang: 'en',
  view: 'units',
  appInfo: null
};

/// The connection to one unit: which unit, and whether the host holds it.
export const connection = {
  connected: false,
  host: '',
  port: 6601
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

/// Units found by the last scan, units the host saved, and the user's selection
/// for network actions (keys of L.unitKey).
export const units = {
  scanning: false,
  scanDone: false,
  scanned: [],
  saved: [],
  selected: new Set()
};

/// A restart of the connected unit: running until the host reports its end, then
/// the reconnect attempts (a token object) while a restarted unit is away.
export const restart = {
  running: false,
  reconnect: null
};

/// The unit's log lines and how the console shows them.
export const log = {
  buffer: new L.LogBuffer(L.LOG_MAX_LINES),
  filter: '',
  follow: true,
  unseen: 0
};

/// The firmware images offered, the one chosen ('latest', a link or 'local'),
/// the local file picked, and the last progress state of an update.
export const firmware = {
  list: [],
  choice: '',
  localFile: null,
  progress: null
};
