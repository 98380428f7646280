#pragma once
// One window per settings file, as desktop applications have it: a later launch
// with the same settings file brings the running window forward and ends.
//
// Without D-Bus, which a machine may lack: the first launch holds an advisory
// lock (flock) on "<settings file>.window.lock" for its whole life and listens
// on the Unix socket "<settings file>.window.sock" beside it. A later launch finds
// the lock taken, connects, sends "present\n" and waits for "ok\n". The lock,
// not the socket, says who is first: a socket file left by a program that died
// is removed by the next first launch. Nothing here touches GTK, so tests need no
// display. POSIX only, as is the window program.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quox_app {

/// The first launch's hold on its settings file: the lock and the listening
/// socket, from claim_single_instance until destruction. Requests of later
/// launches are answered on a thread of its own from the start, so that a launch
/// made while the first is still opening its window is not kept waiting.
class InstanceGuard {
 public:
  ~InstanceGuard();  // stops answering, removes the socket, releases the lock
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  /// What a later launch's request runs (on the guard's thread, before the
  /// launch is answered). One request that came before this call runs it now.
  void on_request(std::function<void()> bring_forward);

  static std::filesystem::path lock_path(const std::filesystem::path& settings_path);
  static std::filesystem::path socket_path(const std::filesystem::path& settings_path);

  struct Handles;
  explicit InstanceGuard(std::unique_ptr<Handles> handles);

 private:
  void serve();
  void handle(int connection);

  std::unique_ptr<Handles> handles_;
  std::mutex lock_;
  std::function<void()> bring_forward_;  // under lock_
  bool pending_ = false;                 // under lock_: a request came before on_request
  std::thread thread_;
};

/// Claims the window for `settings_path`. Returns the guard when this launch is
/// the first; returns nothing when a first launch runs and has answered the
/// request to come forward. Throws std::runtime_error with the reason when the
/// lock or socket cannot be made, or when the first launch has not answered
/// within `limit`.
std::unique_ptr<InstanceGuard> claim_single_instance(const std::filesystem::path& settings_path,
                                                     std::chrono::milliseconds limit);

}  // namespace quox_app
