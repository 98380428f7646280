#pragma once
// The firmware-transfer side of a simulated unit: BEGIN prepares a storage slot,
// CHUNKs must arrive in offset order, FINISH verifies the image and the unit
// reboots into it (boot reason OTA installed, firmware version from the image's
// application tag). Knobs make it misbehave the ways real bootloaders do.
#include <cstdint>
#include <optional>
#include <string>

#include "sim_unit.h"

namespace quox::sim {

struct OtaKnobs {
  /// Status answered to BEGIN instead of OTA_OK (OTA_BUSY, OTA_STORAGE_ERR, 9, ...).
  std::optional<int> begin_status;
  /// Status answered to the chunk at `chunk_status_offset` instead of OTA_OK.
  std::optional<int> chunk_status;
  uint32_t chunk_status_offset = 0;
  /// Status answered to a FINISH whose image is complete; OTA_REBOOTING by default.
  int finish_status = OTA_REBOOTING;
  /// No answer at all to this stage ("BEGIN", "CHUNK" or "FINISH"); for CHUNK only
  /// to the chunk at `silent_offset`.
  std::string silent_stage;
  uint32_t silent_offset = 0;
  /// Close the connection instead of answering the chunk at this offset.
  std::optional<uint32_t> drop_at_offset;
  /// After an accepted FINISH the unit restarts into the new image.
  bool reboot_after_finish = true;
};

/// What the unit saw of firmware transfers.
struct OtaRecord {
  size_t begins = 0;
  size_t chunks = 0;
  /// Chunks refused for arriving out of order or past the announced size.
  size_t misordered_chunks = 0;
  size_t finishes = 0;
  /// Images verified and installed, and the last of them.
  size_t installs = 0;
  Bytes installed_image;
  uint32_t slot_id = 0;
};

/// Gives this unit the firmware-transfer side, with the given knobs.
void install_ota(SimUnit& unit, OtaKnobs knobs = {});
/// Replaces the knobs of a unit that has the firmware-transfer side.
void set_ota_knobs(SimUnit& unit, OtaKnobs knobs);
OtaRecord ota_record(SimUnit& unit);

/// A handler for register_handler: every unit started afterwards gets the
/// firmware-transfer side with these knobs.
Handler ota_handler(OtaKnobs knobs = {});

}  // namespace quox::sim
