/*
 * Runs one update of several units. The constructor gives each target a WAITING entry in units_,
 * at the same index as in targets_. start launches up to `parallel` detached threads that take
 * unit indices from the atomic next_, and run_unit takes its unit from connecting through status,
 * image, version gate and flashing to its restart. Every change to an entry goes through update
 * under mutex_, which then hands the whole progress document to on_change_ outside the lock.
 * finished_ counts units with an outcome and wakes wait.
 */
#include "app/host/fleet_update.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "app/host/ota_failure.h"
#include "app/host/result.h"
#include "quox/client.h"
#include "quox/gbl.h"

namespace quox_app {
namespace {

using Clock = std::chrono::steady_clock;

/// True when the unit answers a status query on a fresh connection.
bool answers(const FleetTarget& t, double timeout) {
  try {
    // Any exception, such as a refused or timed-out connection, counts as not answering.
    quox::BridgeClient client(t.host, t.port, timeout);
    auto scope = client.scoped();
    return client.get_status().has_value();
  } catch (const std::exception&) {
    return false;
  }
}

/// The status of a unit that is installing an update, once it is back: first
/// waits (up to 10 s) for it to go away, so the old firmware is never read as the
/// new one, then asks until it answers or time runs out.
std::optional<quox::models::BridgeStatus> status_after_restart(const FleetTarget& t, double timeout,
                                                               double return_timeout) {
  // Polls every 200 ms while the unit still answers. The return window starts only when it stops
  // answering or after 10 s: a unit that drops after 3 s is awaited until about 3 s plus
  // return_timeout.
  const auto away_deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < away_deadline && answers(t, timeout))
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto deadline = Clock::now() + std::chrono::duration<double>(return_timeout);
  while (Clock::now() < deadline) {
    try {
      // Each attempt opens a fresh connection. A throw or an empty status waits 500 ms and tries
      // again.
      quox::BridgeClient client(t.host, t.port, timeout);
      auto scope = client.scoped();
      if (auto status = client.get_status()) return status;
    } catch (const std::exception&) {
      // Still away: try again shortly.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return std::nullopt;
}

}  // namespace

FleetUpdate::FleetUpdate(std::vector<FleetTarget> targets, FleetImageSource source, FleetOptions options,
                         std::function<void(const Json&)> on_change)
    : targets_(std::move(targets)), source_(std::move(source)), options_(options), on_change_(std::move(on_change)) {
  // A parallel of 0 becomes 1, and 20 becomes 16.
  options_.parallel = std::clamp(options_.parallel, 1, 16);
  units_ = Json::array();
  for (const FleetTarget& t : targets_) {
    units_.push_back({{"host", t.host},
                      {"port", t.port},
                      {"state", "WAITING"},
                      {"percent", 0},
                      {"bytes_written", 0},
                      {"total_size", 0},
                      {"from_version", nullptr},
                      {"image_version", nullptr},
                      {"final_version", nullptr},
                      {"error", nullptr},
                      {"skipped", nullptr}});
  }
}

void FleetUpdate::start() {
  // With no targets no thread starts, and progress reads as not in progress.
  const size_t n = std::min<size_t>(static_cast<size_t>(options_.parallel), targets_.size());
  for (size_t w = 0; w < n; ++w) {
    // shared_from_this requires the object to be owned by a shared_ptr; each thread holds one.
    std::thread([self = shared_from_this()] {
      // The atomic post-increment gives each index to exactly one thread. A thread ends once the
      // counter passes the end.
      for (size_t i = self->next_++; i < self->targets_.size(); i = self->next_++) {
        self->run_unit(i);
        std::lock_guard lock(self->mutex_);
        // Counted under mutex_ so that the predicate in wait sees it.
        ++self->finished_;
        self->finished_cv_.notify_all();
      }
    }).detach();
  }
}

void FleetUpdate::wait() const {
  std::unique_lock lock(mutex_);
  finished_cv_.wait(lock, [this] { return finished_ == targets_.size(); });
}

Json FleetUpdate::progress() const {
  std::lock_guard lock(mutex_);
  Json p = Json::object();
  size_t done = 0, failed = 0, skipped = 0;
  for (const Json& u : units_) {
    if (u["state"] == "DONE") ++done;
    if (u["state"] == "FAILED") ++failed;
    if (u["state"] == "SKIPPED") ++skipped;
  }
  // In progress while any unit is not yet DONE, FAILED or SKIPPED.
  p["in_progress"] = done + failed + skipped < units_.size();
  p["units"] = units_;
  p["done"] = done;
  p["failed"] = failed;
  p["skipped"] = skipped;
  return p;
}

void FleetUpdate::update(size_t index, const std::function<void(Json&)>& change, bool notify) {
  {
    std::lock_guard lock(mutex_);
    // progress() takes mutex_ again, so the listener is called only after this scope releases the
    // non-recursive lock.
    change(units_[index]);
  }
  // With notify false the change is still stored; only the listener call is skipped.
  if (notify && on_change_) {
    try {
      on_change_(progress());
    } catch (...) {
      // A failing listener must not end the update of a unit.
    }
  }
}

void FleetUpdate::run_unit(size_t index) {
  const FleetTarget& target = targets_[index];
  auto fail = [&](const std::string& text) {
    update(index, [&](Json& u) {
      u["state"] = "FAILED";
      u["error"] = text;
    });
  };
  try {
    update(index, [](Json& u) { u["state"] = "CONNECTING"; });
    // An exception from the constructor goes to the outer catch and describe_ota_failure.
    quox::BridgeClient client(target.host, target.port, options_.timeout);
    // A unit out of reach reads as it does everywhere else (connecting, status),
    // not as a failed update: nothing was sent to it.
    std::optional<quox::BridgeClient::Scope> scope;
    std::optional<quox::models::BridgeStatus> status;
    try {
      // A failure to open the scope or to read status is reported as a connection error. Nothing
      // has been sent to the unit yet.
      scope.emplace(client);
      status = client.get_status();
    } catch (const std::exception& e) {
      return fail(connection_error_text(e.what()));
    }
    if (!status) return fail(no_status_error_text());
    update(index, [&](Json& u) { u["from_version"] = status->firmware_version; });
    // The source may throw. The outer catch turns its text into this unit's error.
    const quox::Bytes image = source_(*status);
    if (auto problem = image_problem(image)) return fail(*problem);
    // An image with no readable app version skips every version gate here and is flashed.
    if (const auto version = quox::check_gbl_image(image).app_version) {
      update(index, [&](Json& u) { u["image_version"] = *version; });
      const VersionStep step = version_step(*version, status->firmware_version);
      // Several units at once never restart one for nothing, nor downgrade one
      // unless that was asked for: such a unit is left as it is, and says why.
      const char* skip = step == VersionStep::Same && !options_.consent.same     ? "same"
                         : step == VersionStep::Older && !options_.consent.older ? "newer"
                                                                                 : nullptr;
      // Skips as "same" when the image version equals the installed one without consent.same.
      // Skips as "newer" when the unit runs a newer version and consent.older is not given.
      if (skip) {
        update(index, [&](Json& u) {
          u["state"] = "SKIPPED";
          u["skipped"] = skip;
        });
        return;
      }
      const std::string unit = target.host + (target.port == 6601 ? "" : ":" + std::to_string(target.port));
      // The remaining refusals, such as below minimum, are still checked against the installed
      // version.
      if (auto refusal = version_refusal(*version, status->firmware_version, unit, options_.consent))
        return fail(*refusal);
    }
    // Starts at -1 so the first callback always notifies.
    int last_percent = -1;
    client.flash_firmware(image, [&](uint64_t done, uint64_t total, const std::string&) {
      // A zero total reads as 0 %. With total 1000, done 5 and done 9 both give 0, so only the
      // first of them notifies.
      const int percent = total == 0 ? 0 : static_cast<int>(done * 100 / total);
      const bool step = percent != last_percent;
      last_percent = percent;
      update(
          index,
          [&](Json& u) {
            u["state"] = "FLASHING";
            u["percent"] = percent;
            u["bytes_written"] = done;
            u["total_size"] = total;
          },
          step);
    });
    // Closed before waiting, so the return check uses fresh connections of its own.
    client.close();
    update(index, [](Json& u) { u["state"] = "REBOOTING"; });
    // Not waiting: DONE with no final_version.
    if (options_.return_timeout <= 0) {
      update(index, [](Json& u) { u["state"] = "DONE"; });
      return;
    }
    const auto back = status_after_restart(target, options_.timeout, options_.return_timeout);
    if (!back) return fail("The unit did not come back after installing the update");
    update(index, [&](Json& u) {
      u["state"] = "DONE";
      u["final_version"] = back->firmware_version;
    });
  } catch (...) {
    // Anything else thrown during the unit's run becomes its error text, so the worker thread goes
    // on to the next index.
    fail(describe_ota_failure(std::current_exception()).first);
  }
}

}  // namespace quox_app
