// Broadcast discovery across two LANs, in network namespaces the test makes:
//
//   host ns:  va0 10.77.0.1/24 ---- vb0 10.77.0.2/24     (lan A ns)
//             va1 192.168.77.1/24 -- vb1 192.168.77.2/24 (lan B ns)
//
// Simulated units answer in the two LAN namespaces; the scan runs in the host
// namespace, in-process and through the headless program. Nothing here sends
// on the machine's real interfaces.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "app/host/host.h"
#include "quox/discovery.h"
#include "sim/sim_discovery.h"
#include "support/netns.h"
#include "support/sim_fixture.h"
#include "support/stdio_host.h"

namespace quox {
namespace {

using sim::DiscoveryResponder;
using sim::ResponderOptions;
using test::NetNs;
using Json = nlohmann::ordered_json;

Bytes ip_bytes(unsigned a, unsigned b, unsigned c, unsigned d) {
  return Bytes{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

std::map<std::string, int> count_by(const std::vector<sim::ProbeRecord>& probes,
                                    std::string sim::ProbeRecord::*field) {
  std::map<std::string, int> counts;
  for (const auto& p : probes) ++counts[p.*field];
  return counts;
}

class TwoLans : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = NetNs::unavailable_reason()) {
      skip_reason_ = *why;
      return;
    }
    host_ = std::make_unique<NetNs>("host");
    lan_a_ = std::make_unique<NetNs>("lana");
    lan_b_ = std::make_unique<NetNs>("lanb");
    host_->link("va0", "10.77.0.1/24", *lan_a_, "vb0", "10.77.0.2/24");
    host_->link("va1", "192.168.77.1/24", *lan_b_, "vb1", "192.168.77.2/24");
  }
  static void TearDownTestSuite() {
    host_.reset();
    lan_a_.reset();
    lan_b_.reset();
  }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << "network namespace tests skipped: " << skip_reason_;
  }

  /// A responder on the discovery port of a LAN namespace (the port is the
  /// namespace's own, so the fixed number cannot collide with anything).
  static std::unique_ptr<DiscoveryResponder> responder_in(const NetNs& ns, ResponderOptions options) {
    options.bind_address = "0.0.0.0";
    options.port = DEFAULT_DISC_PORT;
    return ns.within([&] {
      auto r = std::make_unique<DiscoveryResponder>(std::move(options));
      r->start();
      return r;
    });
  }

  static inline std::string skip_reason_;
  static inline std::unique_ptr<NetNs> host_, lan_a_, lan_b_;
};

TEST_F(TwoLans, ProbesLeaveEachInterfaceForItsSubnetAndEveryUnitIsListedOnce) {
  ResponderOptions a;
  a.units = sim::varied_units(2, ip_bytes(10, 77, 0, 10));
  a.stamp_probe_count = true;
  ResponderOptions b;
  b.units = {sim::varied_units(3, ip_bytes(192, 168, 77, 8))[2]};  // a MAC of its own
  b.stamp_probe_count = true;
  auto lan_a = responder_in(*lan_a_, a);
  auto lan_b = responder_in(*lan_b_, b);

  auto found = host_->within([] { return discover_sync(2.0, DEFAULT_DISC_PORT, std::nullopt, 0.25, 3); });

  // Three probe rounds; each reaches a LAN from that LAN's interface only, once
  // to the subnet broadcast and once to the limited broadcast.
  auto probes_a = lan_a->probes();
  auto probes_b = lan_b->probes();
  EXPECT_EQ(count_by(probes_a, &sim::ProbeRecord::source_ip), (std::map<std::string, int>{{"10.77.0.1", 6}}));
  EXPECT_EQ(count_by(probes_a, &sim::ProbeRecord::dest_ip),
            (std::map<std::string, int>{{"10.77.0.255", 3}, {"255.255.255.255", 3}}));
  EXPECT_EQ(count_by(probes_b, &sim::ProbeRecord::source_ip), (std::map<std::string, int>{{"192.168.77.1", 6}}));
  EXPECT_EQ(count_by(probes_b, &sim::ProbeRecord::dest_ip),
            (std::map<std::string, int>{{"192.168.77.255", 3}, {"255.255.255.255", 3}}));

  // Every unit once, each with the announce it sent for the last probe it heard.
  ASSERT_EQ(found.size(), 3u);
  std::vector<std::string> from_a;
  for (const auto& unit : found) {
    if (unit.from_ip == "10.77.0.2") {
      from_a.push_back(*unit.ip);
      EXPECT_EQ(unit.connected_peers, probes_a.size());
    } else {
      EXPECT_EQ(unit.from_ip, "192.168.77.2");
      EXPECT_EQ(unit.ip, "192.168.77.10");
      EXPECT_EQ(unit.connected_peers, probes_b.size());
    }
  }
  EXPECT_EQ(from_a, (std::vector<std::string>{"10.77.0.10", "10.77.0.11"})) << "order first seen";
}

TEST_F(TwoLans, HeadlessProgramListsTheExactUnitObjectsAndTheCacheKeepsGoneUnits) {
  ResponderOptions a;
  a.units = sim::varied_units(2, ip_bytes(10, 77, 0, 10));
  auto lan_a = responder_in(*lan_a_, a);
  // The simulator program plays two units on one address in lan B, plus an
  // announce without address, one with the wrong magic and garbage.
  auto sim_b = lan_b_->within([] {
    return std::make_unique<test::SimProcess>(std::vector<std::string>{
        "--unit", "192.168.77.2", "--unit", "192.168.77.2", "--disc-bind", "0.0.0.0", "--disc-no-address",
        "--disc-wrong-magic", "--disc-garbage"});
  });
  ASSERT_EQ(sim_b->ready()["discovery_port"], DEFAULT_DISC_PORT);

  const auto settings = std::filesystem::temp_directory_path() /
                        ("quox-disc-netns-" + std::to_string(::getpid()) + ".json");
  auto host = host_->within(
      [&] { return std::make_unique<test::StdioHost>(std::vector<std::string>{"--settings", settings.string()}); });

  Json first = host->call("discover_devices", Json::array({2.0}));
  ASSERT_TRUE(first.is_array()) << first.dump();
  ASSERT_EQ(first.size(), 5u) << first.dump();

  std::vector<Json> lan_b_units;
  for (const auto& unit : first)
    if (unit["from_ip"] == "192.168.77.2") lan_b_units.push_back(unit);
  ASSERT_EQ(lan_b_units.size(), 3u);

  Json want = Json::object();
  want["magic"] = 1364545368;
  want["device_type"] = 1;
  want["mac"] = "02:51:55:4F:00:01";
  want["ip"] = "192.168.77.2";
  want["backbone_port"] = 6600;
  want["config_port"] = sim_b->port(0);
  want["connected_peers"] = 0;
  want["max_peers"] = 4;
  want["fw_version"] = "1.2.0";
  want["bridge_mode"] = 0;
  want["role"] = 0;
  want["ota_device_id"] = 90;
  want["proto_version"] = 2309;
  want["eui64"] = "00:0B:57:FF:FE:51:00:01";
  want["ezsp_version"] = "7.4.4.0";
  want["ip_mode"] = 0;
  want["tls_enabled"] = false;
  want["auth_required"] = false;
  want["rawmac_enabled"] = false;
  want["hostname"] = "quox-0001";
  want["from_ip"] = "192.168.77.2";
  want["model"] = "QUOX Mg24";
  want["is_pro"] = false;
  want["is_recovery"] = false;
  want["role_name"] = "COORDINATOR";
  want["bridge_mode_name"] = "MASTER";
  want["ip_mode_name"] = "DHCP";
  want["proto_version_str"] = "0.9.5";
  want["update_required"] = false;
  EXPECT_EQ(lan_b_units[0].dump(), want.dump());

  EXPECT_EQ(lan_b_units[1]["mac"], "02:51:55:4F:00:02");
  EXPECT_EQ(lan_b_units[1]["config_port"], sim_b->port(1));
  EXPECT_EQ(lan_b_units[1]["model"], "QUOX Mg26");
  EXPECT_EQ(lan_b_units[1]["is_pro"], true);
  EXPECT_EQ(lan_b_units[1]["bridge_mode_name"], "REMOTE");
  EXPECT_EQ(lan_b_units[2]["mac"], "") << "announce without MAC or address";
  EXPECT_EQ(lan_b_units[2]["ip"], "192.168.77.2") << "the sender stands in";

  // The cache is keyed by address: the three lan B records share one, and the
  // one that came last in the scan's list holds it.
  Json cached = host->call("get_cached_devices");
  ASSERT_EQ(cached.size(), 3u) << cached.dump();
  Json cached_b;
  for (const auto& unit : cached)
    if (unit["ip"] == "192.168.77.2") cached_b = unit;
  EXPECT_EQ(cached_b, lan_b_units[2]);

  // Lan A goes silent: a new scan no longer lists it, the cache still does, in
  // the same places.
  lan_a.reset();
  // An integral timeout and a fractional port (cut toward zero) do as well.
  Json second = host->call("discover_devices", Json::array({1, 6602.8}));
  ASSERT_EQ(second.size(), 3u) << second.dump();
  for (const auto& unit : second) EXPECT_EQ(unit["from_ip"], "192.168.77.2");
  Json cached_again = host->call("get_cached_devices");
  ASSERT_EQ(cached_again.size(), 3u);
  for (size_t i = 0; i < cached.size(); ++i) EXPECT_EQ(cached_again[i]["ip"], cached[i]["ip"]) << i;

  EXPECT_EQ(host->finish(), 0);
  std::filesystem::remove(settings);
}

TEST_F(TwoLans, LocalNetworkPrefersTheDefaultRouteElseTheFirstPrivateInterface) {
  const auto settings = std::filesystem::temp_directory_path() /
                        ("quox-disc-netns-local-" + std::to_string(::getpid()) + ".json");
  auto local_network = [&] {
    return host_->within([&] { return quox_app::Host(settings).discovery().get_local_network(); });
  };
  EXPECT_EQ(local_network().dump(),
            R"({"success":true,"address":"10.77.0.1","network":"10.77.0.0/24","ip_prefix":"10.77.0."})");

  host_->ip("route add default via 192.168.77.2");
  Json routed = local_network();
  host_->ip("route del default");
  EXPECT_EQ(routed.dump(),
            R"({"success":true,"address":"192.168.77.1","network":"192.168.77.0/24","ip_prefix":"192.168.77."})");
}

TEST_F(TwoLans, LoopbackOnlyHostHasNoLocalNetwork) {
  NetNs lonely("lonely");
  const auto settings = std::filesystem::temp_directory_path() /
                        ("quox-disc-netns-lonely-" + std::to_string(::getpid()) + ".json");
  Json answer = lonely.within([&] { return quox_app::Host(settings).discovery().get_local_network(); });
  EXPECT_EQ(answer.dump(), R"({"success":false,"error":"[Error 507] No local IPv4 network found"})");
  // And a scan there finds nothing and says so with an empty array.
  EXPECT_TRUE(lonely.within([] { return discover_sync(0.2); }).empty());
}

}  // namespace
}  // namespace quox
