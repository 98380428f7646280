#pragma once
// A window for tests of the host in-process: it records every notification the
// host sends it, as data and as the script the window would run for it, and lets
// a test wait for those that the host's worker threads send. A test that needs
// more of a window (failures, a dialog, closing) adds it in a subclass of its own.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/host/window_shell.h"
#include "app/shells/page_call.h"

namespace quox::test {

class RecordingWindow : public quox_app::Window {
 public:
  void notify(const std::string& hook, const quox_app::Json& payload) override;
  bool add_closed_handler(std::function<void()>) override { return true; }
  std::optional<std::string> open_file_dialog(const std::vector<quox_app::FileFilter>&) override {
    return std::nullopt;
  }

  /// The notifications so far, in order.
  std::vector<quox_app::HookEvent> events() const;
  /// The same as the scripts the window would run (page_call_script).
  std::vector<std::string> scripts() const;
  /// The first script starting with `prefix`, waiting up to `limit` for it.
  std::optional<std::string> wait_script(const std::string& prefix,
                                         std::chrono::seconds limit = std::chrono::seconds(30));
  /// Waits up to `limit` for at least `n` scripts; returns how many there are.
  size_t wait_for_scripts(size_t n, std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<quox_app::HookEvent> events_;
  std::vector<std::string> scripts_;
};

}  // namespace quox::test
