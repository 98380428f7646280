#pragma once
// A value that several threads read and replace without a host lock: every load and
// store is one short critical section, never held across a unit command or a page
// notification.
#include <mutex>
#include <utility>

namespace quox_app {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(T value) {
    std::lock_guard lock(mutex_);
    // The old value is destroyed outside the lock: a client's destructor may block.
    std::swap(value_, value);
  }
  /// Stores `value` and returns what was there before, in one step.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
    return value;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace quox_app
