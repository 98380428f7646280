#pragma once
// FirmwareUpdate: updating the connected unit's firmware — listing the
// catalogue's images, choosing and judging a local file, and the background run
// that obtains an image and flashes it while pushing every progress change to
// the page. It owns the progress of the current run (ota_state) and the
// catalogue it asks.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/host/firmware_gate.h"
#include "app/host/guarded.h"
#include "app/host/json.h"
#include "app/host/page_link.h"
#include "app/host/session.h"
#include "app/host/settings_store.h"
#include "app/host/worker_lifeline.h"
#include "quox/catalogue.h"

namespace quox_app {

class FirmwareUpdate {
 public:
  /// `lifeline` may not be constructed yet; it is used only once a run starts.
  FirmwareUpdate(Session& session, PageLink& page, const SettingsStore& settings, const WorkerLifeline& lifeline);
  FirmwareUpdate(const FirmwareUpdate&) = delete;
  FirmwareUpdate& operator=(const FirmwareUpdate&) = delete;

  Json check_firmware_update(const Json& channel = "stable");
  Json select_local_firmware_file();
  /// Reads a firmware file without sending anything: whether it is a whole GBL
  /// image, its product id and version, and whether that model suits the unit the
  /// host last saw. Lets the page judge a file the moment it is picked.
  Json inspect_firmware_file(const Json& file_path);
  /// `allow` names what the user explicitly asked for (see flash_consent):
  /// without it, an image below the minimum version, the installed version or
  /// an older one is refused before the unit's slot is touched.
  Json start_firmware_flash(const Json& source_type = "online", const Json& file_path = "",
                            const Json& channel = "stable", const Json& download_url = "",
                            const Json& allow = nullptr);
  /// A copy of ota_state (not a result object).
  Json get_ota_progress();

  /// The catalogue the firmware operations use; none (the default): one configured
  /// from the environment at each use.
  void _set_firmware_catalogue(std::shared_ptr<const quox::FirmwareCatalogue> catalogue);
  quox::FirmwareCatalogue _firmware_catalogue() const;
  /// The coded error for "no usable catalogue address" (errors::NO_CATALOGUE), or
  /// nothing when the catalogue can be asked (always so for a catalogue a test gave).
  std::optional<Json> _no_catalogue_error() const;

  std::mutex ota_lock;
  Json ota_state;  // ota_lock

 private:
  struct OtaRequest {
    std::string source_type, file_path, channel, download_url;
    FlashConsent consent;
  };
  /// Merges `update` into ota_state and pushes the whole state to the page, unless
  /// a newer run than `run` owns the state.
  void _notify_ota(const Json& update, std::uint64_t run);
  /// Body of the flash worker thread; `self` is used only while `lifeline` shows the
  /// host alive.
  static void _flash_worker(FirmwareUpdate* self, std::shared_ptr<WorkerLifeline::State> lifeline,
                            std::uint64_t run, std::shared_ptr<quox::BridgeClient> client, OtaRequest request);

  Session& session_;
  PageLink& page_;
  const SettingsStore& settings_;
  const WorkerLifeline& lifeline_;
  Guarded<std::shared_ptr<const quox::FirmwareCatalogue>> _ota_catalogue;
  std::uint64_t _ota_run = 0;  // ota_lock: the run that owns ota_state
};

}  // namespace quox_app
