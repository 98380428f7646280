// The headless shell's contract, through the program itself: one call per input
// line, answers by id, error lines for what is not a call, script lines for what
// the host evaluates in the page, and a clean end when input ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <map>
#include <string>

#include "support/host_fixture.h"
#include "support/sim_fixture.h"
#include "support/stdio_host.h"

namespace fs = std::filesystem;
using quox::test::ScopedSim;
using quox::test::StdioHost;
using Json = StdioHost::Json;

namespace {

constexpr const char* START_SCRIPT =
    "window.startApp && window.startApp(); window.scanDevices && window.scanDevices();";

class StdioShellTest : public quox::test::TempDirFixture {
 protected:
  void SetUp() override {
    TempDirFixture::SetUp();
    fs::create_directories(dir_);
  }
  std::vector<std::string> settings_args() const { return {"--settings", settings_path().string()}; }
};

TEST_F(StdioShellTest, FirstLineIsThePageLoadedScriptAndAnswersCarryTheirIds) {
  StdioHost host(settings_args());
  auto first = host.read_raw_line();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::string("{\"script\": \"") + START_SCRIPT + "\"}");

  // Ids of any JSON type come back unchanged, in the host's text form.
  host.send_line(R"({"id": {"n": [1, "\u00e9"]}, "op": "get_ui_settings"})");
  auto line = host.read_raw_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"id": {"n": [1, "\u00e9"]}, "result": {"success": true, "language": "en"}})");

  host.send_line(R"({"op": "get_logs", "id": "x"})");  // "args" may be left out
  EXPECT_EQ(*host.read_raw_line(), R"({"id": "x", "result": {"success": true, "logs": []}})");
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(StdioShellTest, LinesThatAreNotCallsGetErrorLinesAndTheShellGoesOn) {
  StdioHost host(settings_args());
  ASSERT_TRUE(host.read_raw_line());  // page-loaded script

  struct Case {
    std::string line;
    Json id;
    const char* error_start;
  };
  const Case cases[] = {
      {"not json", nullptr, "Invalid JSON"},
      {"", nullptr, "Invalid JSON"},
      {"{\"id\": 1, \"op\": \"get_ui_settings\"", nullptr, "Invalid JSON"},
      {"[1, 2]", nullptr, "A call must be a JSON object"},
      {"\"get_status\"", nullptr, "A call must be a JSON object"},
      {"{\"id\": 7}", 7, "A call needs a text \"op\""},
      {"{\"id\": 8, \"op\": 5}", 8, "A call needs a text \"op\""},
      {"{\"id\": 9, \"op\": \"no_such_thing\"}", 9, "Unknown operation 'no_such_thing'"},
      {"{\"id\": 10, \"op\": \"_remember_device\", \"args\": [\"1.2.3.4\", 1, {}]}", 10,
       "Operation '_remember_device' is private"},
      {"{\"id\": 11, \"op\": \"set_window\", \"args\": []}", 11, "Operation 'set_window' is private"},
      {"{\"id\": 12, \"op\": \"_read_settings\"}", 12, "Operation '_read_settings' is private"},
      {"{\"id\": 13, \"op\": \"get_status\", \"args\": [true]}", 13,
       "Too many arguments for 'get_status': takes at most 0, got 1"},
      {"{\"id\": 14, \"op\": \"connect_bridge\", \"args\": [\"h\", 1, 1, 1]}", 14,
       "Too many arguments for 'connect_bridge': takes at most 3, got 4"},
      {"{\"id\": 15, \"op\": \"get_logs\", \"args\": {\"a\": 1}}", 15, "\"args\" must be an array"},
      {"\xff\xfe garbage", nullptr, "Invalid JSON"},
      // Refused while reading, before a value that deep exists anywhere.
      {std::string(1000000, '[') + std::string(1000000, ']'), nullptr, "Invalid JSON"},
      {"{\"id\": 16, \"op\": \"get_logs\", \"args\": " + std::string(400000, '[') + std::string(400000, ']') + "}",
       nullptr, "Invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    host.send_line(c.line);
    auto raw = host.read_raw_line();
    ASSERT_TRUE(raw) << "no line for a bad input";
    Json line = Json::parse(*raw);
    ASSERT_EQ(line.size(), 2u) << *raw;
    EXPECT_EQ(line.begin().key(), "id");
    EXPECT_EQ(line["id"], c.id);
    ASSERT_TRUE(line.contains("error")) << *raw;
    EXPECT_EQ(line["error"].get<std::string>().rfind(c.error_start, 0), 0u) << *raw;
    for (unsigned char ch : *raw) EXPECT_LT(ch, 0x80) << "output is ASCII only";
  }
  // Still alive and answering.
  EXPECT_EQ(host.call("get_ui_settings")["language"], "en");
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(StdioShellTest, WrongArgumentTypesAnswerResultObjectsNamingTheArgument) {
  StdioHost host(settings_args());
  struct Case {
    const char* op;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {"connect_bridge", Json::array({5}), "[Error 102] Invalid argument 'host': expected a text"},
      {"connect_bridge", Json::array({"127.0.0.1", "6601"}),
       "[Error 102] Invalid argument 'port': expected an integer"},
      {"connect_bridge", Json::array({"127.0.0.1", true}),
       "[Error 102] Invalid argument 'port': expected an integer"},
      {"connect_bridge", Json::array({"127.0.0.1", 6601.5}),
       "[Error 102] Invalid argument 'port': expected an integer"},
      {"connect_bridge", Json::array({"127.0.0.1", 6601, "fast"}),
       "[Error 102] Invalid argument 'timeout': expected a number of seconds"},
      {"connect_bridge", Json::array(), "[Error 102] Missing argument 'host'"},
      {"get_telemetry", Json::array({"yes"}),
       "[Error 206] Invalid argument 'reset_watermarks': expected a boolean"},
      {"check_firmware_update", Json::array({1}), "[Error 403] Invalid argument 'channel': expected a text"},
      {"start_firmware_flash", Json::array({"online", 7}),
       "[Error 407] Invalid argument 'file_path': expected a text"},
      {"zigbee_network_action", Json::array(), "[Error 314] Missing argument 'action'"},
      {"set_language", Json::array(), "[Error 502] Missing argument 'language'"},
      {"forget_device", Json::array(), "[Error 504] Missing argument 'ip'"},
      {"inspect_firmware_file", Json::array(), "[Error 404] Missing argument 'file_path'"},
      {"plan_restore", Json::array(), "[Error 601] Missing argument 'backup'"},
      // The clipboard's failure texts are the one kind that carries no code.
      {"copy_to_clipboard", Json::array({5}), "Invalid argument 'text': expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args.dump());
    Json r = host.call(c.op, c.args);
    EXPECT_EQ(r, Json({{"success", false}, {"error", c.error}}));
  }
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(StdioShellTest, CallsOverlapAndAnswerAsTheyFinish) {
  // The unit holds its status answer until the test opens the gate, so the connect
  // is still running when the next call comes.
  ScopedSim sim;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  sim->add_handler([opened](quox::sim::SimUnit&, quox::sim::Reply&, const quox::Frame& f) {
    if (f.type == quox::PKT_TYPE_STATUS_REQ) opened.wait();
    return false;  // the built-in handler answers
  });

  StdioHost host(settings_args());
  host.send_call("slow", "connect_bridge", Json::array({"127.0.0.1", sim.port(), 30}));
  host.send_call("quick", "get_app_info");
  const Json quick = host.wait_for("quick");
  EXPECT_EQ(quick["result"]["proto_version"], "0.9.5");
  // The quick answer overtook the connect that was sent before it.
  for (const auto& l : host.lines()) EXPECT_NE(l.value("id", Json()), Json("slow"));

  gate.set_value();
  const Json slow = host.wait_for("slow");
  EXPECT_EQ(slow["result"]["success"], true) << slow.dump();
  EXPECT_EQ(host.finish(), 0);
}

/// Counts the answers of ids "s0".."s<n-1>" among `lines`, by kind.
struct SlowAnswers {
  int results = 0, not_run = 0, unknown = 0, other = 0;
  std::map<std::string, int> per_id;
};

SlowAnswers count_slow(const std::vector<Json>& lines, int n) {
  SlowAnswers a;
  for (const auto& l : lines) {
    const Json id = l.value("id", Json());
    if (!id.is_string() || id.get<std::string>().rfind("s", 0) != 0) continue;
    ++a.per_id[id.get<std::string>()];
    if (l.contains("result")) {
      ++a.results;
    } else if (l.value("error", "") == "The input ended before this call started; it was not run") {
      ++a.not_run;
    } else if (l.value("error", "") ==
               "The input ended while this call was running; the shell stopped waiting, so its outcome is unknown") {
      ++a.unknown;
    } else {
      ++a.other;
    }
  }
  EXPECT_EQ(a.per_id.size(), static_cast<size_t>(n)) << "every slow call answered";
  for (const auto& [id, count] : a.per_id) EXPECT_EQ(count, 1) << id << " answered once";
  return a;
}

TEST_F(StdioShellTest, QuickCallsAnswerWhileMoreSlowCallsThanALaneRunsWaitOnASilentUnit) {
  // Connected with a long time limit, then the unit stops answering status
  // queries: each get_status waits for minutes, more of them than run at a time.
  ScopedSim sim;
  StdioHost host(settings_args());
  ASSERT_EQ(host.call("connect_bridge", Json::array({"127.0.0.1", sim.port(), 600}))["success"], true);
  sim->with_knobs([](auto& k) { k.silent_types = {quox::PKT_TYPE_STATUS_REQ}; });
  constexpr int kSlow = 40;
  for (int i = 0; i < kSlow; ++i) host.send_call("s" + std::to_string(i), "get_status");

  // Sent after all of them, answered while every one is still pending: calls of
  // other operations, one that talks to the same unit among them.
  host.send_call("ping", "ping");
  host.send_call("info", "get_app_info");
  host.send_call("logs", "get_logs");
  EXPECT_EQ(host.wait_for("ping")["result"], Json({{"success", true}}));
  EXPECT_TRUE(host.wait_for("info")["result"]["app_version"].is_string());
  EXPECT_EQ(host.wait_for("logs")["result"]["success"], true);
  EXPECT_EQ(count_slow(host.lines(), 0).per_id.size(), 0u) << "no status query has answered yet";

  // The input ends with every query still waiting on the unit: the program ends
  // all the same, and says of each query that it was given up.
  EXPECT_EQ(host.finish(), 0);
  const SlowAnswers slow = count_slow(host.lines(), kSlow);
  EXPECT_EQ(slow.results, 0);
  EXPECT_EQ(slow.other, 0);
  EXPECT_GE(slow.not_run, kSlow - 16) << "a lane runs at most 16 calls at a time";
  EXPECT_GE(slow.unknown, 1);
}

TEST_F(StdioShellTest, EndOfInputEndsTheProgramWithConnectsToASilentPeerRunning) {
  // The unit takes the connection and never answers its status query; each
  // connect would wait ten minutes, one after another.
  ScopedSim sim;
  sim->with_knobs([](auto& k) { k.silent_types = {quox::PKT_TYPE_STATUS_REQ}; });
  StdioHost host(settings_args());
  constexpr int kSlow = 3;
  for (int i = 0; i < kSlow; ++i)
    host.send_call("s" + std::to_string(i), "connect_bridge", Json::array({"127.0.0.1", sim.port(), 600}));
  EXPECT_EQ(host.call("get_ui_settings")["success"], true);
  EXPECT_EQ(host.finish(), 0);
  const SlowAnswers slow = count_slow(host.lines(), kSlow);
  EXPECT_EQ(slow.results + slow.other, 0) << "no connect claims an outcome";
  EXPECT_EQ(slow.unknown, kSlow) << "each connect had started, waiting on the unit or its turn";
}

TEST_F(StdioShellTest, CallsBeyondThePoolWaitTheirTurnOnABoundedNumberOfThreads) {
  // Once connected, the unit holds every status request until the gate opens, so
  // each call that reaches it keeps a thread busy.
  std::atomic<bool> holding{false};
  ScopedSim sim;
  struct Gate {
    std::promise<void> promise;
    std::shared_future<void> opened = promise.get_future().share();
    bool is_open = false;
    void open() {
      if (!is_open) promise.set_value();
      is_open = true;
    }
    ~Gate() { open(); }  // before the unit stops: a failed assertion must not leave it stuck
  } gate;
  sim->add_handler([&holding, opened = gate.opened](quox::sim::SimUnit&, quox::sim::Reply&, const quox::Frame& f) {
    if (holding && f.type == quox::PKT_TYPE_STATUS_REQ) opened.wait();
    return false;
  });

  StdioHost host(settings_args());
  ASSERT_EQ(host.call("connect_bridge", Json::array({"127.0.0.1", sim.port()}))["success"], true);
  holding = true;

  constexpr int kCalls = 2000;
  std::string lines;
  for (int i = 0; i < kCalls; ++i) lines += Json({{"id", i}, {"op", "get_status"}}).dump() + "\n";
  // A bad line is answered by the reading loop itself: once its answer is out,
  // every call before it has been handed over.
  host.send_line(lines + "not json");
  const Json bad = host.wait_for(nullptr);
  ASSERT_TRUE(bad.contains("error")) << bad.dump();

  const fs::path tasks = "/proc/" + std::to_string(host.pid()) + "/task";
  const auto threads = std::distance(fs::directory_iterator(tasks), fs::directory_iterator());
  EXPECT_LT(threads, 64) << "threads of the program with " << kCalls << " calls waiting";

  gate.open();
  for (int i = 0; i < kCalls; ++i) {
    const Json answer = host.wait_for(i, std::chrono::seconds(60));
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
  }
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(StdioShellTest, UnitLogLinesBecomeScriptLinesWithEscapedText) {
  ScopedSim sim;
  StdioHost host(settings_args());
  Json r = host.call("connect_bridge", Json::array({"127.0.0.1", sim.port()}));
  ASSERT_EQ(r["success"], true) << r.dump();

  sim->send_log("caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\"");
  std::optional<std::string> raw;
  while ((raw = host.read_raw_line()) && raw->find("onLogMessage") == std::string::npos) {
  }
  ASSERT_TRUE(raw) << "no log script line";
  for (unsigned char ch : *raw) EXPECT_LT(ch, 0x80);
  const std::string script = Json::parse(*raw)["script"];
  const std::string prefix =
      "window.onLogMessage && window.onLogMessage({\"text\": \"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\"\", "
      "\"timestamp\": ";
  EXPECT_EQ(script.rfind(prefix, 0), 0u) << script;
  EXPECT_EQ(script.substr(script.size() - 3), "});") << script;
  const double stamp = std::stod(script.substr(prefix.size()));
  EXPECT_GT(stamp, 1.6e9);

  Json logs = host.call("get_logs");
  EXPECT_EQ(logs["logs"], Json::array({"caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\""}));
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(StdioShellTest, AJourneyThroughConnectionQueriesLogAndSettingsWithTheSimulatorProgram) {
  quox::test::SimProcess sim({"--units", "1"});
  const std::string address = sim.address(0);
  const int port = sim.port(0);
  StdioHost host(settings_args());

  Json r = host.call("connect_bridge", Json::array({address, port}));
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["host"], address);
  EXPECT_EQ(r["port"], port);
  EXPECT_TRUE(r["config"].is_object());
  EXPECT_TRUE(r["telemetry"].is_object());

  EXPECT_EQ(host.call("get_status")["status"]["ethernet_mac"], r["status"]["ethernet_mac"]);
  EXPECT_EQ(host.call("get_telemetry", Json::array({true}))["success"], true);
  EXPECT_EQ(host.call("get_config")["config"], r["config"]);
  EXPECT_EQ(host.call("ping"), Json({{"success", true}}));
  EXPECT_EQ(host.call("clear_logs"), Json({{"success", true}}));
  EXPECT_EQ(host.call("get_logs"), Json({{"success", true}, {"logs", Json::array()}}));

  const Json saved = host.call("get_saved_devices");
  ASSERT_EQ(saved["devices"].size(), 1u) << saved.dump();
  EXPECT_EQ(saved["devices"][0]["ip"], address);
  EXPECT_EQ(host.call("set_language", Json::array({"sk"})), Json({{"success", true}, {"language", "sk"}}));
  EXPECT_EQ(host.call("get_ui_settings"), Json({{"success", true}, {"language", "sk"}}));
  EXPECT_EQ(host.call("forget_device", Json::array({address})),
            Json({{"success", true}, {"devices", Json::array()}}));
  EXPECT_EQ(host.call("forget_device", Json::array({address}))["error"],
            "[Error 504] " + address + " is not in the saved units list");

  EXPECT_EQ(host.call("disconnect_bridge"), Json({{"success", true}}));
  EXPECT_EQ(host.call("get_status")["error"], "[Error 101] Not connected to a device");
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(StdioShellTest, AnUnknownArgumentIsNotedAndTheProgramStillRuns) {
  // "--debugger" holds "--debug" only as part of a longer word.
  std::vector<std::string> args = settings_args();
  args.insert(args.begin(), {"--debugger", "stray"});
  StdioHost host(args);
  EXPECT_EQ(host.call("get_ui_settings"), Json({{"success", true}, {"language", "en"}}));
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(StdioShellTest, WithoutSettingsOptionTheUserConfigFolderIsUsed) {
  StdioHost host({}, {{"XDG_CONFIG_HOME", dir_.string()}});
  Json r = host.call("set_language", Json::array({"fr"}));
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_TRUE(fs::exists(dir_ / "QUOX-Config" / "settings.json"));
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
