// Every reply payload a unit sends, into the records of src/quox/models.* and the
// host's JSON forms of them (the answers of get_status, get_telemetry, get_config,
// discover_devices and get_logs).
//
// Input: [kind][payload...]; kind picks the reply:
//   0 StatusResponse   1 TelemetryResponse   2 BridgeNvmConfig   3 DiscoveryAnnounceResponse
//   4 discovery datagram (a frame stream of announces)   5 unit log line
//   6 OtaStatusResponse, RfScanResponse, GpioDiagResponse
#include <cstdint>
#include <string>

#include "app/host/host.h"
#include "app/host/unit_records.h"
#include "fuzz/fuzz_support.h"
#include "quox/client.h"
#include "quox/discovery.h"
#include "quox/exceptions.h"
#include "quox/models.h"
#include "quox/utf8.h"

namespace {

using quox_app::Json;
using quox_fuzz::check_json_text;

quox_app::Host& host() {
  // Never connected; the settings path is never written by what runs here.
  static quox_app::Host bridge(quox_fuzz::process_folder("models") / "settings.json");
  return bridge;
}

void status(std::string_view payload) {
  quox::BridgeStatus s;
  try {
    s = quox::BridgeStatus::from_payload(payload);
  } catch (const quox::DecodeError&) {
    return;
  }
  check_json_text(quox_app::status_to_dict(s));
  (void)s.to_string();
  (void)s.pcb_revision_str();
  (void)s.proto_version_str();
  (void)s.update_required();
  (void)s.is_recovery();
  (void)s.has_nvm3();
  (void)quox_app::status_model_name(s);
  FUZZ_CHECK(s == quox::BridgeStatus::from_payload(payload));
}

void telemetry(std::string_view payload) {
  quox::BridgeTelemetry t;
  try {
    t = quox::BridgeTelemetry::from_payload(payload);
  } catch (const quox::DecodeError&) {
    return;
  }
  check_json_text(quox_app::telemetry_to_dict(t));
  (void)t.to_string();
  FUZZ_CHECK(t.heap_used() <= t.heap_total);
  FUZZ_CHECK(t.ram_in_use() <= t.ram_total);
}

void nvm_config(std::string_view payload) {
  quox::models::BridgeNvmConfig c;
  try {
    c = quox::models::BridgeNvmConfig::from_payload(payload);
  } catch (const quox::DecodeError&) {
    return;
  }
  check_json_text(quox_app::nvm_config_to_dict(c));
  (void)c.to_string();
  // What the host writes back reads back as the same configuration.
  const quox::Bytes once = c.to_payload();
  const auto again = quox::models::BridgeNvmConfig::from_payload(once);
  FUZZ_CHECK(again.to_payload() == once);
  check_json_text(quox_app::nvm_config_to_dict(again));
}

void announce(std::string_view payload) {
  quox::DiscoveredBridge b;
  try {
    b = quox::DiscoveredBridge::from_payload(payload, "127.0.0.1");
  } catch (const quox::QuoxError&) {
    return;  // undecodable, or not a unit's magic
  }
  check_json_text(quox_app::discovered_bridge_to_dict(b));
  (void)b.to_string();
  FUZZ_CHECK(!quox::discovery_key(b, "127.0.0.1").empty());
}

void datagram(std::string_view bytes) {
  Json all = Json::array();
  for (const auto& b : quox::decode_announces(bytes, "127.0.0.2")) {
    all.push_back(quox_app::discovered_bridge_to_dict(b));
  }
  check_json_text(all);
}

void log_line(std::string_view bytes) {
  const std::string text = quox::decode_utf8_replace(bytes);
  host().session()._on_log_received(text);
  const Json logs = host().session().get_logs();
  check_json_text(logs);
  FUZZ_CHECK(logs["logs"].size() == 1 && logs["logs"].back() == text);
  // Nothing kept between runs: memory held on would make every run a leak check.
  host().session().clear_logs();
}

void other_replies(std::string_view payload) {
  const std::string bytes(payload);
  quox::OtaStatusResponse ota;
  if (ota.ParseFromString(bytes)) FUZZ_CHECK(!quox::OtaStatusError::ota_status_name(ota.status_code()).empty());
  quox::RfScanResponse scan;
  (void)scan.ParseFromString(bytes);
  quox::GpioDiagResponse gpio;
  (void)gpio.ParseFromString(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quox_fuzz::Input in(data, size);
  const uint8_t kind = in.byte();
  const std::string_view payload = in.rest();
  switch (kind % 7) {
    case 0: status(payload); break;
    case 1: telemetry(payload); break;
    case 2: nvm_config(payload); break;
    case 3: announce(payload); break;
    case 4: datagram(payload); break;
    case 5: log_line(payload); break;
    default: other_replies(payload); break;
  }
  return 0;
}
