// Writes the binary seeds of fuzz/corpus/<target>/: a few valid frames, reply
// payloads and GBL images. Usage: fuzz_make_seeds <fuzz/corpus folder>.
// The text seeds (settings, index, stdio lines) are written by hand.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "quox/constants.h"
#include "quox/frames.h"
#include "quox/proto/quox_management.pb.h"
#include "support/gbl_image.h"

namespace fs = std::filesystem;

namespace {

// The corpus folder from the command line; main sets it before the first put, and every seed is
// written beneath it.
fs::path root;

// Creates the target's folder on each call, so a new target needs no setup, and writes in binary
// mode so the bytes land unchanged; a seed of the same name is overwritten.
void put(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary) << bytes;
}

// The models target takes its first byte modulo 7 to pick the reply kind, so this byte chooses
// which decoder a seed reaches.
std::string with_byte(char first, const std::string& rest) { return std::string(1, first) + rest; }

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument is accepted; anything else prints the usage and exits with 2.
  if (argc != 2) {
    std::cerr << "usage: fuzz_make_seeds <corpus folder>\n";
    return 2;
  }
  root = argv[1];

  // Most fields are set and one client is added, so the seed reaches the nested and repeated parts
  // of the decoder as well as the plain fields.
  quox::StatusResponse status;
  status.set_joined(true);
  status.set_channel(15);
  status.set_pan_id(0x1A62);
  status.set_ota_device_id(7);
  status.set_ethernet_mac(std::string("\x02\x11\x22\x33\x44\x55", 6));
  status.set_ip_address(std::string("\xC0\xA8\x01\x0A", 4));
  status.set_firmware_version("1.2.3");
  status.set_eui64(std::string("\x00\x0D\x6F\x00\x01\x02\x03\x04", 8));
  status.set_board_name("PRAX-MG24");
  status.set_pcb_revision(0x0121);
  status.set_hostname("quox-unit");
  status.mutable_ipv4()->set_netmask(std::string("\xFF\xFF\xFF\x00", 4));
  auto* client = status.add_clients();
  client->set_slot(1);
  client->set_state(quox::TUNNEL_CLIENT_ATTACHED);
  client->set_peer_ip(std::string("\xC0\xA8\x01\x0B", 4));
  // Serialized once and used twice: as the status seed and as a frame payload in the frames stream
  // below.
  const std::string status_bytes = status.SerializeAsString();

  quox::TelemetryResponse telemetry;
  telemetry.set_uptime_sec(3600);
  telemetry.set_heap_free(40000);
  telemetry.set_heap_total(120000);
  telemetry.set_ram_total(262144);
  telemetry.set_cpu_total_pct(253);
  telemetry.set_mcu_temperature_c(-5);
  const std::string telemetry_bytes = telemetry.SerializeAsString();

  quox::BridgeNvmConfig config;
  config.set_version(1);
  config.set_target_ip(std::string("\xC0\xA8\x01\x0B", 4));
  config.set_target_port(6601);
  config.set_tx_power_dbm(10);
  config.set_ip_mode(quox::IP_MODE_STATIC);
  config.mutable_static_ipv4()->set_ip(std::string("\xC0\xA8\x01\x0A", 4));
  config.set_hostname("quox-unit");
  const std::string config_bytes = config.SerializeAsString();

  quox::DiscoveryAnnounceResponse announce;
  // The magic must match, or DiscoveredBridge::from_payload refuses the announce and the models
  // target returns before checking anything.
  announce.set_magic(quox::DISC_MAGIC);
  announce.set_mac(std::string("\x02\x11\x22\x33\x44\x55", 6));
  announce.set_ip(std::string("\xC0\xA8\x01\x0A", 4));
  announce.set_fw_version("1.2.3");
  announce.set_ota_device_id(7);
  announce.set_hostname("quox-unit");
  const std::string announce_bytes = announce.SerializeAsString();

  quox::OtaStatusResponse ota;
  ota.set_status_code(quox::OTA_OK);
  ota.set_bytes_written(4096);
  ota.set_percent(50);

  // Kinds 0 to 6 follow the order of the switch in the models target.
  put("models", "status", with_byte(0, status_bytes));
  put("models", "telemetry", with_byte(1, telemetry_bytes));
  put("models", "config", with_byte(2, config_bytes));
  put("models", "announce", with_byte(3, announce_bytes));
  // Two announce frames back to back, so decode_announces has more than one unit to return.
  put("models", "datagram",
      with_byte(4, quox::build_mgmt_frame(quox::PKT_TYPE_DISC_ANNOUNCE, announce_bytes) +
                       quox::build_mgmt_frame(quox::PKT_TYPE_DISC_ANNOUNCE, announce_bytes)));
  // The text ends in non-ASCII bytes, so decode_utf8_replace sees more than plain ASCII.
  put("models", "log", with_byte(5, "[I] zigbee: network up, channel 15 \xC3\xA9"));
  put("models", "ota_status", with_byte(6, ota.SerializeAsString()));

  // Frames: [flags][split seed][stream]; flags 0 management frames, 1 short frames.
  const std::string stream = quox::build_mgmt_frame(quox::PKT_TYPE_STATUS_RESP, status_bytes) +
                             quox::build_mgmt_frame(quox::PKT_TYPE_LOG_MESSAGE, "hello") +
                             quox::build_mgmt_frame(quox::PKT_TYPE_TELEMETRY_RESP, telemetry_bytes);
  put("frames", "mgmt", std::string("\x00\x11", 2) + stream);
  // Extra bytes before, between and after whole frames, so the reader also meets input that is not
  // a frame.
  put("frames", "mgmt_noise", std::string("\x02\x07\x55\x00\x00", 5) + stream + "\x55\x12" +
                                  quox::build_mgmt_frame(quox::PKT_TYPE_OTA_STATUS, ota.SerializeAsString()) +
                                  std::string("\x55\x9E\x00", 3));
  // One of the two frames has an empty payload.
  put("frames", "short", std::string("\x01\x05", 2) + quox::build_frame(0x01, "mac frame") +
                             quox::build_frame(0x02, "") + "\x55\x55\x03");

  // One valid image; each layout below copies it and changes a single setting, so every other seed
  // differs from a valid image in one place only.
  quox::testing::GblLayout small;
  small.program_bytes = 64;
  put("gbl", "image", quox::testing::make_gbl(small));
  quox::testing::GblLayout no_app = small;
  // Without a product id the image has no application tag.
  no_app.product_id = std::nullopt;
  put("gbl", "no_application_tag", quox::testing::make_gbl(no_app));
  quox::testing::GblLayout short_tag = small;
  short_tag.app_tag_length = 20;
  put("gbl", "short_application_tag", quox::testing::make_gbl(short_tag));
  return 0;
}
