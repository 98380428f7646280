// The firmware update workflow of the host: through quox-config --stdio against the
// quox-sim program and a local HTTPS catalogue (the page's view: results and the
// onOtaProgress scripts), and in-process where a test needs a window of its own or
// a unit the program cannot play.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/host/host.h"
#include "sim/sim_ota.h"
#include "support/gbl_image.h"
#include "support/host_fixture.h"
#include "support/https_catalogue.h"
#include "support/recording_window.h"
#include "support/sim_fixture.h"
#include "support/stdio_host.h"
#include "support/wait.h"

// Cases name only the image fields they change (designated initializers).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using quox::testing::GblLayout;
using quox::testing::HttpsCatalogue;
using quox::testing::index_entry;
using quox::testing::make_gbl;
using quox::test::SimProcess;
using quox::test::StdioHost;

namespace {

// Every progress script starts with this head, then the state as JSON, then ");". Parsing
// therefore cuts strlen(SCRIPT_HEAD) characters from the front and 2 from the back.
constexpr const char* SCRIPT_HEAD = "window.onOtaProgress && window.onOtaProgress(";

/// The unit quox-sim plays first: board PRAX-MG24, OTA device id 90.
const quox::Bytes kImage = make_gbl({.product_id = "PRAX-MG24", .app_version = 0x010300, .total_size = 2048});

/// Progress states as the page receives them, read from a stdio host.
class ProgressReader {
 public:
  // The reader keeps only a reference, so it must not outlive the host; TearDown resets it first
  // for that reason.
  explicit ProgressReader(StdioHost& host) : host_(host) {}

  /// Reads scripts until a state with in_progress false; returns every new state.
  std::vector<Json> until_done(std::chrono::seconds limit = std::chrono::seconds(40)) {
    // out holds only the states found in this call, while raw_ keeps every script text across
    // calls.
    std::vector<Json> out;
    // take skips lines that carry no script and scripts for other hooks. It returns true on the
    // first state with in_progress false, which ends the run.
    auto take = [&](const Json& line) {
      if (!line.contains("script")) return false;
      const std::string s = line["script"];
      if (!s.starts_with(SCRIPT_HEAD)) return false;
      EXPECT_TRUE(s.ends_with(");")) << s;
      raw_.push_back(s);
      out.push_back(Json::parse(s.substr(std::strlen(SCRIPT_HEAD), s.size() - std::strlen(SCRIPT_HEAD) - 2)));
      return !out.back()["in_progress"].get<bool>();
    };
    // Lines the host already collected while answering calls are scanned first, starting at seen_,
    // so states that arrived before this call are not lost.
    for (; seen_ < host_.lines().size(); ++seen_) {
      if (take(host_.lines()[seen_])) {
        // The loop's own increment is skipped by the return, so seen_ is moved past the final line
        // here.
        ++seen_;
        return out;
      }
    }
    // Each read then waits at most for the time left before the deadline, and an empty result ends
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto raw = host_.read_raw_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!raw) break;
      if (take(Json::parse(*raw))) return out;
    }
    // The failure is recorded, but the partial states are still returned, so the caller's checks
    // on them still run.
    ADD_FAILURE() << "the run did not end";
    return out;
  }
  /// Forgets lines the host has collected so far (they belong to earlier runs).
  void skip_collected() { seen_ = host_.lines().size(); }
  const std::vector<std::string>& raw() const { return raw_; }

 private:
  StdioHost& host_;
  size_t seen_ = 0;
  std::vector<std::string> raw_;
};

/// (state, stage, percent, bytes_written, total_size) of a progress state.
using Step = std::tuple<std::string, std::string, int, int, int>;

// Each state becomes a tuple of five fields, so whole sequences compare in one EXPECT_EQ.
// in_progress, error and complete are left out.
std::vector<Step> steps(const std::vector<Json>& states) {
  std::vector<Step> out;
  for (const Json& s : states) {
    out.emplace_back(s["state"], s["stage"], s["percent"], s["bytes_written"], s["total_size"]);
  }
  return out;
}

// This is the sequence for an image sent in 1024-byte chunks. The FLASHING rows hard-code 1024 and
// 2048 bytes, so it fits only a total of 2048: two chunks at 50% and 100%.
std::vector<Step> flash_steps(int total) {
  return {{"PREPARING", "Initializing flash storage slot...", 0, 0, total},
          {"PREPARING", "Erasing flash slot...", 0, 0, total},
          {"FLASHING", "50%", 50, 1024, total},
          {"FLASHING", "100%", 100, 2048, total},
          {"VERIFYING", "Verifying GBL image...", 100, total, total},
          {"REBOOTING", "Rebooting and installing firmware...", 100, total, total},
          {"REBOOTING", "Firmware verified. Device is rebooting into the new image...", 100, total, total}};
}

class FirmwareUpdateStdio : public quox::test::TempDirFixture {
 protected:
  // The settings file lives in the temp dir. The two environment entries point the host's OTA
  // catalogue URL and CA bundle at catalogue_, so online runs talk to the local HTTPS server.
  void SetUp() override {
    TempDirFixture::SetUp();
    fs::create_directories(dir_);
    host_ = std::make_unique<StdioHost>(
        std::vector<std::string>{"--settings", settings_path().string()},
        std::map<std::string, std::string>{{"QUOX_OTA_API_URL", catalogue_.base_url()},
                                           {"QUOX_OTA_CA_BUNDLE", catalogue_.ca_bundle()}});
    progress_ = std::make_unique<ProgressReader>(*host_);
  }
  void TearDown() override {
    // The reader refers to the host, so it goes before the host does.
    progress_.reset();
    host_.reset();
    TempDirFixture::TearDown();
  }

  void connect(SimProcess& sim) {
    // Connects to the simulator's first unit.
    const Json r = host_->call("connect_bridge", {sim.address(0), sim.port(0)});
    ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  }
  std::string write_file(const std::string& name, const quox::Bytes& data) {
    const fs::path p = dir_ / name;
    // Binary mode writes the bytes unchanged, replacing any file of the same name.
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  Json start(const Json& args) { return host_->call("start_firmware_flash", args); }
  /// Starts a run and returns its states up to the end.
  std::vector<Json> run(const Json& args) {
    progress_->skip_collected();
    const Json r = start(args);
    EXPECT_EQ(r, Json({{"success", true}}));
    return progress_->until_done();
  }

  // The catalogue is built with the fixture, so its URL and CA bundle exist when SetUp starts the
  // host.
  HttpsCatalogue catalogue_;
  std::unique_ptr<StdioHost> host_;
  std::unique_ptr<ProgressReader> progress_;
};

TEST_F(FirmwareUpdateStdio, OnlineRunsToTheEndAndASecondRunReusesTheImage) {
  // Before any run the state is IDLE with every counter at zero.
  EXPECT_EQ(host_->call("get_ota_progress"),
            Json({{"in_progress", false}, {"state", "IDLE"}, {"stage", "idle"}, {"percent", 0},
                  {"bytes_written", 0}, {"total_size", 0}, {"error", nullptr}, {"complete", false}}));
  // 1.4.0 is not a production entry, so the stable channel must pick 1.3.0.
  catalogue_.set_index("[" + index_entry("1.4.0", catalogue_.origin() + "/img/dev.gbl", false) + ", " +
                       index_entry("1.3.0", catalogue_.origin() + "/img/stable.gbl", true) + "]");
  catalogue_.set_image("/img/stable.gbl", kImage);
  catalogue_.set_image("/img/dev.gbl", make_gbl({.product_id = "PRAX-MG24", .app_version = 0x010400}));
  // With no restart downtime the unit answers again straight after its reboot.
  SimProcess sim({"--restart-downtime", "0"});
  connect(sim);

  // The arguments are source, file path, channel and link. An empty link makes the host pick the
  // image from the index.
  const std::vector<Json> states = run({"online", "", "stable", ""});
  // An online run opens with one DOWNLOADING state whose total is 0, since the image size is not
  // known yet.
  std::vector<Step> expected = {{"DOWNLOADING", "Downloading firmware image...", 0, 0, 0}};
  for (const Step& s : flash_steps(2048)) expected.push_back(s);
  EXPECT_EQ(steps(states), expected);
  ASSERT_FALSE(progress_->raw().empty());
  // This pins the exact text the page receives, key order and spacing included.
  EXPECT_EQ(progress_->raw().front(),
            "window.onOtaProgress && window.onOtaProgress({\"in_progress\": true, \"state\": \"DOWNLOADING\", "
            "\"stage\": \"Downloading firmware image...\", \"percent\": 0, \"bytes_written\": 0, \"total_size\": 0, "
            "\"error\": null, \"complete\": false});");
  for (size_t i = 0; i + 1 < states.size(); ++i) EXPECT_TRUE(states[i]["in_progress"].get<bool>()) << i;
  EXPECT_EQ(states.back()["complete"], true);
  EXPECT_EQ(states.back()["error"], nullptr);
  // Polling the progress afterwards returns the same final state that the last script carried.
  EXPECT_EQ(host_->call("get_ota_progress"), states.back());
  EXPECT_EQ(catalogue_.requests("/img/stable.gbl").size(), 1u);

  // The unit came back from its restart with the new image.
  Json status;
  // get_status is polled until the rebooted unit answers again.
  quox::test::wait_until([&] { return (status = host_->call("get_status"))["success"] == true; });
  ASSERT_EQ(status["success"], true) << status.dump();
  EXPECT_EQ(status["status"]["boot_reason"], quox::BOOT_REASON_OTA_INSTALLED);
  EXPECT_EQ(status["status"]["firmware_version"], "1.3.0");

  // Same connection, another channel, no link: the image of the first run again,
  // without asking the catalogue. The unit runs it already, so only an explicit
  // "reflash" installs it again.
  const std::vector<Json> refused = run({"online", "", "dev", ""});
  ASSERT_FALSE(refused.empty());
  const std::string refusal = refused.back()["error"];
  // The refusal also names the unit by address and port, checked through ":" followed by the
  // simulator's port.
  EXPECT_TRUE(refusal.starts_with("[Error 418] ") && refusal.ends_with("already runs firmware 1.3.0; nothing was flashed") &&
              refusal.find(":" + std::to_string(sim.port(0))) != std::string::npos)
      << refusal;
  EXPECT_EQ(refused.back()["state"], "ERROR");
  // The fifth argument holds permissions. reflash lets the same version go in again, and the steps
  // match the first run, DOWNLOADING state included, though nothing is fetched.
  const std::vector<Json> again = run({"online", "", "dev", "", {{"reflash", true}}});
  EXPECT_EQ(steps(again), expected);
  // One index request across all three runs.
  EXPECT_EQ(catalogue_.requests(HttpsCatalogue::INDEX_PATH).size(), 1u);
  EXPECT_EQ(catalogue_.requests("/img/stable.gbl").size(), 1u);
  EXPECT_TRUE(catalogue_.requests("/img/dev.gbl").empty());

  // A reconnect forgets the image: the next run asks the catalogue again.
  connect(sim);
  run({"online", "", "dev", ""});
  // After the reconnect the dev channel resolves afresh, to dev.gbl.
  EXPECT_EQ(catalogue_.requests("/img/dev.gbl").size(), 1u);
}

TEST_F(FirmwareUpdateStdio, LocalRunAndDownloadUrl) {
  // --ota-no-reboot still leaves the host reporting both REBOOTING states, as the expected steps
  // show.
  SimProcess sim({"--restart-downtime", "0", "--ota-no-reboot"});
  connect(sim);
  const std::string path = write_file("unit-fw.gbl", kImage);
  // A local run opens with a PREPARING state that names the file alone, without its folder.
  std::vector<Step> expected = {{"PREPARING", "Loading unit-fw.gbl...", 0, 0, 0}};
  for (const Step& s : flash_steps(2048)) expected.push_back(s);
  EXPECT_EQ(steps(run({"local", path})), expected);

  catalogue_.set_image("/direct/fw.gbl", kImage);
  std::vector<Step> online = {{"DOWNLOADING", "Downloading firmware image...", 0, 0, 0}};
  for (const Step& s : flash_steps(2048)) online.push_back(s);
  EXPECT_EQ(steps(run({"online", "", "stable", catalogue_.origin() + "/direct/fw.gbl"})), online);
  // A direct link skips the index entirely.
  EXPECT_TRUE(catalogue_.requests(HttpsCatalogue::INDEX_PATH).empty());
}

// error and halted are the exact final error text and stage. percent and bytes are the progress
// left at the point of failure.
struct FailureCase {
  const char* name;
  std::vector<std::string> sim_args;
  quox::Bytes image;
  std::string error;
  const char* halted;
  int percent, bytes;
};

TEST_F(FirmwareUpdateStdio, FlashFailuresEndInError) {
  const char* on_error = "Upgrade halted on error";
  // sim_args set the simulator's OTA answers, and "@1024" ties a status to the chunk at offset
  // 1024. Failing there leaves the progress of the first chunk: 50% and 1024 bytes. A status with
  // no name shows as OTA_STATUS_ plus its number.
  const std::vector<FailureCase> cases = {
      {"busy", {"--ota-begin-status", "OTA_BUSY"}, kImage,
       "[Error 411] Device is busy: Another operation or flash erase is in progress", on_error, 0, 0},
      {"unnamed status at BEGIN", {"--ota-begin-status", "9"}, kImage,
       "[Error 407] Upgrade failed during BEGIN: OTA_STATUS_9 (9)", on_error, 0, 0},
      {"storage error at a chunk", {"--ota-chunk-status", "OTA_STORAGE_ERR@1024"}, kImage,
       "[Error 410] Flash storage error: Target device failed to erase or write to storage slot", on_error, 50,
       1024},
      {"verification failed", {"--ota-finish-status", "OTA_VERIFY_FAIL"}, kImage,
       "[Error 409] Firmware verification failed: GBL image was rejected by bootloader (invalid signature or "
       "incompatible target)",
       on_error, 100, 2048},
      {"FINISH answered OK", {"--ota-finish-status", "OTA_OK"}, kImage,
       "[Error 407] Upgrade failed during FINISH: OTA_OK (0)", on_error, 100, 2048},
      {"silent chunk", {"--ota-silent", "CHUNK@1024"}, kImage,
       "[Error 408] Communication timeout during CHUNK: Target timed out responding to OTA_CHUNK at offset 1024",
       "Upgrade halted on timeout", 50, 1024},
      {"connection dropped mid-transfer", {"--ota-drop-at", "1024"}, kImage,
       "[Error 408] Communication timeout during CHUNK: Target timed out responding to OTA_CHUNK at offset 1024",
       "Upgrade halted on timeout", 50, 1024},
      {"wrong model", {}, make_gbl({.product_id = "PRAX-MG26", .app_version = 0x010300, .total_size = 2048}),
       "[Error 412] Firmware model mismatch: Firmware image is for 'PRAX-MG26', but target device is 'PRAX-MG24' "
       "(OTA ID 90)",
       "Upgrade halted on model mismatch", 0, 0},
      {"HTML page", {}, quox::testing::html_page(quox::testing::HtmlKind::DoctypeUpper),
       "[Error 407] Firmware file contains HTML instead of a GBL binary (download was likely redirected to an SSO "
       "login portal)",
       on_error, 0, 0},
      {"empty file", {}, "", "[Error 407] Firmware data is empty", on_error, 0, 0},
  };
  for (const auto& c : cases) {
    // A fresh simulator per case keeps one case's knobs out of the next, and the same case.gbl is
    // rewritten each time.
    SimProcess sim(c.sim_args);
    connect(sim);
    const std::string path = write_file("case.gbl", c.image);
    const std::vector<Json> states = run({"local", path});
    ASSERT_FALSE(states.empty()) << c.name;
    const Json& last = states.back();
    EXPECT_EQ(last["state"], "ERROR") << c.name;
    EXPECT_EQ(last["error"], c.error) << c.name;
    EXPECT_EQ(last["stage"], c.halted) << c.name;
    EXPECT_EQ(last["in_progress"], false) << c.name;
    EXPECT_EQ(last["complete"], false) << c.name;
    EXPECT_EQ(last["percent"], c.percent) << c.name;
    EXPECT_EQ(last["bytes_written"], c.bytes) << c.name;
    // total_size is the file's length even when the run stops before any transfer, so 0 for the
    // empty file.
    EXPECT_EQ(last["total_size"], c.image.size()) << c.name;
    EXPECT_EQ(host_->call("get_ota_progress"), last) << c.name;
  }
}

TEST_F(FirmwareUpdateStdio, WorkflowFailures) {
  // Not connected.
  EXPECT_EQ(start({"local", "/x"}),
            Json({{"success", false}, {"error", "[Error 101] Not connected to a device"}}));
  EXPECT_EQ(host_->call("check_firmware_update"),
            Json({{"success", false}, {"error", "[Error 101] Not connected to a device"}}));

  SimProcess sim({});
  connect(sim);
  struct Case {
    const char* name;
    Json args;
    std::string error;
  };
  // The only entry is not a production one, so the stable channel finds nothing.
  catalogue_.set_index("[" + index_entry("1.4.0", catalogue_.origin() + "/img/dev.gbl", false) + "]");
  // Each case is started through run, so start answers success and the error arrives as the run's
  // final state.
  const std::vector<Case> cases = {
      {"empty file path", {"local", ""}, "[Error 404] Firmware file not found: "},
      {"missing file", {"local", (dir_ / "nope.gbl").string()},
       "[Error 404] Firmware file not found: " + (dir_ / "nope.gbl").string()},
      {"a folder", {"local", dir_.string()}, "[Error 404] Firmware file not found: " + dir_.string()},
      {"unknown source", {"ftp"}, "[Error 407] Unknown source type: ftp"},
      {"no stable image", {"online", "", "stable"}, "[Error 402] Failed to download firmware for device ID 90"},
      {"download failure", {"online", "", "stable", catalogue_.origin() + "/img/missing.gbl"},
       "[Error 407] HTTP status 404 for " + catalogue_.origin() + "/img/missing.gbl"},
  };
  for (const auto& c : cases) {
    const std::vector<Json> states = run(c.args);
    ASSERT_FALSE(states.empty()) << c.name;
    EXPECT_EQ(states.back()["state"], "ERROR") << c.name;
    EXPECT_EQ(states.back()["error"], c.error) << c.name;
    EXPECT_EQ(states.back()["stage"], "Upgrade halted on error") << c.name;
  }
}

TEST_F(FirmwareUpdateStdio, DisconnectDuringDownloadFlashesNothing) {
  // A held route takes the request but keeps back its answer until release(), which keeps the run
  // in DOWNLOADING.
  quox::testing::Route held;
  held.body = kImage;
  held.hold = true;
  catalogue_.set_route("/img/slow.gbl", held);
  SimProcess sim({"--restart-downtime", "0"});
  connect(sim);
  progress_->skip_collected();
  ASSERT_EQ(start({"online", "", "stable", catalogue_.origin() + "/img/slow.gbl"}), Json({{"success", true}}));
  // Waiting for the request makes sure the download has begun before the test acts.
  ASSERT_TRUE(catalogue_.wait_requests("/img/slow.gbl", 1));

  // A second start while the first runs is refused and leaves the state alone.
  const Json before = host_->call("get_ota_progress");
  EXPECT_EQ(before["state"], "DOWNLOADING");
  EXPECT_EQ(start({"local", "/x"}),
            Json({{"success", false}, {"error", "[Error 406] Firmware upgrade already in progress"}}));
  EXPECT_EQ(host_->call("get_ota_progress"), before);

  // The disconnect comes while the answer is held. After release the run must end in error without
  // ever entering FLASHING.
  EXPECT_EQ(host_->call("disconnect_bridge")["success"], true);
  catalogue_.release();
  const std::vector<Json> states = progress_->until_done();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back()["state"], "ERROR");
  EXPECT_TRUE(states.back()["error"].get<std::string>().starts_with("[Error 407] ")) << states.back().dump();
  for (const Json& s : states) EXPECT_NE(s["state"], "FLASHING");

  // The unit never saw a transfer: same firmware, no OTA boot.
  connect(sim);
  const Json status = host_->call("get_status");
  EXPECT_EQ(status["status"]["firmware_version"].get<std::string>(),
            sim.ready()["units"][0]["firmware_version"].get<std::string>());
  EXPECT_NE(status["status"]["boot_reason"], quox::BOOT_REASON_OTA_INSTALLED);
  // Nor did the image become the cached one: a new run downloads again.
  catalogue_.set_image("/img/slow.gbl", kImage);
  run({"online", "", "stable", catalogue_.origin() + "/img/slow.gbl"});
  EXPECT_EQ(catalogue_.requests("/img/slow.gbl").size(), 2u);
}

TEST_F(FirmwareUpdateStdio, FleetCheckNamesTheNewestOfEveryModelWithoutAUnit) {
  catalogue_.set_index("[" + index_entry("1.3.0", catalogue_.origin() + "/img/stable.gbl", true) + ", " +
                       index_entry("1.4.0-rc1", catalogue_.origin() + "/img/rc.gbl", false) + "]");
  // Fleet checks take a list of OTA device ids and a channel and need no connected unit. The local
  // catalogue answers the same index for every id, so both get the same entry.
  const Json stable = host_->call("check_fleet_firmware", {Json::array({90, 93}), "stable"});
  ASSERT_EQ(stable["success"], true) << stable.dump();
  EXPECT_EQ(stable["models"], Json::parse(R"([
    {"ota_device_id": 90, "version": "1.3.0", "link": ")" + catalogue_.origin() + R"(/img/stable.gbl"},
    {"ota_device_id": 93, "version": "1.3.0", "link": ")" + catalogue_.origin() + R"(/img/stable.gbl"}])"));
  // The pre-release listed after the release is still the newest of "dev".
  EXPECT_EQ(host_->call("check_fleet_firmware", {Json::array({90}), "dev"})["models"][0]["version"], "1.4.0-rc1");
  // The last index request carries the query of the last id asked, 90.
  EXPECT_EQ(catalogue_.requests(HttpsCatalogue::INDEX_PATH).back().target,
            std::string(HttpsCatalogue::INDEX_PATH) + "?type=ZB&format=prax&idx=0&device=90");
}

TEST_F(FirmwareUpdateStdio, ADamagedDownloadIsNotKeptForTheNextRun) {
  catalogue_.set_index("[" + index_entry("1.3.0", catalogue_.origin() + "/img/stable.gbl", true) + "]");
  quox::Bytes damaged = kImage;
  // Flipping one bit in the middle of the image must trip the checksum.
  damaged[damaged.size() / 2] ^= 0x01;
  catalogue_.set_image("/img/stable.gbl", damaged);
  SimProcess sim({"--restart-downtime", "0", "--ota-no-reboot"});
  connect(sim);
  const std::vector<Json> first = run({"online", "", "stable", ""});
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(first.back()["error"].get<std::string>().starts_with("[Error 413] Firmware image is damaged: "))
      << first.back().dump();

  // The catalogue serves the whole image now: the next run fetches it again.
  catalogue_.set_image("/img/stable.gbl", kImage);
  // The repaired image installs in full, which takes a second download.
  EXPECT_EQ(run({"online", "", "stable", ""}).back()["complete"], true);
  EXPECT_EQ(catalogue_.requests("/img/stable.gbl").size(), 2u);
}

TEST_F(FirmwareUpdateStdio, CheckFirmwareUpdateListsEntries) {
  SimProcess sim({});
  connect(sim);
  // Entries with an empty link, an empty rev or no rev are dropped, and a numeric rev 2 is kept as
  // "2". Only boolean true counts as prod, so "true" and 1 do not. " +4096 " reads as 4096, 99.9
  // as 99, and a null size stays null, while missing or null notes and dates become "". 1.0.0
  // needs an update because it is below the minimum 1.0.1.
  catalogue_.set_index(R"([
    {"rev": "1.4.0", "link": "https://x/dev.gbl", "prod": false, "notes": "beta", "date": "2026-11-01", "size": 2048},
    {"rev": "1.3.0", "link": "https://x/stable.gbl", "prod": true, "size": " +4096 "},
    {"rev": "1.0.0", "link": "https://x/old.gbl", "prod": true, "size": 99.9, "notes": null},
    {"rev": "0.9.0", "link": "", "prod": true},
    {"rev": "", "link": "https://x/norev.gbl", "prod": true},
    {"rev": 2, "link": "https://x/num.gbl", "prod": "true"},
    {"link": "https://x/missing-rev.gbl", "prod": true},
    {"rev": "1.5.0", "link": "https://x/null-size.gbl", "prod": 1, "size": null}
  ])");
  auto entry = [](const char* v, const char* link, const char* notes, bool prod, const char* date, Json size,
                  bool update) {
    return Json{{"version", v}, {"link", link}, {"notes", notes}, {"prod", prod},
                {"date", date}, {"size", size}, {"update_required", update}};
  };
  const Json stable = host_->call("check_firmware_update", {"stable"});
  EXPECT_EQ(stable, Json({{"success", true},
                          {"firmwares",
                           {entry("1.3.0", "https://x/stable.gbl", "", true, "", 4096, false),
                            entry("1.0.0", "https://x/old.gbl", "", true, "", 99, true)}},
                          {"channel", "stable"},
                          {"latest", entry("1.3.0", "https://x/stable.gbl", "", true, "", 4096, false)}}));
  // Non-production channels keep index order, and the latest is dev_list[4], 1.5.0, the last
  // entry.
  const Json dev_list = {entry("1.4.0", "https://x/dev.gbl", "beta", false, "2026-11-01", 2048, false),
                         entry("1.3.0", "https://x/stable.gbl", "", true, "", 4096, false),
                         entry("1.0.0", "https://x/old.gbl", "", true, "", 99, true),
                         entry("2", "https://x/num.gbl", "", false, "", nullptr, false),
                         entry("1.5.0", "https://x/null-size.gbl", "", false, "", nullptr, false)};
  // dev and nightly must give the same list.
  for (const char* channel : {"dev", "nightly"}) {
    // The newest by version, wherever the index puts it.
    EXPECT_EQ(host_->call("check_firmware_update", {channel}),
              Json({{"success", true}, {"firmwares", dev_list}, {"channel", channel}, {"latest", dev_list[4]}}))
        << channel;
  }
  // The index request names the connected unit's OTA id, 90.
  EXPECT_EQ(catalogue_.requests(HttpsCatalogue::INDEX_PATH).back().target,
            std::string(HttpsCatalogue::INDEX_PATH) + "?type=ZB&format=prax&idx=0&device=90");

  struct Case {
    const char* name;
    std::string index;
    std::string error;
  };
  // An empty array and an object both mean no firmware. A size that is not a whole number is
  // quoted as JSON text, "12kB" with its quotes and [1] as written.
  const std::vector<Case> failures = {
      {"empty index", "[]", "[Error 402] No firmware found for device ID 90"},
      {"object index", "{}", "[Error 402] No firmware found for device ID 90"},
      {"nothing on the channel", R"([{"rev": "1.4.0", "link": "https://x/a", "prod": false}])",
       "[Error 402] No firmware found on channel 'stable' for device ID 90"},
      {"size not a whole number", R"([{"rev": "1", "link": "https://x/a", "prod": true, "size": "12kB"}])",
       "[Error 403] Failed to check firmware: Invalid firmware size: \"12kB\""},
      {"size an array", R"([{"rev": "1", "link": "https://x/a", "prod": true, "size": [1]}])",
       "[Error 403] Failed to check firmware: Invalid firmware size: [1]"},
      // Refused before it is built: copying or answering it would overflow the stack.
      {"index nested a million deep", std::string(1000000, '[') + std::string(1000000, ']'),
       "[Error 403] Failed to check firmware: Invalid firmware index: JSON nested deeper than 64 levels"},
  };
  for (const auto& c : failures) {
    catalogue_.set_index(c.index);
    EXPECT_EQ(host_->call("check_firmware_update"), Json({{"success", false}, {"error", c.error}})) << c.name;
  }
  // Cut-off JSON: only the prefix is checked, since the parser's wording is not pinned.
  catalogue_.set_index("[{\"rev\": ");
  const Json malformed = host_->call("check_firmware_update");
  EXPECT_TRUE(malformed["error"].get<std::string>().starts_with("[Error 403] Failed to check firmware: "))
      << malformed.dump();
}

// ---- In-process --------------------------------------------------------------------

/// The recording window with a page hook that can throw and a file dialog the
/// test answers.
class FakeWindow : public quox::test::RecordingWindow {
 public:
  // The script is recorded before the throw, so it counts even when the hook fails.
  void notify(const std::string& hook, const quox_app::Json& payload) override {
    RecordingWindow::notify(hook, payload);
    if (throw_on_script) throw quox_app::ShellError("page hook failed");
  }
  // The offered filters are kept for inspection. The dialog then throws when dialog_fails is set,
  // and otherwise returns chosen, where an empty value stands for a cancelled dialog.
  std::optional<std::string> open_file_dialog(const std::vector<quox_app::FileFilter>& filters) override {
    seen_filters = filters;
    if (dialog_fails) throw quox_app::ShellError("no display");
    return chosen;
  }
  bool throw_on_script = false;
  bool dialog_fails = false;
  std::optional<std::string> chosen;
  std::vector<quox_app::FileFilter> seen_filters;
};

class FirmwareUpdateInProcess : public quox::test::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    fs::create_directories(dir_);
  }
  // Polls every 2 ms for up to 30 s. At the deadline the last state is returned even if still in
  // progress, so the caller's checks fail instead of hanging.
  Json wait_done() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Json p = host_->firmware().get_ota_progress();
    while (p["in_progress"] == true && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      p = host_->firmware().get_ota_progress();
    }
    return p;
  }
};

TEST_F(FirmwareUpdateInProcess, UnitWithoutOtaDeviceIdHasNoOnlineUpdate) {
  quox::sim::UnitOptions o;
  // An OTA device id of 0 means the unit reports none.
  o.identity.ota_device_id = 0;
  quox::test::ScopedSim sim(o);
  ASSERT_EQ(host_->session().connect_bridge(sim.address(), sim.port())["success"], true);
  EXPECT_EQ(host_->firmware().check_firmware_update("stable"),
            Json({{"success", false},
                  {"error",
                   "[Error 401] Connected device does not report an OTA Device ID. Online update is disabled to "
                   "prevent flashing wrong firmware."}}));
  // The start itself still answers success. The refusal arrives as the run's final state and words
  // the end as "aborted" rather than "disabled".
  ASSERT_EQ(host_->firmware().start_firmware_flash("online"), Json({{"success", true}}));
  const Json done = wait_done();
  EXPECT_EQ(done["state"], "ERROR");
  EXPECT_EQ(done["error"],
            "[Error 401] Connected device does not report an OTA Device ID. Online update aborted to prevent "
            "flashing wrong firmware.");
}

TEST_F(FirmwareUpdateInProcess, ThrowingPageHookDoesNotStopTheRun) {
  quox::sim::UnitOptions o;
  o.knobs.restart_downtime = 0;
  quox::test::ScopedSim sim(o);
  // Without a reboot after FINISH the run completes without waiting for the unit to restart.
  quox::sim::install_ota(*sim, {.reboot_after_finish = false});
  auto window = std::make_shared<FakeWindow>();
  window->throw_on_script = true;
  host_->set_window(window);
  ASSERT_EQ(host_->session().connect_bridge(sim.address(), sim.port())["success"], true);
  const std::string path = (dir_ / "fw.gbl").string();
  std::ofstream(path, std::ios::binary) << kImage;
  ASSERT_EQ(host_->firmware().start_firmware_flash("local", path), Json({{"success", true}}));
  const Json done = wait_done();
  EXPECT_EQ(done["complete"], true);
  // installs counts the images the simulated unit accepted.
  EXPECT_EQ(quox::sim::ota_record(*sim).installs, 1u);
  // The final progress script is evaluated after the state turns complete, so it may still be on its way.
  EXPECT_EQ(window->wait_for_scripts(8), 8u);  // loading, initializing, erasing, 2 chunks, verifying, rebooting, final
}

TEST_F(FirmwareUpdateInProcess, SelectLocalFirmwareFile) {
  EXPECT_EQ(host_->firmware().select_local_firmware_file(),
            Json({{"success", false}, {"error", "[Error 501] Window not initialized"}}));
  auto window = std::make_shared<FakeWindow>();
  host_->set_window(window);

  // With chosen empty the dialog counts as cancelled, which is no error.
  EXPECT_EQ(host_->firmware().select_local_firmware_file(), Json({{"success", false}, {"cancelled", true}}));
  ASSERT_EQ(window->seen_filters.size(), 2u);
  EXPECT_EQ(window->seen_filters[0].label, "GBL Firmware (*.gbl;*.bin)");
  EXPECT_EQ(window->seen_filters[0].patterns, (std::vector<std::string>{"*.gbl", "*.bin"}));
  EXPECT_EQ(window->seen_filters[1].label, "All files (*.*)");

  const std::string path = (dir_ / "unit.bin").string();
  std::ofstream(path, std::ios::binary) << quox::Bytes(1234, 'x');
  window->chosen = path;
  EXPECT_EQ(host_->firmware().select_local_firmware_file(),
            Json({{"success", true}, {"file_path", path}, {"file_name", "unit.bin"}, {"file_size", 1234}}));

  // A folder is refused like a missing file.
  window->chosen = dir_.string();
  EXPECT_EQ(host_->firmware().select_local_firmware_file(),
            Json({{"success", false}, {"error", "[Error 404] File not found: " + dir_.string()}}));
  window->dialog_fails = true;
  EXPECT_EQ(host_->firmware().select_local_firmware_file(),
            Json({{"success", false}, {"error", "[Error 405] Error selecting file: no display"}}));
}

TEST_F(FirmwareUpdateInProcess, PercentIsRoundedDown) {
  // 1024 of 3000 bytes is 34.1%, 2048 of 3000 is 68.3%: both shown rounded down.
  quox::sim::UnitOptions o;
  quox::test::ScopedSim sim(o);
  quox::sim::install_ota(*sim, {.reboot_after_finish = false});
  auto window = std::make_shared<FakeWindow>();
  host_->set_window(window);
  ASSERT_EQ(host_->session().connect_bridge(sim.address(), sim.port())["success"], true);
  const std::string path = (dir_ / "fw.gbl").string();
  // 3000 bytes in 1024-byte chunks make three FLASHING states, the last chunk 952 bytes. 2048 ×
  // 100 / 3000 is 68.27, which shows as 68, and 3000 bytes shows as 100.
  std::ofstream(path, std::ios::binary) << make_gbl({.product_id = "PRAX-MG24", .app_version = 0x010300, .total_size = 3000});
  ASSERT_EQ(host_->firmware().start_firmware_flash("local", path), Json({{"success", true}}));
  EXPECT_EQ(wait_done()["complete"], true);
  std::vector<int> percents;
  // Scripts are unwrapped with the same cut as ProgressReader: the head in front and ");" behind.
  for (const std::string& s : window->scripts()) {
    const Json state = Json::parse(s.substr(std::strlen(SCRIPT_HEAD), s.size() - std::strlen(SCRIPT_HEAD) - 2));
    if (state["state"] == "FLASHING") percents.push_back(state["percent"]);
  }
  EXPECT_EQ(percents, (std::vector<int>{34, 68, 100}));
}

}  // namespace

TEST_F(FirmwareUpdateInProcess, DamagedImageIsRefusedBeforeAnythingIsSent) {
  quox::test::ScopedSim sim;
  quox::sim::install_ota(*sim, {.reboot_after_finish = false});
  ASSERT_EQ(host_->session().connect_bridge(sim.address(), sim.port())["success"], true);
  quox::Bytes damaged = kImage;
  damaged[damaged.size() / 2] ^= 0x01;  // one flipped bit in the program data
  const std::string path = (dir_ / "damaged.gbl").string();
  std::ofstream(path, std::ios::binary) << damaged;
  // Frames from the connect are forgotten, so the checks below see only this run.
  sim->clear_received();

  ASSERT_EQ(host_->firmware().start_firmware_flash("local", path), Json({{"success", true}}));
  const Json done = wait_done();
  EXPECT_EQ(done["state"], "ERROR");
  EXPECT_EQ(done["stage"], "Upgrade halted on error");
  EXPECT_TRUE(done["error"].get<std::string>().starts_with(
      "[Error 413] Firmware image is damaged: its checksum does not match (CRC-32 0x"))
      << done["error"];
  // None of the three OTA frame types reached the unit, so the checksum is judged before any
  // transfer.
  for (unsigned type : {quox::PKT_TYPE_OTA_BEGIN, quox::PKT_TYPE_OTA_CHUNK, quox::PKT_TYPE_OTA_FINISH})
    EXPECT_TRUE(sim->received(type).empty()) << type;
}

TEST_F(FirmwareUpdateInProcess, BelowMinimumSameAndOlderImagesNeedAnExplicitYes) {
  // The minimum version this tool accepts is 1.0.1.
  quox::test::ScopedSim sim;  // runs 1.2.0
  quox::sim::install_ota(*sim, {.reboot_after_finish = false});
  ASSERT_EQ(host_->session().connect_bridge(sim.address(), sim.port())["success"], true);
  struct Case {
    const char* name;
    uint32_t version;
    Json allow;  // what lets it through
    Json other;  // a permission that does not count for this one
    std::string refusal;
  };
  // app_version packs major, minor and patch one byte each, so 0x010100 reads 1.1.0.
  const std::vector<Case> cases = {
      // Below the minimum is older too: both must be allowed.
      {"below the minimum", 0x010000, {{"below_minimum", true}, {"downgrade", true}}, {{"downgrade", true}},
       "[Error 417] Firmware 1.0.0 is older than 1.0.1, the oldest this tool works with; "},
      {"the installed version", 0x010200, {{"reflash", true}}, {{"downgrade", true}}, "[Error 418] "},
      {"an older version", 0x010100, {{"downgrade", true}}, {{"reflash", true}},
       "[Error 419] Firmware 1.1.0 is older than the 1.2.0 on "},
  };
  // Each case is started first with a permission that does not count and must be refused without
  // any OTA_BEGIN. Then it is started with the right one and must complete, so every case installs
  // once.
  for (const Case& c : cases) {
    const std::string path = (dir_ / "fw.gbl").string();
    // trunc replaces the previous case's image entirely.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << make_gbl({.product_id = "PRAX-MG24", .app_version = c.version, .total_size = 2048});
    sim->clear_received();
    ASSERT_EQ(host_->firmware().start_firmware_flash("local", path, "stable", "", c.other), Json({{"success", true}}));
    const Json refused = wait_done();
    EXPECT_EQ(refused["state"], "ERROR") << c.name;
    const std::string error = refused["error"];
    EXPECT_TRUE(error.starts_with(c.refusal)) << c.name << ": " << error;
    EXPECT_TRUE(error.ends_with("Nothing was flashed") || error.ends_with("nothing was flashed")) << error;
    EXPECT_TRUE(sim->received(quox::PKT_TYPE_OTA_BEGIN).empty()) << c.name;

    ASSERT_EQ(host_->firmware().start_firmware_flash("local", path, "stable", "", c.allow), Json({{"success", true}}));
    const Json done = wait_done();
    EXPECT_EQ(done["complete"], true) << c.name << ": " << done;
  }
  EXPECT_EQ(quox::sim::ota_record(*sim).installs, cases.size());
  // An allow object with an unknown member is refused in the start call's own answer, before any
  // run begins.
  EXPECT_EQ(host_->firmware().start_firmware_flash("local", "/x", "stable", "", Json{{"everything", true}})["error"],
            "[Error 407] Invalid argument 'allow': expected an object of true/false members downgrade, reflash and "
            "below_minimum");
}

TEST_F(FirmwareUpdateInProcess, ATextFileIsNoGblImageRatherThanADamagedOne) {
  quox::test::ScopedSim sim;
  quox::sim::install_ota(*sim, {.reboot_after_finish = false});
  ASSERT_EQ(host_->session().connect_bridge(sim.address(), sim.port())["success"], true);
  const std::string path = (dir_ / "notes.txt").string();
  std::ofstream(path, std::ios::binary) << "Release notes\n1.3.0: faster pairing\n";
  // A text file is reported as not a GBL image, apart from a damaged one.
  const Json info = host_->firmware().inspect_firmware_file(path);
  EXPECT_EQ(info["valid"], false);
  EXPECT_EQ(info["not_gbl"], true);
  EXPECT_EQ(info["problem"], "it does not start with a GBL header tag");
  ASSERT_EQ(host_->firmware().start_firmware_flash("local", path), Json({{"success", true}}));
  EXPECT_EQ(wait_done()["error"], "[Error 413] Not a GBL firmware image: it does not start with a GBL header tag");
}

TEST_F(FirmwareUpdateInProcess, InspectFirmwareFileJudgesAPickedFile) {
  quox::test::ScopedSim sim;  // reports PRAX-MG24
  ASSERT_EQ(host_->session().connect_bridge(sim.address(), sim.port())["success"], true);
  struct Case {
    const char* name;
    quox::Bytes content;
    bool valid;
    Json product, version, matches;
  };
  // Dropping the last three bytes leaves the header readable, so the version 1.3.0 is still shown,
  // but the image is not valid.
  quox::Bytes truncated = kImage.substr(0, kImage.size() - 3);
  // 0x020001 reads 2.0.1. With no app_version given, the image reports 1.2.0, and a model of DIY
  // gives model_matches null rather than true or false.
  const std::vector<Case> cases = {
      {"whole image for this unit", kImage, true, "PRAX-MG24", "1.3.0", true},
      {"image for another model", make_gbl({.product_id = "PRAX-MG26", .app_version = 0x020001, .total_size = 2048}), true, "PRAX-MG26",
       "2.0.1", false},
      {"image for any model", make_gbl({.product_id = "DIY", .total_size = 2048}), true, "DIY", "1.2.0", nullptr},
      {"truncated image", truncated, false, nullptr, "1.3.0", nullptr},
      {"HTML page", quox::testing::html_page(quox::testing::HtmlKind::HtmlTag), false, nullptr, nullptr, nullptr},
      {"image below the minimum", make_gbl({.product_id = "PRAX-MG24", .app_version = 0x010000, .total_size = 2048}),
       true, "PRAX-MG24", "1.0.0", true},
  };
  for (const Case& c : cases) {
    const std::string path = (dir_ / "pick.gbl").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    const Json r = host_->firmware().inspect_firmware_file(path);
    ASSERT_EQ(r["success"], true) << c.name << r;
    EXPECT_EQ(r["valid"], c.valid) << c.name;
    // problem is empty exactly when the image is valid.
    EXPECT_EQ(r["problem"].get<std::string>().empty(), c.valid) << c.name;
    EXPECT_EQ(r["version"], c.version) << c.name;
    EXPECT_EQ(r["file_size"], c.content.size()) << c.name;
    EXPECT_EQ(r["target_model"], "PRAX-MG24") << c.name;
    EXPECT_EQ(r["not_gbl"], false) << c.name;
    EXPECT_EQ(r["min_version"], "1.0.1") << c.name;
    // Only 1.0.0 lies below the minimum 1.0.1, and such an image still counts as valid.
    EXPECT_EQ(r["below_minimum"], c.version == "1.0.0") << c.name;
    if (c.valid) {
      EXPECT_EQ(r["product_id"], c.product) << c.name;
      EXPECT_EQ(r["model_matches"], c.matches) << c.name;
    }
  }
  EXPECT_EQ(host_->firmware().inspect_firmware_file((dir_ / "missing.gbl").string())["error"],
            "[Error 404] File not found: " + (dir_ / "missing.gbl").string());
}
