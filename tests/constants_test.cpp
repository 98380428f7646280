/*
 * Checks the protocol constants and the helpers beside them: fixed magic and version numbers, the
 * byte-wise decoding of a protocol version, the parsing of firmware version text and its
 * comparison with the minimum firmware, and the lookup tables from enum values to display names.
 * The tables are checked twice: once against values written here, and once against the enum names
 * generated from the protobuf schema.
 */
#include "quox/constants.h"
#include "quox/proto/quox_management.pb.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

namespace quox {
namespace {

TEST(ConstantsTest, FixedNumbers) {
  EXPECT_EQ(DISC_MAGIC, 1364545368u);
  EXPECT_EQ(PROTOCOL_VERSION, 2309u);
  // 2309 is 0x000905, so its bytes from the third lowest down read 0, 9, 5.
  EXPECT_EQ(format_proto_version(PROTOCOL_VERSION), "0.9.5");
  EXPECT_STREQ(MIN_FIRMWARE_VERSION_STR, "1.0.1");
  EXPECT_EQ(PKT_TYPE_SET_NET_CONFIG, 162);
  EXPECT_EQ(PKT_TYPE_SET_HOSTNAME, 163);
}

// Only the low three bytes count, as major.minor.patch from the highest: 65536 is 0x010000, giving
// "1.0.0", and 256 is 0x000100, giving "0.1.0".
TEST(ConstantsTest, FormatProtoVersion) {
  const struct {
    uint32_t v;
    const char* text;
  } cases[] = {
      {2309, "0.9.5"},      {65536, "1.0.0"},         {256, "0.1.0"},
      {255, "0.255.0"},     {9, "0.9.0"},             {0, "0.0.0"},
      // The top byte plays no part.
      {0x01000905, "0.9.5"}, {0xFFFFFFFF, "255.255.255"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_proto_version(c.v), c.text) << c.v;
}

// Accepted: surrounding whitespace, one lowercase "v" right before the digits, any suffix after a
// component, leading zeros, extra components (ignored) and a missing or empty third component,
// read as 0. Rejected: an uppercase or spaced prefix, an empty first or second component, and a
// single component such as "20261026".
TEST(ConstantsTest, ParseFirmwareVersion) {
  using T = VersionTriple;
  const struct {
    const char* text;
    std::optional<T> want;
  } cases[] = {
      {"1.0.1", T{1, 0, 1}},
      {"v1.0.1", T{1, 0, 1}},
      {"1.0.1-rc2", T{1, 0, 1}},
      {"1.0.1 beta", T{1, 0, 1}},
      {"  2.3  ", T{2, 3, 0}},
      {"\t2.3\n", T{2, 3, 0}},
      {"1.2.3.4", T{1, 2, 3}},
      {"1.2.", T{1, 2, 0}},
      {"1.2.x", T{1, 2, 0}},
      {"01.002.0003", T{1, 2, 3}},
      // Arabic-Indic digits read at their digit value.
      {"\xd9\xa1.\xd9\xa2.\xd9\xa3", T{1, 2, 3}},
      {"V1.0.1", std::nullopt},
      {"version 1.0.1", std::nullopt},
      {"v 1.0", std::nullopt},
      {"vv1.0", std::nullopt},
      {"1..2", std::nullopt},
      {"20261026", std::nullopt},
      {"1", std::nullopt},
      {"1.", std::nullopt},
      {".1.2", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      // A truncated UTF-8 sequence is not a digit.
      {"\xd9", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_firmware_version(c.text), c.want) << '"' << c.text << '"';
  }
}

// A component too large for 64 bits is clamped to UINT64_MAX instead of making the parse fail.
TEST(ConstantsTest, ParseFirmwareVersionHugeComponentSaturates) {
  const auto v = parse_firmware_version("99999999999999999999999999.0");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)[0], UINT64_MAX);
}

// True only when the text parses and is below 1.0.1. Unparseable text such as "", "garbage" or
// "20261026" never asks for an update. Huge components still order correctly: "1.0.1000…"
// saturates to a patch above 1, so no update is needed.
TEST(ConstantsTest, FirmwareUpdateRequired) {
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {"1.0.0", true},       {"1.0", true},       {"0.9.9", true},   {"v0.1", true},
      {"1.0.1", false},      {"v1.0.1-rc2", false}, {"1.1", false},  {"2.0.0", false},
      {"20261026", false},   {"", false},         {"garbage", false},
      // Components compare by value, however many digits they have.
      {"0.99999999999999999999999.0", true},
      {"00000000000000000000000000.9.9", true},
      {"1.0.000000000000000000000000000000", true},
      {"1.0.100000000000000000000000000000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(firmware_update_required(c.text), c.want) << c.text;
}

TEST(ConstantsTest, NameTablesFollowEnumMembers) {
  EXPECT_EQ(NETWORK_STATE_NAMES, (NameTable{{0, "NO_NETWORK"},
                                            {1, "JOINING"},
                                            {2, "JOINED"},
                                            {3, "LEAVING"},
                                            {4, "RECOVERY"}}));
  EXPECT_EQ(TCLK_STATE_NAMES,
            (NameTable{{0, "provisional"}, {1, "requesting"}, {2, "verified"}, {3, "legacy_tc"}}));
  EXPECT_EQ(TUNNEL_CLIENT_STATE_NAMES,
            (NameTable{{0, "DISCONNECTED"}, {1, "CONNECTED"}, {2, "ATTACHED"}}));
  EXPECT_EQ(IP_ASSIGNMENT_MODE_NAMES, (NameTable{{0, "DHCP"}, {1, "STATIC"}}));
}

// The tables are written out by hand; every member of the schema's enumerations
// must be in them under its member name (without the prefix).
template <class NameOf>
NameTable generated_names(int min, int max, bool (*is_valid)(int), NameOf name_of, const std::string& prefix,
                          bool lower = false) {
  NameTable table;
  // Walks every value from min to max inclusive; is_valid skips the gaps in the enumeration.
  for (int v = min; v <= max; ++v) {
    if (!is_valid(v)) continue;
    std::string name = name_of(v);
    // The prefix is removed only when the name starts with it; any other name is kept whole.
    if (name.rfind(prefix, 0) == 0) name.erase(0, prefix.size());
    // Used for the TCLK table, whose entries are lowercase: "TCLK_STATE_PROVISIONAL" becomes
    // "provisional". The cast to unsigned char keeps tolower defined for bytes above 127.
    if (lower) for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    table.emplace(v, name);
  }
  return table;
}

TEST(ConstantsTest, NameTablesMatchTheSchema) {
  EXPECT_EQ(NETWORK_STATE_NAMES,
            generated_names(NetworkState_MIN, NetworkState_MAX, NetworkState_IsValid,
                            [](int v) { return NetworkState_Name(static_cast<NetworkState>(v)); }, "NET_STATE_"));
  EXPECT_EQ(TCLK_STATE_NAMES,
            generated_names(TclkState_MIN, TclkState_MAX, TclkState_IsValid,
                            [](int v) { return TclkState_Name(static_cast<TclkState>(v)); }, "TCLK_STATE_", true));
  EXPECT_EQ(TUNNEL_CLIENT_STATE_NAMES,
            generated_names(TunnelClientState_MIN, TunnelClientState_MAX, TunnelClientState_IsValid,
                            [](int v) { return TunnelClientState_Name(static_cast<TunnelClientState>(v)); },
                            "TUNNEL_CLIENT_"));
  EXPECT_EQ(IP_ASSIGNMENT_MODE_NAMES,
            generated_names(IpAssignmentMode_MIN, IpAssignmentMode_MAX, IpAssignmentMode_IsValid,
                            [](int v) { return IpAssignmentMode_Name(static_cast<IpAssignmentMode>(v)); },
                            "IP_MODE_"));
}

// Some displayed boot reason names differ from their enum member names, so they are checked one by
// one, along with the table's size and a key it lacks.
TEST(ConstantsTest, BootReasonNamesDifferFromMembersWhereDisplayed) {
  EXPECT_EQ(BOOT_REASON_NAMES.size(), 14u);
  EXPECT_EQ(BOOT_REASON_NAMES.at(BOOT_REASON_POWER_ON), "POWERON");
  EXPECT_EQ(BOOT_REASON_NAMES.at(BOOT_REASON_CRASH), "CRASH_ASSERT");
  EXPECT_EQ(BOOT_REASON_NAMES.at(BOOT_REASON_OTA_INSTALLED), "BOOTLOADER (OTA Success)");
  EXPECT_EQ(BOOT_REASON_NAMES.at(BOOT_REASON_RECOVERY_FALLBACK), "RECOVERY_FALLBACK");
  EXPECT_EQ(BOOT_REASON_NAMES.count(14), 0u);
}

// Models 0 and 5 have no name, and only device types 2, 3 and 4 count as pro.
TEST(ConstantsTest, ModelTables) {
  EXPECT_EQ(DEVICE_MODELS.count(0), 0u);
  EXPECT_EQ(DEVICE_MODELS.count(5), 0u);
  EXPECT_EQ(DEVICE_MODELS.at(DEVICE_MODEL_MG24), "QUOX Mg24");
  EXPECT_EQ(DEVICE_MODELS.at(DEVICE_MODEL_KAMG26), "KaMg26");
  EXPECT_EQ(PRO_DEVICE_TYPES, (std::set<int>{2, 3, 4}));

  // Catalogue ids run in another order than the models: 93 is the MG26.
  const struct {
    uint32_t id;
    DeviceModel model;
    const char* product;
  } ids[] = {{90, DEVICE_MODEL_MG24, "PRAX-MG24"},
             {91, DEVICE_MODEL_KAMG24, "KaMg24"},
             {92, DEVICE_MODEL_KAMG26, "KaMg26"},
             {93, DEVICE_MODEL_MG26, "PRAX-MG26"}};
  // Both catalogue maps are keyed by the same ids; 94 is absent from one and 0 from the other.
  for (const auto& c : ids) {
    EXPECT_EQ(OTA_DEVICE_ID_TO_DEVICE_MODEL.at(c.id), c.model) << c.id;
    EXPECT_EQ(OTA_DEVICE_ID_TO_MODEL.at(c.id), c.product) << c.id;
  }
  EXPECT_EQ(OTA_DEVICE_ID_TO_DEVICE_MODEL.count(94), 0u);
  EXPECT_EQ(OTA_DEVICE_ID_TO_MODEL.count(0), 0u);
}

}  // namespace
}  // namespace quox
