/*
 * Routes log records from Logger either to an installed sink or to standard error. The sink lives
 * in a function-local static guarded by a mutex; set_log_sink swaps in a new one, and emit copies
 * the current one under the lock, then calls it outside, so a sink may log or replace the sink
 * without deadlocking.
 */
#include "app/host/log.h"

#include <cstdio>
#include <mutex>

namespace quox_app {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
LogSink& sink_slot() {
  static LogSink sink;
  return sink;
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  std::swap(sink_slot(), sink);
  return sink;
}

std::string format_log(std::string_view format, const std::vector<std::string>& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    // A "%s" left without a value stays as written, and surplus values are dropped: "a %s %s" with
    // only "x" gives "a x %s".
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && next < values.size()) {
      out += values[next++];
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

void Logger::emit(LogLevel level, std::string_view format,
                  const std::vector<std::string>& values) const {
  const std::string message = format_log(format, values);
  LogSink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (sink) {
    sink(level, name_, message);
    return;
  }
  if (level == LogLevel::debug) return;
  const char* tag = level == LogLevel::warning ? "WARNING" : "ERROR";
  // One fprintf per record so concurrent records do not interleave mid-line.
  std::fprintf(stderr, "%s:%s:%s\n", tag, name_.c_str(), message.c_str());
}

}  // namespace quox_app
