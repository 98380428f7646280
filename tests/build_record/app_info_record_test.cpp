// A program built with the build record: get_app_info shows the record the
// build step wrote, and the version that came with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app/host/app_info.h"
#include "app/host/host.h"
#include "quox/build_info.h"

namespace {

using quox_app::Json;

// Collects the keys in the order items() yields them, so the checks below compare the order of the
// members and not only which ones are present.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(AppInfoWithBuildRecord, ShowsTheRecordAndItsVersion) {
  const auto record = quox::build_info();
  ASSERT_TRUE(record) << "this test is built with the record";

  // The process id keeps this directory apart from other test processes running at once; it holds
  // the Host's settings file and is deleted once the Host is gone.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quox-app-info-" + std::to_string(::getpid()));
  Json info;
  {
    // The Host lives only inside this block: app_info is read while it exists, and it is destroyed
    // before remove_all deletes the directory it was given.
    quox_app::Host host(dir / "settings.json");
    info = quox_app::app_info();
  }
  std::filesystem::remove_all(dir);

  EXPECT_EQ(keys_of(info), (std::vector<std::string>{"app_version", "proto_version", "build", "min_firmware_version"}));
  const Json& build = info["build"];
  ASSERT_TRUE(build.is_object()) << info.dump();
  EXPECT_EQ(keys_of(build), (std::vector<std::string>{"commit", "time", "target"}));
  EXPECT_EQ(build["target"], "test-os-proc");
  // The commit must be twelve lower-case hex digits, optionally followed by -dirty, or else the
  // word unknown.
  EXPECT_TRUE(std::regex_match(build["commit"].get<std::string>(), std::regex("[0-9a-f]{12}(-dirty)?|unknown")))
      << build["commit"];
  EXPECT_TRUE(std::regex_match(build["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << build["time"];
  EXPECT_EQ(info["app_version"], record->version);
  EXPECT_NE(record->version, "");
}

}  // namespace
