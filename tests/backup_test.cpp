// Backup and restore of a unit's settings against a simulated unit.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include "app/host/json_text.h"
#include "quox/exceptions.h"
#include "support/host_fixture.h"

namespace {

using quox_app::Json;

class BackupTest : public quox::test::HostFixture {
 protected:
  /// Frames that change the unit (anything but the queries a plan makes).
  size_t changes_sent(quox::sim::SimUnit& unit) {
    size_t n = 0;
    for (const auto& f : unit.received())
      if (f.type != quox::PKT_TYPE_STATUS_REQ && f.type != quox::PKT_TYPE_GET_CONFIG) ++n;
    return n;
  }
};

TEST_F(BackupTest, RoundTripBringsEverySettingBack) {
  quox::test::ScopedSim sim;
  connect(sim);
  const Json saved = host().backup().backup_unit();
  ASSERT_EQ(saved["success"], true) << saved;
  const Json& backup = saved["backup"];
  EXPECT_EQ(backup["format"], "quox-config-backup");
  EXPECT_EQ(backup["version"], 1);
  EXPECT_EQ(backup["unit"]["model"], host().session().get_status()["status"]["model"]);
  EXPECT_EQ(backup["settings"]["mode"], "REMOTE");
  EXPECT_EQ(backup["settings"]["auto_discover"], true);
  EXPECT_TRUE(saved["file_name"].get<std::string>().starts_with("quox-backup-")) << saved["file_name"];

  // Nothing differs yet: the plan is empty and a restore sends nothing.
  const Json same = host().backup().plan_restore(backup);
  ASSERT_EQ(same["success"], true) << same;
  EXPECT_TRUE(same["changes"].empty()) << same;

  ASSERT_EQ(host().config().set_hostname("changed-name")["success"], true);
  ASSERT_EQ(host().config().set_tx_power(3)["success"], true);
  ASSERT_EQ(host().config().set_role(1)["success"], true);
  ASSERT_EQ(host().config().save_config(0, "10.1.2.3", false)["success"], true);  // MASTER

  const Json plan = host().backup().plan_restore(quox_app::json_text(backup));
  ASSERT_EQ(plan["success"], true) << plan;
  std::vector<std::string> names;
  for (const Json& c : plan["changes"]) names.push_back(c["setting"]);
  EXPECT_EQ(names, (std::vector<std::string>{"hostname", "tx_power_dbm", "role", "mode", "auto_discover"}));

  const Json done = host().backup().apply_restore(backup);
  ASSERT_EQ(done["success"], true) << done;
  EXPECT_EQ(done["address_changed"], false);
  const Json again = host().backup().backup_unit();
  EXPECT_EQ(again["backup"]["settings"], backup["settings"]);
}

// A MASTER without a master address reports auto-discover set; its own backup
// must still restore, and the meaningless flag is no difference.
TEST_F(BackupTest, MasterReportingAutoDiscoverRestoresItsOwnBackup) {
  quox::test::ScopedSim sim;
  connect(sim);
  ASSERT_EQ(host().config().save_config(0, nullptr, false)["success"], true);
  const Json backup = host().backup().backup_unit()["backup"];
  ASSERT_EQ(backup["settings"]["mode"], "MASTER");
  ASSERT_EQ(backup["settings"]["auto_discover"], true) << "the simulated unit no longer shows the case";

  const Json same = host().backup().plan_restore(backup);
  ASSERT_EQ(same["success"], true) << same;
  EXPECT_TRUE(same["changes"].empty()) << same;

  ASSERT_EQ(host().config().set_hostname("changed-name")["success"], true);
  const Json done = host().backup().apply_restore(backup);
  ASSERT_EQ(done["success"], true) << done;
  EXPECT_EQ(host().backup().backup_unit()["backup"]["settings"]["hostname"], backup["settings"]["hostname"]);
}

TEST_F(BackupTest, BadFilesAnswerAClearErrorAndChangeNothing) {
  quox::test::ScopedSim sim;
  connect(sim);
  Json good = host().backup().backup_unit()["backup"];
  auto with = [&](const char* key, Json value) {
    Json b = good;
    b["settings"][key] = std::move(value);
    return b;
  };
  Json newer = good;
  newer["version"] = 2;
  Json other = good;
  other["format"] = "something-else";
  struct Case {
    const char* name;
    Json backup;
    const char* error_start;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{ not json", "[Error 601] Backup file is not JSON: "},
      {"wrong format name", other, "[Error 601] Not a QUOX Config backup file"},
      {"newer version", newer, "[Error 602] Backup file version 2 is newer than this program reads (1)"},
      {"power out of range", with("tx_power_dbm", 31), "[Error 603] Backup file has an invalid value for 'tx_power_dbm'"},
      {"unknown role", with("role", "KING"), "[Error 603] Backup file has an invalid value for 'role'"},
      {"bad address", with("static_gateway", "300.1.1.1"), "[Error 603] Backup file has an invalid value for 'static_gateway'"},
  };
  sim->clear_received();
  for (const Case& c : cases) {
    const Json r = host().backup().apply_restore(c.backup);
    EXPECT_EQ(r["success"], false) << c.name;
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.error_start)) << c.name << ": " << r["error"];
  }
  EXPECT_EQ(changes_sent(*sim), 0u);
}

TEST_F(BackupTest, AnotherModelIsRefusedUnlessTheUserInsists) {
  quox::test::ScopedSim sim;
  connect(sim);
  Json backup = host().backup().backup_unit()["backup"];
  backup["unit"]["model"] = "PRAX-MG26";
  backup["settings"]["tx_power_dbm"] = 5;
  sim->clear_received();
  const Json refused = host().backup().apply_restore(backup);
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("[Error 604] Backup is from a \"PRAX-MG26\" unit"))
      << refused;
  EXPECT_EQ(changes_sent(*sim), 0u);
  const Json forced = host().backup().apply_restore(backup, true);
  ASSERT_EQ(forced["success"], true) << forced;
  EXPECT_EQ(host().session().get_config()["config"]["tx_power_dbm"], 5);
}

// A backup says whose it is, and the plan warns before another unit's settings
// are copied over or the unit is moved onto a listed unit's address, or out of
// this computer's reach. The warnings are data for the page and the command line.
TEST_F(BackupTest, PlanWarnsOfAnotherUnitsBackupAndOfItsAddress) {
  quox::test::ScopedSim sim;
  connect(sim);
  const Json own = host().backup().backup_unit()["backup"];
  const std::string unit_mac = host().session().get_status()["status"]["ethernet_mac"];
  host().discovery()._enumerate_adapters = [] {
    return quox::AdapterList{{"eth0", {{true, "10.1.2.3", 24}}}};
  };

  const Json same = host().backup().plan_restore(own);
  ASSERT_EQ(same["success"], true) << same;
  EXPECT_EQ(same["warnings"]["other_unit"], false) << same;
  EXPECT_TRUE(same["warnings"]["address_users"].empty()) << same;
  EXPECT_EQ(same["warnings"]["outside_network"], false) << same;

  // The saved list holds the unit that already answers at 10.1.2.40, and this
  // unit itself under that address from an earlier life (no conflict).
  std::ofstream(settings_path()) << Json{{"saved_devices",
                                          {{{"ip", "10.1.2.40"}, {"port", 6601}, {"hostname", "kitchen"},
                                            {"mac", "02:00:00:00:99:02"}},
                                           {{"ip", "10.1.2.40"}, {"port", 6601}, {"hostname", "old-me"},
                                            {"mac", unit_mac}}}}}
                                          .dump();
  Json other = own;
  other["unit"]["mac"] = "02:00:00:00:99:01";
  other["unit"]["hostname"] = "lab-7";
  other["settings"]["hostname"] = "lab-7";
  other["settings"]["ip_mode"] = "STATIC";
  other["settings"]["static_ip"] = "10.1.2.40";
  other["settings"]["static_netmask"] = "255.255.255.0";
  sim->clear_received();
  const Json plan = host().backup().plan_restore(other);
  ASSERT_EQ(plan["success"], true) << plan;
  const Json& w = plan["warnings"];
  EXPECT_EQ(w["other_unit"], true) << w;
  EXPECT_EQ(w["backup_unit"], (Json{{"hostname", "lab-7"}, {"mac", "02:00:00:00:99:01"}})) << w;
  ASSERT_EQ(w["address_users"].size(), 1u) << w;
  EXPECT_EQ(w["address_users"][0]["hostname"], "kitchen");
  EXPECT_EQ(w["address_users"][0]["mac"], "02:00:00:00:99:02");
  EXPECT_EQ(w["outside_network"], false) << "10.1.2.40 is in 10.1.2.0/24";
  EXPECT_EQ(changes_sent(*sim), 0u) << "a plan changes nothing";

  // An address this computer cannot reach; a MAC written in lower case is the
  // same unit; DHCP has no address to judge.
  Json far = own;
  far["unit"]["mac"] = Json(unit_mac).get<std::string>();
  for (char& c : far["unit"]["mac"].get_ref<std::string&>()) c = static_cast<char>(std::tolower(c));
  far["settings"]["ip_mode"] = "STATIC";
  far["settings"]["static_ip"] = "192.168.50.20";
  far["settings"]["static_netmask"] = "255.255.255.0";
  const Json farPlan = host().backup().plan_restore(far);
  ASSERT_EQ(farPlan["success"], true) << farPlan;
  EXPECT_EQ(farPlan["warnings"]["other_unit"], false) << farPlan;
  EXPECT_EQ(farPlan["warnings"]["outside_network"], true) << farPlan;
  EXPECT_EQ(farPlan["warnings"]["local_networks"], Json::array({"10.1.2.0/24"}));

  // A computer whose networks cannot be read does not claim the address is out of reach.
  host().discovery()._enumerate_adapters = []() -> quox::AdapterList { throw quox::NetworkError("Too many open files"); };
  EXPECT_EQ(host().backup().plan_restore(far)["warnings"]["outside_network"], false);
}

}  // namespace
