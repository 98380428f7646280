/*
 * Lists the host's adapters through getifaddrs or GetAdaptersAddresses as platform-neutral Adapter
 * records, then derives from them the broadcast pairs that discovery probes go out on and the IPv4
 * interfaces that may be the units' LAN. Between parse_ipv4 and format_ipv4, addresses are
 * host-order uint32_t values, and prefix_mask turns a prefix length into the mask every subnet
 * test uses. default_ipv4_interface chains get_local_ipv4_interfaces, routed_ipv4_address and
 * select_default_ipv4_interface; the enumerator and the route lookup are passed in as functions,
 * so callers can substitute their own.
 */
#include "quox/netif.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "quox/exceptions.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#pragma comment(lib, "iphlpapi.lib")
#pragma comment(lib, "ws2_32.lib")
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quox {

namespace {

// fmt must take exactly one %s, which is filled with value.
void log_warning(const char* fmt, const std::string& value) {
  std::fprintf(stderr, "WARNING:quox.discovery:");
  std::fprintf(stderr, fmt, value.c_str());
  std::fputc('\n', stderr);
}

uint32_t prefix_mask(int prefix_len) {
  return prefix_len <= 0 ? 0u : (prefix_len >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix_len));
}

// net must already have its host bits cleared, or no address can match it.
bool in_net(uint32_t address, uint32_t net, int prefix_len) {
  return (address & prefix_mask(prefix_len)) == net;
}

// Each octet must be 0 to 255, or its bits spill into the next octet.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

#ifndef _WIN32
int netmask_to_prefix(const sockaddr* mask) {
  uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  int n = 0;
  while (n < 32 && (m & (0x80000000u >> n))) ++n;
  return n;
}
#endif

}  // namespace

std::optional<uint32_t> parse_ipv4(const std::string& text) {
  uint32_t value = 0;
  size_t pos = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    unsigned part = 0;
    // The three-digit cap leaves a fourth digit for the '.' test or the end check, and both reject
    // it.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      part = part * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    size_t digits = pos - start;
    // Leading zeros are refused: "010" is ambiguous (octal to inet_aton).
    if (digits == 0 || part > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    value = (value << 8) | part;
  }
  // Anything after the fourth octet, even a space, rejects the whole text.
  if (pos != text.size()) return std::nullopt;
  return value;
}

std::string format_ipv4(uint32_t address) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
  return buf;
}

std::string IPv4Interface::address_text() const { return format_ipv4(address); }

std::string IPv4Interface::network() const {
  return format_ipv4(address & prefix_mask(prefix_len)) + "/" + std::to_string(prefix_len);
}

bool is_private_ipv4(uint32_t a) {
  if (a == ip(192, 0, 0, 9) || a == ip(192, 0, 0, 10)) return false;  // globally reachable exceptions
  struct Range {
    uint32_t net;
    int len;
  };
  static constexpr Range kRanges[] = {
      {ip(0, 0, 0, 0), 8},       {ip(10, 0, 0, 0), 8},      {ip(127, 0, 0, 0), 8},
      {ip(169, 254, 0, 0), 16},  {ip(172, 16, 0, 0), 12},   {ip(192, 0, 0, 0), 24},
      {ip(192, 0, 0, 170), 31},  {ip(192, 0, 2, 0), 24},    {ip(192, 168, 0, 0), 16},
      {ip(198, 18, 0, 0), 15},   {ip(198, 51, 100, 0), 24}, {ip(203, 0, 113, 0), 24},
      {ip(240, 0, 0, 0), 4},     {ip(255, 255, 255, 255), 32},
  };
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [a](const Range& r) { return in_net(a, r.net, r.len); });
}

AdapterList enumerate_adapters() {
  AdapterList adapters;
  // Finds or appends by name, so that getifaddrs' one record per address gathers into a single
  // Adapter in first-seen order. The reference may be invalidated by the next call's push_back, so
  // each iteration uses it before calling again.
  auto adapter_named = [&adapters](const std::string& name) -> Adapter& {
    for (auto& a : adapters)
      if (a.name == name) return a;
    adapters.push_back(Adapter{name, {}});
    return adapters.back();
  };
#ifdef _WIN32
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On ERROR_BUFFER_OVERFLOW the call stores the size it needs in size, so the next attempt
  // resizes to that. An overflow still left after three tries is thrown at the rc != NO_ERROR
  // check.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // A host with no adapters yields an empty list rather than an error.
  if (rc == ERROR_NO_DATA) return adapters;
  if (rc != NO_ERROR) throw NetworkError("GetAdaptersAddresses failed with error " + std::to_string(rc));
  for (auto* aa = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); aa; aa = aa->Next) {
    Adapter& adapter = adapter_named(aa->AdapterName);
    for (auto* ua = aa->FirstUnicastAddress; ua; ua = ua->Next) {
      AdapterAddress addr;
      const sockaddr* sa = ua->Address.lpSockaddr;
      // Non-IPv4 addresses are kept with an empty ip and no prefix; callers skip them by is_ipv4.
      addr.is_ipv4 = sa && sa->sa_family == AF_INET;
      if (addr.is_ipv4) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
        addr.ip = text;
        addr.prefix_len = static_cast<int>(ua->OnLinkPrefixLength);
      }
      adapter.addresses.push_back(std::move(addr));
    }
  }
#else
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) throw NetworkError(std::string("Failed to list network adapters: ") + std::strerror(errno));
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // A record with no name is dropped. One with no address still registers its adapter, which can
    // then have no addresses.
    if (!ifa->ifa_name) continue;
    Adapter& adapter = adapter_named(ifa->ifa_name);
    if (!ifa->ifa_addr) continue;
    AdapterAddress addr;
    addr.is_ipv4 = ifa->ifa_addr->sa_family == AF_INET;
    if (addr.is_ipv4) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, text, sizeof text);
      addr.ip = text;
      // Without an IPv4 netmask the prefix stays absent, and callers treat the address as a /24.
      if (ifa->ifa_netmask && ifa->ifa_netmask->sa_family == AF_INET)
        addr.prefix_len = netmask_to_prefix(ifa->ifa_netmask);
    }
    adapter.addresses.push_back(std::move(addr));
  }
  freeifaddrs(list);
#endif
  return adapters;
}

std::vector<BroadcastPair> get_broadcast_addresses(const AdapterEnumerator& enumerate) {
  // The two fallback pairs are returned even when enumeration fails or finds nothing.
  std::set<BroadcastPair> pairs{{"0.0.0.0", "255.255.255.255"}, {"0.0.0.0", "169.254.255.255"}};
  try {
    for (const Adapter& adapter : enumerate()) {
      for (const AdapterAddress& addr : adapter.addresses) {
        // rfind at position 0 is a prefix test, so every 127.x address is skipped.
        if (!addr.is_ipv4 || addr.ip.rfind("127.", 0) == 0) continue;
        int prefix = addr.prefix_len.value_or(24);
        // A /32 (point-to-point VPN) or a prefix shorter than /8 has no useful
        // subnet to broadcast into; such an address gets no pair at all.
        if (prefix >= 32 || prefix < 8) continue;
        auto address = parse_ipv4(addr.ip);
        if (!address) continue;
        std::string broadcast = format_ipv4(*address | ~prefix_mask(prefix));
        if (broadcast != addr.ip) pairs.emplace(addr.ip, broadcast);
        pairs.emplace(addr.ip, "255.255.255.255");
      }
    }
  } catch (const std::exception& e) {
    log_warning("Failed to enumerate network adapters: %s", e.what());
  }
  // std::set orders pairs by the byte values of their texts, which is the order wanted.
  return {pairs.begin(), pairs.end()};
}

std::vector<IPv4Interface> get_local_ipv4_interfaces(const AdapterEnumerator& enumerate) {
  std::vector<IPv4Interface> result;
  for (const Adapter& adapter : enumerate()) {
    for (const AdapterAddress& addr : adapter.addresses) {
      if (!addr.is_ipv4) continue;
      auto address = parse_ipv4(addr.ip);
      int prefix = addr.prefix_len.value_or(24);
      // A malformed platform record is skipped rather than failing the whole list.
      if (!address || prefix < 0 || prefix > 32) continue;
      if (in_net(*address, ip(127, 0, 0, 0), 8) || in_net(*address, ip(169, 254, 0, 0), 16)) continue;
      result.push_back(IPv4Interface{*address, prefix});
    }
  }
  return result;
}

std::optional<std::string> routed_ipv4_address() {
#ifdef _WIN32
  using socket_t = SOCKET;
  const socket_t bad = INVALID_SOCKET;
  auto close_socket = [](socket_t s) { closesocket(s); };
#else
  using socket_t = int;
  const socket_t bad = -1;
  auto close_socket = [](socket_t s) { ::close(s); };
#endif
  socket_t s = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Only socket creation throws; a failed connect or getsockname simply leaves the result absent.
  if (s == bad) throw NetworkError(std::string("Failed to create socket: ") + std::strerror(errno));
  // Connecting a datagram socket sends nothing: it only makes the system pick a
  // route and a source address. 192.0.2.1 is a documentation address, port 9 discard.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(ip(192, 0, 2, 1));
  std::optional<std::string> result;
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      uint32_t a = ntohl(local.sin_addr.s_addr);
      if (a != 0) result = format_ipv4(a);
    }
  }
  close_socket(s);
  return result;
}

std::optional<IPv4Interface> select_default_ipv4_interface(const std::vector<IPv4Interface>& interfaces,
                                                           const std::optional<std::string>& routed_address) {
  // The default route's interface wins: VPN, hypervisor and container adapters
  // also carry private addresses and may be listed before the real LAN.
  if (routed_address) {
    for (const auto& iface : interfaces)
      if (iface.address_text() == *routed_address) return iface;
  }
  for (const auto& iface : interfaces)
    if (is_private_ipv4(iface.address)) return iface;
  return std::nullopt;
}

std::optional<IPv4Interface> default_ipv4_interface(const AdapterEnumerator& enumerate,
                                                    const std::function<std::optional<std::string>()>& routed) {
  auto interfaces = get_local_ipv4_interfaces(enumerate);
  // routed() runs after enumeration; a NetworkError from either one reaches the caller.
  return select_default_ipv4_interface(interfaces, routed());
}

}  // namespace quox
