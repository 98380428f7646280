// Changing units: set, join, leave, restart, factory-reset.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <tuple>

#include "app/host/error_codes.h"
#include "app/shells/cli/commands.h"

namespace quox_app::cli {
namespace {

using Clock = Events::Clock;

// ---- set -------------------------------------------------------------------------

/// What `set` was asked to change; unset members stay as they are.
struct Changes {
  // Kept as typed; check_or_refuse has the host's rules judge it, and the hostname later sent is
  // the one the rules return in their values.
  std::optional<std::string> hostname;
  // Set only from the words "coordinator" or "router", and passed to set_role as this 0 or 1.
  std::optional<int> role;  // 0 coordinator, 1 router
  // The number later sent to set_tx_power is the one check_settings returns, not this text.
  std::optional<std::string> tx_power;  // as typed; the rules read it
  // Lower case whenever set, so it compares directly with the lowered mode that current_values
  // reports.
  std::optional<std::string> mode;  // "remote" or "master"
  // parse_changes refuses it together with mode=master or with auto-discover=on.
  std::optional<std::string> master;
  // Present even when off: asked_keys tests presence, so auto-discover=off still counts as a key
  // that was asked for.
  std::optional<bool> auto_discover;
  // For a static address this holds only the part before the slash; the prefix length is turned
  // into netmask.
  std::optional<std::string> ip;  // "dhcp", or the static address
  // Set only by read_static, at the same time as a static ip, so draft_of and run_set may
  // dereference it whenever ip is present and not "dhcp".
  std::optional<std::string> netmask;
  // Gateway and DNS are accepted only together with a static ip in the same command; parse_changes
  // refuses them otherwise.
  std::optional<std::string> gateway;
  std::optional<std::string> dns;

};

// Quoted in usage errors; "gw" also accepts the spelling "gateway", which this list leaves out.
constexpr const char* KEYS = "hostname, role, tx-power, mode, master, auto-discover, ip, gw, dns";

// Lower-cases byte by byte. The cast to unsigned char keeps std::tolower defined for bytes above
// 127. The argument is taken by value, so the caller's string is left as it was.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Dotted-quad mask with `prefix` leading one bits. For example, 24 shifts all-ones left by 8 to
// 0xFFFFFF00, which gives 255.255.255.0.
std::string netmask_of(int prefix) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined in C++.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xFF) + "." +
         std::to_string((mask >> 8) & 0xFF) + "." + std::to_string(mask & 0xFF);
}

int prefix_of(const std::string& netmask) {
  if (!is_ipv4(netmask)) return -1;
  std::uint32_t mask = 0;
  size_t start = 0;
  // Builds the 32-bit mask from the four octets, most significant first. On the last pass find
  // returns npos, and substr then takes the rest of the string.
  for (int i = 0; i < 4; ++i) {
    const size_t end = netmask.find('.', start);
    mask = (mask << 8) | static_cast<std::uint32_t>(std::stoi(netmask.substr(start, end - start)));
    start = end + 1;
  }
  int prefix = 0;
  while (prefix < 32 && (mask & (0x80000000u >> prefix))) ++prefix;
  return prefix;
}

/// "ADDR/PREFIX" into the address and its netmask. Whether they make a usable
/// address is for the settings rules to say, as they do for the page.
void read_static(Changes& c, const std::string& value) {
  // Splits at the first slash only.
  const size_t slash = value.find('/');
  if (slash == std::string::npos) throw UsageError("ip: '" + value + "' needs a prefix length, as in 192.168.1.20/24");
  const std::string addr = value.substr(0, slash), prefix = value.substr(slash + 1);
  // This step only keeps netmask_of's shift in range. For example "24" passes, while "33", "-1",
  // "024" and an empty prefix are refused.
  if (prefix.empty() || prefix.size() > 2 || prefix.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(prefix) > 32)
    throw UsageError("ip: bad prefix length in '" + value + "' (1 to 30)");
  c.ip = addr;
  c.netmask = netmask_of(std::stoi(prefix));
}

/// Reads KEY=VALUE words, and the forms "ip dhcp" and "ip static ADDR/PREFIX".
Changes parse_changes(const std::vector<std::string>& words) {
  // Each word sets its key's optional, so a key given twice keeps its last value.
  Changes c;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    // "ip" followed by another word is rewritten into a KEY=VALUE word. "ip static X" consumes two
    // more words and "ip WORD" consumes one. A lone trailing "ip" falls through and is refused as
    // not KEY=VALUE.
    if (word == "ip" && i + 1 < words.size()) {
      const std::string how = lower(words[++i]);
      if (how == "static") {
        if (i + 1 >= words.size()) throw UsageError("ip static: needs ADDR/PREFIX");
        word = "ip=" + words[++i];
      } else {
        word = "ip=" + how;
      }
    }
    // The split is at the first '=', so a value may itself contain '='.
    const size_t eq = word.find('=');
    if (eq == std::string::npos) throw UsageError("'" + word + "' is not KEY=VALUE (keys: " + KEYS + ")");
    // Keys are matched case-insensitively. Values keep their case except where a branch lowers
    // them.
    const std::string key = lower(word.substr(0, eq)), value = word.substr(eq + 1);
    if (key == "hostname") {
      c.hostname = value;
    } else if (key == "role") {
      const std::string v = lower(value);
      if (v != "coordinator" && v != "router") throw UsageError("role: '" + value + "' is not coordinator or router");
      // 1 for router, 0 for coordinator.
      c.role = v == "router" ? 1 : 0;
    } else if (key == "tx-power") {
      c.tx_power = value;
    } else if (key == "mode") {
      const std::string v = lower(value);
      if (v != "remote" && v != "master") throw UsageError("mode: '" + value + "' is not remote or master");
      c.mode = v;
    } else if (key == "master") {
      c.master = value;
    } else if (key == "auto-discover") {
      const std::string v = lower(value);
      if (v == "on" || v == "yes" || v == "true" || v == "1") {
        c.auto_discover = true;
      } else if (v == "off" || v == "no" || v == "false" || v == "0") {
        c.auto_discover = false;
      } else {
        throw UsageError("auto-discover: '" + value + "' is not on or off");
      }
    } else if (key == "ip") {
      // "dhcp" in any case is stored in lower case; any other value must be ADDR/PREFIX.
      if (lower(value) == "dhcp") {
        c.ip = "dhcp";
      } else {
        read_static(c, value);
      }
    } else if (key == "gw" || key == "gateway") {
      c.gateway = value;
    } else if (key == "dns") {
      c.dns = value;
    } else {
      throw UsageError("unknown key '" + key + "' (keys: " + KEYS + ")");
    }
  }
  // The rules that involve more than one key run after every word is read, so word order does not
  // matter. gw and dns need a static ip in the same command.
  if ((c.gateway || c.dns) && (!c.ip || *c.ip == "dhcp"))
    throw UsageError("gw and dns go with a static address: ip=ADDR/PREFIX");
  // Only an explicit mode=master in this command triggers this; a unit that is already a master is
  // not checked here.
  if (c.master && c.mode == "master") throw UsageError("master: a MASTER unit has no master address");
  // Comparing the optional with true holds only when auto-discover is present and on, so
  // auto-discover=off together with master is allowed.
  if (c.auto_discover == true && c.master) throw UsageError("auto-discover=on finds the master itself; leave out master");
  return c;
}

/// The current value of each key as shown in "what changed", from the unit's
/// status and stored configuration.
std::map<std::string, std::string> current_values(const Json& status, const Json& config) {
  // Fills all nine keys that run_set later reads with at(), using "-" for anything missing, so
  // those lookups never throw.
  std::map<std::string, std::string> v;
  // show renders the member; a non-object or a missing member gives "-".
  auto text = [](const Json& o, const char* m) { return o.is_object() && o.contains(m) ? show(o[m]) : "-"; };
  v["hostname"] = text(status, "hostname");
  v["role"] = lower(text(status, "role_name"));
  // The stored config's value is preferred, and the status is read only when there is no config
  // object. When both are missing the text is "- dBm".
  v["tx-power"] = (config.is_object() ? text(config, "tx_power_dbm") : text(status, "tx_power_dbm")) + " dBm";
  v["mode"] = lower(text(config, "bridge_mode_name"));
  v["master"] = text(config, "target_ip");
  // Off when the member is missing or config is not an object.
  v["auto-discover"] = config.is_object() && config.value("auto_discover", false) ? "on" : "off";
  if (config.is_object() && config.value("ip_mode_name", std::string()) == "STATIC") {
    v["ip"] = text(config, "static_ip") + "/" + std::to_string(prefix_of(config.value("static_netmask", std::string())));
  } else {
    v["ip"] = "dhcp";
  }
  v["gw"] = text(config, "static_gateway");
  v["dns"] = text(config, "static_dns");
  return v;
}

// Gives the keys in the order the confirmation question names them. Presence decides, not value,
// so role=coordinator (0) and auto-discover=off still count.
std::vector<std::string> asked_keys(const Changes& c) {
  std::vector<std::string> keys;
  if (c.hostname) keys.push_back("hostname");
  if (c.tx_power) keys.push_back("tx-power");
  if (c.role) keys.push_back("role");
  if (c.mode) keys.push_back("mode");
  if (c.master) keys.push_back("master");
  if (c.auto_discover) keys.push_back("auto-discover");
  if (c.ip) keys.push_back("ip");
  if (c.gateway) keys.push_back("gw");
  if (c.dns) keys.push_back("dns");
  return keys;
}

// ---- the settings rules, as the page applies them -------------------------------

/// The settings `c` would give the unit, as check_settings reads them. `kept`
/// holds the unit's gateway and DNS server where they go along unchanged.
Json draft_of(const Changes& c, const Json& kept = Json::object()) {
  // Only keys present in c appear, so check_settings judges only what is being changed. Gateway
  // and DNS enter the draft only with a static ip.
  Json d = Json::object();
  if (c.hostname) d["hostname"] = *c.hostname;
  if (c.tx_power) d["tx_power_dbm"] = *c.tx_power;
  if (c.master) d["master"] = *c.master;
  // DHCP carries no address fields. The static branch relies on netmask having been set together
  // with ip.
  if (c.ip && *c.ip == "dhcp") {
    d["ip_mode"] = "DHCP";
  } else if (c.ip) {
    d["ip_mode"] = "STATIC";
    d["ip"] = *c.ip;
    d["netmask"] = *c.netmask;
    // A given gateway wins; otherwise the kept entry is copied, even when it is null.
    if (c.gateway) d["gateway"] = *c.gateway;
    else if (kept.contains("gateway")) d["gateway"] = kept["gateway"];
    if (c.dns) d["dns"] = *c.dns;
    else if (kept.contains("dns")) d["dns"] = kept["dns"];
  }
  return d;
}

/// The command line's key for a field of the rules.
std::string key_of(const std::string& field) {
  // Netmask problems are reported under "ip", because the netmask only ever comes from
  // ip=ADDR/PREFIX.
  if (field == "netmask") return "ip";
  if (field == "gateway") return "gw";
  if (field == "tx_power") return "tx-power";
  return field;
}

/// Asks the host's settings rules about `draft`; their problems are bad input
/// (exit status 2), one line naming each key. `kept_fields` are fields the user
/// did not give, whose values came from the unit.
Json check_or_refuse(Session& session, const Json& draft, const std::vector<std::string>& kept_fields = {}) {
  // Every problem in the verdict is collected rather than thrown one by one, so the user sees each
  // refused key in a single message.
  const Json verdict = session.call_ok("check_settings", Json::array({draft}));
  std::string refused;
  for (const Json& p : verdict["problems"]) {
    const std::string field = p.value("field", std::string());
    std::string line = key_of(field) + ": " + p.value("text", std::string());
    // A problem on a field whose value was taken from the unit says so, and tells the user how to
    // give a replacement.
    if (std::find(kept_fields.begin(), kept_fields.end(), field) != kept_fields.end())
      line += " (the unit's present " + key_of(field) + "; give " + key_of(field) + "=ADDR)";
    // Lines are joined with "; ", for example "ip: ...; gw: ...".
    refused += (refused.empty() ? "" : "; ") + line;
  }
  if (!refused.empty()) throw UsageError(refused);
  // Returned only when there are no problems; run_set reads its "values" and "questions".
  return verdict;
}

/// What a change does beyond what its key says: the lines a question shows.
std::vector<std::string> consequences(const Changes& c, const std::map<std::string, std::string>& before,
                                      const Json& config, const Target& target) {
  std::vector<std::string> lines;
  // Compared with the unit's present role, so asking for the role it already has adds no line.
  if (c.role && (*c.role ? "router" : "coordinator") != before.at("role")) {
    lines.push_back(*c.role ? "As a router it gives up the Zigbee network it coordinates: that network and its devices "
                              "stop working until another coordinator takes over and the devices are paired again."
                            : "As a coordinator it leaves its Zigbee network and forms one of its own: every device "
                              "must be paired with it.");
  }
  // Likewise for mode; both sides are lower case, so the comparison holds.
  if (c.mode && *c.mode != before.at("mode")) {
    lines.push_back(*c.mode == "remote" ? "As a REMOTE unit it forwards to its master and no longer accepts remote units."
                                        : "As a MASTER unit it stops forwarding to its master and accepts remote units.");
  }
  if (c.master && *c.master != before.at("master")) lines.push_back("Its master becomes " + *c.master + ".");
  // Added only when auto-discover is turned on and a real stored master address exists, meaning
  // one that is neither empty nor 0.0.0.0.
  if (c.auto_discover == true && config.is_object() && config["target_ip"].is_string() &&
      !config["target_ip"].get<std::string>().empty() && config["target_ip"] != "0.0.0.0")
    lines.push_back("Its stored master address " + config["target_ip"].get<std::string>() +
                    " is cleared; it looks for a master itself.");
  // One line for an address change: DHCP, a static address other than the one connected to, or the
  // same address again.
  if (c.ip && *c.ip == "dhcp") {
    lines.push_back("It takes its address from the DHCP server: it may get another one, and this connection may end.");
  } else if (c.ip && *c.ip != target.host) {
    lines.push_back("It moves to " + *c.ip + ", and this connection to " + target.host + " ends.");
  } else if (c.ip) {
    lines.push_back("It keeps its address; the connection may drop for a moment.");
  }
  return lines;
}

int run_set(Session& session, const Output& out, const std::string& host, const std::vector<std::string>& words) {
  // Parsing and the first rules check happen before connecting, so a typo fails without the unit
  // being contacted.
  const Target target = parse_target(host);
  const Changes c = parse_changes(words);
  if (asked_keys(c).empty()) throw UsageError("nothing to set (keys: " + std::string(KEYS) + ")");
  // What was typed is judged before anything reaches the unit.
  check_or_refuse(session, draft_of(c));

  // The status and config read here form the "before" side of the change list and supply the
  // values kept for unasked parts.
  const Json connected = session.connect(target);
  const Json& status = connected["status"];
  Json config = connected["config"];
  const auto before = current_values(status, config);
  const std::string name = unit_name(status, target);

  // A new static address keeps the unit's gateway and DNS server unless new ones
  // are given; they have to suit the new subnet as well. 0.0.0.0 is "none".
  Json kept = Json::object();
  std::vector<std::string> kept_fields;
  if (c.ip && *c.ip != "dhcp") {
    for (const auto& [member, field, given] : {std::tuple{"static_gateway", "gateway", c.gateway.has_value()},
                                                std::tuple{"static_dns", "dns", c.dns.has_value()}}) {
      if (given) continue;
      const Json value = config.is_object() ? config.value(member, Json(nullptr)) : Json(nullptr);
      kept[field] = value.is_string() && value != "" && value != "0.0.0.0" ? value : Json(nullptr);
      if (kept[field].is_string()) kept_fields.push_back(field);
    }
  }
  // A second check, now with the kept values, so a kept gateway that does not suit the new subnet
  // is refused and named as the unit's present one. This verdict also supplies the questions and
  // the values that are sent.
  const Json verdict = check_or_refuse(session, draft_of(c, kept), kept_fields);

  std::vector<std::string> lines = consequences(c, before, config, target);
  // The rules' own questions join the consequence lines, each ending with a full stop.
  for (const Json& q : verdict["questions"]) lines.push_back(q.value("text", std::string()) + ".");
  if (!lines.empty()) {
    // With --yes the lines are only printed as notes. Otherwise one question lists the asked keys
    // and every line, and a no throws before any call changes the unit.
    if (session.options().yes) {
      for (const auto& l : lines) out.note(name + ": " + l);
    } else {
      std::string what;
      // For example "Change hostname, ip of lab-bridge?".
      for (const auto& k : asked_keys(c)) what += (what.empty() ? "" : ", ") + k;
      std::string question = "Change " + what + " of " + name + "?";
      for (const auto& l : lines) question += "\n  - " + l;
      if (!out.confirm(question + "\nGo ahead?")) throw Failure("Not confirmed; nothing was changed");
    }
  }

  // Hostname and TX power are sent as check_settings returned them, not as typed.
  if (c.hostname) session.call_ok("set_hostname", Json::array({verdict["values"]["hostname"]}));
  if (c.tx_power) session.call_ok("set_tx_power", Json::array({verdict["values"]["tx_power_dbm"]}));
  if (c.role) session.call_ok("set_role", Json::array({*c.role}));
  // Mode, master and auto-discover share one save_config call, so each part not asked for is
  // filled from the unit's present config.
  if (c.mode || c.master || c.auto_discover) {
    // A master address, or finding the master, only makes sense for a REMOTE unit.
    const std::string mode = c.mode.value_or(c.master || c.auto_discover == true ? "remote" : before.at("mode"));
    // save_config receives 1 for remote and 2 for any other mode, including a "-" read from a unit
    // without config.
    const bool remote = mode == "remote";
    Json master = nullptr;
    // A given master wins. Otherwise a remote unit keeps its stored target_ip, and a non-remote
    // unit gets null.
    if (c.master) {
      master = *c.master;
    } else if (remote && config.is_object() && config["target_ip"].is_string()) {
      master = config["target_ip"];
    }
    // Without an explicit value, auto-discover keeps its stored setting only for a remote unit
    // that gets no new master; giving master= sends it off.
    const bool auto_discover = c.auto_discover.value_or(!c.master && remote && config.is_object() &&
                                                        config.value("auto_discover", false));
    session.call_ok("save_config", Json::array({remote ? 1 : 2, master, auto_discover}));
  }

  // Read back what the unit holds now, before an address change that may take
  // it out of reach at this address; the address itself is sent last.
  std::map<std::string, std::string> after = before;
  // after starts as a copy of before, so keys that were not touched keep equal values and drop out
  // of the list unless they were asked for.
  bool read_back = false;
  // A read-back happens only when something other than the network settings was sent. get_status
  // must succeed; if only get_config fails, the old config stands in.
  if (c.hostname || c.tx_power || c.role || c.mode || c.master || c.auto_discover) {
    const Json fresh_status = session.call("get_status");
    const Json fresh_config = session.call("get_config");
    if (fresh_status.value("success", false)) {
      after = current_values(fresh_status["status"],
                             fresh_config.value("success", false) ? fresh_config["config"] : config);
      read_back = true;
    }
  }
  // When nothing could be read back, the values that were sent stand in, and each is marked "sent,
  // not read back" below.
  if (!read_back) {
    if (c.hostname) after["hostname"] = verdict["values"]["hostname"];
    // The rules' TX power is read as an int, so 10 becomes "10 dBm".
    if (c.tx_power) after["tx-power"] = std::to_string(verdict["values"]["tx_power_dbm"].get<int>()) + " dBm";
    if (c.role) after["role"] = *c.role ? "router" : "coordinator";
    if (c.mode) after["mode"] = *c.mode;
    if (c.master) after["master"] = *c.master;
    if (c.auto_discover) after["auto-discover"] = *c.auto_discover ? "on" : "off";
  }
  if (c.ip) {
    if (*c.ip == "dhcp") {
      // set_network_config is the last call to the unit, since the unit may stop answering at its
      // old address after it.
      session.call_ok("set_network_config", Json::array({"DHCP"}));
    } else {
      const Json draft = draft_of(c, kept);
      // Gateway and DNS come from the draft, so kept values are sent again and null means none.
      session.call_ok("set_network_config", Json::array({"STATIC", *c.ip, *c.netmask, draft.value("gateway", Json(nullptr)),
                                                         draft.value("dns", Json(nullptr))}));
    }
    // The unit applies them as it restarts its network: what it holds then
    // cannot be read here, so these are what was sent.
    after["ip"] = *c.ip == "dhcp" ? "dhcp" : *c.ip + "/" + std::to_string(prefix_of(*c.netmask));
    // gw and dns that were not given keep their before values here, although the unit receives the
    // kept ones.
    if (c.gateway) after["gw"] = *c.gateway;
    if (c.dns) after["dns"] = *c.dns;
  }
  // Network keys count as read back only when no address was sent; the other keys follow whether
  // get_status succeeded.
  auto was_read_back = [&](const std::string& key) {
    if (key == "ip" || key == "gw" || key == "dns") return !c.ip;
    return read_back;
  };

  // The keys asked for, and any other that the unit changed along with them.
  Json changes = Json::array();
  const auto asked = asked_keys(c);
  // A fixed output order over the nine keys that current_values fills.
  for (const char* key : {"hostname", "tx-power", "role", "mode", "master", "auto-discover", "ip", "gw", "dns"}) {
    const bool was_asked = std::find(asked.begin(), asked.end(), key) != asked.end();
    // Keys that were asked for always appear, even when unchanged. Others appear only when their
    // value moved, such as mode changing because master= was given.
    if (!was_asked && before.at(key) == after.at(key)) continue;
    changes.push_back(Json{{"key", key}, {"before", before.at(key)}, {"after", after.at(key)},
                           {"changed", before.at(key) != after.at(key)}, {"read_back", was_read_back(key)}});
  }
  // JSON output is the unit document with the change list only; the address note below is not
  // printed.
  if (out.json()) {
    Json doc = unit_document(target);
    doc["changes"] = changes;
    out.document(doc);
    return EXIT_OK;
  }
  for (const Json& ch : changes) {
    const std::string key = ch["key"], from = ch["before"], to = ch["after"];
    // The dim suffix marks each line whose value was sent but not read from the unit.
    const std::string unconfirmed = ch["read_back"].get<bool>() ? "" : out.paint(" (sent, not read back)", Style::Dim);
    // Changed keys always print; unchanged ones that were asked for are hidden in quiet mode.
    if (ch["changed"].get<bool>()) {
      out.line(key + ": " + from + " -> " + out.paint(to, Style::Good) + unconfirmed);
    } else if (!out.quiet()) {
      out.line(key + ": " + to + out.paint(" (unchanged)", Style::Dim) + unconfirmed);
    }
  }
  if (c.ip) out.note("The unit applies its new address settings; it may answer at another address now.");
  return EXIT_OK;
}

// ---- join / leave ----------------------------------------------------------------

/// What leaving its Zigbee network costs a unit of `role` (a role name).
std::string leave_costs(const std::string& role) {
  // Matches the role_name that the status reports in upper case; a missing or other role gets the
  // general text.
  if (role == "COORDINATOR")
    return "it is the coordinator: the Zigbee network it formed ends, and every device in it must be paired again";
  if (role == "ROUTER")
    return "it is a router: it drops out of its Zigbee network until it is let in again, and devices that reach the "
           "network through it must find another way";
  return "it drops out of its Zigbee network; devices paired through it may have to be paired again";
}

/// Asks before units leave their Zigbee network, naming each unit and what it
/// loses. Each unit is asked for its status first; one that does not answer is
/// named by its address.
void confirm_leave(Session& session, const Output& out, const std::vector<Target>& targets) {
  // Every target gets one entry, in order, whether it answers or not; try_connect returns empty
  // instead of throwing.
  std::vector<std::pair<std::string, std::string>> units;  // name, what it loses
  for (const auto& t : targets) {
    const auto connected = session.try_connect(t);
    if (!connected) {
      units.emplace_back(t.text(), "it does not answer now");
      continue;
    }
    const Json& status = (*connected)["status"];
    units.emplace_back(unit_name(status, t), leave_costs(status.value("role_name", std::string())));
  }
  std::string question;
  // A single unit gets a one-line question; several are listed by name with what each loses.
  if (units.size() == 1) {
    question = "Make " + units[0].first + " leave its Zigbee network?\n  - " + units[0].second + ".";
  } else {
    question = "Make these " + std::to_string(units.size()) + " units leave their Zigbee network?";
    for (const auto& [name, loses] : units) question += "\n  - " + name + ": " + loses + ".";
  }
  // A no throws before zigbee_network_action is called, so no unit is touched.
  if (!out.confirm(question + "\nGo ahead?")) throw Failure("Not confirmed; no unit was asked to leave its network");
}

int run_network_action(Session& session, const Output& out, const std::string& action,
                       const std::vector<std::string>& hosts) {
  // list holds ip and port objects in the same order as targets, which is how the results are
  // matched back.
  std::vector<Target> targets;
  Json list = Json::array();
  for (const auto& h : hosts) {
    targets.push_back(parse_target(h));
    list.push_back(Json{{"ip", targets.back().host}, {"port", targets.back().port}});
  }
  // Only leave asks, and only without --yes; join runs straight away.
  if (action == "leave" && !session.options().yes) confirm_leave(session, out, targets);
  const Json result = session.call("zigbee_network_action", Json::array({action, list}));
  // A reply without "results" is a failure of the whole call.
  if (!result.contains("results")) throw Failure(error_of(result));
  const Json& results = result["results"];
  bool all_ok = true;
  Json docs = Json::array();
  // Results are paired with targets by position; extra entries on either side are ignored.
  for (size_t i = 0; i < results.size() && i < targets.size(); ++i) {
    const bool ok = results[i].value("success", false);
    all_ok = all_ok && ok;
    Json doc{{"host", targets[i].host}, {"port", targets[i].port}, {"success", ok}};
    if (!ok) doc["error"] = error_of(results[i]);
    docs.push_back(doc);
    // In JSON mode per-unit lines are skipped, and one document follows after the loop.
    if (out.json()) continue;
    if (ok) {
      out.line(targets[i].text() + ": " +
               out.paint(action == "join" ? "joining permitted" : "left the network", Style::Good));
    } else {
      out.line(targets[i].text() + ": " + out.paint("failed", Style::Bad) + ": " + error_of(results[i]));
    }
  }
  if (out.json()) {
    Json doc{{"success", all_ok}, {"action", action}, {"results", docs}};
    // The overall error text comes from the whole reply, not from a single unit's result.
    if (!all_ok) doc["error"] = error_of(result);
    out.document(doc);
  }
  if (!all_ok) out.error(error_of(result));
  // EXIT_FAILED when any paired unit failed, even if others succeeded.
  return all_ok ? EXIT_OK : EXIT_FAILED;
}

// ---- restart ---------------------------------------------------------------------

int run_restart(Session& session, const Output& out, const std::string& host, bool wait, double limit) {
  using namespace std::chrono;
  const Target target = parse_target(host);
  // Connecting first checks that the unit answers and provides its name for the messages.
  const Json connected = session.connect(target);
  const std::string name = unit_name(connected["status"], target);
  // Taken before the restart call, so the time reported with --wait includes the acknowledgement.
  const auto began = Clock::now();
  session.call_ok("restart");
  // The restart worker reports its end; the host's state says the same if the
  // notification were lost.
  Json state;
  // Waits up to 15 s for onRestartComplete; if it does not come, the host's state is polled once.
  if (auto event = session.events().next("onRestartComplete", Clock::now() + seconds(15))) {
    state = event->payload;
  } else {
    state = session.call("get_restart_status");
  }
  // Fails when the outcome is not success or the restart still runs; error_text gives the message
  // when the state has none.
  if (!state.value("success", false) || state.value("in_progress", false)) {
    throw Failure(state.value("error", error_text(errors::RESTART_FAILED, {"no outcome"})));
  }
  Json doc = unit_document(target);
  doc["restarted"] = true;
  // Without --wait the command ends once the restart is acknowledged.
  if (!wait) {
    if (out.json()) {
      out.document(doc);
    } else if (!out.quiet()) {
      out.line(name + " acknowledged the restart.");
    }
    return EXIT_OK;
  }
  out.note(name + " is restarting; waiting for it to come back...");
  std::optional<Json> back;
  {
    Spinner spinner(out, "Waiting for " + target.text() + "...");
    // The limit in whole milliseconds, for example 2.5 s gives 2500 ms. The block ends the Spinner
    // before anything else is printed.
    back = session.wait_for_return(target, began, milliseconds(llround(limit * 1000)));
  }
  // A unit that does not return in time gives EXIT_UNREACHABLE.
  if (!back) throw Failure(target.text() + " did not come back within " + std::to_string(llround(limit)) + " s",
                           EXIT_UNREACHABLE);
  const double took = duration<double>(Clock::now() - began).count();
  // Rounded to a tenth of a second: 12.34 s gives 123.4, rounded to 123, which is 12.3.
  doc["seconds"] = std::round(took * 10) / 10;
  doc["firmware_version"] = (*back)["status"]["firmware_version"];
  if (out.json()) {
    out.document(doc);
  } else if (!out.quiet()) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", took);
    // Name and firmware come from the status returned by wait_for_return, that is, as the unit
    // reports them after the restart.
    out.line(unit_name((*back)["status"], target) + " is back after " + secs + " s, firmware " +
             show((*back)["status"]["firmware_version"]) + ".");
  }
  return EXIT_OK;
}

// ---- factory-reset ---------------------------------------------------------------

int run_factory_reset(Session& session, const Output& out, const std::string& host) {
  const Target target = parse_target(host);
  const Json connected = session.connect(target);
  const std::string name = unit_name(connected["status"], target);
  // --yes skips the question; a no throws before reset_nvram is sent.
  if (!session.options().yes &&
      !out.confirm("Erase every stored setting of " + name + "? This cannot be undone."))
    throw Failure("Not confirmed; nothing was changed");
  // Sent only after connecting and confirmation; nothing is read from the unit afterwards.
  session.call_ok("reset_nvram");
  if (out.json()) {
    Json doc = unit_document(target);
    doc["reset"] = true;
    out.document(doc);
  } else if (!out.quiet()) {
    out.line(name + " was reset to factory settings.");
  }
  return EXIT_OK;
}

}  // namespace

// Each command's option storage is held by shared_ptrs that its registry lambda captures. CLI11
// writes into them while parsing, and the lambda reads them when the command runs.
void add_change_commands(CLI::App& app, Registry& registry) {
  {
    auto host = std::make_shared<std::string>();
    auto words = std::make_shared<std::vector<std::string>>();
    CLI::App* sub = add_command(
        app, "set", "Change a unit's settings and show what changed",
        "  quox-config set 192.168.1.20 hostname=lab-bridge tx-power=10\n"
        "  quox-config set 192.168.1.20 mode=remote master=192.168.1.2\n"
        "  quox-config set 192.168.1.20 mode=remote auto-discover=on\n"
        "  quox-config set 192.168.1.20 role=router --yes\n"
        "  quox-config set 192.168.1.20 ip=dhcp\n"
        "  quox-config set 192.168.1.20 ip static 192.168.1.50/24 gw=192.168.1.1 dns=192.168.1.1\n"
        "Keys: hostname=NAME (letters, digits, hyphens), role=coordinator|router, tx-power=DBM (-30 to 30), mode=remote|master,\n"
        "master=ADDR, auto-discover=on|off, ip=dhcp, ip=ADDR/PREFIX (or: ip static ADDR/PREFIX; prefix 1 to 30),\n"
        "gw=ADDR, dns=ADDR. Values are checked as the window checks them (the gateway inside the unit's subnet,\n"
        "no network or broadcast address, a usable DNS server) before anything is sent.\n"
        "A change of role, mode, master or address, TX power above 20 dBm and an address outside this\n"
        "computer's networks ask first, naming what happens; without a terminal they need --yes.\n");
    sub->add_option("host", *host, "The unit: HOST[:PORT]")->required();
    // Collects every word after the host, including "ip static ADDR/PREFIX" sequences, which
    // parse_changes puts back together.
    sub->add_option("changes", *words, "KEY=VALUE ...")->required();
    registry[sub] = [host, words](Session& s, const Output& o) { return run_set(s, o, *host, *words); };
  }
  // join and leave share one registration; each lambda captures its own copy of the action name.
  for (const char* action : {"join", "leave"}) {
    auto hosts = std::make_shared<std::vector<std::string>>();
    const std::string a = action;
    CLI::App* sub = add_command(
        app, a,
        a == "join" ? "Permit joining (network steering) on one or more units"
                    : "Make one or more units leave their Zigbee network (asks first)",
        "  quox-config " + a + " 192.168.1.20\n  quox-config " + a + " 192.168.1.20 192.168.1.21:6601 --json\n" +
            (a == "leave" ? "Leaving asks first, naming each unit and what it loses; without a terminal it needs --yes.\n"
                          : ""));
    sub->add_option("hosts", *hosts, "The units: HOST[:PORT] ...")->required();
    registry[sub] = [hosts, a](Session& s, const Output& o) { return run_network_action(s, o, a, *hosts); };
  }
  {
    auto host = std::make_shared<std::string>();
    auto wait = std::make_shared<bool>(false);
    // Default 60 s; --wait-limit accepts 1 to 3600 s.
    auto limit = std::make_shared<double>(60);
    CLI::App* sub = add_command(app, "restart", "Restart a unit, and wait for it to come back if asked",
                                "  quox-config restart 192.168.1.20\n  quox-config restart 192.168.1.20 --wait\n");
    sub->add_option("host", *host, "The unit: HOST[:PORT]")->required();
    sub->add_flag("-w,--wait", *wait, "Wait until the unit answers again and show its firmware");
    sub->add_option("--wait-limit", *limit, "Seconds to wait for the unit to come back (default 60)")
        ->check(CLI::Range(1.0, 3600.0));
    registry[sub] = [host, wait, limit](Session& s, const Output& o) {
      return run_restart(s, o, *host, *wait, *limit);
    };
  }
  {
    auto host = std::make_shared<std::string>();
    CLI::App* sub = add_command(app, "factory-reset", "Erase every stored setting of a unit (asks first)",
                                "  quox-config factory-reset 192.168.1.20\n"
                                "  quox-config factory-reset 192.168.1.20 --yes\n");
    sub->add_option("host", *host, "The unit: HOST[:PORT]")->required();
    registry[sub] = [host](Session& s, const Output& o) { return run_factory_reset(s, o, *host); };
  }
}

}  // namespace quox_app::cli
