#pragma once
// The host's IPv4 interfaces: from which local addresses and to which broadcast
// addresses discovery probes go, and which interface is most likely the LAN the
// host shares with the units. Nothing here keeps state; every call asks the
// system again, so these may run on any thread at the same time.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quox {

/// One address of a network adapter as the platform reports it.
struct AdapterAddress {
  bool is_ipv4 = false;
  std::string ip;                   ///< dotted quad for IPv4; whatever the platform gives otherwise
  std::optional<int> prefix_len;    ///< absent when the platform gives no netmask
};

struct Adapter {
  std::string name;
  std::vector<AdapterAddress> addresses;
};

using AdapterList = std::vector<Adapter>;

/// Lists the adapters; throws NetworkError with the system's text when the
/// enumeration itself fails. Tests pass their own lists instead.
using AdapterEnumerator = std::function<AdapterList()>;

/// The platform's adapter list, in the platform's order (getifaddrs on Linux and
/// macOS, GetAdaptersAddresses on Windows). Throws NetworkError on failure.
AdapterList enumerate_adapters();

/// (local interface address a probe is sent from, destination it is sent to).
/// "0.0.0.0" as the interface address stands for any local address.
using BroadcastPair = std::pair<std::string, std::string>;

/// An IPv4 address with its prefix length (0 to 32).
struct IPv4Interface {
  uint32_t address = 0;  ///< host byte order
  int prefix_len = 0;

  std::string address_text() const;
  /// The network address, "/" and the prefix length, e.g. "192.168.68.0/22".
  std::string network() const;
  bool operator==(const IPv4Interface&) const = default;
};

/// Strict dotted-quad parse (four decimal octets); absent for anything else.
std::optional<uint32_t> parse_ipv4(const std::string& text);
std::string format_ipv4(uint32_t address);

/// True for the ranges the IANA special-purpose registry marks as not globally
/// reachable. The shared address space 100.64.0.0/10 is not private.
bool is_private_ipv4(uint32_t address);

/// Broadcast pairs for every usable IPv4 address, plus the two fallback pairs
/// ("0.0.0.0", "169.254.255.255") and ("0.0.0.0", "255.255.255.255"); sorted by
/// text, without duplicates. Never fails: an enumeration failure is logged.
std::vector<BroadcastPair> get_broadcast_addresses(const AdapterEnumerator& enumerate = enumerate_adapters);

/// Every IPv4 address except loopback and link-local, in adapter order.
/// An address the platform reports without a prefix length counts as a /24.
/// The enumeration's NetworkError reaches the caller.
std::vector<IPv4Interface> get_local_ipv4_interfaces(const AdapterEnumerator& enumerate = enumerate_adapters);

/// The source address the system picks for its default route, or absent when
/// there is none. Throws NetworkError when the socket cannot be created.
std::optional<std::string> routed_ipv4_address();

/// The interface carrying `routed_address` if any, else the first private one.
std::optional<IPv4Interface> select_default_ipv4_interface(const std::vector<IPv4Interface>& interfaces,
                                                           const std::optional<std::string>& routed_address);

/// The interface most likely to be the LAN the units sit on, or absent.
std::optional<IPv4Interface> default_ipv4_interface(
    const AdapterEnumerator& enumerate = enumerate_adapters,
    const std::function<std::optional<std::string>()>& routed = routed_ipv4_address);

}  // namespace quox
