#pragma once
// The one place protocol numbers and display names come from. Re-exports the
// schema's enums (PacketType, BridgeMode, ZigbeeRole, ...) through the generated header.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quox/proto/quox_management.pb.h"

namespace quox {

// Framing.
inline constexpr uint8_t SOF_BYTE = 0x55;
inline constexpr size_t HEADER_SIZE = 3;
inline constexpr size_t CRC_SIZE = 1;
inline constexpr size_t FRAME_OVERHEAD = 4;
inline constexpr size_t MAX_PAYLOAD_LEN = 255;
inline constexpr size_t MAX_FRAME_SIZE = 259;
inline constexpr size_t MGMT_HEADER_SIZE = 4;
inline constexpr size_t MGMT_FRAME_OVERHEAD = 5;
inline constexpr size_t MAX_MGMT_PAYLOAD_LEN = 65535;
inline constexpr size_t MAX_MGMT_FRAME_SIZE = 65540;

// Ports.
inline constexpr uint16_t DEFAULT_BACKBONE_PORT = 6600;
inline constexpr uint16_t DEFAULT_MGMT_PORT = 6601;
inline constexpr uint16_t DEFAULT_DISC_PORT = 6602;
inline constexpr uint16_t DEFAULT_EZSP_PORT = 6638;

/// "QUOX" read big-endian; every probe carries it and every announce must.
inline constexpr uint32_t DISC_MAGIC = 0x51554F58;

/// Image data bytes carried by one firmware chunk frame.
inline constexpr size_t DEFAULT_OTA_CHUNK_SIZE = 1024;

/// Base URL of the firmware catalogue's index (HTTPS, path and query fixed). The
/// host is chosen when the library is built; the environment variable named by
/// OTA_API_URL_ENV replaces the whole base URL at run time (mirrors, tests).
extern const char* const DAVRINE_OTA_API_URL;
inline constexpr const char* OTA_API_URL_ENV = "QUOX_OTA_API_URL";

// Protocol version this tool speaks; shown to the user, never compared with a unit's.
inline constexpr uint32_t PROTOCOL_VERSION_MAJOR = 0;
inline constexpr uint32_t PROTOCOL_VERSION_MINOR = 9;
inline constexpr uint32_t PROTOCOL_VERSION_PATCH = 5;
inline constexpr uint32_t PROTOCOL_VERSION =
    PROTOCOL_VERSION_MAJOR << 16 | PROTOCOL_VERSION_MINOR << 8 | PROTOCOL_VERSION_PATCH;

/// (major, minor, patch). Components of a parsed version saturate at the largest
/// 64-bit value, which still compares above every component of a real minimum.
using VersionTriple = std::array<uint64_t, 3>;

/// Units reporting firmware below this are flagged as needing an update.
inline constexpr VersionTriple MIN_FIRMWARE_VERSION = {1, 0, 1};
inline constexpr const char* MIN_FIRMWARE_VERSION_STR = "1.0.1";

// PKT_TYPE_SET_NET_CONFIG (162) and PKT_TYPE_SET_HOSTNAME (163), like every other
// PacketType member, are plain enumerators of namespace quox from the generated header.

/// Display names keyed by the plain integer value of the enum.
using NameTable = std::map<int, std::string>;

extern const NameTable BOOT_REASON_NAMES;
/// NetworkState member names without "NET_STATE_".
extern const NameTable NETWORK_STATE_NAMES;
/// TclkState member names without "TCLK_STATE_", in lower case.
extern const NameTable TCLK_STATE_NAMES;
/// TunnelClientState member names without "TUNNEL_CLIENT_".
extern const NameTable TUNNEL_CLIENT_STATE_NAMES;
/// IpAssignmentMode member names without "IP_MODE_".
extern const NameTable IP_ASSIGNMENT_MODE_NAMES;

/// Display name of each DeviceModel value; DEVICE_MODEL_UNKNOWN has none.
extern const NameTable DEVICE_MODELS;
/// DeviceModel of a unit reporting a given ota_device_id.
extern const std::map<uint32_t, DeviceModel> OTA_DEVICE_ID_TO_DEVICE_MODEL;
/// Product id a firmware image must carry to suit a unit with a given ota_device_id.
extern const std::map<uint32_t, std::string> OTA_DEVICE_ID_TO_MODEL;
/// DeviceModel values of the pro models.
extern const std::set<int> PRO_DEVICE_TYPES;

/// "major.minor.patch" of a 32-bit protocol version; a value of 255 or less is a
/// bare minor version ("0.<v>.0").
std::string format_proto_version(uint32_t v);

/// Reads "[v]MAJOR.MINOR[.PATCH]" at the start of the trimmed text; anything after
/// the match is ignored. Absent when the text does not start with a version.
std::optional<VersionTriple> parse_firmware_version(std::string_view text);

/// True when the text holds a readable version below MIN_FIRMWARE_VERSION.
/// Unreadable text never asks for an update.
bool firmware_update_required(std::string_view text);

}  // namespace quox
