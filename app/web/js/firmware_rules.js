// Firmware, with no DOM: versions compared, how an offered image relates to the
// installed one, the verdict on a local file, a catalogue failure in words,
// the arguments of a flash and the look of an update's progress.
// Loaded as a classic script in the page (window.QuoxFirmwareRules) and with
// require() by the node tests.
(function (root, factory) {
  'use strict';
  var api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.QuoxFirmwareRules = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  /// The catalogue's channel where none is chosen (the multi-unit update always).
  var DEFAULT_CHANNEL = 'stable';

  /// Arguments of start_firmware_flash for the user's choice: a local file, a
  /// listed image, or the latest image of the channel.
  function flashArgs(choice) {
    if (choice.source === 'local') return ['local', choice.filePath || '', choice.channel || DEFAULT_CHANNEL, ''];
    return ['online', '', choice.channel || DEFAULT_CHANNEL, choice.link || ''];
  }

  /// The look of an OTA state: 'idle', 'running', 'done' or 'failed'.
  function otaPhase(state) {
    if (!state) return 'idle';
    if (state.state === 'ERROR') return 'failed';
    if (state.complete === true) return 'done';
    if (state.in_progress === true) return 'running';
    return state.state === 'IDLE' ? 'idle' : 'running';
  }

  function clampPercent(p) {
    var n = Number(p);
    if (!isFinite(n)) return 0;
    return Math.max(0, Math.min(100, Math.floor(n)));
  }

  /// The numbers of a version text ("1.2.3", "v1.2.3", "1.2.3-beta2" give
  /// [1, 2, 3]); null when it starts with no number.
  function versionParts(text) {
    var m = /^\s*v?(\d+(?:\.\d+)*)/i.exec(String(text == null ? '' : text));
    if (!m) return null;
    return m[1].split('.').map(Number);
  }

  /// -1, 0 or 1 as version a is older than, the same as or newer than b; null
  /// when either cannot be read. Missing trailing parts count as zero.
  function compareVersions(a, b) {
    var pa = versionParts(a);
    var pb = versionParts(b);
    if (!pa || !pb) return null;
    for (var i = 0; i < Math.max(pa.length, pb.length); i++) {
      var x = pa[i] || 0;
      var y = pb[i] || 0;
      if (x !== y) return x < y ? -1 : 1;
    }
    // "1.2.3-rc1" is not the same image as "1.2.3" even though its numbers are.
    var sa = String(a).trim().replace(/^v/i, '');
    var sb = String(b).trim().replace(/^v/i, '');
    if (sa === sb) return 0;
    var suffixA = sa.length > pa.join('.').length;
    var suffixB = sb.length > pb.join('.').length;
    if (suffixA !== suffixB) return suffixA ? -1 : 1; // a pre-release comes before its release
    return 0;
  }

  /// How an offered image stands to the installed one: 'newer', 'same', 'older'
  /// or 'unknown'.
  function imageRelation(offered, installed) {
    var c = compareVersions(offered, installed);
    if (c === null) return 'unknown';
    return c > 0 ? 'newer' : (c < 0 ? 'older' : 'same');
  }

  /// The verdict on a local file from inspect_firmware_file: whether it may be
  /// flashed, and the text key and values that say why not.
  function fileVerdict(r) {
    if (!r || r.success !== true) return { ok: false, key: 'fw.file_unreadable', params: {} };
    if (r.html) return { ok: false, key: 'fw.file_html', params: {} };
    // A file that is no GBL image at all (a text file, say) is not "damaged".
    if (r.not_gbl === true) return { ok: false, key: 'fw.file_not_gbl', params: {} };
    if (r.valid !== true) return { ok: false, key: 'fw.file_damaged', params: {} };
    // The unit would only show "Update required" after such an image.
    if (r.below_minimum === true) {
      return { ok: false, key: 'fw.file_below_min', params: { version: r.version, min: r.min_version } };
    }
    if (r.model_matches === false) {
      return { ok: false, key: 'fw.file_model', params: { model: r.product_id, unit: r.target_model } };
    }
    return { ok: true, key: '', params: {} };
  }

  /// A catalogue failure from check_firmware_update as a short text key; the
  /// host's own text stays available as detail.
  function catalogueProblem(errorText) {
    var text = String(errorText == null ? '' : errorText);
    var m = /^\[Error (\d{3})\]/.exec(text);
    var code = m ? Number(m[1]) : null;
    if (code === 101) return 'fw.cat_not_connected';
    if (code === 401) return 'fw.cat_no_id';
    if (code === 402) return 'fw.cat_none';
    return 'fw.cat_unreachable';
  }

  return {
    DEFAULT_CHANNEL: DEFAULT_CHANNEL,
    flashArgs: flashArgs,
    otaPhase: otaPhase,
    clampPercent: clampPercent,
    versionParts: versionParts,
    compareVersions: compareVersions,
    imageRelation: imageRelation,
    fileVerdict: fileVerdict,
    catalogueProblem: catalogueProblem
  };
});
