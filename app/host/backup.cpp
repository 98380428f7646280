// Backup and restore of a unit's settings: one JSON document per unit that holds
// who the unit was and every setting this tool can write, and a restore that
// changes only what differs, through the same operations the page uses, with the
// address last (the connection is lost once the unit takes a new one).
#include <chrono>
#include <ctime>
#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "app/host/error_codes.h"
#include "app/host/json_text.h"
#include "app/host/backup.h"
#include "app/host/result.h"
#include "app/host/settings_rules.h"
#include "quox/client.h"
#include "quox/netif.h"

namespace quox_app {
namespace {

constexpr const char* BACKUP_FORMAT = "quox-config-backup";
constexpr int BACKUP_VERSION = 1;

std::string utc_now_text(const char* format) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

/// Thrown for a backup the restore cannot use; carries the whole error text.
struct BadBackup {
  BadBackup(const ErrorCode& error, std::initializer_list<std::string_view> details = {})
      : error(error_text(error, details)) {}
  std::string error;
};

[[noreturn]] void bad_value(const std::string& name, const std::string& why) {
  throw BadBackup{errors::BACKUP_BAD_VALUE, {name, why}};
}

const Json& member(const Json& obj, const std::string& name) {
  auto it = obj.find(name);
  if (it == obj.end()) bad_value(name, "missing");
  return *it;
}

std::string one_of(const Json& settings, const std::string& name, std::initializer_list<const char*> allowed) {
  const Json& v = member(settings, name);
  if (v.is_string()) {
    for (const char* a : allowed)
      if (v.get<std::string>() == a) return a;
  }
  std::string list;
  for (const char* a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
  bad_value(name, "expected one of " + list);
}

Json address_or_null(const Json& settings, const std::string& name) {
  const Json& v = member(settings, name);
  if (v.is_null()) return v;
  if (!v.is_string() || !quox::ipv4_text_to_bytes(v.get<std::string>())) bad_value(name, "not an IPv4 address");
  return v;
}

bool flag(const Json& settings, const std::string& name) {
  const Json& v = member(settings, name);
  if (!v.is_boolean()) bad_value(name, "expected true or false");
  return v.get<bool>();
}

/// The backup document: the argument itself, or the document its text holds.
Json backup_document(const Json& backup_arg) {
  if (!backup_arg.is_string()) return backup_arg;
  try {
    return parse_json_limited(backup_arg.get<std::string>(), 64);
  } catch (const std::exception& e) {
    throw BadBackup{errors::BACKUP_NOT_JSON, {e.what()}};
  }
}

/// The settings of a backup document, checked and in the backup's own form.
Json checked_settings(const Json& doc) {
  if (!doc.is_object() || doc.value("format", Json()) != BACKUP_FORMAT) {
    throw BadBackup{errors::NOT_A_BACKUP};
  }
  const Json& version = doc["version"];
  if (!version.is_number_integer() || version.get<int64_t>() < 1) bad_value("version", "expected a whole number");
  if (version.get<int64_t>() > BACKUP_VERSION) {
    throw BadBackup{errors::BACKUP_TOO_NEW, {std::to_string(version.get<int64_t>()), std::to_string(BACKUP_VERSION)}};
  }
  const Json& s = doc["settings"];
  if (!s.is_object()) bad_value("settings", "expected an object");
  Json out = Json::object();
  out["hostname"] = member(s, "hostname");
  if (!out["hostname"].is_string() || out["hostname"].get<std::string>().size() > 31) {
    bad_value("hostname", "expected a text of at most 31 characters");
  }
  const Json& power = member(s, "tx_power_dbm");
  if (!power.is_number_integer() || power.get<int64_t>() < -30 || power.get<int64_t>() > 30) {
    bad_value("tx_power_dbm", "expected a whole number from -30 to 30");
  }
  out["tx_power_dbm"] = power;
  out["role"] = one_of(s, "role", {"COORDINATOR", "ROUTER"});
  out["mode"] = one_of(s, "mode", {"MASTER", "REMOTE"});
  out["master_address"] = address_or_null(s, "master_address");
  out["auto_discover"] = flag(s, "auto_discover");
  // A MASTER may report the flag set (units keep it from an earlier REMOTE life);
  // it means nothing there, so a backup of such a unit is read as written and the
  // flag is left out of the comparison below.
  out["ip_mode"] = one_of(s, "ip_mode", {"DHCP", "STATIC"});
  for (const char* a : {"static_ip", "static_netmask", "static_gateway", "static_dns"}) out[a] = address_or_null(s, a);
  if (out["ip_mode"] == "STATIC" && out["static_ip"].is_null()) bad_value("static_ip", "a static address is needed");
  // Carried for the record; the unit keeps its own (they are not written by this tool).
  for (const char* f : {"tls_enabled", "auth_enabled", "rawmac_enabled"})
    if (s.contains(f)) out[f] = flag(s, f);
  return out;
}

/// The current settings in the backup's form, from the unit's configuration object.
Json settings_of(const Json& config) {
  Json s = Json::object();
  s["mode"] = config["bridge_mode_name"];
  s["master_address"] = config["target_ip"];
  s["master_port"] = config["target_port"];
  s["auto_discover"] = config["auto_discover"];
  s["role"] = config["role_name"];
  s["tx_power_dbm"] = config["tx_power_dbm"];
  s["ip_mode"] = config["ip_mode_name"];
  for (const char* a : {"static_ip", "static_netmask", "static_gateway", "static_dns"}) s[a] = config[a];
  s["hostname"] = config["hostname"];
  for (const char* f : {"tls_enabled", "auth_enabled", "rawmac_enabled"}) s[f] = config[f];
  return s;
}

/// A MAC text in one spelling (upper case, colons), empty for none or all zeros.
std::string plain_mac(const Json& mac) {
  if (!mac.is_string()) return "";
  std::string m = mac.get<std::string>();
  for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return m == "00:00:00:00:00:00" ? "" : m;
}

std::string text_of(const Json& obj, const char* name) {
  const auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Json Backup::_restore_warnings(const Json& doc, const Json& status, const Json& wanted) {
  Json w = Json::object();
  // Whose backup it is: a MAC other than this unit's means another unit's settings
  // (its name and address included) are about to be copied onto this one.
  const Json from = doc.contains("unit") && doc["unit"].is_object() ? doc["unit"] : Json::object();
  const std::string backup_mac = plain_mac(from.value("mac", Json()));
  const std::string unit_mac = plain_mac(status.value("ethernet_mac", Json()));
  w["other_unit"] = !backup_mac.empty() && !unit_mac.empty() && backup_mac != unit_mac;
  w["backup_unit"] = {{"hostname", text_of(from, "hostname")}, {"mac", backup_mac}};

  // The address the unit would answer at: which listed unit (found by a scan or
  // saved) already answers there, and whether this computer can reach it at all.
  w["address_users"] = Json::array();
  w["outside_network"] = false;
  w["local_networks"] = Json::array();
  const std::string ip = wanted["ip_mode"] == "STATIC" ? text_of(wanted, "static_ip") : "";
  if (ip.empty() || ip == text_of(status, "ip_address")) return w;
  std::vector<std::string> seen;
  auto consider = [&](const Json& d) {
    if (!d.is_object() || text_of(d, "ip") != ip) return;
    const std::string mac = plain_mac(d.value("mac", Json()));
    if (!mac.empty() && mac == unit_mac) return;  // this very unit, listed under its old address
    const std::string key = mac.empty() ? text_of(d, "hostname") : mac;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
    seen.push_back(key);
    w["address_users"].push_back({{"ip", ip}, {"hostname", text_of(d, "hostname")}, {"mac", mac}});
  };
  for (const Json& d : discovery_.cached_devices.all()) consider(d);
  const Json saved = settings_.get_saved_devices();
  if (saved["devices"].is_array())
    for (const Json& d : saved["devices"]) consider(d);
  // Whether this computer could still reach the unit there; unknown networks
  // (the list cannot be read) claim nothing.
  std::vector<quox::IPv4Interface> networks;
  try {
    networks = quox::get_local_ipv4_interfaces(discovery_._enumerate_adapters);
  } catch (const std::exception&) {
  }
  w["outside_network"] = settings_rules::outside_networks(ip, networks).has_value();
  for (const auto& n : networks)
    if (std::find(w["local_networks"].begin(), w["local_networks"].end(), n.network()) == w["local_networks"].end())
      w["local_networks"].push_back(n.network());
  return w;
}

Json Backup::backup_unit() {
  const Json status = session_.get_status();
  if (status["success"] != true) return status;
  const Json config = session_.get_config();
  if (config["success"] != true) return config;
  const Json& st = status["status"];
  Json backup = Json::object();
  backup["format"] = BACKUP_FORMAT;
  backup["version"] = BACKUP_VERSION;
  backup["created"] = utc_now_text("%Y-%m-%dT%H:%M:%SZ");
  backup["unit"] = {{"mac", st["ethernet_mac"]},
                    {"model", st["model"]},
                    {"firmware_version", st["firmware_version"]},
                    {"hostname", st["hostname"]}};
  backup["settings"] = settings_of(config["config"]);
  std::string label = st["hostname"].is_string() ? st["hostname"].get<std::string>() : "";
  if (label.empty() && st["ethernet_mac"].is_string()) label = st["ethernet_mac"].get<std::string>();
  for (char& c : label)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
  Json r = ok_result();
  r["backup"] = std::move(backup);
  r["file_name"] = "quox-backup-" + (label.empty() ? std::string("unit") : label) + "-" +
                   utc_now_text("%Y%m%d-%H%M%S") + ".json";
  return r;
}

Json Backup::plan_restore(const Json& backup, const Json& force_model) {
  Json doc, wanted;
  try {
    doc = backup_document(backup);
    wanted = checked_settings(doc);
  } catch (const BadBackup& bad) {
    return error_result(bad.error);
  }
  const Json status = session_.get_status();
  if (status["success"] != true) return status;
  const Json config = session_.get_config();
  if (config["success"] != true) return config;

  const Json backup_model = doc.contains("unit") && doc["unit"].is_object() ? doc["unit"].value("model", Json()) : Json();
  const Json& unit_model = status["status"]["model"];
  const bool same_model = backup_model.is_null() || backup_model == unit_model;
  if (!same_model && force_model != true) {
    return error_result(errors::BACKUP_OF_OTHER_MODEL, {backup_model.dump(), unit_model.dump()});
  }

  const Json current = settings_of(config["config"]);
  Json changes = Json::array();
  for (const char* name : {"hostname", "tx_power_dbm", "role", "mode", "master_address", "auto_discover", "ip_mode",
                           "static_ip", "static_netmask", "static_gateway", "static_dns"}) {
    // The master address means nothing while the unit looks for its master itself,
    // and the static values nothing under DHCP.
    const bool remote = wanted["mode"] == "REMOTE";
    if (std::string_view(name) == "master_address" && remote && wanted["auto_discover"] == true) continue;
    if (std::string_view(name) == "auto_discover" && !remote) continue;
    if (std::string_view(name).starts_with("static_") && wanted["ip_mode"] == "DHCP") continue;
    if (current[name] != wanted[name]) changes.push_back({{"setting", name}, {"from", current[name]}, {"to", wanted[name]}});
  }
  Json r = ok_result();
  r["changes"] = std::move(changes);
  r["same_model"] = same_model;
  r["warnings"] = _restore_warnings(doc, status["status"], wanted);
  r["settings"] = std::move(wanted);
  return r;
}

Json Backup::apply_restore(const Json& backup, const Json& force_model) {
  const Json plan = plan_restore(backup, force_model);
  if (plan["success"] != true) return plan;
  const Json& want = plan["settings"];
  auto changed = [&](const std::vector<std::string>& names) {
    for (const Json& c : plan["changes"])
      for (const std::string& n : names)
        if (c.at("setting") == n) return true;
    return false;
  };
  // Safe order: what keeps the unit reachable first, the address last.
  struct Step {
    const char* name;
    std::vector<std::string> settings;
    std::function<Json()> run;
  };
  const std::vector<Step> steps = {
      {"hostname", {"hostname"}, [&] { return config_.set_hostname(want["hostname"]); }},
      {"tx_power", {"tx_power_dbm"}, [&] { return config_.set_tx_power(want["tx_power_dbm"]); }},
      {"role", {"role"}, [&] { return config_.set_role(want["role"] == "ROUTER" ? 1 : 0); }},
      {"mode", {"mode", "master_address", "auto_discover"},
       [&] {
         const int mode = want["mode"] == "REMOTE" ? 1 : 0;
         if (mode == 0 || want["auto_discover"] != true) return config_.save_config(mode, want["master_address"], false);
         // Turning auto-discover on sends no mode, so the mode goes first.
         if (changed({"mode"})) {
           Json r = config_.save_config(mode, want["master_address"], false);
           if (r["success"] != true) return r;
         }
         return config_.save_config(mode, nullptr, true);
       }},
      {"ip", {"ip_mode", "static_ip", "static_netmask", "static_gateway", "static_dns"},
       [&] {
         return config_.set_network_config(want["ip_mode"], want["static_ip"], want["static_netmask"], want["static_gateway"],
                                   want["static_dns"], nullptr);
       }},
  };
  Json applied = Json::array();
  for (const Step& step : steps) {
    if (!changed(step.settings)) continue;
    Json result = step.run();
    const bool ok = result["success"] == true;
    applied.push_back({{"step", step.name}, {"success", ok}, {"error", ok ? Json(nullptr) : result["error"]}});
    if (!ok) {
      Json r = error_result(errors::RESTORE_STOPPED, {step.name, result["error"].get<std::string>()});
      r["applied"] = std::move(applied);
      return r;
    }
  }
  Json r = ok_result();
  r["applied"] = std::move(applied);
  r["changes"] = plan["changes"];
  const bool address_changed = changed({"ip_mode", "static_ip"});
  r["address_changed"] = address_changed;
  r["new_address"] = address_changed && want["ip_mode"] == "STATIC" ? want["static_ip"] : Json(nullptr);
  return r;
}

}  // namespace quox_app
