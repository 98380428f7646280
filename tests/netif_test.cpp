// Host interface logic against injected adapter lists: broadcast pairs and their
// order, prefix rules, private ranges and the choice of the LAN interface.
#include "quox/netif.h"

#include <gtest/gtest.h>

#include "quox/exceptions.h"

namespace quox {
namespace {

// Builds an IPv4 adapter address; the aggregate takes the IPv4 flag, the address text and an
// optional prefix length, in that order, as the IPv6 entries written out in full below also show.
AdapterAddress v4(std::string ip, std::optional<int> prefix) { return {true, std::move(ip), prefix}; }

// The lambda captures the list by value, so the enumerator owns its copy and returns the same list
// on every call. DefaultInterface relies on this when it queries one enumerator once per case.
AdapterEnumerator adapters(AdapterList list) {
  return [list] { return list; };
}

// The two pairs every broadcast list carries, even when enumeration throws or finds no adapters.
const BroadcastPair kAny255{"0.0.0.0", "255.255.255.255"};
const BroadcastPair kAnyLinkLocal{"0.0.0.0", "169.254.255.255"};

std::vector<BroadcastPair> with_fallbacks(std::vector<BroadcastPair> pairs) {
  pairs.insert(pairs.begin(), {kAnyLinkLocal, kAny255});
  return pairs;
}

// The IPv6 address on eth0 adds nothing. Each usable IPv4 address adds its subnet broadcast and
// the limited broadcast. The whole list is ordered as pairs of strings, source first.
TEST(BroadcastAddresses, TwoLansAreSortedByTextNotNumber) {
  auto got = get_broadcast_addresses(adapters({
      {"eth0", {v4("192.168.1.20", 24), {false, "fe80::1", 64}}},
      {"eth1", {v4("10.0.0.7", 8)}},
  }));
  std::vector<BroadcastPair> want = {
      {"0.0.0.0", "169.254.255.255"}, {"0.0.0.0", "255.255.255.255"},   {"10.0.0.7", "10.255.255.255"},
      {"10.0.0.7", "255.255.255.255"}, {"192.168.1.20", "192.168.1.255"}, {"192.168.1.20", "255.255.255.255"},
  };
  EXPECT_EQ(got, want);
}

TEST(BroadcastAddresses, PrefixRulesPerAddress) {
  struct Case {
    const char* name;
    AdapterAddress addr;
    std::vector<BroadcastPair> pairs;  // besides the two fallbacks
  };
  const Case cases[] = {
      {"no prefix counts as /24", v4("172.20.5.9", std::nullopt),
       {{"172.20.5.9", "172.20.5.255"}, {"172.20.5.9", "255.255.255.255"}}},
      {"/32 vpn address gives nothing", v4("10.8.0.2", 32), {}},
      {"/7 gives nothing", v4("10.8.0.2", 7), {}},
      {"/8 is still used", v4("30.1.2.3", 8), {{"30.1.2.3", "255.255.255.255"}, {"30.1.2.3", "30.255.255.255"}}},
      {"/31 is its own broadcast", v4("10.1.2.3", 31), {{"10.1.2.3", "255.255.255.255"}}},
      {"/22 sets ten host bits", v4("192.168.68.78", 22),
       {{"192.168.68.78", "192.168.71.255"}, {"192.168.68.78", "255.255.255.255"}}},
      {"loopback gives nothing", v4("127.0.0.1", 8), {}},
      {"link-local is probed", v4("169.254.10.20", 16),
       {{"169.254.10.20", "169.254.255.255"}, {"169.254.10.20", "255.255.255.255"}}},
      {"malformed text is skipped", v4("192.168.1", 24), {}},
      {"octet over 255 is skipped", v4("192.168.1.256", 24), {}},
      {"not ipv4", {false, "::1", 128}, {}},
  };
  // Each case runs alone on a single adapter, so the expected list is just its own pairs plus the
  // two fallbacks.
  for (const auto& c : cases) {
    auto got = get_broadcast_addresses(adapters({{"if0", {c.addr}}}));
    auto want = c.pairs;
    // The fallbacks are keyed on 0.0.0.0, which sorts before every dotted quad here.
    want.insert(want.begin(), {kAnyLinkLocal, kAny255});
    EXPECT_EQ(got, want) << c.name;
  }
}

// Pairs are deduplicated across adapters. The loopback address on wlan0 contributes nothing.
TEST(BroadcastAddresses, SameAddressOnTwoAdaptersGivesItsPairsOnce) {
  auto got = get_broadcast_addresses(adapters({
      {"eth0", {v4("192.168.1.20", 24)}},
      {"wlan0", {v4("192.168.1.20", 24), v4("127.0.0.1", 8)}},
  }));
  EXPECT_EQ(got, with_fallbacks({{"192.168.1.20", "192.168.1.255"}, {"192.168.1.20", "255.255.255.255"}}));
}

// get_broadcast_addresses swallows the NetworkError from the enumerator and still returns the
// fallbacks. An empty adapter list gives the same result.
TEST(BroadcastAddresses, EnumerationFailureLeavesTheFallbacks) {
  AdapterEnumerator failing = []() -> AdapterList { throw NetworkError("no adapters for you"); };
  EXPECT_EQ(get_broadcast_addresses(failing), with_fallbacks({}));
  EXPECT_EQ(get_broadcast_addresses(adapters({})), with_fallbacks({}));
}

// get_local_ipv4_interfaces drops IPv6, loopback, link-local, malformed text and prefix 33. It
// keeps /32 and gives a missing prefix the value 24. The results follow adapter order and are not
// sorted.
TEST(LocalInterfaces, KeepsAdapterOrderAndDropsLoopbackAndLinkLocal) {
  auto got = get_local_ipv4_interfaces(adapters({
      {"lo", {v4("127.0.0.1", 8)}},
      {"wg0", {v4("10.8.0.2", 32)}},
      {"eth0", {{false, "fe80::1", 64}, v4("169.254.10.20", 16), v4("192.168.1.20", 24)}},
      {"odd", {v4("10.1.2.3", 33), v4("nonsense", 24), v4("172.16.0.4", std::nullopt)}},
  }));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].address_text(), "10.8.0.2");
  EXPECT_EQ(got[0].prefix_len, 32);  // no prefix filter here, unlike the broadcast pairs
  EXPECT_EQ(got[1].address_text(), "192.168.1.20");
  EXPECT_EQ(got[2].network(), "172.16.0.0/24");
}

// Unlike the broadcast list, both of these calls pass the enumeration error on.
// default_ipv4_interface does so even when a routed address is available.
TEST(LocalInterfaces, EnumerationFailureReachesTheCaller) {
  AdapterEnumerator failing = []() -> AdapterList { throw NetworkError("Failed to list network adapters: boom"); };
  EXPECT_THROW(get_local_ipv4_interfaces(failing), NetworkError);
  EXPECT_THROW(default_ipv4_interface(failing, [] { return std::optional<std::string>("10.0.0.1"); }), NetworkError);
}

TEST(IPv4Interface, NetworkClearsHostBits) {
  struct Case {
    const char* ip;
    int prefix;
    const char* network;
  };
  const Case cases[] = {
      {"192.168.68.78", 22, "192.168.68.0/22"}, {"10.1.2.3", 16, "10.1.0.0/16"}, {"10.1.2.3", 32, "10.1.2.3/32"},
      {"10.1.2.3", 0, "0.0.0.0/0"},             {"172.31.255.254", 12, "172.16.0.0/12"},
  };
  for (const auto& c : cases) {
    IPv4Interface iface{*parse_ipv4(c.ip), c.prefix};
    EXPECT_EQ(iface.network(), c.network) << c.ip << "/" << c.prefix;
    EXPECT_EQ(iface.address_text(), c.ip);
  }
}

// The parsed value puts the first octet in the highest byte: 192, 168, 1, 20 become 0xC0, 0xA8,
// 0x01, 0x14. The rejected inputs include leading zeros, surrounding spaces, empty fields, signs,
// four-digit fields and values over 255.
TEST(ParseIPv4, AcceptsOnlyPlainDottedQuads) {
  EXPECT_EQ(parse_ipv4("0.0.0.0"), 0u);
  EXPECT_EQ(parse_ipv4("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(parse_ipv4("192.168.1.20"), 0xC0A80114u);
  for (const char* bad : {"", "1.2.3", "1.2.3.4.", "1.2.3.4.5", "01.2.3.4", "1.2.3.256", "1..3.4", " 1.2.3.4",
                          "1.2.3.4 ", "1.2.3.-4", "1.2.3.1234", "a.b.c.d"})
    EXPECT_FALSE(parse_ipv4(bad)) << bad;
}

TEST(PrivateRanges, RegistryBoundaries) {
  struct Case {
    const char* ip;
    bool is_private;
  };
  const Case cases[] = {
      {"0.1.2.3", true},        {"10.0.0.0", true},        {"10.255.255.255", true},  {"11.0.0.0", false},
      {"127.0.0.1", true},      {"169.254.1.1", true},     {"169.255.0.1", false},    {"172.15.255.255", false},
      {"172.16.0.0", true},     {"172.31.255.255", true},  {"172.32.0.0", false},     {"192.0.0.8", true},
      {"192.0.0.9", false},     {"192.0.0.10", false},     {"192.0.0.11", true},      {"192.0.0.170", true},
      {"192.0.0.171", true},    {"192.0.1.1", false},      {"192.0.2.44", true},      {"192.168.0.1", true},
      {"192.169.0.1", false},   {"198.17.255.255", false}, {"198.18.0.0", true},      {"198.19.255.255", true},
      {"198.20.0.0", false},    {"198.51.100.7", true},    {"203.0.113.9", true},     {"203.0.114.1", false},
      {"240.0.0.1", true},      {"255.255.255.254", true}, {"255.255.255.255", true}, {"100.64.3.4", false},
      {"8.8.8.8", false},       {"224.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_private_ipv4(*parse_ipv4(c.ip)), c.is_private) << c.ip;
}

// The address returned by the second callable wins when it belongs to a listed interface, even if
// a VPN interface comes first. Otherwise the first private interface in adapter order is chosen.
// The prefix is kept in both cases.
TEST(DefaultInterface, RoutedAddressBeatsEarlierVpnAndFirstPrivateIsTheFallback) {
  auto list = adapters({
      {"tun0", {v4("10.8.0.2", 24)}},
      {"eth0", {v4("192.168.1.20", 24)}},
  });
  struct Case {
    const char* name;
    std::optional<std::string> routed;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"default route through the lan", "192.168.1.20", "192.168.1.20"},
      {"no default route", std::nullopt, "10.8.0.2"},
      {"routed address on no listed interface", "172.16.9.9", "10.8.0.2"},
  };
  for (const auto& c : cases) {
    // The route lambda captures c by reference; it is called inside default_ipv4_interface, while
    // c is still alive.
    auto got = default_ipv4_interface(list, [&] { return c.routed; });
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->address_text(), *c.want) << c.name;
    EXPECT_EQ(got->prefix_len, 24) << c.name;
  }
}

// Without a route, shared 100.64/10 space is not private, and loopback and link-local are
// excluded, so nothing is chosen.
TEST(DefaultInterface, PublicOrSharedSpaceAloneIsNoLan) {
  auto none = [] { return std::optional<std::string>(); };
  EXPECT_FALSE(default_ipv4_interface(adapters({{"wwan0", {v4("100.64.3.4", 10)}}}), none));
  EXPECT_FALSE(default_ipv4_interface(adapters({{"lo", {v4("127.0.0.1", 8)}}, {"eth0", {v4("169.254.3.4", 16)}}}), none));
  // A public address is still chosen when the default route runs through it.
  auto routed = default_ipv4_interface(adapters({{"eth0", {v4("8.8.4.4", 24)}}}),
                                       [] { return std::optional<std::string>("8.8.4.4"); });
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->address_text(), "8.8.4.4");
}

TEST(PlatformAdapters, ListsLoopbackWithItsPrefix) {
  // Loopback is the one interface every test machine has; nothing is sent.
  bool found = false;
  // This uses the real platform enumerator. EXPECT_EQ checks every loopback entry found, and the
  // flag requires at least one.
  for (const auto& a : enumerate_adapters())
    for (const auto& addr : a.addresses)
      if (addr.is_ipv4 && addr.ip == "127.0.0.1") {
        found = true;
        EXPECT_EQ(addr.prefix_len, 8);
      }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quox
