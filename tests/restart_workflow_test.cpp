// The restart workflow of the host, in-process against simulated units: the state
// the page reads, the script that ends a restart, what happens to the connection,
// and the refusals while a restart runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/host/host.h"
#include "support/host_fixture.h"
#include "support/recording_window.h"
#include "support/sim_fixture.h"
#include "support/stdio_host.h"

using quox::test::RecordingWindow;
using quox::test::ScopedSim;
using quox_app::Json;

namespace {

using quox::test::Gate;

// Every end-of-restart script starts with this guarded call. The state follows as its only
// argument, and the script ends with ");".
const std::string SCRIPT_PREFIX = "window.onRestartComplete && window.onRestartComplete(";

class RestartWorkflowTest : public quox::test::HostFixture {
 protected:
  // The window is set before each test, so every notification of the host lands in window_.
  void SetUp() override {
    HostFixture::SetUp();
    window_ = std::make_shared<RecordingWindow>();
    host_->set_window(window_);
  }
  /// The state the end-of-restart script carried.
  Json wait_end() {
    // A missing script records a failure and returns null, so later comparisons fail instead of
    // crashing.
    const auto script = window_->wait_script(SCRIPT_PREFIX);
    if (!script) {
      ADD_FAILURE() << "no onRestartComplete script";
      return nullptr;
    }
    EXPECT_EQ(script->substr(script->size() - 2), ");");
    // Cutting the prefix and the final ");" leaves the JSON state.
    return Json::parse(script->substr(SCRIPT_PREFIX.size(),
                                      script->size() - SCRIPT_PREFIX.size() - 2));
  }

  std::shared_ptr<RecordingWindow> window_;
};

// Before any restart the state has four keys, with no host or generation. Without a connection,
// restart is refused at once and nothing starts.
TEST_F(RestartWorkflowTest, StateBeforeAnyRestartAndWithoutConnection) {
  EXPECT_EQ(host().restart_workflow().get_restart_status().dump(),
            R"({"in_progress":false,"success":null,"disconnected":false,"error":null})");
  EXPECT_EQ(host().restart_workflow().restart(),
            (Json{{"success", false}, {"error", "[Error 101] Not connected to a device"}}));
  EXPECT_EQ(host().restart_workflow().get_restart_status()["in_progress"], false);
}

TEST_F(RestartWorkflowTest, AcknowledgedRestartDropsTheConnection) {
  ScopedSim sim;
  connect(sim);
  // The generation is read before the restart. An acknowledged restart drops the connection and
  // raises it by exactly one.
  const auto generation = host().session()._conn_generation.load();
  // Until release(), the gate keeps the restart waiting at the reboot packet, so the in-progress
  // state and the refusals can be checked.
  Gate gate(*sim, quox::PKT_TYPE_REBOOT);

  // restart answers at once with pending. The outcome reaches the page only through the
  // onRestartComplete script.
  EXPECT_EQ(host().restart_workflow().restart(), (Json{{"success", true}, {"pending", true}}));
  ASSERT_TRUE(gate.wait_arrived());
  // While it runs: the state, and the refusals.
  EXPECT_EQ(host().restart_workflow().get_restart_status(), (Json{{"in_progress", true},
                                               {"success", nullptr},
                                               {"disconnected", false},
                                               {"error", nullptr},
                                               {"host", "127.0.0.1"},
                                               {"generation", generation}}));
  EXPECT_EQ(host().restart_workflow().restart(),
            (Json{{"success", false}, {"error", "[Error 313] Restart already in progress"}}));
  ScopedSim other;
  EXPECT_EQ(host().session().connect_bridge("127.0.0.1", other.port()),
            (Json{{"success", false},
                  {"error", "[Error 313] Cannot change connection while the unit is restarting"}}));
  // No accepted connection on the other simulator shows the refusal came before any connect
  // attempt.
  EXPECT_EQ(other->connections_accepted(), 0u);
  // Once released, the workflow finishes, sends the script and leaves the host disconnected.
  gate.release();

  const Json end = wait_end();
  EXPECT_EQ(end, (Json{{"in_progress", false},
                       {"success", true},
                       {"disconnected", true},
                       {"error", nullptr},
                       {"host", "127.0.0.1"},
                       {"generation", generation}}));
  EXPECT_EQ(host().restart_workflow().get_restart_status(), end);
  EXPECT_EQ(host().session()._conn_generation.load(), generation + 1);
  EXPECT_EQ(host().session().get_status()["error"], "[Error 101] Not connected to a device");
  EXPECT_EQ(sim->received(quox::PKT_TYPE_REBOOT).size(), 1u);
}

TEST_F(RestartWorkflowTest, DisconnectDuringTheWaitEndsItWithoutAcknowledgement) {
  ScopedSim sim;
  // The simulator never answers the reboot packet, so the workflow waits. wait_received(1, 10.0)
  // waits up to ten seconds for that packet to arrive.
  sim->with_knobs([](auto& k) { k.silent_types = {quox::PKT_TYPE_REBOOT}; });
  connect(sim);
  ASSERT_TRUE(host().restart_workflow().restart()["success"].get<bool>());
  ASSERT_TRUE(sim->wait_received(1, 10.0));
  // Unlike connecting, disconnecting is allowed during a restart. It ends the wait with a failure
  // and disconnected false, since the workflow did not drop the connection itself.
  EXPECT_EQ(host().session().disconnect_bridge(), (Json{{"success", true}}));  // not refused

  const Json end = wait_end();
  EXPECT_EQ(end["in_progress"], false);
  EXPECT_EQ(end["success"], false);
  EXPECT_EQ(end["disconnected"], false);
  EXPECT_EQ(end["error"],
            "[Error 313] Restart failed: Device did not acknowledge restart command");
  // The state keeps its keys in this order, which is also the order in the script.
  EXPECT_EQ(std::vector<std::string>({"in_progress", "success", "disconnected", "error", "host",
                                      "generation"}),
            [&] {
              std::vector<std::string> keys;
              for (auto it = end.begin(); it != end.end(); ++it) keys.push_back(it.key());
              return keys;
            }());
}

TEST_F(RestartWorkflowTest, RejectedRestartKeepsTheConnection) {
  ScopedSim sim;
  // ack_status 2 makes the unit reject the restart. The same client stays active and connected,
  // the simulator counts no restart, and a second restart is accepted.
  sim->with_knobs([](auto& k) { k.ack_status = 2; });
  connect(sim);
  const auto client = host().session().active_client.load();
  ASSERT_TRUE(host().restart_workflow().restart()["success"].get<bool>());
  const Json end = wait_end();
  EXPECT_EQ(end["success"], false);
  EXPECT_EQ(end["disconnected"], false);
  EXPECT_EQ(end["error"], "[Error 313] Restart failed: Restart rejected (status 2)");
  EXPECT_EQ(host().session().active_client.load(), client);
  EXPECT_TRUE(client->is_connected());
  EXPECT_EQ(sim->restarts(), 0u);
  // And a new restart is accepted.
  EXPECT_TRUE(host().restart_workflow().restart()["success"].get<bool>());
}

// The page drops the connection during the wait, so the workflow must leave the host's state
// alone. A connection made after the end must not be dropped by it either.
TEST_F(RestartWorkflowTest, ConnectionChangedDuringTheWaitIsNotDropped) {
  ScopedSim first, second;
  connect(first);
  Gate gate(*first, quox::PKT_TYPE_REBOOT);
  ASSERT_TRUE(host().restart_workflow().restart()["success"].get<bool>());
  ASSERT_TRUE(gate.wait_arrived());
  // The page drops the connection, so the worker must leave the host's state alone.
  host().session().disconnect_bridge();
  gate.release();
  const Json end = wait_end();
  EXPECT_EQ(end["disconnected"], false);
  // After the restart ended, a new connection is accepted and not touched.
  const Json c = host().session().connect_bridge("127.0.0.1", second.port());
  ASSERT_TRUE(c["success"].get<bool>()) << c.dump();
  EXPECT_TRUE(host().session().active_client.load()->is_connected());
}

// The payload given has no in_progress key, yet the script starts with in_progress false, and the
// non-ASCII host text appears escaped.
TEST_F(RestartWorkflowTest, ScriptEscapesNonAsciiHostText) {
  // The host text travels into the script as JSON with every non-ASCII character escaped.
  Json payload = Json::object();
  payload["success"] = false;
  payload["disconnected"] = false;
  payload["error"] = "[Error 313] Restart failed: x";
  payload["host"] = "unit-\xC3\xA4";
  payload["generation"] = 7;
  host().restart_workflow()._notify_restart_result(payload);
  const auto script = window_->wait_script(SCRIPT_PREFIX);
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(*script,
            SCRIPT_PREFIX +
                R"({"in_progress": false, "success": false, "disconnected": false, )"
                R"("error": "[Error 313] Restart failed: x", "host": "unit-\u00e4", )"
                R"("generation": 7});)");
}

// Through the headless program against the simulator program: page-shaped calls with
// bad arguments, a refused setting, and a restart that ends with the page script.
TEST_F(RestartWorkflowTest, ThroughTheHeadlessProgram) {
  // Here the simulator and the headless host run as separate programs. The host gets its own
  // settings file in the fixture's folder.
  quox::test::SimProcess sim({"--units", "1"});
  quox::test::StdioHost page({"--settings", (dir_ / "stdio-settings.json").string()});
  const Json c = page.call("connect_bridge", Json::array({sim.address(0), sim.port(0)}));
  ASSERT_EQ(c["success"], true) << c.dump();

  // 31 is outside the range the error states, and a fractional port makes the whole unit list
  // invalid.
  EXPECT_EQ(page.call("set_tx_power", Json::array({31}))["error"],
            "[Error 302] Set TX power failed: TX power must be between -30 and +30 dBm");
  EXPECT_EQ(page.call("zigbee_network_action",
                      Json::array({"join", Json::array({Json{{"ip", sim.address(0)},
                                                             {"port", 6601.5}}})}))["error"],
            "[Error 318] Invalid unit list");
  // The hostname is stored and answered trimmed of surrounding spaces.
  EXPECT_EQ(page.call("set_hostname", Json::array({" lab-unit "})),
            (Json{{"success", true}, {"hostname", "lab-unit"}}));

  EXPECT_EQ(page.call("restart"), (Json{{"success", true}, {"pending", true}}));
  std::optional<std::string> raw;
  // Output lines are read until one mentions onRestartComplete. Each line is a JSON object whose
  // "script" field holds the page script.
  while ((raw = page.read_raw_line()) && raw->find("onRestartComplete") == std::string::npos) {
  }
  ASSERT_TRUE(raw) << "no onRestartComplete script line";
  const std::string script = Json::parse(*raw)["script"];
  ASSERT_EQ(script.rfind(SCRIPT_PREFIX, 0), 0u) << script;
  const Json state =
      Json::parse(script.substr(SCRIPT_PREFIX.size(), script.size() - SCRIPT_PREFIX.size() - 2));
  // The generation depends on the run, so it is compared with itself here and checked only as an
  // integer below.
  EXPECT_EQ(state, (Json{{"in_progress", false},
                         {"success", true},
                         {"disconnected", true},
                         {"error", nullptr},
                         {"host", sim.address(0)},
                         {"generation", state["generation"]}}));
  EXPECT_TRUE(state["generation"].is_number_integer());
  EXPECT_EQ(page.call("get_status")["error"], "[Error 101] Not connected to a device");
  // finish returns the exit status of the headless program, which must be 0.
  EXPECT_EQ(page.finish(), 0);
}

}  // namespace
