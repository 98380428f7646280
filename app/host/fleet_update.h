#pragma once
// Updating several units at once: each unit on a short-lived connection of its
// own (the host's active connection is never touched), at most `parallel` at a
// time, one failure stopping nobody else. Used by the page's multi-unit update
// and by the command line's flash of several units.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/host/firmware_gate.h"
#include "app/host/json.h"
#include "quox/frames.h"
#include "quox/models.h"

namespace quox_app {

struct FleetTarget {
  std::string host;
  int port = 6601;
};

struct FleetOptions {
  /// Units flashed at the same time (1-16).
  int parallel = 4;
  /// Connection timeout per unit (seconds).
  double timeout = 1.5;
  /// How long a unit may take to come back after installing (seconds); 0: do not wait.
  double return_timeout = 90.0;
  /// What the user allowed beyond a plain update (see firmware_gate.h).
  FlashConsent consent;
};

/// The image for one unit, given its status; throws (the text becomes the
/// unit's error) when there is none.
using FleetImageSource = std::function<quox::Bytes(const quox::models::BridgeStatus&)>;

class FleetUpdate : public std::enable_shared_from_this<FleetUpdate> {
 public:
  /// `on_change` receives the whole progress document after each change (from
  /// worker threads; at most once per percent step of a unit).
  FleetUpdate(std::vector<FleetTarget> targets, FleetImageSource source, FleetOptions options,
              std::function<void(const Json&)> on_change = nullptr);
  FleetUpdate(const FleetUpdate&) = delete;
  FleetUpdate& operator=(const FleetUpdate&) = delete;

  /// Starts the run on threads of its own, which keep this object alive until
  /// every unit has an outcome (so its owner may drop it at any time).
  void start();
  /// Waits until every unit has an outcome.
  void wait() const;
  /// {"in_progress", "units": [{"host", "port", "state", "percent", "bytes_written",
  /// "total_size", "from_version", "image_version", "final_version", "error",
  /// "skipped"}], "done", "failed", "skipped"}.
  /// States: WAITING, CONNECTING, FLASHING, REBOOTING, DONE, FAILED, SKIPPED
  /// (nothing sent: "skipped" is "same" for a unit already on the image's
  /// version, "newer" for one on a newer version).
  Json progress() const;

 private:
  void run_unit(size_t index);
  void update(size_t index, const std::function<void(Json&)>& change, bool notify = true);

  std::vector<FleetTarget> targets_;
  FleetImageSource source_;
  FleetOptions options_;
  std::function<void(const Json&)> on_change_;
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_cv_;
  Json units_;
  size_t finished_ = 0;
  std::atomic<size_t> next_{0};
};

}  // namespace quox_app
