// Updating several simulated units at once.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "sim/sim_ota.h"
#include "support/gbl_image.h"
#include "support/host_fixture.h"

// Cases name only the image fields they change (designated initializers).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using quox_app::Json;

// Shortens the simulated restart downtime to 0.3, so the restart each unit goes through after
// installing adds little to the time wait_done spends polling.
quox::sim::UnitOptions quick_restart() {
  quox::sim::UnitOptions o;
  o.knobs.restart_downtime = 0.3;
  return o;
}

// Builds on HostFixture, which supplies host(), connect() and the scratch directory dir_ that
// every image file here is written into.
class FleetTest : public quox::test::HostFixture {
 protected:
  // Creates dir_ if needed and truncates fleet.gbl, so each call replaces the previous image; the
  // returned path is what start_fleet_update is given.
  std::string write_image(const quox::Bytes& image) {
    std::filesystem::create_directories(dir_);
    const std::string path = (dir_ / "fleet.gbl").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << image;
    return path;
  }
  // Polls every 20 ms until in_progress is no longer true or 90 seconds pass, and returns the last
  // snapshot either way. Callers therefore assert in_progress is false themselves and stream the
  // snapshot when it is not.
  Json wait_done() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    Json p = host().fleet().get_fleet_progress();
    while (p["in_progress"] == true && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      p = host().fleet().get_fleet_progress();
    }
    return p;
  }
};

// Three units are updated with two at once. Only the middle one is set to fail, by answering the
// chunk at offset 1024 of the 4096-byte image with a storage error, so it fails partway through
// the transfer.
TEST_F(FleetTest, OneFailureStopsNobodyElseAndTheSummaryIsRight) {
  std::vector<std::unique_ptr<quox::test::ScopedSim>> units;
  for (int i = 0; i < 3; ++i) {
    units.push_back(std::make_unique<quox::test::ScopedSim>(quick_restart()));
    quox::sim::OtaKnobs knobs;
    if (i == 1) {
      knobs.chunk_status = quox::OTA_STORAGE_ERR;
      knobs.chunk_status_offset = 1024;
    }
    quox::sim::install_ota(**units.back(), knobs);
  }
  // Kept outside the unit list so the test can check that a fleet update leaves the page's own
  // session alone.
  quox::test::ScopedSim active;  // the page's own unit, not part of the update
  connect(active);

  quox::testing::GblLayout layout;
  layout.app_version = 0x020100;
  layout.total_size = 4096;
  const std::string path = write_image(quox::testing::make_gbl(layout));
  Json list = Json::array();
  for (auto& u : units) list.push_back(u->address() + ":" + std::to_string(u->port()));
  // The last argument is how many units are updated at once; the reply counts the units accepted,
  // here 3.
  ASSERT_EQ(host().fleet().start_fleet_update(list, "local", path, "stable", 2), Json({{"success", true}, {"units", 3}}));
  // A second start while the first is still running is refused with error 414, even when it relies
  // on the default channel and parallel count.
  EXPECT_EQ(host().fleet().start_fleet_update(list, "local", path)["error"],
            "[Error 414] A multi-unit update is already in progress");

  const Json done = wait_done();
  ASSERT_EQ(done["in_progress"], false) << done;
  EXPECT_EQ(done["done"], 2);
  EXPECT_EQ(done["failed"], 1);
  const Json& u = done["units"];
  EXPECT_EQ(u[0]["state"], "DONE");
  EXPECT_EQ(u[0]["final_version"], "2.1.0");
  EXPECT_EQ(u[0]["percent"], 100);
  EXPECT_EQ(u[1]["state"], "FAILED");
  EXPECT_EQ(u[1]["error"], "[Error 410] Flash storage error: Target device failed to erase or write to storage slot");
  EXPECT_EQ(u[2]["state"], "DONE");
  EXPECT_EQ(u[2]["final_version"], "2.1.0");
  // The failed unit got no finish step, so a transfer that broke midway is never completed on the
  // device.
  EXPECT_EQ(quox::sim::ota_record(**units[1]).finishes, 0u);
  // The active connection was never touched.
  EXPECT_EQ(host().session().get_status()["success"], true);
}

// Against an image whose app_version 0x020100 reads as "2.1.0", the units on 1.2.0, 2.1.0 and
// 2.2.0 are, in order, updated, skipped as "same" and skipped as "newer".
TEST_F(FleetTest, UnitsAlreadyOnTheVersionOrNewerAreLeftAsTheyWere) {
  std::vector<std::unique_ptr<quox::test::ScopedSim>> units;
  for (const char* version : {"1.2.0", "2.1.0", "2.2.0"}) {
    quox::sim::UnitOptions o = quick_restart();
    o.identity.firmware_version = version;
    units.push_back(std::make_unique<quox::test::ScopedSim>(o));
    quox::sim::install_ota(**units.back(), {});
  }
  const std::string path = write_image(quox::testing::make_gbl({.app_version = 0x020100, .total_size = 4096}));
  Json list = Json::array();
  for (auto& u : units) list.push_back(u->address() + ":" + std::to_string(u->port()));

  ASSERT_EQ(host().fleet().start_fleet_update(list, "local", path, "stable", 3)["success"], true);
  Json done = wait_done();
  ASSERT_EQ(done["in_progress"], false) << done;
  EXPECT_EQ(done["done"], 1);
  EXPECT_EQ(done["skipped"], 2);
  EXPECT_EQ(done["failed"], 0);
  EXPECT_EQ(done["units"][0]["state"], "DONE");
  EXPECT_EQ(done["units"][0]["final_version"], "2.1.0");
  const Json& same = done["units"][1];
  EXPECT_EQ(same["state"], "SKIPPED");
  EXPECT_EQ(same["skipped"], "same");
  EXPECT_EQ(same["from_version"], "2.1.0");
  EXPECT_EQ(same["final_version"], nullptr) << "nothing claims an update";
  EXPECT_EQ(done["units"][2]["skipped"], "newer");
  EXPECT_EQ(done["units"][2]["image_version"], "2.1.0");
  // Zero begins on both skipped units shows that the version comparison happens before any OTA
  // session is opened.
  EXPECT_EQ(quox::sim::ota_record(**units[1]).begins, 0u);
  EXPECT_EQ(quox::sim::ota_record(**units[2]).begins, 0u);

  // Asked for in so many words, the same version is installed again; a newer
  // unit is downgraded only when that is asked for too.
  ASSERT_EQ(host().fleet().start_fleet_update(Json::array({list[1]}), "local", path, "stable", 1, Json{{"reflash", true}})["success"],
            true);
  // With reflash set, the unit already on 2.1.0 installs the image again; the install count of 1
  // confirms it.
  done = wait_done();
  EXPECT_EQ(done["units"][0]["state"], "DONE") << done;
  EXPECT_EQ(quox::sim::ota_record(**units[1]).installs, 1u);
  // With downgrade set, the unit on 2.2.0 ends on the image's 2.1.0.
  ASSERT_EQ(host().fleet().start_fleet_update(Json::array({list[2]}), "local", path, "stable", 1, Json{{"downgrade", true}})["success"],
            true);
  EXPECT_EQ(wait_done()["units"][0]["final_version"], "2.1.0");
}

TEST_F(FleetTest, BadRequestsAreRefusedBeforeAnythingIsSent) {
  quox::test::ScopedSim unit;
  const std::string target = unit->address() + ":" + std::to_string(unit.port());
  quox::Bytes damaged = quox::testing::make_gbl();
  // Flipping one bit leaves the file a GBL image but breaks its checksum, which gives the error
  // 413 "damaged" case.
  damaged[40] ^= 0x10;
  const std::string damaged_path = write_image(damaged);
  const std::string old_path = (dir_ / "old.gbl").string();
  std::ofstream(old_path, std::ios::binary) << quox::testing::make_gbl({.app_version = 0x010000});
  const std::string text_path = (dir_ / "notes.txt").string();
  std::ofstream(text_path, std::ios::binary) << "not firmware at all";
  struct Case {
    Json units;
    std::string path;
    Json parallel;
    std::string error_start;
  };
  // The first three cases carry the damaged image, yet expect unit and count errors, so those
  // checks must run before the file is read. The order of the later cases likewise shows
  // existence, then checksum, then format, then minimum version.
  const std::vector<Case> cases = {
      {Json::array(), damaged_path, 4, "[Error 415] Choose at least one unit"},
      {Json({"127.0.0.1:99999"}), damaged_path, 4, "[Error 415] Not a unit address: "},
      {Json({target}), damaged_path, 0, "[Error 415] Units at once must be"},
      {Json({target}), (dir_ / "missing.gbl").string(), 4, "[Error 404] Firmware file not found: "},
      {Json({target}), damaged_path, 4, "[Error 413] Firmware image is damaged: its checksum does not match"},
      {Json({target}), text_path, 4, "[Error 413] Not a GBL firmware image: "},
      {Json({target}), old_path, 4, "[Error 417] Firmware 1.0.0 is older than 1.0.1, the oldest this tool works with"},
  };
  // Cleared first so the final empty() check proves that no refused request put a single byte on
  // the wire.
  unit->clear_received();
  for (const Case& c : cases) {
    const Json r = host().fleet().start_fleet_update(c.units, "local", c.path, "stable", c.parallel);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.error_start)) << r;
  }
  EXPECT_TRUE(unit->received().empty());
}

}  // namespace
