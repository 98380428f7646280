/*
 * Tests the quox model records, which are built from protobuf messages or serialized payloads by
 * from_proto and from_payload, and encoded by to_proto and to_payload. They check how the records
 * turn raw address and MAC bytes into display text through the _format_hex and _format_ipv4
 * helpers. They also check how enum values outside the declared names are shown. A recurring rule
 * is that fields absent from a decoded message read as zero, while a hand-built record takes its
 * own member defaults. Every undecodable payload must raise DecodeError. ProtoModel is checked
 * only for its deprecation warning.
 */
#include "quox/models.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "quox/exceptions.h"

namespace quox {
namespace {

using models::BridgeNvmConfig;
using Msg = ::quox::BridgeNvmConfig;

// Builds a Bytes value from small integers, narrowing each to char so octets above 0x7F such as
// 0xff can be written as plain numbers.
Bytes b(std::initializer_list<int> octets) {
  Bytes out;
  for (int o : octets) out.push_back(static_cast<char>(o));
  return out;
}

// A message with only the magic set; the wrong-magic test shows this is the least from_proto
// accepts.
DiscoveryAnnounceResponse announce() {
  DiscoveryAnnounceResponse m;
  m.set_magic(DISC_MAGIC);
  return m;
}

// ---- display rules ----

TEST(FormatTest, Hex) {
  // Output is uppercase two-digit pairs joined by colons; no bytes give an empty string.
  EXPECT_EQ(_format_hex(b({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E})), "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(_format_hex(b({0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 0xff})), "DE:AD:BE:EF:00:01:02:FF");
  EXPECT_EQ(_format_hex(b({})), "");
  EXPECT_EQ(_format_hex(b({0xab})), "AB");
  // The text form only uppercases input that is already colon-separated.
  EXPECT_EQ(_format_hex_text("00:1a:2b:cc"), "00:1A:2B:CC");
}

TEST(FormatTest, Ipv4) {
  const struct {
    Bytes raw;
    std::optional<std::string> want;
  } cases[] = {
      {b({192, 168, 1, 10}), "192.168.1.10"},
      {b({10, 0, 0, 5}), "10.0.0.5"},
      {b({255, 255, 255, 0}), "255.255.255.0"},
      {b({0, 0, 0, 1}), "0.0.0.1"},
      {b({0, 0, 0, 0}), std::nullopt},
      {b({}), std::nullopt},
      {b({10, 0, 0}), std::nullopt},
      {b({10, 0, 0, 1, 2}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_format_ipv4(c.raw), c.want) << _format_hex(c.raw);

  EXPECT_EQ(_format_ipv4_text(std::string("1.2.3.4")), "1.2.3.4");
  EXPECT_EQ(_format_ipv4_text(std::string("not checked")), "not checked");
  EXPECT_EQ(_format_ipv4_text(std::string("0.0.0.0")), std::nullopt);
  EXPECT_EQ(_format_ipv4_text(std::string()), std::nullopt);
  EXPECT_EQ(_format_ipv4_text(std::nullopt), std::nullopt);
}

// ---- DiscoveredBridge ----

TEST(DiscoveredBridgeTest, AnnouncedAddressWinsOverSender) {
  auto m = announce();
  // With no announced address, ip falls back to the sender. from_ip is always the sender, and
  // raw_ip keeps the announced bytes.
  EXPECT_EQ(DiscoveredBridge::from_proto(m, "192.168.1.20").ip, "192.168.1.20");
  EXPECT_EQ(DiscoveredBridge::from_proto(m, "192.168.1.20").from_ip, "192.168.1.20");

  m.set_ip(b({10, 0, 0, 5}));
  const auto d = DiscoveredBridge::from_proto(m, "10.0.0.9");
  EXPECT_EQ(d.ip, "10.0.0.5");
  EXPECT_EQ(d.from_ip, "10.0.0.9");
  EXPECT_EQ(d.raw_ip, b({10, 0, 0, 5}));

  m.set_ip(b({0, 0, 0, 0}));
  // With no sender given and an all-zero announced address, there is nothing to show.
  EXPECT_EQ(DiscoveredBridge::from_proto(m).ip, std::nullopt);
  // An all-zero announced address does not hide the sender.
  EXPECT_EQ(DiscoveredBridge::from_proto(m, "10.0.0.9").ip, "10.0.0.9");
}

TEST(DiscoveredBridgeTest, WrongMagicIsRejectedWithItsNumber) {
  const struct {
    uint32_t magic;
    bool set;
    const char* text;
  } cases[] = {
      {0, false, "Invalid discovery magic: 0x00000000"},
      {0x51554f59, true, "Invalid discovery magic: 0x51554f59"},
      {0xABCDEF, true, "Invalid discovery magic: 0x00abcdef"},
  };
  // The message prints the magic as 0x plus eight lowercase, zero-padded hex digits. An unset
  // magic reads as 0.
  for (const auto& c : cases) {
    DiscoveryAnnounceResponse m;
    if (c.set) m.set_magic(c.magic);
    try {
      (void)DiscoveredBridge::from_proto(m, "1.2.3.4");
      ADD_FAILURE() << "accepted magic " << c.magic;
    } catch (const InvalidValueError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(DiscoveredBridgeTest, DecodedPortsAreZeroButHandBuiltDefaultsAreTheProtocolPorts) {
  // A decoded message with unset fields yields 0 ports and the enums' unset values, not the
  // record's member defaults checked below.
  const auto decoded = DiscoveredBridge::from_proto(announce());
  EXPECT_EQ(decoded.backbone_port, 0u);
  EXPECT_EQ(decoded.config_port, 0u);
  EXPECT_EQ(decoded.bridge_mode, MODE_SERVER);
  EXPECT_EQ(decoded.role, ROLE_COORDINATOR);

  // Designated initializers must follow the members' declaration order.
  const DiscoveredBridge hand{.magic = DISC_MAGIC, .device_type = DEVICE_MODEL_MG24, .mac = "AA"};
  EXPECT_EQ(hand.backbone_port, 6600u);
  EXPECT_EQ(hand.config_port, 6601u);
  EXPECT_EQ(hand.bridge_mode, MODE_CLIENT);
  EXPECT_EQ(hand.role, ROLE_ROUTER);
}

TEST(DiscoveredBridgeTest, CopiesEveryFieldFromThePayload) {
  auto m = announce();
  m.set_device_type(DEVICE_MODEL_KAMG24);
  m.set_mac(b({0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
  m.set_backbone_port(1);
  m.set_config_port(2);
  m.set_connected_peers(3);
  m.set_max_peers(4);
  m.set_fw_version("1.0.0");
  m.set_bridge_mode(MODE_CLIENT);
  m.set_role(ROLE_RECOVERY);
  m.set_ota_device_id(91);
  m.set_proto_version(0x000904);
  m.set_eui64(b({1, 2, 3, 4, 5, 6, 7, 0xfe}));
  m.set_ezsp_version("7.4");
  m.set_ip_mode(IP_MODE_STATIC);
  m.set_tls_enabled(true);
  m.set_auth_required(true);
  m.set_rawmac_enabled(true);
  m.set_hostname("quox-1");
  // Decoding goes through a serialized payload, so this also exercises from_payload. The formatted
  // fields go through _format_hex, and the raw_ fields keep the original bytes.
  const auto d = DiscoveredBridge::from_payload(m.SerializeAsString(), "10.1.1.1");
  EXPECT_EQ(d.device_type, DEVICE_MODEL_KAMG24);
  EXPECT_EQ(d.mac, "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(d.raw_mac, m.mac());
  EXPECT_EQ(d.backbone_port, 1u);
  EXPECT_EQ(d.config_port, 2u);
  EXPECT_EQ(d.connected_peers, 3u);
  EXPECT_EQ(d.max_peers, 4u);
  EXPECT_EQ(d.fw_version, "1.0.0");
  EXPECT_EQ(d.ota_device_id, 91u);
  EXPECT_EQ(d.eui64, "01:02:03:04:05:06:07:FE");
  EXPECT_EQ(d.raw_eui64, m.eui64());
  EXPECT_EQ(d.ezsp_version, "7.4");
  EXPECT_TRUE(d.tls_enabled && d.auth_required && d.rawmac_enabled);
  EXPECT_EQ(d.hostname, "quox-1");
  // Derived values.
  EXPECT_EQ(d.model(), "KaMg24");
  EXPECT_TRUE(d.is_pro());
  EXPECT_TRUE(d.is_recovery());
  EXPECT_EQ(d.role_name(), "RECOVERY");
  EXPECT_EQ(d.bridge_mode_name(), "REMOTE");
  EXPECT_EQ(d.ip_mode_name(), "STATIC");
  // 0x000904 splits into one byte per part, high to low, giving 0.9.4. The test expects
  // update_required to be true for this value.
  EXPECT_EQ(d.proto_version_str(), "0.9.4");
  EXPECT_TRUE(d.update_required());
}

TEST(DiscoveredBridgeTest, DerivedNamesForUndeclaredAndEdgeValues) {
  const struct {
    int device_type;
    const char* model;
    bool pro;
  } models[] = {{0, "Unknown (0)", false},
                {1, "QUOX Mg24", false},
                {2, "QUOX Mg26", true},
                {9, "Unknown (9)", false}};
  // Device type 0 and the undeclared 9 are named "Unknown (n)", with a space. Only type 2 is pro
  // among these.
  for (const auto& c : models) {
    DiscoveredBridge d;
    d.device_type = static_cast<DeviceModel>(c.device_type);
    EXPECT_EQ(d.model(), c.model);
    EXPECT_EQ(d.is_pro(), c.pro) << c.device_type;
  }
  DiscoveredBridge d;
  d.role = static_cast<ZigbeeRole>(7);
  d.bridge_mode = static_cast<BridgeMode>(5);
  d.ip_mode = static_cast<IpAssignmentMode>(7);
  // An undeclared role is named UNKNOWN(7), without a space. The undeclared values 5 and 7 for
  // bridge mode and IP mode instead fall back to MASTER and DHCP.
  EXPECT_EQ(d.role_name(), "UNKNOWN(7)");
  EXPECT_FALSE(d.is_recovery());
  EXPECT_EQ(d.bridge_mode_name(), "MASTER");
  EXPECT_EQ(d.ip_mode_name(), "DHCP");
}

TEST(DiscoveredBridgeTest, UndecodablePayloadIsDecodeError) {
  EXPECT_THROW((void)DiscoveredBridge::from_payload("\xff\xff"), DecodeError);
}

// ---- TunnelClient ----

TEST(TunnelClientTest, NodeIdAndAgeOnlyWhileAttached) {
  // peer_node_id and rx_age_ms are kept only while the state is attached. peer_channel is kept
  // only when non-zero, whatever the state.
  TunnelClientStatus m;
  m.set_slot(1);
  m.set_state(TUNNEL_CLIENT_CONNECTED);
  m.set_peer_node_id(4660);
  m.set_rx_age_ms(50);
  m.set_peer_channel(15);
  m.set_peer_ip(b({10, 0, 0, 7}));
  auto c = TunnelClient::from_proto(m);
  EXPECT_EQ(c.peer_node_id, std::nullopt);
  EXPECT_EQ(c.rx_age_ms, std::nullopt);
  EXPECT_EQ(c.peer_channel, 15u);
  EXPECT_EQ(c.peer_ip, "10.0.0.7");
  EXPECT_EQ(c.state_name(), "CONNECTED");
  EXPECT_FALSE(c.attached());

  m.set_state(TUNNEL_CLIENT_ATTACHED);
  m.set_peer_node_id(0);
  m.set_peer_channel(0);
  c = TunnelClient::from_proto(m);
  EXPECT_EQ(c.peer_node_id, 0u);  // attached with node 0: present, not absent
  EXPECT_EQ(c.rx_age_ms, 50u);
  EXPECT_EQ(c.peer_channel, std::nullopt);
  EXPECT_TRUE(c.attached());

  // An undeclared state value is named with its number.
  m.set_state(static_cast<TunnelClientState>(6));
  EXPECT_EQ(TunnelClient::from_proto(m).state_name(), "UNKNOWN(6)");
}

// ---- BridgeStatus ----

TEST(BridgeStatusTest, NetworkStateName) {
  const struct {
    ZigbeeRole role;
    int state;
    const char* name;
  } cases[] = {
      {ROLE_COORDINATOR, NET_STATE_JOINED, "FORMED"},
      {ROLE_ROUTER, NET_STATE_JOINED, "JOINED"},
      {ROLE_COORDINATOR, NET_STATE_JOINING, "JOINING"},
      {ROLE_ROUTER, 9, "UNKNOWN(9)"},
  };
  // A joined network is named FORMED for a coordinator and JOINED for a router.
  for (const auto& c : cases) {
    BridgeStatus s;
    s.active_role = c.role;
    s.network_state = static_cast<NetworkState>(c.state);
    EXPECT_EQ(s.network_state_name(), c.name);
  }
}

TEST(BridgeStatusTest, BootReasonAndTclkNames) {
  const struct {
    int reason;
    const char* name;
  } reasons[] = {{1, "POWERON"},
                 {6, "CRASH_ASSERT"},
                 {11, "BOOTLOADER (OTA Success)"},
                 {14, "UNKNOWN(0x0E)"},
                 {255, "UNKNOWN(0xFF)"},
                 {300, "UNKNOWN(0x12C)"}};
  // Undeclared boot reasons show uppercase hex with at least two digits: 14 gives 0x0E and 300
  // gives 0x12C. Of these reasons, only 11 counts as an OTA boot.
  for (const auto& c : reasons) {
    BridgeStatus s;
    s.boot_reason = static_cast<BootReason>(c.reason);
    EXPECT_EQ(s.boot_reason_name(), c.name);
    EXPECT_EQ(s.is_ota_boot(), c.reason == 11);
  }
  BridgeStatus s;
  s.tclk_state = TCLK_STATE_LEGACY_TC;
  // TCLK state names are lowercase, including the unknown form.
  EXPECT_EQ(s.tclk_state_name(), "legacy_tc");
  s.tclk_state = static_cast<TclkState>(6);
  EXPECT_EQ(s.tclk_state_name(), "unknown(6)");
}

TEST(BridgeStatusTest, RecoveryHasThreeCauses) {
  const struct {
    ZigbeeRole role;
    NetworkState state;
    BootReason boot;
    bool recovery;
  } cases[] = {
      {ROLE_COORDINATOR, NET_STATE_JOINED, BOOT_REASON_SOFTWARE, false},
      {ROLE_RECOVERY, NET_STATE_NO_NETWORK, BOOT_REASON_SOFTWARE, true},
      {ROLE_ROUTER, NET_STATE_RECOVERY, BOOT_REASON_SOFTWARE, true},
      {ROLE_COORDINATOR, NET_STATE_JOINED, BOOT_REASON_RECOVERY_FALLBACK, true},
  };
  // Recovery is true when any one of role, network state or boot reason says recovery. has_nvm3 is
  // its exact opposite in every case here.
  for (const auto& c : cases) {
    BridgeStatus s;
    s.active_role = c.role;
    s.network_state = c.state;
    s.boot_reason = c.boot;
    EXPECT_EQ(s.is_recovery(), c.recovery);
    EXPECT_EQ(s.has_nvm3(), !c.recovery);
  }
  // Recovery at boot does not change how the network state is named.
  BridgeStatus s;
  s.boot_reason = BOOT_REASON_RECOVERY_FALLBACK;
  s.network_state = NET_STATE_JOINED;
  EXPECT_EQ(s.network_state_name(), "FORMED");
}

TEST(BridgeStatusTest, PcbRevision) {
  const struct {
    uint32_t v;
    const char* text;
  } cases[] = {{0x0123, "1.2.3"}, {0, "0.0.0"}, {0xABCD0123, "1.2.3"}, {0xFFFF, "255.15.15"}};
  // Bits 8 to 15 give the first part, and the two low nibbles give the others. 0x0123 gives 1.2.3,
  // 0xFFFF gives 255.15.15, and bits above 15 are ignored, as 0xABCD0123 shows.
  for (const auto& c : cases) {
    BridgeStatus s;
    s.pcb_revision = c.v;
    EXPECT_EQ(s.pcb_revision_str(), c.text);
  }
}

TEST(BridgeStatusTest, Ipv4BlockPresence) {
  StatusResponse m;
  // With no ipv4 block at all, each of its addresses is absent.
  auto s = BridgeStatus::from_proto(m);
  EXPECT_EQ(s.netmask, std::nullopt);
  EXPECT_EQ(s.gateway, std::nullopt);
  EXPECT_EQ(s.dns, std::nullopt);

  m.mutable_ipv4()->set_netmask(b({255, 255, 255, 0}));
  m.mutable_ipv4()->set_ip(b({10, 0, 0, 2}));  // not carried: the address is ip_address
  m.mutable_ipv4()->set_dns(b({0, 0, 0, 0}));
  s = BridgeStatus::from_payload(m.SerializeAsString());
  // A set netmask is formatted. The unset gateway and the all-zero DNS both read as absent.
  // ip_address stays absent because only the block's ip was set.
  EXPECT_EQ(s.netmask, "255.255.255.0");
  EXPECT_EQ(s.gateway, std::nullopt);
  EXPECT_EQ(s.dns, std::nullopt);
  EXPECT_EQ(s.ip_address, std::nullopt);
}

TEST(BridgeStatusTest, FullStatusKeepsEveryFieldAndClientOrder) {
  StatusResponse m;
  m.set_joined(true);
  m.set_channel(15);
  m.set_pan_id(0x1234);
  m.set_active_role(ROLE_ROUTER);
  m.set_tx_power_dbm(-3);
  m.set_mfg_rssi_offset(-12);
  m.set_ethernet_mac(b({0xaa, 0xbb, 0xcc, 0, 1, 2}));
  m.set_ip_address(b({192, 168, 1, 10}));
  m.set_peer_ip(b({192, 168, 1, 11}));
  m.set_firmware_version("v1.2.0");
  m.set_status_code(static_cast<StatusCode>(3));
  m.set_tclk_state(TCLK_STATE_VERIFIED);
  // Slots are added out of order to show that clients keep message order and are not sorted by
  // slot.
  for (uint32_t slot : {2u, 0u, 1u}) {
    auto* c = m.add_clients();
    c->set_slot(slot);
    c->set_state(TUNNEL_CLIENT_ATTACHED);
  }
  const auto s = BridgeStatus::from_payload(m.SerializeAsString());
  EXPECT_TRUE(s.joined);
  EXPECT_EQ(s.channel, 15u);
  EXPECT_EQ(s.pan_id, 0x1234u);
  EXPECT_EQ(s.tx_power_dbm, -3);
  EXPECT_EQ(s.mfg_rssi_offset, -12);
  EXPECT_EQ(s.ethernet_mac, "AA:BB:CC:00:01:02");
  EXPECT_EQ(s.raw_ethernet_mac, m.ethernet_mac());
  EXPECT_EQ(s.ip_address, "192.168.1.10");
  EXPECT_EQ(s.raw_ip_address, m.ip_address());
  EXPECT_EQ(s.peer_ip, "192.168.1.11");
  EXPECT_EQ(s.status_code, 3);
  EXPECT_EQ(s.tclk_state_name(), "verified");
  EXPECT_FALSE(s.update_required());
  ASSERT_EQ(s.clients.size(), 3u);
  EXPECT_EQ(s.clients[0].slot, 2u);
  EXPECT_EQ(s.clients[1].slot, 0u);
  EXPECT_EQ(s.clients[2].slot, 1u);
}

TEST(BridgeStatusTest, OlderUnitWithoutClientsOrPeer) {
  // An empty payload is a valid message with nothing set. The decoded record must compare equal to
  // a default-built one.
  const auto s = BridgeStatus::from_payload("");
  EXPECT_TRUE(s.clients.empty());
  EXPECT_EQ(s.peer_ip, std::nullopt);
  EXPECT_EQ(s, BridgeStatus{});  // decoded defaults agree with a hand-built record
}

// Decoding runs out of bytes inside field 1, so it must fail rather than return a partial record.
TEST(BridgeStatusTest, UndecodablePayloadIsDecodeError) {
  // Field 1 announced as length-delimited with a length past the end.
  EXPECT_THROW((void)BridgeStatus::from_payload(b({0x0a, 0x05, 0x01})), DecodeError);
}

// ---- BridgeTelemetry ----

TEST(BridgeTelemetryTest, CpuPercentages) {
  // The raw fields count tenths of a percent, so 456 means 45.6. The comparisons are exact, so
  // each conversion must produce the same double as the literal.
  const struct {
    uint32_t pct;
    double want;
  } cases[] = {{456, 45.6}, {1000, 100.0}, {0, 0.0}, {1, 0.1}};
  for (const auto& c : cases) {
    BridgeTelemetry t;
    t.cpu_total_pct = t.cpu_bridge_pct = t.cpu_worker_pct = t.cpu_zigbee_pct = t.cpu_idle_pct =
        c.pct;
    EXPECT_EQ(t.cpu_total_percent(), c.want);
    EXPECT_EQ(t.cpu_bridge_percent(), c.want);
    EXPECT_EQ(t.cpu_worker_percent(), c.want);
    EXPECT_EQ(t.cpu_zigbee_percent(), c.want);
    EXPECT_EQ(t.cpu_idle_percent(), c.want);
  }
}

TEST(BridgeTelemetryTest, MemoryNeverWrapsBelowZero) {
  BridgeTelemetry t;
  t.heap_total = 1000;
  t.heap_free = 1200;
  // heap_used clamps to 0 when free exceeds total, instead of wrapping the unsigned subtraction.
  EXPECT_EQ(t.heap_used(), 0u);

  const struct {
    uint32_t ram_total, heap_free;
    uint64_t in_use;
    double percent;
  } cases[] = {
      {4, 1, 3, 75.0},
      {3, 2, 1, 33.33333333333333},
      {0, 5, 0, 0.0},
      {0, 0, 0, 0.0},
      {10, 20, 0, 0.0},
  };
  // ram_in_use is ram_total minus heap_free, clamped at 0. Its percent is in_use / total * 100, or
  // 0 when total is 0. For example, 4 and 1 give 3 in use, which is 75%.
  for (const auto& c : cases) {
    BridgeTelemetry r;
    r.ram_total = c.ram_total;
    r.heap_free = c.heap_free;
    EXPECT_EQ(r.ram_in_use(), c.in_use);
    EXPECT_DOUBLE_EQ(r.ram_in_use_percent(), c.percent);
  }
  // Divide, then scale: the exact double of one third times 100.
  BridgeTelemetry r;
  r.ram_total = 3;
  r.heap_free = 2;
  EXPECT_EQ(r.ram_in_use_percent(), 1.0 / 3.0 * 100.0);
}

TEST(BridgeTelemetryTest, DropsAndNeighbourAge) {
  BridgeTelemetry t;
  t.rx_mac_drops = t.buf_alloc_drops = t.tcp_tx_drops = std::numeric_limits<uint32_t>::max();
  // The sum of three uint32 maxima needs 64 bits, so total_drops must not add in 32-bit
  // arithmetic.
  EXPECT_EQ(t.total_drops(), 3ull * std::numeric_limits<uint32_t>::max());
  // An age from 0 to 3 counts as in the neighbour table, and 4 does not.
  for (auto [age, in] : {std::pair{0u, true}, {3u, true}, {4u, false}}) {
    t.peer_neighbor_age = age;
    EXPECT_EQ(t.is_peer_in_neighbors(), in) << age;
  }
}

TEST(BridgeTelemetryTest, SignedFieldsRoundTrip) {
  TelemetryResponse m;
  m.set_mcu_temperature_c(-5);
  m.set_peer_in_cost(-1);
  m.set_peer_out_cost(-2);
  m.set_w5500_interrupt_count(77);
  m.set_uptime_sec(9);
  const auto t = BridgeTelemetry::from_payload(m.SerializeAsString());
  // Negative temperatures and costs must survive the encode/decode round trip.
  EXPECT_EQ(t.mcu_temperature_c, -5);
  EXPECT_EQ(t.peer_in_cost, -1);
  EXPECT_EQ(t.peer_out_cost, -2);
  EXPECT_EQ(t.w5500_interrupt_count, 77u);
  EXPECT_EQ(t.uptime_sec, 9u);
  // A tag with no value after it cannot be decoded.
  EXPECT_THROW((void)BridgeTelemetry::from_payload("\x08"), DecodeError);
}

// ---- BridgeNvmConfig ----

TEST(BridgeNvmConfigTest, DecodedAbsentFieldsAreZeroNotRecordDefaults) {
  // Decoding an empty payload gives zero values rather than the record's member defaults, which
  // encode differently, as the fifteen-byte test shows. Mode zero is named MASTER.
  const auto c = BridgeNvmConfig::from_payload("");
  EXPECT_EQ(c.version, 0u);
  EXPECT_EQ(c.mode, MODE_SERVER);
  EXPECT_EQ(c.target_port, 0u);
  EXPECT_EQ(c.tx_power_dbm, 0);
  EXPECT_EQ(c.target_ip, std::nullopt);
  EXPECT_EQ(c.bridge_mode_name(), "MASTER");
}

TEST(BridgeNvmConfigTest, StaticBlockPresence) {
  Msg m;
  m.set_ip_mode(IP_MODE_STATIC);
  // Static mode without a static block leaves every static address absent.
  auto c = BridgeNvmConfig::from_proto(m);
  EXPECT_EQ(c.static_ip, std::nullopt);
  EXPECT_EQ(c.static_netmask, std::nullopt);
  EXPECT_EQ(c.ip_mode_name(), "STATIC");

  m.mutable_static_ipv4()->set_netmask(b({255, 255, 255, 0}));
  m.mutable_static_ipv4()->set_ip(b({192, 168, 1, 50}));
  m.set_target_ip(b({192, 168, 1, 5}));
  c = BridgeNvmConfig::from_payload(m.SerializeAsString());
  EXPECT_EQ(c.static_netmask, "255.255.255.0");
  EXPECT_EQ(c.static_ip, "192.168.1.50");
  EXPECT_EQ(c.static_gateway, std::nullopt);
  EXPECT_EQ(c.target_ip, "192.168.1.5");
  EXPECT_EQ(c.raw_target_ip, b({192, 168, 1, 5}));
}

TEST(BridgeNvmConfigTest, HandBuiltDefaultsEncodeToFifteenBytes) {
  // Any change to a member default of BridgeNvmConfig changes this exact payload.
  EXPECT_EQ(BridgeNvmConfig{}.to_payload(),
            b({0x08, 0x01, 0x10, 0x01, 0x1A, 0x04, 0, 0, 0, 0, 0x20, 0xC9, 0x33, 0x28, 0x28}));
}

TEST(BridgeNvmConfigTest, TargetBytes) {
  const Bytes raw5 = b({0xC0, 0xA8, 0x01, 0x05});
  const struct {
    std::optional<std::string> target_ip;
    Bytes raw;
    Bytes want;
  } cases[] = {
      {"not an address", raw5, b({0, 0, 0, 0})},
      {std::nullopt, raw5, raw5},
      {"", raw5, raw5},
      {std::nullopt, b({0xC0, 0xA8, 0x01}), b({0, 0, 0, 0})},
      {"192.168.1.10", raw5, b({0xC0, 0xA8, 0x01, 0x0A})},
      // inet_aton forms: short forms, octal and hex parts.
      {"10.1", {}, b({10, 0, 0, 1})},
      {"0x0a.010.0.1", {}, b({10, 8, 0, 1})},
      {"3232235786", {}, b({0xC0, 0xA8, 0x01, 0x0A})},
      {"256.1.1.1", raw5, b({0, 0, 0, 0})},
      {std::string("1.2.3.4\0junk", 12), raw5, b({0, 0, 0, 0})},
  };
  // The target_ip text wins when it is non-empty and parses under inet_aton rules. Text that fails
  // to parse, including out-of-range parts or an embedded NUL, encodes as four zeros. Absent or
  // empty text falls back to raw_target_ip when it is four bytes long, and otherwise to zeros. For
  // example, 3232235786 is one 32-bit number and yields 192.168.1.10.
  for (const auto& c : cases) {
    BridgeNvmConfig rec;
    rec.target_ip = c.target_ip;
    rec.raw_target_ip = c.raw;
    EXPECT_EQ(rec.to_proto().target_ip(), c.want) << c.target_ip.value_or("<absent>");
  }
}

TEST(BridgeNvmConfigTest, StaticBlockEncoding) {
  BridgeNvmConfig dhcp_with_gateway;
  dhcp_with_gateway.static_gateway = "192.168.1.1";
  // The block is written when the mode is static or any static address has text. Unset addresses
  // are written as four zero bytes.
  auto m = dhcp_with_gateway.to_proto();
  ASSERT_TRUE(m.has_static_ipv4());
  EXPECT_EQ(m.static_ipv4().ip(), b({0, 0, 0, 0}));
  EXPECT_EQ(m.static_ipv4().netmask(), b({0, 0, 0, 0}));
  EXPECT_EQ(m.static_ipv4().gateway(), b({0xC0, 0xA8, 0x01, 0x01}));
  EXPECT_EQ(m.static_ipv4().dns(), b({0, 0, 0, 0}));

  BridgeNvmConfig static_empty;
  static_empty.ip_mode = IP_MODE_STATIC;
  m = static_empty.to_proto();
  ASSERT_TRUE(m.has_static_ipv4());
  EXPECT_EQ(m.static_ipv4().ip(), b({0, 0, 0, 0}));
  // All four addresses are written even when zero: 4 fields * 6 bytes.
  EXPECT_EQ(m.static_ipv4().SerializeAsString().size(), 24u);

  BridgeNvmConfig dhcp_blank;
  // An empty string does not count as a static address, so a DHCP record with only this writes no
  // block.
  dhcp_blank.static_dns = "";
  EXPECT_FALSE(dhcp_blank.to_proto().has_static_ipv4());
}

TEST(BridgeNvmConfigTest, ZeroStaticBlockWithDhcpIsNotReEncoded) {
  Msg m;
  m.mutable_static_ipv4()->set_ip(b({0, 0, 0, 0}));
  // A decoded all-zero block under DHCP has no address text to carry, so encoding drops it.
  const auto rec = BridgeNvmConfig::from_proto(m);
  EXPECT_FALSE(rec.to_proto().has_static_ipv4());
}

TEST(BridgeNvmConfigTest, FullRoundTrip) {
  BridgeNvmConfig rec{.version = 2,
                      .mode = MODE_SERVER,
                      .target_ip = "10.0.0.1",
                      .target_port = 7000,
                      .tx_power_dbm = -4,
                      .auto_discover = true,
                      .role = ROLE_ROUTER,
                      .ip_mode = IP_MODE_STATIC,
                      .static_ip = "10.0.0.2",
                      .static_netmask = "255.0.0.0",
                      .static_gateway = "10.0.0.254",
                      .static_dns = "10.0.0.53",
                      .tls_enabled = true,
                      .auth_enabled = true,
                      .rawmac_enabled = true,
                      .hostname = "unit"};
  auto back = BridgeNvmConfig::from_payload(rec.to_payload());
  // Decoding fills raw_target_ip from the encoded bytes, so the expected record is given the same
  // bytes before comparing.
  rec.raw_target_ip = b({10, 0, 0, 1});
  EXPECT_EQ(back, rec);
  EXPECT_EQ(back.role_name(), "ROUTER");
}

TEST(ProtoModelTest, AcceptsAnyArgumentsAndWarnsEachTime) {
  std::ostringstream captured;
  // The clog buffer is swapped to capture the warnings. It is restored before captured goes out of
  // scope, so clog never points at a destroyed buffer.
  auto* old = std::clog.rdbuf(captured.rdbuf());
  ProtoModel a;
  ProtoModel b2(1, "x", 2.5);
  std::clog.rdbuf(old);
  (void)a;
  (void)b2;
  const std::string text = captured.str();
  const std::string warning = "ProtoModel is deprecated and will be removed.";
  const auto first = text.find(warning);
  ASSERT_NE(first, std::string::npos) << text;
  // Searching again from past the first hit shows that each construction writes its own warning.
  EXPECT_NE(text.find(warning, first + 1), std::string::npos) << text;
}

}  // namespace
}  // namespace quox
