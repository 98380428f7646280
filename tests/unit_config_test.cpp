// Configuration and network actions of the host, in-process against simulated units
// on loopback: exact answers, and exactly which frames each unit received (nothing
// where a guard refuses).
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/host/host.h"
#include "support/host_fixture.h"
#include "support/sim_fixture.h"

using quox::test::ScopedSim;
using quox::sim::UnitOptions;
using quox_app::Json;

namespace {

// Reduces frames to their types, in arrival order, so a test can compare the exact sequence a unit
// received.
std::vector<unsigned> types_of(const std::vector<quox::Frame>& frames) {
  std::vector<unsigned> out;
  for (const auto& f : frames) out.push_back(f.type);
  return out;
}

// The knobs callback is optional and only edits o.knobs when one is given.
UnitOptions options(bool recovery = false, std::function<void(quox::sim::Knobs&)> knobs = {}) {
  UnitOptions o;
  o.recovery = recovery;
  if (knobs) knobs(o.knobs);
  return o;
}

using quox::test::Gate;

class UnitConfigTest : public quox::test::HostFixture {};

// Tests compare whole answers against this, so an answer only matches when it holds exactly these
// two keys and nothing else.
Json failure(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

// ---- guards ---------------------------------------------------------------------------

TEST_F(UnitConfigTest, EveryOperationOnTheConnectedUnitNeedsAConnection) {
  // No unit is connected in this test, so each operation has to refuse with 101; the name is
  // printed with any mismatch.
  const std::vector<std::pair<const char*, std::function<Json()>>> ops = {
      {"save_config", [&] { return host().config().save_config(1, nullptr, false); }},
      {"set_network_config", [&] { return host().config().set_network_config("DHCP"); }},
      {"set_hostname", [&] { return host().config().set_hostname("x"); }},
      {"set_role", [&] { return host().config().set_role(1); }},
      {"set_tx_power", [&] { return host().config().set_tx_power(10); }},
      {"reset_target", [&] { return host().config().reset_target(); }},
      {"reset_nvram", [&] { return host().config().reset_nvram(); }},
      {"reset_peer_nvram", [&] { return host().config().reset_peer_nvram(); }},
      {"steer_peer", [&] { return host().config().steer_peer(); }},
  };
  for (const auto& [name, op] : ops)
    EXPECT_EQ(op(), failure("[Error 101] Not connected to a device")) << name;
}

TEST_F(UnitConfigTest, RecoveryGuardsSendNothing) {
  ScopedSim sim(options(/*recovery=*/true));
  connect(sim);
  const std::vector<std::pair<std::function<Json()>, const char*>> cases = {
      {[&] { return host().config().save_config(1, "10.0.0.1", false); },
       "[Error 207] NVM3 configuration is not supported in Recovery Mode"},
      {[&] { return host().config().set_hostname("unit"); },
       "[Error 207] NVM3 configuration is not supported in Recovery Mode"},
      {[&] { return host().config().set_role(1); },
       "[Error 305] Role switching is not supported in Recovery Mode"},
      {[&] { return host().config().set_tx_power(10); },
       "[Error 306] TX Power setting is not supported in Recovery Mode"},
      {[&] { return host().config().reset_target(); },
       "[Error 309] Clearing the Master IP is not supported in Recovery Mode"},
  };
  for (const auto& [op, text] : cases) EXPECT_EQ(op(), failure(text));
  // The guards are decided on the host side: none of the refused operations put a frame on the
  // wire.
  EXPECT_TRUE(sim->received().empty());

  // A factory reset is the way out of recovery: no guard.
  EXPECT_EQ(host().config().reset_nvram(), (Json{{"success", true}}));
  // The factory reset is the one command that passes the recovery guard, and its packet is the
  // only frame the unit received.
  EXPECT_EQ(types_of(sim->received()), std::vector<unsigned>{quox::PKT_TYPE_RESET_NVRAM});
}

// ---- save_config ---------------------------------------------------------------------------

TEST_F(UnitConfigTest, SaveConfigModes) {
  ScopedSim sim;
  connect(sim);

  // Auto-discover outside REMOTE mode is refused before anything is sent.
  EXPECT_EQ(host().config().save_config(0, nullptr, true),
            failure("[Error 216] Auto-Discover is only available in REMOTE mode"));
  // Mode 0 with auto-discover is refused with 216 before any frame goes out.
  EXPECT_TRUE(sim->received().empty());

  // REMOTE with auto-discover only clears the master address, whatever target_ip holds.
  Json r = host().config().save_config(1, "10.9.9.9", true);
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  // The clear is followed by a configuration query, and that read-back is what fills r["config"].
  EXPECT_EQ(types_of(sim->received()),
            (std::vector<unsigned>{quox::PKT_TYPE_RESET_TARGET, quox::PKT_TYPE_GET_CONFIG}));
  EXPECT_TRUE(r["config"].is_object());

  // Mode 2 is MASTER; the address and port 6601 go out with it.
  sim->clear_received();
  r = host().config().save_config(2, "192.168.1.5", false);
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  // received(type) keeps only the frames of that type, so the read-back query after the setting
  // does not count here.
  const auto sent = sim->received(quox::PKT_TYPE_CONFIG_TARGET);
  ASSERT_EQ(sent.size(), 1u);
  quox::ConfigTargetRequest req;
  ASSERT_TRUE(req.ParseFromString(sent[0].payload));
  // The answer calls mode 2 MASTER, but the request carries MODE_SERVER; mode 1, REMOTE, goes out
  // as MODE_CLIENT further down.
  EXPECT_EQ(req.mode(), quox::MODE_SERVER);
  // The address travels as four raw bytes, one per dotted part in the order written, not as text.
  EXPECT_EQ(req.target_ip(), std::string("\xC0\xA8\x01\x05", 4));
  EXPECT_EQ(req.target_port(), 6601u);
  EXPECT_EQ(r["config"]["bridge_mode_name"], "MASTER");
  EXPECT_EQ(r["config"]["target_ip"], "192.168.1.5");

  // REMOTE with no address sends 0.0.0.0.
  sim->clear_received();
  ASSERT_TRUE(host().config().save_config(1, nullptr)["success"].get<bool>());
  ASSERT_TRUE(req.ParseFromString(sim->received(quox::PKT_TYPE_CONFIG_TARGET).at(0).payload));
  EXPECT_EQ(req.mode(), quox::MODE_CLIENT);
  // With no address given, all four address bytes are zero.
  EXPECT_EQ(req.target_ip(), std::string(4, '\0'));
}

TEST_F(UnitConfigTest, SaveConfigFailures) {
  // The unit acknowledges the setting but never answers GET_CONFIG.
  ScopedSim sim(options(false, [](auto& k) { k.silent_types = {quox::PKT_TYPE_GET_CONFIG}; }));
  connect(sim);
  // No answer to the configuration query after the setting: success with config null.
  const Json r = host().config().save_config(1, "10.0.0.1", false);
  // The acknowledged setting alone decides success; a missing read-back only leaves config null.
  EXPECT_EQ(r, (Json{{"success", true}, {"config", nullptr}}));

  // A malformed address shares code 209 with a missing acknowledgement, and the reason is appended
  // after the colon.
  EXPECT_EQ(host().config().save_config(1, "300.1.1.1", false),
            failure("[Error 209] Config apply failed: Invalid IPv4 address: 300.1.1.1"));

  // Assigning silent_types replaces the earlier set, so GET_CONFIG is answered again and only the
  // setting itself goes unanswered.
  sim->with_knobs([](auto& k) { k.silent_types = {quox::PKT_TYPE_CONFIG_TARGET}; });
  EXPECT_EQ(host().config().save_config(1, "10.0.0.1", false),
            failure("[Error 209] Config apply failed: Device did not acknowledge config command"));
}

TEST_F(UnitConfigTest, SaveConfigBadArgumentsSendNothing) {
  ScopedSim sim;
  connect(sim);
  // Each case has exactly one argument of the wrong type, and the error must name that argument in
  // quotes. The mode must be a number (a text, null and a boolean are all refused), target_ip must
  // be a text or null, and auto_discover must be a boolean (neither 1 nor null passes).
  const struct {
    Json mode, target_ip, auto_discover;
    const char* name;
  } cases[] = {
      {"1", nullptr, false, "mode"},
      {nullptr, nullptr, false, "mode"},
      {true, nullptr, false, "mode"},
      {1, 5, false, "target_ip"},
      {1, Json::object(), false, "target_ip"},
      {1, nullptr, 1, "auto_discover"},
      {1, nullptr, nullptr, "auto_discover"},
  };
  for (const auto& c : cases) {
    const Json r = host().config().save_config(c.mode, c.target_ip, c.auto_discover);
    EXPECT_FALSE(r["success"].get<bool>());
    EXPECT_NE(r["error"].get<std::string>().find(std::string("'") + c.name + "'"),
              std::string::npos)
        << r.dump();
  }
  // None of the seven refusals sent anything to the unit.
  EXPECT_TRUE(sim->received().empty());
}

// ---- set_network_config ------------------------------------------------------------------

TEST_F(UnitConfigTest, NetworkConfigModeText) {
  ScopedSim sim;
  connect(sim);
  // Mode texts are trimmed and compared without regard to case, and "1" and "0" stand for STATIC
  // and DHCP. The error quotes the text untrimmed, as given, and a successful answer echoes the ip
  // that was passed in.
  const struct {
    Json mode;
    Json want;
  } cases[] = {
      {" static ", Json{{"success", true}, {"ip_mode", "STATIC"}, {"ip", "10.0.0.7"}}},
      {"Static", Json{{"success", true}, {"ip_mode", "STATIC"}, {"ip", "10.0.0.7"}}},
      {"1", Json{{"success", true}, {"ip_mode", "STATIC"}, {"ip", "10.0.0.7"}}},
      {"dhcp", Json{{"success", true}, {"ip_mode", "DHCP"}, {"ip", "10.0.0.7"}}},
      {"0", Json{{"success", true}, {"ip_mode", "DHCP"}, {"ip", "10.0.0.7"}}},
      {" auto ", failure("[Error 211] Invalid IP mode ' auto '. Must be 'DHCP' or 'STATIC'")},
      {"", failure("[Error 211] Invalid IP mode ''. Must be 'DHCP' or 'STATIC'")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host().config().set_network_config(c.mode, "10.0.0.7", "255.255.255.0"), c.want) << c.mode;
  }
  // A mode that is not a text is a failure to set the configuration.
  for (const Json& mode : {Json(1), Json(nullptr), Json::array()}) {
    // A mode that is not a text at all fails with 213, not the 211 of an unknown mode text; only
    // the prefix is checked.
    const Json r = host().config().set_network_config(mode, "10.0.0.7");
    EXPECT_EQ(r["error"].get<std::string>().rfind("[Error 213] Failed to set network config: ", 0),
              0u)
        << r.dump();
  }
}

TEST_F(UnitConfigTest, NetworkConfigSendsAddressesAndCarriesFlags) {
  ScopedSim sim;
  // tls and rawmac are switched on in the unit's stored configuration before connecting, so the
  // request below can show that the host read them and carried them over.
  sim->with_state([](quox::sim::UnitState& st) {
    st.config.set_tls_enabled(true);
    st.config.set_rawmac_enabled(true);
  });
  connect(sim);

  // Static without an address: refused before the unit is asked anything.
  EXPECT_EQ(host().config().set_network_config("STATIC", nullptr),
            failure("[Error 210] Static IP address must be provided"));
  // An empty text counts as no address, just like null.
  EXPECT_EQ(host().config().set_network_config("STATIC", ""),
            failure("[Error 210] Static IP address must be provided"));
  EXPECT_TRUE(sim->received().empty());

  // An empty netmask is an invalid address (212), also in DHCP mode; null is 0.0.0.0.
  Json r = host().config().set_network_config("DHCP", nullptr, "");
  // Only the prefix is checked; the address text after it is not part of the expectation.
  EXPECT_EQ(r["error"].get<std::string>().rfind("[Error 212] Invalid IP address: ", 0), 0u)
      << r.dump();
  EXPECT_TRUE(sim->received(quox::PKT_TYPE_SET_NET_CONFIG).empty());

  sim->clear_received();
  // The arguments are the mode, ip, netmask, gateway, dns (null here) and hostname, in that order.
  r = host().config().set_network_config("STATIC", "192.168.1.50", "255.255.255.0", "192.168.1.1", nullptr,
                                "unit-7");
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  // The configuration is read before the setting goes out, so the flags the unit already has can
  // be copied into the request.
  EXPECT_EQ(types_of(sim->received()),
            (std::vector<unsigned>{quox::PKT_TYPE_GET_CONFIG, quox::PKT_TYPE_SET_NET_CONFIG}));
  quox::SetNetworkConfigRequest req;
  ASSERT_TRUE(req.ParseFromString(sim->received(quox::PKT_TYPE_SET_NET_CONFIG).at(0).payload));
  EXPECT_EQ(req.ip_mode(), quox::IP_MODE_STATIC);
  EXPECT_EQ(req.ipv4().ip(), std::string("\xC0\xA8\x01\x32", 4));
  EXPECT_EQ(req.ipv4().gateway(), std::string("\xC0\xA8\x01\x01", 4));
  // A null dns goes out as four zero bytes.
  EXPECT_EQ(req.ipv4().dns(), std::string(4, '\0'));
  EXPECT_TRUE(req.tls_enabled());
  // auth was never switched on in the unit's state, so it stays false while the other two flags
  // are copied.
  EXPECT_FALSE(req.auth_enabled());
  EXPECT_TRUE(req.rawmac_enabled());
  EXPECT_EQ(req.hostname(), "unit-7");

  // Arguments of the wrong type are named and nothing is sent.
  sim->clear_received();
  // A netmask given as a number and an ip given as an array are each refused by name.
  r = host().config().set_network_config("DHCP", nullptr, 255);
  EXPECT_NE(r["error"].get<std::string>().find("'netmask'"), std::string::npos) << r.dump();
  r = host().config().set_network_config("STATIC", Json::array({"10.0.0.1"}));
  EXPECT_NE(r["error"].get<std::string>().find("'ip'"), std::string::npos) << r.dump();
  EXPECT_TRUE(sim->received().empty());
}

// In recovery no GET_CONFIG is sent at all, and the flags go out false even though the unit's
// state has tls on.
TEST_F(UnitConfigTest, NetworkConfigInRecoverySendsFlagsFalseWithoutReadingConfig) {
  ScopedSim sim(options(/*recovery=*/true));
  sim->with_state([](quox::sim::UnitState& st) { st.config.set_tls_enabled(true); });
  connect(sim);
  ASSERT_TRUE(host().config().set_network_config("DHCP")["success"].get<bool>());
  EXPECT_EQ(types_of(sim->received()), std::vector<unsigned>{quox::PKT_TYPE_SET_NET_CONFIG});
  quox::SetNetworkConfigRequest req;
  ASSERT_TRUE(req.ParseFromString(sim->received().at(0).payload));
  EXPECT_FALSE(req.tls_enabled() || req.auth_enabled() || req.rawmac_enabled());
}

// ---- hostname, role, power, master address ----------------------------------------------

TEST_F(UnitConfigTest, HostnameIsTrimmedAndLimitedTo31CodePoints) {
  ScopedSim sim;
  connect(sim);
  const std::string n31(31, 'a');
  // The limit counts code points, not bytes, so these 62 bytes still pass.
  const std::string umlauts31 = [] {
    std::string s;
    for (int i = 0; i < 31; ++i) s += "\xC3\xA4";  // 31 code points, 62 bytes
    return s;
  }();
  // The length is checked after trimming, so 31 characters with spaces around them pass, while 32
  // ASCII characters or 32 two-byte code points fail and send nothing.
  const struct {
    std::string given, sent;
    bool ok;
  } cases[] = {
      {"  unit-1 \t", "unit-1", true},
      {n31, n31, true},
      {" " + n31 + " ", n31, true},
      {umlauts31, umlauts31, true},
      {n31 + "b", "", false},
      {"\xC3\xA4" + umlauts31, "", false},
  };
  for (const auto& c : cases) {
    sim->clear_received();
    const Json r = host().config().set_hostname(c.given);
    if (!c.ok) {
      EXPECT_EQ(r, failure("[Error 214] Hostname exceeds maximum length of 31 characters"));
      EXPECT_TRUE(sim->received().empty());
      continue;
    }
    EXPECT_EQ(r, (Json{{"success", true}, {"hostname", c.sent}}));
    quox::SetHostnameRequest req;
    ASSERT_TRUE(req.ParseFromString(sim->received(quox::PKT_TYPE_SET_HOSTNAME).at(0).payload));
    EXPECT_EQ(req.hostname(), c.sent);
    EXPECT_EQ(host().session().active_status.load()->hostname, c.sent);  // refreshed status stored
  }
  // A number is not a hostname, so 42 is refused.
  EXPECT_FALSE(host().config().set_hostname(42)["success"].get<bool>());
}

TEST_F(UnitConfigTest, HostnameRejectedByUnit) {
  // A nonzero status in the unit's acknowledgement gives 215, with that status in the text.
  ScopedSim sim(options(false, [](auto& k) { k.ack_status = 3; }));
  connect(sim);
  EXPECT_EQ(host().config().set_hostname("x"),
            failure("[Error 215] Failed to set hostname: Set hostname rejected (status 3)"));
}

TEST_F(UnitConfigTest, RoleOneIsRouterAnythingElseCoordinator) {
  ScopedSim sim;
  connect(sim);
  const struct {
    Json role;
    int want;
  } cases[] = {{1, quox::ROLE_ROUTER},      {0, quox::ROLE_COORDINATOR}, {2, quox::ROLE_COORDINATOR},
               {7, quox::ROLE_COORDINATOR}, {1.0, quox::ROLE_ROUTER},    {-1, quox::ROLE_COORDINATOR}};
  // Only the number 1 (also written as 1.0) means ROUTER; any other number, negative or out of
  // range, is sent as COORDINATOR. The status that comes back reports the same role.
  for (const auto& c : cases) {
    sim->clear_received();
    const Json r = host().config().set_role(c.role);
    ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
    quox::SetRoleRequest req;
    ASSERT_TRUE(req.ParseFromString(sim->received(quox::PKT_TYPE_SET_ROLE).at(0).payload));
    EXPECT_EQ(req.role(), c.want) << c.role;
    EXPECT_EQ(r["status"]["active_role"], c.want);
  }
  // A boolean or a text is not a role number.
  sim->clear_received();
  EXPECT_FALSE(host().config().set_role(true)["success"].get<bool>());
  EXPECT_FALSE(host().config().set_role("1")["success"].get<bool>());
  EXPECT_TRUE(sim->received().empty());
}

TEST_F(UnitConfigTest, RoleWithoutStatusAnswerGivesNullStatus) {
  ScopedSim sim;
  connect(sim);
  sim->with_knobs([](auto& k) { k.silent_types = {quox::PKT_TYPE_STATUS_REQ}; });
  // The role is still set; when the status query after it goes unanswered, only the status in the
  // answer is null.
  EXPECT_EQ(host().config().set_role(1), (Json{{"success", true}, {"status", nullptr}}));
}

TEST_F(UnitConfigTest, TxPower) {
  ScopedSim sim;
  connect(sim);
  // Out-of-range values and values that are not whole numbers get separate texts under the same
  // code 302.
  const std::string range = "[Error 302] Set TX power failed: TX power must be between -30 and +30 dBm";
  const std::string whole = "[Error 302] Set TX power failed: TX power must be a whole number of dBm";
  const struct {
    Json power;
    Json want;
  } cases[] = {
      {20, Json{{"success", true}}},
      {-30, Json{{"success", true}}},
      {30.0, Json{{"success", true}}},
      {31, failure(range)},
      {-31, failure(range)},
      {4294967316LL, failure(range)},  // 2^32 + 20 must not wrap into range
      {20.5, failure(whole)},
      {"20", failure(whole)},
      {true, failure(whole)},
      {nullptr, failure(whole)},
  };
  for (const auto& c : cases) EXPECT_EQ(host().config().set_tx_power(c.power), c.want) << c.power;
  // Only the three successful cases (20, -30 and 30.0) reached the unit; all seven refusals were
  // decided before anything was sent.
  EXPECT_EQ(sim->received(quox::PKT_TYPE_SET_TX_POWER).size(), 3u);

  // The power is in range here, so the only fault left is the missing acknowledgement.
  sim->with_knobs([](auto& k) { k.silent_types = {quox::PKT_TYPE_SET_TX_POWER}; });
  EXPECT_EQ(host().config().set_tx_power(10),
            failure("[Error 302] Set TX power failed: Device did not acknowledge set_tx_power "
                    "command"));
}

TEST_F(UnitConfigTest, ResetTargetAndNvram) {
  ScopedSim sim;
  connect(sim);
  EXPECT_EQ(host().config().reset_target(), (Json{{"success", true}}));
  EXPECT_EQ(types_of(sim->received()), std::vector<unsigned>{quox::PKT_TYPE_RESET_TARGET});
  // Once the unit ignores RESET_TARGET, the failure is reported under 310 instead of the 309 that
  // the recovery guard uses.
  sim->with_knobs([](auto& k) {
    k.silent_types = {quox::PKT_TYPE_RESET_TARGET};
  });
  EXPECT_EQ(host().config().reset_target(),
            failure("[Error 310] Clearing the Master IP failed: Device did not acknowledge "
                    "reset_target command"));
}

// ---- tunnel peer ------------------------------------------------------------------------------

TEST_F(UnitConfigTest, PeerActions) {
  UnitOptions o;
  // The unit reports its tunnel peer as four raw bytes, and the host answers with the dotted form.
  o.peer_ip = std::string("\x0A\x00\x00\x2A", 4);
  ScopedSim sim(o);
  connect(sim);
  EXPECT_EQ(host().config().steer_peer(), (Json{{"success", true}, {"peer_ip", "10.0.0.42"}}));
  EXPECT_EQ(host().config().reset_peer_nvram(), (Json{{"success", true}, {"peer_ip", "10.0.0.42"}}));
  const auto actions = sim->peer_actions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].action, quox::ACTION_STEER);
  EXPECT_EQ(actions[1].action, quox::ACTION_RESET_NVRAM);
  // The factory-reset action is addressed to the peer's own address.
  EXPECT_EQ(actions[1].target_ip, *o.peer_ip);
}

TEST_F(UnitConfigTest, PeerActionsWithoutPeerSendNoAction) {
  ScopedSim sim;
  connect(sim);
  const Json steer = host().config().steer_peer();
  EXPECT_EQ(steer["error"].get<std::string>().rfind(
                "[Error 320] Permit Join on the peer unit failed: No tunnel peer is connected", 0),
            0u)
      << steer.dump();
  const Json reset = host().config().reset_peer_nvram();
  EXPECT_EQ(reset["error"].get<std::string>().rfind(
                "[Error 319] Factory Reset of the peer unit failed: No tunnel peer", 0),
            0u)
      << reset.dump();
  // Each action asks for the status to find the peer, and when none is reported no action frame
  // follows.
  EXPECT_EQ(types_of(sim->received()),
            (std::vector<unsigned>{quox::PKT_TYPE_STATUS_REQ, quox::PKT_TYPE_STATUS_REQ}));
}

// ---- zigbee_network_action ------------------------------------------------------------------

TEST_F(UnitConfigTest, NetworkActionArgumentsAreCheckedBeforeAnyUnit) {
  ScopedSim sim;
  // Each case is wrong in one place only. with_port puts a valid target first, so the whole list
  // is refused even though its first unit could be reached.
  const Json good = Json{{"ip", "127.0.0.1"}, {"port", sim.port()}};
  auto with_port = [&](const Json& port) {
    return Json::array({good, Json{{"ip", "127.0.0.1"}, {"port", port}}});
  };
  const struct {
    Json action, targets;
    std::string error;
  } cases[] = {
      {"Join", Json::array({good}), "[Error 314] Unknown Zigbee network action 'Join'"},
      {"steer", Json::array({good}), "[Error 314] Unknown Zigbee network action 'steer'"},
      {nullptr, Json::array({good}), "[Error 314] Unknown Zigbee network action 'null'"},
      {"join", Json::array(), "[Error 315] No unit selected"},
      {"join", nullptr, "[Error 315] No unit selected"},
      {"join", good, "[Error 318] Invalid unit list"},
      {"join", "127.0.0.1", "[Error 318] Invalid unit list"},
      {"join", with_port(6601.5), "[Error 318] Invalid unit list"},
      {"join", with_port(true), "[Error 318] Invalid unit list"},
      {"join", with_port("6601"), "[Error 318] Invalid unit list"},
      {"join", with_port(0), "[Error 318] Invalid unit list"},
      {"join", with_port(65536), "[Error 318] Invalid unit list"},
      {"join", with_port(-1), "[Error 318] Invalid unit list"},
      {"leave", Json::array({good, Json{{"ip", ""}, {"port", 6601}}}), "[Error 318] Invalid unit list"},
      {"leave", Json::array({good, Json{{"port", 6601}}}), "[Error 318] Invalid unit list"},
      {"leave", Json::array({good, Json{{"ip", 1}, {"port", 6601}}}), "[Error 318] Invalid unit list"},
      {"leave", Json::array({good, Json::array()}), "[Error 318] Invalid unit list"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host().config().zigbee_network_action(c.action, c.targets), failure(c.error))
        << c.action << " " << c.targets;
  }
  // Validation happens before any connection: this unit never accepted one, not even for the cases
  // that name it correctly.
  EXPECT_EQ(sim->connections_accepted(), 0u);
}

TEST_F(UnitConfigTest, NetworkActionOverSeveralUnitsReportsEachInOrder) {
  ScopedSim a, c;
  // A port nobody listens on: bind one, read it back, close it.
  uint16_t dead_port = 0;
  {
    ScopedSim gone;
    dead_port = gone.port();
  }
  const Json targets = Json::array({Json{{"ip", "127.0.0.1"}, {"port", a.port()}, {"name", "x"}},
                                    Json{{"ip", "127.0.0.1"}, {"port", dead_port}},
                                    Json{{"ip", "127.0.0.1"}, {"port", c.port()}}});
  // No unit is connected through the host here, so each target is reached over a connection of its
  // own.
  const Json r = host().config().zigbee_network_action("join", targets);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"], "[Error 316] Failed on 1 of 3 units");
  ASSERT_EQ(r["results"].size(), 3u);
  // Results keep the order of the targets and carry only ip and success; the target's "name" is
  // not echoed.
  EXPECT_EQ(r["results"][0], (Json{{"ip", "127.0.0.1"}, {"success", true}}));
  EXPECT_EQ(r["results"][1]["success"], false);
  // Out of reach reads as a connection that failed, not as a join that did.
  EXPECT_EQ(r["results"][1]["error"].get<std::string>().rfind("[Error 102] Connection error: ", 0), 0u)
      << r.dump();
  EXPECT_EQ(r["results"][2], (Json{{"ip", "127.0.0.1"}, {"success", true}}));
  // Both reachable units were asked for their status before the action, and join goes out as a
  // NETWORK_STEER frame.
  for (ScopedSim* s : {&a, &c}) {
    EXPECT_EQ(types_of((*s)->received()),
              (std::vector<unsigned>{quox::PKT_TYPE_STATUS_REQ, quox::PKT_TYPE_NETWORK_STEER}));
  }

  // All good: leave on both, the same unit twice is acted on twice.
  const Json twice = Json::array({Json{{"ip", "127.0.0.1"}, {"port", a.port()}},
                                  Json{{"ip", "127.0.0.1"}, {"port", a.port()}}});
  // Only unit a is cleared, so its count below covers just the leave call.
  a->clear_received();
  const Json ok = host().config().zigbee_network_action("leave", twice);
  EXPECT_EQ(ok["success"], true) << ok.dump();
  // Targets are not deduplicated: the same unit listed twice gets two leave frames.
  EXPECT_EQ(a->received(quox::PKT_TYPE_NETWORK_LEAVE).size(), 2u);
}

TEST_F(UnitConfigTest, NetworkActionRecoveryAndSilence) {
  ScopedSim connected(options(/*recovery=*/true));
  ScopedSim other(options(/*recovery=*/true));
  // This unit never answers the status query, so the host cannot tell whether it is in recovery.
  ScopedSim mute(options(false, [](auto& k) { k.silent_types = {quox::PKT_TYPE_STATUS_REQ}; }));
  connect(connected);
  const Json r = host().config().zigbee_network_action(
      "join", Json::array({Json{{"ip", "127.0.0.1"}, {"port", connected.port()}},
                           Json{{"ip", "127.0.0.1"}, {"port", other.port()}},
                           Json{{"ip", "127.0.0.1"}, {"port", mute.port()}}}));
  EXPECT_EQ(r["error"], "[Error 316] Failed on 3 of 3 units");
  const std::string recovery = "[Error 307] Network steering is not supported in Recovery Mode";
  EXPECT_EQ(r["results"][0]["error"], recovery);
  EXPECT_EQ(r["results"][1]["error"], recovery);
  // The silent unit fails with 317 and the recovery units fail with 307, so all three count toward
  // "3 of 3".
  EXPECT_EQ(r["results"][2]["error"], "[Error 317] 127.0.0.1 did not report its status");
  // The connected unit is served over the host's connection and nothing is sent;
  // the other one is asked for its status and gets no action.
  EXPECT_TRUE(connected->received().empty());
  // The recovery check for a unit that is not connected comes from its status answer, which is the
  // only frame that unit got.
  EXPECT_EQ(types_of(other->received()), std::vector<unsigned>{quox::PKT_TYPE_STATUS_REQ});
  // The action was never sent to the silent unit.
  EXPECT_TRUE(mute->received(quox::PKT_TYPE_NETWORK_STEER).empty());
}

TEST_F(UnitConfigTest, NetworkActionOnConnectedUnitUsesTheHostConnection) {
  ScopedSim sim;
  connect(sim);
  const size_t before = sim->connections_accepted();
  const Json r = host().config().zigbee_network_action(
      "leave", Json::array({Json{{"ip", "127.0.0.1"}, {"port", sim.port()}}}));
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(types_of(sim->received()), std::vector<unsigned>{quox::PKT_TYPE_NETWORK_LEAVE});
  // No new connection was accepted: the connected unit is served over the host's existing session.
  EXPECT_EQ(sim->connections_accepted(), before);

  sim->with_knobs([](auto& k) { k.silent_types = {quox::PKT_TYPE_NETWORK_LEAVE}; });
  const Json f = host().config().zigbee_network_action(
      "leave", Json::array({Json{{"ip", "127.0.0.1"}, {"port", sim.port()}}}));
  // A missing acknowledgement over the host's own connection is still reported per unit, under
  // 304.
  EXPECT_EQ(f["results"][0]["error"],
            "[Error 304] Trigger leave failed: Device did not acknowledge leave command");
}

// ---- a connection change during an operation ---------------------------------------------------

TEST_F(UnitConfigTest, NoCommandReachesAUnitConnectedAfterTheOperationBegan) {
  ScopedSim first, second;
  connect(first);
  // The gate holds the first unit inside its handling of SET_ROLE, so set_role below stays in
  // flight until release.
  Gate gate(*first, quox::PKT_TYPE_SET_ROLE);
  // set_role runs on another thread because it blocks until the gated unit answers.
  auto pending = std::async(std::launch::async, [&] { return host().config().set_role(1); });
  ASSERT_TRUE(gate.wait_arrived());
  // While the unit holds the command, the page connects another unit.
  const Json c = host().session().connect_bridge("127.0.0.1", second.port());
  ASSERT_TRUE(c["success"].get<bool>()) << c.dump();
  // Frames from the second unit's connection handshake are cleared, so anything the pending
  // operation sends after release shows up here.
  second->clear_received();
  gate.release();

  const Json r = pending.get();
  // When the first unit answers after the switch, the operation fails with 301 instead of
  // reporting success.
  EXPECT_EQ(r["error"].get<std::string>().rfind("[Error 301] Setting role failed: ", 0), 0u)
      << r.dump();
  EXPECT_TRUE(second->received().empty());
  // The refreshed status of the old unit did not replace the new unit's status.
  EXPECT_EQ(host().session().active_status.load()->active_role, quox::ROLE_COORDINATOR);
  // No status refresh was even asked of the first unit after the switch.
  EXPECT_TRUE(first->received(quox::PKT_TYPE_STATUS_REQ).empty());
}

}  // namespace
