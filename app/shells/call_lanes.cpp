/*
 * Runs submitted jobs on detached threads, grouped by lane name. All bookkeeping sits in one
 * State, shared by the CallLanes object and every worker thread and guarded by its mutex. submit
 * queues a job and starts a worker when the lane is below LANE_THREADS and either has no worker or
 * the total is below the shared limit. Each worker pops jobs from its lane until the queue is
 * empty, then lowers the counts and erases the lane if it was the lane's last worker. close
 * empties every queue, and drain waits on all_ended until the thread count is zero.
 */
#include "app/shells/call_lanes.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/host/log.h"

namespace quox_app {
namespace {
const Logger lanes_log("call_lanes");
}  // namespace

struct CallLanes::State {
  struct Lane {
    std::deque<std::function<void()>> queue;
    std::size_t running = 0;
  };
  // A shared limit of 0 becomes 1, so State(0).shared_threads is 1.
  explicit State(std::size_t shared) : shared_threads(std::max<std::size_t>(1, shared)) {}

  const std::size_t shared_threads;
  std::mutex mutex;
  std::condition_variable all_ended;
  // A lane exists while it has calls waiting or running, so names that come
  // and go leave nothing behind.
  std::map<std::string, Lane> lanes;
  std::size_t threads = 0;
  bool closed = false;
};

CallLanes::CallLanes(std::size_t shared_threads) : state_(std::make_shared<State>(shared_threads)) {}

CallLanes::~CallLanes() { close(); }

bool CallLanes::submit(const std::string& lane_name, std::function<void()> job) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.closed) return false;
  State::Lane& lane = s.lanes[lane_name];
  lane.queue.push_back(std::move(job));
  // Example: with shared_threads 32 and 32 threads already running, a lane with 0 running still
  // gets one, while a lane with 3 running leaves the job for its own workers.
  if (lane.running < LANE_THREADS && (lane.running == 0 || s.threads < s.shared_threads)) {
    ++lane.running;
    ++s.threads;
    try {
      // Each thread holds the state, so the lanes may be dropped while it runs.
      std::thread([state = state_, lane_name] { work(state, lane_name); }).detach();
    } catch (const std::system_error&) {
      // If no thread can be created, the counts are undone. A lane that still has workers keeps
      // the job for them; an empty lane is erased along with the job, and false is returned.
      --lane.running;
      --s.threads;
      if (lane.running == 0) {
        s.lanes.erase(lane_name);
        return false;
      }
    }
  }
  return true;
}

void CallLanes::close() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& [name, lane] : state_->lanes) {
      for (auto& job : lane.queue) dropped.push_back(std::move(job));
      lane.queue.clear();
    }
  }
  // What the jobs hold is let go outside the lock.
  dropped.clear();
}

void CallLanes::drain() {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  state_->all_ended.wait(lock, [&] { return state_->threads == 0; });
}

void CallLanes::work(const std::shared_ptr<State>& state, const std::string& lane_name) {
  State& s = *state;
  std::unique_lock lock(s.mutex);
  for (;;) {
    auto it = s.lanes.find(lane_name);
    // The lane is still there, because this worker's share of running keeps it from being erased.
    State::Lane& lane = it->second;
    if (lane.queue.empty()) {
      --s.threads;
      if (--lane.running == 0) s.lanes.erase(it);
      if (s.threads == 0) s.all_ended.notify_all();
      return;
    }
    std::function<void()> job = std::move(lane.queue.front());
    lane.queue.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      lanes_log.error("A call on lane %s failed: %s", lane_name, e.what());
    } catch (...) {
      lanes_log.error("A call on lane %s failed", lane_name);
    }
    // Lets go of what the job captured before the lock is taken again.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace quox_app
