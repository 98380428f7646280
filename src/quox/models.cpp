/*
 * Converts decoded protobuf messages into plain model structs for discovery announcements, tunnel
 * clients, bridge status, telemetry and the stored bridge configuration, and turns a configuration
 * back into a message. Each from_payload decodes the bytes with the shared decode helper and hands
 * the message to from_proto. Addresses become dotted text and MACs or EUI-64s become
 * colon-separated hex, while the raw_ fields keep the original bytes. The *_name helpers map
 * numeric codes to text through lookup tables, falling back to an UNKNOWN form.
 * BridgeNvmConfig::to_proto reverses from_proto, preferring the text fields and falling back to
 * the stored raw bytes.
 */
#include "quox/models.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <iostream>

#include "quox/exceptions.h"

namespace quox::models {
namespace {

// Shared decoder for every from_payload; when protobuf rejects the bytes it throws DecodeError
// naming the message type.
template <typename Message>
Message decode(std::string_view payload) {
  Message msg;
  if (!msg.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    throw DecodeError("Error parsing message of type '" + std::string(msg.GetTypeName()) + "'");
  }
  return msg;
}

// The caller builds the fallback text eagerly, even when the value is found in the table.
std::string lookup_or(const NameTable& table, int value, const std::string& fallback) {
  const auto it = table.find(value);
  return it == table.end() ? fallback : it->second;
}

// Renders an optional string in single quotes, or as None when absent; used only by the to_string
// methods.
std::string quoted(const std::optional<std::string>& v) {
  return v ? "'" + *v + "'" : "None";
}

// IPv4 text read the way inet_aton reads it (1 to 4 parts, decimal/octal/hex).
std::optional<Bytes> read_ipv4_text(std::string_view text) {
  // inet_aton needs a NUL-terminated string; an embedded NUL would silently cut the
  // text short, so such text is unreadable rather than a shorter address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The copy gives inet_aton the NUL-terminated string it needs.
  const std::string s(text);
  in_addr addr{};
  // inet_aton returns 0 for text it cannot read; short forms are accepted, so "1.2" reads as
  // 1.0.0.2.
  if (inet_aton(s.c_str(), &addr) == 0) return std::nullopt;
  // s_addr is in network byte order, so the four bytes come out in dotted order.
  return Bytes(reinterpret_cast<const char*>(&addr.s_addr), 4);
}

// Four address bytes of optional text, or four zero bytes when absent, empty or unreadable.
Bytes address_bytes_or_zero(const std::optional<std::string>& text) {
  if (text && !text->empty()) {
    if (auto b = read_ipv4_text(*text)) return *b;
  }
  return Bytes(4, '\0');
}

bool present_and_not_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

// Upper-case hex pairs joined by colons: bytes 0xAB, 0x01 give "AB:01"; empty input gives an empty
// string.
std::string _format_hex(const Bytes& raw) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size() * 3);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i) out.push_back(':');
    const auto b = static_cast<unsigned char>(raw[i]);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Only upper-cases the text; it does not check that the characters are hex digits.
std::string _format_hex_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> _format_ipv4(const Bytes& raw) {
  if (raw.size() != 4 || raw == Bytes(4, '\0')) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    out += std::to_string(static_cast<unsigned char>(raw[i]));
  }
  return out;
}

std::optional<std::string> _format_ipv4_text(const std::optional<std::string>& text) {
  if (!text || text->empty() || *text == "0.0.0.0") return std::nullopt;
  return text;
}

std::string role_name_of(int role) {
  // Values outside the ZigbeeRole enum are shown as UNKNOWN(n) instead of being passed to
  // ZigbeeRole_Name.
  if (!ZigbeeRole_IsValid(role)) return "UNKNOWN(" + std::to_string(role) + ")";
  std::string name(ZigbeeRole_Name(static_cast<ZigbeeRole>(role)));
  // Strips the enum prefix, so ROLE_COORDINATOR becomes COORDINATOR.
  if (name.rfind("ROLE_", 0) == 0) name.erase(0, 5);
  return name;
}

// Every mode other than MODE_CLIENT, unknown values included, is reported as MASTER.
std::string bridge_mode_name_of(int mode) { return mode == MODE_CLIENT ? "REMOTE" : "MASTER"; }

// Likewise, any value other than IP_MODE_STATIC reads as DHCP.
std::string ip_mode_name_of(int ip_mode) {
  return ip_mode == IP_MODE_STATIC ? "STATIC" : "DHCP";
}

// ---- DiscoveredBridge ----

DiscoveredBridge DiscoveredBridge::from_proto(const DiscoveryAnnounceResponse& msg,
                                              const std::string& sender_ip) {
  // The magic is checked before any field is converted; on a mismatch InvalidValueError carries
  // the value as eight hex digits.
  if (msg.magic() != DISC_MAGIC) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(msg.magic()));
    throw InvalidValueError(std::string("Invalid discovery magic: ") + hex);
  }
  auto ip = _format_ipv4(msg.ip());
  // When the announcement carries no usable address, the packet's sender address stands in; with
  // an empty sender_ip, ip stays nullopt.
  if (!ip && !sender_ip.empty()) ip = sender_ip;
  return DiscoveredBridge{
      .magic = msg.magic(),
      .device_type = msg.device_type(),
      .mac = _format_hex(msg.mac()),
      .ip = ip,
      .backbone_port = msg.backbone_port(),
      .config_port = msg.config_port(),
      .connected_peers = msg.connected_peers(),
      .max_peers = msg.max_peers(),
      .fw_version = msg.fw_version(),
      .bridge_mode = msg.bridge_mode(),
      .role = msg.role(),
      .ota_device_id = msg.ota_device_id(),
      .proto_version = msg.proto_version(),
      .eui64 = _format_hex(msg.eui64()),
      .ezsp_version = msg.ezsp_version(),
      .ip_mode = msg.ip_mode(),
      .tls_enabled = msg.tls_enabled(),
      .auth_required = msg.auth_required(),
      .rawmac_enabled = msg.rawmac_enabled(),
      .hostname = msg.hostname(),
      .from_ip = sender_ip,
      .raw_mac = msg.mac(),
      .raw_ip = msg.ip(),
      .raw_eui64 = msg.eui64(),
  };
}

DiscoveredBridge DiscoveredBridge::from_payload(std::string_view payload,
                                                const std::string& sender_ip) {
  // A DecodeError from decode reaches the caller before any magic check.
  return from_proto(decode<DiscoveryAnnounceResponse>(payload), sender_ip);
}

std::string DiscoveredBridge::model() const {
  return lookup_or(DEVICE_MODELS, device_type, "Unknown (" + std::to_string(device_type) + ")");
}
bool DiscoveredBridge::is_pro() const { return PRO_DEVICE_TYPES.count(device_type) > 0; }
// Unlike BridgeStatus::is_recovery, only the role is consulted here.
bool DiscoveredBridge::is_recovery() const { return role == ROLE_RECOVERY; }
std::string DiscoveredBridge::role_name() const { return role_name_of(role); }
std::string DiscoveredBridge::bridge_mode_name() const { return bridge_mode_name_of(bridge_mode); }
std::string DiscoveredBridge::ip_mode_name() const { return ip_mode_name_of(ip_mode); }
std::string DiscoveredBridge::proto_version_str() const {
  return format_proto_version(proto_version);
}
bool DiscoveredBridge::update_required() const { return firmware_update_required(fw_version); }
std::string DiscoveredBridge::to_string() const {
  return "DiscoveredBridge(ip=" + quoted(ip) + ", model=" + quoted(model()) +
         ", mac=" + quoted(mac) + ")";
}

// ---- TunnelClient ----

TunnelClient TunnelClient::from_proto(const TunnelClientStatus& msg) {
  // peer_node_id and rx_age_ms are copied only for an attached client; otherwise they keep their
  // defaults.
  const bool is_attached = msg.state() == TUNNEL_CLIENT_ATTACHED;
  TunnelClient c;
  c.slot = msg.slot();
  c.state = msg.state();
  if (is_attached) c.peer_node_id = msg.peer_node_id();
  // A channel of 0 is treated as absent and leaves peer_channel at its default.
  if (msg.peer_channel() != 0) c.peer_channel = msg.peer_channel();
  c.peer_ip = _format_ipv4(msg.peer_ip());
  c.uptime_sec = msg.uptime_sec();
  if (is_attached) c.rx_age_ms = msg.rx_age_ms();
  return c;
}

std::string TunnelClient::state_name() const {
  return lookup_or(TUNNEL_CLIENT_STATE_NAMES, state, "UNKNOWN(" + std::to_string(state) + ")");
}
bool TunnelClient::attached() const { return state == TUNNEL_CLIENT_ATTACHED; }

// ---- BridgeStatus ----

BridgeStatus BridgeStatus::from_proto(const StatusResponse& msg) {
  BridgeStatus s;
  s.joined = msg.joined();
  s.channel = msg.channel();
  s.pan_id = msg.pan_id();
  s.target_configured = msg.target_configured();
  s.peer_in_neighbor_table = msg.peer_in_neighbor_table();
  s.bridge_mode = msg.bridge_mode();
  s.active_role = msg.active_role();
  s.ezsp_connected = msg.ezsp_connected();
  s.network_state = msg.network_state();
  s.ota_device_id = msg.ota_device_id();
  s.boot_reason = msg.boot_reason();
  s.tx_power_dbm = msg.tx_power_dbm();
  s.node_id = msg.node_id();
  s.ethernet_mac = _format_hex(msg.ethernet_mac());
  s.ip_address = _format_ipv4(msg.ip_address());
  s.firmware_version = msg.firmware_version();
  s.eui64 = _format_hex(msg.eui64());
  s.proto_version = msg.proto_version();
  s.ezsp_version = msg.ezsp_version();
  s.ram_total = msg.ram_total();
  s.flash_total = msg.flash_total();
  // Netmask, gateway and DNS are read only when the ipv4 sub-message is present; otherwise they
  // keep their defaults.
  if (msg.has_ipv4()) {
    s.netmask = _format_ipv4(msg.ipv4().netmask());
    s.gateway = _format_ipv4(msg.ipv4().gateway());
    s.dns = _format_ipv4(msg.ipv4().dns());
  }
  s.ip_mode = msg.ip_mode();
  s.tls_enabled = msg.tls_enabled();
  s.auth_required = msg.auth_required();
  s.rawmac_enabled = msg.rawmac_enabled();
  s.status_code = msg.status_code();
  s.board_name = msg.board_name();
  s.pcb_revision = msg.pcb_revision();
  s.hostname = msg.hostname();
  s.factory_certified = msg.factory_certified();
  s.mfg_rssi_offset = msg.mfg_rssi_offset();
  s.peer_ip = _format_ipv4(msg.peer_ip());
  s.clients.reserve(static_cast<size_t>(msg.clients_size()));
  for (const auto& c : msg.clients()) s.clients.push_back(TunnelClient::from_proto(c));
  s.tclk_state = msg.tclk_state();
  // The raw bytes are kept next to the formatted text fields.
  s.raw_ethernet_mac = msg.ethernet_mac();
  s.raw_ip_address = msg.ip_address();
  s.raw_eui64 = msg.eui64();
  return s;
}

BridgeStatus BridgeStatus::from_payload(std::string_view payload) {
  return from_proto(decode<StatusResponse>(payload));
}

std::string BridgeStatus::role_name() const { return role_name_of(active_role); }
std::string BridgeStatus::bridge_mode_name() const { return bridge_mode_name_of(bridge_mode); }
std::string BridgeStatus::ip_mode_name() const { return ip_mode_name_of(ip_mode); }

std::string BridgeStatus::network_state_name() const {
  // A coordinator does not join a network, it forms one.
  if (active_role == ROLE_COORDINATOR && network_state == NET_STATE_JOINED) return "FORMED";
  return lookup_or(NETWORK_STATE_NAMES, network_state,
                   "UNKNOWN(" + std::to_string(network_state) + ")");
}

std::string BridgeStatus::tclk_state_name() const {
  // This fallback is lower case, unlike the UNKNOWN forms of the other names.
  return lookup_or(TCLK_STATE_NAMES, tclk_state, "unknown(" + std::to_string(tclk_state) + ")");
}

std::string BridgeStatus::boot_reason_name() const {
  char hex[24];
  // %02X pads to at least two digits, so an unlisted boot_reason of 10 yields UNKNOWN(0x0A).
  std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(boot_reason));
  return lookup_or(BOOT_REASON_NAMES, boot_reason, std::string("UNKNOWN(0x") + hex + ")");
}

bool BridgeStatus::is_ota_boot() const { return boot_reason == BOOT_REASON_OTA_INSTALLED; }

bool BridgeStatus::is_recovery() const {
  // Any one of the three signals marks recovery: role, network state or boot reason.
  return active_role == ROLE_RECOVERY || network_state == NET_STATE_RECOVERY ||
         boot_reason == BOOT_REASON_RECOVERY_FALLBACK;
}

// Defined purely as the negation of is_recovery, so it follows the same three signals.
bool BridgeStatus::has_nvm3() const { return !is_recovery(); }

std::string BridgeStatus::proto_version_str() const {
  return format_proto_version(proto_version);
}

std::string BridgeStatus::pcb_revision_str() const {
  // Bits 8 to 15, 4 to 7 and 0 to 3 give the three parts, so 0x123 reads as "1.2.3".
  return std::to_string((pcb_revision >> 8) & 0xFF) + "." +
         std::to_string((pcb_revision >> 4) & 0xF) + "." + std::to_string(pcb_revision & 0xF);
}

bool BridgeStatus::update_required() const { return firmware_update_required(firmware_version); }

std::string BridgeStatus::firmware_model() const {
  // A reported board name wins; otherwise the OTA device id is mapped, and an unmapped id gives an
  // empty string.
  if (!board_name.empty()) return board_name;
  const auto it = OTA_DEVICE_ID_TO_MODEL.find(ota_device_id);
  return it == OTA_DEVICE_ID_TO_MODEL.end() ? std::string() : it->second;
}

std::string BridgeStatus::to_string() const {
  return "BridgeStatus(role=" + quoted(role_name()) + ", state=" + quoted(network_state_name()) +
         ", ip=" + quoted(ip_address) + ")";
}

// ---- BridgeTelemetry ----

BridgeTelemetry BridgeTelemetry::from_proto(const TelemetryResponse& m) {
  return BridgeTelemetry{
      .uptime_sec = m.uptime_sec(),
      .heap_free = m.heap_free(),
      .heap_min_free = m.heap_min_free(),
      .heap_total = m.heap_total(),
      .stack_bridge_min = m.stack_bridge_min(),
      .stack_worker_min = m.stack_worker_min(),
      .rx_packets = m.rx_packets(),
      .tx_packets = m.tx_packets(),
      .rx_bytes = m.rx_bytes(),
      .err_packets = m.err_packets(),
      .connected_peers = m.connected_peers(),
      .cpu_total_pct = m.cpu_total_pct(),
      .cpu_bridge_pct = m.cpu_bridge_pct(),
      .cpu_worker_pct = m.cpu_worker_pct(),
      .cpu_zigbee_pct = m.cpu_zigbee_pct(),
      .cpu_idle_pct = m.cpu_idle_pct(),
      .ram_total = m.ram_total(),
      .ezsp_uptime_sec = m.ezsp_uptime_sec(),
      .bridge_uptime_sec = m.bridge_uptime_sec(),
      .ezsp_connected = m.ezsp_connected(),
      .rx_mac_drops = m.rx_mac_drops(),
      .buf_alloc_drops = m.buf_alloc_drops(),
      .tcp_tx_drops = m.tcp_tx_drops(),
      .link_status_rx_count = m.link_status_rx_count(),
      .peer_neighbor_age = m.peer_neighbor_age(),
      .peer_in_cost = m.peer_in_cost(),
      .peer_out_cost = m.peer_out_cost(),
      .peer_lqi = m.peer_lqi(),
      .peer_last_rx_age_sec = m.peer_last_rx_age_sec(),
      .w5500_interrupt_count = m.w5500_interrupt_count(),
      .mcu_temperature_c = m.mcu_temperature_c(),
  };
}

BridgeTelemetry BridgeTelemetry::from_payload(std::string_view payload) {
  return from_proto(decode<TelemetryResponse>(payload));
}

uint64_t BridgeTelemetry::total_drops() const {
  // Each counter is widened to 64 bits before summing, so the total cannot wrap.
  return uint64_t{rx_mac_drops} + buf_alloc_drops + tcp_tx_drops;
}
// An age of 3 or less counts as the peer being in the neighbour table.
bool BridgeTelemetry::is_peer_in_neighbors() const { return peer_neighbor_age <= 3; }
// The CPU fields are divided by 10, so a stored 125 reads as 12.5 percent.
double BridgeTelemetry::cpu_total_percent() const { return cpu_total_pct / 10.0; }
double BridgeTelemetry::cpu_bridge_percent() const { return cpu_bridge_pct / 10.0; }
double BridgeTelemetry::cpu_worker_percent() const { return cpu_worker_pct / 10.0; }
double BridgeTelemetry::cpu_zigbee_percent() const { return cpu_zigbee_pct / 10.0; }
double BridgeTelemetry::cpu_idle_percent() const { return cpu_idle_pct / 10.0; }

uint64_t BridgeTelemetry::heap_used() const {
  // The result is clamped to 0 when the free figure exceeds the total, instead of wrapping the
  // unsigned subtraction.
  return heap_total > heap_free ? uint64_t{heap_total} - heap_free : 0;
}

uint64_t BridgeTelemetry::ram_in_use() const {
  // Measured against ram_total, but using the same heap_free as heap_used.
  return ram_total > heap_free ? uint64_t{ram_total} - heap_free : 0;
}

double BridgeTelemetry::ram_in_use_percent() const {
  // A zero total returns 0 instead of dividing by zero.
  if (ram_total == 0) return 0.0;
  // Divide first, then scale: the other order can differ in the last bit.
  return static_cast<double>(ram_in_use()) / static_cast<double>(ram_total) * 100.0;
}

std::string BridgeTelemetry::to_string() const {
  char cpu[32];
  // %g drops trailing zeros, so 50.0 prints as "50" and 12.5 as "12.5".
  std::snprintf(cpu, sizeof cpu, "%g", cpu_total_percent());
  return "BridgeTelemetry(uptime=" + std::to_string(uptime_sec) +
         "s, heap_free=" + std::to_string(heap_free) + ", cpu=" + cpu + "%)";
}

// ---- BridgeNvmConfig ----

BridgeNvmConfig BridgeNvmConfig::from_proto(const ::quox::BridgeNvmConfig& m) {
  BridgeNvmConfig c;
  const bool has_static = m.has_static_ipv4();
  c.version = m.version();
  c.mode = m.mode();
  c.target_ip = _format_ipv4(m.target_ip());
  c.target_port = m.target_port();
  c.tx_power_dbm = m.tx_power_dbm();
  c.auto_discover = m.auto_discover();
  c.role = m.role();
  c.ip_mode = m.ip_mode();
  // The four static fields are set only when the stored message has a static_ipv4 block.
  if (has_static) {
    c.static_ip = _format_ipv4(m.static_ipv4().ip());
    c.static_netmask = _format_ipv4(m.static_ipv4().netmask());
    c.static_gateway = _format_ipv4(m.static_ipv4().gateway());
    c.static_dns = _format_ipv4(m.static_ipv4().dns());
  }
  c.tls_enabled = m.tls_enabled();
  c.auth_enabled = m.auth_enabled();
  c.rawmac_enabled = m.rawmac_enabled();
  c.hostname = m.hostname();
  // The raw target bytes are kept so that to_proto can write them back when target_ip is empty.
  c.raw_target_ip = m.target_ip();
  return c;
}

BridgeNvmConfig BridgeNvmConfig::from_payload(std::string_view payload) {
  return from_proto(decode<::quox::BridgeNvmConfig>(payload));
}

::quox::BridgeNvmConfig BridgeNvmConfig::to_proto() const {
  Bytes target;
  // Non-empty target_ip text wins, and unreadable text becomes four zero bytes; otherwise the raw
  // bytes are used only if there are exactly four; anything else becomes zeros.
  if (present_and_not_empty(target_ip)) {
    target = address_bytes_or_zero(target_ip);
  } else if (raw_target_ip.size() == 4) {
    target = raw_target_ip;
  } else {
    target = Bytes(4, '\0');
  }
  ::quox::BridgeNvmConfig m;
  m.set_version(version);
  m.set_mode(mode);
  m.set_target_ip(target);
  m.set_target_port(target_port);
  m.set_tx_power_dbm(tx_power_dbm);
  m.set_auto_discover(auto_discover);
  m.set_role(role);
  m.set_ip_mode(ip_mode);
  // The static block is written in static mode or whenever any static field has text; fields that
  // are missing or unreadable become zero bytes.
  if (ip_mode == IP_MODE_STATIC || present_and_not_empty(static_ip) ||
      present_and_not_empty(static_netmask) || present_and_not_empty(static_gateway) ||
      present_and_not_empty(static_dns)) {
    auto* block = m.mutable_static_ipv4();
    block->set_ip(address_bytes_or_zero(static_ip));
    block->set_netmask(address_bytes_or_zero(static_netmask));
    block->set_gateway(address_bytes_or_zero(static_gateway));
    block->set_dns(address_bytes_or_zero(static_dns));
  }
  m.set_tls_enabled(tls_enabled);
  m.set_auth_enabled(auth_enabled);
  m.set_rawmac_enabled(rawmac_enabled);
  m.set_hostname(hostname);
  return m;
}

// Serialises the message that to_proto builds.
Bytes BridgeNvmConfig::to_payload() const { return to_proto().SerializeAsString(); }

std::string BridgeNvmConfig::role_name() const { return role_name_of(role); }
std::string BridgeNvmConfig::bridge_mode_name() const { return bridge_mode_name_of(mode); }
std::string BridgeNvmConfig::ip_mode_name() const { return ip_mode_name_of(ip_mode); }

std::string BridgeNvmConfig::to_string() const {
  return "BridgeNvmConfig(role=" + quoted(role_name()) + ", mode=" + quoted(bridge_mode_name()) +
         ", target_ip=" + quoted(target_ip) + ")";
}

// ---- ProtoModel ----

void ProtoModel::warn_deprecated() {
  // Writes the warning to std::clog each time it is called.
  std::clog << "WARNING: ProtoModel is deprecated and will be removed." << std::endl;
}

}  // namespace quox::models
