#include "quox/constants.h"

#include "quox/utf8.h"

#include <algorithm>
#include <cctype>
#include <limits>


namespace quox {
namespace {

// One entry per declared value of the enum, its member name without `prefix`.
// First code point (the zero) of every run of ten Unicode decimal digits (class Nd).
// Versions use ASCII digits; the others are read at their digit value so that text
// a unit or the catalogue sends is judged the same way whatever digits it uses.
constexpr char32_t kDigitZeros[] = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,
    0x0C66,  0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

int digit_value(char32_t c) {
  for (char32_t zero : kDigitZeros) {
    if (c >= zero && c < zero + 10) return static_cast<int>(c - zero);
  }
  return -1;
}

struct Cursor {
  std::string_view text;
  size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  char32_t peek(size_t& len) const {
    size_t next = pos;
    const char32_t c = next_code_point(text, next);
    len = next - pos;
    return c;
  }
};

// Reads one run of digits; false when there is none. Saturates at the largest
// 64-bit value, which still compares above any real minimum component.
bool read_number(Cursor& cur, uint64_t& out) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  bool any = false;
  out = 0;
  while (!cur.at_end()) {
    size_t len = 0;
    const int d = digit_value(cur.peek(len));
    if (d < 0) break;
    any = true;
    if (out > (kMax - static_cast<uint64_t>(d)) / 10) {
      out = kMax;
    } else {
      out = out * 10 + static_cast<uint64_t>(d);
    }
    cur.pos += len;
  }
  return any;
}

bool read_char(Cursor& cur, char c) {
  if (!cur.at_end() && cur.text[cur.pos] == c) {
    ++cur.pos;
    return true;
  }
  return false;
}

}  // namespace

const NameTable BOOT_REASON_NAMES = {
    {BOOT_REASON_UNKNOWN, "UNKNOWN"},
    {BOOT_REASON_POWER_ON, "POWERON"},
    {BOOT_REASON_EXTERNAL_PIN, "EXTERNAL_PIN"},
    {BOOT_REASON_BROWNOUT, "BROWNOUT"},
    {BOOT_REASON_WATCHDOG, "WATCHDOG"},
    {BOOT_REASON_SOFTWARE, "SOFTWARE"},
    {BOOT_REASON_CRASH, "CRASH_ASSERT"},
    {BOOT_REASON_FAULT, "FAULT"},
    {BOOT_REASON_FATAL, "FATAL"},
    {BOOT_REASON_FLASH, "FLASH"},
    {BOOT_REASON_BOOTLOADER, "BOOTLOADER"},
    {BOOT_REASON_OTA_INSTALLED, "BOOTLOADER (OTA Success)"},
    {BOOT_REASON_FIB_BOOTLOADER, "FIB_BOOTLOADER"},
    {BOOT_REASON_RECOVERY_FALLBACK, "RECOVERY_FALLBACK"},
};

// Written out rather than read from the generated code: these tables are built
// while the program starts, before the generated enumeration names are ready
// (the tests check that both agree).
const NameTable NETWORK_STATE_NAMES = {
    {NET_STATE_NO_NETWORK, "NO_NETWORK"}, {NET_STATE_JOINING, "JOINING"}, {NET_STATE_JOINED, "JOINED"},
    {NET_STATE_LEAVING, "LEAVING"},       {NET_STATE_RECOVERY, "RECOVERY"},
};
const NameTable TCLK_STATE_NAMES = {
    {TCLK_STATE_PROVISIONAL, "provisional"},
    {TCLK_STATE_REQUESTING, "requesting"},
    {TCLK_STATE_VERIFIED, "verified"},
    {TCLK_STATE_LEGACY_TC, "legacy_tc"},
};
const NameTable TUNNEL_CLIENT_STATE_NAMES = {
    {TUNNEL_CLIENT_DISCONNECTED, "DISCONNECTED"},
    {TUNNEL_CLIENT_CONNECTED, "CONNECTED"},
    {TUNNEL_CLIENT_ATTACHED, "ATTACHED"},
};
const NameTable IP_ASSIGNMENT_MODE_NAMES = {{IP_MODE_DHCP, "DHCP"}, {IP_MODE_STATIC, "STATIC"}};

const NameTable DEVICE_MODELS = {
    {DEVICE_MODEL_MG24, "QUOX Mg24"},
    {DEVICE_MODEL_MG26, "QUOX Mg26"},
    {DEVICE_MODEL_KAMG24, "KaMg24"},
    {DEVICE_MODEL_KAMG26, "KaMg26"},
};

// The catalogue ids do not follow the DeviceModel order: 93, not 91, is the MG26.
const std::map<uint32_t, DeviceModel> OTA_DEVICE_ID_TO_DEVICE_MODEL = {
    {90, DEVICE_MODEL_MG24},
    {91, DEVICE_MODEL_KAMG24},
    {92, DEVICE_MODEL_KAMG26},
    {93, DEVICE_MODEL_MG26},
};

const std::map<uint32_t, std::string> OTA_DEVICE_ID_TO_MODEL = {
    {90, "PRAX-MG24"},
    {91, "KaMg24"},
    {92, "KaMg26"},
    {93, "PRAX-MG26"},
};

const std::set<int> PRO_DEVICE_TYPES = {DEVICE_MODEL_MG26, DEVICE_MODEL_KAMG24,
                                        DEVICE_MODEL_KAMG26};

std::string format_proto_version(uint32_t v) {
  if (v > 255) {
    return std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) + "." +
           std::to_string(v & 255);
  }
  return "0." + std::to_string(v) + ".0";
}

std::optional<VersionTriple> parse_firmware_version(std::string_view text) {
  Cursor cur{trim_unicode_space(text)};
  read_char(cur, 'v');
  VersionTriple out{0, 0, 0};
  if (!read_number(cur, out[0])) return std::nullopt;
  if (!read_char(cur, '.')) return std::nullopt;
  if (!read_number(cur, out[1])) return std::nullopt;
  Cursor patch = cur;
  if (read_char(patch, '.') && read_number(patch, out[2])) return out;
  out[2] = 0;
  return out;
}

bool firmware_update_required(std::string_view text) {
  const auto parsed = parse_firmware_version(text);
  return parsed && *parsed < MIN_FIRMWARE_VERSION;
}

}  // namespace quox
