#pragma once
// The rules a unit's settings must meet before they are sent, and the ones the
// user must agree to first: the IP addressing (address, netmask, gateway, DNS
// server), the hostname and the radio's transmit power. The page (through the
// host's check_settings) and the command line judge by these functions alone,
// so the two never disagree about what a unit may be given.
//
// Nothing here talks to a unit or reads the system: the caller hands in this
// computer's networks and the units it knows of. Every finding names its field
// and a stable code; the page translates the code, the command line prints the
// English text that comes with it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/json.h"
#include "quox/netif.h"

namespace quox_app::settings_rules {

inline constexpr int HOSTNAME_MAX = 31;
inline constexpr int TX_POWER_MIN = -30;
inline constexpr int TX_POWER_MAX = 30;
/// Above this, the transmit power is more than most countries allow: asked first.
inline constexpr int TX_POWER_ASK_ABOVE = 20;

/// The settings a change would give a unit. A member left out is not being
/// changed and is not judged; texts are as the user typed them (blanks around
/// them are ignored, an empty text means "none").
struct Draft {
  /// "STATIC" (or "1") for a static address, anything else for DHCP; without
  /// it the addressing is not judged at all.
  std::optional<std::string> ip_mode;
  std::optional<std::string> ip, netmask, gateway, dns;
  std::optional<std::string> hostname;
  /// The master address of a REMOTE unit; empty is not judged (whether one is
  /// needed depends on how the form asks for it).
  std::optional<std::string> master;
  /// A whole number of dBm as text ("+5", "-30").
  std::optional<std::string> tx_power;
};

/// Another unit this computer knows of (from a scan), for the address-in-use
/// question; the unit being changed must not be among them.
struct KnownUnit {
  std::string ip;
  /// How a person names it, e.g. "quox-0002 (10.0.0.3)".
  std::string name;
};

/// One finding. `field` is "ip", "netmask", "gateway", "dns", "hostname",
/// "master" or "tx_power"; `code` one of problem_codes() or question_codes(); `params` the
/// values its text names ("value", "network", "ip", ...); `text` the English
/// sentence, without a final full stop.
struct Finding {
  std::string field;
  std::string code;
  Json params = Json::object();
  std::string text;
};

struct Verdict {
  /// At most one per field. Any problem: nothing may be sent.
  std::vector<Finding> problems;
  /// What the user must agree to before the settings are sent.
  std::vector<Finding> questions;
  /// The values as they are to be sent, for the fields that passed: the trimmed
  /// hostname, the transmit power as a number.
  std::optional<std::string> hostname;
  std::optional<int> tx_power_dbm;

  bool ok() const { return problems.empty(); }
  /// The problem of `field`, or nullptr.
  const Finding* problem(std::string_view field) const;
};

/// Judges `draft`. `networks` are this computer's IPv4 networks (loopback and
/// link-local left out, as quox::get_local_ipv4_interfaces gives them); with
/// none known, no address counts as out of reach. `others` are the other units
/// this computer knows of.
Verdict check(const Draft& draft, const std::vector<quox::IPv4Interface>& networks,
              const std::vector<KnownUnit>& others = {});

/// The question for a static address outside every one of `networks` (the unit
/// would then be out of reach from this computer), or nothing: also nothing when
/// `ip` is no address or no network is known.
std::optional<Finding> outside_networks(const std::string& ip, const std::vector<quox::IPv4Interface>& networks);

/// The question for a static address that one of `others` already has, or nothing.
std::optional<Finding> address_in_use(const std::string& ip, const std::vector<KnownUnit>& others);

/// A draft from the page's object {"ip_mode", "ip", "netmask", "gateway", "dns",
/// "hostname", "master", "tx_power_dbm"}: texts as they are, null as an empty text, a
/// number for the transmit power as its text. A member of another type is kept
/// as a text that no rule accepts, so it is reported, never sent.
Draft draft_from_json(const Json& settings);

/// {"ok", "problems": [{"field", "code", "params", "text"}], "questions": [...],
/// "values": {"hostname", "tx_power_dbm"} (those that passed)}.
Json to_json(const Verdict& verdict);

/// The limits the rules use, for the page's inputs: {"hostname_max",
/// "tx_power_min", "tx_power_max", "tx_power_ask_above"}.
Json limits_json();

/// Every code a finding can carry: problems, then questions.
const std::vector<std::string>& problem_codes();
const std::vector<std::string>& question_codes();

}  // namespace quox_app::settings_rules
