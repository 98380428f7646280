// Firmware flashing over the management connection: GBL prechecks, then the
// stop-and-wait BEGIN / CHUNK / FINISH exchange with the unit's bootloader.
#include <algorithm>
#include <array>
#include <string>

#include "quox/client.h"
#include "quox/gbl.h"
#include "quox/constants.h"
#include "quox/exceptions.h"

namespace quox {

namespace {

constexpr uint32_t GBL_TAG_APPLICATION = 0xF40A0AF4;
// Application data: type, version, capabilities (u32 each), then a 16-byte product id.
constexpr uint64_t GBL_APP_DATA_SIZE = 28;
constexpr uint64_t GBL_PRODUCT_ID_OFFSET = 12;
constexpr size_t OTA_CHUNK_HEADER_SIZE = 6;
constexpr size_t MAX_OTA_CHUNK_SIZE = MAX_MGMT_PAYLOAD_LEN - OTA_CHUNK_HEADER_SIZE;
// BEGIN erases a slot and FINISH verifies a whole image; both get at least this long.
constexpr double OTA_LONG_STEP_WAIT = 10.0;

uint32_t read_u32_le(std::string_view data, uint64_t pos) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(data[pos + i]);
  return v;
}

bool is_trimmed_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

/// ASCII decoding in which every byte of 0x80 or above becomes U+FFFD.
std::string ascii_replace(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

Bytes chunk_payload(uint32_t offset, std::string_view data) {
  Bytes out;
  out.reserve(OTA_CHUNK_HEADER_SIZE + data.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((offset >> (8 * i)) & 0xFF));
  const auto len = static_cast<uint16_t>(data.size());
  out.push_back(static_cast<char>(len & 0xFF));
  out.push_back(static_cast<char>(len >> 8));
  out.append(data);
  return out;
}

OtaStatusResponse decode_ota_status(const Bytes& payload) {
  OtaStatusResponse msg;
  if (!msg.ParseFromString(payload)) {
    throw DecodeError("Invalid OtaStatusResponse payload");
  }
  return msg;
}

std::string status_text(int code) {
  return OtaStatusError::ota_status_name(code) + " (" + std::to_string(code) + ")";
}

}  // namespace

std::string OtaStatusError::ota_status_name(int status_code) {
  if (OtaStatusCode_IsValid(status_code)) {
    return OtaStatusCode_Name(static_cast<OtaStatusCode>(status_code));
  }
  return "OTA_STATUS_" + std::to_string(status_code);
}

std::optional<std::string> extract_gbl_product_id(std::string_view gbl_data) {
  // 64-bit positions: a length near 2^32 added to the position must not wrap.
  const uint64_t size = gbl_data.size();
  uint64_t pos = 0;
  while (size - pos >= 8) {
    const uint32_t tag = read_u32_le(gbl_data, pos);
    const uint64_t length = read_u32_le(gbl_data, pos + 4);
    pos += 8;
    if (tag == GBL_TAG_APPLICATION && length >= GBL_APP_DATA_SIZE) {
      const uint64_t begin = std::min(size, pos + GBL_PRODUCT_ID_OFFSET);
      const uint64_t end = std::min(size, pos + GBL_APP_DATA_SIZE);
      std::string_view field = gbl_data.substr(begin, end - begin);
      field = field.substr(0, field.find('\0'));
      std::string text = ascii_replace(field);
      const auto first = std::find_if_not(text.begin(), text.end(),
                                          [](char c) { return is_trimmed_space(static_cast<unsigned char>(c)); });
      const auto last = std::find_if_not(text.rbegin(), text.rend(), [](char c) {
                          return is_trimmed_space(static_cast<unsigned char>(c));
                        }).base();
      if (first >= last) return std::nullopt;
      return std::string(first, last);
    }
    if (length > size - pos) break;  // points past the end: the walk is over
    pos += length;
  }
  return std::nullopt;
}

bool BridgeClient::flash_firmware(std::string_view gbl_data, const OtaProgressCallback& progress_cb,
                                  size_t chunk_size, uint32_t slot_id) {
  if (chunk_size < 1 || chunk_size > MAX_OTA_CHUNK_SIZE) {
    throw InvalidValueError("chunk_size must be between 1 and " + std::to_string(MAX_OTA_CHUNK_SIZE) +
                            " bytes, got " + std::to_string(chunk_size));
  }
  // Chunk offsets travel as 32 bits; no bootloader slot comes close to that.
  if (gbl_data.size() > UINT32_MAX) {
    throw OtaFormatError("Firmware image too large: " + std::to_string(gbl_data.size()) + " bytes");
  }
  const uint64_t total = gbl_data.size();
  auto report = [&](uint64_t done, const std::string& text) {
    if (progress_cb) progress_cb(done, total, text);
  };

  if (gbl_data.empty()) throw OtaFormatError("Firmware data is empty");
  if (looks_like_html(gbl_data)) {
    throw OtaFormatError(
        "Firmware file contains HTML instead of a GBL binary (download was likely redirected to an SSO "
        "login portal)");
  }

  if (!_socket()) connect();

  // A wrong-model image can brick a unit, so compare whenever both sides name a model.
  const std::optional<std::string> product_id = extract_gbl_product_id(gbl_data);
  if (product_id && *product_id != "DIY") {
    if (const std::optional<BridgeStatus> status = get_status()) {
      const std::string target = status->firmware_model();
      if (!target.empty() && *product_id != target) {
        throw OtaModelMismatchError("Firmware image is for '" + *product_id + "', but target device is '" +
                                    target + "' (OTA ID " + std::to_string(status->ota_device_id) + ")");
      }
    }
  }

  report(0, "Erasing flash slot...");
  const ReadTurn turn(*this);

  const double long_wait = std::max(timeout(), OTA_LONG_STEP_WAIT);
  OtaBeginRequest begin;
  begin.set_total_size(static_cast<uint32_t>(total));
  begin.set_image_crc(0);
  begin.set_slot_id(slot_id);
  const std::optional<Bytes> begin_reply =
      send_cmd(PKT_TYPE_OTA_BEGIN, begin.SerializeAsString(), PKT_TYPE_OTA_STATUS, long_wait);
  if (!begin_reply) throw OtaTimeoutError("Target timed out responding to OTA_BEGIN", "BEGIN");
  if (const int code = decode_ota_status(*begin_reply).status_code(); code != OTA_OK) {
    throw OtaStatusError("OTA_BEGIN failed with status " + status_text(code), code, "BEGIN");
  }

  uint64_t offset = 0;
  while (offset < total) {
    const std::string_view data = gbl_data.substr(offset, chunk_size);
    const std::optional<Bytes> reply = send_cmd(
        PKT_TYPE_OTA_CHUNK, chunk_payload(static_cast<uint32_t>(offset), data), PKT_TYPE_OTA_STATUS, timeout());
    const std::string at = std::to_string(offset);
    if (!reply) {
      throw OtaTimeoutError("Target timed out responding to OTA_CHUNK at offset " + at, "CHUNK", offset);
    }
    const OtaStatusResponse status = decode_ota_status(*reply);
    if (const int code = status.status_code(); code != OTA_OK) {
      throw OtaStatusError("OTA_CHUNK at offset " + at + " failed with status " + status_text(code), code,
                           "CHUNK", offset);
    }
    offset += data.size();
    report(offset, std::to_string(status.percent()) + "%");
  }

  report(total, "Verifying GBL image...");
  const std::optional<Bytes> finish_reply = send_cmd(PKT_TYPE_OTA_FINISH, {}, PKT_TYPE_OTA_STATUS, long_wait);
  if (!finish_reply) throw OtaTimeoutError("Target timed out verifying image on OTA_FINISH", "FINISH");
  // OTA_OK is not an answer to FINISH: only a verified or installing image counts.
  if (const int code = decode_ota_status(*finish_reply).status_code();
      code != OTA_VERIFY_OK && code != OTA_REBOOTING) {
    throw OtaStatusError("OTA verification failed with status " + status_text(code), code, "FINISH");
  }
  report(total, "Rebooting and installing firmware...");
  return true;
}

}  // namespace quox
