// The unit simulator as the other tests rely on it: in-process behaviour not
// already shown by the client tests, and the quox-sim program.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "quox/client.h"
#include "quox/exceptions.h"
#include "support/sim_fixture.h"

namespace quox {
namespace {

using test::ScopedSim;
using test::SimProcess;

// The recovery flag set before start makes the unit answer with role RECOVERY and no stored
// configuration; clearing it through sim-> while the same client stays connected changes the very
// next answers.
TEST(Sim, RecoveryModeReportsRecoveryAndHasNoStoredConfiguration) {
  sim::UnitOptions o;
  o.recovery = true;
  ScopedSim sim(o);
  BridgeClient c("127.0.0.1", sim.port(), 1.0);
  auto status = c.get_status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->is_recovery());
  EXPECT_EQ(status->role_name(), "RECOVERY");
  EXPECT_EQ(c.get_config(), std::nullopt);
  sim->set_recovery(false);
  EXPECT_FALSE(c.get_status()->is_recovery());
  EXPECT_TRUE(c.get_config());
}

TEST(Sim, DelayedAnswersArriveAndPeriodicLogLinesFlow) {
  sim::UnitOptions o;
  // Answers to configuration requests are held back 0.05 s, well inside the client's 5 s timeout,
  // so the request must still succeed rather than time out.
  o.knobs.delays[PKT_TYPE_GET_CONFIG] = 0.05;
  // A log line every 0.01 s means two lines should arrive soon after the client connects.
  o.knobs.log_interval = 0.01;
  ScopedSim sim(o);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // The line callback and the waiting test body share lines, so each push happens under mu and
  // wakes the waiter through cv.
  BridgeClient c("127.0.0.1", sim.port(), 5.0, [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
    cv.notify_all();
  });
  EXPECT_TRUE(c.get_config());
  std::unique_lock<std::mutex> lock(mu);
  // Waits up to 10 s for two lines; the first one is expected to be a heartbeat.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return lines.size() >= 2; }));
  EXPECT_NE(lines[0].find("heartbeat"), std::string::npos) << lines[0];
}

TEST(Sim, TelemetryWatermarkResetAndUnitStateChanges) {
  ScopedSim sim;
  BridgeClient c("127.0.0.1", sim.port(), 3.0);
  auto before = c.get_telemetry();
  ASSERT_TRUE(before);
  // Without a reset the low watermark sits below the current free heap.
  EXPECT_LT(before->heap_min_free, before->heap_free);
  // Passing true resets the watermark, so in this answer the minimum equals the current free heap.
  auto after = c.get_telemetry(true);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->heap_min_free, after->heap_free);
  // Tests may change the unit's state directly.
  sim->with_state([](sim::UnitState& st) { st.status.set_firmware_version("9.9.9"); });
  EXPECT_EQ(c.get_status()->firmware_version, "9.9.9");
}

TEST(Sim, PluggedHandlersSeeFramesFirst) {
  ScopedSim sim;
  // A plugged handler returns true when it has answered the frame itself, and false to pass the
  // frame on to the built-in handling; here only type 0x42 is taken and answered as 0x43 with the
  // text "custom".
  sim->add_handler([](sim::SimUnit&, sim::Reply& reply, const Frame& f) {
    if (f.type != 0x42) return false;
    reply.send(0x43, "custom");
    return true;
  });
  BridgeClient c("127.0.0.1", sim.port(), 3.0);
  // The third argument is the reply type the client waits for, matching the 0x43 sent by the
  // handler.
  EXPECT_EQ(c.send_cmd(0x42, {}, 0x43u), "custom");
  EXPECT_TRUE(c.get_status());  // other types still reach the built-in handler
}

TEST(Sim, StartsAndStopsRepeatedly) {
  // Each ScopedSim is destroyed at the end of its iteration, so this runs twenty full
  // start-and-stop cycles in a row.
  for (int i = 0; i < 20; ++i) {
    ScopedSim sim;
    BridgeClient c("127.0.0.1", sim.port(), 3.0);
    ASSERT_TRUE(c.get_status());
  }
}

TEST(Sim, StartedAgainAfterStopServesOnTheSamePort) {
  ScopedSim sim;
  const uint16_t port = sim.port();
  // After stop nothing listens, so connecting must fail with NetworkError; start then has to bind
  // the same port again.
  sim->stop();
  EXPECT_THROW(BridgeClient("127.0.0.1", port, 3.0).connect(), NetworkError);
  sim->start();
  EXPECT_EQ(sim.port(), port);
  BridgeClient c("127.0.0.1", port, 3.0);
  EXPECT_TRUE(c.get_status());
}

TEST(SimProgram, ServesSeveralDifferentUnitsUntilTerminated) {
  SimProcess proc({"--units", "3", "--peer", "10.9.8.7"});
  const auto& units = proc.ready()["units"];
  ASSERT_EQ(units.size(), 3u);
  std::set<std::string> macs;
  std::set<std::string> models;
  for (size_t i = 0; i < units.size(); ++i) {
    // Unit i is served on its own loopback address, 127.0.0.(i+1), e.g. unit 2 on 127.0.0.3.
    EXPECT_EQ(proc.address(i), "127.0.0." + std::to_string(i + 1));
    BridgeClient c(proc.address(i), proc.port(i), 3.0);
    auto status = c.get_status();
    ASSERT_TRUE(status) << "unit " << i;
    EXPECT_EQ(status->ethernet_mac, units[i]["mac"]);
    EXPECT_EQ(status->peer_ip, "10.9.8.7");
    macs.insert(status->ethernet_mac);
    models.insert(status->board_name);
  }
  // Three entries in each set prove that every unit has its own MAC and board name.
  EXPECT_EQ(macs.size(), 3u);
  EXPECT_EQ(models.size(), 3u);
  // stop returns the raw wait status, which must show a normal exit with code 0.
  const int status = proc.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SimProgram, KnobsFromTheCommandLine) {
  // Status requests go unanswered, so the 0.2 s timeout makes get_status return nullopt; restarts
  // are acknowledged with status 2, which the client turns into a CommandError.
  SimProcess proc({"--silent", "PKT_TYPE_STATUS_REQ", "--ack-status", "2", "--verbose"});
  BridgeClient c(proc.address(0), proc.port(0), 0.2);
  EXPECT_EQ(c.get_status(), std::nullopt);
  try {
    c.restart();
    ADD_FAILURE() << "restart accepted";
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()), "Restart rejected (status 2)");
  }
  // --verbose prints each received frame.
  auto line = proc.read_line(std::chrono::milliseconds(5000));
  ASSERT_TRUE(line);
  // Each verbose line is JSON, with the received frame's type under rx.type.
  auto rx = nlohmann::json::parse(*line);
  EXPECT_EQ(rx["rx"]["type"], PKT_TYPE_STATUS_REQ);
}

// With --tunnels a remote pointed at another simulated master attaches to it, as
// a pairing tool expects to see; pointed elsewhere, it lets go again.
TEST(SimProgram, TunnelsAttachARemoteToItsSimulatedMaster) {
  SimProcess proc({"--units", "3", "--tunnels"});
  BridgeClient master(proc.address(0), proc.port(0), 3.0);
  BridgeClient remote(proc.address(1), proc.port(1), 3.0);
  // True once the master's status lists a client in the attached state whose peer is the remote's
  // address.
  auto attached_to_master = [&] {
    auto st = master.get_status();
    if (!st) return false;
    for (const auto& c : st->clients)
      if (c.state == TUNNEL_CLIENT_ATTACHED && c.peer_ip == proc.address(1)) return true;
    return false;
  };
  // Polls every 100 ms for up to 10 s, then checks the predicate once more, so a change that lands
  // right at the deadline still counts.
  auto wait_until = [](auto pred, bool want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pred() != want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return pred() == want;
  };
  EXPECT_FALSE(attached_to_master()) << "nothing is attached before the remote is pointed at the master";
  ASSERT_TRUE(remote.configure_target(MODE_CLIENT, proc.address(0)));
  EXPECT_TRUE(wait_until(attached_to_master, true));
  auto rs = remote.get_status();
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->peer_ip, proc.address(0)) << "the remote names its master as peer";
  // Pointed at the third unit, which runs as master too, it moves there.
  ASSERT_TRUE(remote.configure_target(MODE_CLIENT, proc.address(2)));
  // Once retargeted to the third unit, the remote must drop off the master's client list.
  EXPECT_TRUE(wait_until(attached_to_master, false));
  BridgeClient third(proc.address(2), proc.port(2), 3.0);
  EXPECT_TRUE(wait_until([&] { auto s = third.get_status(); return s && s->peer_ip == proc.address(1); }, true));
}

TEST(SimProgram, RejectsUnknownOptions) {
  // Given five seconds, the process is expected to fail on the unknown option rather than report
  // ready, and the constructor surfaces this as std::runtime_error.
  EXPECT_THROW(SimProcess({"--no-such-option"}, std::chrono::seconds(5)), std::runtime_error);
}

}  // namespace
}  // namespace quox
