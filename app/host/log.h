#pragma once
// One logger per module, named after it. Messages use "%s" placeholders for their
// values. Warnings and errors go to standard error; debug messages are dropped
// unless a sink is installed (tests install one to see every record).
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quox_app {

enum class LogLevel { debug, warning, error };

/// Receives every record, debug included. Returns the previous sink.
using LogSink = std::function<void(LogLevel, std::string_view logger, std::string_view message)>;
LogSink set_log_sink(LogSink sink);

/// Replaces each "%s" of `format` by the next value, in order.
std::string format_log(std::string_view format, const std::vector<std::string>& values);

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}

  template <class... A>
  void debug(std::string_view format, const A&... values) const {
    emit(LogLevel::debug, format, {to_text(values)...});
  }
  template <class... A>
  void warning(std::string_view format, const A&... values) const {
    emit(LogLevel::warning, format, {to_text(values)...});
  }
  template <class... A>
  void error(std::string_view format, const A&... values) const {
    emit(LogLevel::error, format, {to_text(values)...});
  }

  const std::string& name() const { return name_; }

 private:
  template <class V>
  static std::string to_text(const V& v) {
    if constexpr (std::is_convertible_v<const V&, std::string_view>) {
      return std::string(std::string_view(v));
    } else {
      std::ostringstream out;
      out << v;
      return out.str();
    }
  }
  void emit(LogLevel level, std::string_view format, const std::vector<std::string>& values) const;

  std::string name_;
};

}  // namespace quox_app
