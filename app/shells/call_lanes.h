#pragma once
// How every shell runs the page's calls: side by side, in one lane per
// operation. A call waits only behind calls of its own operation, so a flood of
// slow ones (status queries to a unit that went silent, long scans) holds up no
// ping, no get_app_info, no other operation. A lane runs up to LANE_THREADS
// calls at a time, in the order they came. Threads start as calls need them and
// end as soon as their lane is empty, so an idle shell holds none; past the
// shared number of threads in all, a lane still gets the one thread it needs to
// move, so the count stays bounded (the shared number plus one per operation
// that has calls waiting).
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quox_app {

class CallLanes {
 public:
  static constexpr std::size_t LANE_THREADS = 16;
  static constexpr std::size_t SHARED_THREADS = 32;

  explicit CallLanes(std::size_t shared_threads = SHARED_THREADS);
  /// Closes (see close()): jobs still running go on and end by themselves.
  ~CallLanes();
  CallLanes(const CallLanes&) = delete;
  CallLanes& operator=(const CallLanes&) = delete;

  /// Queues `job` on `lane`. False (and the job not taken) once closed, or when
  /// no thread can be started for a lane that has none running. A job that
  /// throws is stopped there; it should answer its own failures.
  bool submit(const std::string& lane, std::function<void()> job);

  /// Takes no more jobs and drops those not yet started; running ones go on.
  /// Returns at once.
  void close();

  /// Takes no more jobs, runs those queued and waits until every job has
  /// ended. Must not be called from a job.
  void drain();

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state, const std::string& lane);
  std::shared_ptr<State> state_;
};

}  // namespace quox_app
