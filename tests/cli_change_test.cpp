// The command line's changing commands: set, reset, join and leave, restart, backup and
// restore, and the questions each asks before a risky step.
#include "support/cli_run.h"

namespace quox {
namespace {

using namespace cli;

TEST_F(CliTest, SetShowsWhatChangedAndAsksBeforeRiskyChanges) {
  // hostname and tx-power count as safe: they are applied at once, and each is shown as key:
  // before -> after, without a [y/N] question.
  const Outcome plain = cli({"set", target(), "hostname=lab-bridge", "tx-power=-5"});
  ASSERT_EQ(plain.status, 0) << plain;
  EXPECT_NE(plain.out.find("hostname: quox-0001 -> lab-bridge"), std::string::npos) << plain;
  EXPECT_NE(plain.out.find("tx-power:"), std::string::npos) << plain;
  EXPECT_NE(plain.out.find("-> -5 dBm"), std::string::npos) << plain;
  EXPECT_EQ(unit().status().hostname(), "lab-bridge");
  EXPECT_EQ(plain.err.find("[y/N]"), std::string::npos) << "no question for safe keys";

  // role changes the Zigbee network: asked on a terminal, and only --yes does it
  // without one (an answer piped in is no answer).
  struct Case {
    // Whether the run has a terminal to ask on (cli_on_terminal) or only piped input (cli).
    bool terminal;
    std::vector<std::string> extra;
    // Text given on input; without a terminal even "y\n" is not taken as consent.
    std::string answer;
    int status;
    int role_after;
  };
  // Only a terminal answered "y" or --yes changes the role; a pipe, empty or not, and a terminal
  // answer of "n" exit 1 with the unit left as coordinator.
  const std::vector<Case> cases = {
      {false, {}, "", 1, ROLE_COORDINATOR},
      {false, {}, "y\n", 1, ROLE_COORDINATOR},
      {true, {}, "n", 1, ROLE_COORDINATOR},
      {true, {}, "y", 0, ROLE_ROUTER},
      {false, {"--yes"}, "", 0, ROLE_ROUTER},
  };
  for (const auto& c : cases) {
    // Each case starts from a coordinator, so a case that changed the role does not change what
    // the next one sees.
    unit().with_state([](sim::UnitState& s) { s.status.set_active_role(ROLE_COORDINATOR); s.config.set_role(ROLE_COORDINATOR); });
    std::vector<std::string> args = {"set", target(), "role=router"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // NO_COLOR keeps colour codes out of the terminal output the checks search.
    const Outcome r = c.terminal ? cli_on_terminal(args, {{"NO_COLOR", "1"}}, c.answer) : cli(args, c.answer);
    const std::string shown = r.out + r.err;
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(unit().status().active_role(), c.role_after) << r;
    if (c.extra.empty()) {
      // The question names the unit and what it loses.
      EXPECT_NE(shown.find("Change role of lab-bridge (" + target() + ")?"), std::string::npos) << r;
      EXPECT_NE(shown.find("gives up the Zigbee network it coordinates"), std::string::npos) << r;
    }
    // The "add --yes" hint appears exactly when there is no terminal and no --yes.
    EXPECT_EQ(shown.find("add --yes") != std::string::npos, !c.terminal && c.extra.empty()) << r;
    if (c.status == 1) {
      EXPECT_NE(shown.find("nothing was changed"), std::string::npos) << r;
    }
  }

  // A static address with a /16 prefix and a gateway give two changes; the first is the ip change.
  const Outcome json = cli({"--json", "--yes", "set", target(), "ip", "static", "10.9.8.7/16", "gw=10.9.0.1"});
  ASSERT_EQ(json.status, 0) << json;
  const Json doc = json.json();
  ASSERT_EQ(doc["changes"].size(), 2u) << doc.dump();
  EXPECT_EQ(doc["changes"][0]["key"], "ip");
  EXPECT_EQ(doc["changes"][0]["after"], "10.9.8.7/16");
  // The new address moves the unit away from this connection, so the ip change is reported as
  // sent, not read back.
  EXPECT_EQ(doc["changes"][0]["read_back"], false) << "the unit answers elsewhere now: what was sent, not seen";
  const Outcome config = cli({"config", target(), "--json"});
  ASSERT_EQ(config.status, 0) << config;
  EXPECT_EQ(config.json()["config"]["static_netmask"], "255.255.0.0") << "the prefix goes as a netmask";
  EXPECT_EQ(config.json()["config"]["static_gateway"], "10.9.0.1");
}

TEST_F(CliTest, FactoryResetAsksFirstUnlessYes) {
  // A hostname set beforehand; the reset is refused on "no\n" and no RESET_NVRAM frame reaches the
  // unit.
  unit().with_state([](sim::UnitState& s) { s.config.set_hostname("kept"); });
  const Outcome refused = cli({"factory-reset", target()}, "no\n");
  EXPECT_EQ(refused.status, 1) << refused;
  EXPECT_TRUE(unit().received(PKT_TYPE_RESET_NVRAM).empty()) << refused;

  const Outcome done = cli({"factory-reset", target(), "--yes"});
  EXPECT_EQ(done.status, 0) << done;
  EXPECT_NE(done.out.find("reset to factory settings"), std::string::npos) << done;
  EXPECT_EQ(unit().received(PKT_TYPE_RESET_NVRAM).size(), 1u);
}

TEST_F(CliTest, JoinAndLeaveReportOneLinePerUnit) {
  // closed_port is a port nothing listens on, so this address never answers.
  const std::string gone = "127.0.0.1:" + std::to_string(closed_port());
  // One unit joins and the other fails: one output line each, exit status 1, and Error 316
  // counting the failures out of all units.
  const Outcome r = cli({"join", target(), gone});
  EXPECT_EQ(r.status, 1) << r;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r;
  EXPECT_EQ(lines[0], target() + ": joining permitted");
  EXPECT_EQ(lines[1].rfind(gone + ": failed: [Error 102] Connection error: ", 0), 0u) << lines[1];
  EXPECT_NE(r.err.find("[Error 316] Failed on 1 of 2 units"), std::string::npos) << r;

  const Outcome json = cli({"leave", target(), "--json", "--yes"});
  ASSERT_EQ(json.status, 0) << json;
  const Json doc = json.json();
  EXPECT_EQ(doc["action"], "leave");
  ASSERT_EQ(doc["results"].size(), 1u);
  EXPECT_EQ(doc["results"][0]["success"], true);
}

TEST_F(CliTest, LeaveAsksNamingTheUnitAndWhatItLosesAndNeedsYesWithoutATerminal) {
  const std::string question = "Make quox-0001 (" + target() + ") leave its Zigbee network?";
  // Piped "y" is no consent: the question and the reason go to err, out stays empty and no
  // NETWORK_LEAVE is sent.
  const Outcome piped = cli({"leave", target()}, "y\n");
  EXPECT_EQ(piped.status, 1) << piped;
  EXPECT_NE(piped.err.find(question), std::string::npos) << piped;
  EXPECT_NE(piped.err.find("it is the coordinator: the Zigbee network it formed ends"), std::string::npos) << piped;
  EXPECT_NE(piped.err.find("add --yes"), std::string::npos) << piped;
  EXPECT_TRUE(piped.out.empty()) << "no line claims the unit left: " << piped;
  EXPECT_TRUE(unit().received(PKT_TYPE_NETWORK_LEAVE).empty());

  const Outcome declined = cli_on_terminal({"leave", target()}, {}, "n");
  EXPECT_EQ(declined.status, 1) << declined;
  EXPECT_TRUE(unit().received(PKT_TYPE_NETWORK_LEAVE).empty());

  // On a terminal the question is printed on out, together with the result line.
  const Outcome agreed = cli_on_terminal({"leave", target()}, {{"NO_COLOR", "1"}}, "y");
  EXPECT_EQ(agreed.status, 0) << agreed;
  EXPECT_NE(agreed.out.find(question), std::string::npos) << agreed;
  EXPECT_NE(agreed.out.find(target() + ": left the network"), std::string::npos) << agreed;
  EXPECT_EQ(unit().received(PKT_TYPE_NETWORK_LEAVE).size(), 1u);

  // Several units: each one named; one that does not answer is named by its address.
  const std::string gone = "127.0.0.1:" + std::to_string(closed_port());
  // With two units, one of them unreachable, a single question covers both, the silent one is
  // named by its address, and nothing is sent without consent.
  const Outcome two = cli({"leave", target(), gone});
  EXPECT_EQ(two.status, 1) << two;
  EXPECT_NE(two.err.find("Make these 2 units leave their Zigbee network?"), std::string::npos) << two;
  EXPECT_NE(two.err.find(gone + ": it does not answer now"), std::string::npos) << two;
  // The one NETWORK_LEAVE counted is from the agreed run above.
  EXPECT_EQ(unit().received(PKT_TYPE_NETWORK_LEAVE).size(), 1u) << "nothing more was sent";
}

TEST_F(CliTest, TxPowerAboveTwentyDbmAsksAndRefusesWithoutATerminal) {
  // 25 dBm is above the 20 dBm threshold, so it is asked for, and without a terminal it is refused
  // with nothing sent.
  const Outcome piped = cli({"set", target(), "tx-power=25"});
  EXPECT_EQ(piped.status, 1) << piped;
  EXPECT_NE(piped.err.find("Change tx-power of quox-0001 (" + target() + ")?"), std::string::npos) << piped;
  EXPECT_NE(piped.err.find("25 dBm is above 20 dBm, more than most countries allow"), std::string::npos) << piped;
  EXPECT_TRUE(piped.out.empty()) << piped;
  EXPECT_TRUE(unit().received(PKT_TYPE_SET_TX_POWER).empty()) << piped;

  const Outcome agreed = cli_on_terminal({"set", target(), "tx-power=25"}, {{"NO_COLOR", "1"}}, "y");
  EXPECT_EQ(agreed.status, 0) << agreed;
  EXPECT_NE(agreed.out.find("-> 25 dBm"), std::string::npos) << agreed;

  // 20 dBm is asked of nobody; --yes goes ahead and still says what it did.
  const Outcome twenty = cli({"set", target(), "tx-power=20"});
  EXPECT_EQ(twenty.status, 0) << twenty;
  EXPECT_EQ(twenty.err.find("dBm is above"), std::string::npos) << twenty;
  // A leading + is accepted; with --yes the warning still goes to err and the change is made and
  // shown.
  const Outcome yes = cli({"set", target(), "tx-power=+30", "--yes"});
  EXPECT_EQ(yes.status, 0) << yes;
  EXPECT_NE(yes.err.find("30 dBm is above 20 dBm"), std::string::npos) << yes;
  EXPECT_NE(yes.out.find("tx-power: 20 dBm -> 30 dBm"), std::string::npos) << yes;
}

TEST_F(CliTest, ANewAddressKeepsTheUnitsGatewayOnlyWhereItSuitsTheNewSubnet) {
  unit().with_state([](sim::UnitState& s) {
    s.config.set_ip_mode(IP_MODE_STATIC);
    s.config.mutable_static_ipv4()->set_ip(std::string("\x0A\x09\x00\x05", 4));
    s.config.mutable_static_ipv4()->set_netmask(std::string("\xFF\xFF\x00\x00", 4));
    s.config.mutable_static_ipv4()->set_gateway(std::string("\x0A\x09\x00\x01", 4));
  });
  // Only ip is given, so the present gateway would be kept; because it does not fit the new subnet
  // the command exits 2 and sends no SET_NET_CONFIG, even with --yes.
  const Outcome r = cli({"--yes", "set", target(), "ip=192.168.7.20/24"});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_NE(r.err.find("gw: 10.9.0.1 is not an address inside the unit's subnet 192.168.7.0/24 (the unit's present gw; "
                       "give gw=ADDR)"),
            std::string::npos)
      << r;
  EXPECT_TRUE(unit().received(PKT_TYPE_SET_NET_CONFIG).empty()) << r;
}

TEST_F(CliTest, RestartWaitsForTheUnitToComeBack) {
  // With --wait the command returns after the unit comes back, and reports the firmware version it
  // then shows.
  const Outcome r = cli({"restart", target(), "--wait", "--json"});
  ASSERT_EQ(r.status, 0) << r;
  const Json doc = r.json();
  EXPECT_EQ(doc["restarted"], true);
  EXPECT_EQ(doc["firmware_version"], "1.2.0");
  EXPECT_EQ(unit().restarts(), 1u);
}

TEST_F(CliTest, BackupThenChangeThenRestoreBringsTheSettingsBack) {
  const std::string file = (home_.path() / "unit.json").string();
  // -o writes the backup as a JSON file at the given path.
  const Outcome saved = cli({"backup", target(), "-o", file});
  ASSERT_EQ(saved.status, 0) << saved;
  EXPECT_NE(saved.out.find("Saved the settings of quox-0001"), std::string::npos) << saved;
  const Json backup = Json::parse(std::ifstream(file));
  EXPECT_EQ(backup["format"], "quox-config-backup");

  // Three settings are changed, so the restore below has three differences to undo.
  ASSERT_EQ(cli({"--yes", "set", target(), "hostname=changed", "tx-power=-3", "role=router"}).status, 0);
  // --dry-run prints the changes with their values before and after and writes nothing.
  const Outcome dry = cli({"restore", target(), file, "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry;
  EXPECT_NE(dry.out.find("hostname: changed -> quox-0001"), std::string::npos) << dry;
  EXPECT_NE(dry.out.find("role: ROUTER -> COORDINATOR"), std::string::npos) << dry;
  EXPECT_EQ(unit().status().hostname(), "changed") << "a dry run changes nothing";

  // Without a terminal to ask on, nothing is written (a typed answer on a pipe
  // is no answer); with --yes it is done.
  const Outcome refused = cli({"restore", target(), file}, "y\n");
  EXPECT_EQ(refused.status, 1) << refused;
  EXPECT_NE(refused.out.find("Would change on changed (127.0.0.1:"), std::string::npos) << refused;
  EXPECT_NE(refused.err.find("nothing was changed"), std::string::npos) << refused;
  EXPECT_NE(refused.err.find("without a terminal: add --yes"), std::string::npos) << refused;
  EXPECT_EQ(unit().status().hostname(), "changed");
  const Outcome done = cli({"--json", "--yes", "restore", target(), file});
  ASSERT_EQ(done.status, 0) << done;
  EXPECT_EQ(done.json()["changes"].size(), 3u) << done;
  EXPECT_EQ(unit().status().hostname(), "quox-0001");
  EXPECT_EQ(unit().status().active_role(), ROLE_COORDINATOR);
  // Once the settings match the file, a restore has nothing to change and exits 0.
  const Outcome again = cli({"restore", target(), file});
  ASSERT_EQ(again.status, 0) << again;
  EXPECT_NE(again.out.find("nothing to restore"), std::string::npos) << again;
}

TEST_F(CliTest, RestoreRefusesBadFilesWithTheHostsErrorAndAnotherModelUnlessInsisted) {
  const std::string good = (home_.path() / "good.json").string();
  ASSERT_EQ(cli({"backup", target(), "-o", good}).status, 0);
  const Json backup = Json::parse(std::ifstream(good));
  auto write = [&](const std::string& name, const std::string& text) {
    const auto path = (home_.path() / name).string();
    std::ofstream(path) << text;
    return path;
  };
  // Each copy breaks one rule: a newer version, another format name, a power out of range, another
  // model.
  Json newer = backup, wrong_format = backup, out_of_range = backup, other_model = backup;
  newer["version"] = 99;
  wrong_format["format"] = "something-else";
  out_of_range["settings"]["tx_power_dbm"] = 99;
  other_model["unit"]["model"] = "Another model";
  other_model["settings"]["hostname"] = "from-other";
  struct Case {
    std::string file, error;
  };
  const std::vector<Case> cases = {
      {write("text.json", "not json at all"), "[Error 601] Backup file is not JSON"},
      {write("format.json", wrong_format.dump()), "[Error 601] Not a QUOX Config backup file"},
      {write("newer.json", newer.dump()), "[Error 602]"},
      {write("range.json", out_of_range.dump()), "[Error 603] Backup file has an invalid value for 'tx_power_dbm'"},
  };
  for (const auto& c : cases) {
    // Even with --yes each bad file exits 1, showing the host's own error text.
    const Outcome r = cli({"--yes", "restore", target(), c.file});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r;
  }
  // A file that cannot be read exits 2, apart from the 1 of a refused restore.
  const Outcome missing = cli({"restore", target(), "/no/such/backup.json"});
  EXPECT_EQ(missing.status, 2) << missing;

  const std::string other = write("other.json", other_model.dump());
  // Another model is refused with Error 604 unless --force is given, and nothing is written.
  const Outcome asked = cli({"restore", target(), other}, "no\n");
  EXPECT_EQ(asked.status, 1) << asked;
  EXPECT_NE(asked.err.find("[Error 604]"), std::string::npos) << asked;
  EXPECT_EQ(unit().status().hostname(), "quox-0001") << "nothing was written so far";
  // --force settles the model only: the settings themselves still need a yes.
  const Outcome unconfirmed = cli({"restore", target(), other, "--force"});
  EXPECT_EQ(unconfirmed.status, 1) << unconfirmed;
  EXPECT_EQ(unit().status().hostname(), "quox-0001") << unconfirmed;
  // --force and --yes together apply the other model's settings.
  const Outcome forced = cli({"restore", target(), other, "--force", "--yes"});
  EXPECT_EQ(forced.status, 0) << forced;
  EXPECT_EQ(unit().status().hostname(), "from-other");
}

// Another unit's backup (other MAC, other name) run from a script: the output
// names whose backup it is and what would change, and nothing reaches the unit.

TEST_F(CliTest, RestoreOfAnotherUnitsBackupWithoutATerminalChangesNothing) {
  const std::string file = (home_.path() / "other-unit.json").string();
  ASSERT_EQ(cli({"backup", target(), "-o", file}).status, 0);
  // The unit's own backup, edited to carry another MAC and hostname and a different transmit
  // power.
  Json backup = Json::parse(std::ifstream(file));
  backup["unit"]["mac"] = "02:00:00:00:99:01";
  backup["unit"]["hostname"] = "lab-7";
  backup["settings"]["hostname"] = "lab-7";
  backup["settings"]["tx_power_dbm"] = 4;
  std::ofstream(file) << backup.dump();

  // Piped and without --yes: the plan is printed with a line naming whose backup it is, and the
  // unit keeps its hostname and power.
  const Outcome r = cli({"restore", target(), file});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.out.find("Would change on quox-0001 (127.0.0.1:"), std::string::npos) << r;
  EXPECT_NE(r.out.find("hostname: quox-0001 -> lab-7"), std::string::npos) << r;
  EXPECT_NE(r.out.find("another unit: lab-7 (MAC 02:00:00:00:99:01)"), std::string::npos) << r;
  EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r;
  EXPECT_EQ(unit().status().hostname(), "quox-0001");
  EXPECT_NE(unit().status().tx_power_dbm(), 4) << "the transmit power stays too";

  // The other-unit warning does not block --yes; it appears in the JSON as warnings.other_unit.
  const Outcome json = cli({"--json", "--yes", "restore", target(), file});
  ASSERT_EQ(json.status, 0) << json;
  EXPECT_EQ(json.json()["warnings"]["other_unit"], true) << json;
  EXPECT_EQ(unit().status().hostname(), "lab-7");
}

TEST(CliReachTest, AnAddressOutsideThisComputersNetworksIsAskedFirst) {
  // Skipped where network namespaces cannot be made; the reason is shown.
  if (auto why = test::NetNs::unavailable_reason()) GTEST_SKIP() << "network namespace tests skipped: " << *why;
  // This computer's one network is 10.81.0.0/24; the unit answers on its loopback.
  test::NetNs host("clireach"), lan("clireachl");
  host.link("vr0", "10.81.0.1/24", lan, "vs0", "10.81.0.2/24");
  // The simulated unit is created inside the host namespace, so it answers on that namespace's
  // loopback.
  auto unit = host.within([] { return std::make_unique<test::ScopedSim>(); });
  test::TempDir home("quox-cli-reach");
  // XDG_CONFIG_HOME points at a temporary directory so the run does not read or write the user's
  // own settings.
  const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", home.path().string()}, {"TERM", "xterm"}, {"NO_COLOR", "1"}};
  const std::string target = "127.0.0.1:" + std::to_string(unit->port());
  const std::vector<std::string> away = {"set", target, "ip=192.168.5.50/24", "gw=192.168.5.1"};
  const std::string warning =
      "192.168.5.50 is outside this computer's networks (10.81.0.0/24): once the unit moves there, this computer "
      "cannot reach it unless a router joins the networks";

  // Piped: the warning and the notice that the connection ends go to err, exit 1, and no
  // SET_NET_CONFIG is sent.
  const Outcome piped = host.within([&] { return run(away, "", env); });
  EXPECT_EQ(piped.status, 1) << piped;
  EXPECT_NE(piped.err.find(warning), std::string::npos) << piped;
  EXPECT_NE(piped.err.find("It moves to 192.168.5.50, and this connection to 127.0.0.1 ends."), std::string::npos)
      << piped;
  EXPECT_TRUE((*unit)->received(PKT_TYPE_SET_NET_CONFIG).empty()) << piped;

  // Agreed on a terminal, the warning is on out and the new address is marked as sent, not read
  // back.
  const Outcome agreed = host.within([&] { return run_on_terminal(away, env, "y"); });
  EXPECT_EQ(agreed.status, 0) << agreed;
  EXPECT_NE(agreed.out.find(warning), std::string::npos) << agreed;
  EXPECT_NE(agreed.out.find("-> 192.168.5.50/24 (sent, not read back)"), std::string::npos) << agreed;
  EXPECT_EQ((*unit)->received(PKT_TYPE_SET_NET_CONFIG).size(), 1u);

  // Inside this computer's network there is nothing to warn about.
  const Outcome inside =
      host.within([&] { return run({"--yes", "set", target, "ip=10.81.0.50/24", "gw=10.81.0.1"}, "", env); });
  EXPECT_EQ(inside.status, 0) << inside;
  EXPECT_EQ(inside.err.find("outside this computer's networks"), std::string::npos) << inside;
}

}  // namespace
}  // namespace quox
