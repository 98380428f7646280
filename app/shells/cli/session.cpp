/*
 * Connects the command line to the host in the same process. Session builds a Host and hands it an
 * EventWindow, which turns every host notification into a HookEvent on a shared Events queue.
 * Commands call operations through Session::call or call_ok, and they wait for notifications with
 * Events::next. Events also carries a stop request, which wakes every wait and ends restart
 * polling in wait_for_return. Addresses typed on the command line are checked by parse_target
 * before any connection is tried.
 */
#include "app/shells/cli/session.h"

#include <algorithm>
#include <thread>

#include "app/host/error_codes.h"
#include "app/host/operations.h"
#include "app/host/host.h"
#include "app/host/window_shell.h"

namespace quox_app::cli {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// A host name of letters, digits, hyphens and dots, each label 1 to 63 long and
/// not starting or ending with a hyphen.
bool is_host_name(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  // A trailing dot or ".." produces an empty label, which is rejected.
  while (start <= s.size()) {
    size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view label = s.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

/// The page of the command line: every notification of the host is an event.
class EventWindow final : public Window {
 public:
  explicit EventWindow(std::shared_ptr<Events> events) : events_(std::move(events)) {}
  void notify(const std::string& hook, const Json& payload) override { events_->push({hook, payload}); }
  bool add_closed_handler(std::function<void()>) override { return false; }
  // Files are named on the command line; the host never needs to ask.
  std::optional<std::string> open_file_dialog(const std::vector<FileFilter>&) override { return std::nullopt; }

 private:
  std::shared_ptr<Events> events_;
};

/// Codes of a connection attempt that did not reach a unit that answers.
bool is_unreachable(const std::string& error) {
  return has_error_code(error, errors::CONNECTION_ERROR) || has_error_code(error, errors::NO_STATUS);
}

}  // namespace

// A port of 6601 is left out of the text; any other port is appended after a colon.
std::string Target::text() const { return port == 6601 ? host : host + ":" + std::to_string(port); }

bool is_ipv4(std::string_view text) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    // Three digits at most keeps stoi in range. Values over 255, empty parts ("1..2.3") and signs
    // are rejected.
    if (!all_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (end == text.size()) break;
    start = end + 1;
  }
  return parts == 4;
}

Target parse_target(const std::string& text, std::string_view argument) {
  const std::string arg(argument);
  Target target;
  std::string host = text;
  // The last colon splits off the port, so "host:" gives an empty port and fails the digit check.
  if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (!all_digits(port)) throw UsageError(arg + ": bad port in '" + text + "' (a number from 1 to 65535)");
    // The length check runs before stoi, so a long digit string cannot overflow it.
    if (port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535)
      throw UsageError(arg + ": port out of range in '" + text + "' (1 to 65535)");
    target.port = std::stoi(port);
  }
  // Text of digits and dots only is meant as an address: "10.0.0.300" must not
  // pass as a host name.
  const bool numeric = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
  if (host.empty() || (numeric ? !is_ipv4(host) : !is_host_name(host)))
    throw UsageError(arg + ": bad address '" + text + "' (an IPv4 address or host name, optionally :PORT)");
  target.host = host;
  return target;
}

// ---- Events ----------------------------------------------------------------------

void Events::push(HookEvent event) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(event));
  changed_.notify_all();
}

std::optional<HookEvent> Events::next(std::string_view hook, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  while (true) {
    // Events for other hooks are taken off the queue and discarded while searching, so they are
    // lost to later waits.
    while (!queue_.empty()) {
      HookEvent event = std::move(queue_.front());
      queue_.pop_front();
      if (event.hook == hook) return event;
    }
    // Queued events are still searched before a stop ends the wait.
    if (stopped_) return std::nullopt;
    // Wakes on a push or a stop; a timeout with neither returns nothing.
    if (changed_.wait_until(lock, deadline, [&] { return stopped_ || !queue_.empty(); })) continue;
    return std::nullopt;
  }
}

bool Events::sleep_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Returns true only when a stop is requested, and false when the deadline passes.
  return changed_.wait_until(lock, deadline, [&] { return stopped_; });
}

void Events::set_interruptible(bool on) {
  std::lock_guard lock(mutex_);
  interruptible_ = on;
}

bool Events::interruptible() const {
  std::lock_guard lock(mutex_);
  return interruptible_;
}

void Events::request_stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

bool Events::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

// ---- Session ---------------------------------------------------------------------

Session::Session(const GlobalOptions& options)
    : options_(options), events_(std::make_shared<Events>()) {
  std::optional<std::filesystem::path> settings;
  if (!options.settings.empty()) settings = options.settings;
  bridge_ = new Host(settings);
  window_ = std::make_shared<EventWindow>(events_);
  bridge_->set_window(window_);
}

Session::~Session() = default;

// With no --timeout given, connection attempts wait 1.5 seconds.
double Session::connect_timeout() const { return options_.timeout.value_or(1.5); }

Json Session::call(std::string_view op, Json args) { return call_operation(*bridge_, op, args); }

Json Session::call_ok(std::string_view op, Json args) {
  Json result = call(op, std::move(args));
  // A non-object result or one without success=true becomes a Failure carrying the host's error
  // text or a generic one.
  if (result.is_object() && result.value("success", false)) return result;
  throw Failure(error_of(result));
}

std::optional<Json> Session::try_connect(const Target& target) {
  Json result = call("connect_bridge", Json::array({target.host, target.port, connect_timeout()}));
  if (result.value("success", false)) return result;
  return std::nullopt;
}

Json Session::connect(const Target& target) {
  Json result = call("connect_bridge", Json::array({target.host, target.port, connect_timeout()}));
  if (result.value("success", false)) return result;
  const std::string error = error_of(result);
  // Connection and no-status codes end with the unreachable exit code; any other error ends with
  // the generic failure code.
  throw Failure(error, is_unreachable(error) ? EXIT_UNREACHABLE : EXIT_FAILED);
}

std::optional<Json> Session::wait_for_return(const Target& target, Events::Clock::time_point since,
                                             std::chrono::milliseconds limit) {
  using namespace std::chrono;
  const auto deadline = Events::Clock::now() + limit;
  bool saw_absence = false;
  while (Events::Clock::now() < deadline) {
    const auto attempt = Events::Clock::now();
    if (auto result = try_connect(target)) {
      // A unit still on its way down may take one more connection: only one
      // that booted after the restart began, or that was gone meanwhile, counts.
      const Json& telemetry = (*result)["telemetry"];
      const double away = duration<double>(Events::Clock::now() - since).count();
      // For example, if the restart began 10 s ago, an uptime of 8 s is at most 11 and counts as a
      // fresh boot. An uptime of 300 s means the unit has not gone down yet.
      const bool fresh_boot = telemetry.is_object() && telemetry.contains("uptime_sec") &&
                              telemetry["uptime_sec"].get<double>() <= away + 1.0;
      if (saw_absence || fresh_boot) return result;
    } else {
      saw_absence = true;
    }
    // Attempts start 250 ms apart, or immediately when an attempt took longer than that. A stop
    // request ends the wait with nothing.
    if (events_->sleep_until(std::max(attempt + milliseconds(250), Events::Clock::now()))) return std::nullopt;
  }
  return std::nullopt;
}

std::string error_of(const Json& result) {
  if (result.is_object()) {
    // Only a string "error" field is used; anything else gives the generic message.
    if (auto it = result.find("error"); it != result.end() && it->is_string()) return it->get<std::string>();
  }
  return "The operation failed";
}

}  // namespace quox_app::cli
