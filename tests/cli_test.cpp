// The command line's reading commands: status, log, telemetry, survey, discover; its
// usage, help and failure reporting.
#include "support/cli_run.h"

namespace quox {
namespace {

using namespace cli;

// The human form must show each group and the unit's identity, with no escape codes because output
// goes to a pipe. The JSON form nests the unit's fields under "status", next to the host and port
// it used.
TEST_F(CliTest, StatusReadsAsGroupsForPeopleAndAsTheHostsObjectForScripts) {
  const Outcome human = cli({"status", target()});
  ASSERT_EQ(human.status, 0) << human;
  for (const char* part : {"quox-0001", "Network", "Zigbee", "Hardware", "Tunnel clients", "PRAX-MG24", "1.2.0"})
    EXPECT_NE(human.out.find(part), std::string::npos) << part << "\n" << human;
  EXPECT_EQ(human.out.find("\x1b["), std::string::npos) << "no colours into a pipe";

  // Global options before or after the command.
  for (const auto& args : {std::vector<std::string>{"--json", "status", target()},
                           std::vector<std::string>{"status", target(), "--json"}}) {
    const Outcome r = cli(args);
    ASSERT_EQ(r.status, 0) << r;
    const Json doc = r.json();
    EXPECT_EQ(doc["success"], true);
    EXPECT_EQ(doc["host"], "127.0.0.1");
    EXPECT_EQ(doc["port"], unit_->port());
    EXPECT_EQ(doc["status"]["hostname"], "quox-0001");
    EXPECT_EQ(doc["status"]["board_name"], "PRAX-MG24");
    EXPECT_TRUE(doc["status"]["clients"].is_array());
  }

  // config and telemetry are read once each to show those reading commands work too: config's JSON
  // nests the settings under "config", and telemetry's plain output shows heap figures.
  const Outcome config = cli({"config", target(), "--json"});
  ASSERT_EQ(config.status, 0) << config;
  EXPECT_EQ(config.json()["config"]["bridge_mode_name"], "REMOTE");
  const Outcome telemetry = cli({"telemetry", target()});
  ASSERT_EQ(telemetry.status, 0) << telemetry;
  EXPECT_NE(telemetry.out.find("Heap free"), std::string::npos) << telemetry;
}

// Each bad argument must exit 2 with exactly one line on standard error naming it, and nothing on
// standard output. write_image({}) makes an existing empty file, so the FILE/--latest clash is the
// only fault in that case. The check on received() at the end shows every refusal came before any
// packet was sent.
TEST_F(CliTest, BadInputIsOneLineNamingTheArgumentAndExitsTwo) {
  const std::string image = write_image({});
  struct Case {
    std::vector<std::string> args;
    std::string names;
  };
  const std::vector<Case> cases = {
      {{"status", "300.1.2.3"}, "bad address"},
      {{"status", "127.0.0.1:70000"}, "port out of range"},
      {{"status", "127.0.0.1:http"}, "bad port"},
      {{"status"}, "host"},
      {{"set", target(), "colour=blue"}, "unknown key 'colour'"},
      {{"set", target(), "tx-power=31"}, "tx-power"},
      {{"set", target(), "hostname=hall bridge_1"}, "hostname"},
      {{"set", target(), "hostname="}, "hostname"},
      {{"set", target(), "hostname=-lab"}, "hostname"},
      {{"set", target(), "ip=10.0.0.5"}, "prefix"},
      {{"set", target(), "master=10.0.0.256"}, "master: '10.0.0.256' is not an IPv4 address"},
      // The window's rules on addresses, the same ones: nothing is sent.
      {{"set", target(), "ip=192.168.1.50/24", "gw=10.0.0.1"},
       "gw: 10.0.0.1 is not an address inside the unit's subnet 192.168.1.0/24"},
      {{"set", target(), "ip=192.168.1.50/24", "gw=192.168.1.50"}, "gw: 192.168.1.50 is the unit's own address"},
      {{"set", target(), "ip=192.168.1.255/24"}, "ip: 192.168.1.255 is the broadcast address of 192.168.1.0/24"},
      {{"set", target(), "ip=192.168.1.0/24"}, "ip: 192.168.1.0 is the network address of 192.168.1.0/24"},
      {{"set", target(), "ip=127.0.0.9/8"}, "ip: 127.0.0.9 cannot be a unit's address"},
      {{"set", target(), "ip=192.168.1.50/24", "dns=0.0.0.0"}, "dns: 0.0.0.0 cannot be a DNS server"},
      {{"set", target(), "ip=192.168.1.50/31"}, "ip: a /31 subnet has no room"},
      {{"set", target(), "ip=192.168.1.50/0"}, "ip: a /0 subnet"},
      {{"set", target(), "ip=192.168.1.50/33"}, "bad prefix length"},
      {{"set", target(), "ip=192.168.1.500/24"}, "ip: '192.168.1.500' is not an IPv4 address"},
      {{"flash", target(), "/no/such/image.gbl"}, "file not found"},
      {{"flash", target(), image, "--latest"}, "either FILE or --latest"},
      {{"firmware", target(), "--channel", "beta"}, "--channel"},
      {{"discover", "--timeout", "soon"}, "--timeout"},
  };
  for (const auto& c : cases) {
    const Outcome r = cli(c.args);
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r;
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r;
    EXPECT_TRUE(r.out.empty()) << r;
  }
  EXPECT_TRUE(unit().received().empty()) << "nothing reached the unit";
}

// Exit 3 means the unit could not be reached, here a closed port. Exit 1 means the unit answered
// with an error, here Recovery Mode refusing config. --json keeps status 3 and reports success
// false.
TEST_F(CliTest, ExitStatusTellsAFailedOperationFromAnUnreachableUnit) {
  const Outcome gone = cli({"status", "127.0.0.1:" + std::to_string(closed_port())});
  EXPECT_EQ(gone.status, 3) << gone;
  EXPECT_NE(gone.err.find("[Error 102]"), std::string::npos) << gone;

  const Outcome gone_json = cli({"--json", "status", "127.0.0.1:" + std::to_string(closed_port())});
  EXPECT_EQ(gone_json.status, 3) << gone_json;
  EXPECT_EQ(gone_json.json()["success"], false);

  unit().set_recovery(true);
  const Outcome recovery = cli({"config", target()});
  EXPECT_EQ(recovery.status, 1) << recovery;
  EXPECT_NE(recovery.err.find("[Error 207] NVM3 configuration is not supported in Recovery Mode"), std::string::npos)
      << recovery;
}

// Lines arrive every 0.1 s over 1.5 s. The stamp check reads "HH:MM:SS.mmm": colons at 2 and 5, a
// dot at 8, two spaces at 12 and 13. Size above 14 means some text follows. In --json each line is
// a document of its own.
TEST_F(CliTest, LogShowsLinesWithLocalTimeStampsOrAsJson) {
  unit().with_knobs([](sim::Knobs& k) { k.log_interval = 0.1; });
  const Outcome human = cli({"log", target(), "--for", "1.5"});
  ASSERT_EQ(human.status, 0) << human;
  const auto lines = lines_of(human.out);
  ASSERT_FALSE(lines.empty()) << human;
  // "HH:MM:SS.mmm  text"
  EXPECT_EQ(lines[0].size() > 14 && lines[0][2] == ':' && lines[0][5] == ':' && lines[0][8] == '.' &&
                lines[0].substr(12, 2) == "  ",
            true)
      << lines[0];

  const Outcome json = cli({"log", target(), "--for", "1", "--json"});
  ASSERT_EQ(json.status, 0) << json;
  const auto docs = lines_of(json.out);
  ASSERT_FALSE(docs.empty()) << json;
  const Json entry = Json::parse(docs[0]);
  EXPECT_TRUE(entry["text"].is_string());
  EXPECT_TRUE(entry["timestamp"].is_number());
}

// The binary is started as a child so it can be signalled. Three samples, 0.2 s apart, must each
// arrive within 30 s as a document with telemetry and time. After SIGINT the process must exit
// normally with status 0.
TEST_F(CliTest, TelemetryWatchStreamsDocumentsUntilInterrupted) {
  test::ChildProcess child({QUOX_CONFIG_BIN, "telemetry", target(), "--watch", "0.2", "--json"},
                           test::ChildProcess::Stdout | test::ChildProcess::Stderr,
                           {{"XDG_CONFIG_HOME", home_.path().string()}});
  for (int i = 0; i < 3; ++i) {
    const auto line = child.read_line(30s);
    ASSERT_TRUE(line) << "sample " << i;
    const Json doc = Json::parse(*line);
    EXPECT_TRUE(doc["telemetry"].is_object());
    EXPECT_TRUE(doc["time"].is_number());
  }
  child.signal(SIGINT);
  const int raw = child.wait();
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
}

// The first overview read becomes the reference the other two forms must equal. Every command must
// start exactly one line, with two spaces before and after it; "settings catalogue" counts as one
// two-word entry. Each command's own --help must have examples using "quox-config <command>".
TEST_F(CliTest, HelpOnEveryLevelHasExamples) {
  // "help", "--help" and "-h" show the same overview on standard output: every
  // command on a line of its own, the ways to start the program, exit statuses.
  std::string overview;
  for (const char* ask : {"help", "--help", "-h"}) {
    const Outcome top = cli({ask});
    EXPECT_EQ(top.status, 0) << ask << top;
    EXPECT_TRUE(top.err.empty()) << ask << top;
    if (overview.empty()) overview = top.out;
    EXPECT_EQ(top.out, overview) << ask;
  }
  for (const char* command : {"discover", "status", "telemetry", "config", "log", "set", "join", "leave", "restart",
                              "factory-reset", "firmware", "flash", "backup", "restore", "survey",
                              "settings catalogue", "help"}) {
    const auto lines = lines_of(overview);
    const auto listed = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      // rfind with position 0 only matches at the start, so this is a prefix test.
      return l.rfind(std::string("  ") + command + "  ", 0) == 0;
    });
    EXPECT_EQ(listed, 1) << command << " is listed once, with its line\n" << overview;
  }
  for (const char* part : {"--serve", "--stdio", "--json", "Exit status"})
    EXPECT_NE(overview.find(part), std::string::npos) << part << "\n" << overview;
  for (const char* command : {"discover", "status", "telemetry", "config", "log", "set", "join", "leave", "restart",
                              "factory-reset", "firmware", "flash", "backup", "restore", "survey", "settings"}) {
    const Outcome r = cli({command, "--help"});
    EXPECT_EQ(r.status, 0) << command << r;
    EXPECT_NE(r.out.find("Examples:"), std::string::npos) << command << r;
    EXPECT_NE(r.out.find(std::string("quox-config ") + command), std::string::npos) << command << r;
  }
}

// DISPLAY names a display, so a command that fell through to the window would try to open one. The
// absence of "webview" in the error shows it did not. The line starts with "quox-config" or
// "quox-config help", depending on where the name was refused.
TEST_F(CliTest, AnUnknownCommandIsBadUsageNamingItAndNeverOpensTheWindow) {
  struct Case {
    std::vector<std::string> args;
    std::string where;
  };
  const std::vector<Case> cases = {
      {{"frobnicate"}, "quox-config: unknown command 'frobnicate'"},
      {{"--yes", "stauts", target()}, "quox-config: unknown command 'stauts'"},
      {{"help", "frobnicate"}, "quox-config help: unknown command 'frobnicate'"},
  };
  for (const auto& c : cases) {
    const Outcome r = cli(c.args, "", {{"DISPLAY", ":4242"}});
    EXPECT_EQ(r.status, 2) << r;
    ASSERT_EQ(lines_of(r.err).size(), 1u) << r;
    // The same prefix test: the message must begin with the expected words.
    EXPECT_EQ(r.err.rfind(c.where, 0), 0u) << r;
    EXPECT_NE(r.err.find("'quox-config help' lists the commands"), std::string::npos) << r;
    EXPECT_EQ(r.err.find("webview"), std::string::npos) << "no window was tried\n" << r;
    EXPECT_TRUE(r.out.empty()) << r;
  }
  // With --json the refusal is a document on standard output as well.
  const Outcome json = cli({"--json", "frobnicate"});
  EXPECT_EQ(json.status, 2) << json;
  EXPECT_EQ(json.json()["success"], false) << json;
  EXPECT_NE(json.json()["error"].get<std::string>().find("unknown command 'frobnicate'"), std::string::npos);
}

// One case for each place a usage error can come from: the command itself, the parser's missing
// HOST, the range of --timeout, and key checks in set. Each must exit 2, put a JSON document with
// success false on standard output, and still write one line on standard error.
TEST_F(CliTest, WithJsonEveryUsageErrorIsAJsonDocumentOnStandardOutput) {
  const std::vector<std::vector<std::string>> cases = {
      {"--json", "status", "300.1.2.3"},           // refused by the command
      {"status", "--json"},                        // refused by the parser: no HOST
      {"--json", "discover", "--timeout", "61"},   // a scan listens at most a minute
      {"--json", "set", target(), "colour=blue"},  // refused before anything is sent
  };
  for (const auto& args : cases) {
    const Outcome r = cli(args);
    EXPECT_EQ(r.status, 2) << r;
    ASSERT_FALSE(r.out.empty()) << r;
    const Json doc = r.json();
    EXPECT_EQ(doc["success"], false) << r;
    EXPECT_TRUE(doc["error"].is_string()) << r;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r;
  }
  EXPECT_TRUE(unit().received().empty()) << "nothing reached the unit";
}

// With no arguments the program starts the window. With both display variables empty it must
// instead exit 1 with one line pointing at --serve and help. When a display is named but cannot be
// opened, any non-zero exit will do, as long as the same pointers appear.
TEST_F(CliTest, WithoutADisplayTheWindowPointsAtServeAndHelp) {
  // Neither variable names a display: one line instead of a window that cannot open.
  const Outcome none = cli({}, "", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(none.status, 1) << none;
  ASSERT_EQ(lines_of(none.err).size(), 1u) << none;
  for (const char* part : {"no display", "quox-config --serve", "quox-config help"})
    EXPECT_NE(none.err.find(part), std::string::npos) << part << "\n" << none;
  EXPECT_TRUE(none.out.empty()) << none;

  // A display is named but cannot be opened: the window program says so, and
  // where to go instead.
  const Outcome broken = cli({}, "", {{"DISPLAY", ":4242"}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_NE(broken.status, 0) << broken;
  EXPECT_NE(broken.err.find("quox-config --serve"), std::string::npos) << broken;
  EXPECT_NE(broken.err.find("quox-config help"), std::string::npos) << broken;

  // The headless forms never need one.
  const Outcome help = cli({"help"}, "", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(help.status, 0) << help;
}

// The status error, without the "quox-config: " prefix, becomes the reference wording. The
// multi-unit flash must report that exact text for the unreachable unit and still update the
// other. The overall exit is 1, not 3. join's per-unit result must also carry the same text.
TEST_F(CliTest, TheSameRefusedConnectionReadsAlikeInEveryCommand) {
  const std::string gone = "127.0.0.1:" + std::to_string(closed_port());
  const Outcome status = cli({"status", gone});
  EXPECT_EQ(status.status, 3) << status;
  const std::string prefix = "quox-config: ";
  ASSERT_EQ(status.err.rfind(prefix + "[Error 102] Connection error: ", 0), 0u) << status;
  const std::string error = lines_of(status.err)[0].substr(prefix.size());

  const Outcome flash = cli({"flash", gone, target(), write_image(gbl(0x020100)), "--json"});
  EXPECT_EQ(flash.status, 1) << flash;
  const Json units = flash.json()["units"];
  ASSERT_EQ(units.size(), 2u) << flash;
  EXPECT_EQ(units[0]["state"], "FAILED");
  EXPECT_EQ(units[0]["error"], error) << "multi-unit flash words the refusal as status does";
  EXPECT_EQ(units[1]["state"], "DONE") << "the reachable unit is updated all the same";

  const Outcome join = cli({"join", gone, "--json"});
  const Json results = join.json()["results"];
  ASSERT_EQ(results.size(), 1u) << join;
  EXPECT_EQ(results[0]["error"], error) << join;
}

// Builds one beacon record, from channel, PAN ID and RSSI, for the sim to report in a survey.
quox::BeaconInfo beacon(uint32_t channel, uint32_t pan, int rssi) {
  quox::BeaconInfo b;
  b.set_channel(channel);
  b.set_pan_id(pan);
  b.set_rssi_dbm(rssi);
  return b;
}

// Beacons sit on channels 15, 20 and 25, two of them on 15. Row 0 is the header, rows 1 to 16 are
// channels 11 to 26, and row 17 lists the quiet ones. So channel 15 is lines[5], 20 is lines[10]
// and 25 is lines[15]. 16 minus 3 busy channels leaves 13 quiet. In JSON, channels[9] is 11 + 9 =
// 20.
TEST_F(CliTest, SurveyShowsEveryChannelTheOwnOneAndTheQuietOnes) {
  sim::UnitOptions o;
  o.beacons = {beacon(15, 0x1A2B, -35), beacon(15, 0x7777, -80), beacon(20, 0x2222, -60), beacon(25, 0x3333, -90)};
  test::ScopedSim surveyed(o);
  const std::string where = "127.0.0.1:" + std::to_string(surveyed.port());
  const Outcome table = cli({"survey", where});
  ASSERT_EQ(table.status, 0) << table;
  EXPECT_NE(table.err.find("radio is busy"), std::string::npos) << table;
  const auto lines = lines_of(table.out);
  ASSERT_EQ(lines.size(), 18u) << table;  // header, 16 channels, quiet channels
  EXPECT_NE(lines[5].find("own channel"), std::string::npos) << lines[5];
  EXPECT_NE(lines[5].find("-35 dBm"), std::string::npos) << lines[5];
  EXPECT_NE(lines[1].find("quiet"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[17], "Quiet channels: 11, 12, 13, 14, 16, 17, 18, 19, 21, 22, 23, 24, 26.");
  // Each network by its PAN ID and signal, strongest first; a quiet channel lists none.
  EXPECT_NE(lines[5].find("0x1A2B -35 dBm (own), 0x7777 -80 dBm"), std::string::npos) << lines[5];
  EXPECT_NE(lines[10].find("0x2222 -60 dBm"), std::string::npos) << lines[10];
  EXPECT_NE(lines[15].find("0x3333 -90 dBm"), std::string::npos) << lines[15];
  EXPECT_EQ(lines[1].find("0x"), std::string::npos) << lines[1];

  const Outcome json = cli({"survey", where, "--json"});
  ASSERT_EQ(json.status, 0) << json;
  const Json doc = json.json();
  EXPECT_EQ(doc["channels"].size(), 16u);
  EXPECT_EQ(doc["channels"][9]["strongest_rssi_dbm"], -60);
  EXPECT_EQ(doc["quiet_channels"].size(), 13u);
}

TEST(CliDiscoveryTest, DiscoverListsTheUnitsOfTheLanAsATableOrJson) {
  if (auto why = test::NetNs::unavailable_reason()) GTEST_SKIP() << "network namespace tests skipped: " << *why;
  test::NetNs host("clihost"), lan("clilan");
  host.link("vc0", "10.78.0.1/24", lan, "vd0", "10.78.0.2/24");
  sim::ResponderOptions options;
  options.units = sim::varied_units(2, Bytes("\x0A\x4E\x00\x0A", 4));
  auto responder = lan.within([&] {
    auto r = std::make_unique<sim::DiscoveryResponder>(options);
    r->start();
    return r;
  });
  test::TempDir home("quox-cli-disc");
  const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", home.path().string()}};

  const Outcome table = host.within([&] { return run({"discover", "--timeout", "1.5"}, "", env); });
  ASSERT_EQ(table.status, 0) << table;
  const auto lines = lines_of(table.out);
  ASSERT_EQ(lines.size(), 3u) << table;
  for (const char* column : {"NAME", "ADDRESS", "MAC", "MODEL", "FIRMWARE", "ROLE", "MODE"})
    EXPECT_NE(lines[0].find(column), std::string::npos) << column;
  EXPECT_NE(lines[1].find("10.78.0.10"), std::string::npos) << table;
  EXPECT_NE(lines[2].find("10.78.0.11"), std::string::npos) << table;
  EXPECT_NE(table.err.find("2 units found."), std::string::npos) << table;

  const Outcome json = host.within([&] { return run({"--json", "discover", "--timeout", "1.5"}, "", env); });
  ASSERT_EQ(json.status, 0) << json;
  const Json doc = json.json();
  ASSERT_EQ(doc["units"].size(), 2u) << doc.dump();
  EXPECT_EQ(doc["units"][0]["ip"], "10.78.0.10");
  EXPECT_EQ(doc["units"][0]["from_ip"], "10.78.0.2");
}

}  // namespace
}  // namespace quox
