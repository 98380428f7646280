// Changing units: set, join, leave, restart, factory-reset.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>

#include "app/shells/cli/commands.h"

namespace quox_app::cli {
namespace {

using Clock = Events::Clock;

// ---- set -------------------------------------------------------------------------

/// What `set` was asked to change; unset members stay as they are.
struct Changes {
  std::optional<std::string> hostname;
  std::optional<int> role;  // 0 coordinator, 1 router
  std::optional<int> tx_power;
  std::optional<std::string> mode;  // "remote" or "master"
  std::optional<std::string> master;
  std::optional<bool> auto_discover;
  std::optional<std::string> ip;  // "dhcp", or the static address
  std::optional<std::string> netmask;
  std::optional<std::string> gateway;
  std::optional<std::string> dns;

  bool risky() const { return role || mode || master || auto_discover || ip; }
};

constexpr const char* KEYS = "hostname, role, tx-power, mode, master, auto-discover, ip, gw, dns";

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string netmask_of(int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xFF) + "." +
         std::to_string((mask >> 8) & 0xFF) + "." + std::to_string(mask & 0xFF);
}

int prefix_of(const std::string& netmask) {
  if (!is_ipv4(netmask)) return -1;
  std::uint32_t mask = 0;
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t end = netmask.find('.', start);
    mask = (mask << 8) | static_cast<std::uint32_t>(std::stoi(netmask.substr(start, end - start)));
    start = end + 1;
  }
  int prefix = 0;
  while (prefix < 32 && (mask & (0x80000000u >> prefix))) ++prefix;
  return prefix;
}

// The usual host-name rules (the page applies the same): a unit named with a blank,
// an underscore or nothing at all cannot be reached by that name on the network.
void need_hostname(const std::string& value) {
  const bool ok = !value.empty() && value.size() <= 31 && value.front() != '-' && value.back() != '-' &&
                  std::all_of(value.begin(), value.end(), [](unsigned char ch) { return std::isalnum(ch) || ch == '-'; });
  if (!ok)
    throw UsageError("hostname: '" + value +
                     "' is not a host name (1 to 31 letters, digits or hyphens, no hyphen at either end)");
}

void need_ipv4(const std::string& key, const std::string& value) {
  if (!is_ipv4(value)) throw UsageError(key + ": bad address '" + value + "' (an IPv4 address such as 192.168.1.20)");
}

/// "ADDR/PREFIX" into the address and its netmask.
void read_static(Changes& c, const std::string& value) {
  const size_t slash = value.find('/');
  if (slash == std::string::npos) throw UsageError("ip: '" + value + "' needs a prefix length, as in 192.168.1.20/24");
  const std::string addr = value.substr(0, slash), prefix = value.substr(slash + 1);
  need_ipv4("ip", addr);
  if (prefix.empty() || prefix.size() > 2 || prefix.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(prefix) < 1 || std::stoi(prefix) > 32)
    throw UsageError("ip: bad prefix length in '" + value + "' (1 to 32)");
  c.ip = addr;
  c.netmask = netmask_of(std::stoi(prefix));
}

/// Reads KEY=VALUE words, and the forms "ip dhcp" and "ip static ADDR/PREFIX".
Changes parse_changes(const std::vector<std::string>& words) {
  Changes c;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    if (word == "ip" && i + 1 < words.size()) {
      const std::string how = lower(words[++i]);
      if (how == "static") {
        if (i + 1 >= words.size()) throw UsageError("ip static: needs ADDR/PREFIX");
        word = "ip=" + words[++i];
      } else {
        word = "ip=" + how;
      }
    }
    const size_t eq = word.find('=');
    if (eq == std::string::npos) throw UsageError("'" + word + "' is not KEY=VALUE (keys: " + KEYS + ")");
    const std::string key = lower(word.substr(0, eq)), value = word.substr(eq + 1);
    if (key == "hostname") {
      need_hostname(value);
      c.hostname = value;
    } else if (key == "role") {
      const std::string v = lower(value);
      if (v != "coordinator" && v != "router") throw UsageError("role: '" + value + "' is not coordinator or router");
      c.role = v == "router" ? 1 : 0;
    } else if (key == "tx-power") {
      int dbm = 0;
      const char* end = value.data() + value.size();
      const auto [stop, ec] = std::from_chars(value.data() + (value.starts_with('+') ? 1 : 0), end, dbm);
      if (value.empty() || ec != std::errc() || stop != end || dbm < -30 || dbm > 30)
        throw UsageError("tx-power: '" + value + "' is not a whole number from -30 to 30 (dBm)");
      c.tx_power = dbm;
    } else if (key == "mode") {
      const std::string v = lower(value);
      if (v != "remote" && v != "master") throw UsageError("mode: '" + value + "' is not remote or master");
      c.mode = v;
    } else if (key == "master") {
      need_ipv4("master", value);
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
      if (lower(value) == "dhcp") {
        c.ip = "dhcp";
      } else {
        read_static(c, value);
      }
    } else if (key == "gw" || key == "gateway") {
      need_ipv4("gw", value);
      c.gateway = value;
    } else if (key == "dns") {
      need_ipv4("dns", value);
      c.dns = value;
    } else {
      throw UsageError("unknown key '" + key + "' (keys: " + KEYS + ")");
    }
  }
  if ((c.gateway || c.dns) && (!c.ip || *c.ip == "dhcp"))
    throw UsageError("gw and dns go with a static address: ip=ADDR/PREFIX");
  if (c.master && c.mode == "master") throw UsageError("master: a MASTER unit has no master address");
  if (c.auto_discover == true && c.master) throw UsageError("auto-discover=on finds the master itself; leave out master");
  return c;
}

/// The current value of each key as shown in "what changed", from the unit's
/// status and stored configuration.
std::map<std::string, std::string> current_values(const Json& status, const Json& config) {
  std::map<std::string, std::string> v;
  auto text = [](const Json& o, const char* m) { return o.is_object() && o.contains(m) ? show(o[m]) : "-"; };
  v["hostname"] = text(status, "hostname");
  v["role"] = lower(text(status, "role_name"));
  v["tx-power"] = (config.is_object() ? text(config, "tx_power_dbm") : text(status, "tx_power_dbm")) + " dBm";
  v["mode"] = lower(text(config, "bridge_mode_name"));
  v["master"] = text(config, "target_ip");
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

int run_set(Session& session, const Output& out, const std::string& host, const std::vector<std::string>& words) {
  const Target target = parse_target(host);
  const Changes c = parse_changes(words);
  if (asked_keys(c).empty()) throw UsageError("nothing to set (keys: " + std::string(KEYS) + ")");
  const Json connected = session.connect(target);
  const Json& status = connected["status"];
  Json config = connected["config"];
  const auto before = current_values(status, config);
  const std::string name = unit_name(status, target);

  if (c.risky() && !session.options().yes) {
    std::string what;
    for (const auto& k : asked_keys(c))
      if (k != "hostname" && k != "tx-power") what += (what.empty() ? "" : ", ") + k;
    if (!out.confirm("Change " + what + " of " + name +
                     "? The unit may leave its Zigbee network or stop answering at this address."))
      throw Failure("Not confirmed; nothing was changed");
  }

  if (c.hostname) session.call_ok("set_hostname", Json::array({*c.hostname}));
  if (c.tx_power) session.call_ok("set_tx_power", Json::array({*c.tx_power}));
  if (c.role) session.call_ok("set_role", Json::array({*c.role}));
  if (c.mode || c.master || c.auto_discover) {
    // A master address, or finding the master, only makes sense for a REMOTE unit.
    const std::string mode = c.mode.value_or(c.master || c.auto_discover == true ? "remote" : before.at("mode"));
    const bool remote = mode == "remote";
    Json master = nullptr;
    if (c.master) {
      master = *c.master;
    } else if (remote && config.is_object() && config["target_ip"].is_string()) {
      master = config["target_ip"];
    }
    const bool auto_discover = c.auto_discover.value_or(!c.master && remote && config.is_object() &&
                                                        config.value("auto_discover", false));
    session.call_ok("save_config", Json::array({remote ? 1 : 2, master, auto_discover}));
  }
  if (c.ip) {
    if (*c.ip == "dhcp") {
      session.call_ok("set_network_config", Json::array({"DHCP"}));
    } else {
      // Gateway and DNS server the unit has stay unless new ones are given.
      auto kept = [&](const char* member) -> Json {
        return config.is_object() && config[member].is_string() ? config[member] : Json(nullptr);
      };
      session.call_ok("set_network_config",
                      Json::array({"STATIC", *c.ip, *c.netmask, c.gateway ? Json(*c.gateway) : kept("static_gateway"),
                                   c.dns ? Json(*c.dns) : kept("static_dns")}));
    }
  }

  // Read back what the unit holds now; after a new address it may not answer here.
  std::map<std::string, std::string> after = before;
  bool read_back = false;
  if (!c.ip) {
    const Json fresh_status = session.call("get_status");
    const Json fresh_config = session.call("get_config");
    if (fresh_status.value("success", false)) {
      after = current_values(fresh_status["status"],
                             fresh_config.value("success", false) ? fresh_config["config"] : config);
      read_back = true;
    }
  }
  if (!read_back) {
    if (c.hostname) after["hostname"] = *c.hostname;
    if (c.tx_power) after["tx-power"] = std::to_string(*c.tx_power) + " dBm";
    if (c.role) after["role"] = *c.role ? "router" : "coordinator";
    if (c.mode) after["mode"] = *c.mode;
    if (c.master) after["master"] = *c.master;
    if (c.auto_discover) after["auto-discover"] = *c.auto_discover ? "on" : "off";
    if (c.ip) after["ip"] = *c.ip == "dhcp" ? "dhcp" : *c.ip + "/" + std::to_string(prefix_of(*c.netmask));
    if (c.gateway) after["gw"] = *c.gateway;
    if (c.dns) after["dns"] = *c.dns;
  }

  // The keys asked for, and any other that the unit changed along with them.
  Json changes = Json::array();
  const auto asked = asked_keys(c);
  for (const char* key : {"hostname", "tx-power", "role", "mode", "master", "auto-discover", "ip", "gw", "dns"}) {
    const bool was_asked = std::find(asked.begin(), asked.end(), key) != asked.end();
    if (!was_asked && before.at(key) == after.at(key)) continue;
    changes.push_back(Json{{"key", key}, {"before", before.at(key)}, {"after", after.at(key)},
                           {"changed", before.at(key) != after.at(key)}});
  }
  if (out.json()) {
    Json doc = unit_document(target);
    doc["changes"] = changes;
    out.document(doc);
    return EXIT_OK;
  }
  for (const Json& ch : changes) {
    const std::string key = ch["key"], from = ch["before"], to = ch["after"];
    if (ch["changed"].get<bool>()) {
      out.line(key + ": " + from + " -> " + out.paint(to, Style::Good));
    } else if (!out.quiet()) {
      out.line(key + ": " + to + out.paint(" (unchanged)", Style::Dim));
    }
  }
  if (c.ip) out.note("The unit applies its new address settings; it may answer at another address now.");
  return EXIT_OK;
}

// ---- join / leave ----------------------------------------------------------------

int run_network_action(Session& session, const Output& out, const std::string& action,
                       const std::vector<std::string>& hosts) {
  std::vector<Target> targets;
  Json list = Json::array();
  for (const auto& h : hosts) {
    targets.push_back(parse_target(h));
    list.push_back(Json{{"ip", targets.back().host}, {"port", targets.back().port}});
  }
  const Json result = session.call("zigbee_network_action", Json::array({action, list}));
  if (!result.contains("results")) throw Failure(error_of(result));
  const Json& results = result["results"];
  bool all_ok = true;
  Json docs = Json::array();
  for (size_t i = 0; i < results.size() && i < targets.size(); ++i) {
    const bool ok = results[i].value("success", false);
    all_ok = all_ok && ok;
    Json doc{{"host", targets[i].host}, {"port", targets[i].port}, {"success", ok}};
    if (!ok) doc["error"] = error_of(results[i]);
    docs.push_back(doc);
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
    if (!all_ok) doc["error"] = error_of(result);
    out.document(doc);
  }
  if (!all_ok) out.error(error_of(result));
  return all_ok ? EXIT_OK : EXIT_FAILED;
}

// ---- restart ---------------------------------------------------------------------

int run_restart(Session& session, const Output& out, const std::string& host, bool wait, double limit) {
  using namespace std::chrono;
  const Target target = parse_target(host);
  const Json connected = session.connect(target);
  const std::string name = unit_name(connected["status"], target);
  const auto began = Clock::now();
  session.call_ok("restart");
  // The restart worker reports its end; the host's state says the same if the
  // notification were lost.
  Json state;
  if (auto event = session.events().next("onRestartComplete", Clock::now() + seconds(15))) {
    state = event->payload;
  } else {
    state = session.call("get_restart_status");
  }
  if (!state.value("success", false) || state.value("in_progress", false)) {
    throw Failure(state.value("error", std::string("[Error 313] Restart failed: no outcome")));
  }
  Json doc = unit_document(target);
  doc["restarted"] = true;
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
    back = session.wait_for_return(target, began, milliseconds(llround(limit * 1000)));
  }
  if (!back) throw Failure(target.text() + " did not come back within " + std::to_string(llround(limit)) + " s",
                           EXIT_UNREACHABLE);
  const double took = duration<double>(Clock::now() - began).count();
  doc["seconds"] = std::round(took * 10) / 10;
  doc["firmware_version"] = (*back)["status"]["firmware_version"];
  if (out.json()) {
    out.document(doc);
  } else if (!out.quiet()) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", took);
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
  if (!session.options().yes &&
      !out.confirm("Erase every stored setting of " + name + "? This cannot be undone."))
    throw Failure("Not confirmed; nothing was changed");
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
        "master=ADDR, auto-discover=on|off, ip=dhcp, ip=ADDR/PREFIX (or: ip static ADDR/PREFIX),\n"
        "gw=ADDR, dns=ADDR. Changing role, mode, master, auto-discover or ip asks first unless --yes.\n");
    sub->add_option("host", *host, "The unit: HOST[:PORT]")->required();
    sub->add_option("changes", *words, "KEY=VALUE ...")->required();
    registry[sub] = [host, words](Session& s, const Output& o) { return run_set(s, o, *host, *words); };
  }
  for (const char* action : {"join", "leave"}) {
    auto hosts = std::make_shared<std::vector<std::string>>();
    const std::string a = action;
    CLI::App* sub = add_command(
        app, a,
        a == "join" ? "Permit joining (network steering) on one or more units"
                    : "Make one or more units leave their Zigbee network",
        "  quox-config " + a + " 192.168.1.20\n  quox-config " + a + " 192.168.1.20 192.168.1.21:6601 --json\n");
    sub->add_option("hosts", *hosts, "The units: HOST[:PORT] ...")->required();
    registry[sub] = [hosts, a](Session& s, const Output& o) { return run_network_action(s, o, a, *hosts); };
  }
  {
    auto host = std::make_shared<std::string>();
    auto wait = std::make_shared<bool>(false);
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
