// Discovery on loopback: probe bytes, probe target map, announce decoding and
// keying, the blocking scan against the simulator's responder, and the
// long-running service. Broadcast behaviour across interfaces is covered by
// discovery_netns_test, which runs in network namespaces of its own.
#include "quox/discovery.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "sim/sim_discovery.h"
#include "support/bytes.h"

namespace quox {
namespace {

using sim::AnnounceOptions;
using test::hex;
using sim::DiscoveryResponder;
using sim::ResponderOptions;

Bytes announce_frame(const AnnounceOptions& unit) {
  return build_mgmt_frame(PKT_TYPE_DISC_ANNOUNCE, sim::announce_payload(unit));
}

AnnounceOptions unit_with(Bytes mac, Bytes ip) {
  AnnounceOptions u;
  u.identity.mac = std::move(mac);
  u.ip = std::move(ip);
  return u;
}

// Scans are confined to loopback: the any-address socket alone, probing 127.0.0.1.
const std::vector<BroadcastPair> kLoopbackOnly = {{"0.0.0.0", "255.255.255.255"}};

// Scans listen well past the last probe, so that answers arrive in time on a busy
// machine (or under the sanitizers) although they normally take microseconds.
std::vector<DiscoveredBridge> scan_loopback(uint16_t port, double timeout = 2.0, int max_probes = 3,
                                            double retry = 0.1) {
  return detail::discover_with_pairs(kLoopbackOnly, timeout, port, "127.0.0.1", retry, max_probes);
}

TEST(Probe, IsTheElevenBytesUnitsExpect) {
  // The probe is pinned byte for byte, so any change to the frame builder or its check byte shows
  // up here first.
  EXPECT_EQ(build_probe(), hex({0x55, 0xA0, 0x00, 0x06, 0x08, 0xD8, 0x9E, 0xD5, 0x8A, 0x05, 0xE7}));
}

TEST(ProbeTargetMap, BroadcastModeGroupsDestinationsUnderEachInterfaceInOrder) {
  auto pairs = get_broadcast_addresses([] { return AdapterList{{"eth0", {{true, "192.168.1.20", 24}}}}; });
  ProbeTargetMap want = {
      {"0.0.0.0", {"169.254.255.255", "255.255.255.255"}},
      {"192.168.1.20", {"192.168.1.255", "255.255.255.255"}},
  };
  EXPECT_EQ(build_probe_target_map(pairs, std::nullopt), want);
  // Both an absent target and an empty one must select broadcast mode.
  EXPECT_EQ(build_probe_target_map(pairs, std::string()), want) << "an empty target means broadcast";
}

TEST(ProbeTargetMap, UnicastModeSendsOnlyToTheTargetFromEveryInterface) {
  std::vector<BroadcastPair> pairs = {{"10.0.0.7", "10.255.255.255"},
                                      {"10.0.0.7", "255.255.255.255"},
                                      {"192.168.1.20", "192.168.1.255"},
                                      {"192.168.1.20", "255.255.255.255"}};
  // In unicast mode the broadcast half of every pair is ignored. Each distinct interface, plus the
  // any-address socket, sends only to the one target.
  auto map = build_probe_target_map(pairs, std::string("192.168.1.77"));
  std::set<std::string> keys;
  for (const auto& [iface, dests] : map) {
    keys.insert(iface);
    EXPECT_EQ(dests, std::vector<std::string>{"192.168.1.77"}) << iface;
  }
  EXPECT_EQ(keys, (std::set<std::string>{"0.0.0.0", "10.0.0.7", "192.168.1.20"}));
  // Four pairs over two interfaces, plus the any-address socket, collapse to three keys.
  EXPECT_EQ(map.size(), 3u) << "each interface once";
}

TEST(DecodeAnnounces, TakesEveryValidAnnounceAndSkipsEverythingElse) {
  // Unit a announces both a MAC and 10.0.0.5. Unit b announces no address, so its record must fall
  // back to the sender passed to decode_announces.
  AnnounceOptions a = unit_with(hex({0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), hex({10, 0, 0, 5}));
  AnnounceOptions b = unit_with(hex({2, 0, 0, 0, 0, 2}), {});
  AnnounceOptions bad_magic = a;
  // Any magic other than the expected one must make the frame count as foreign.
  bad_magic.magic = 0x51554F59;
  const Bytes fa = announce_frame(a), fb = announce_frame(b);
  Bytes corrupted = fa;
  // Flipping the lowest bit of the last byte spoils the frame's check byte, so the whole frame
  // must be rejected.
  corrupted.back() = static_cast<char>(corrupted.back() ^ 1);

  struct Case {
    const char* name;
    Bytes datagram;
    std::vector<std::string> macs;
  };
  // Each case lists the MACs expected in datagram order. The decoder walks the whole datagram and
  // skips whatever is not a valid announce. One bad frame therefore never hides a good one after
  // it, as the last case checks.
  const Case cases[] = {
      {"two units in one datagram", fa + fb, {"00:1A:2B:3C:4D:5E", "02:00:00:00:00:02"}},
      {"stray bytes around a frame", Bytes("junk") + fa + Bytes("\x55\x01"), {"00:1A:2B:3C:4D:5E"}},
      {"status frame", build_mgmt_frame(PKT_TYPE_STATUS_RESP, Bytes()), {}},
      {"discovery probe", build_probe(), {}},
      {"stray bytes only", Bytes("\x01\x02\x03 hello"), {}},
      {"wrong magic", announce_frame(bad_magic), {}},
      {"undecodable payload", build_mgmt_frame(PKT_TYPE_DISC_ANNOUNCE, Bytes("\xFF\xFF\xFF", 3)), {}},
      {"bad check byte", corrupted, {}},
      {"cut short", fa.substr(0, fa.size() - 3), {}},
      {"empty", Bytes(), {}},
      {"wrong magic next to a good one", announce_frame(bad_magic) + fb, {"02:00:00:00:00:02"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> macs;
    for (const auto& bridge : decode_announces(c.datagram, "192.168.1.9")) macs.push_back(bridge.mac);
    EXPECT_EQ(macs, c.macs) << c.name;
  }
  // Decoding fa + fb once more checks how the address is chosen. The announced address is kept
  // when there is one, and from_ip always holds the sender.
  auto found = decode_announces(fa + fb, "192.168.1.9");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].ip, "10.0.0.5") << "an announced address wins over the sender";
  EXPECT_EQ(found[1].ip, "192.168.1.9") << "no announced address: the sender's";
  EXPECT_EQ(found[1].from_ip, "192.168.1.9");
}

TEST(DiscoveredMap, KeysByMacThenAddressThenSenderAndKeepsFirstPosition) {
  // The peer count varies from store to store, so the test can tell which store a record came
  // from.
  auto bridge = [](std::string mac, std::optional<std::string> ip, uint32_t peers) {
    DiscoveredBridge b{.magic = DISC_MAGIC, .device_type = DEVICE_MODEL_MG24, .mac = std::move(mac), .ip = std::move(ip)};
    b.connected_peers = peers;
    return b;
  };
  DiscoveredMap map;
  map.store("10.0.0.1", bridge("AA:00:00:00:00:01", "10.0.0.5", 1));
  map.store("10.0.0.2", bridge("AA:00:00:00:00:02", "10.0.0.5", 1));  // same address, other unit
  map.store("10.0.0.3", bridge("", "10.0.0.6", 1));
  map.store("10.0.0.4", bridge("", std::nullopt, 1));  // keyed by the sender
  map.store("10.0.0.1", bridge("AA:00:00:00:00:01", "10.0.0.5", 2));  // answers again
  map.store("10.0.0.9", bridge("", "10.0.0.6", 2));                    // same address key
  map.store("10.0.0.4", bridge("", std::nullopt, 2));
  map.store("10.0.0.5", bridge("", std::nullopt, 1));  // another sender: another unit

  auto records = map.records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].mac, "AA:00:00:00:00:01");
  EXPECT_EQ(records[0].connected_peers, 2u) << "last announce wins";
  EXPECT_EQ(records[1].mac, "AA:00:00:00:00:02");
  EXPECT_EQ(records[2].ip, "10.0.0.6");
  EXPECT_EQ(records[2].connected_peers, 2u);
  EXPECT_EQ(records[3].connected_peers, 2u);
  EXPECT_EQ(records[4].connected_peers, 1u);
}

class LoopbackScan : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which tests read back through port(). The responder
  // is kept in responder_ so it lives for the whole test.
  DiscoveryResponder& respond(ResponderOptions options) {
    options.bind_address = "127.0.0.1";
    options.port = 0;
    responder_ = std::make_unique<DiscoveryResponder>(std::move(options));
    responder_->start();
    return *responder_;
  }
  std::unique_ptr<DiscoveryResponder> responder_;
};

TEST_F(LoopbackScan, UnitAnsweringEveryProbeIsListedOnceWithItsLastAnnounce) {
  ResponderOptions options;
  // Three units with addresses counting up from 127.0.0.50. stamp_probe_count makes every answer
  // carry the number of the probe it answers in connected_peers.
  options.units = sim::varied_units(3, hex({127, 0, 0, 50}));
  options.stamp_probe_count = true;
  auto& responder = respond(options);

  auto found = scan_loopback(responder.port());
  // Three probes each answered by three units make nine announces, which must collapse to three
  // records.
  ASSERT_EQ(responder.probes().size(), 3u);
  ASSERT_EQ(found.size(), 3u);
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].ip, "127.0.0." + std::to_string(50 + i)) << "order first seen";
    EXPECT_EQ(found[i].connected_peers, 3u) << "the record of the third probe's answer";
    EXPECT_EQ(found[i].from_ip, "127.0.0.1");
  }
  // varied_units gives each index a different model, and the third is a recovery unit.
  EXPECT_EQ(found[0].model(), "QUOX Mg24");
  EXPECT_EQ(found[1].model(), "QUOX Mg26");
  EXPECT_TRUE(found[2].is_recovery());
}

TEST_F(LoopbackScan, ProbeCountFollowsMaxProbesAndTimeout) {
  ResponderOptions options;
  options.units = sim::varied_units(1);
  auto& responder = respond(options);

  // A 1.5 s listen with max_probes 1.
  EXPECT_EQ(scan_loopback(responder.port(), 1.5, 1).size(), 1u);
  EXPECT_EQ(responder.probes().size(), 1u) << "max_probes 1: a single probe, then listening";

  // A timeout of zero still sends its one probe but does not wait for answers.
  EXPECT_TRUE(scan_loopback(responder.port(), 0.0).empty());
  // A zero-length scan can return before the responder has logged its probe, so the count is
  // awaited rather than read directly.
  EXPECT_TRUE(responder.wait_probes(2, 5.0));
  // A negative timeout behaves like zero: one probe and no listening.
  EXPECT_TRUE(scan_loopback(responder.port(), -1.0).empty());
  EXPECT_TRUE(responder.wait_probes(3, 5.0));
  // Not a number of seconds at all: as zero.
  EXPECT_TRUE(scan_loopback(responder.port(), std::nan("")).empty());
  EXPECT_TRUE(responder.wait_probes(4, 5.0));
  // Four scans, one probe each.
  EXPECT_EQ(responder.probes().size(), 4u);
}

TEST(Scan, ListeningTimeIsBoundedSoEveryWaitFitsPoll) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double timeout;
    double listens;
  } cases[] = {
      {4.0, 4.0},
      {0.0, 0.0},
      {-3.0, -3.0},
      {MAX_DISCOVERY_TIMEOUT, MAX_DISCOVERY_TIMEOUT},
      {2147484.0, MAX_DISCOVERY_TIMEOUT},  // the first whole second whose milliseconds overflow an int
      {1e300, MAX_DISCOVERY_TIMEOUT},
      {inf, MAX_DISCOVERY_TIMEOUT},
      {std::nan(""), 0.0},
  };
  // listening_time caps large values and infinity at MAX_DISCOVERY_TIMEOUT and maps NaN to zero.
  // Negative values pass through unchanged (−3 stays −3), and the scan treats them as zero.
  for (const auto& c : cases) EXPECT_EQ(detail::listening_time(c.timeout), c.listens) << c.timeout;
  // poll takes its timeout as int milliseconds, so the cap in milliseconds, rounded up, must fit.
  // 2147484 s is 2147484000 ms, above INT_MAX of 2147483647.
  EXPECT_LE(std::ceil(MAX_DISCOVERY_TIMEOUT * 1000.0), std::numeric_limits<int>::max());
}

TEST_F(LoopbackScan, HostileDatagramsYieldNothingButTheRealUnits) {
  AnnounceOptions real = unit_with(hex({2, 0, 0, 0, 0, 1}), hex({127, 0, 0, 60}));
  // This unit carries neither a MAC nor an address, so the only key it can have is the sender.
  AnnounceOptions no_identity = unit_with({}, {});  // no MAC, no address: keyed by sender
  AnnounceOptions oversized = unit_with(hex({2, 0, 0, 0, 0, 3}), hex({127, 0, 0, 61}));
  oversized.identity.hostname.assign(600, 'x');  // whole frame is over the 512-byte buffer
  AnnounceOptions wrong_magic = unit_with(hex({2, 0, 0, 0, 0, 4}), {});
  // A zero magic must be rejected like any other wrong one.
  wrong_magic.magic = 0;

  ResponderOptions options;
  options.units = {real, no_identity};
  // These datagrams go out next to the units' announces: an oversized frame, a wrong magic, an
  // undecodable announce payload, a status frame, 1400 bytes of one value, a four-byte fragment
  // and an empty datagram. None of them may add a record.
  options.extra_datagrams = {
      announce_frame(oversized),
      announce_frame(wrong_magic),
      build_mgmt_frame(PKT_TYPE_DISC_ANNOUNCE, Bytes("\x0A\x05\x01", 3)),
      build_mgmt_frame(PKT_TYPE_STATUS_RESP, Bytes("\x08\x01", 2)),
      Bytes(1400, '\x55'),
      Bytes("\x55\xA1\xFF\xFF", 4),
      Bytes(),
  };
  auto& responder = respond(options);

  auto found = scan_loopback(responder.port());
  // Only the two real units survive, in the order of options.units.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].mac, "02:00:00:00:00:01");
  EXPECT_EQ(found[1].mac, "");
  EXPECT_EQ(found[1].ip, "127.0.0.1") << "the sender stands in for a missing address";
}

TEST_F(LoopbackScan, FloodOfAnnouncesFromOneUnitKeepsOneRecord) {
  AnnounceOptions u = unit_with(hex({2, 0, 0, 0, 0, 9}), hex({127, 0, 0, 70}));
  ResponderOptions options;
  // 2000 copies of one unit all answer every probe with the same MAC, so the map must keep exactly
  // one record however many announces arrive.
  options.units.assign(2000, u);
  auto& responder = respond(options);

  auto found = scan_loopback(responder.port(), 1.5);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].mac, "02:00:00:00:00:09");
}

TEST(Scan, NoUsableSocketOrDestinationGivesAnEmptyList) {
  struct Case {
    const char* name;
    std::vector<BroadcastPair> pairs;
    int port;
  };
  // Each case fails at a different step: binding, parsing the interface, parsing every
  // destination, and a port above 65535. Each must give an empty list rather than an error.
  const Case cases[] = {
      // 203.0.113.5 is a documentation address that no interface of a test machine carries.
      {"nothing can be bound", {{"203.0.113.5", "127.0.0.1"}}, 6602},
      {"interface text is not an address", {{"not-an-address", "127.0.0.1"}}, 6602},
      {"no destination is an address", {{"127.0.0.1", "nowhere"}}, 6602},
      {"port out of range", {{"127.0.0.1", "127.0.0.1"}}, 70000},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(detail::discover_with_pairs(c.pairs, 2.0, c.port, std::nullopt, 1.0, 3).empty()) << c.name;
}

TEST(DiscoveryServiceTest, ListenersSeeEveryUnitAfterEachAnnounceAndDevicesSurviveRestart) {
  ResponderOptions options;
  options.bind_address = "127.0.0.1";
  options.port = 0;
  options.units = sim::varied_units(2, hex({127, 0, 0, 80}));
  DiscoveryResponder responder(options);
  responder.start();

  DiscoveryService service(responder.port());
  service.set_broadcast_pairs_for_testing(kLoopbackOnly, "127.0.0.1");

  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> seen_sizes;
  // This listener throws on every call. The counting one must still be called, so an exception in
  // one listener does not stop the rest.
  auto failing = std::make_shared<const DiscoveryService::Listener>(
      [](const std::vector<DiscoveredBridge>&) { throw std::runtime_error("listener broke"); });
  // Listeners run off the test thread, so seen_sizes is touched only under mu and each call wakes
  // the waiter.
  auto counting = std::make_shared<const DiscoveryService::Listener>([&](const std::vector<DiscoveredBridge>& all) {
    std::lock_guard lock(mu);
    seen_sizes.push_back(all.size());
    cv.notify_all();
  });
  service.add_listener(failing);
  service.add_listener(counting);
  service.add_listener(counting);  // registered once

  // The restart below passes the same value and expects two more probes within 10 s.
  service.start(0.05);
  {
    std::unique_lock lock(mu);
    // Four calls are awaited: enough to see the list grow from one unit to two and then be
    // reported again unchanged.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen_sizes.size() >= 4; }));
  }
  service.stop();
  EXPECT_FALSE(service.running());
  {
    std::lock_guard lock(mu);
    // The first announce brings one unit and the next one brings the second.
    EXPECT_EQ(seen_sizes[0], 1u);
    EXPECT_EQ(seen_sizes[1], 2u);
    EXPECT_EQ(seen_sizes[2], 2u) << "called on every announce, also when nothing changed";
  }
  auto devices = service.devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].ip, "127.0.0.80");

  service.remove_listener(counting);
  size_t calls_before_restart;
  {
    std::lock_guard lock(mu);
    // The count is read under the lock because a call could still be in flight from the stopped
    // service.
    calls_before_restart = seen_sizes.size();
  }
  size_t probes_before = responder.probes().size();
  service.start(0.05);
  // Two new probes show the restarted service's loop is running again.
  EXPECT_TRUE(responder.wait_probes(probes_before + 2, 10.0)) << "a restarted service probes again";
  service.stop();
  // The restart neither drops nor duplicates the known devices.
  EXPECT_EQ(service.devices().size(), 2u);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen_sizes.size(), calls_before_restart) << "a removed listener is not called";
}

}  // namespace
}  // namespace quox
