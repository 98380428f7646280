// The radio survey, with no DOM: one row per Zigbee channel with what was heard
// there, signal levels and bar widths, and the quiet channels.
// Loaded as a classic script in the page (window.QuoxSurveyRules) and with
// require() by the node tests.
(function (root, factory) {
  'use strict';
  var api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.QuoxSurveyRules = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  var FIRST_CHANNEL = 11;

  var LAST_CHANNEL = 26;

  /// How loud a network is heard, from its RSSI.
  function signalLevel(rssi) {
    if (typeof rssi !== 'number') return 'none';
    if (rssi >= -60) return 'strong';
    if (rssi >= -80) return 'medium';
    return 'weak';
  }

  /// RSSI as the width of a bar: -100 dBm and below empty, -30 dBm and above full.
  function signalPercent(rssi) {
    if (typeof rssi !== 'number') return 0;
    return Math.round(Math.max(0, Math.min(100, (rssi + 100) * 100 / 70)));
  }

  /// One row per channel 11-26 from survey_channels' answer: {channel, networks
  /// (loudest first), strongest, level, quiet, own}. A channel the answer leaves
  /// out was not heard on, so it is quiet.
  function surveyRows(result) {
    var byChannel = {};
    (result && Array.isArray(result.channels) ? result.channels : []).forEach(function (c) {
      if (c && typeof c.channel === 'number') byChannel[c.channel] = c;
    });
    var own = result && typeof result.own_channel === 'number' ? result.own_channel : null;
    var rows = [];
    for (var ch = FIRST_CHANNEL; ch <= LAST_CHANNEL; ch++) {
      var nets = byChannel[ch] && Array.isArray(byChannel[ch].networks) ? byChannel[ch].networks.slice() : [];
      nets.sort(function (a, b) { return (b.rssi_dbm || -999) - (a.rssi_dbm || -999); });
      var strongest = nets.length && typeof nets[0].rssi_dbm === 'number' ? nets[0].rssi_dbm : null;
      rows.push({
        channel: ch,
        networks: nets,
        strongest: strongest,
        level: nets.length ? signalLevel(strongest) : 'none',
        quiet: nets.length === 0,
        own: ch === own
      });
    }
    return rows;
  }

  /// The channels on which nothing was heard, in order.
  function quietChannels(rows) {
    return rows.filter(function (r) { return r.quiet; }).map(function (r) { return r.channel; });
  }

  return {
    signalLevel: signalLevel,
    signalPercent: signalPercent,
    surveyRows: surveyRows,
    quietChannels: quietChannels
  };
});
