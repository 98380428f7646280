// A unit's records as the page reads them.
#include "app/host/unit_records.h"

#include <optional>

#include "quox/constants.h"

namespace quox_app {
namespace {

// An absent optional becomes JSON null, not an empty string, so the page can tell "not reported"
// from "reported empty".
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The same null rule applies to optional numbers of any type; e.g. an absent rx_age_ms is sent as
// null, while 250 stays 250.
template <class T>
Json optional_number(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// ---- Record conversions ----------------------------------------------------------------

Json status_to_dict(const quox::BridgeStatus& s) {
  // The page reads these keys by name, so renaming one here breaks the page without any compile
  // error. Raw record fields come first, then the client list, then values derived by the record's
  // own methods.
  Json d = Json::object();
  d["joined"] = s.joined;
  d["channel"] = s.channel;
  d["pan_id"] = s.pan_id;
  d["target_configured"] = s.target_configured;
  d["peer_in_neighbor_table"] = s.peer_in_neighbor_table;
  // Enums are sent as their integer values; their readable text goes separately under the *_name
  // keys further down.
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
  // Each tunnel client becomes its own object. The values a unit may leave unreported (peer node
  // id, channel, IP and receive age) become null when absent.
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
  // The derived values below are computed by the record's methods at the moment of conversion, so
  // the page gets both a raw code and its name without decoding anything itself.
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
  // The model is resolved by status_model_name in this file, which falls back to the board name
  // when the device id is not in the tables.
  d["model"] = status_model_name(s);
  d["update_required"] = s.update_required();
  return d;
}

// Raw counters come first, then totals and percentages from the record's methods. The raw
// cpu_*_pct fields and the derived cpu_*_percent values travel under distinct keys, so neither
// overwrites the other.
Json telemetry_to_dict(const quox::BridgeTelemetry& t) {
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

// This is the stored configuration. The target IP and the static address fields are optional and
// become null when unset.
Json nvm_config_to_dict(const quox::models::BridgeNvmConfig& c) {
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


Json discovered_bridge_to_dict(const quox::models::DiscoveredBridge& bridge) {
  // Record fields in record order (raw byte fields left out), then the derived values.
  Json d = Json::object();
  d["magic"] = bridge.magic;
  d["device_type"] = static_cast<int>(bridge.device_type);
  d["mac"] = bridge.mac;
  d["ip"] = optional_text(bridge.ip);
  d["backbone_port"] = bridge.backbone_port;
  d["config_port"] = bridge.config_port;
  d["connected_peers"] = bridge.connected_peers;
  d["max_peers"] = bridge.max_peers;
  d["fw_version"] = bridge.fw_version;
  d["bridge_mode"] = static_cast<int>(bridge.bridge_mode);
  d["role"] = static_cast<int>(bridge.role);
  d["ota_device_id"] = bridge.ota_device_id;
  d["proto_version"] = bridge.proto_version;
  d["eui64"] = bridge.eui64;
  d["ezsp_version"] = bridge.ezsp_version;
  d["ip_mode"] = static_cast<int>(bridge.ip_mode);
  d["tls_enabled"] = bridge.tls_enabled;
  d["auth_required"] = bridge.auth_required;
  d["rawmac_enabled"] = bridge.rawmac_enabled;
  d["hostname"] = bridge.hostname;
  d["from_ip"] = bridge.from_ip;
  // Unlike the status conversion, the model here comes from the discovered record's own model
  // method.
  d["model"] = bridge.model();
  d["is_pro"] = bridge.is_pro();
  d["is_recovery"] = bridge.is_recovery();
  d["role_name"] = bridge.role_name();
  d["bridge_mode_name"] = bridge.bridge_mode_name();
  d["ip_mode_name"] = bridge.ip_mode_name();
  d["proto_version_str"] = bridge.proto_version_str();
  d["update_required"] = bridge.update_required();
  return d;
}

// This is a two-step lookup: the OTA device id maps to a model enum, and that enum's integer maps
// to a display name. If either lookup misses, the board name is used instead, or "Unknown" when
// the board name is empty too.
std::string status_model_name(const quox::BridgeStatus& status) {
  if (auto it = quox::OTA_DEVICE_ID_TO_DEVICE_MODEL.find(status.ota_device_id);
      it != quox::OTA_DEVICE_ID_TO_DEVICE_MODEL.end()) {
    if (auto name = quox::DEVICE_MODELS.find(static_cast<int>(it->second));
        name != quox::DEVICE_MODELS.end())
      return name->second;
  }
  return status.board_name.empty() ? "Unknown" : status.board_name;
}
}  // namespace quox_app
