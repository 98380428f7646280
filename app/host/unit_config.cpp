// UnitConfig: the connected unit's settings and network actions.
//
// Every operation on the connected unit takes the active client (and the stored
// status for its recovery test) once, at its start, and sends all its commands to
// that client. Before each further command, and before storing a refreshed status,
// it checks that the client is still the active one: a unit connected after the
// operation began never receives one of its commands, and a refresh never
// overwrites the status of a newer connection.
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "app/host/error_codes.h"
#include "app/host/log.h"
#include "app/host/page_args.h"
#include "app/host/unit_config.h"
#include "app/host/unit_records.h"
#include "app/host/result.h"
#include "quox/exceptions.h"
#include "quox/utf8.h"

namespace quox_app {
namespace {

const Logger& log() {
  static const Logger logger("protocol_bridge");
  return logger;
}

/// Why an operation stopped early: its client is no longer the host's connection.
constexpr const char* CONNECTION_CHANGED =
    "the connection changed while the operation ran (unit disconnected or another unit "
    "connected)";

/// Raised inside an operation when its client stopped being the active client.
class ConnectionChanged : public std::runtime_error {
 public:
  ConnectionChanged() : std::runtime_error(CONNECTION_CHANGED) {}
};

void pause_for(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string to_upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

/// The argument as the page passed it, for error texts: text unchanged, anything
/// else in its JSON form.
std::string shown(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

/// The number 1 (an integer, or a number without fraction equal to 1); never a boolean.
bool is_number_one(const Json& v) {
  return v.is_number() && v.get<double>() == 1.0;
}

/// A command of one operation: the client it took at its start and the session whose
/// active client it must still be before each further command.
class OperationClient {
 public:
  OperationClient(const Session& session, std::shared_ptr<quox::BridgeClient> client)
      : session_(session), client_(std::move(client)) {}
  /// Closes the client when a concurrent connect or disconnect dropped it meanwhile:
  /// it reconnects by itself on send, and a connection no field refers to would
  /// stay open for good.
  ~OperationClient() {
    if (client_ && session_.active_client.load() != client_) client_->close();
  }
  OperationClient(const OperationClient&) = delete;
  OperationClient& operator=(const OperationClient&) = delete;

  bool still_active() const { return session_.active_client.load() == client_; }
  /// The client for the next command; throws ConnectionChanged when it is no longer
  /// the host's connection.
  quox::BridgeClient& next() const {
    if (!still_active()) throw ConnectionChanged();
    return *client_;
  }

 private:
  const Session& session_;
  std::shared_ptr<quox::BridgeClient> client_;
};

}  // namespace

// ---- Settings of the connected unit ----------------------------------------------

UnitConfig::UnitConfig(Session& session, UnitDiscovery& discovery) : session_(session), discovery_(discovery) {}

Json UnitConfig::save_config(const Json& mode, const Json& target_ip_arg,
                                 const Json& auto_discover_arg) {
  const auto client = session_.active_client.load();
  if (!client) return error_result(errors::NOT_CONNECTED);
  if (const auto status = session_.active_status.load(); status && status->is_recovery())
    return error_result(errors::NVM3_IN_RECOVERY);

  if (!mode.is_number()) return bad_argument(errors::CONFIG_APPLY_FAILED.code, "mode", "a number");
  const auto target_ip = arg_text_or_null(target_ip_arg);
  if (!target_ip) return bad_argument(errors::CONFIG_APPLY_FAILED.code, "target_ip", "a text or null");
  const auto auto_discover = arg_bool(auto_discover_arg);
  if (!auto_discover) return bad_argument(errors::CONFIG_APPLY_FAILED.code, "auto_discover", "a boolean");

  const bool remote = is_number_one(mode);
  if (!remote && *auto_discover)
    return error_result(errors::AUTO_DISCOVER_NOT_REMOTE);
  const int bridge_mode = remote ? quox::MODE_CLIENT : quox::MODE_SERVER;

  OperationClient op(session_, client);
  try {
    op.next().set_config(bridge_mode, *target_ip, quox::DEFAULT_MGMT_PORT, 0, *auto_discover);
    pause_for(0.2);
    const auto config = op.next().get_config();
    Json r = ok_result();
    r["config"] = config ? nvm_config_to_dict(*config) : Json(nullptr);
    return r;
  } catch (const std::exception& e) {
    return error_result(errors::CONFIG_APPLY_FAILED, {e.what()});
  }
}

Json UnitConfig::set_network_config(const Json& mode_arg, const Json& ip_arg,
                                        const Json& netmask_arg, const Json& gateway_arg,
                                        const Json& dns_arg, const Json& hostname_arg) {
  const auto client = session_.active_client.load();
  if (!client) return error_result(errors::NOT_CONNECTED);
  const auto status = session_.active_status.load();

  if (!mode_arg.is_string())
    return error_result(errors::NETWORK_CONFIG_FAILED, {bad_argument_text("mode", "'DHCP' or 'STATIC' as a text")});
  const auto ip = arg_text_or_null(ip_arg);
  if (!ip) return bad_argument(errors::NETWORK_CONFIG_FAILED.code, "ip", "a text or null");

  const std::string mode = to_upper_ascii(std::string(quox::trim_unicode_space(mode_arg.get<std::string>())));
  int ip_mode = 0;
  if (mode == "STATIC" || mode == "1") {
    ip_mode = quox::IP_MODE_STATIC;
    if (!*ip || (*ip)->empty()) return error_result(errors::STATIC_IP_MISSING);
  } else if (mode == "DHCP" || mode == "0") {
    ip_mode = quox::IP_MODE_DHCP;
  } else {
    return error_result(errors::INVALID_IP_MODE, {mode_arg.get<std::string>()});
  }

  const auto netmask = arg_text_or_null(netmask_arg);
  if (!netmask) return bad_argument(errors::NETWORK_CONFIG_FAILED.code, "netmask", "a text or null");
  const auto gateway = arg_text_or_null(gateway_arg);
  if (!gateway) return bad_argument(errors::NETWORK_CONFIG_FAILED.code, "gateway", "a text or null");
  const auto dns = arg_text_or_null(dns_arg);
  if (!dns) return bad_argument(errors::NETWORK_CONFIG_FAILED.code, "dns", "a text or null");
  const auto hostname = arg_text_or_null(hostname_arg);
  if (!hostname) return bad_argument(errors::NETWORK_CONFIG_FAILED.code, "hostname", "a text or null");

  OperationClient op(session_, client);
  try {
    bool tls = false, auth = false, rawmac = false;
    // A unit in recovery mode has no stored configuration to carry the flags from.
    if (!(status && status->is_recovery())) {
      if (const auto config = op.next().get_config()) {
        tls = config->tls_enabled;
        auth = config->auth_enabled;
        rawmac = config->rawmac_enabled;
      }
    }
    op.next().set_network_config(ip_mode, *ip, *netmask, *gateway, *dns, tls, auth, rawmac,
                                 *hostname);
  } catch (const quox::InvalidValueError& e) {
    return error_result(errors::INVALID_IP_ADDRESS, {e.what()});
  } catch (const std::exception& e) {
    return error_result(errors::NETWORK_CONFIG_FAILED, {e.what()});
  }
  Json r = ok_result();
  r["ip_mode"] = ip_mode == quox::IP_MODE_STATIC ? "STATIC" : "DHCP";
  r["ip"] = *ip ? Json(**ip) : Json(nullptr);
  return r;
}

Json UnitConfig::set_hostname(const Json& hostname_arg) {
  const auto client = session_.active_client.load();
  if (!client) return error_result(errors::NOT_CONNECTED);
  if (const auto status = session_.active_status.load(); status && status->is_recovery())
    return error_result(errors::NVM3_IN_RECOVERY);

  const auto raw = arg_text(hostname_arg);
  if (!raw) return bad_argument(errors::HOSTNAME_FAILED.code, "hostname", "a text");
  const std::string hostname(quox::trim_unicode_space(*raw));
  if (quox::count_code_points(hostname) > 31)
    return error_result(errors::HOSTNAME_TOO_LONG);

  OperationClient op(session_, client);
  try {
    op.next().set_hostname(hostname);
    pause_for(0.1);
    if (auto refreshed = op.next().get_status()) {
      if (!op.still_active()) throw ConnectionChanged();
      session_.active_status.store(std::make_shared<const quox::BridgeStatus>(std::move(*refreshed)));
    }
  } catch (const std::exception& e) {
    return error_result(errors::HOSTNAME_FAILED, {e.what()});
  }
  Json r = ok_result();
  r["hostname"] = hostname;
  return r;
}

Json UnitConfig::set_role(const Json& role_arg) {
  const auto client = session_.active_client.load();
  if (!client) return error_result(errors::NOT_CONNECTED);
  if (const auto status = session_.active_status.load(); status && status->is_recovery())
    return error_result(errors::ROLE_IN_RECOVERY);
  if (!role_arg.is_number()) return bad_argument(errors::ROLE_FAILED.code, "role", "a number");
  const int role = is_number_one(role_arg) ? quox::ROLE_ROUTER : quox::ROLE_COORDINATOR;

  OperationClient op(session_, client);
  try {
    op.next().set_role(role);
    pause_for(0.5);
    Json status_json = nullptr;
    if (auto refreshed = op.next().get_status()) {
      if (!op.still_active()) throw ConnectionChanged();
      auto shared = std::make_shared<const quox::BridgeStatus>(std::move(*refreshed));
      session_.active_status.store(shared);
      status_json = status_to_dict(*shared);
    }
    Json r = ok_result();
    r["status"] = std::move(status_json);
    return r;
  } catch (const std::exception& e) {
    return error_result(errors::ROLE_FAILED, {e.what()});
  }
}

Json UnitConfig::set_tx_power(const Json& power_arg) {
  const auto client = session_.active_client.load();
  if (!client) return error_result(errors::NOT_CONNECTED);
  if (const auto status = session_.active_status.load(); status && status->is_recovery())
    return error_result(errors::TX_POWER_IN_RECOVERY);

  const auto power = arg_int(power_arg);
  if (!power)
    return error_result(errors::TX_POWER_FAILED, {"TX power must be a whole number of dBm"});
  // Out of the int range the client's own range check could not see the value.
  if (*power < std::numeric_limits<int>::min() || *power > std::numeric_limits<int>::max())
    return error_result(errors::TX_POWER_FAILED, {"TX power must be between -30 and +30 dBm"});

  OperationClient op(session_, client);
  try {
    op.next().set_tx_power(static_cast<int>(*power));
  } catch (const std::exception& e) {
    return error_result(errors::TX_POWER_FAILED, {e.what()});
  }
  return ok_result();
}

Json UnitConfig::reset_target() {
  const auto client = session_.active_client.load();
  if (!client) return error_result(errors::NOT_CONNECTED);
  if (const auto status = session_.active_status.load(); status && status->is_recovery())
    return error_result(errors::CLEAR_MASTER_IN_RECOVERY);
  OperationClient op(session_, client);
  try {
    op.next().reset_target();
  } catch (const std::exception& e) {
    return error_result(errors::CLEAR_MASTER_FAILED, {e.what()});
  }
  return ok_result();
}

Json UnitConfig::reset_nvram() {
  const auto client = session_.active_client.load();
  if (!client) return error_result(errors::NOT_CONNECTED);
  // No recovery guard: a factory reset is the way out of a broken configuration.
  OperationClient op(session_, client);
  try {
    op.next().reset_nvram();
  } catch (const std::exception& e) {
    return error_result(errors::RESET_NVRAM_FAILED, {e.what()});
  }
  return ok_result();
}

// ---- Tunnel peer -----------------------------------------------------------------------

Json UnitConfig::_peer_action(const std::function<std::string(quox::BridgeClient&)>& action,
                                  const std::string& error) {
  const auto client = session_.active_client.load();
  if (!client) return error_result(errors::NOT_CONNECTED);
  OperationClient op(session_, client);
  try {
    std::string peer_ip = action(op.next());
    Json r = ok_result();
    r["peer_ip"] = std::move(peer_ip);
    return r;
  } catch (const std::exception& e) {
    return error_result(error + ": " + e.what());
  }
}

Json UnitConfig::reset_peer_nvram() {
  return _peer_action([](quox::BridgeClient& c) { return c.reset_peer_nvram(); },
                      error_text(errors::PEER_FACTORY_RESET_FAILED));
}

Json UnitConfig::steer_peer() {
  return _peer_action([](quox::BridgeClient& c) { return c.steer_peer(); },
                      error_text(errors::PEER_PERMIT_JOIN_FAILED));
}

// ---- Zigbee network actions on selected units ----------------------------------------------

Json UnitConfig::zigbee_network_action(const Json& action_arg, const Json& targets) {
  const bool known = action_arg.is_string() && (action_arg.get<std::string>() == "join" ||
                                                action_arg.get<std::string>() == "leave");
  if (!known)
    return error_result(errors::UNKNOWN_NETWORK_ACTION, {shown(action_arg)});
  if (targets.is_null() || (targets.is_array() && targets.empty()))
    return error_result(errors::NO_UNIT_SELECTED);

  // The whole list is checked before any unit is acted on.
  const auto valid_target = [](const Json& t) {
    if (!t.is_object()) return false;
    const auto ip = t.find("ip");
    if (ip == t.end() || !ip->is_string() || ip->get<std::string>().empty()) return false;
    const auto port = t.find("port");
    if (port == t.end() || !port->is_number_integer()) return false;  // floats, booleans
    if (port->is_number_unsigned()) return port->get<uint64_t>() >= 1 && port->get<uint64_t>() <= 65535;
    const auto p = port->get<int64_t>();
    return p >= 1 && p <= 65535;
  };
  if (!targets.is_array()) return error_result(errors::INVALID_UNIT_LIST);
  for (const auto& t : targets) {
    if (!valid_target(t)) return error_result(errors::INVALID_UNIT_LIST);
  }

  const std::string action = action_arg.get<std::string>();
  Json results = Json::array();
  size_t failed = 0;
  for (const auto& t : targets) {
    const std::string ip = t["ip"].get<std::string>();
    const int port = static_cast<int>(t["port"].get<int64_t>());
    const Json one = _zigbee_action_on(action, ip, port);
    Json entry = Json::object();
    entry["ip"] = ip;
    entry["success"] = one.value("success", false);
    if (!entry["success"].get<bool>()) {
      ++failed;
      entry["error"] = one.value("error", std::string());
    }
    results.push_back(std::move(entry));
  }
  if (failed > 0) {
    Json r = error_result(errors::NETWORK_ACTION_FAILED_ON, {std::to_string(failed), std::to_string(targets.size())});
    r["results"] = std::move(results);
    return r;
  }
  Json r = ok_result();
  r["results"] = std::move(results);
  return r;
}

Json UnitConfig::_zigbee_action_on(const std::string& action, const std::string& ip, int port) {
  const bool join = action == "join";
  const std::string prefix = join ? error_text(errors::STEER_FAILED)
                                  : error_text(errors::LEAVE_FAILED);
  const auto recovery_error = [join] {
    return join ? error_result(errors::STEER_IN_RECOVERY)
                : error_result(errors::LEAVE_IN_RECOVERY);
  };
  const auto send = [join](quox::BridgeClient& c) {
    if (join) {
      c.network_steer();
    } else {
      c.network_leave();
    }
  };

  {
    // The lock stays held for the connected unit's whole exchange, so the connection
    // cannot change under it.
    std::lock_guard conn(session_._conn_lock);
    const auto client = session_.active_client.load();
    if (client && session_.active_host == ip && session_.active_port == port) {
      if (const auto status = session_.active_status.load(); status && status->is_recovery())
        return recovery_error();
      try {
        send(*client);
        return ok_result();
      } catch (const std::exception& e) {
        return error_result(prefix + ": " + e.what());
      }
    }
  }

  // Any other unit, one after another, through a short-lived client of its own whose
  // log lines are not shown.
  std::optional<quox::BridgeClient> client;
  std::optional<quox::models::BridgeStatus> status;
  Json result;
  try {
    client.emplace(ip, port, 3.0, nullptr);
    client->connect();
    status = client->get_status();
  } catch (const std::exception& e) {
    // Out of reach reads as everywhere else; nothing was asked of the unit.
    if (client) client->close();
    log().debug("Zigbee %s on %s: not reached", action, ip);
    return error_result(connection_error_text(e.what()));
  }
  try {
    if (!status) {
      result = error_result(errors::UNIT_REPORTED_NO_STATUS, {ip});
    } else if (status->is_recovery()) {
      result = recovery_error();
    } else {
      send(*client);
      result = ok_result();
    }
  } catch (const std::exception& e) {
    result = error_result(prefix + ": " + e.what());
  }
  if (client) client->close();
  log().debug("Zigbee %s on %s: %s", action, ip, result.value("success", false) ? "ok" : "failed");
  return result;
}

}  // namespace quox_app
