#pragma once
// Test support around the unit simulator:
//   ScopedSim   - an in-process simulated unit on 127.0.0.1, port 0, stopped on scope exit;
//   SimFixture  - a gtest fixture holding one ScopedSim (override unit_options());
//   SimProcess  - the quox-sim program, started with arguments, ready once it
//                 printed its first line (the bound ports), stopped on destruction;
//   FakePeer    - a bare TCP listener on loopback for tests that need exact bytes
//                 or misbehaviour the simulator does not offer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quox/frames.h"
#include "sim/sim_unit.h"
#include "support/child_process.h"

namespace quox::test {

class ScopedSim {
 public:
  explicit ScopedSim(sim::UnitOptions options = {});
  ~ScopedSim();
  sim::SimUnit& operator*() { return *unit_; }
  sim::SimUnit* operator->() { return unit_.get(); }
  uint16_t port() const { return unit_->port(); }
  const std::string& address() const { return unit_->address(); }

 private:
  std::unique_ptr<sim::SimUnit> unit_;
};

class SimFixture : public ::testing::Test {
 protected:
  /// Options of the unit SetUp starts; override to change identity or knobs.
  virtual sim::UnitOptions unit_options() { return {}; }
  void SetUp() override { sim_ = std::make_unique<ScopedSim>(unit_options()); }
  void TearDown() override { sim_.reset(); }
  sim::SimUnit& unit() { return **sim_; }
  uint16_t port() const { return sim_->port(); }

 private:
  std::unique_ptr<ScopedSim> sim_;
};

class SimProcess {
 public:
  /// Starts quox-sim with `args` (plus "--port 0" unless a port is given) and
  /// waits for its ready line; throws std::runtime_error when it does not come.
  explicit SimProcess(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(10));
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  /// The ready line: {"ready": true, "units": [{"address", "port", ...}, ...]}.
  const nlohmann::json& ready() const { return ready_; }
  std::string address(size_t unit) const { return ready_["units"][unit]["address"]; }
  uint16_t port(size_t unit) const { return ready_["units"][unit]["port"]; }
  /// Next line of its standard output (e.g. --verbose frame lines); nullopt at end or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  /// Sends SIGTERM and returns the raw wait status.
  int stop();

 private:
  ChildProcess child_;
  nlohmann::json ready_;
};

/// A TCP listener on 127.0.0.1 (port 0) that accepts one connection at a time.
class FakePeer {
 public:
  FakePeer();
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  uint16_t port() const { return port_; }
  /// Waits for the next connection; false on time-out.
  bool accept(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  /// Writes bytes to the accepted connection.
  void send(std::string_view bytes);
  void send_frame(unsigned type, std::string_view payload = {});
  /// Reads until `count` complete management frames arrived; returns what came.
  std::vector<Frame> read_frames(size_t count,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  /// Closes the accepted connection (the listener stays).
  void drop();
  /// Stops listening, so later connects are refused.
  void stop_listening();

 private:
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  uint16_t port_ = 0;
  FrameBuffer buffer_;
};

/// Holds a unit's handling of one packet type until released, so a test can act
/// while an operation waits for that unit.
class Gate {
 public:
  Gate(quox::sim::SimUnit& unit, unsigned type) {
    unit.add_handler([this, type](quox::sim::SimUnit&, quox::sim::Reply&, const quox::Frame& f) {
      if (f.type != type) return false;
      std::unique_lock lock(m_);
      arrived_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      return false;  // the unit then answers as usual
    });
  }
  ~Gate() { release(); }
  bool wait_arrived() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return arrived_; });
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool arrived_ = false, released_ = false;
};

}  // namespace quox::test
