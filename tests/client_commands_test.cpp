// The client's commands against a simulated unit: what goes on the wire, how replies
// are judged, and the actions it carries to a peer unit.
#include "quox/client.h"

#include <gtest/gtest.h>

#include "quox/exceptions.h"
#include "support/bytes.h"
#include "support/sim_fixture.h"
#include "support/wait.h"

namespace quox {
namespace {

using namespace std::chrono_literals;
using test::FakePeer;
using test::hex;
using test::ScopedSim;
using test::SimFixture;

// ---------------------------------------------------------------------------
// Commands: what goes on the wire and how replies are judged

class CommandTest : public SimFixture {
 protected:
  // Builds a fresh client for the fixture's unit. The timeout is passed straight to the
  // constructor, and tests shorten it where they expect no answer.
  std::unique_ptr<BridgeClient> client(double timeout = 3.0) {
    return std::make_unique<BridgeClient>("127.0.0.1", port(), timeout);
  }
  // Expects exactly one frame since the last clear. On a mismatch it records a non-fatal failure
  // but still returns the newest frame, or an empty Frame when nothing arrived. The caller's
  // comparison then fails instead of crashing.
  Frame only_frame() {
    auto frames = unit().received();
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? Frame{} : frames.back();
  }
};

// Each bad argument must raise InvalidValueError with its exact message. The count of zero
// accepted connections at the end proves that every check runs before the client connects. A
// 32-character hostname is refused, while the next test accepts 31.
TEST_F(CommandTest, ArgumentChecksRunBeforeAnythingIsSent) {
  auto c = client();
  struct Case {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { c->set_tx_power(31); }, "TX power must be between -30 and +30 dBm"},
      {[&] { c->set_tx_power(-31); }, "TX power must be between -30 and +30 dBm"},
      {[&] { c->set_hostname(std::string(32, 'h')); }, "Hostname must be less than 32 characters"},
      {[&] { c->configure_target(MODE_CLIENT, ""); }, "Invalid IPv4 address: "},
      {[&] { c->configure_target(MODE_CLIENT, "10.0.0.300"); }, "Invalid IPv4 address: 10.0.0.300"},
      {[&] { c->set_config(MODE_SERVER, "nope"); }, "Invalid IPv4 address: nope"},
  };
  for (const Case& k : cases) {
    try {
      k.call();
      // ADD_FAILURE instead of FAIL, so one accepted value does not hide the remaining cases.
      ADD_FAILURE() << "accepted: " << k.message;
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
  // Any bad address stops set_network_config, whichever it is.
  for (int bad = 0; bad < 4; ++bad) {
    // The array is rebuilt on every pass, so only position bad holds the bad address. Positions
    // follow the argument order: address, netmask, gateway, DNS.
    std::optional<std::string> a[4] = {"10.0.0.2", "255.255.255.0", "10.0.0.1", "10.0.0.1"};
    a[bad] = "300.1.1.1";
    try {
      c->set_network_config(IP_MODE_STATIC, a[0], a[1], a[2], a[3]);
      ADD_FAILURE() << "accepted a bad address at " << bad;
    } catch (const InvalidValueError& e) {
      // rfind with position 0 checks only that the message starts with this prefix. The address
      // that follows it is not pinned.
      EXPECT_EQ(std::string(e.what()).rfind(
                    "Invalid IPv4 address format in network configuration: ", 0),
                0u)
          << e.what();
    }
  }
  EXPECT_EQ(unit().connections_accepted(), 0u);
}

TEST_F(CommandTest, LimitsThemselvesAreAccepted) {
  auto c = client();
  // The bounds -30 and +30 themselves are in range, since the check above refuses only 31 and -31.
  EXPECT_TRUE(c->set_tx_power(-30));
  EXPECT_TRUE(c->set_tx_power(30));
  EXPECT_TRUE(c->set_hostname(std::string(31, 'h')));
  // 31 characters of two bytes each: 62 bytes, still within the limit.
  std::string accented;
  for (int i = 0; i < 31; ++i) accented += "\xC3\xA9";
  EXPECT_TRUE(c->set_hostname(accented));
  // The unit stores the hostname byte for byte, so the client sent the multi-byte text unchanged.
  EXPECT_EQ(unit().status().hostname(), accented);
  // Four calls and four frames, so each setting went out as exactly one frame.
  EXPECT_EQ(unit().received().size(), 4u);
}

// Each call must produce one frame whose type and payload equal the expected ones byte for byte.
// Some calls send an empty payload.
TEST_F(CommandTest, RequestPayloads) {
  auto c = client();
  struct Case {
    std::function<void()> call;
    Frame frame;
  } cases[] = {
      {[&] { c->get_telemetry(); }, {PKT_TYPE_TELEMETRY_REQ, ""}},
      {[&] { c->get_telemetry(true); }, {PKT_TYPE_TELEMETRY_REQ, hex({0x08, 0x01})}},
      {[&] { c->set_tx_power(20); }, {PKT_TYPE_SET_TX_POWER, hex({0x08, 0x28})}},
      {[&] { c->set_tx_power(-1); }, {PKT_TYPE_SET_TX_POWER, hex({0x08, 0x01})}},
      {[&] { c->set_role(ROLE_COORDINATOR); }, {PKT_TYPE_SET_ROLE, ""}},
      {[&] { c->set_role(7); }, {PKT_TYPE_SET_ROLE, hex({0x08, 0x07})}},  // no range check
      {[&] { c->network_steer(); }, {PKT_TYPE_NETWORK_STEER, hex({0x08, 0x01})}},
      {[&] { c->network_leave(); }, {PKT_TYPE_NETWORK_LEAVE, hex({0x08, 0x02})}},
      {[&] { c->reset_nvram(); }, {PKT_TYPE_RESET_NVRAM, hex({0x08, 0x03})}},
      {[&] { c->reset_target(); }, {PKT_TYPE_RESET_TARGET, hex({0x08, 0x04})}},
      // auto_discover: exactly reset_target; the bad address is not even read.
      {[&] { c->set_config(MODE_SERVER, "not an address", 1, 2, true); },
       {PKT_TYPE_RESET_TARGET, hex({0x08, 0x04})}},
      // Without an address: four zero bytes and port 6601.
      {[&] { c->configure_target(MODE_CLIENT); },
       {PKT_TYPE_CONFIG_TARGET, hex({0x08, 0x01, 0x12, 0x04, 0, 0, 0, 0, 0x18, 0xC9, 0x33})}},
      {[&] { c->set_config(MODE_SERVER, "10.1", 7000, 5); },
       {PKT_TYPE_CONFIG_TARGET,
        hex({0x12, 0x04, 0x0A, 0, 0, 1, 0x18, 0xD8, 0x36, 0x20, 0x05})}},
      {[&] { c->ping(); }, {PKT_TYPE_BOOT_PING, ""}},
  };
  for (const Case& k : cases) {
    // Clearing first means only_frame sees only this call's frame.
    unit().clear_received();
    k.call();
    // The unit reads on its own thread, so the test waits for the frame. ASSERT stops at the first
    // case that never arrives, instead of letting only_frame report a misleading count.
    ASSERT_TRUE(unit().wait_received(1, 5.0));
    EXPECT_EQ(only_frame(), k.frame) << "type " << int(k.frame.type);
  }
}

// Even in DHCP mode the request carries the address block, with four zero bytes in each field and
// an empty hostname. The static form then shows that a missing DNS also goes out as zeros. The
// three booleans map, in order, to TLS, authentication and raw MAC.
TEST_F(CommandTest, NetworkConfigAlwaysCarriesTheAddressBlock) {
  auto c = client();
  ASSERT_TRUE(c->set_network_config(IP_MODE_DHCP));
  SetNetworkConfigRequest req;
  ASSERT_TRUE(req.ParseFromString(only_frame().payload));
  ASSERT_TRUE(req.has_ipv4());
  const Bytes zero(4, '\0');
  EXPECT_EQ(req.ipv4().ip(), zero);
  EXPECT_EQ(req.ipv4().netmask(), zero);
  EXPECT_EQ(req.ipv4().gateway(), zero);
  EXPECT_EQ(req.ipv4().dns(), zero);
  EXPECT_EQ(req.hostname(), "");
  EXPECT_EQ(req.ip_mode(), IP_MODE_DHCP);

  // Clears the first request, so only_frame sees just the static one. ParseFromString clears req
  // before parsing it again.
  unit().clear_received();
  ASSERT_TRUE(c->set_network_config(IP_MODE_STATIC, "192.168.1.10", "255.255.255.0",
                                    "192.168.1.1", std::nullopt, true, false, true, "lab-unit"));
  ASSERT_TRUE(req.ParseFromString(only_frame().payload));
  EXPECT_EQ(req.ipv4().ip(), hex({192, 168, 1, 10}));
  EXPECT_EQ(req.ipv4().dns(), zero);
  EXPECT_TRUE(req.tls_enabled());
  EXPECT_FALSE(req.auth_enabled());
  EXPECT_TRUE(req.rawmac_enabled());
  // The unit applied it: the next status and configuration show it.
  auto status = c->get_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->ip_mode, IP_MODE_STATIC);
  EXPECT_EQ(status->hostname, "lab-unit");
  EXPECT_EQ(status->gateway, "192.168.1.1");
  auto config = c->get_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->static_ip, "192.168.1.10");
  EXPECT_TRUE(config->tls_enabled);
}

TEST_F(CommandTest, PresenceAndStatusJudging) {
  // The unit acknowledges every command with STATUS_ERR_APPLY. The status-judged commands report
  // this as status 3 in their messages.
  unit().with_knobs([](sim::Knobs& k) { k.ack_status = STATUS_ERR_APPLY; });
  auto c = client();
  // Presence-judged commands accept any acknowledgement.
  EXPECT_TRUE(c->set_role(ROLE_ROUTER));
  EXPECT_TRUE(c->set_tx_power(1));
  EXPECT_TRUE(c->configure_target(MODE_SERVER));
  EXPECT_TRUE(c->network_steer());
  EXPECT_TRUE(c->network_leave());
  EXPECT_TRUE(c->reset_target());
  EXPECT_TRUE(c->reset_nvram());
  // Status-judged commands read the code.
  struct Case {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { c->restart(); }, "Restart rejected (status 3)"},
      {[&] { c->set_hostname("x"); }, "Set hostname rejected (status 3)"},
      {[&] { c->set_network_config(IP_MODE_DHCP); }, "Network configuration rejected (status 3)"},
  };
  for (const Case& k : cases) {
    try {
      k.call();
      ADD_FAILURE() << "accepted: " << k.message;
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
  // The rejected restart must not have restarted the simulated unit.
  EXPECT_EQ(unit().restarts(), 0u);
}

TEST_F(CommandTest, UndecodableRepliesRaiseDecodeErrorsOnlyWhereDecoded) {
  unit().with_knobs([](sim::Knobs& k) {
    // The unit answers each listed type with a reply that cannot be decoded.
    k.garbage_types = {PKT_TYPE_STATUS_REQ,     PKT_TYPE_GET_CONFIG, PKT_TYPE_TELEMETRY_REQ,
                       PKT_TYPE_SET_ROLE,       PKT_TYPE_SET_HOSTNAME, PKT_TYPE_REBOOT,
                       PKT_TYPE_RF_SCAN_REQ,    PKT_TYPE_GPIO_DIAG_REQ};
    // A restart downtime of zero lets the restart at the end of the test finish at once.
    k.restart_downtime = 0;
  });
  auto c = client();
  EXPECT_THROW(c->get_status(), DecodeError);
  EXPECT_THROW(c->get_config(), DecodeError);
  EXPECT_THROW(c->get_telemetry(), DecodeError);
  // set_role only checks that an answer arrived, so a garbage reply still counts as success.
  EXPECT_TRUE(c->set_role(ROLE_ROUTER));  // presence: never decoded
  EXPECT_THROW(c->set_hostname("x"), DecodeError);
  EXPECT_THROW(c->scan_beacons(), DecodeError);
  EXPECT_THROW(c->diagnose_gpio(), DecodeError);
  EXPECT_THROW(c->steer_peer(), DecodeError);  // its status query
  EXPECT_THROW(c->restart(), DecodeError);  // last: the unit does restart
}

// Each setting must show in the unit's next status and configuration. reset_target clears the
// target. Leave and steer toggle joined. reset_nvram brings TX power back to 20, the default seen
// in client_test, and clears the target.
TEST_F(CommandTest, SettingsShowInTheNextStatusAndConfiguration) {
  auto c = client();
  ASSERT_TRUE(c->set_role(ROLE_ROUTER));
  ASSERT_TRUE(c->set_tx_power(-7));
  ASSERT_TRUE(c->set_config(MODE_SERVER, "192.168.5.9", 6700));
  auto status = c->get_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->active_role, ROLE_ROUTER);
  EXPECT_EQ(status->tx_power_dbm, -7);
  EXPECT_EQ(status->bridge_mode, MODE_SERVER);
  EXPECT_TRUE(status->target_configured);
  auto config = c->get_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->target_ip, "192.168.5.9");
  EXPECT_EQ(config->target_port, 6700u);

  ASSERT_TRUE(c->reset_target());
  EXPECT_FALSE(c->get_status()->target_configured);
  EXPECT_EQ(c->get_config()->target_ip, std::nullopt);

  ASSERT_TRUE(c->network_leave());
  EXPECT_FALSE(c->get_status()->joined);
  ASSERT_TRUE(c->network_steer());
  EXPECT_TRUE(c->get_status()->joined);

  ASSERT_TRUE(c->reset_nvram());
  config = c->get_config();
  EXPECT_EQ(config->tx_power_dbm, 20);
  EXPECT_EQ(config->target_ip, std::nullopt);
}

TEST_F(CommandTest, DiagnosticsReturnTheUnitsMessages) {
  auto c = client();
  // The simulated unit answers with a single beacon. The request is then parsed back from the
  // recorded frame, to check that the channel mask and duration exponent were carried.
  auto beacons = c->scan_beacons(0x07FFF800, 3, 1);
  ASSERT_EQ(beacons.size(), 1u);
  EXPECT_EQ(beacons[0].pan_id(), 0x1A2Bu);
  RfScanRequest sent;
  ASSERT_TRUE(sent.ParseFromString(unit().received(PKT_TYPE_RF_SCAN_REQ).at(0).payload));
  EXPECT_EQ(sent.channel_mask(), 0x07FFF800u);
  EXPECT_EQ(sent.duration_exponent(), 3u);

  // diagnose_gpio with no arguments asks to read the button and not to reset its latch, as the
  // parsed request shows.
  auto gpio = c->diagnose_gpio();
  EXPECT_EQ(gpio.led_mask(), 0xFFFFFFFFu);
  GpioDiagRequest g;
  ASSERT_TRUE(g.ParseFromString(unit().received(PKT_TYPE_GPIO_DIAG_REQ).at(0).payload));
  EXPECT_TRUE(g.read_button());
  EXPECT_FALSE(g.reset_button_latch());
}

TEST_F(CommandTest, RestartAcknowledgesThenTheUnitComesBackWithSoftwareBoot) {
  // The downtime is long enough that the test ends it itself with end_restart_downtime.
  unit().with_knobs([](sim::Knobs& k) { k.restart_downtime = 600; });
  auto c = client();
  ASSERT_TRUE(c->restart());
  // Waits until the unit is down and the client has noticed the closed connection.
  ASSERT_TRUE(test::wait_until([&] { return !unit().is_up() && !c->is_connected(); }));
  // While away the unit refuses connections.
  EXPECT_THROW(c->get_status(), NetworkError);
  unit().end_restart_downtime();
  ASSERT_TRUE(unit().wait_up(5.0));
  // Once the unit is back up, the client reconnects on its own. The unit reports a software boot,
  // showing that the restart happened.
  auto status = c->get_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->boot_reason, BOOT_REASON_SOFTWARE);
  EXPECT_EQ(unit().restarts(), 1u);
}

// ---------------------------------------------------------------------------
// Tunnel peer

class PeerActionTest : public CommandTest {
 protected:
  // Overrides the fixture's options so the simulated unit reports a tunnel peer at 10.0.0.7.
  sim::UnitOptions unit_options() override {
    sim::UnitOptions o;
    o.peer_ip = hex({10, 0, 0, 7});
    return o;
  }
};

// Each peer action returns the peer's address as text. The unit records the action with its packet
// type, action code and target bytes. The unit itself stays joined, showing that the reset went to
// the peer and not to the unit.
TEST_F(PeerActionTest, ActionsCarryThePeersAddress) {
  auto c = client();
  EXPECT_EQ(c->steer_peer(), "10.0.0.7");
  EXPECT_EQ(c->reset_peer_nvram(), "10.0.0.7");
  const auto actions = unit().peer_actions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].type, PKT_TYPE_NETWORK_STEER);
  EXPECT_EQ(actions[0].action, ACTION_STEER);
  EXPECT_EQ(actions[0].target_ip, hex({10, 0, 0, 7}));
  EXPECT_EQ(actions[1].type, PKT_TYPE_RESET_NVRAM);
  EXPECT_EQ(actions[1].action, ACTION_RESET_NVRAM);
  // The unit's own configuration was not reset.
  EXPECT_TRUE(unit().status().joined());
  // The unit-addressed forms carry no target.
  unit().clear_received();
  // The plain network_steer request leaves target_ip empty. The target field is what tells the
  // unit that an action is meant for the peer.
  ASSERT_TRUE(c->network_steer());
  NetworkActionRequest req;
  ASSERT_TRUE(req.ParseFromString(only_frame().payload));
  EXPECT_TRUE(req.target_ip().empty());
}

TEST_F(PeerActionTest, RejectionNamesThePeer) {
  // With STATUS_ERR_FLASH, the rejection message names the peer's address and status 2.
  unit().with_knobs([](sim::Knobs& k) { k.ack_status = STATUS_ERR_FLASH; });
  auto c = client();
  try {
    c->reset_peer_nvram();
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()), "Factory reset for tunnel peer 10.0.0.7 rejected (status 2)");
  }
}

TEST_F(PeerActionTest, MissingAcknowledgementOfThePeerAction) {
  // The unit drops the connection on receiving the steer. The peer action's message names the
  // action as "Steer", not "steer command" as network_steer's message does.
  unit().with_knobs([](sim::Knobs& k) { k.close_types = {PKT_TYPE_NETWORK_STEER}; });
  auto c = client();
  try {
    c->steer_peer();
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()), "Device did not acknowledge Steer");
  }
}

// Three cases must each refuse to act: no peer, a peer address of all zero bytes, and a protocol
// version older than 0.9.4 even when a peer is present. In each, both calls send only their status
// query, so the unit sees exactly two status requests.
TEST(PeerActionGuards, NothingBeyondTheStatusQueryWithoutAPeer) {
  const std::string no_peer =
      "No tunnel peer is connected, or the firmware is older than protocol 0.9.4; ";
  struct Case {
    std::optional<Bytes> peer;
    uint32_t proto_version;
  } cases[] = {
      {std::nullopt, 0x000905},
      {hex({0, 0, 0, 0}), 0x000905},
      {hex({10, 0, 0, 7}), 0x000903},  // older firmware does not report its peer
  };
  for (const Case& k : cases) {
    sim::UnitOptions o;
    o.peer_ip = k.peer;
    o.identity.proto_version = k.proto_version;
    // A fresh simulated unit for each case, so the frame count starts from zero.
    ScopedSim sim(o);
    BridgeClient c("127.0.0.1", sim.port(), 3.0);
    try {
      c.steer_peer();
      ADD_FAILURE() << "steered";
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()), no_peer + "Steer not sent");
    }
    try {
      c.reset_peer_nvram();
      ADD_FAILURE() << "reset";
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()), no_peer + "Factory reset not sent");
    }
    const auto frames = sim->received();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, PKT_TYPE_STATUS_REQ);
    EXPECT_EQ(frames[1].type, PKT_TYPE_STATUS_REQ);
  }
}

TEST(PeerActionGuards, NoStatusMeansNoAction) {
  sim::UnitOptions o;
  o.peer_ip = hex({10, 0, 0, 7});
  // The unit drops the connection on any status request. Without a status the client cannot know
  // the peer, so steer_peer reports that and sends nothing.
  o.knobs.close_types = {PKT_TYPE_STATUS_REQ};
  ScopedSim sim(o);
  BridgeClient c("127.0.0.1", sim.port(), 3.0);
  try {
    c.steer_peer();
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()), "Device did not report its status; Steer not sent");
  }
  // Confirms that no peer action reached the unit.
  EXPECT_TRUE(sim->peer_actions().empty());
}

}  // namespace
}  // namespace quox
