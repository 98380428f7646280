/*
 * Appends each notification both as an event and as its page-call script under one mutex, then
 * wakes waiters. The getters return copies, and the waits check the scripts again each time they
 * are woken.
 */
#include "support/recording_window.h"

namespace quox::test {

void RecordingWindow::notify(const std::string& hook, const quox_app::Json& payload) {
  std::lock_guard lock(m_);
  events_.push_back({hook, payload});
  scripts_.push_back(quox_app::page_call_script(hook, payload));
  cv_.notify_all();
}

std::vector<quox_app::HookEvent> RecordingWindow::events() const {
  std::lock_guard lock(m_);
  return events_;
}

std::vector<std::string> RecordingWindow::scripts() const {
  std::lock_guard lock(m_);
  return scripts_;
}

std::optional<std::string> RecordingWindow::wait_script(const std::string& prefix, std::chrono::seconds limit) {
  std::unique_lock lock(m_);
  std::optional<std::string> found;
  cv_.wait_for(lock, limit, [&] {
    for (const auto& s : scripts_)
      if (s.rfind(prefix, 0) == 0) return (found = s).has_value();
    return false;
  });
  return found;
}

size_t RecordingWindow::wait_for_scripts(size_t n, std::chrono::seconds limit) {
  std::unique_lock lock(m_);
  // The count is returned even on timeout, so it may be below `n`.
  cv_.wait_for(lock, limit, [&] { return scripts_.size() >= n; });
  return scripts_.size();
}

}  // namespace quox::test
