// Wire forms of the management messages, checked byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "quox/frames.h"
#include "quox/proto/quox_management.pb.h"
#include "support/bytes.h"

namespace quox {
namespace {

// Octets of an encoded message.
Bytes b(std::initializer_list<int> octets) { return test::hex(octets); }

// Under proto3 rules a field holding its default (zero role, zero dBm, false, unset action) is not
// written, so each of these messages serializes to zero bytes; ROLE_COORDINATOR is therefore the
// enum's zero value.
TEST(SchemaTest, DefaultRequestsEncodeToNothing) {
  SetRoleRequest role;
  role.set_role(ROLE_COORDINATOR);
  SetTxPowerRequest power;
  power.set_power_dbm(0);
  TelemetryRequest telemetry;
  telemetry.set_reset_watermarks(false);
  NetworkActionRequest unspecified;
  EXPECT_EQ(role.SerializeAsString(), "");
  EXPECT_EQ(power.SerializeAsString(), "");
  EXPECT_EQ(telemetry.SerializeAsString(), "");
  EXPECT_EQ(unspecified.SerializeAsString(), "");
}

// power_dbm is a sint32 in field 1, so tag 0x08 is followed by the zigzag value: 20 becomes 40
// (0x28), -1 becomes 1, -20 becomes 39 (0x27), and 64 becomes 128, which needs the two-byte varint
// 0x80 0x01. Each case must also parse back to the same number.
TEST(SchemaTest, Sint32IsZigzag) {
  const struct {
    int dbm;
    Bytes wire;
  } cases[] = {
      {20, b({0x08, 0x28})},
      {-1, b({0x08, 0x01})},
      {1, b({0x08, 0x02})},
      {-20, b({0x08, 0x27})},
      {-64, b({0x08, 0x7F})},
      {64, b({0x08, 0x80, 0x01})},
  };
  for (const auto& c : cases) {
    SetTxPowerRequest m;
    m.set_power_dbm(c.dbm);
    EXPECT_EQ(m.SerializeAsString(), c.wire) << c.dbm;
    SetTxPowerRequest back;
    ASSERT_TRUE(back.ParseFromString(c.wire));
    EXPECT_EQ(back.power_dbm(), c.dbm);
  }
}

// peer_in_cost is a plain int32, so -1 is sign-extended to 64 bits and fills the ten-byte maximum
// varint.
TEST(SchemaTest, NegativeInt32TakesTenBytes) {
  TelemetryResponse m;
  m.set_peer_in_cost(-1);
  // Field 26 varint: tag (26 << 3) = 0xD0 0x01, then ten bytes for -1.
  const Bytes wire = b({0xD0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  EXPECT_EQ(m.SerializeAsString(), wire);
  TelemetryResponse back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.peer_in_cost(), -1);

  // sint32 temperature stays short.
  TelemetryResponse t;
  // As a sint32, -5 zigzags to 9, a single byte after the two-byte tag of field 31.
  t.set_mcu_temperature_c(-5);
  EXPECT_EQ(t.SerializeAsString(), b({0xF8, 0x01, 0x09}));
}

// An empty payload is a valid message in which every field reads its default: no submessage,
// false, the zero enum, no repeated entries and empty text.
TEST(SchemaTest, EmptyStatusPayloadIsAllDefaults) {
  StatusResponse m;
  ASSERT_TRUE(m.ParseFromString(""));
  EXPECT_FALSE(m.has_ipv4());
  EXPECT_FALSE(m.joined());
  EXPECT_EQ(m.active_role(), ROLE_COORDINATOR);
  EXPECT_EQ(m.clients_size(), 0);
  EXPECT_EQ(m.ethernet_mac(), "");
}

TEST(SchemaTest, EmptySubmessageIsPresent) {
  StatusResponse m;
  // Bytes 0xB2 0x01 are the tag of field 22 with the length-delimited wire type; a zero length
  // still sets presence, so has_ipv4 turns true and the empty submessage is serialized again.
  ASSERT_TRUE(m.ParseFromString(b({0xB2, 0x01, 0x00})));  // field 22, length 0
  EXPECT_TRUE(m.has_ipv4());
  EXPECT_EQ(m.ipv4().ip(), "");
  EXPECT_EQ(m.ipv4().netmask(), "");
  EXPECT_EQ(m.ipv4().gateway(), "");
  EXPECT_EQ(m.ipv4().dns(), "");
  // And is written back even though empty.
  EXPECT_EQ(m.SerializeAsString(), b({0xB2, 0x01, 0x00}));

  // Calling mutable_static_ipv4 alone creates the submessage, which is enough to write field 9
  // with length zero.
  BridgeNvmConfig cfg;
  cfg.mutable_static_ipv4();
  EXPECT_EQ(cfg.SerializeAsString(), b({0x4A, 0x00}));
}

// Each case puts an undeclared field of a different wire type before field 1 set to 1; the parser
// must step over varint, length-delimited and four-byte fixed data to still read joined.
TEST(SchemaTest, UnknownFieldsAreSkipped) {
  const struct {
    const char* what;
    Bytes wire;
  } cases[] = {
      {"reserved 33 varint", b({0x88, 0x02, 0x05, 0x08, 0x01})},
      {"37 length-delimited", b({0xAA, 0x02, 0x02, 0xAB, 0xCD, 0x08, 0x01})},
      {"37 fixed32", b({0xAD, 0x02, 1, 2, 3, 4, 0x08, 0x01})},
  };
  for (const auto& c : cases) {
    StatusResponse m;
    ASSERT_TRUE(m.ParseFromString(c.wire)) << c.what;
    EXPECT_TRUE(m.joined()) << c.what;  // the known field after it still reads
  }
}

TEST(SchemaTest, OpenEnumKeepsUndeclaredNumber) {
  StatusResponse m;
  // Field 7 arrives as 7, a number the enum does not declare; the open enum keeps it and writes it
  // back, while ZigbeeRole_IsValid still reports it as undeclared.
  ASSERT_TRUE(m.ParseFromString(b({0x38, 0x07})));  // active_role = 7
  EXPECT_EQ(static_cast<int>(m.active_role()), 7);
  EXPECT_EQ(m.SerializeAsString(), b({0x38, 0x07}));
  EXPECT_FALSE(ZigbeeRole_IsValid(7));
}

TEST(SchemaTest, RepeatedClientsKeepOrder) {
  StatusResponse m;
  // Slots 3 then 1 become two separate field-35 records, and parsing restores them in that order,
  // not sorted.
  for (uint32_t slot : {3u, 1u}) m.add_clients()->set_slot(slot);
  const Bytes wire = m.SerializeAsString();
  EXPECT_EQ(wire, b({0x9A, 0x02, 0x02, 0x08, 0x03, 0x9A, 0x02, 0x02, 0x08, 0x01}));
  StatusResponse back;
  ASSERT_TRUE(back.ParseFromString(wire));
  ASSERT_EQ(back.clients_size(), 2);
  EXPECT_EQ(back.clients(0).slot(), 3u);
  EXPECT_EQ(back.clients(1).slot(), 1u);
}

// Each input breaks the wire format differently: a length of 5 with one byte left, a varint whose
// continuation bit has no next byte, tag zero, a bare end-group, and a varint one byte past the
// ten-byte limit.
TEST(SchemaTest, InvalidEncodingsFailToDecode) {
  const struct {
    const char* what;
    Bytes wire;
  } cases[] = {
      {"length past end", b({0x7A, 0x05, 0x01})},
      {"truncated varint", b({0x08, 0x80})},
      {"field number 0", b({0x00, 0x01})},
      {"end-group without start", b({0x0C})},
      {"eleven-byte varint",
       b({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& c : cases) {
    StatusResponse m;
    EXPECT_FALSE(m.ParseFromString(c.wire)) << c.what;
  }
}

TEST(SchemaTest, AddressesTravelAsNetworkOrderBytes) {
  NetworkActionRequest m;
  m.set_action(ACTION_STEER);
  // target_ip is carried as raw bytes, four octets in network order, written as field 3 after the
  // action in field 1.
  m.set_target_ip(b({0xC0, 0xA8, 0x01, 0x0A}));
  EXPECT_EQ(m.SerializeAsString(), b({0x08, 0x01, 0x1A, 0x04, 0xC0, 0xA8, 0x01, 0x0A}));
}

TEST(SchemaTest, EnumNameLookup) {
  int declared = 0;
  // Values may leave gaps between MIN and MAX, so IsValid counts only declared numbers.
  for (int v = BootReason_MIN; v <= BootReason_MAX; ++v) declared += BootReason_IsValid(v) ? 1 : 0;
  EXPECT_EQ(declared, 14);
  EXPECT_EQ(BootReason_Name(BOOT_REASON_OTA_INSTALLED), "BOOT_REASON_OTA_INSTALLED");
  EXPECT_EQ(NetworkAction_Name(ACTION_REBOOT), "ACTION_REBOOT");
  // A number cast into PacketType maps back to its name, and Parse turns that name into the same
  // number again.
  EXPECT_EQ(PacketType_Name(static_cast<PacketType>(0xA8)), "PKT_TYPE_REBOOT");
  PacketType parsed = PKT_TYPE_NONE;
  ASSERT_TRUE(PacketType_Parse("PKT_TYPE_REBOOT", &parsed));
  EXPECT_EQ(parsed, 0xA8);
}

}  // namespace
}  // namespace quox
