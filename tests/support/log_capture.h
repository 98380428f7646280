/*
 * Replaces the host's log sink on construction with one that appends every record under a mutex,
 * and puts the previous sink back on destruction. Records may arrive from other threads, so
 * readers get copies taken under the same mutex. Nested captures must end in reverse order, since
 * each restores the sink it found.
 */
#pragma once
// Collects the host's log records (debug included) while in scope.
#include <mutex>
#include <string>
#include <vector>

#include "app/host/log.h"

namespace quox::test {

class LogCapture {
 public:
  struct Record {
    quox_app::LogLevel level;
    std::string logger;
    std::string message;
  };

  LogCapture() {
    previous_ = quox_app::set_log_sink(
        [this](quox_app::LogLevel level, std::string_view logger, std::string_view message) {
          std::lock_guard lock(mutex_);
          records_.push_back({level, std::string(logger), std::string(message)});
        });
  }
  ~LogCapture() { quox_app::set_log_sink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  /// Messages that start with `prefix`.
  std::vector<std::string> messages_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.message.rfind(prefix, 0) == 0) out.push_back(r.message);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  quox_app::LogSink previous_;
};

}  // namespace quox::test
