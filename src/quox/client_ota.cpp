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

// A chunk header is a 4-byte offset followed by a 2-byte data length.
constexpr size_t OTA_CHUNK_HEADER_SIZE = 6;
// A full chunk frame fits the management payload limit: 65535 - 6 leaves 65529 data bytes.
constexpr size_t MAX_OTA_CHUNK_SIZE = MAX_MGMT_PAYLOAD_LEN - OTA_CHUNK_HEADER_SIZE;
// BEGIN erases a slot and FINISH verifies a whole image; both get at least this long.
constexpr double OTA_LONG_STEP_WAIT = 10.0;

// Both fields are little-endian. For example, offset 0x00012345 with 512 data bytes gives 45 23 01
// 00, then 00 02, then the data. The uint16_t cast holds because chunk_size is at most 65529.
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

// For example, an unknown code 77 reads "OTA_STATUS_77 (77)".
std::string status_text(int code) {
  return OtaStatusError::ota_status_name(code) + " (" + std::to_string(code) + ")";
}

}  // namespace

// Codes outside the enumeration get a made-up name with their number, so an error message never
// lacks one.
std::string OtaStatusError::ota_status_name(int status_code) {
  if (OtaStatusCode_IsValid(status_code)) {
    return OtaStatusCode_Name(static_cast<OtaStatusCode>(status_code));
  }
  return "OTA_STATUS_" + std::to_string(status_code);
}

std::optional<std::string> extract_gbl_product_id(std::string_view gbl_data) {
  const std::optional<GblApplication> app = find_gbl_application(gbl_data);
  // Gives nullopt both when the image has no application tag and when the tag's product id is
  // itself absent.
  return app ? app->product_id : std::nullopt;
}

bool BridgeClient::flash_firmware(std::string_view gbl_data, const OtaProgressCallback& progress_cb,
                                  size_t chunk_size, uint32_t slot_id) {
  // Arguments are checked before the connection is touched, so a bad chunk size never opens a
  // socket.
  if (chunk_size < 1 || chunk_size > MAX_OTA_CHUNK_SIZE) {
    throw InvalidValueError("chunk_size must be between 1 and " + std::to_string(MAX_OTA_CHUNK_SIZE) +
                            " bytes, got " + std::to_string(chunk_size));
  }
  // Chunk offsets travel as 32 bits; no bootloader slot comes close to that.
  if (gbl_data.size() > UINT32_MAX) {
    throw OtaFormatError("Firmware image too large: " + std::to_string(gbl_data.size()) + " bytes");
  }
  const uint64_t total = gbl_data.size();
  // Does nothing without a callback. An exception thrown by the callback propagates and aborts the
  // flash at that point.
  auto report = [&](uint64_t done, const std::string& text) {
    if (progress_cb) progress_cb(done, total, text);
  };

  if (gbl_data.empty()) throw OtaFormatError("Firmware data is empty");
  if (looks_like_html(gbl_data)) {
    throw OtaFormatError(
        "Firmware file contains HTML instead of a GBL binary (download was likely redirected to an SSO "
        "login portal)");
  }

  // Connecting here ensures a socket exists when the ReadTurn below is taken; without one the turn
  // would change nothing.
  if (!_socket()) connect();

  // A wrong-model image can brick a unit, so compare whenever both sides name a model.
  const std::optional<std::string> product_id = extract_gbl_product_id(gbl_data);
  // "DIY" images skip the check. So do a silent unit and an empty reported model: only two
  // different model names stop the flash.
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
  // From here until return or throw, this thread reads the bootloader's replies itself. Log lines
  // arriving meanwhile reach the callback on this thread.
  const ReadTurn turn(*this);

  // For example, a 3 s connection timeout gives 10 s here, and a 15 s timeout stays 15 s.
  const double long_wait = std::max(timeout(), OTA_LONG_STEP_WAIT);
  OtaBeginRequest begin;
  // total fits in 32 bits because of the size check above. The image CRC is sent as zero.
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
    // substr clamps the last chunk: a 1000-byte image with 512-byte chunks sends 512 bytes at
    // offset 0, then 488 at offset 512.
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
    // Advancing by the bytes actually sent, not by chunk_size, makes the loop end exactly at
    // total.
    offset += data.size();
    // The percentage shown is the one the unit reports, not one computed from the offset.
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
  // Returns as soon as FINISH is accepted; the unit's reboot is not awaited.
  report(total, "Rebooting and installing firmware...");
  return true;
}

}  // namespace quox
