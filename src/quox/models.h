#pragma once
// Immutable records decoded from a unit's protocol messages, with the derived
// display values the page shows. Records are plain aggregates: build them from
// messages with from_proto/from_payload, or by hand with designated initialisers,
// and share them as const values (e.g. std::shared_ptr<const BridgeStatus>).
//
// The records live in namespace quox::models. The schema already has a message
// named BridgeNvmConfig in namespace quox, so that one record is reached only as
// quox::models::BridgeNvmConfig; the other records are also visible in quox.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quox/constants.h"
#include "quox/frames.h"
#include "quox/proto/quox_management.pb.h"

namespace quox {

// Schema messages used as they are, without a record of their own.
// BeaconInfo, GpioDiagResponse and OtaStatusResponse come from the generated header.
using GpioDiagStatus = GpioDiagResponse;

namespace models {

/// Bytes as upper-case hex pairs joined by ":" (MAC, EUI-64); empty bytes give "".
/// The length is not checked.
std::string _format_hex(const Bytes& raw);
/// A MAC/EUI-64 that is already text: returned in upper case, otherwise unchanged.
std::string _format_hex_text(std::string_view text);

/// Dotted-decimal text of exactly four bytes that are not all zero; absent otherwise.
std::optional<std::string> _format_ipv4(const Bytes& raw);
/// An address that is already text: absent when absent, empty or "0.0.0.0",
/// otherwise returned unchanged.
std::optional<std::string> _format_ipv4_text(const std::optional<std::string>& text);

/// Member name of a ZigbeeRole without "ROLE_", or "UNKNOWN(<n>)".
std::string role_name_of(int role);
/// "REMOTE" for MODE_CLIENT, "MASTER" for anything else.
std::string bridge_mode_name_of(int mode);
/// "STATIC" for IP_MODE_STATIC, "DHCP" for anything else.
std::string ip_mode_name_of(int ip_mode);

/// The record of one discovery announce.
struct DiscoveredBridge {
  uint32_t magic = 0;
  DeviceModel device_type = DEVICE_MODEL_UNKNOWN;
  std::string mac{};
  std::optional<std::string> ip{};
  uint32_t backbone_port = DEFAULT_BACKBONE_PORT;
  uint32_t config_port = DEFAULT_MGMT_PORT;
  uint32_t connected_peers = 0;
  uint32_t max_peers = 0;
  std::string fw_version{};
  BridgeMode bridge_mode = MODE_CLIENT;
  ZigbeeRole role = ROLE_ROUTER;
  uint32_t ota_device_id = 0;
  uint32_t proto_version = 0;
  std::string eui64{};
  std::string ezsp_version{};
  IpAssignmentMode ip_mode = IP_MODE_DHCP;
  bool tls_enabled = false;
  bool auth_required = false;
  bool rawmac_enabled = false;
  std::string hostname{};
  std::string from_ip{};
  Bytes raw_mac{};
  Bytes raw_ip{};
  Bytes raw_eui64{};

  /// Throws InvalidValueError when the announce's magic is not DISC_MAGIC.
  /// The announced address wins; the sender address fills in when none is announced.
  static DiscoveredBridge from_proto(const DiscoveryAnnounceResponse& msg,
                                     const std::string& sender_ip = {});
  /// Throws DecodeError for a payload that is not a DiscoveryAnnounceResponse.
  static DiscoveredBridge from_payload(std::string_view payload,
                                       const std::string& sender_ip = {});

  std::string model() const;
  bool is_pro() const;
  bool is_recovery() const;
  std::string role_name() const;
  std::string bridge_mode_name() const;
  std::string ip_mode_name() const;
  std::string proto_version_str() const;
  bool update_required() const;
  /// Diagnostic text only.
  std::string to_string() const;

  bool operator==(const DiscoveredBridge&) const = default;
};

/// One tunnel client slot of a unit's status.
struct TunnelClient {
  uint32_t slot = 0;
  TunnelClientState state = TUNNEL_CLIENT_DISCONNECTED;
  /// Only carried while attached (0 is a valid node id then).
  std::optional<uint32_t> peer_node_id{};
  /// Absent when the unit reports channel 0.
  std::optional<uint32_t> peer_channel{};
  std::optional<std::string> peer_ip{};
  uint32_t uptime_sec = 0;
  /// Only carried while attached.
  std::optional<uint32_t> rx_age_ms{};

  static TunnelClient from_proto(const TunnelClientStatus& msg);

  std::string state_name() const;
  bool attached() const;

  bool operator==(const TunnelClient&) const = default;
};

/// The record of one StatusResponse.
struct BridgeStatus {
  bool joined = false;
  uint32_t channel = 0;
  uint32_t pan_id = 0;
  bool target_configured = false;
  bool peer_in_neighbor_table = false;
  BridgeMode bridge_mode = MODE_SERVER;
  ZigbeeRole active_role = ROLE_COORDINATOR;
  bool ezsp_connected = false;
  NetworkState network_state = NET_STATE_NO_NETWORK;
  uint32_t ota_device_id = 0;
  BootReason boot_reason = BOOT_REASON_UNKNOWN;
  int32_t tx_power_dbm = 0;
  uint32_t node_id = 0;
  std::string ethernet_mac{};
  std::optional<std::string> ip_address{};
  std::string firmware_version{};
  std::string eui64{};
  uint32_t proto_version = 0;
  std::string ezsp_version{};
  uint32_t ram_total = 0;
  uint32_t flash_total = 0;
  std::optional<std::string> netmask{};
  std::optional<std::string> gateway{};
  std::optional<std::string> dns{};
  IpAssignmentMode ip_mode = IP_MODE_DHCP;
  bool tls_enabled = false;
  bool auth_required = false;
  bool rawmac_enabled = false;
  StatusCode status_code = STATUS_OK;
  std::string board_name{};
  uint32_t pcb_revision = 0;
  std::string hostname{};
  bool factory_certified = false;
  int32_t mfg_rssi_offset = 0;
  std::optional<std::string> peer_ip{};
  std::vector<TunnelClient> clients{};
  TclkState tclk_state = TCLK_STATE_PROVISIONAL;
  Bytes raw_ethernet_mac{};
  Bytes raw_ip_address{};
  Bytes raw_eui64{};

  static BridgeStatus from_proto(const StatusResponse& msg);
  /// Throws DecodeError for a payload that is not a StatusResponse.
  static BridgeStatus from_payload(std::string_view payload);

  std::string role_name() const;
  std::string bridge_mode_name() const;
  std::string ip_mode_name() const;
  /// "FORMED" for a coordinator that has joined (formed) its network.
  std::string network_state_name() const;
  std::string tclk_state_name() const;
  std::string boot_reason_name() const;
  bool is_ota_boot() const;
  /// Recovery role, recovery network state or a recovery fallback at boot.
  bool is_recovery() const;
  /// The stored configuration (NVM3) can be read and written: not in recovery.
  bool has_nvm3() const;
  std::string proto_version_str() const;
  /// Board revision packed as major (bits 8-15), minor (4-7), patch (0-3).
  std::string pcb_revision_str() const;
  bool update_required() const;
  /// The model a firmware image must be built for to run on this unit: the board
  /// name it reports, else the model of its OTA device id; empty when neither
  /// names one (nothing to compare an image against).
  std::string firmware_model() const;
  /// Diagnostic text only.
  std::string to_string() const;

  bool operator==(const BridgeStatus&) const = default;
};

/// The record of one TelemetryResponse.
struct BridgeTelemetry {
  uint32_t uptime_sec = 0;
  uint32_t heap_free = 0;
  uint32_t heap_min_free = 0;
  uint32_t heap_total = 0;
  uint32_t stack_bridge_min = 0;
  uint32_t stack_worker_min = 0;
  uint32_t rx_packets = 0;
  uint32_t tx_packets = 0;
  uint32_t rx_bytes = 0;
  uint32_t err_packets = 0;
  uint32_t connected_peers = 0;
  uint32_t cpu_total_pct = 0;  // tenths of a percent, as are the other cpu_*_pct
  uint32_t cpu_bridge_pct = 0;
  uint32_t cpu_worker_pct = 0;
  uint32_t cpu_zigbee_pct = 0;
  uint32_t cpu_idle_pct = 0;
  uint32_t ram_total = 0;
  uint32_t ezsp_uptime_sec = 0;
  uint32_t bridge_uptime_sec = 0;
  bool ezsp_connected = false;
  uint32_t rx_mac_drops = 0;
  uint32_t buf_alloc_drops = 0;
  uint32_t tcp_tx_drops = 0;
  uint32_t link_status_rx_count = 0;
  uint32_t peer_neighbor_age = 0;
  int32_t peer_in_cost = 0;
  int32_t peer_out_cost = 0;
  uint32_t peer_lqi = 0;
  uint32_t peer_last_rx_age_sec = 0;
  uint32_t w5500_interrupt_count = 0;
  int32_t mcu_temperature_c = 0;

  static BridgeTelemetry from_proto(const TelemetryResponse& msg);
  /// Throws DecodeError for a payload that is not a TelemetryResponse.
  static BridgeTelemetry from_payload(std::string_view payload);

  uint64_t total_drops() const;
  bool is_peer_in_neighbors() const;
  double cpu_total_percent() const;
  double cpu_bridge_percent() const;
  double cpu_worker_percent() const;
  double cpu_zigbee_percent() const;
  double cpu_idle_percent() const;
  /// heap_total - heap_free, never below 0.
  uint64_t heap_used() const;
  /// ram_total - heap_free, never below 0; 0 when ram_total is 0.
  uint64_t ram_in_use() const;
  double ram_in_use_percent() const;
  /// Diagnostic text only.
  std::string to_string() const;

  bool operator==(const BridgeTelemetry&) const = default;
};

/// The configuration a unit keeps in non-volatile memory.
struct BridgeNvmConfig {
  uint32_t version = 1;
  BridgeMode mode = MODE_CLIENT;
  std::optional<std::string> target_ip{};
  uint32_t target_port = DEFAULT_MGMT_PORT;
  int32_t tx_power_dbm = 20;
  bool auto_discover = false;
  ZigbeeRole role = ROLE_COORDINATOR;
  IpAssignmentMode ip_mode = IP_MODE_DHCP;
  std::optional<std::string> static_ip{};
  std::optional<std::string> static_netmask{};
  std::optional<std::string> static_gateway{};
  std::optional<std::string> static_dns{};
  bool tls_enabled = false;
  bool auth_enabled = false;
  bool rawmac_enabled = false;
  std::string hostname{};
  Bytes raw_target_ip{};

  static BridgeNvmConfig from_proto(const ::quox::BridgeNvmConfig& msg);
  /// Throws DecodeError for a payload that is not a BridgeNvmConfig message.
  static BridgeNvmConfig from_payload(std::string_view payload);
  /// The message form; unreadable address text becomes four zero bytes.
  ::quox::BridgeNvmConfig to_proto() const;
  Bytes to_payload() const;

  std::string role_name() const;
  std::string bridge_mode_name() const;
  std::string ip_mode_name() const;
  /// Diagnostic text only.
  std::string to_string() const;

  bool operator==(const BridgeNvmConfig&) const = default;
};

/// Deprecated placeholder kept for old callers; holds nothing.
class ProtoModel {
 public:
  template <typename... Args>
  explicit ProtoModel(Args&&...) {
    warn_deprecated();
  }

 private:
  static void warn_deprecated();
};

}  // namespace models

using models::_format_hex;
using models::_format_hex_text;
using models::_format_ipv4;
using models::_format_ipv4_text;
using models::BridgeStatus;
using models::BridgeTelemetry;
using models::DiscoveredBridge;
using models::ProtoModel;
using models::TunnelClient;

}  // namespace quox
