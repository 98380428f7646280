#pragma once
// Waiting for a state that another thread or process brings about and that has
// no event of its own (a reader ending, a unit coming back).
#include <chrono>
#include <thread>

namespace quox::test {

/// Polls `done` every few milliseconds until it holds or `seconds` have passed;
/// true when it held. The pause leaves the CPU to the threads being waited for
/// (on a two-core machine a spinning waiter slows them down).
template <class Pred>
bool wait_until(Pred done, double seconds = 10.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace quox::test
