#pragma once
// Fleet: updating several units at once, each on a connection of its own (the
// session's connection stays as it is). It owns the current run (FleetUpdate,
// fleet_update.h) and its progress, which goes to the page as onFleetProgress.
#include <memory>
#include <mutex>

#include "app/host/firmware_update.h"
#include "app/host/fleet_update.h"
#include "app/host/json.h"
#include "app/host/page_link.h"
#include "app/host/worker_lifeline.h"

namespace quox_app {

class Fleet {
 public:
  /// `firmware` lends its catalogue; `lifeline` may not be constructed yet.
  Fleet(PageLink& page, const FirmwareUpdate& firmware, const WorkerLifeline& lifeline);
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  /// Updates the listed units, at most `parallel` at a time. `units` lists
  /// "host", "host:port" or {"ip", "port"}; the source is a local file (checked
  /// whole before anything is sent) or each unit's latest catalogue image.
  /// Progress stays readable through get_fleet_progress.
  /// A unit already on the image's version is skipped (unless `allow` says
  /// "reflash"), one on a newer version too (unless "downgrade").
  Json start_fleet_update(const Json& units, const Json& source_type = "local", const Json& file_path = "",
                          const Json& channel = "stable", const Json& parallel = 4, const Json& allow = nullptr);
  /// The newest image the catalogue offers on `channel` for each OTA device id
  /// in `device_ids`, without a connected unit: {"success", "channel",
  /// "models": [{"ota_device_id", "version", "link"} or {"ota_device_id", "error"}]}.
  Json check_fleet_firmware(const Json& device_ids, const Json& channel = "stable");
  Json get_fleet_progress();

 private:
  PageLink& page_;
  const FirmwareUpdate& firmware_;
  const WorkerLifeline& lifeline_;
  std::mutex _fleet_lock;
  std::shared_ptr<FleetUpdate> _fleet;  // _fleet_lock
};

}  // namespace quox_app
