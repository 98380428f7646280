// The command line as a person and a script meet it: quox-config COMMAND run as a
// child process against simulated units on 127.0.0.1 (discovery inside network
// namespaces of the test's own), reading what it prints and its exit status.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "quox/catalogue.h"
#include "sim/sim_discovery.h"
#include "sim/sim_ota.h"
#include "support/child_process.h"
#include "support/gbl_image.h"
#include "support/https_catalogue.h"
#include "support/netns.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"

namespace quox {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

struct Outcome {
  int status = -1;
  std::string out, err;
  Json json() const { return Json::parse(out); }
};

std::ostream& operator<<(std::ostream& os, const Outcome& r) {
  return os << "status " << r.status << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

/// Runs quox-config with `args`, `input` on its standard input, and collects both
/// output streams until it exits.
Outcome run(std::vector<std::string> args, const std::string& input = "", std::map<std::string, std::string> env = {},
        std::chrono::seconds limit = 120s) {
  args.insert(args.begin(), QUOX_CONFIG_BIN);
  test::ChildProcess child(args, test::ChildProcess::Stdin | test::ChildProcess::Stdout | test::ChildProcess::Stderr,
                           env);
  if (!input.empty()) child.write(input);
  child.close_input();
  Outcome r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{child.out_fd(), POLLIN, 0}, {child.err_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  if (open > 0) child.signal(SIGKILL);
  const int raw = child.wait();
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

/// Runs quox-config on a pseudo-terminal and returns everything it showed there;
/// `answer` is typed once it asks a question.
Outcome run_on_terminal(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                        const std::string& answer = "") {
  args.insert(args.begin(), QUOX_CONFIG_BIN);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (!env.contains(entry.substr(0, entry.find('=')))) env_store.push_back(entry);
  }
  for (const auto& [k, v] : env)
    if (!v.empty()) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 120;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  Outcome r;
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child and its terminal are gone
    r.out.append(buf, static_cast<size_t>(n));
    if (!answered && !answer.empty() && r.out.find("[y/N]") != std::string::npos) {
      answered = true;
      const std::string line = answer + "\n";
      (void)!::write(master, line.data(), line.size());
    }
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  ::close(master);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

testing::GblLayout gbl(uint32_t app_version, size_t program_bytes = 2048, const std::string& product = "PRAX-MG24") {
  testing::GblLayout layout;
  layout.app_version = app_version;
  layout.program_bytes = program_bytes;
  layout.product_id = product;
  return layout;
}

/// A port on 127.0.0.1 where nothing listens.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::UnitOptions options;
    options.knobs.restart_downtime = 0.5;
    unit_ = std::make_unique<test::ScopedSim>(options);
    sim::install_ota(**unit_);
  }
  sim::SimUnit& unit() { return **unit_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(unit_->port()); }
  /// quox-config with the test's own settings folder.
  Outcome cli(std::vector<std::string> args, const std::string& input = "", std::map<std::string, std::string> env = {}) {
    env["XDG_CONFIG_HOME"] = home_.path().string();
    return run(std::move(args), input, env);
  }
  Outcome cli_on_terminal(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                          const std::string& answer = "") {
    env["XDG_CONFIG_HOME"] = home_.path().string();
    env.emplace("TERM", "xterm");
    return run_on_terminal(std::move(args), env, answer);
  }
  std::string write_image(const testing::GblLayout& layout) {
    const auto path = home_.path() / "image.gbl";
    std::ofstream(path, std::ios::binary) << testing::make_gbl(layout);
    return path.string();
  }

  test::TempDir home_{"quox-cli"};
  std::unique_ptr<test::ScopedSim> unit_;
};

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

  const Outcome config = cli({"config", target(), "--json"});
  ASSERT_EQ(config.status, 0) << config;
  EXPECT_EQ(config.json()["config"]["bridge_mode_name"], "REMOTE");
  const Outcome telemetry = cli({"telemetry", target()});
  ASSERT_EQ(telemetry.status, 0) << telemetry;
  EXPECT_NE(telemetry.out.find("Heap free"), std::string::npos) << telemetry;
}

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

TEST_F(CliTest, SetShowsWhatChangedAndAsksBeforeRiskyChanges) {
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
    bool terminal;
    std::vector<std::string> extra;
    std::string answer;
    int status;
    int role_after;
  };
  const std::vector<Case> cases = {
      {false, {}, "", 1, ROLE_COORDINATOR},
      {false, {}, "y\n", 1, ROLE_COORDINATOR},
      {true, {}, "n", 1, ROLE_COORDINATOR},
      {true, {}, "y", 0, ROLE_ROUTER},
      {false, {"--yes"}, "", 0, ROLE_ROUTER},
  };
  for (const auto& c : cases) {
    unit().with_state([](sim::UnitState& s) { s.status.set_active_role(ROLE_COORDINATOR); s.config.set_role(ROLE_COORDINATOR); });
    std::vector<std::string> args = {"set", target(), "role=router"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome r = c.terminal ? cli_on_terminal(args, {{"NO_COLOR", "1"}}, c.answer) : cli(args, c.answer);
    const std::string shown = r.out + r.err;
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(unit().status().active_role(), c.role_after) << r;
    if (c.extra.empty()) {
      // The question names the unit and what it loses.
      EXPECT_NE(shown.find("Change role of quox-0001 (" + target() + ")?"), std::string::npos) << r;
      EXPECT_NE(shown.find("gives up the Zigbee network it coordinates"), std::string::npos) << r;
    }
    EXPECT_EQ(shown.find("add --yes") != std::string::npos, !c.terminal && c.extra.empty()) << r;
    if (c.status == 1) {
      EXPECT_NE(shown.find("nothing was changed"), std::string::npos) << r;
    }
  }

  const Outcome json = cli({"--json", "--yes", "set", target(), "ip", "static", "10.9.8.7/16", "gw=10.9.0.1"});
  ASSERT_EQ(json.status, 0) << json;
  const Json doc = json.json();
  ASSERT_EQ(doc["changes"].size(), 2u) << doc.dump();
  EXPECT_EQ(doc["changes"][0]["key"], "ip");
  EXPECT_EQ(doc["changes"][0]["after"], "10.9.8.7/16");
  EXPECT_EQ(doc["changes"][0]["read_back"], false) << "the unit answers elsewhere now: what was sent, not seen";
  const Outcome config = cli({"config", target(), "--json"});
  ASSERT_EQ(config.status, 0) << config;
  EXPECT_EQ(config.json()["config"]["static_netmask"], "255.255.0.0") << "the prefix goes as a netmask";
  EXPECT_EQ(config.json()["config"]["static_gateway"], "10.9.0.1");
}

TEST_F(CliTest, FactoryResetAsksFirstUnlessYes) {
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
  const std::string gone = "127.0.0.1:" + std::to_string(closed_port());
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

  const Outcome agreed = cli_on_terminal({"leave", target()}, {{"NO_COLOR", "1"}}, "y");
  EXPECT_EQ(agreed.status, 0) << agreed;
  EXPECT_NE(agreed.out.find(question), std::string::npos) << agreed;
  EXPECT_NE(agreed.out.find(target() + ": left the network"), std::string::npos) << agreed;
  EXPECT_EQ(unit().received(PKT_TYPE_NETWORK_LEAVE).size(), 1u);

  // Several units: each one named; one that does not answer is named by its address.
  const std::string gone = "127.0.0.1:" + std::to_string(closed_port());
  const Outcome two = cli({"leave", target(), gone});
  EXPECT_EQ(two.status, 1) << two;
  EXPECT_NE(two.err.find("Make these 2 units leave their Zigbee network?"), std::string::npos) << two;
  EXPECT_NE(two.err.find(gone + ": it does not answer now"), std::string::npos) << two;
  EXPECT_EQ(unit().received(PKT_TYPE_NETWORK_LEAVE).size(), 1u) << "nothing more was sent";
}

TEST_F(CliTest, TxPowerAboveTwentyDbmAsksAndRefusesWithoutATerminal) {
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
  const Outcome r = cli({"--yes", "set", target(), "ip=192.168.7.20/24"});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_NE(r.err.find("gw: 10.9.0.1 is not an address inside the unit's subnet 192.168.7.0/24 (the unit's present gw; "
                       "give gw=ADDR)"),
            std::string::npos)
      << r;
  EXPECT_TRUE(unit().received(PKT_TYPE_SET_NET_CONFIG).empty()) << r;
}

TEST_F(CliTest, RestartWaitsForTheUnitToComeBack) {
  const Outcome r = cli({"restart", target(), "--wait", "--json"});
  ASSERT_EQ(r.status, 0) << r;
  const Json doc = r.json();
  EXPECT_EQ(doc["restarted"], true);
  EXPECT_EQ(doc["firmware_version"], "1.2.0");
  EXPECT_EQ(unit().restarts(), 1u);
}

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

TEST_F(CliTest, FlashRefusesAnImageForAnotherModelBeforeSendingIt) {
  const std::string image = write_image(gbl(0x010300, 2048, "PRAX-MG26"));
  const Outcome r = cli({"flash", target(), image});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.err.find("is for 'PRAX-MG26', but the unit is 'PRAX-MG24'"), std::string::npos) << r;
  EXPECT_EQ(sim::ota_record(unit()).begins, 0u);
}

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
      {"an older version, no terminal", 0x010100, {}, 1, "without a terminal, add --yes", 1},
      {"below the minimum", 0x010000, {}, 1,
       "has firmware 1.0.0, older than 1.0.1, the oldest this tool works with; ", 1},
      {"below the minimum, forced without a terminal", 0x010000, {"--force"}, 1, "without a terminal, add --yes", 1},
      {"below the minimum, forced and confirmed", 0x010000, {"--force", "--yes"}, 0, "firmware 1.2.0 -> ", 2},
      {"older and below the minimum, confirmed", 0x000F00, {"--force", "--yes"}, 0, "firmware 1.0.0 -> ", 3},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"flash", target(), write_image(gbl(c.version))};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Outcome r = cli(args, "y\n");  // a piped "y" is no answer
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.says), std::string::npos) << c.name << "\n" << r;
    EXPECT_EQ(sim::ota_record(unit()).installs, c.installs) << c.name;
    if (c.status != 0) {
      EXPECT_NE(r.err.find("othing was flashed"), std::string::npos) << c.name << "\n" << r;
    }
  }
  const Outcome json = cli({"--json", "flash", target(), write_image(gbl(0x000F00))});
  ASSERT_EQ(json.status, 0) << json;
  EXPECT_EQ(json.json()["flashed"], false);
  EXPECT_EQ(json.json()["firmware_version"], "0.15.0");
}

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

TEST_F(CliTest, FirmwareMarksOffersAgainstTheInstalledVersion) {
  testing::HttpsCatalogue catalogue;
  catalogue.set_index("[" + testing::index_entry("1.3.0", catalogue.origin() + "/new.gbl", true, "\"size\": 4096") +
                      ", " + testing::index_entry("1.1.0", catalogue.origin() + "/old.gbl", true) + ", " +
                      testing::index_entry("1.4.0-rc1", catalogue.origin() + "/rc.gbl", false) + "]");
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

  catalogue.set_image("/new.gbl", testing::make_gbl(gbl(0x010300)));
  const Outcome latest = cli({"flash", target(), "--latest", "--json"}, "", env);
  ASSERT_EQ(latest.status, 0) << latest;
  EXPECT_EQ(latest.json()["firmware_version"], "1.3.0");
}

// ---- backup, restore, survey and several units ---------------------------------

TEST_F(CliTest, BackupThenChangeThenRestoreBringsTheSettingsBack) {
  const std::string file = (home_.path() / "unit.json").string();
  const Outcome saved = cli({"backup", target(), "-o", file});
  ASSERT_EQ(saved.status, 0) << saved;
  EXPECT_NE(saved.out.find("Saved the settings of quox-0001"), std::string::npos) << saved;
  const Json backup = Json::parse(std::ifstream(file));
  EXPECT_EQ(backup["format"], "quox-config-backup");

  ASSERT_EQ(cli({"--yes", "set", target(), "hostname=changed", "tx-power=-3", "role=router"}).status, 0);
  const Outcome dry = cli({"restore", target(), file, "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry;
  EXPECT_NE(dry.out.find("hostname: changed -> quox-0001"), std::string::npos) << dry;
  EXPECT_NE(dry.out.find("role: ROUTER -> COORDINATOR"), std::string::npos) << dry;
  EXPECT_EQ(unit().status().hostname(), "changed") << "a dry run changes nothing";

  // Without a terminal to ask on, nothing is written (a typed answer on a pipe
  // is no answer); with --yes it is done.
  const Outcome refused = cli({"restore", target(), file}, "y\n");
  EXPECT_EQ(refused.status, 1) << refused;
  EXPECT_NE(refused.out.find("Would change on quox-0001:"), std::string::npos) << refused;
  EXPECT_NE(refused.err.find("nothing was changed"), std::string::npos) << refused;
  EXPECT_NE(refused.err.find("without a terminal: add --yes"), std::string::npos) << refused;
  EXPECT_EQ(unit().status().hostname(), "changed");
  const Outcome done = cli({"--json", "--yes", "restore", target(), file});
  ASSERT_EQ(done.status, 0) << done;
  EXPECT_EQ(done.json()["changes"].size(), 3u) << done;
  EXPECT_EQ(unit().status().hostname(), "quox-0001");
  EXPECT_EQ(unit().status().active_role(), ROLE_COORDINATOR);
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
    const Outcome r = cli({"--yes", "restore", target(), c.file});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r;
  }
  const Outcome missing = cli({"restore", target(), "/no/such/backup.json"});
  EXPECT_EQ(missing.status, 2) << missing;

  const std::string other = write("other.json", other_model.dump());
  const Outcome asked = cli({"restore", target(), other}, "no\n");
  EXPECT_EQ(asked.status, 1) << asked;
  EXPECT_NE(asked.err.find("[Error 604]"), std::string::npos) << asked;
  EXPECT_EQ(unit().status().hostname(), "quox-0001") << "nothing was written so far";
  // --force settles the model only: the settings themselves still need a yes.
  const Outcome unconfirmed = cli({"restore", target(), other, "--force"});
  EXPECT_EQ(unconfirmed.status, 1) << unconfirmed;
  EXPECT_EQ(unit().status().hostname(), "quox-0001") << unconfirmed;
  const Outcome forced = cli({"restore", target(), other, "--force", "--yes"});
  EXPECT_EQ(forced.status, 0) << forced;
  EXPECT_EQ(unit().status().hostname(), "from-other");
}

// Another unit's backup (other MAC, other name) run from a script: the output
// names whose backup it is and what would change, and nothing reaches the unit.
TEST_F(CliTest, RestoreOfAnotherUnitsBackupWithoutATerminalChangesNothing) {
  const std::string file = (home_.path() / "other-unit.json").string();
  ASSERT_EQ(cli({"backup", target(), "-o", file}).status, 0);
  Json backup = Json::parse(std::ifstream(file));
  backup["unit"]["mac"] = "02:00:00:00:99:01";
  backup["unit"]["hostname"] = "lab-7";
  backup["settings"]["hostname"] = "lab-7";
  backup["settings"]["tx_power_dbm"] = 4;
  std::ofstream(file) << backup.dump();

  const Outcome r = cli({"restore", target(), file});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.out.find("Would change on quox-0001:"), std::string::npos) << r;
  EXPECT_NE(r.out.find("hostname: quox-0001 -> lab-7"), std::string::npos) << r;
  EXPECT_NE(r.out.find("another unit: lab-7 (MAC 02:00:00:00:99:01)"), std::string::npos) << r;
  EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r;
  EXPECT_EQ(unit().status().hostname(), "quox-0001");
  EXPECT_NE(unit().status().tx_power_dbm(), 4) << "the transmit power stays too";

  const Outcome json = cli({"--json", "--yes", "restore", target(), file});
  ASSERT_EQ(json.status, 0) << json;
  EXPECT_EQ(json.json()["warnings"]["other_unit"], true) << json;
  EXPECT_EQ(unit().status().hostname(), "lab-7");
}

quox::BeaconInfo beacon(uint32_t channel, uint32_t pan, int rssi) {
  quox::BeaconInfo b;
  b.set_channel(channel);
  b.set_pan_id(pan);
  b.set_rssi_dbm(rssi);
  return b;
}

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

TEST_F(CliTest, FlashOfSeveralUnitsGoesOnPastAFailureAndSummarises) {
  std::vector<std::unique_ptr<test::ScopedSim>> units;
  std::vector<std::string> args = {"flash"};
  for (int i = 0; i < 3; ++i) {
    sim::UnitOptions o;
    o.knobs.restart_downtime = 0.3;
    units.push_back(std::make_unique<test::ScopedSim>(o));
    sim::OtaKnobs knobs;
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

  for (auto& u : units) (**u).clear_received();
  args.push_back("--json");
  const Outcome json = cli(args);
  EXPECT_EQ(json.status, 1) << json;
  const Json doc = json.json();
  // The same image again: the two updated units now run it as well.
  EXPECT_EQ(doc["done"], 0);
  EXPECT_EQ(doc["failed"], 1);
  EXPECT_EQ(doc["skipped"], 3);
  EXPECT_EQ(doc["units"][1]["state"], "FAILED");
  for (size_t i : {0u, 2u, 3u}) {
    EXPECT_EQ(doc["units"][i]["state"], "SKIPPED") << i;
    EXPECT_EQ(doc["units"][i]["skipped"], "same") << i;
  }

  const Outcome bad = cli({"flash", args[1], args[3], write_image(gbl(0x020100)), "--parallel", "17"});
  EXPECT_EQ(bad.status, 2) << bad;
  EXPECT_NE(bad.err.find("--parallel"), std::string::npos) << bad;
}

TEST_F(CliTest, SettingsCatalogueShowsSetsChecksAndGoesBackToTheDefault) {
  // The environment would replace the setting for the run.
  const std::map<std::string, std::string> env = {{"QUOX_OTA_API_URL", ""}};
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
    EXPECT_EQ(outdated.out.find("newest firmware"), std::string::npos) << outdated;
  }

  const std::string mirror = "https://mirror.example/ota.php?type=ZB";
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
  EXPECT_EQ(cli({"--json", "settings", "catalogue"}, "", env).json()["url"], mirror) << "refused addresses kept nothing";

  const Outcome back = cli({"settings", "catalogue", "--default"}, "", env);
  ASSERT_EQ(back.status, 0) << back;
  EXPECT_EQ(cli({"--json", "settings", "catalogue"}, "", env).json()["url"], nullptr);
}

// ---- discovery, in network namespaces of the test's own ---------------------------

TEST(CliReachTest, AnAddressOutsideThisComputersNetworksIsAskedFirst) {
  if (auto why = test::NetNs::unavailable_reason()) GTEST_SKIP() << "network namespace tests skipped: " << *why;
  // This computer's one network is 10.81.0.0/24; the unit answers on its loopback.
  test::NetNs host("clireach"), lan("clireachl");
  host.link("vr0", "10.81.0.1/24", lan, "vs0", "10.81.0.2/24");
  auto unit = host.within([] { return std::make_unique<test::ScopedSim>(); });
  test::TempDir home("quox-cli-reach");
  const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", home.path().string()}, {"TERM", "xterm"}, {"NO_COLOR", "1"}};
  const std::string target = "127.0.0.1:" + std::to_string(unit->port());
  const std::vector<std::string> away = {"set", target, "ip=192.168.5.50/24", "gw=192.168.5.1"};
  const std::string warning =
      "192.168.5.50 is outside this computer's networks (10.81.0.0/24): once the unit moves there, this computer "
      "cannot reach it unless a router joins the networks";

  const Outcome piped = host.within([&] { return run(away, "", env); });
  EXPECT_EQ(piped.status, 1) << piped;
  EXPECT_NE(piped.err.find(warning), std::string::npos) << piped;
  EXPECT_NE(piped.err.find("It moves to 192.168.5.50, and this connection to 127.0.0.1 ends."), std::string::npos)
      << piped;
  EXPECT_TRUE((*unit)->received(PKT_TYPE_SET_NET_CONFIG).empty()) << piped;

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


TEST(CliDiscoveryTest, FlashAllOutdatedUpdatesOnlyTheUnitsBehindTheCatalogue) {
  if (auto why = test::NetNs::unavailable_reason()) GTEST_SKIP() << "network namespace tests skipped: " << *why;
  test::NetNs host("clifh"), lan("clifl");
  host.link("vf0", "10.79.0.1/24", lan, "vg0", "10.79.0.2/24");
  // Two units on the LAN: one behind the catalogue's newest, one already on it.
  sim::UnitOptions behind, current;
  behind.bind_address = current.bind_address = "10.79.0.2";
  behind.knobs.restart_downtime = current.knobs.restart_downtime = 0.3;
  current.identity.firmware_version = "1.3.0";
  current.identity.mac = Bytes("\x02\x51\x55\x4F\x58\x02", 6);
  current.identity.hostname = "quox-0002";
  auto units = lan.within([&] {
    std::vector<std::unique_ptr<test::ScopedSim>> v;
    v.push_back(std::make_unique<test::ScopedSim>(behind));
    v.push_back(std::make_unique<test::ScopedSim>(current));
    for (auto& u : v) sim::install_ota(**u);
    return v;
  });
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
  auto catalogue = host.within([] { return std::make_unique<testing::HttpsCatalogue>(); });
  catalogue->set_index("[" + testing::index_entry("1.3.0", catalogue->origin() + "/new.gbl", true) + "]");
  catalogue->set_image("/new.gbl", testing::make_gbl(gbl(0x010300)));
  test::TempDir home("quox-cli-outdated");
  const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", home.path().string()},
                                                  {"QUOX_OTA_API_URL", catalogue->base_url()},
                                                  {"QUOX_OTA_CA_BUNDLE", catalogue->ca_bundle()}};

  const Outcome r = host.within([&] { return run({"flash", "--all-outdated", "--discover-time", "1.5"}, "", env); });
  ASSERT_EQ(r.status, 0) << r;
  const std::string first = "10.79.0.2:" + std::to_string(units[0]->port());
  EXPECT_NE(r.out.find("Summary: 1 of 1 units updated."), std::string::npos) << r;
  EXPECT_NE(r.out.find("  " + first + ": done, firmware 1.2.0 -> 1.3.0"), std::string::npos) << r;
  EXPECT_NE(r.err.find("firmware 1.3.0 is the newest of the stable channel"), std::string::npos) << r;
  EXPECT_EQ(sim::ota_record(**units[0]).installs, 1u);
  EXPECT_EQ(sim::ota_record(**units[1]).begins, 0u);

  // A pre-release listed after the release is still the newest of "dev": both
  // units get it, as "firmware --channel dev" lists it.
  catalogue->set_index("[" + testing::index_entry("1.3.0", catalogue->origin() + "/new.gbl", true) + ", " +
                       testing::index_entry("1.4.0-rc1", catalogue->origin() + "/rc.gbl", false) + "]");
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
