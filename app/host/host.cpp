// Host: state, window notification, clipboard, connection, queries and the unit log.
#include "app/host/host.h"
#include "app/host/orphan_guard.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "app/host/log.h"
#include "app/host/page_args.h"
#include "app/host/result.h"
#include "quox/build_info.h"
#include "quox/constants.h"
#include "quox/exceptions.h"

namespace quox_app {
namespace {

const Logger& log() {
  static const Logger logger("protocol_bridge");
  return logger;
}

// The project's version (CMake's project(VERSION)), for a program built
// without a build record.
constexpr const char* DEFAULT_APP_VERSION = QUOX_APP_VERSION;

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

template <class T>
Json optional_number(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

double unix_time_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Host::Host(std::optional<std::filesystem::path> path)
    : settings_path(path ? std::move(*path) : default_settings_path()) {
  restart_state = Json::object();
  restart_state["in_progress"] = false;
  restart_state["success"] = nullptr;
  restart_state["disconnected"] = false;
  restart_state["error"] = nullptr;

  ota_state = Json::object();
  ota_state["in_progress"] = false;
  ota_state["state"] = "IDLE";
  ota_state["stage"] = "idle";
  ota_state["percent"] = 0;
  ota_state["bytes_written"] = 0;
  ota_state["total_size"] = 0;
  ota_state["error"] = nullptr;
  ota_state["complete"] = false;
}

Host::~Host() {
  if (auto client = active_client.exchange(nullptr)) client->close();
}

// ---- Window and UI notification ------------------------------------------------

void Host::set_window(const std::shared_ptr<Window>& window, UiDispatcher dispatcher) {
  _window.store(window);
  _window_closed = false;
  if (dispatcher) _ui_dispatcher.store(std::move(dispatcher));
  if (!window) return;
  try {
    window->add_closed_handler([this] {
      _window_closed = true;
      _window.store({});
    });
  } catch (const std::exception& e) {
    log().debug("Failed to attach window closed listener: %s", e.what());
  }
}

bool Host::_is_window_alive(const std::shared_ptr<Window>& window) const {
  if (!window || _window_closed) return false;
  if (_window.load().lock() != window) return false;
  try {
    if (window->is_closed() || window->is_destroyed()) return false;
    const auto open = window->open_windows();
    if (open && !open->empty()) {
      for (const Window* w : *open)
        if (w == window.get()) return true;
      return false;
    }
  } catch (...) {
    // A shell that cannot answer about its window gets no notification.
    return false;
  }
  return true;
}

void Host::_notify_page(const std::string& hook, const Json& payload) {
  const std::shared_ptr<Window> window = _window.load().lock();
  if (!_is_window_alive(window)) return;

  auto deliver = [this, window, hook, payload] {
    if (!_is_window_alive(window)) return;
    try {
      window->notify(hook, payload);
    } catch (const std::runtime_error& e) {  // shell, page, system and I/O failures
      log().debug("Failed to evaluate UI JS notification: %s", e.what());
    } catch (const std::out_of_range& e) {
      log().debug("Failed to evaluate UI JS notification: %s", e.what());
    } catch (const std::exception& e) {
      log().debug("Unexpected UI JS notification failure: %s", e.what());
    } catch (...) {
      log().debug("Unexpected UI JS notification failure: %s", "unknown exception");
    }
  };

  const UiDispatcher dispatcher = _ui_dispatcher.load();
  if (!dispatcher) {
    deliver();
    return;
  }
  try {
    dispatcher(deliver);
  } catch (const std::exception& e) {
    log().debug("Failed to marshal UI notification to UI thread: %s", e.what());
  } catch (...) {
    log().debug("Failed to marshal UI notification to UI thread: %s", "unknown exception");
  }
}

// ---- Clipboard ---------------------------------------------------------------------

void Host::set_clipboard(std::shared_ptr<Clipboard> clipboard) { _clipboard.store(std::move(clipboard)); }

Json Host::copy_to_clipboard(const Json& text) {
  const auto value = arg_text(text);
  if (!value) return bad_argument(0, "text", "a string");
  const std::shared_ptr<Clipboard> clipboard = _clipboard.load();
  if (!clipboard) {
    // A shell with no way to the system clipboard gave none (the page may have a
    // clipboard of its own, as a browser does).
    Json r = Json::object();
    r["success"] = false;
    r["error"] = "No system clipboard is available to this program";
    log().warning("Clipboard copy failed: %s", r["error"].get<std::string>());
    return r;
  }
  try {
    return clipboard->copy(*value);
  } catch (const std::exception& e) {
    Json r = Json::object();
    r["success"] = false;
    r["error"] = e.what();
    return r;
  }
}

// ---- Application information -----------------------------------------------------

Json Host::get_app_info() {
  const auto build = quox::build_info();
  Json info = Json::object();
  info["app_version"] = build && !build->version.empty() ? build->version : DEFAULT_APP_VERSION;
  info["proto_version"] = quox::format_proto_version(quox::PROTOCOL_VERSION);
  if (build) {
    Json b = Json::object();
    b["commit"] = build->commit;
    b["time"] = build->time;
    b["target"] = build->target;
    info["build"] = std::move(b);
  } else {
    info["build"] = nullptr;
  }
  info["min_firmware_version"] = quox::MIN_FIRMWARE_VERSION_STR;
  return info;
}

// ---- Connection ----------------------------------------------------------------------

Json Host::connect_bridge(const Json& host_arg, const Json& port_arg,
                                    const Json& timeout_arg) {
  const auto host = arg_text(host_arg);
  if (!host) return bad_argument(102, "host", "a text");
  const auto port = arg_int(port_arg);
  if (!port) return bad_argument(102, "port", "an integer");
  const auto timeout = arg_number(timeout_arg);
  if (!timeout) return bad_argument(102, "timeout", "a number of seconds");

  std::lock_guard conn(_conn_lock);
  {
    std::lock_guard restart_guard(_restart_lock);
    if (_restart_in_progress)
      return error_result(313, "Cannot change connection while the unit is restarting");
  }

  if (*port < 0 || *port > 65535)
    return error_result(102, "Connection error: port must be 0-65535");
  if (!(*timeout > 0) || *timeout > 3600)
    return error_result(102, "Connection error: timeout must be above 0 and at most 3600 seconds");

  if (auto current = active_client.load();
      current && active_host == *host && active_port == *port) {
    ++_conn_generation;
    current->close();
    active_client.store(nullptr);
    active_status.store(nullptr);
  }

  std::shared_ptr<quox::BridgeClient> client;
  std::optional<quox::BridgeStatus> status;
  Json config = nullptr;
  Json telemetry = nullptr;
  try {
    client = std::make_shared<quox::BridgeClient>(*host, static_cast<int>(*port), *timeout);
    client->set_log_callback([this](const std::string& line) { _on_log_received(line); });
    client->connect();
    status = client->get_status();
    if (!status) {
      client->close();
      return error_result(no_status_error_text());
    }
    if (!status->is_recovery()) {
      if (auto c = client->get_config()) config = _nvm_config_to_dict(*c);
    }
    try {
      if (auto t = client->get_telemetry()) telemetry = _telemetry_to_dict(*t);
    } catch (const quox::NetworkError&) {
      // Telemetry is a nicety: a connection that cannot deliver it still stands.
    }
  } catch (const std::exception& e) {
    if (client) client->close();
    return error_result(connection_error_text(e.what()));
  }

  if (auto previous = active_client.load()) previous->close();

  ++_conn_generation;
  active_client.store(client);
  active_host = *host;
  active_port = static_cast<int>(*port);
  active_status.store(std::make_shared<const quox::BridgeStatus>(*status));
  cached_online_gbl.store(nullptr);

  _remember_device(*host, static_cast<int>(*port), *status);

  Json r = ok_result();
  r["host"] = *host;
  r["port"] = *port;
  r["status"] = _status_to_dict(*status);
  r["config"] = std::move(config);
  r["telemetry"] = std::move(telemetry);
  return r;
}

Json Host::disconnect_bridge() {
  std::lock_guard conn(_conn_lock);
  ++_conn_generation;
  if (auto client = active_client.exchange(nullptr)) client->close();
  active_status.store(nullptr);
  active_host.clear();
  cached_online_gbl.store(nullptr);
  return ok_result();
}

// ---- Queries ---------------------------------------------------------------------------

Json Host::get_status() {
  const auto client = active_client.load();
  if (!client) return error_result(101, "Not connected to a device");
  OrphanGuard guard(*this, client);
  try {
    auto status = client->get_status();
    if (!status) return error_result(201, "Timeout querying status");
    auto shared = std::make_shared<const quox::BridgeStatus>(std::move(*status));
    active_status.store(shared);
    Json r = ok_result();
    r["status"] = _status_to_dict(*shared);
    return r;
  } catch (const std::exception& e) {
    return error_result(202, std::string("Status query failed: ") + e.what());
  }
}

Json Host::get_telemetry(const Json& reset_watermarks_arg) {
  const auto reset_watermarks = arg_bool(reset_watermarks_arg);
  if (!reset_watermarks) return bad_argument(206, "reset_watermarks", "a boolean");
  const auto client = active_client.load();
  if (!client) return error_result(101, "Not connected to a device");
  OrphanGuard guard(*this, client);
  try {
    auto telemetry = client->get_telemetry(*reset_watermarks);
    if (!telemetry) return error_result(205, "Timeout querying telemetry");
    Json r = ok_result();
    r["telemetry"] = _telemetry_to_dict(*telemetry);
    return r;
  } catch (const std::exception& e) {
    return error_result(206, std::string("Telemetry query failed: ") + e.what());
  }
}

Json Host::get_config() {
  const auto client = active_client.load();
  if (!client) return error_result(101, "Not connected to a device");
  if (auto status = active_status.load(); status && status->is_recovery())
    return error_result(207, "NVM3 configuration is not supported in Recovery Mode");
  OrphanGuard guard(*this, client);
  try {
    auto config = client->get_config();
    if (!config) return error_result(203, "Timeout querying config");
    Json r = ok_result();
    r["config"] = _nvm_config_to_dict(*config);
    return r;
  } catch (const std::exception& e) {
    return error_result(204, std::string("Config query failed: ") + e.what());
  }
}

Json Host::ping() {
  const auto client = active_client.load();
  if (!client) return error_result(101, "Not connected to a device");
  OrphanGuard guard(*this, client);
  try {
    client->ping();
    return ok_result();
  } catch (const std::exception& e) {
    return error_result(312, std::string("Ping failed: ") + e.what());
  }
}

// ---- Unit log ----------------------------------------------------------------------------

void Host::_on_log_received(const std::string& text) {
  {
    std::lock_guard lock(_log_lock);
    log_history.push_back(text);
    while (log_history.size() > MAX_LOG_HISTORY) log_history.pop_front();
  }
  Json entry = Json::object();
  entry["text"] = text;
  entry["timestamp"] = unix_time_now();
  _notify_page("onLogMessage", entry);
}

Json Host::get_logs() {
  Json logs = Json::array();
  {
    std::lock_guard lock(_log_lock);
    for (const auto& line : log_history) logs.push_back(line);
  }
  Json r = ok_result();
  r["logs"] = std::move(logs);
  return r;
}

Json Host::clear_logs() {
  std::lock_guard lock(_log_lock);
  log_history.clear();
  return ok_result();
}

// ---- Record conversions ----------------------------------------------------------------

Json Host::_status_to_dict(const quox::BridgeStatus& s) const {
  Json d = Json::object();
  d["joined"] = s.joined;
  d["channel"] = s.channel;
  d["pan_id"] = s.pan_id;
  d["target_configured"] = s.target_configured;
  d["peer_in_neighbor_table"] = s.peer_in_neighbor_table;
  d["bridge_mode"] = static_cast<int>(s.bridge_mode);
  d["active_role"] = static_cast<int>(s.active_role);
  d["ezsp_connected"] = s.ezsp_connected;
  d["network_state"] = static_cast<int>(s.network_state);
  d["ota_device_id"] = s.ota_device_id;
  d["boot_reason"] = static_cast<int>(s.boot_reason);
  d["tx_power_dbm"] = s.tx_power_dbm;
  d["node_id"] = s.node_id;
  d["ethernet_mac"] = s.ethernet_mac;
  d["ip_address"] = optional_text(s.ip_address);
  d["firmware_version"] = s.firmware_version;
  d["eui64"] = s.eui64;
  d["proto_version"] = s.proto_version;
  d["ezsp_version"] = s.ezsp_version;
  d["ram_total"] = s.ram_total;
  d["flash_total"] = s.flash_total;
  d["netmask"] = optional_text(s.netmask);
  d["gateway"] = optional_text(s.gateway);
  d["dns"] = optional_text(s.dns);
  d["ip_mode"] = static_cast<int>(s.ip_mode);
  d["tls_enabled"] = s.tls_enabled;
  d["auth_required"] = s.auth_required;
  d["rawmac_enabled"] = s.rawmac_enabled;
  d["status_code"] = static_cast<int>(s.status_code);
  d["board_name"] = s.board_name;
  d["pcb_revision"] = s.pcb_revision;
  d["hostname"] = s.hostname;
  d["factory_certified"] = s.factory_certified;
  d["mfg_rssi_offset"] = s.mfg_rssi_offset;
  d["peer_ip"] = optional_text(s.peer_ip);
  Json clients = Json::array();
  for (const auto& c : s.clients) {
    Json o = Json::object();
    o["slot"] = c.slot;
    o["state"] = static_cast<int>(c.state);
    o["peer_node_id"] = optional_number(c.peer_node_id);
    o["peer_channel"] = optional_number(c.peer_channel);
    o["peer_ip"] = optional_text(c.peer_ip);
    o["uptime_sec"] = c.uptime_sec;
    o["rx_age_ms"] = optional_number(c.rx_age_ms);
    clients.push_back(std::move(o));
  }
  d["clients"] = std::move(clients);
  d["tclk_state"] = static_cast<int>(s.tclk_state);
  d["role_name"] = s.role_name();
  d["bridge_mode_name"] = s.bridge_mode_name();
  d["ip_mode_name"] = s.ip_mode_name();
  d["network_state_name"] = s.network_state_name();
  d["boot_reason_name"] = s.boot_reason_name();
  d["is_ota_boot"] = s.is_ota_boot();
  d["is_recovery"] = s.is_recovery();
  d["has_nvm3"] = s.has_nvm3();
  d["proto_version_str"] = s.proto_version_str();
  d["pcb_revision_str"] = s.pcb_revision_str();
  d["model"] = _status_model_name(s);
  d["update_required"] = s.update_required();
  return d;
}

Json Host::_telemetry_to_dict(const quox::BridgeTelemetry& t) const {
  Json d = Json::object();
  d["uptime_sec"] = t.uptime_sec;
  d["heap_free"] = t.heap_free;
  d["heap_min_free"] = t.heap_min_free;
  d["heap_total"] = t.heap_total;
  d["stack_bridge_min"] = t.stack_bridge_min;
  d["stack_worker_min"] = t.stack_worker_min;
  d["rx_packets"] = t.rx_packets;
  d["tx_packets"] = t.tx_packets;
  d["rx_bytes"] = t.rx_bytes;
  d["err_packets"] = t.err_packets;
  d["connected_peers"] = t.connected_peers;
  d["cpu_total_pct"] = t.cpu_total_pct;
  d["cpu_bridge_pct"] = t.cpu_bridge_pct;
  d["cpu_worker_pct"] = t.cpu_worker_pct;
  d["cpu_zigbee_pct"] = t.cpu_zigbee_pct;
  d["cpu_idle_pct"] = t.cpu_idle_pct;
  d["ram_total"] = t.ram_total;
  d["ezsp_uptime_sec"] = t.ezsp_uptime_sec;
  d["bridge_uptime_sec"] = t.bridge_uptime_sec;
  d["ezsp_connected"] = t.ezsp_connected;
  d["rx_mac_drops"] = t.rx_mac_drops;
  d["buf_alloc_drops"] = t.buf_alloc_drops;
  d["tcp_tx_drops"] = t.tcp_tx_drops;
  d["link_status_rx_count"] = t.link_status_rx_count;
  d["peer_neighbor_age"] = t.peer_neighbor_age;
  d["peer_in_cost"] = t.peer_in_cost;
  d["peer_out_cost"] = t.peer_out_cost;
  d["peer_lqi"] = t.peer_lqi;
  d["peer_last_rx_age_sec"] = t.peer_last_rx_age_sec;
  d["w5500_interrupt_count"] = t.w5500_interrupt_count;
  d["mcu_temperature_c"] = t.mcu_temperature_c;
  d["total_drops"] = t.total_drops();
  d["is_peer_in_neighbors"] = t.is_peer_in_neighbors();
  d["cpu_total_percent"] = t.cpu_total_percent();
  d["cpu_bridge_percent"] = t.cpu_bridge_percent();
  d["cpu_worker_percent"] = t.cpu_worker_percent();
  d["cpu_zigbee_percent"] = t.cpu_zigbee_percent();
  d["cpu_idle_percent"] = t.cpu_idle_percent();
  d["heap_used"] = t.heap_used();
  d["ram_in_use"] = t.ram_in_use();
  d["ram_in_use_percent"] = t.ram_in_use_percent();
  return d;
}

Json Host::_nvm_config_to_dict(const quox::models::BridgeNvmConfig& c) const {
  Json d = Json::object();
  d["version"] = c.version;
  d["mode"] = static_cast<int>(c.mode);
  d["target_ip"] = optional_text(c.target_ip);
  d["target_port"] = c.target_port;
  d["tx_power_dbm"] = c.tx_power_dbm;
  d["auto_discover"] = c.auto_discover;
  d["role"] = static_cast<int>(c.role);
  d["ip_mode"] = static_cast<int>(c.ip_mode);
  d["static_ip"] = optional_text(c.static_ip);
  d["static_netmask"] = optional_text(c.static_netmask);
  d["static_gateway"] = optional_text(c.static_gateway);
  d["static_dns"] = optional_text(c.static_dns);
  d["tls_enabled"] = c.tls_enabled;
  d["auth_enabled"] = c.auth_enabled;
  d["rawmac_enabled"] = c.rawmac_enabled;
  d["hostname"] = c.hostname;
  d["role_name"] = c.role_name();
  d["bridge_mode_name"] = c.bridge_mode_name();
  d["ip_mode_name"] = c.ip_mode_name();
  return d;
}

}  // namespace quox_app
