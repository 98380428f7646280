// Care before risky steps: the radio survey (which Zigbee channels are crowded
// around the unit) and the checks the page shows before a firmware update.
#include <algorithm>
#include <cstdio>
#include <map>

#include "app/host/error_codes.h"
#include "app/host/orphan_guard.h"
#include "app/host/unit_survey.h"
#include "app/host/result.h"
#include "quox/constants.h"
#include "quox/models.h"

namespace quox_app {
namespace {

constexpr uint32_t FIRST_ZIGBEE_CHANNEL = 11;
constexpr uint32_t LAST_ZIGBEE_CHANNEL = 26;
/// Channels 11-26, one bit per channel number.
constexpr uint32_t ZIGBEE_CHANNEL_MASK = 0x07FFF800;
/// Each channel is listened to for (2^3 + 1) beacon intervals (about 0.14 s), so the
/// whole scan takes some 2.2 s, well inside the wait below.
constexpr uint32_t SURVEY_DURATION_EXPONENT = 3;
constexpr uint32_t SURVEY_MAX_BEACONS = 64;
constexpr double SURVEY_TIMEOUT_SEC = 10.0;

// Formats the low 16 bits as 0x plus four uppercase hex digits, e.g. 0x1A2B; any higher bits are
// dropped. The 8-byte buffer fits the six characters and the terminator.
std::string hex16(uint32_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFF);
  return buf;
}

}  // namespace

// Reads the active client once and uses that copy throughout, so every request in this call goes
// to the same unit. Without a client it answers NOT_CONNECTED before anything is sent.
Json UnitSurvey::survey_channels() {
  const auto client = session_.active_client.load();
  if (!client) return error_result(errors::NOT_CONNECTED);
  OrphanGuard guard(session_, client);
  try {
    // The unit's own network, to mark it among what the scan hears.
    const std::optional<quox::models::BridgeStatus> status = client->get_status();
    const std::vector<quox::BeaconInfo> beacons =
        client->scan_beacons(ZIGBEE_CHANNEL_MASK, SURVEY_DURATION_EXPONENT, SURVEY_MAX_BEACONS, 0, SURVEY_TIMEOUT_SEC);

    std::map<uint32_t, Json> networks;
    // Filling in all sixteen channels first means each one appears in the answer, with an empty
    // list when nothing was heard, and std::map keeps them in ascending channel order.
    for (uint32_t ch = FIRST_ZIGBEE_CHANNEL; ch <= LAST_ZIGBEE_CHANNEL; ++ch) networks[ch] = Json::array();
    for (const quox::BeaconInfo& b : beacons) {
      auto it = networks.find(b.channel());
      if (it == networks.end()) continue;  // outside 11-26: not a channel we asked for
      Json n = Json::object();
      n["pan_id"] = hex16(b.pan_id());
      n["extended_pan_id"] = quox::models::_format_hex(b.extended_pan_id());
      n["rssi_dbm"] = b.rssi_dbm();
      n["lqi"] = b.lqi();
      n["allowing_join"] = b.allowing_join();
      // Own means the unit is joined and both channel and PAN id match, so another network on the
      // same channel is not marked.
      n["own"] = status && status->joined && status->channel == b.channel() && status->pan_id == b.pan_id();
      it->second.push_back(std::move(n));
    }

    Json result = ok_result();
    // A channel of 0 is treated as "no channel" and sent as null.
    result["own_channel"] = status && status->channel != 0 ? Json(status->channel) : Json(nullptr);
    result["channels"] = Json::array();
    result["quiet_channels"] = Json::array();
    for (auto& [ch, list] : networks) {
      // Sorting strongest first (e.g. -40 before -75 dBm) makes front() the strongest signal used
      // on the next line.
      std::sort(list.begin(), list.end(),
                [](const Json& a, const Json& b) { return a["rssi_dbm"].get<int>() > b["rssi_dbm"].get<int>(); });
      Json entry = Json::object();
      entry["channel"] = ch;
      entry["strongest_rssi_dbm"] = list.empty() ? Json(nullptr) : list.front()["rssi_dbm"];
      entry["networks"] = std::move(list);
      // The emptiness check reads entry["networks"] because list was moved into it on the previous
      // line.
      if (entry["networks"].empty()) result["quiet_channels"].push_back(ch);
      result["channels"].push_back(std::move(entry));
    }
    // The count includes beacons skipped for being outside 11-26, so it can exceed the number of
    // listed networks.
    result["beacon_count"] = beacons.size();
    return result;
  } catch (const std::exception& e) {
    // Any exception from the status request or the scan becomes SURVEY_FAILED carrying its
    // message.
    return error_result(errors::SURVEY_FAILED, {e.what()});
  }
}

// Unlike the survey, this check needs the status, because every warning is drawn from it. An empty
// status answers STATUS_TIMEOUT with no warnings.
Json UnitSurvey::get_flash_preflight() {
  const auto client = session_.active_client.load();
  if (!client) return error_result(errors::NOT_CONNECTED);
  OrphanGuard guard(session_, client);
  try {
    const std::optional<quox::models::BridgeStatus> status = client->get_status();
    if (!status) return error_result(errors::STATUS_TIMEOUT);
    Json warnings = Json::array();
    Json peers = Json::array();
    for (const quox::models::TunnelClient& c : status->clients) {
      // Only attached clients are counted. One without a known IP is listed as null, so the count
      // still matches the list.
      if (c.attached()) peers.push_back(c.peer_ip ? Json(*c.peer_ip) : Json(nullptr));
    }
    if (!peers.empty()) {
      warnings.push_back({{"kind", "tunnel_clients"},
                          {"count", peers.size()},
                          {"peers", peers},
                          {"text",
                           "A Zigbee host is connected through this unit; the update cuts it off. Stop it (or "
                           "its Zigbee integration) before updating."}});
    }
    // The recovery warning names the model when firmware_model gives one, and otherwise uses a
    // generic text with a null model.
    if (status->active_role == quox::ROLE_RECOVERY) {
      const std::string name = status->firmware_model();
      const Json model = name.empty() ? Json(nullptr) : Json(name);
      warnings.push_back({{"kind", "recovery"},
                          {"model", model},
                          {"text", model.is_null() ? std::string("The unit runs its recovery firmware; it needs a "
                                                                 "full application image for its model.")
                                                   : "The unit runs its recovery firmware; it needs a full "
                                                     "application image for " +
                                                         model.get<std::string>() + "."}});
    }
    Json result = ok_result();
    result["warnings"] = std::move(warnings);
    return result;
  } catch (const std::exception& e) {
    // Exceptions from the status request map to STATUS_TIMEOUT_BECAUSE with their message.
    return error_result(errors::STATUS_TIMEOUT_BECAUSE, {e.what()});
  }
}

}  // namespace quox_app
