/*
 * Simulates the firmware-transfer side of a unit. handle answers BEGIN, CHUNK and FINISH frames
 * with an OtaStatusResponse and lets every other frame type pass to the next handler. Per-unit
 * progress lives in an OtaSlot kept under the "ota" key of the unit state's extensions and is only
 * touched inside unit.with_state. Bound knobs only seed a new slot; after that the slot's own
 * knobs rule, which set_ota_knobs replaces. An accepted FINISH can record the image, take the
 * firmware version from it and queue a restart once the reply is built.
 */
#include "sim_ota.h"

#include <any>

#include "quox/gbl.h"

namespace quox::sim {

namespace {

// Key of the slot in UnitState::extensions; every function here must use the same key.
constexpr const char* OTA_EXTENSION = "ota";

// Stored inside a std::any, so every lookup must any_cast to exactly this type.
struct OtaSlot {
  OtaKnobs knobs;
  bool prepared = false;  // BEGIN accepted and no FINISH yet
  // Size announced by BEGIN; chunks may not grow the image past it, and FINISH needs it reached
  // exactly.
  uint32_t total = 0;
  Bytes image;
  OtaRecord record;
};

// Little-endian read of four bytes at pos, high byte first: bytes 10 00 00 00 give 16. The caller
// must guarantee pos + 4 bytes exist.
uint32_t le32(std::string_view d, size_t pos) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(d[pos + i]);
  return v;
}

// The int code is cast unchecked, so knob values outside the named codes go out unchanged.
Bytes status_payload(int code, uint32_t written = 0, uint32_t percent = 0) {
  OtaStatusResponse r;
  r.set_status_code(static_cast<OtaStatusCode>(code));
  r.set_bytes_written(written);
  r.set_percent(percent);
  return r.SerializeAsString();
}

/// The unit's slot, made with `defaults` the first time it is needed.
OtaSlot& slot_of(UnitState& state, const OtaKnobs& defaults) {
  auto it = state.extensions.find(OTA_EXTENSION);
  if (it == state.extensions.end()) {
    OtaSlot fresh;
    fresh.knobs = defaults;
    it = state.extensions.emplace(OTA_EXTENSION, std::move(fresh)).first;
  }
  // Pointer-form any_cast; relies on the "ota" entry only ever holding an OtaSlot.
  return *std::any_cast<OtaSlot>(&it->second);
}

// Returns false only for non-OTA frames; silent and refused OTA frames still count as handled.
bool handle(SimUnit& unit, Reply& reply, const Frame& frame, const OtaKnobs& defaults) {
  if (frame.type != PKT_TYPE_OTA_BEGIN && frame.type != PKT_TYPE_OTA_CHUNK && frame.type != PKT_TYPE_OTA_FINISH) {
    return false;
  }
  bool installed = false;
  unit.with_state([&](UnitState& state) {
    OtaSlot& slot = slot_of(state, defaults);
    // Read from the slot rather than `defaults`, so knobs replaced by set_ota_knobs take effect.
    const OtaKnobs& k = slot.knobs;

    if (frame.type == PKT_TYPE_OTA_BEGIN) {
      // Counters rise before any silence or refusal, so the record counts every frame received.
      ++slot.record.begins;
      if (k.silent_stage == "BEGIN") return;
      OtaBeginRequest req;
      if (!req.ParseFromString(frame.payload)) {
        reply.send(PKT_TYPE_OTA_STATUS, status_payload(OTA_STORAGE_ERR));
        return;
      }
      // A begin_status of OTA_OK behaves as if unset.
      if (k.begin_status && *k.begin_status != OTA_OK) {
        reply.send(PKT_TYPE_OTA_STATUS, status_payload(*k.begin_status));
        return;
      }
      slot.prepared = true;
      slot.total = req.total_size();
      slot.record.slot_id = req.slot_id();
      // A new BEGIN discards any partial image, even mid-transfer.
      slot.image.clear();
      slot.image.reserve(slot.total);
      reply.send(PKT_TYPE_OTA_STATUS, status_payload(OTA_OK));
      return;
    }

    if (frame.type == PKT_TYPE_OTA_CHUNK) {
      ++slot.record.chunks;
      const std::string_view p = frame.payload;
      // Chunk layout: 4-byte offset, 2-byte length, then the data. Short frames are refused
      // without counting as misordered.
      if (p.size() < 6) {
        reply.send(PKT_TYPE_OTA_STATUS, status_payload(OTA_STORAGE_ERR));
        return;
      }
      const uint32_t offset = le32(p, 0);
      // Little-endian 16-bit length: bytes 00 01 give 256.
      const size_t len = static_cast<uint8_t>(p[4]) | static_cast<size_t>(static_cast<uint8_t>(p[5])) << 8;
      // Precedence: silence, then dropping the connection, then the forced status; none of them
      // appends the chunk.
      if (k.silent_stage == "CHUNK" && offset == k.silent_offset) return;
      if (k.drop_at_offset && offset == *k.drop_at_offset) {
        reply.close_connection = true;
        return;
      }
      if (k.chunk_status && offset == k.chunk_status_offset) {
        reply.send(PKT_TYPE_OTA_STATUS, status_payload(*k.chunk_status, slot.image.size()));
        return;
      }
      // A bootloader writes its slot strictly in sequence: anything else is refused.
      if (!slot.prepared || offset != slot.image.size() || len != p.size() - 6 ||
          slot.image.size() + len > slot.total) {
        // Example: total 1000 with 512 written; offset 512 with length 488 and 494 payload bytes
        // is accepted, while a repeat of offset 0 lands here.
        ++slot.record.misordered_chunks;
        reply.send(PKT_TYPE_OTA_STATUS, status_payload(OTA_STORAGE_ERR, slot.image.size()));
        return;
      }
      slot.image.append(p.substr(6));
      const auto written = static_cast<uint32_t>(slot.image.size());
      // Computed in 64 bits so written*100 cannot wrap: 512 of 1000 gives 51. An announced size of
      // 0 reports 100.
      const auto percent = static_cast<uint32_t>(slot.total ? uint64_t{written} * 100 / slot.total : 100);
      reply.send(PKT_TYPE_OTA_STATUS, status_payload(OTA_OK, written, percent));
      return;
    }

    // Only FINISH frames reach this point.
    ++slot.record.finishes;
    if (k.silent_stage == "FINISH") return;
    const auto written = static_cast<uint32_t>(slot.image.size());
    // An incomplete image leaves prepared set, so further chunks can still complete it.
    if (!slot.prepared || written != slot.total) {
      reply.send(PKT_TYPE_OTA_STATUS, status_payload(OTA_VERIFY_FAIL, written));
      return;
    }
    // Cleared before the status knob is applied, so even a failing finish_status ends the
    // transfer.
    slot.prepared = false;
    const int code = k.finish_status;
    reply.send(PKT_TYPE_OTA_STATUS, status_payload(code, written, 100));
    // Only OTA_VERIFY_OK and OTA_REBOOTING count as installs.
    if (code != OTA_VERIFY_OK && code != OTA_REBOOTING) return;
    ++slot.record.installs;
    slot.record.installed_image = slot.image;
    if (const auto app = find_gbl_application(slot.image); app && app->version) {
      state.status.set_firmware_version(gbl_version_text(*app->version));
    }
    installed = k.reboot_after_finish;
  });
  // Restarts after the answer above has gone out: the command queue runs after replies.
  if (installed) unit.begin_restart(BOOT_REASON_OTA_INSTALLED);
  return true;
}

}  // namespace

// add_handler puts this handler first, ahead of earlier handlers and registered ones.
void install_ota(SimUnit& unit, OtaKnobs knobs) {
  set_ota_knobs(unit, knobs);
  unit.add_handler([knobs](SimUnit& u, Reply& r, const Frame& f) { return handle(u, r, f, knobs); });
}

void set_ota_knobs(SimUnit& unit, OtaKnobs knobs) {
  // A new slot is made with these knobs; an existing slot has them overwritten.
  unit.with_state([&](UnitState& state) { slot_of(state, knobs).knobs = knobs; });
}

OtaRecord ota_record(SimUnit& unit) {
  // A unit without a slot gets one here, with default knobs.
  return unit.with_state([](UnitState& state) { return slot_of(state, OtaKnobs{}).record; });
}

// The knobs only seed a unit's slot on its first OTA frame; set_ota_knobs changes them later.
Handler ota_handler(OtaKnobs knobs) {
  return [knobs](SimUnit& u, Reply& r, const Frame& f) { return handle(u, r, f, knobs); };
}

}  // namespace quox::sim
