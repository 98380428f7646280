// The host's discovery operations that need no LAN: the discovered-unit object,
// the manual address prefix, and argument handling of discover_devices. Calls
// that may scan run inside a private loopback-only namespace, so a fault here
// can never broadcast on the machine's interfaces.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/host/unit_records.h"
#include "app/host/host.h"
#include "quox/exceptions.h"
#include "support/host_fixture.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace quox_app {
namespace {

using quox::test::NetNs;

// The record carries undeclared enumeration values (9, 7, 5) on purpose, so the derived name
// fields show their fallback text rather than a table entry; ip is left unset to test the null
// case.
TEST(DiscoveredUnitObject, FieldsInRecordOrderThenDerivedValuesAndNoRawBytes) {
  quox::models::DiscoveredBridge bridge{.magic = quox::DISC_MAGIC,
                                        .device_type = static_cast<quox::DeviceModel>(9),
                                        .mac = "AA:BB:CC:DD:EE:FF"};
  bridge.role = static_cast<quox::ZigbeeRole>(7);
  bridge.bridge_mode = static_cast<quox::BridgeMode>(5);
  bridge.ip_mode = quox::IP_MODE_STATIC;
  bridge.fw_version = "0.9.9";
  bridge.proto_version = 0x010203;
  // raw_mac is filled so that the key check below proves it never reaches the dictionary:
  // want_keys has no entry for it.
  bridge.raw_mac = "\xAA\xBB\xCC\xDD\xEE\xFF";
  bridge.from_ip = "10.0.0.9";

  Json d = discovered_bridge_to_dict(bridge);
  std::vector<std::string> keys;
  // Collecting the keys into a vector and comparing it checks their order as well as the set of
  // keys.
  for (const auto& [key, value] : d.items()) keys.push_back(key);
  // The record's own fields come first, then from_ip, then the values derived from them, from
  // model on.
  const std::vector<std::string> want_keys = {
      "magic",          "device_type",   "mac",          "ip",           "backbone_port", "config_port",
      "connected_peers", "max_peers",    "fw_version",   "bridge_mode",  "role",          "ota_device_id",
      "proto_version",  "eui64",         "ezsp_version", "ip_mode",      "tls_enabled",   "auth_required",
      "rawmac_enabled", "hostname",      "from_ip",      "model",        "is_pro",        "is_recovery",
      "role_name",      "bridge_mode_name", "ip_mode_name", "proto_version_str", "update_required"};
  EXPECT_EQ(keys, want_keys);

  EXPECT_TRUE(d["ip"].is_null()) << "an absent address travels as null";
  // The record sets no ports, so 6600 comes from the record's default backbone port.
  EXPECT_EQ(d["backbone_port"], 6600);
  EXPECT_EQ(d["device_type"], 9) << "enumerations travel as plain numbers, also undeclared ones";
  EXPECT_EQ(d["role"], 7);
  EXPECT_EQ(d["bridge_mode"], 5);
  EXPECT_EQ(d["ip_mode"], 1);
  // The derived names are computed from the numbers: an unknown model shows its number in
  // parentheses, an unknown role shows as UNKNOWN(n), and proto_version 0x010203 is split into its
  // three bytes as 1.2.3.
  EXPECT_EQ(d["model"], "Unknown (9)");
  EXPECT_EQ(d["role_name"], "UNKNOWN(7)");
  EXPECT_EQ(d["bridge_mode_name"], "MASTER");
  EXPECT_EQ(d["ip_mode_name"], "STATIC");
  EXPECT_EQ(d["proto_version_str"], "1.2.3");
  EXPECT_EQ(d["update_required"], true);
}

TEST(ManualIpPrefix, KeepsTheFirstThreeOctetsWhateverThePrefix) {
  struct Case {
    const char* ip;
    int prefix;
    const char* want;
  };
  const Case cases[] = {
      {"10.1.2.3", 16, "10.1.2."},
      {"192.168.68.78", 22, "192.168.68."},
      {"192.168.1.20", 24, "192.168.1."},
      {"172.16.0.4", 30, "172.16.0."},
  };
  for (const auto& c : cases) {
    quox::IPv4Interface iface{*quox::parse_ipv4(c.ip), c.prefix};
    EXPECT_EQ(UnitDiscovery::manual_ip_prefix(iface), c.want) << c.ip;
  }
}

class LocalNetworkTest : public quox::test::HostFixture {};

TEST_F(LocalNetworkTest, FailingAdapterEnumerationIsError506WithTheSystemText) {
  // The adapter enumeration is replaced by one that throws, so the system text is fixed and the
  // test needs no real interfaces.
  host().discovery()._enumerate_adapters = []() -> quox::AdapterList { throw quox::NetworkError("Too many open files"); };
  EXPECT_EQ(host().discovery().get_local_network(),
            (Json{{"success", false}, {"error", "[Error 506] Failed to read local network interfaces: Too many open files"}}));
  // A failed lookup leaves the device cache as it was, an empty array.
  EXPECT_EQ(host().discovery().get_cached_devices(), Json::array());
}

class HostInPrivateNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves ns_ null, and TearDown's reset of a null unique_ptr does nothing.
    if (auto why = NetNs::unavailable_reason()) GTEST_SKIP() << "network namespace tests skipped: " << *why;
    ns_ = std::make_unique<NetNs>("host-disc");
  }
  void TearDown() override { ns_.reset(); }
  template <class F>
  Json with_host(F&& f) {
    // A new Host is built inside the namespace for each call and destroyed before within returns,
    // so it exists only while the namespace is entered.
    return ns_->within([&] {
      Host host(settings_);
      return f(host);
    });
  }
  std::unique_ptr<NetNs> ns_;
  // dir_ is declared before settings_, and members are initialised in declaration order, so
  // dir_.path() is ready when settings_ is built.
  quox::test::TempDir dir_{"quox-host-disc"};
  std::filesystem::path settings_ = dir_.path() / "settings.json";
};

TEST_F(HostInPrivateNamespace, ArgumentsItCannotUseAnswerAnEmptyArrayAtOnce) {
  // A scan has no error form. Each case would listen for a minute if it ran.
  struct Case {
    Json timeout;
    Json port;
  };
  // Each case has one unusable argument: either a timeout that is not a number (string, bool,
  // null), or a port that is not a whole number in 0-65535 (a string, negative, fractional
  // negative, too large, a huge double, an array).
  const Case cases[] = {
      {"4", 6602}, {true, 6602}, {nullptr, 6602}, {60, "6602"}, {60, -1},
      {60, -1.5},  {60, 65536},  {60, 65536.9},   {60, 1e300},  {60, Json::array()},
  };
  // Even one case that scanned for a minute would exceed the 30 s bound below, so the elapsed time
  // shows that no scan ran.
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    Json answer = with_host([&](Host& h) {
      return Json::array({h.discovery().discover_devices(c.timeout, c.port), h.discovery().get_cached_devices()});
    });
    EXPECT_EQ(answer, Json::array({Json::array(), Json::array()})) << c.timeout << " " << c.port;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "a scan was run";
}

TEST(DiscoverDevices, ListensAtMostAMinuteWhateverItIsAsked) {
  // The scan is the test's own: it records how long the host lets it listen.
  quox::test::TempDir dir{"quox-host-disc-bound"};
  Host host(dir.path() / "settings.json");
  std::vector<std::pair<double, int>> scans;
  // The stub records the seconds and port the host passes and reports no units, so the test needs
  // no network.
  host.discovery()._discover_sync = [&scans](double seconds, int port) {
    scans.emplace_back(seconds, port);
    return std::vector<quox::models::DiscoveredBridge>{};
  };
  struct Case {
    Json timeout;
    double listens;
  };
  // Timeouts above the limit are cut to MAX_DISCOVERY_SECONDS; for example, 60.5 listens 60.0 and
  // 3e6 listens 60. Values at or below the limit pass unchanged, down to 0.2.
  const Case cases[] = {{3e6, MAX_DISCOVERY_SECONDS}, {1e300, MAX_DISCOVERY_SECONDS}, {60.5, 60.0},
                        {60, 60.0},                 {2, 2.0},                        {0.2, 0.2}};
  for (const auto& c : cases) {
    scans.clear();
    EXPECT_EQ(host.discovery().discover_devices(c.timeout, 6602), Json::array()) << c.timeout;
    ASSERT_EQ(scans.size(), 1u) << c.timeout;
    EXPECT_EQ(scans[0].first, c.listens) << c.timeout;
    EXPECT_EQ(scans[0].second, 6602);
  }
  EXPECT_EQ(MAX_DISCOVERY_SECONDS, 60.0);
  // A timeout it cannot read runs no scan at all.
  scans.clear();
  EXPECT_EQ(host.discovery().discover_devices("forever", 6602), Json::array());
  EXPECT_TRUE(scans.empty());
}

TEST_F(HostInPrivateNamespace, NoUnitsGiveAnEmptyArrayAndLeaveTheCacheAlone) {
  Json answer = with_host([](Host& h) {
    // The port is passed as 6602.9 rather than an integer; with no unit in the namespace, the
    // answer is still an empty array and the cache stays empty.
    Json scan = h.discovery().discover_devices(0.2, 6602.9);
    return Json::array({scan, h.discovery().get_cached_devices()});
  });
  EXPECT_EQ(answer[0], Json::array()) << "an empty array, not a failed result object";
  EXPECT_EQ(answer[1], Json::array());
}

}  // namespace
}  // namespace quox_app
