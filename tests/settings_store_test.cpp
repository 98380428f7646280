// Settings file and saved units: location, exact written form, what survives a
// rewrite, and that no file content or file-system failure breaks an operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "app/host/unit_records.h"
#include "app/host/json_exact.h"
#include "app/host/json_text.h"
#include "app/host/host.h"
#include "quox/catalogue.h"
#include "support/files.h"
#include "support/host_fixture.h"
#include "support/log_capture.h"
#include "support/sim_fixture.h"
#include "support/stdio_host.h"

namespace fs = std::filesystem;
using quox_app::Json;
using quox_app::Host;
using quox::test::LogCapture;
using quox::test::read_file;
using quox::test::write_file;

namespace {

/// `text`, an object in the written form, with "language" added as its last member.
std::string with_language(const std::string& text, const std::string& language) {
  return text.substr(0, text.size() - 2) + ",\n  \"language\": \"" + language + "\"\n}";
}

quox::BridgeStatus make_status(std::string mac, std::string hostname = "quox-1",
                               uint32_t ota_device_id = 90, std::string board = "") {
  quox::BridgeStatus s;
  s.ethernet_mac = std::move(mac);
  s.hostname = std::move(hostname);
  s.ota_device_id = ota_device_id;
  s.board_name = std::move(board);
  s.firmware_version = "1.2.0";
  s.bridge_mode = quox::MODE_CLIENT;
  s.active_role = quox::ROLE_ROUTER;
  return s;
}

class SettingsStoreTest : public quox::test::HostFixture {
 protected:
  // The folder the program makes for itself under the user's configuration folder.
  fs::path settings_path() const override { return dir_ / "QUOX-Config" / "settings.json"; }
  Json file_json() const { return Json::parse(read_file(settings_path())); }
  std::set<std::string> folder_names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(settings_path().parent_path()))
      names.insert(e.path().filename().string());
    return names;
  }
  /// The files that kept unreadable settings aside.
  std::vector<fs::path> kept_aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(settings_path().parent_path()))
      if (e.path().filename().string().rfind("settings.json.unreadable-", 0) == 0) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  Json devices_in_file() const { return file_json()["saved_devices"]; }
  std::vector<std::string> ips_in_file() const {
    std::vector<std::string> ips;
    for (const auto& d : devices_in_file()) ips.push_back(d["ip"]);
    return ips;
  }
};

TEST_F(SettingsStoreTest, WithoutAFileDefaultsApplyAndTheFirstWriteCreatesFoldersAndFile) {
  LogCapture logs;
  EXPECT_EQ(host().settings().get_ui_settings(), Json({{"success", true}, {"language", "en"}}));
  EXPECT_EQ(host().settings().get_saved_devices(), Json({{"success", true}, {"devices", Json::array()}}));
  EXPECT_TRUE(logs.records().empty()) << "a missing file is not worth a log line";

  EXPECT_EQ(host().settings().set_language("de"), Json({{"success", true}, {"language", "de"}}));
  EXPECT_EQ(read_file(settings_path()), "{\n  \"language\": \"de\"\n}");
  EXPECT_EQ(folder_names(), (std::set<std::string>{"settings.json", "settings.json.lock"}))
      << "no temporary file stays behind";
  EXPECT_EQ(host().settings().get_ui_settings()["language"], "de");
}

TEST_F(SettingsStoreTest, WrittenFormIsIndentedAsciiInTheObjectsOwnOrder) {
  write_file(settings_path(), R"({"zeta": {"b": [], "a": {}}, "saved_devices": [], "language": "en", "x": [1, "\u00fc\ud83d\ude00"]})");
  host().settings()._remember_device("10.0.0.9", 6601, make_status("AA:BB:CC:00:11:22", "k\xC3\xBC" "che"));
  const std::string text = read_file(settings_path());
  for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;
  EXPECT_EQ(text.back(), '}');
  // Unknown members keep their place and value; the list is replaced in its place.
  const Json f = file_json();
  std::vector<std::string> keys;
  for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "saved_devices", "language", "x"}));
  EXPECT_NE(text.find("{\n  \"zeta\": {\n    \"b\": [],\n    \"a\": {}\n  },\n  \"saved_devices\": [\n    {\n      \"ip\": \"10.0.0.9\",\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"hostname\": \"k\\u00fcche\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"x\": [\n    1,\n    \"\\u00fc\\ud83d\\ude00\"\n  ]\n}"), std::string::npos) << text;
}

TEST_F(SettingsStoreTest, LanguageIsHonouredOnlyWhenItIsOneOfTheCodes) {
  const std::pair<const char*, const char*> files[] = {
      {R"({"language": "fr"})", "fr"},
      {R"({"language": "xx"})", "en"},
      {R"({"language": "EN"})", "en"},
      {R"({"language": 5})", "en"},
      {R"({"language": null})", "en"},
      {R"(["language", "fr"])", "en"},
      {R"("fr")", "en"},
      {"\xEF\xBB\xBF{\"language\": \"uk\"}", "uk"},
  };
  for (const auto& [content, expected] : files) {
    SCOPED_TRACE(content);
    write_file(settings_path(), content);
    EXPECT_EQ(host().settings().get_ui_settings()["language"], expected);
  }

  write_file(settings_path(), R"({"language": "fr", "keep": true})");
  const std::string before = read_file(settings_path());
  EXPECT_EQ(host().settings().set_language("EN"),
            Json({{"success", false}, {"error", "[Error 502] Unsupported UI language 'EN'"}}));
  EXPECT_EQ(host().settings().set_language(7),
            Json({{"success", false}, {"error", "[Error 502] Unsupported UI language '7'"}}));
  EXPECT_EQ(read_file(settings_path()), before) << "a refused language never writes";
}

TEST_F(SettingsStoreTest, ByteOrderMarkIsReadAndLeftOutOnTheNextWrite) {
  write_file(settings_path(), "\xEF\xBB\xBF{\"language\": \"it\", \"saved_devices\": [{\"ip\": \"1.2.3.4\"}]}");
  EXPECT_EQ(host().settings().get_saved_devices()["devices"], Json::parse(R"([{"ip": "1.2.3.4"}])"));
  ASSERT_EQ(host().settings().set_language("nl")["success"], true);
  EXPECT_EQ(read_file(settings_path()),
            "{\n  \"language\": \"nl\",\n  \"saved_devices\": [\n    {\n      \"ip\": \"1.2.3.4\"\n    }\n  ]\n}");
}

TEST_F(SettingsStoreTest, UnreadableFilesCountAsEmptyWithAWarning) {
  struct Case {
    std::string content;
    bool warns;
  };
  const Case cases[] = {
      {"{not json", true},
      {"{\"language\": \"de\"", true},
      {"{\"language\": \"d\xFF\"}", true},  // not UTF-8
      {"{\"language\": \"\xED\xA0\x80\"}", true},  // a surrogate in UTF-8 bytes is no UTF-8
      {"{\"a\": 01}", true},
      {"{\"a\": NaN}", true},
      {"", true},
      {"[1, 2, 3]", false},
      {std::string(5000, '[') + std::string(5000, ']'), false},
      {"null", false},
      {"42", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    write_file(settings_path(), c.content);
    LogCapture logs;
    EXPECT_EQ(host().settings().get_saved_devices()["devices"], Json::array());
    EXPECT_EQ(host().settings().get_ui_settings()["language"], "en");
    const auto warnings = logs.messages_starting("Ignoring unreadable settings " + settings_path().string() + ": ");
    EXPECT_EQ(warnings.size(), c.warns ? 2u : 0u);
    EXPECT_EQ(read_file(settings_path()), c.content) << "reading never changes the file";
  }
}

TEST_F(SettingsStoreTest, AnUnusableFileIsKeptAsideWithAWarningBeforeTheFirstWrite) {
  const std::string cases[] = {"{broken", "\xEF\xBB\xBF{\"language\": \"d\xFF\"}", "[\"language\", \"fr\"]", ""};
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    fs::remove_all(settings_path().parent_path());
    write_file(settings_path(), content);
    LogCapture logs;
    ASSERT_EQ(host().settings().set_language("cs")["success"], true);
    EXPECT_EQ(read_file(settings_path()), "{\n  \"language\": \"cs\"\n}");

    const auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), content) << "kept byte for byte";
    EXPECT_TRUE(std::regex_match(aside[0].filename().string(),
                                 std::regex(R"(settings\.json\.unreadable-20[0-9]{6}T[0-9]{6}Z)")))
        << aside[0];
    const auto warnings = logs.messages_starting("Kept unreadable settings " + settings_path().string() + " aside as ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(aside[0].string()), std::string::npos) << "the warning names the file kept";

    // Only the first write keeps it: the file is usable now.
    ASSERT_EQ(host().settings().set_language("de")["success"], true);
    EXPECT_EQ(kept_aside().size(), 1u);
  }
}

TEST_F(SettingsStoreTest, EveryWriteKeepsItsOwnCopyOfAnUnusableFileAndConnectionsKeepThemToo) {
  write_file(settings_path(), "{one");
  host().settings()._remember_device("10.0.0.1", 6601, make_status("AA:00:00:00:00:01"));
  write_file(settings_path(), "{two");
  host().settings()._remember_device("10.0.0.2", 6601, make_status("AA:00:00:00:00:02"));
  const auto aside = kept_aside();
  ASSERT_EQ(aside.size(), 2u) << "two in one second take two names";
  std::set<std::string> contents{read_file(aside[0]), read_file(aside[1])};
  EXPECT_EQ(contents, (std::set<std::string>{"{one", "{two"}));
  EXPECT_EQ(ips_in_file(), (std::vector<std::string>{"10.0.0.2"}));
}

TEST_F(SettingsStoreTest, SavedEntriesAreObjectsWithATextIpOthersVanishAtTheNextWrite) {
  write_file(settings_path(), R"({"saved_devices": [
      {"ip": "10.0.0.1", "mac": "AA:00:00:00:00:01", "custom": [1, 2]},
      "10.0.0.2", 5, null, {"ip": 7}, {"mac": "x"},
      {"ip": "10.0.0.3", "port": "not a number"}]})");
  EXPECT_EQ(host().settings().get_saved_devices()["devices"],
            Json::parse(R"([{"ip": "10.0.0.1", "mac": "AA:00:00:00:00:01", "custom": [1, 2]},
                            {"ip": "10.0.0.3", "port": "not a number"}])"));
  host().settings()._remember_device("10.0.0.9", 6601, make_status("AA:00:00:00:00:09"));
  const Json devices = devices_in_file();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[1], Json::parse(R"({"ip": "10.0.0.1", "mac": "AA:00:00:00:00:01", "custom": [1, 2]})"));
  EXPECT_EQ(devices[2], Json::parse(R"({"ip": "10.0.0.3", "port": "not a number"})"));
}

TEST_F(SettingsStoreTest, RememberedEntryHasExactlyItsMembersInOrder) {
  host().settings()._remember_device("unit.local", 7001, make_status("02:51:55:4F:58:01", "quox-1", 91));
  const Json e = devices_in_file().at(0);
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ip", "port", "hostname", "model", "mac", "fw_version",
                                            "mode", "role", "is_pro", "last_connected"}));
  EXPECT_EQ(e["ip"], "unit.local");
  EXPECT_EQ(e["port"], 7001);
  EXPECT_EQ(e["hostname"], "quox-1");
  EXPECT_EQ(e["model"], "KaMg24");
  EXPECT_EQ(e["mac"], "02:51:55:4F:58:01");
  EXPECT_EQ(e["fw_version"], "1.2.0");
  EXPECT_EQ(e["mode"], "REMOTE");
  EXPECT_EQ(e["role"], "ROUTER");
  EXPECT_EQ(e["is_pro"], false);
  ASSERT_TRUE(e["last_connected"].is_number_integer());
  EXPECT_NEAR(e["last_connected"].get<double>(), static_cast<double>(std::time(nullptr)), 120);
}

TEST_F(SettingsStoreTest, StatusModelNameRule) {
  const struct {
    uint32_t ota_id;
    const char* board;
    const char* name;
  } cases[] = {
      {90, "", "QUOX Mg24"}, {91, "", "KaMg24"}, {92, "board", "KaMg26"}, {93, "", "QUOX Mg26"},
      {0, "", "Unknown"},    {0, "Custom-B", "Custom-B"}, {94, "", "Unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quox_app::status_model_name(make_status("", "", c.ota_id, c.board)), c.name)
        << c.ota_id << " " << c.board;
}

TEST_F(SettingsStoreTest, ListIsNewestFirstCappedAtFiftyAndAReconnectMovesToTheFront) {
  for (int i = 0; i < 50; ++i)
    host().settings()._remember_device("10.0.1." + std::to_string(i), 6601,
                            make_status("AA:00:00:00:01:" + std::to_string(10 + i)));
  ASSERT_EQ(devices_in_file().size(), 50u);
  EXPECT_EQ(ips_in_file().front(), "10.0.1.49");

  host().settings()._remember_device("10.0.2.1", 6601, make_status("AA:00:00:00:02:01"));
  auto ips = ips_in_file();
  ASSERT_EQ(ips.size(), 50u);
  EXPECT_EQ(ips.front(), "10.0.2.1");
  EXPECT_EQ(ips.back(), "10.0.1.1") << "the oldest entry went";

  host().settings()._remember_device("10.0.1.20", 6601, make_status("AA:00:00:00:01:30"));
  ips = ips_in_file();
  ASSERT_EQ(ips.size(), 50u);
  EXPECT_EQ(ips[0], "10.0.1.20");
  EXPECT_EQ(ips[1], "10.0.2.1");
  EXPECT_EQ(std::count(ips.begin(), ips.end(), "10.0.1.20"), 1);
}

TEST_F(SettingsStoreTest, SameMacUnderANewAddressReplacesEmptyMacsStaySideBySide) {
  host().settings()._remember_device("10.0.0.1", 6601, make_status("AA:BB:CC:DD:EE:01"));
  host().settings()._remember_device("10.0.0.2", 6601, make_status("AA:BB:CC:DD:EE:01"));
  EXPECT_EQ(ips_in_file(), (std::vector<std::string>{"10.0.0.2"}));

  host().settings()._remember_device("10.0.0.3", 6601, make_status(""));
  host().settings()._remember_device("10.0.0.4", 6601, make_status(""));
  EXPECT_EQ(ips_in_file(), (std::vector<std::string>{"10.0.0.4", "10.0.0.3", "10.0.0.2"}));
}

TEST_F(SettingsStoreTest, DiscoveryCacheGivesModelAndProOnlyForTheSameUnit) {
  const std::string mac = "AA:BB:CC:DD:EE:07";
  host().discovery().cached_devices.store("10.0.0.7", Json({{"mac", mac}, {"model", "QUOX Mg26 Pro"}, {"is_pro", true}}));
  host().settings()._remember_device("10.0.0.7", 6601, make_status(mac, "h", 90));
  EXPECT_EQ(devices_in_file()[0]["model"], "QUOX Mg26 Pro");
  EXPECT_EQ(devices_in_file()[0]["is_pro"], true);

  // Another unit took over the address: the cache entry is disregarded, the model
  // follows the status, and is_pro comes from saved entries with this MAC.
  host().discovery().cached_devices.store("10.0.0.8", Json({{"mac", "11:11:11:11:11:11"}, {"model", "X"}, {"is_pro", false}}));
  host().settings()._remember_device("10.0.0.8", 6601, make_status(mac, "h", 90));
  EXPECT_EQ(devices_in_file()[0]["model"], "QUOX Mg24");
  EXPECT_EQ(devices_in_file()[0]["is_pro"], true);

  // Only the JSON value true counts as pro in a saved entry.
  write_file(settings_path(), R"({"saved_devices": [{"ip": "10.0.0.5", "mac": "AA:BB:CC:DD:EE:05", "is_pro": 1}]})");
  host().settings()._remember_device("10.0.0.6", 6601, make_status("AA:BB:CC:DD:EE:05"));
  EXPECT_EQ(devices_in_file()[0]["is_pro"], false);
}

TEST_F(SettingsStoreTest, ForgetDeviceRemovesEveryEntryWithTheAddressOrLeavesTheFileAlone) {
  const std::string content =
      R"({"saved_devices": [{"ip": "10.0.0.1", "n": 1}, 3, {"ip": "10.0.0.2"}, {"ip": "10.0.0.1", "n": 2}]})";
  write_file(settings_path(), content);
  EXPECT_EQ(host().settings().forget_device("10.0.0.9"),
            Json({{"success", false}, {"error", "[Error 504] 10.0.0.9 is not in the saved units list"}}));
  EXPECT_EQ(host().settings().forget_device(nullptr)["error"], "[Error 504] null is not in the saved units list");
  EXPECT_EQ(read_file(settings_path()), content) << "byte for byte";

  EXPECT_EQ(host().settings().forget_device("10.0.0.1"),
            Json::parse(R"({"success": true, "devices": [{"ip": "10.0.0.2"}]})"));
  EXPECT_EQ(file_json(), Json::parse(R"({"saved_devices": [{"ip": "10.0.0.2"}]})"));
}

TEST_F(SettingsStoreTest, UnwritableFolderFailsTheSettingOperationsButNotTheConnection) {
  // A regular file where the folder should be: no one, root included, can create it.
  write_file(dir_ / "blocker", "x");
  const fs::path path = dir_ / "blocker" / "QUOX-Config" / "settings.json";
  Host host(path);

  const Json lang = host.settings().set_language("de");
  EXPECT_EQ(lang["success"], false);
  EXPECT_EQ(lang["error"].get<std::string>().rfind("[Error 503] Failed to save UI settings: ", 0), 0u)
      << lang.dump();

  quox::test::ScopedSim sim;
  LogCapture logs;
  const Json r = host.session().connect_bridge("127.0.0.1", sim.port());
  EXPECT_EQ(r["success"], true) << r.dump();
  const auto warnings = logs.messages_starting("Could not save unit 127.0.0.1 to " + path.string() + ": ");
  EXPECT_EQ(warnings.size(), 1u);

  // The settings file itself is a folder: it cannot be read or replaced.
  fs::create_directories(settings_path());
  write_file(settings_path() / "inner", "x");
  const Json forget = host_->settings().forget_device("10.0.0.1");
  EXPECT_EQ(forget["error"], "[Error 504] 10.0.0.1 is not in the saved units list");
  EXPECT_EQ(host_->settings().set_language("pl")["error"].get<std::string>().rfind("[Error 503] ", 0), 0u);
}

TEST_F(SettingsStoreTest, ForgetDeviceReportsAFailedWrite) {
  write_file(settings_path(), R"({"saved_devices": [{"ip": "10.0.0.1"}]})");
  // A folder in the lock file's place: the lock cannot be taken, so nothing is written.
  fs::create_directories(dir_ / "QUOX-Config" / "settings.json.lock" / "x");
  const Json r = host().settings().forget_device("10.0.0.1");
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("[Error 505] Failed to save UI settings: ", 0), 0u)
      << r.dump();
  EXPECT_EQ(file_json(), Json::parse(R"({"saved_devices": [{"ip": "10.0.0.1"}]})")) << "unchanged";
}

// ---- Files that Json's own reader refuses or changes ---------------------------------

TEST_F(SettingsStoreTest, LoneSurrogatesAreKeptAndWrittenBackAsWritten) {
  const std::string text =
      "{\n"
      "  \"saved_devices\": [\n"
      "    {\n"
      "      \"ip\": \"10.0.0.1\",\n"
      "      \"hostname\": \"a\\ud800b\",\n"
      "      \"note\": \"\\udc00\\ud83d\\ude00\\ud800\\ud800\"\n"
      "    }\n"
      "  ],\n"
      "  \"\\udfff\": \"\\udbff\"\n"
      "}";
  write_file(settings_path(), text);
  LogCapture logs;
  const Json devices = host().settings().get_saved_devices()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["ip"], "10.0.0.1");
  // The page gets text it can show: U+FFFD for each lone surrogate.
  EXPECT_EQ(devices[0]["hostname"], "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(logs.records().empty());

  ASSERT_EQ(host().settings().set_language("de")["success"], true);
  EXPECT_EQ(read_file(settings_path()), with_language(text, "de"));
  EXPECT_TRUE(kept_aside().empty());
}

TEST_F(SettingsStoreTest, NumbersBeyondJsonsOwnAreWrittenBackExactlyAsRead) {
  const std::string entry =
      "    {\n"
      "      \"ip\": \"10.0.0.1\",\n"
      "      \"big\": 18446744073709551616,\n"
      "      \"below\": -9223372036854775809,\n"
      "      \"huge\": 1e400,\n"
      "      \"tiny\": -1E-400,\n"
      "      \"list\": [\n"
      "        123456789012345678901234567890,\n"
      "        1.5,\n"
      "        18446744073709551615\n"
      "      ]\n"
      "    }";
  const std::string text = "{\n  \"saved_devices\": [\n" + entry + "\n  ],\n  \"other\": 1e999\n}";
  write_file(settings_path(), text);

  const Json devices = host().settings().get_saved_devices()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  // The page gets plain numbers: the nearest double, infinity or zero.
  EXPECT_EQ(devices[0]["big"], 18446744073709551616.0);
  EXPECT_EQ(devices[0]["below"], -9223372036854775809.0);
  EXPECT_TRUE(devices[0]["huge"].is_number_float());
  EXPECT_EQ(devices[0]["huge"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(devices[0]["tiny"], 0.0);
  EXPECT_EQ(devices[0]["list"][2], 18446744073709551615u);

  ASSERT_EQ(host().settings().set_language("fr")["success"], true);
  EXPECT_EQ(read_file(settings_path()), with_language(text, "fr"));

  // Entries already saved are written back as read when a unit is added ...
  host().settings()._remember_device("10.0.0.9", 6601, make_status("AA:00:00:00:00:09"));
  std::string after = read_file(settings_path());
  EXPECT_NE(after.find(",\n" + entry + "\n  ],"), std::string::npos) << after;
  EXPECT_NE(after.find("\"other\": 1e999"), std::string::npos) << after;
  // ... and when another is forgotten.
  const Json forgot = host().settings().forget_device("10.0.0.9");
  ASSERT_EQ(forgot["success"], true) << forgot.dump();
  EXPECT_EQ(forgot["devices"][0]["big"], 18446744073709551616.0);
  EXPECT_EQ(read_file(settings_path()),
            "{\n  \"saved_devices\": [\n" + entry + "\n  ],\n  \"other\": 1e999,\n  \"language\": \"fr\"\n}");
}

TEST_F(SettingsStoreTest, NestingAsDeepAsAFileGoesIsReadAndWrittenBack) {
  constexpr int DEPTH = 100000;
  // Deep in a member of its own and deep inside a saved entry.
  const std::string deep = std::string(DEPTH, '[') + "\"end\"" + std::string(DEPTH, ']');
  std::string nested_object;
  nested_object.reserve(DEPTH * 8);
  for (int i = 0; i < DEPTH; ++i) nested_object += "{\"a\": ";
  nested_object += "true";
  nested_object.append(DEPTH, '}');
  const std::string text = "{\"saved_devices\": [{\"ip\": \"10.0.0.1\", \"deep\": " + nested_object +
                           "}, {\"ip\": \"10.0.0.2\"}], \"deep\": " + deep + "}";
  write_file(settings_path(), text);

  LogCapture logs;
  Json result = host().settings().get_saved_devices();
  const Json& devices = result["devices"];  // not copied: Json's copy recurses
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1]["ip"], "10.0.0.2");
  EXPECT_EQ(quox_app::json_text(devices[0]["deep"]), nested_object);
  EXPECT_TRUE(logs.records().empty());

  ASSERT_EQ(host().settings().set_language("it")["success"], true);
  const std::string written = read_file(settings_path());
  EXPECT_LT(written.size(), 4'000'000u) << "indentation stays bounded";
  // The same document, with the language added.
  Json expected = quox_app::parse_json_exact(text);
  quox_app::member(expected, "language") = "it";
  EXPECT_EQ(quox_app::json_text(quox_app::parse_json_exact(written)), quox_app::json_text(expected));
  // And a file in the written form is written back byte for byte.
  ASSERT_EQ(host().settings().set_language("it")["success"], true);
  EXPECT_EQ(read_file(settings_path()), written);
  EXPECT_TRUE(kept_aside().empty());
}

// ---- Writes that several programs share ------------------------------------------------

TEST_F(SettingsStoreTest, WritesLeaveNoTemporaryFileAndClearThoseOfProgramsThatDiedMidWrite) {
  write_file(settings_path(), R"({"saved_devices": [{"ip": "10.0.0.1"}]})");
  const fs::path folder = settings_path().parent_path();
  write_file(folder / "settings.json.tmp-99999-1", "{\"half");
  write_file(folder / "settings.json.tmp-4-2", "");
  ASSERT_EQ(host().settings().set_language("pl")["success"], true);
  EXPECT_EQ(folder_names(), (std::set<std::string>{"settings.json", "settings.json.lock"}));
}

TEST_F(SettingsStoreTest, ARewriteKeepsTheFilesPermissions) {
  ASSERT_EQ(host().settings().set_language("pl")["success"], true);
  fs::permissions(settings_path(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(host().settings().set_language("sk")["success"], true);
  EXPECT_EQ(fs::status(settings_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsStoreTest, TwoHostsOnOneFileMergeTheirChanges) {
  // Two hosts of one process take the file's lock like two programs: each
  // has its own descriptor of the lock file.
  Host other(settings_path());
  constexpr int ROUNDS = 100;
  int language_lost = 0;
  std::thread languages([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      const std::string code = i % 2 ? "de" : "fr";
      if (host().settings().set_language(code)["success"] != true || host().settings().get_ui_settings()["language"] != code)
        ++language_lost;
    }
  });
  for (int i = 0; i < ROUNDS; ++i)
    other.settings()._remember_device("10.0.3." + std::to_string(i), 6601,
                           make_status("AA:00:00:00:03:" + std::to_string(10 + i)));
  languages.join();
  EXPECT_EQ(language_lost, 0);
  const auto ips = ips_in_file();
  ASSERT_EQ(ips.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ips[i], "10.0.3." + std::to_string(ROUNDS - 1 - i));
  EXPECT_EQ(file_json()["language"], "de");
}

TEST_F(SettingsStoreTest, TwoProgramsWritingOneFileLoseNothingAndNeverFail) {
  constexpr int ROUNDS = 200;
  Json seeded = Json::object();
  seeded["keep"] = "this";
  seeded["saved_devices"] = Json::array();
  for (int i = 0; i < ROUNDS; ++i) seeded["saved_devices"].push_back({{"ip", "10.1.0." + std::to_string(i)}});
  write_file(settings_path(), quox_app::json_text_indented(seeded));
  const std::vector<std::string> args{"--settings", settings_path().string()};

  // One program changes the language, the other forgets one unit after another;
  // each checks after every call that the other's changes are all there and its
  // own have not been undone.
  std::vector<std::string> faults_a, faults_b;
  std::thread languages([&] {
    try {
      quox::test::StdioHost a(args);
      for (int i = 0; i < ROUNDS; ++i) {
        const std::string code = i % 2 ? "nl" : "hu";
        const Json r = a.call("set_language", Json::array({code}));
        if (r != Json({{"success", true}, {"language", code}})) faults_a.push_back(r.dump());
        const Json now = a.call("get_ui_settings");
        if (now["language"] != code) faults_a.push_back("language lost: " + now.dump());
      }
      if (a.finish() != 0) faults_a.push_back("exit status");
    } catch (const std::exception& e) {
      faults_a.push_back(e.what());
    }
  });
  try {
    quox::test::StdioHost b(args);
    for (int i = 0; i < ROUNDS; ++i) {
      const Json r = b.call("forget_device", Json::array({"10.1.0." + std::to_string(i)}));
      if (r["success"] != true || r["devices"].size() != static_cast<size_t>(ROUNDS - 1 - i))
        faults_b.push_back(r.dump().substr(0, 200));
    }
    if (b.finish() != 0) faults_b.push_back("exit status");
  } catch (const std::exception& e) {
    faults_b.push_back(e.what());
  }
  languages.join();
  EXPECT_TRUE(faults_a.empty()) << faults_a.size() << " faults, first: " << faults_a.front();
  EXPECT_TRUE(faults_b.empty()) << faults_b.size() << " faults, first: " << faults_b.front();
  EXPECT_EQ(read_file(settings_path()),
            "{\n  \"keep\": \"this\",\n  \"saved_devices\": [],\n  \"language\": \"nl\"\n}");
  EXPECT_EQ(folder_names(), (std::set<std::string>{"settings.json", "settings.json.lock"}));
}

TEST(SettingsPathTest, DefaultFolderFollowsXdgConfigHomeThenHome) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  const std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";

  ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-here", 1);
  EXPECT_EQ(quox_app::SettingsStore::default_settings_path(), fs::path("/tmp/xdg-here/QUOX-Config/settings.json"));
  ::setenv("XDG_CONFIG_HOME", "", 1);
  ::setenv("HOME", "/tmp/home-here", 1);
  EXPECT_EQ(quox_app::SettingsStore::default_settings_path(), fs::path("/tmp/home-here/.config/QUOX-Config/settings.json"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(quox_app::SettingsStore::default_settings_path(), fs::path("/tmp/home-here/.config/QUOX-Config/settings.json"));

  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace

// ---- firmware catalogue address -----------------------------------------------------

namespace {

class CatalogueSettingTest : public SettingsStoreTest {
 protected:
  // The environment would replace the setting; these tests are about the setting.
  void SetUp() override {
    SettingsStoreTest::SetUp();
    if (const char* v = std::getenv(quox::OTA_API_URL_ENV)) saved_env_ = v;
    ::unsetenv(quox::OTA_API_URL_ENV);
  }
  void TearDown() override {
    if (saved_env_) ::setenv(quox::OTA_API_URL_ENV, saved_env_->c_str(), 1);
    SettingsStoreTest::TearDown();
  }
  std::optional<std::string> saved_env_;
};

TEST_F(CatalogueSettingTest, AddressRoundTripsThroughTheFileBesideOtherMembersAndGoesBackToTheDefault) {
  const Json fresh = host().settings().get_firmware_catalogue();
  EXPECT_EQ(fresh["url"], nullptr);
  EXPECT_EQ(fresh["default_url"], quox::DAVRINE_OTA_API_URL);
  EXPECT_EQ(fresh["effective_url"], quox::DAVRINE_OTA_API_URL);
  EXPECT_EQ(fresh["usable"], !quox::is_placeholder_catalogue_url(quox::DAVRINE_OTA_API_URL));

  write_file(settings_path(), "{\n  \"language\": \"de\",\n  \"zeta\": [1]\n}");
  const std::string mirror = "https://mirror.example/ota.php?type=ZB";
  const Json set = host().settings().set_firmware_catalogue(mirror);
  ASSERT_EQ(set["success"], true) << set;
  EXPECT_EQ(set["url"], mirror);
  EXPECT_EQ(set["effective_url"], mirror);
  EXPECT_EQ(set["usable"], true);
  EXPECT_EQ(read_file(settings_path()), "{\n  \"language\": \"de\",\n  \"zeta\": [\n    1\n  ],\n  "
                                        "\"firmware_catalogue_url\": \"" + mirror + "\"\n}");
  EXPECT_EQ(host().settings().get_firmware_catalogue(), set);
  EXPECT_EQ(host().settings().get_ui_settings()["language"], "de") << "other readers skip the new member";

  for (const Json& back : {Json(nullptr), Json("")}) {
    ASSERT_EQ(host().settings().set_firmware_catalogue(mirror)["success"], true);
    const Json r = host().settings().set_firmware_catalogue(back);
    ASSERT_EQ(r["success"], true) << r;
    EXPECT_EQ(r["url"], nullptr);
    EXPECT_EQ(r["effective_url"], quox::DAVRINE_OTA_API_URL);
    EXPECT_EQ(read_file(settings_path()), "{\n  \"language\": \"de\",\n  \"zeta\": [\n    1\n  ]\n}");
  }

  // A hand-edited address that would not pass the checks is not used.
  write_file(settings_path(), R"({"firmware_catalogue_url": "http://mirror.example/ota.php?x=1"})");
  EXPECT_EQ(host().settings().get_firmware_catalogue()["url"], nullptr);
}

TEST_F(CatalogueSettingTest, AddressIsCheckedBeforeItIsKept) {
  struct Case {
    Json url;
    const char* problem;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"https://mirror.example/ota.php?type=ZB", nullptr},
      {"HTTPS://Mirror.Example:8443/ota", nullptr},
      {"https://127.0.0.1:8080/ota.php", nullptr},
      // The catalogue is fetched over https only: plain http would be kept, then
      // fail at the next update, also on this computer.
      {"http://127.0.0.1:8080/ota.php", "it must start with https://"},
      {"http://localhost/ota", "it must start with https://"},
      {"http://mirror.example/ota.php", "it must start with https://"},
      {"ftp://mirror.example/ota", "it must start with https://"},
      {"mirror.example/ota", "it must start with https://"},
      {"https://user:secret@mirror.example/ota", "it must not contain a user name or password"},
      {"https://token@mirror.example/ota", "it must not contain a user name or password"},
      {"https:///ota", "it names no host"},
      {"https://mirror.example/a b", "it contains spaces or control characters"},
      {"https://mirror.example/\nota", "it contains spaces or control characters"},
      {"https://mirror.example/" + std::string(2048, 'a'), "it is longer than 2048 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.dump());
    write_file(settings_path(), R"({"language": "fr"})");
    const Json r = host().settings().set_firmware_catalogue(c.url);
    if (!c.problem) {
      EXPECT_EQ(r["success"], true) << r;
      EXPECT_EQ(r["url"], c.url);
      continue;
    }
    EXPECT_EQ(r, Json({{"success", false}, {"error", std::string("[Error 508] Invalid firmware catalogue address: ") + c.problem}}));
    EXPECT_EQ(read_file(settings_path()), R"({"language": "fr"})") << "a refused address never writes";
  }
  EXPECT_EQ(host().settings().set_firmware_catalogue(7)["error"], "[Error 508] Invalid firmware catalogue address 7: expected a text");
}

TEST_F(CatalogueSettingTest, OnlineFirmwareWithoutAUsableAddressAnswersItsOwnCodeAndTheSettingIsUsed) {
  quox::test::ScopedSim sim;
  connect(sim);
  const std::string none =
      "[Error 416] No firmware catalogue is set. Enter its address in the settings, or flash a local firmware file";
  if (quox::is_placeholder_catalogue_url(quox::DAVRINE_OTA_API_URL)) {
    EXPECT_EQ(host().firmware().check_firmware_update("stable")["error"], none);
    ASSERT_EQ(host().firmware().start_firmware_flash("online")["success"], true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (host().firmware().get_ota_progress()["in_progress"] == true && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(host().firmware().get_ota_progress()["error"], none);
    EXPECT_EQ(host().fleet().start_fleet_update(Json::array({"127.0.0.1:1"}), "online")["error"], none);
  }
  // The kept address is the one asked: nothing listens there, and the failure names it.
  ASSERT_EQ(host().settings().set_firmware_catalogue("https://127.0.0.1:1/ota.php?type=ZB")["success"], true);
  const std::string error = host().firmware().check_firmware_update("stable")["error"];
  EXPECT_EQ(error.rfind("[Error 403] ", 0), 0u) << error;
  EXPECT_NE(error.find("https://127.0.0.1:1/ota.php?type=ZB&device=90"), std::string::npos) << error;
}

}  // namespace
