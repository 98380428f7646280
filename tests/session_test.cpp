// Connection, queries and the unit log of the host, in-process against simulated
// units on loopback: exact answers, what stays connected after each failure, and
// the log history.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "app/host/app_info.h"
#include "app/host/unit_records.h"
#include "app/host/host.h"
#include "support/host_fixture.h"
#include "support/log_capture.h"
#include "support/sim_fixture.h"
#include "support/wait.h"

using quox_app::Json;
using quox_app::Host;
using quox::test::ScopedSim;
using quox::test::wait_until;
using quox::sim::UnitOptions;

namespace {

// Collects keys in the order the Json object iterates them, so comparing with a fixed list checks
// order as well as names.
std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}


// Builds simulator options by letting f edit the knobs; recovery makes the simulated unit start in
// recovery mode.
UnitOptions with_knobs(std::function<void(quox::sim::Knobs&)> f, bool recovery = false) {
  UnitOptions o;
  f(o.knobs);
  o.recovery = recovery;
  return o;
}

// HostFixture supplies host() and settings_path(), which the per-case Host objects below reuse.
class SessionTest : public quox::test::HostFixture {};

// These lists are not alphabetical, so each record the host builds must carry exactly these keys
// in exactly this order.
const std::vector<std::string> STATUS_KEYS = {
    "joined", "channel", "pan_id", "target_configured", "peer_in_neighbor_table", "bridge_mode",
    "active_role", "ezsp_connected", "network_state", "ota_device_id", "boot_reason", "tx_power_dbm",
    "node_id", "ethernet_mac", "ip_address", "firmware_version", "eui64", "proto_version",
    "ezsp_version", "ram_total", "flash_total", "netmask", "gateway", "dns", "ip_mode", "tls_enabled",
    "auth_required", "rawmac_enabled", "status_code", "board_name", "pcb_revision", "hostname",
    "factory_certified", "mfg_rssi_offset", "peer_ip", "clients", "tclk_state", "role_name",
    "bridge_mode_name", "ip_mode_name", "network_state_name", "boot_reason_name", "is_ota_boot",
    "is_recovery", "has_nvm3", "proto_version_str", "pcb_revision_str", "model", "update_required"};
const std::vector<std::string> TELEMETRY_KEYS = {
    "uptime_sec", "heap_free", "heap_min_free", "heap_total", "stack_bridge_min", "stack_worker_min",
    "rx_packets", "tx_packets", "rx_bytes", "err_packets", "connected_peers", "cpu_total_pct",
    "cpu_bridge_pct", "cpu_worker_pct", "cpu_zigbee_pct", "cpu_idle_pct", "ram_total",
    "ezsp_uptime_sec", "bridge_uptime_sec", "ezsp_connected", "rx_mac_drops", "buf_alloc_drops",
    "tcp_tx_drops", "link_status_rx_count", "peer_neighbor_age", "peer_in_cost", "peer_out_cost",
    "peer_lqi", "peer_last_rx_age_sec", "w5500_interrupt_count", "mcu_temperature_c", "total_drops",
    "is_peer_in_neighbors", "cpu_total_percent", "cpu_bridge_percent", "cpu_worker_percent",
    "cpu_zigbee_percent", "cpu_idle_percent", "heap_used", "ram_in_use", "ram_in_use_percent"};
const std::vector<std::string> CONFIG_KEYS = {
    "version", "mode", "target_ip", "target_port", "tx_power_dbm", "auto_discover", "role", "ip_mode",
    "static_ip", "static_netmask", "static_gateway", "static_dns", "tls_enabled", "auth_enabled",
    "rawmac_enabled", "hostname", "role_name", "bridge_mode_name", "ip_mode_name"};

// A successful connect queries status, config and telemetry, returns all three records, stores
// address and port as the active unit, advances the connection generation once and saves the unit
// among the known devices.
TEST_F(SessionTest, ConnectAnswersStatusConfigAndTelemetryAndRemembersTheUnit) {
  ScopedSim sim;
  const Json r = host().session().connect_bridge("127.0.0.1", sim.port());
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"success", "host", "port", "status", "config", "telemetry"}));
  EXPECT_EQ(r["host"], "127.0.0.1");
  EXPECT_EQ(r["port"], sim.port());
  EXPECT_EQ(keys_of(r["status"]), STATUS_KEYS);
  EXPECT_EQ(keys_of(r["telemetry"]), TELEMETRY_KEYS);
  EXPECT_EQ(keys_of(r["config"]), CONFIG_KEYS);
  EXPECT_EQ(r["status"]["hostname"], sim->identity().hostname);
  // The simulated unit's MAC is shown as colon-separated upper-case hex.
  EXPECT_EQ(r["status"]["ethernet_mac"], "02:51:55:4F:58:01");
  EXPECT_TRUE(r["status"]["bridge_mode"].is_number_integer());
  EXPECT_TRUE(r["status"]["clients"].is_array());

  EXPECT_EQ(host().session().active_host, "127.0.0.1");
  EXPECT_EQ(host().session().active_port, sim.port());
  // The generation starts at zero, so one successful connect makes it 1.
  EXPECT_EQ(host().session()._conn_generation, 1u);
  // The saved devices list holds this unit once, by address and port.
  const Json saved = host().settings().get_saved_devices()["devices"];
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["ip"], "127.0.0.1");
  EXPECT_EQ(saved[0]["port"], sim.port());
}

// Each case makes the simulated unit fail one request in one way. Silence or a closed socket on
// the status request gives 103, garbage in any of the three answers gives connection error 102,
// while silence on config or telemetry only leaves that record null.
TEST_F(SessionTest, ConnectFailuresAndMissingAnswers) {
  using namespace quox;
  const std::string conn_error = "[Error 102] Connection error: ";
  const std::string no_status =
      "[Error 103] Failed to receive valid status response from the QUOX unit (timed out or invalid frame)";
  struct Case {
    const char* name;
    UnitOptions options;
    std::string error_prefix;  // empty: success expected
    bool config_null = false;
    bool telemetry_null = false;
  };
  const Case cases[] = {
      {"silent status", with_knobs([](auto& k) { k.silent_types = {PKT_TYPE_STATUS_REQ}; }), no_status},
      {"closes on status", with_knobs([](auto& k) { k.close_types = {PKT_TYPE_STATUS_REQ}; }), no_status},
      {"garbage status", with_knobs([](auto& k) { k.garbage_types = {PKT_TYPE_STATUS_REQ}; }), conn_error},
      {"garbage config", with_knobs([](auto& k) { k.garbage_types = {PKT_TYPE_GET_CONFIG}; }), conn_error},
      {"garbage telemetry", with_knobs([](auto& k) { k.garbage_types = {PKT_TYPE_TELEMETRY_REQ}; }), conn_error},
      {"silent config", with_knobs([](auto& k) { k.silent_types = {PKT_TYPE_GET_CONFIG}; }), "", true, false},
      {"silent telemetry", with_knobs([](auto& k) { k.silent_types = {PKT_TYPE_TELEMETRY_REQ}; }), "", false, true},
      {"silent config and telemetry",
       with_knobs([](auto& k) { k.silent_types = {PKT_TYPE_GET_CONFIG, PKT_TYPE_TELEMETRY_REQ}; }), "", true, true},
      {"recovery mode", with_knobs([](auto&) {}, true), "", true, false},
  };
  // A fresh Host per case keeps a failure from seeing the previous case's connection; the
  // one-second timeout keeps the silent cases short.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSim sim(c.options);
    Host host(settings_path());
    const Json r = host.session().connect_bridge("127.0.0.1", sim.port(), 1.0);
    if (!c.error_prefix.empty()) {
      EXPECT_EQ(keys_of(r), (std::vector<std::string>{"success", "error"}));
      // rfind(prefix, 0) returns 0 only when the error text begins with the prefix.
      EXPECT_EQ(r["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << r.dump();
      // A failed first connect installs no client and leaves the generation at zero.
      EXPECT_EQ(host.session().active_client.load(), nullptr);
      EXPECT_EQ(host.session()._conn_generation, 0u);
      continue;
    }
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["config"].is_null(), c.config_null);
    EXPECT_EQ(r["telemetry"].is_null(), c.telemetry_null);
    // In recovery mode the host never asks for config, so the null record there comes from a
    // skipped request, not a timeout.
    if (c.options.recovery) {
      EXPECT_TRUE(sim->received(PKT_TYPE_GET_CONFIG).empty()) << "recovery: no config request";
      EXPECT_EQ(r["status"]["is_recovery"], true);
    }
  }
}

// FakePeer reserves a port and then stops listening, so nothing accepts the connection; the error
// must carry more text after its fixed prefix, the system's own description.
TEST_F(SessionTest, UnreachableUnitGives102WithTheSystemsDescription) {
  quox::test::FakePeer peer;
  const uint16_t port = peer.port();
  peer.stop_listening();
  const Json r = host().session().connect_bridge("127.0.0.1", port, 0.5);
  const std::string error = r["error"];
  EXPECT_EQ(error.rfind("[Error 102] Connection error: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("[Error 102] Connection error: ").size());
}

TEST_F(SessionTest, ConnectWhileRestartingIsRefusedAndChangesNothing) {
  ScopedSim sim;
  ASSERT_EQ(host().session().connect_bridge("127.0.0.1", sim.port())["success"], true);
  const auto client = host().session().active_client.load();
  {
    // Setting the flag under the workflow's lock stands for a restart in progress; the second
    // connect must then be refused with 313 before touching the existing client.
    std::lock_guard lock(host().restart_workflow()._restart_lock);
    host().restart_workflow()._restart_in_progress = true;
  }
  EXPECT_EQ(host().session().connect_bridge("127.0.0.1", sim.port()),
            Json({{"success", false}, {"error", "[Error 313] Cannot change connection while the unit is restarting"}}));
  EXPECT_EQ(host().session().active_client.load(), client);
  EXPECT_TRUE(client->is_connected());
  EXPECT_EQ(host().session()._conn_generation, 1u);
}

// Reconnecting to the same address and port closes the current client first, so when the retry's
// status request goes unanswered nothing is left connected.
TEST_F(SessionTest, FailedReconnectToTheSameUnitLeavesNoConnection) {
  ScopedSim sim;
  ASSERT_EQ(host().session().connect_bridge("127.0.0.1", sim.port())["success"], true);
  const auto old = host().session().active_client.load();
  sim->with_knobs([](auto& k) { k.silent_types = {quox::PKT_TYPE_STATUS_REQ}; });

  const Json r = host().session().connect_bridge("127.0.0.1", sim.port(), 1.0);
  EXPECT_EQ(r["success"], false);
  EXPECT_FALSE(old->is_connected());
  EXPECT_EQ(host().session().get_status(), Json({{"success", false}, {"error", "[Error 101] Not connected to a device"}}));
  EXPECT_EQ(host().session()._conn_generation, 2u) << "one for the connect, one for closing before the retry";
  EXPECT_EQ(host().session().active_host, "127.0.0.1") << "address and port keep their values";
}

// Connecting to a different unit keeps the current client until the new one answers; the failed
// attempt leaves client, port and generation as they were.
TEST_F(SessionTest, FailedConnectToAnotherUnitKeepsTheCurrentOne) {
  ScopedSim current;
  ScopedSim other(with_knobs([](auto& k) { k.silent_types = {quox::PKT_TYPE_STATUS_REQ}; }));
  ASSERT_EQ(host().session().connect_bridge("127.0.0.1", current.port())["success"], true);
  const auto client = host().session().active_client.load();

  EXPECT_EQ(host().session().connect_bridge("127.0.0.1", other.port(), 1.0)["error"],
            "[Error 103] Failed to receive valid status response from the QUOX unit (timed out or invalid frame)");
  EXPECT_EQ(host().session().active_client.load(), client);
  EXPECT_EQ(host().session()._conn_generation, 1u);
  EXPECT_EQ(host().session().active_port, current.port());
  EXPECT_EQ(host().session().get_status()["success"], true);
}

// Another host text for the same port counts as another unit. The handler records how many
// connections the unit holds when the new status request arrives and returns false so the unit
// still answers; two means the old client was closed only after the new one succeeded, making the
// generation 2.
TEST_F(SessionTest, TheSameUnitUnderAnotherAddressTextStaysOpenUntilTheNewOneStands) {
  ScopedSim sim;
  ASSERT_EQ(host().session().connect_bridge("127.0.0.1", sim.port())["success"], true);
  const auto old = host().session().active_client.load();
  std::atomic<size_t> open_at_status{0};
  sim->add_handler([&](quox::sim::SimUnit& unit, quox::sim::Reply&, const quox::Frame& f) {
    if (f.type == quox::PKT_TYPE_STATUS_REQ) open_at_status = unit.open_connections();
    return false;
  });
  const Json r = host().session().connect_bridge("localhost", sim.port());
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(open_at_status, 2u) << "the old connection was open while the new one was tried";
  EXPECT_FALSE(old->is_connected());
  EXPECT_EQ(host().session().active_host, "localhost");
  EXPECT_EQ(host().session()._conn_generation, 2u);
}

// Disconnect needs no connection and still advances the generation, so the later connect and
// disconnect take it from 1 to 3. It clears client, status and host but keeps the port.
TEST_F(SessionTest, DisconnectAlwaysSucceedsAndCountsAConnectionChange) {
  EXPECT_EQ(host().session().disconnect_bridge(), Json({{"success", true}}));
  EXPECT_EQ(host().session()._conn_generation, 1u);

  ScopedSim sim;
  ASSERT_EQ(host().session().connect_bridge("127.0.0.1", sim.port())["success"], true);
  const auto client = host().session().active_client.load();
  EXPECT_EQ(host().session().disconnect_bridge(), Json({{"success", true}}));
  EXPECT_FALSE(client->is_connected());
  EXPECT_EQ(host().session().active_client.load(), nullptr);
  EXPECT_EQ(host().session().active_status.load(), nullptr);
  EXPECT_EQ(host().session().active_host, "");
  EXPECT_EQ(host().session().active_port, sim.port()) << "the port keeps its value";
  EXPECT_EQ(host().session()._conn_generation, 3u);
}

// Each of these four queries answers 101 when no client is active.
TEST_F(SessionTest, QueriesWithoutAConnectionAnswer101) {
  const Json not_connected = {{"success", false}, {"error", "[Error 101] Not connected to a device"}};
  EXPECT_EQ(host().session().get_status(), not_connected);
  EXPECT_EQ(host().session().get_telemetry(true), not_connected);
  EXPECT_EQ(host().session().get_config(), not_connected);
  EXPECT_EQ(host().session().ping(), not_connected);
}

// For each query the unit is first made silent for that packet type, giving the fixed timeout
// text, then made to answer garbage, giving a failure prefix followed by the decoder's
// description.
TEST_F(SessionTest, QueriesAnswerTheirRecordsAndTheirOwnFailureTexts) {
  using namespace quox;
  ScopedSim sim;
  ASSERT_EQ(host().session().connect_bridge("127.0.0.1", sim.port(), 1.0)["success"], true);

  const Json status = host().session().get_status();
  EXPECT_EQ(keys_of(status), (std::vector<std::string>{"success", "status"}));
  EXPECT_EQ(keys_of(status["status"]), STATUS_KEYS);
  EXPECT_EQ(keys_of(host().session().get_telemetry(true)), (std::vector<std::string>{"success", "telemetry"}));
  EXPECT_EQ(keys_of(host().session().get_config()), (std::vector<std::string>{"success", "config"}));

  struct Case {
    std::function<Json()> query;
    unsigned type;
    std::string timeout_text, failure_prefix;
  };
  const Case cases[] = {
      {[&] { return host().session().get_status(); }, PKT_TYPE_STATUS_REQ, "[Error 201] Timeout querying status",
       "[Error 202] Status query failed: "},
      {[&] { return host().session().get_telemetry(); }, PKT_TYPE_TELEMETRY_REQ,
       "[Error 205] Timeout querying telemetry", "[Error 206] Telemetry query failed: "},
      {[&] { return host().session().get_config(); }, PKT_TYPE_GET_CONFIG, "[Error 203] Timeout querying config",
       "[Error 204] Config query failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_text);
    // Each step clears the other knob so that only one fault is active at a time.
    sim->with_knobs([&](auto& k) { k.silent_types = {c.type}; k.garbage_types.clear(); });
    EXPECT_EQ(c.query(), Json({{"success", false}, {"error", c.timeout_text}}));
    sim->with_knobs([&](auto& k) { k.silent_types.clear(); k.garbage_types = {c.type}; });
    const std::string error = c.query()["error"];
    EXPECT_EQ(error.rfind(c.failure_prefix, 0), 0u) << error;
    EXPECT_GT(error.size(), c.failure_prefix.size()) << "the decoding failure is described";
  }
  sim->with_knobs([](auto& k) { k.garbage_types.clear(); });
  // Neither timeouts nor undecodable answers remove the active client.
  EXPECT_NE(host().session().active_client.load(), nullptr) << "no query drops the connection";
  EXPECT_EQ(host().session().get_status()["success"], true);
}

// Renaming the unit inside the simulator's state shows which queries refresh active_status:
// telemetry and config leave the stored hostname, only get_status replaces it.
TEST_F(SessionTest, GetStatusRefreshesTheStoredStatusTheOthersDoNot) {
  ScopedSim sim;
  ASSERT_EQ(host().session().connect_bridge("127.0.0.1", sim.port())["success"], true);
  sim->with_state([](auto& s) { s.status.set_hostname("renamed"); return 0; });
  ASSERT_EQ(host().session().get_telemetry()["success"], true);
  ASSERT_EQ(host().session().get_config()["success"], true);
  EXPECT_EQ(host().session().active_status.load()->hostname, sim->identity().hostname);
  EXPECT_EQ(host().session().get_status()["status"]["hostname"], "renamed");
  EXPECT_EQ(host().session().active_status.load()->hostname, "renamed");
}

// In recovery mode the host itself refuses get_config; clearing the received list first shows that
// no frame reaches the unit.
TEST_F(SessionTest, RecoveryModeRefusesGetConfigWithoutSendingAFrame) {
  UnitOptions o;
  o.recovery = true;
  ScopedSim sim(o);
  ASSERT_EQ(host().session().connect_bridge("127.0.0.1", sim.port())["success"], true);
  sim->clear_received();
  EXPECT_EQ(host().session().get_config(),
            Json({{"success", false}, {"error", "[Error 207] NVM3 configuration is not supported in Recovery Mode"}}));
  EXPECT_TRUE(sim->received().empty());
}

// The unit closing its side does not remove the active client; once the reader has seen the close,
// the next ping opens a second connection. After the simulator is destroyed and the client closed,
// ping's reconnect fails with 312.
TEST_F(SessionTest, PingReopensAnEndedConnectionAndReportsAnUnreachableUnit) {
  auto sim = std::make_unique<ScopedSim>();
  ASSERT_EQ(host().session().connect_bridge("127.0.0.1", sim->port())["success"], true);
  EXPECT_EQ(host().session().ping(), Json({{"success", true}}));
  ASSERT_TRUE((*sim)->wait_received(4, 5.0));  // status, config, telemetry, ping
  EXPECT_EQ((*sim)->received(quox::PKT_TYPE_BOOT_PING).size(), 1u);

  (*sim)->close_connections();
  ASSERT_TRUE(host().session().active_client.load()) << "the client stays; its next command reconnects";
  // Wait for the reader to notice the close, then ping reconnects.
  const auto client = host().session().active_client.load();
  // Pinging before the reader notices the close could still use the dead socket, so the test waits
  // for is_connected to turn false.
  ASSERT_TRUE(wait_until([&] { return !client->is_connected(); }));
  EXPECT_EQ(host().session().ping(), Json({{"success", true}}));
  EXPECT_TRUE((*sim)->wait_connections(2, 5.0));

  // Destroying the simulator takes its listener away, and closing the client forces ping to
  // reconnect rather than reuse a socket.
  sim.reset();  // the unit is gone: reconnecting fails
  client->close();
  const Json r = host().session().ping();
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("[Error 312] Ping failed: ", 0), 0u) << r.dump();
}

// The handler holds the status answer until gate is opened, so the async get_status sits in the
// 30-second wait of this connection. Disconnecting closes the client, which must wake that wait at
// once with the timeout error 201.
TEST_F(SessionTest, AQueryWhoseClientIsClosedMeanwhileEndsAtOnceAndLeavesNoConnection) {
  ScopedSim sim;
  ASSERT_EQ(host().session().connect_bridge("127.0.0.1", sim.port(), 30)["success"], true);
  const auto client = host().session().active_client.load();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  sim->clear_received();
  sim->add_handler([opened](quox::sim::SimUnit&, quox::sim::Reply&, const quox::Frame& f) {
    if (f.type == quox::PKT_TYPE_STATUS_REQ) opened.wait();
    return false;
  });
  auto query = std::async(std::launch::async, [&] { return host().session().get_status(); });
  // Waiting until the unit has received the request makes sure the query is already waiting before
  // the disconnect.
  ASSERT_TRUE(sim->wait_received(1, 10.0));
  host().session().disconnect_bridge();
  // The 30 s wait of this connection does not apply: the closed client wakes it.
  EXPECT_EQ(query.get(), Json({{"success", false}, {"error", "[Error 201] Timeout querying status"}}));
  // Opening the gate lets the simulator's blocked handler return so the simulator can shut down.
  gate.set_value();
  EXPECT_FALSE(client->is_connected());
}

TEST_F(SessionTest, LogHistoryKeepsTheNewest2000AndSurvivesConnections) {
  for (int i = 0; i <= 2000; ++i) host().session()._on_log_received("line " + std::to_string(i));
  Json logs = host().session().get_logs();
  EXPECT_EQ(keys_of(logs), (std::vector<std::string>{"success", "logs"}));
  ASSERT_EQ(logs["logs"].size(), 2000u);
  EXPECT_EQ(logs["logs"].front(), "line 1");
  EXPECT_EQ(logs["logs"].back(), "line 2000");

  EXPECT_EQ(host().session().clear_logs(), Json({{"success", true}}));
  EXPECT_EQ(host().session().get_logs()["logs"], Json::array());

  // The history belongs to the session rather than a connection: a line added before connecting
  // and one from the unit both remain after disconnect.
  host().session()._on_log_received("before");
  ScopedSim sim;
  ASSERT_EQ(host().session().connect_bridge("127.0.0.1", sim.port())["success"], true);
  sim->send_log("from the unit");
  // The line arrives on the reader thread; get_logs shows it once it is there.
  Json got;
  // The result of wait_until is not checked; the comparison below reports a line that never
  // arrived.
  wait_until([&] {
    got = host().session().get_logs()["logs"];
    return got.size() == 2;
  });
  EXPECT_EQ(got, Json::array({"before", "from the unit"}));
  host().session().disconnect_bridge();
  EXPECT_EQ(host().session().get_logs()["logs"].size(), 2u);
}

// A development build has no build record and reports its base version; otherwise build carries
// commit, time and target.
TEST_F(SessionTest, AppInfoOfADevelopmentBuild) {
  const Json info = quox_app::app_info();
  EXPECT_EQ(keys_of(info), (std::vector<std::string>{"app_version", "proto_version", "build", "min_firmware_version"}));
  EXPECT_EQ(info["proto_version"], "0.9.5");
  EXPECT_EQ(info["min_firmware_version"], "1.0.1");
  if (info["build"].is_null()) {
    EXPECT_EQ(info["app_version"], "0.1.0");
  } else {
    EXPECT_EQ(keys_of(info["build"]), (std::vector<std::string>{"commit", "time", "target"}));
  }
}

// status_to_dict writes null for a client field that is absent, but a present zero such as
// peer_node_id 0 stays 0; a status with no clients gives an empty array, not null.
TEST_F(SessionTest, StatusObjectOfTunnelClients) {
  quox::BridgeStatus s;
  s.clients.push_back(quox::TunnelClient{.slot = 1, .state = quox::TUNNEL_CLIENT_DISCONNECTED, .uptime_sec = 5});
  s.clients.push_back(quox::TunnelClient{.slot = 2,
                                         .state = quox::TUNNEL_CLIENT_ATTACHED,
                                         .peer_node_id = 0,
                                         .peer_channel = 15,
                                         .peer_ip = "10.0.0.2",
                                         .uptime_sec = 9,
                                         .rx_age_ms = 40});
  const Json clients = quox_app::status_to_dict(s)["clients"];
  EXPECT_EQ(clients, Json::parse(R"([
      {"slot": 1, "state": 0, "peer_node_id": null, "peer_channel": null, "peer_ip": null, "uptime_sec": 5, "rx_age_ms": null},
      {"slot": 2, "state": )" + std::to_string(quox::TUNNEL_CLIENT_ATTACHED) +
                                R"(, "peer_node_id": 0, "peer_channel": 15, "peer_ip": "10.0.0.2", "uptime_sec": 9, "rx_age_ms": 40}])"));
  EXPECT_EQ(quox_app::status_to_dict(quox::BridgeStatus{})["clients"], Json::array());
}

}  // namespace
