// UnitConfig: judging a unit's settings before they are sent, for the page
// and the command line alike. The rules themselves are settings_rules.{h,cpp};
// this file hands them what only the host knows: this computer's networks and
// the units the scans found.
#include "app/host/error_codes.h"
#include "app/host/unit_config.h"
#include "app/host/result.h"
#include "app/host/settings_rules.h"

namespace quox_app {

namespace rules = settings_rules;

Json UnitConfig::check_settings(const Json& settings) {
  if (!settings.is_object() && !settings.is_null())
    return error_result(errors::SETTINGS_NOT_OBJECT);

  std::vector<quox::IPv4Interface> networks;
  bool networks_known = true;
  try {
    networks = quox::get_local_ipv4_interfaces(discovery_._enumerate_adapters);
  } catch (const std::exception&) {
    // Without the list nothing can be said about reach; the other rules still hold.
    networks_known = false;
  }

  // The unit being changed is not "another unit" that holds its own address. It
  // is told by its MAC: the connection lock, which a network action may hold for
  // seconds, is not worth waiting for while the user types.
  std::string own_mac;
  if (const auto status = session_.active_status.load()) own_mac = status->ethernet_mac;
  std::vector<rules::KnownUnit> others;
  for (const Json& d : discovery_.cached_devices.all()) {
    if (!d.is_object() || !d.contains("ip") || !d["ip"].is_string()) continue;
    const std::string ip = d["ip"].get<std::string>();
    const std::string mac = d.value("mac", std::string());
    if (!own_mac.empty() && mac == own_mac) continue;
    const std::string name = d.value("hostname", std::string());
    others.push_back({ip, name.empty() ? ip : name + " (" + ip + ")"});
  }

  const auto verdict = rules::check(rules::draft_from_json(settings), networks, others);
  Json result = ok_result();
  const Json judged = rules::to_json(verdict);
  for (const auto& [key, value] : judged.items()) result[key] = value;
  result["networks_known"] = networks_known;
  result["limits"] = rules::limits_json();
  return result;
}

}  // namespace quox_app
