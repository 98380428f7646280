#pragma once
// What every command of the command line shares: the host it calls through the
// operation registry, the window through which the host's notifications (log
// lines, firmware progress, the end of a restart) arrive as hook events, the
// unit address a command names, and the failures that decide the exit status.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/host/json.h"
#include "app/shells/page_call.h"

namespace quox_app {

class Host;
class Window;

namespace cli {

/// Exit statuses of the command line.
enum ExitCode : int { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_UNREACHABLE = 3 };

/// Bad input on the command line: one line naming the argument, exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// An operation that did not succeed; its text goes to standard error as it is.
class Failure : public std::runtime_error {
 public:
  Failure(const std::string& text, int exit_code = EXIT_FAILED)
      : std::runtime_error(text), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

/// A unit's management address as given on the command line.
struct Target {
  std::string host;
  int port = 6601;
  /// "HOST" for the default port, else "HOST:PORT".
  std::string text() const;
};

/// Reads HOST[:PORT]: an IPv4 address or a host name, and a port from 1 to 65535.
/// Throws UsageError naming `argument` and saying what is wrong.
Target parse_target(const std::string& text, std::string_view argument = "HOST");

/// True for a dotted IPv4 address of four parts from 0 to 255.
bool is_ipv4(std::string_view text);

/// Hook events the host raised, in arrival order, for a command to wait on. A stop
/// request (Ctrl-C while a command follows a stream) wakes every waiter.
class Events {
 public:
  using Clock = std::chrono::steady_clock;

  void push(HookEvent event);
  /// The next event whose hook is `hook` (others are dropped), or nothing once
  /// `deadline` passed or a stop was requested.
  std::optional<HookEvent> next(std::string_view hook, Clock::time_point deadline);
  /// Waits until `deadline` or a stop request; true when stopped.
  bool sleep_until(Clock::time_point deadline);

  /// While set, Ctrl-C ends the wait of the command instead of the program.
  void set_interruptible(bool on);
  bool interruptible() const;
  /// Called from the signal thread.
  void request_stop();
  bool stop_requested() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<HookEvent> queue_;
  bool interruptible_ = false;
  bool stopped_ = false;
};

struct GlobalOptions {
  bool json = false;
  bool quiet = false;
  bool yes = false;
  /// Seconds allowed for reaching a unit; nothing: the host's default.
  std::optional<double> timeout;
  std::string settings;
};

/// The host as the commands use it: one Host, one window that feeds
/// Events, and the operation registry as the only way in.
class Session {
 public:
  explicit Session(const GlobalOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Calls a page operation by name, as every shell does.
  Json call(std::string_view op, Json args = Json::array());
  /// call(), then Failure with the result's error text unless it succeeded.
  Json call_ok(std::string_view op, Json args = Json::array());

  /// Connects to `target`; a unit that cannot be reached is a Failure with exit
  /// status 3, any other failure one with status 1.
  Json connect(const Target& target);
  /// One connection attempt; nothing when it failed.
  std::optional<Json> try_connect(const Target& target);

  /// Waits for `target` to come back after a restart that began at `since`:
  /// connects again and again until a connection shows a unit that has booted
  /// since then. Nothing when `limit` passed first.
  std::optional<Json> wait_for_return(const Target& target, Events::Clock::time_point since,
                                      std::chrono::milliseconds limit);

  Events& events() { return *events_; }
  std::shared_ptr<Events> shared_events() const { return events_; }
  const GlobalOptions& options() const { return options_; }
  double connect_timeout() const;

 private:
  GlobalOptions options_;
  std::shared_ptr<Events> events_;
  // The host refers to its window without owning it.
  std::shared_ptr<Window> window_;
  Host* bridge_;  // never destroyed: its threads may outlive the command
};

/// The error text of a failed result object (its "error", else a generic text).
std::string error_of(const Json& result);

}  // namespace cli
}  // namespace quox_app
