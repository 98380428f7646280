/*
 * Judges a draft of a unit's settings field by field and collects findings: problems, which block
 * sending, and questions, which the user must agree to first. Each check_* helper reads the
 * trimmed texts of the Draft, appends Findings built from the PROBLEMS or QUESTIONS tables, and
 * records the cleaned value in the Verdict when a field passes. check() runs the helpers in a
 * fixed order and then keeps only the first problem of each field. draft_from_json feeds check
 * from the page's object, and to_json turns the verdict back into JSON. Address arithmetic works
 * on 32-bit values with the first octet in the high byte, as the loopback test against 0x7F000000
 * shows.
 */
#include "app/host/settings_rules.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "quox/utf8.h"

namespace quox_app::settings_rules {
namespace {

// An absent text counts as empty, just like one made only of blanks.
std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(quox::trim_unicode_space(*text)) : std::string();
}

/// `pattern` with each "{name}" replaced by the text of params[name].
std::string fill(std::string pattern, const Json& params) {
  for (const auto& [name, value] : params.items()) {
    const std::string key = "{" + name + "}";
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    // The search resumes after the inserted text, so a value that itself contains "{name}" is not
    // expanded again and the loop always ends; a non-text value is written in its JSON form, e.g.
    // a prefix of 31 becomes "31".
    for (size_t at = pattern.find(key); at != std::string::npos; at = pattern.find(key, at + text.size()))
      pattern.replace(at, key.size(), text);
  }
  return pattern;
}

// Pairs a stable code with its English pattern, whose "{name}" placeholders are filled from the
// finding's params.
struct Code {
  const char* code;
  const char* text;
};

// The English sentence of every code. The page has its own translations, keyed
// "err.<code>" for problems and "confirm.<code>" for questions.
constexpr Code PROBLEMS[] = {
    {"ip_required", "a static address is required"},
    {"ip_invalid", "'{value}' is not an IPv4 address such as 192.168.1.20"},
    {"ip_unusable", "{value} cannot be a unit's address (it is a zero, loopback, multicast or reserved address)"},
    {"ip_network", "{value} is the network address of {network}, not an address for a unit"},
    {"ip_broadcast", "{value} is the broadcast address of {network}, not an address for a unit"},
    {"netmask_required", "a static address needs its netmask (prefix length)"},
    {"netmask_invalid", "{value} is not a netmask (ones, then zeros)"},
    {"netmask_size", "a /{prefix} subnet has no room for the unit and its gateway: use /1 to /30 "
                     "(128.0.0.0 to 255.255.255.252)"},
    {"gateway_subnet", "{value} is not an address inside the unit's subnet {network}"},
    {"gateway_self", "{value} is the unit's own address"},
    {"dns_unusable", "{value} cannot be a DNS server"},
    {"hostname_empty", "a name is required"},
    {"hostname_long", "'{value}' has {length} characters; at most {max}"},
    {"hostname_chars", "'{value}' may hold only letters a-z, digits and hyphens"},
    {"hostname_hyphen", "'{value}' starts or ends with a hyphen"},
    {"tx_range", "'{value}' is not a whole number from {min} to {max} (dBm)"},
};

// Findings from this table never block sending; they only ask for the user's agreement.
constexpr Code QUESTIONS[] = {
    {"tx_power_high", "{dbm} dBm is above {limit} dBm, more than most countries allow for this radio; "
                      "use it only where that is permitted"},
    {"outside_network", "{ip} is outside this computer's networks ({networks}): once the unit moves there, "
                        "this computer cannot reach it unless a router joins the networks"},
    {"address_in_use", "{ip} is already used by {unit}: two devices on one address both become unreachable"},
};

// Linear lookup by code; the returned Finding carries the table's code and its filled text, while
// an unknown code gets its own code as its text.
Finding finding(const Code* table, size_t size, const std::string& field, std::string_view code, Json params) {
  for (size_t i = 0; i < size; ++i) {
    if (code == table[i].code) {
      // The text is filled from f.params because params has already been moved into the finding.
      Finding f{field, table[i].code, std::move(params), ""};
      f.text = fill(table[i].text, f.params);
      return f;
    }
  }
  // Only reachable through a typo in this file; the test walks every code.
  return Finding{field, std::string(code), std::move(params), std::string(code)};
}

Finding problem(const std::string& field, std::string_view code, Json params = Json::object()) {
  return finding(PROBLEMS, std::size(PROBLEMS), field, code, std::move(params));
}

Finding question(const std::string& field, std::string_view code, Json params) {
  return finding(QUESTIONS, std::size(QUESTIONS), field, code, std::move(params));
}

uint32_t mask_of(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

/// The prefix length of a contiguous netmask, or -1.
int prefix_of(uint32_t mask) {
  const uint32_t inverted = ~mask;
  if ((inverted & (inverted + 1)) != 0) return -1;  // the zeros must all be at the end
  int prefix = 0;
  while (prefix < 32 && (mask & (0x80000000u >> prefix))) ++prefix;
  return prefix;
}

// True when both addresses share the first `prefix` bits.
bool in_block(uint32_t address, uint32_t block, int prefix) {
  return (address & mask_of(prefix)) == (block & mask_of(prefix));
}

/// Addresses no unit can hold: 0.0.0.0/8 ("this network"), loopback, and
/// multicast or reserved (224.0.0.0 and up, the limited broadcast included).
bool unusable_for_unit(uint32_t a) {
  return in_block(a, 0, 8) || in_block(a, 0x7F000000u, 8) || a >= 0xE0000000u;
}

void check_addressing(const Draft& d, const std::vector<quox::IPv4Interface>& networks,
                      const std::vector<KnownUnit>& others, Verdict& v) {
  // As set_network_config reads its mode: trimmed, in any case.
  std::string mode = trimmed(d.ip_mode);
  // ASCII upper-casing, so "static" and " Static " both select the static mode.
  for (auto& c : mode) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool is_static = mode == "STATIC" || mode == "1";
  struct Field {
    const char* name;
    std::string text;
    std::optional<uint32_t> address;
  };
  // The order here must match the structured binding below.
  Field fields[] = {{"ip", trimmed(d.ip), {}}, {"netmask", trimmed(d.netmask), {}},
                    {"gateway", trimmed(d.gateway), {}}, {"dns", trimmed(d.dns), {}}};
  // Every address that is filled in must be one, in either mode: the host sends
  // them along with DHCP too.
  for (auto& f : fields) {
    if (f.text.empty()) continue;
    f.address = quox::parse_ipv4(f.text);
    // A bad address leaves `address` empty, so none of the later checks judges it a second time.
    if (!f.address) v.problems.push_back(problem(f.name, "ip_invalid", {{"value", f.text}}));
  }
  // In DHCP mode only the format of the filled-in addresses matters.
  if (!is_static) return;
  auto& [ip_f, mask_f, gw_f, dns_f] = fields;

  // These two are only checked in static mode, and only when left empty.
  if (ip_f.text.empty()) v.problems.push_back(problem("ip", "ip_required"));
  if (mask_f.text.empty()) v.problems.push_back(problem("netmask", "netmask_required"));

  const std::optional<uint32_t> ip = ip_f.address;
  // ip_ok stays true only while the address may still be given to a unit; the subnet and question
  // checks depend on it.
  bool ip_ok = ip.has_value();
  if (ip && unusable_for_unit(*ip)) {
    v.problems.push_back(problem("ip", "ip_unusable", {{"value", ip_f.text}}));
    ip_ok = false;
  }

  int prefix = -1;
  if (mask_f.address) {
    prefix = prefix_of(*mask_f.address);
    if (prefix < 0) {
      v.problems.push_back(problem("netmask", "netmask_invalid", {{"value", mask_f.text}}));
    } else if (prefix == 0 || prefix > 30) {
      // /31 and /32 leave no other host in the subnet (a point-to-point link is
      // no LAN), /0 makes every address a neighbour.
      v.problems.push_back(problem("netmask", "netmask_size", {{"value", mask_f.text}, {"prefix", prefix}}));
      // -1 keeps the subnet checks below from running on a mask that was refused.
      prefix = -1;
    }
  }

  // prefix is -1 when the mask is missing or refused and never 0 here, so this needs both a usable
  // address and a usable mask.
  if (ip_ok && prefix > 0) {
    const uint32_t mask = mask_of(prefix);
    const uint32_t net = *ip & mask, broadcast = net | ~mask;
    const std::string network = quox::format_ipv4(net) + "/" + std::to_string(prefix);
    if (*ip == net) {
      v.problems.push_back(problem("ip", "ip_network", {{"value", ip_f.text}, {"network", network}}));
      ip_ok = false;
    } else if (*ip == broadcast) {
      v.problems.push_back(problem("ip", "ip_broadcast", {{"value", ip_f.text}, {"network", network}}));
      ip_ok = false;
    }
    if (const auto gw = gw_f.address) {
      if ((*gw & mask) != net || *gw == net || *gw == broadcast)
        v.problems.push_back(problem("gateway", "gateway_subnet", {{"value", gw_f.text}, {"network", network}}));
      else if (*gw == *ip)
        v.problems.push_back(problem("gateway", "gateway_self", {{"value", gw_f.text}}));
    }
  }
  // The same addresses cannot serve names either (the unit runs no server of its own).
  if (const auto dns = dns_f.address; dns && unusable_for_unit(*dns))
    v.problems.push_back(problem("dns", "dns_unusable", {{"value", dns_f.text}}));

  // Questions are asked only about an address that passed every problem check, as it is the only
  // kind that could be sent.
  if (ip_ok && prefix > 0) {
    if (auto q = address_in_use(ip_f.text, others)) v.questions.push_back(std::move(*q));
    if (auto q = outside_networks(ip_f.text, networks)) v.questions.push_back(std::move(*q));
  }
}

// The checks run in order and only the first failing one is reported; the trimmed name is kept in
// the verdict only when all pass.
void check_hostname(const std::string& raw, Verdict& v) {
  const std::string value(quox::trim_unicode_space(raw));
  // Counted in code points, so a 40-character name reports length 40 against the maximum of 31
  // before its characters are looked at.
  const size_t length = quox::count_code_points(value);
  // Only ASCII letters of either case, digits and '-' pass; every byte of a multi-byte UTF-8
  // character fails.
  const bool chars_ok = std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (value.empty()) {
    v.problems.push_back(problem("hostname", "hostname_empty"));
  } else if (length > static_cast<size_t>(HOSTNAME_MAX)) {
    v.problems.push_back(problem("hostname", "hostname_long",
                                 {{"value", value}, {"length", length}, {"max", HOSTNAME_MAX}}));
  } else if (!chars_ok) {
    v.problems.push_back(problem("hostname", "hostname_chars", {{"value", value}}));
  } else if (value.front() == '-' || value.back() == '-') {
    v.problems.push_back(problem("hostname", "hostname_hyphen", {{"value", value}}));
  } else {
    v.hostname = value;
  }
}

// An empty master is not judged; a filled one is checked only for its format and the unusable
// ranges, not against any subnet.
void check_master(const std::string& raw, Verdict& v) {
  const std::string text(quox::trim_unicode_space(raw));
  if (text.empty()) return;
  const auto address = quox::parse_ipv4(text);
  if (!address)
    v.problems.push_back(problem("master", "ip_invalid", {{"value", text}}));
  else if (unusable_for_unit(*address))
    v.problems.push_back(problem("master", "ip_unusable", {{"value", text}}));
}

void check_tx_power(const std::string& raw, Verdict& v) {
  const std::string text(quox::trim_unicode_space(raw));
  // The leading '+' is skipped because from_chars does not accept one.
  const char* begin = text.data() + (text.starts_with('+') ? 1 : 0);
  const char* end = text.data() + text.size();
  int dbm = 0;
  const auto [stop, ec] = std::from_chars(begin, end, dbm);
  // from_chars takes a leading '-' only, so "+-5" and "--5" fail here too.
  const bool whole = !text.empty() && begin != end && ec == std::errc() && stop == end &&
                     !(text.starts_with('+') && text.size() > 1 && text[1] == '-');
  // Out-of-range numbers make from_chars fail, so they land here too; e.g. "31", "5.5" and "" all
  // give tx_range, while "+25" passes as 25.
  if (!whole || dbm < TX_POWER_MIN || dbm > TX_POWER_MAX) {
    v.problems.push_back(problem("tx_power", "tx_range", {{"value", text}, {"min", TX_POWER_MIN}, {"max", TX_POWER_MAX}}));
    return;
  }
  // The value is kept even when a question follows; e.g. 25 dBm is above 20 and is asked about,
  // -30 to 20 are not.
  v.tx_power_dbm = dbm;
  if (dbm > TX_POWER_ASK_ABOVE)
    v.questions.push_back(question("tx_power", "tx_power_high", {{"dbm", dbm}, {"limit", TX_POWER_ASK_ABOVE}}));
}

Json finding_json(const Finding& f) {
  return Json{{"field", f.field}, {"code", f.code}, {"params", f.params}, {"text", f.text}};
}

}  // namespace

// check() leaves at most one problem per field, so the first match is the only one.
const Finding* Verdict::problem(std::string_view field) const {
  for (const auto& p : problems)
    if (p.field == field) return &p;
  return nullptr;
}

// Returns nothing as soon as one network contains the address; the network names are listed once
// each, in the order given, and the address is shown in its formatted form.
std::optional<Finding> outside_networks(const std::string& ip, const std::vector<quox::IPv4Interface>& networks) {
  const auto address = quox::parse_ipv4(std::string(quox::trim_unicode_space(ip)));
  if (!address || networks.empty()) return std::nullopt;
  std::string names;
  for (const auto& n : networks) {
    if (in_block(*address, n.address, n.prefix_len)) return std::nullopt;
    const std::string name = n.network();
    if (names.find(name) == std::string::npos) names += (names.empty() ? "" : ", ") + name;
  }
  return question("ip", "outside_network", {{"ip", quox::format_ipv4(*address)}, {"networks", names}});
}

// Compares parsed values, so an unparsable address of another unit never matches; the first match
// wins, and a unit without a name is shown by its address.
std::optional<Finding> address_in_use(const std::string& ip, const std::vector<KnownUnit>& others) {
  const std::string text(quox::trim_unicode_space(ip));
  const auto address = quox::parse_ipv4(text);
  if (!address) return std::nullopt;
  for (const auto& other : others) {
    if (quox::parse_ipv4(other.ip) == address)
      return question("ip", "address_in_use", {{"ip", text}, {"unit", other.name.empty() ? other.ip : other.name}});
  }
  return std::nullopt;
}

Verdict check(const Draft& draft, const std::vector<quox::IPv4Interface>& networks,
              const std::vector<KnownUnit>& others) {
  // Fields absent from the draft are skipped; the addressing is judged only when ip_mode is given.
  Verdict v;
  if (draft.ip_mode) check_addressing(draft, networks, others, v);
  if (draft.hostname) check_hostname(*draft.hostname, v);
  if (draft.master) check_master(*draft.master, v);
  if (draft.tx_power) check_tx_power(*draft.tx_power, v);
  // One problem per field, the first found: the one that stands in the way first.
  std::vector<Finding> first;
  // Keeps the first problem of each field in the order they were pushed.
  for (auto& p : v.problems) {
    const bool seen = std::any_of(first.begin(), first.end(), [&](const Finding& f) { return f.field == p.field; });
    if (!seen) first.push_back(std::move(p));
  }
  v.problems = std::move(first);
  return v;
}

// Anything but an object yields an empty draft, which check() judges not at all.
Draft draft_from_json(const Json& settings) {
  Draft d;
  if (!settings.is_object()) return d;
  // A value of a type no rule accepts (an object, true) stands as a text that
  // every rule refuses, so it is reported rather than sent.
  auto text = [&](const char* name) -> std::optional<std::string> {
    if (!settings.contains(name)) return std::nullopt;
    const Json& value = settings[name];
    // Null means "none"; for ip_mode an empty text counts as DHCP.
    if (value.is_null()) return std::string();
    if (value.is_string()) return value.get<std::string>();
    // E.g. 25 becomes "25"; a fraction such as 5.5 falls through to its JSON form, which
    // check_tx_power refuses.
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    return value.dump();
  };
  d.ip_mode = text("ip_mode");
  d.ip = text("ip");
  d.netmask = text("netmask");
  d.gateway = text("gateway");
  d.dns = text("dns");
  d.hostname = text("hostname");
  d.master = text("master");
  // The page's member tx_power_dbm feeds the draft's tx_power.
  d.tx_power = text("tx_power_dbm");
  return d;
}

Json to_json(const Verdict& verdict) {
  Json problems = Json::array(), questions = Json::array(), values = Json::object();
  for (const auto& p : verdict.problems) problems.push_back(finding_json(p));
  for (const auto& q : verdict.questions) questions.push_back(finding_json(q));
  if (verdict.hostname) values["hostname"] = *verdict.hostname;
  if (verdict.tx_power_dbm) values["tx_power_dbm"] = *verdict.tx_power_dbm;
  // ok is true exactly when no problem is left; values holds only the fields that passed.
  return Json{{"ok", verdict.ok()}, {"problems", problems}, {"questions", questions}, {"values", values}};
}

// The same constants the rules use, so the page's inputs and the checks agree.
Json limits_json() {
  return Json{{"hostname_max", HOSTNAME_MAX},
              {"tx_power_min", TX_POWER_MIN},
              {"tx_power_max", TX_POWER_MAX},
              {"tx_power_ask_above", TX_POWER_ASK_ABOVE}};
}

const std::vector<std::string>& problem_codes() {
  // Built once, on the first call; the initialization of a function-local static is thread-safe
  // since C++11.
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> v;
    for (const auto& c : PROBLEMS) v.emplace_back(c.code);
    return v;
  }();
  return codes;
}

const std::vector<std::string>& question_codes() {
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> v;
    for (const auto& c : QUESTIONS) v.emplace_back(c.code);
    return v;
  }();
  return codes;
}

}  // namespace quox_app::settings_rules
