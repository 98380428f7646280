#pragma once
// Lets a detached worker outlive the host: the worker enters it before touching
// host state and finds it closed once the host is being destroyed. The host
// declares its lifeline last, so that it closes before any part goes away.
#include <memory>
#include <mutex>

namespace quox_app {

class WorkerLifeline {
 public:
  struct State {
    std::mutex mutex;
    bool host_alive = true;
  };
  WorkerLifeline() : state_(std::make_shared<State>()) {}
  ~WorkerLifeline() {
    std::lock_guard lock(state_->mutex);
    state_->host_alive = false;
  }
  WorkerLifeline(const WorkerLifeline&) = delete;
  WorkerLifeline& operator=(const WorkerLifeline&) = delete;
  std::shared_ptr<State> share() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quox_app
