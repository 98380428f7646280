#pragma once
// The one place protocol numbers and display names come from. Re-exports the
// schema's enums (PacketType, BridgeMode, ZigbeeRole, ...) through the generated header.
#include <cstddef>
#include <cstdint>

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

}  // namespace quox
