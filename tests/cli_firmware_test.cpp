// The command line's firmware commands: flash (one unit, several, the outdated ones),
// the catalogue's offers and its address setting.
#include "support/cli_run.h"

namespace quox {
namespace {

using namespace cli;

// The 64 KiB image lets progress pass both 50% and 100%. Output goes into a pipe, so progress must
// come as whole lines with no carriage return. The install count must be exactly one. 0x010300
// reads as 1.3.0, one byte each for major, minor and patch, as the expected "1.2.0 -> 1.3.0"
// against the unit's 1.2.0 shows.
TEST_F(CliTest, FlashWithoutATerminalPrintsPlainLinesAndReadsTheNewVersionBack) {
  const std::string image = write_image(gbl(0x010300, 64 * 1024));
  const Outcome r = cli({"flash", target(), image});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("Flashing: 50% ("), std::string::npos) << r;
  EXPECT_NE(r.out.find("Flashing: 100% ("), std::string::npos) << r;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no bar into a pipe\n" << r;
  EXPECT_NE(r.out.find("firmware 1.2.0 -> 1.3.0"), std::string::npos) << r;
  EXPECT_EQ(sim::ota_record(unit()).installs, 1u);
}

// cli_on_terminal makes the command believe it writes to a terminal. The bar is then redrawn in
// place with "\r\x1b[K", and the new version is printed with the green escape. The status pair
// checks both sides: the bold escape must be absent under NO_COLOR and present without it. Without
// the second run, a status that never prints bold would also pass.
TEST_F(CliTest, FlashOnATerminalDrawsAProgressBarAndColoursUnlessNoColor) {
  const std::string image = write_image(gbl(0x010301, 256 * 1024));
  // Slow enough for a rate and a time left to show.
  unit().with_knobs([](sim::Knobs& k) { k.delays[PKT_TYPE_OTA_CHUNK] = 0.002; });
  const Outcome r = cli_on_terminal({"flash", target(), image});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("\r\x1b[K[###"), std::string::npos) << "a bar redrawn in place\n" << r;
  EXPECT_NE(r.out.find("/s "), std::string::npos) << "a rate\n" << r;
  EXPECT_NE(r.out.find(" left"), std::string::npos) << "time left\n" << r;
  EXPECT_NE(r.out.find("100%"), std::string::npos) << r;
  EXPECT_NE(r.out.find("\x1b[32m1.3.1"), std::string::npos) << "the new version in colour\n" << r;

  const Outcome plain = cli_on_terminal({"status", target()}, {{"NO_COLOR", "1"}});
  ASSERT_EQ(plain.status, 0) << plain;
  EXPECT_EQ(plain.out.find("\x1b[1m"), std::string::npos) << plain;
  const Outcome coloured = cli_on_terminal({"status", target()});
  EXPECT_NE(coloured.out.find("\x1b[1m"), std::string::npos) << coloured;
}

// gbl's third argument sets the model the image is built for, while the unit reports PRAX-MG24.
// Status 1 and zero begins in the OTA record show the refusal came before any OTA session was
// opened on the unit.
TEST_F(CliTest, FlashRefusesAnImageForAnotherModelBeforeSendingIt) {
  const std::string image = write_image(gbl(0x010300, 2048, "PRAX-MG26"));
  const Outcome r = cli({"flash", target(), image});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.err.find("is for 'PRAX-MG26', but the unit is 'PRAX-MG24'"), std::string::npos) << r;
  EXPECT_EQ(sim::ota_record(unit()).begins, 0u);
}

// All cases share one unit and run in order, so installs is a running total. It is 1 after the
// reflash case, stays 1 through three refusals, then becomes 2 when 1.0.0 is forced in and 3 when
// 0.15.0 follows. Stdin gets "y\n" from a pipe, which must not count as consent; only --yes does.
TEST_F(CliTest, FlashAsksBeforeARiskyImageAndNeverClaimsWhatDidNotHappen) {
  // The unit runs 1.2.0; each case starts from what the one before left.
  struct Case {
    const char* name;
    uint32_t version;
    std::vector<std::string> flags;
    int status;
    std::string says;     // on standard output (0) or standard error (else)
    size_t installs;      // by the unit, so far
  };
  const std::vector<Case> cases = {
      {"the installed version", 0x010200, {}, 0, "already on 1.2.0; nothing was flashed (--reflash installs it again).", 0},
      {"the installed version, asked for", 0x010200, {"--reflash"}, 0, "firmware 1.2.0 installed again.", 1},
      {"an older version, no terminal", 0x010100, {}, 1, "Not asked without a terminal: add --yes", 1},
      {"below the minimum", 0x010000, {}, 1,
       "has firmware 1.0.0, older than 1.0.1, the oldest this tool works with; ", 1},
      {"below the minimum, forced without a terminal", 0x010000, {"--force"}, 1, "Not asked without a terminal: add --yes", 1},
      {"below the minimum, forced and confirmed", 0x010000, {"--force", "--yes"}, 0, "firmware 1.2.0 -> ", 2},
      {"older and below the minimum, confirmed", 0x000F00, {"--force", "--yes"}, 0, "firmware 1.0.0 -> ", 3},
  };
  for (const Case& c : cases) {
    // Each pass writes a fresh image, so a case never sees a file left from the one before.
    std::vector<std::string> args = {"flash", target(), write_image(gbl(c.version))};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Outcome r = cli(args, "y\n");  // a piped "y" is no answer
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r;
    // The expected text is looked for on standard output when the case succeeds and on standard
    // error when it is refused.
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.says), std::string::npos) << c.name << "\n" << r;
    EXPECT_EQ(sim::ota_record(unit()).installs, c.installs) << c.name;
    // Every refusal must also say nothing was flashed. The search starts one letter in, so both
    // "Nothing" and "nothing" match.
    if (c.status != 0) {
      EXPECT_NE(r.err.find("othing was flashed"), std::string::npos) << c.name << "\n" << r;
    }
  }
  // The last case left the unit on 0.15.0, and 0x000F00 is that same version. This flash therefore
  // takes the "already on" path: status 0, flashed false, and the version reported unchanged.
  const Outcome json = cli({"--json", "flash", target(), write_image(gbl(0x000F00))});
  ASSERT_EQ(json.status, 0) << json;
  EXPECT_EQ(json.json()["flashed"], false);
  EXPECT_EQ(json.json()["firmware_version"], "0.15.0");
}

TEST_F(CliTest, FirmwareMarksOffersAgainstTheInstalledVersion) {
  testing::HttpsCatalogue catalogue;
  catalogue.set_index("[" + testing::index_entry("1.3.0", catalogue.origin() + "/new.gbl", true, "\"size\": 4096") +
                      ", " + testing::index_entry("1.1.0", catalogue.origin() + "/old.gbl", true) + ", " +
                      testing::index_entry("1.4.0-rc1", catalogue.origin() + "/rc.gbl", false) + "]");
  // The two variables point the catalogue client at the test server and at that server's CA
  // bundle, so its https certificate can be checked.
  const std::map<std::string, std::string> env = {{"QUOX_OTA_API_URL", catalogue.base_url()},
                                                  {"QUOX_OTA_CA_BUNDLE", catalogue.ca_bundle()}};
  const Outcome stable = cli({"firmware", target(), "--json"}, "", env);
  ASSERT_EQ(stable.status, 0) << stable;
  const Json doc = stable.json();
  EXPECT_EQ(doc["installed"], "1.2.0");
  ASSERT_EQ(doc["firmwares"].size(), 2u) << doc.dump();
  EXPECT_EQ(doc["firmwares"][0]["relation"], "newer");
  EXPECT_EQ(doc["firmwares"][1]["relation"], "older");

  const Outcome dev = cli({"firmware", target(), "--channel", "dev"}, "", env);
  ASSERT_EQ(dev.status, 0) << dev;
  EXPECT_NE(dev.out.find("1.4.0-rc1"), std::string::npos) << dev;
  EXPECT_NE(dev.out.find("pre-release"), std::string::npos) << dev;

  // Only /new.gbl is given an image. --latest can therefore succeed only by choosing the 1.3.0
  // offer, not the older one or the pre-release.
  catalogue.set_image("/new.gbl", testing::make_gbl(gbl(0x010300)));
  const Outcome latest = cli({"flash", target(), "--latest", "--json"}, "", env);
  ASSERT_EQ(latest.status, 0) << latest;
  EXPECT_EQ(latest.json()["firmware_version"], "1.3.0");
}

// Four units are flashed two at a time. Three start on the default 1.2.0, and the second of these
// has its chunk write fail at offset 1024. The fourth already runs 2.1.0, the image's version. The
// run must go past the failure, exit 1, and sum up 2 updated, 1 left alone and 1 failed.
TEST_F(CliTest, FlashOfSeveralUnitsGoesOnPastAFailureAndSummarises) {
  std::vector<std::unique_ptr<test::ScopedSim>> units;
  std::vector<std::string> args = {"flash"};
  for (int i = 0; i < 3; ++i) {
    sim::UnitOptions o;
    o.knobs.restart_downtime = 0.3;
    units.push_back(std::make_unique<test::ScopedSim>(o));
    sim::OtaKnobs knobs;
    // Only i == 1 gets the failing knobs. Its address ends up at args[2], because args[0] is
    // "flash".
    if (i == 1) {
      knobs.chunk_status = OTA_STORAGE_ERR;
      knobs.chunk_status_offset = 1024;
    }
    sim::install_ota(**units.back(), knobs);
    args.push_back("127.0.0.1:" + std::to_string(units.back()->port()));
  }
  const std::string failing = args[2];
  // One more unit, already on the image's version: left alone, and said so.
  sim::UnitOptions current;
  current.identity.firmware_version = "2.1.0";
  units.push_back(std::make_unique<test::ScopedSim>(current));
  sim::install_ota(**units.back());
  args.push_back("127.0.0.1:" + std::to_string(units.back()->port()));
  const std::string same = args.back();
  // The 8192-byte image reaches the 1024-byte offset where the second unit's storage error is set.
  args.push_back(write_image(gbl(0x020100, 8192)));
  args.insert(args.end(), {"--parallel", "2"});

  const Outcome r = cli(args);
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.out.find(args[1] + ": flashing "), std::string::npos) << r;
  EXPECT_NE(r.out.find("Summary: 2 of 4 units updated, 1 left as they were, 1 failed."), std::string::npos) << r;
  EXPECT_NE(r.out.find("  " + same + ": already on 2.1.0, nothing flashed"), std::string::npos) << r;
  EXPECT_EQ(sim::ota_record(**units[3]).begins, 0u);
  EXPECT_NE(r.out.find("  " + args[1] + ": done, firmware 1.2.0 -> 2.1.0"), std::string::npos) << r;
  EXPECT_NE(r.out.find("  " + failing + ": failed: [Error 410] Flash storage error"), std::string::npos) << r;
  EXPECT_NE(r.out.find("  " + args[3] + ": done"), std::string::npos) << r;

  // Clearing what each sim received starts the repeat run from a clean record.
  for (auto& u : units) (**u).clear_received();
  args.push_back("--json");
  const Outcome json = cli(args);
  EXPECT_EQ(json.status, 1) << json;
  const Json doc = json.json();
  // The same image again: the two updated units now run it as well.
  EXPECT_EQ(doc["done"], 0);
  EXPECT_EQ(doc["failed"], 1);
  EXPECT_EQ(doc["skipped"], 3);
  // Units keep the order of their arguments, so index 1 is the failing unit. The other three are
  // skipped as "same": two were just updated and one was on 2.1.0 from the start.
  EXPECT_EQ(doc["units"][1]["state"], "FAILED");
  for (size_t i : {0u, 2u, 3u}) {
    EXPECT_EQ(doc["units"][i]["state"], "SKIPPED") << i;
    EXPECT_EQ(doc["units"][i]["skipped"], "same") << i;
  }

  // A --parallel of 17 is a usage error, exit 2, naming the option, and comes before any unit is
  // flashed.
  const Outcome bad = cli({"flash", args[1], args[3], write_image(gbl(0x020100)), "--parallel", "17"});
  EXPECT_EQ(bad.status, 2) << bad;
  EXPECT_NE(bad.err.find("--parallel"), std::string::npos) << bad;
}

TEST_F(CliTest, SettingsCatalogueShowsSetsChecksAndGoesBackToTheDefault) {
  // The environment would replace the setting for the run.
  const std::map<std::string, std::string> env = {{"QUOX_OTA_API_URL", ""}};
  // The "no catalogue" checks run only when the built-in address is a placeholder, so the test
  // holds for either kind of build.
  const bool placeholder = is_placeholder_catalogue_url(DAVRINE_OTA_API_URL);
  const Outcome shown = cli({"settings", "catalogue"}, "", env);
  ASSERT_EQ(shown.status, 0) << shown;
  if (placeholder) {
    EXPECT_NE(shown.out.find("No firmware catalogue is set."), std::string::npos) << shown;
    const Outcome firmware = cli({"firmware", target()}, "", env);
    EXPECT_EQ(firmware.status, 1) << firmware;
    EXPECT_NE(firmware.err.find("[Error 416] No firmware catalogue is set."), std::string::npos) << firmware;
    // Nothing can be checked, so nothing may be called up to date.
    const Outcome outdated = cli({"flash", "--all-outdated"}, "", env);
    EXPECT_EQ(outdated.status, 1) << outdated;
    EXPECT_NE(outdated.err.find("No firmware catalogue is set, so no unit can be checked; nothing was updated"),
              std::string::npos)
        << outdated;
    // No unit may be reported as running the newest firmware when nothing could be checked.
    EXPECT_EQ(outdated.out.find("newest firmware"), std::string::npos) << outdated;
  }

  const std::string mirror = "https://mirror.example/ota.php?type=ZB";
  // The address is stored as firmware_catalogue_url in settings.json under the test's home. The
  // --json read returns the same value, which proves it was written and read back.
  const Outcome set = cli({"settings", "catalogue", mirror}, "", env);
  ASSERT_EQ(set.status, 0) << set;
  EXPECT_EQ(set.out, "Firmware catalogue: " + mirror + "\n");
  const Json file = Json::parse(std::ifstream(home_.path() / "QUOX-Config" / "settings.json"));
  EXPECT_EQ(file["firmware_catalogue_url"], mirror);
  EXPECT_EQ(cli({"--json", "settings", "catalogue"}, "", env).json()["url"], mirror);

  struct Case {
    std::vector<std::string> args;
    std::string names;
  };
  const std::vector<Case> bad = {
      {{"settings", "catalogue", "http://mirror.example/ota"}, "URL: [Error 508] Invalid firmware catalogue address"},
      // The catalogue client speaks https only, also to this computer.
      {{"settings", "catalogue", "http://127.0.0.1:8080/ota.php"}, "it must start with https://"},
      {{"settings", "catalogue", "https://me:pw@mirror.example/ota"}, "user name or password"},
      {{"settings", "catalogue", mirror, "--default"}, "either URL or --default"},
      {{"settings"}, "A subcommand is required (see quox-config settings --help)"},
  };
  for (const auto& c : bad) {
    const Outcome r = cli(c.args, "", env);
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r;
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r;
  }
  // The stored address is read again after all refusals; it must still be the mirror.
  EXPECT_EQ(cli({"--json", "settings", "catalogue"}, "", env).json()["url"], mirror) << "refused addresses kept nothing";

  const Outcome back = cli({"settings", "catalogue", "--default"}, "", env);
  ASSERT_EQ(back.status, 0) << back;
  // After --default the url reads as JSON null, not as the built-in address.
  EXPECT_EQ(cli({"--json", "settings", "catalogue"}, "", env).json()["url"], nullptr);
}

// Two network namespaces joined by a link stand in for the host and the LAN. A discovery responder
// on the LAN announces both units. flash --all-outdated listens for 1.5 s, compares each unit with
// the catalogue's newest stable offer, 1.3.0, and flashes only the unit on 1.2.0.
TEST(CliDiscoveryTest, FlashAllOutdatedUpdatesOnlyTheUnitsBehindTheCatalogue) {
  // The test is skipped with the reason given when namespaces cannot be used here.
  if (auto why = test::NetNs::unavailable_reason()) GTEST_SKIP() << "network namespace tests skipped: " << *why;
  test::NetNs host("clifh"), lan("clifl");
  host.link("vf0", "10.79.0.1/24", lan, "vg0", "10.79.0.2/24");
  // Two units on the LAN: one behind the catalogue's newest, one already on it.
  sim::UnitOptions behind, current;
  behind.bind_address = current.bind_address = "10.79.0.2";
  behind.knobs.restart_downtime = current.knobs.restart_downtime = 0.3;
  // Only the current unit's identity is changed, so the two announcements differ while the behind
  // unit keeps the default 1.2.0.
  current.identity.firmware_version = "1.3.0";
  current.identity.mac = Bytes("\x02\x51\x55\x4F\x58\x02", 6);
  current.identity.hostname = "quox-0002";
  // The sims are created inside the LAN namespace so they can bind its address. within hands back
  // the lambda's value.
  auto units = lan.within([&] {
    std::vector<std::unique_ptr<test::ScopedSim>> v;
    v.push_back(std::make_unique<test::ScopedSim>(behind));
    v.push_back(std::make_unique<test::ScopedSim>(current));
    for (auto& u : v) sim::install_ota(**u);
    return v;
  });
  // Each announcement carries its unit's identity and config port. Discovery then yields one
  // address per unit, on its own port.
  sim::ResponderOptions options;
  for (size_t i = 0; i < units.size(); ++i) {
    sim::AnnounceOptions a;
    a.identity = i == 0 ? behind.identity : current.identity;
    a.ip = Bytes("\x0A\x4F\x00\x02", 4);
    a.config_port = units[i]->port();
    options.units.push_back(a);
  }
  auto responder = lan.within([&] {
    auto r = std::make_unique<sim::DiscoveryResponder>(options);
    r->start();
    return r;
  });
  // The catalogue is made in the host namespace, where the command runs, so its base URL is
  // reachable from there.
  auto catalogue = host.within([] { return std::make_unique<testing::HttpsCatalogue>(); });
  catalogue->set_index("[" + testing::index_entry("1.3.0", catalogue->origin() + "/new.gbl", true) + "]");
  catalogue->set_image("/new.gbl", testing::make_gbl(gbl(0x010300)));
  // A temporary XDG_CONFIG_HOME means settings are read from and written to an empty folder.
  test::TempDir home("quox-cli-outdated");
  const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", home.path().string()},
                                                  {"QUOX_OTA_API_URL", catalogue->base_url()},
                                                  {"QUOX_OTA_CA_BUNDLE", catalogue->ca_bundle()}};

  // This is a plain TEST without the fixture, so run is called directly inside the host namespace.
  const Outcome r = host.within([&] { return run({"flash", "--all-outdated", "--discover-time", "1.5"}, "", env); });
  ASSERT_EQ(r.status, 0) << r;
  const std::string first = "10.79.0.2:" + std::to_string(units[0]->port());
  EXPECT_NE(r.out.find("Summary: 1 of 1 units updated."), std::string::npos) << r;
  EXPECT_NE(r.out.find("  " + first + ": done, firmware 1.2.0 -> 1.3.0"), std::string::npos) << r;
  EXPECT_NE(r.err.find("firmware 1.3.0 is the newest of the stable channel"), std::string::npos) << r;
  EXPECT_EQ(sim::ota_record(**units[0]).installs, 1u);
  // Zero begins shows the current unit was never asked to start an update.
  EXPECT_EQ(sim::ota_record(**units[1]).begins, 0u);

  // A pre-release listed after the release is still the newest of "dev": both
  // units get it, as "firmware --channel dev" lists it.
  catalogue->set_index("[" + testing::index_entry("1.3.0", catalogue->origin() + "/new.gbl", true) + ", " +
                       testing::index_entry("1.4.0-rc1", catalogue->origin() + "/rc.gbl", false) + "]");
  // The first unit is now on 1.3.0 as well, so both units are behind the rc. That gives 2 of 2
  // updated, and the second unit's install count becomes 1.
  catalogue->set_image("/rc.gbl", testing::make_gbl(gbl(0x010400)));
  const Outcome dev =
      host.within([&] { return run({"flash", "--all-outdated", "--channel", "dev", "--discover-time", "1.5"}, "", env); });
  ASSERT_EQ(dev.status, 0) << dev;
  EXPECT_NE(dev.out.find("Summary: 2 of 2 units updated."), std::string::npos) << dev;
  EXPECT_NE(dev.out.find(": done, firmware 1.3.0 -> 1.4.0"), std::string::npos) << dev;
  EXPECT_EQ(sim::ota_record(**units[1]).installs, 1u);
}

}  // namespace
}  // namespace quox
