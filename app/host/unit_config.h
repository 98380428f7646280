#pragma once
// UnitConfig: the connected unit's settings and the network actions on it and
// on other units, and the judging of settings before they are sent.
//
// Every operation on the connected unit takes the session's client (and its
// stored status for the recovery test) once, at its start, and sends all its
// commands to that client; it checks before each further command that the
// client is still the session's.
#include <functional>
#include <string>

#include "app/host/json.h"
#include "app/host/session.h"
#include "app/host/unit_discovery.h"

namespace quox_app {

class UnitConfig {
 public:
  /// `discovery` lends this computer's networks and the units the scans found.
  UnitConfig(Session& session, UnitDiscovery& discovery);
  UnitConfig(const UnitConfig&) = delete;
  UnitConfig& operator=(const UnitConfig&) = delete;

  Json save_config(const Json& mode, const Json& target_ip, const Json& auto_discover = false);
  Json set_network_config(const Json& mode, const Json& ip = nullptr, const Json& netmask = nullptr,
                          const Json& gateway = nullptr, const Json& dns = nullptr,
                          const Json& hostname = nullptr);
  Json set_hostname(const Json& hostname);
  Json set_role(const Json& role);
  Json set_tx_power(const Json& power_dbm);
  Json zigbee_network_action(const Json& action, const Json& targets);
  Json reset_target();
  Json reset_nvram();
  Json reset_peer_nvram();
  Json steer_peer();
  /// Judges settings before they are sent, by the rules the command line applies
  /// too (settings_rules.h), against this computer's networks and the units the
  /// scans found (the connected unit left out). Sends nothing. `settings` holds
  /// the members to judge: "ip_mode", "ip", "netmask", "gateway", "dns",
  /// "hostname", "master", "tx_power_dbm". Answers "ok", "problems", "questions", "values"
  /// and "limits".
  Json check_settings(const Json& settings);


 private:
  /// Runs one Zigbee network action on one unit; returns its per-unit result object.
  Json _zigbee_action_on(const std::string& action, const std::string& ip, int port);
  /// Runs a tunnel-peer command of the active client; maps a failure to `error`.
  Json _peer_action(const std::function<std::string(quox::BridgeClient&)>& action,
                    const std::string& error);

  Session& session_;
  UnitDiscovery& discovery_;
};

}  // namespace quox_app
