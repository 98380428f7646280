// A simulated unit's state: the factory state and the rules that keep its
// status in step with its stored configuration.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "sim_unit_state.h"

namespace quox::sim {

namespace detail {

namespace {

Ipv4NetworkConfig dhcp_lease(const Bytes& ip) {
  Ipv4NetworkConfig c;
  c.set_ip(ip);
  c.set_netmask(Bytes("\xFF\xFF\xFF\x00", 4));
  Bytes gw = ip.size() == 4 ? ip : Bytes(4, '\0');
  gw[3] = 1;
  c.set_gateway(gw);
  c.set_dns(gw);
  return c;
}

}  // namespace

// Parses dotted IPv4 text into four bytes in network order; text inet_pton rejects gives four zero
// bytes, so the result always has four bytes.
Bytes ipv4_bytes(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return Bytes(4, '\0');
  return Bytes(reinterpret_cast<const char*>(&a), 4);
}

// Anything but exactly four bytes, an empty value included, counts as no address.
bool is_zero_address(const Bytes& b) {
  return b.size() != 4 || b == Bytes(4, '\0');
}

void set_joined(StatusResponse& s, bool joined) {
  s.set_joined(joined);
  if (joined) {
    s.set_network_state(NET_STATE_JOINED);
    s.set_channel(15);
    s.set_pan_id(0x1A2B);
    // The node id depends on active_role, so the role must be set before this call.
    s.set_node_id(s.active_role() == ROLE_COORDINATOR ? 0x0000 : 0x4C21);
  } else {
    s.set_network_state(NET_STATE_NO_NETWORK);
    s.set_channel(0);
    s.set_pan_id(0);
    s.set_node_id(0xFFFE);
  }
}

// Copies the stored configuration into the matching status fields and leaves the joined and
// network fields alone.
void sync_status(UnitState& st, const Bytes& bound_ip) {
  StatusResponse& s = st.status;
  const BridgeNvmConfig& c = st.config;
  s.set_bridge_mode(c.mode());
  s.set_active_role(c.role());
  s.set_tx_power_dbm(c.tx_power_dbm());
  s.set_ip_mode(c.ip_mode());
  s.set_tls_enabled(c.tls_enabled());
  s.set_auth_required(c.auth_enabled());
  s.set_rawmac_enabled(c.rawmac_enabled());
  s.set_hostname(c.hostname());
  s.set_target_configured(!is_zero_address(c.target_ip()));
  // A static address is reported only in static mode with one stored; a zero static ip falls back
  // to the bound address.
  if (c.ip_mode() == IP_MODE_STATIC && c.has_static_ipv4()) {
    *s.mutable_ipv4() = c.static_ipv4();
    s.set_ip_address(is_zero_address(c.static_ipv4().ip()) ? bound_ip : c.static_ipv4().ip());
  } else {
    *s.mutable_ipv4() = dhcp_lease(bound_ip);
    s.set_ip_address(bound_ip);
  }
}

}  // namespace detail

using detail::ipv4_bytes;
using detail::set_joined;
using detail::sync_status;

UnitState make_default_state(const UnitIdentity& id, const std::string& address) {
  UnitState st;
  BridgeNvmConfig& c = st.config;
  c.set_version(1);
  c.set_mode(static_cast<BridgeMode>(id.bridge_mode));
  c.set_target_ip(Bytes(4, '\0'));
  c.set_target_port(DEFAULT_MGMT_PORT);
  c.set_tx_power_dbm(20);
  c.set_auto_discover(true);
  c.set_role(static_cast<ZigbeeRole>(id.role));
  c.set_ip_mode(IP_MODE_DHCP);
  c.set_hostname(id.hostname);

  StatusResponse& s = st.status;
  s.set_ezsp_connected(true);
  s.set_ota_device_id(id.ota_device_id);
  s.set_boot_reason(BOOT_REASON_POWER_ON);
  s.set_ethernet_mac(id.mac);
  s.set_firmware_version(id.firmware_version);
  s.set_eui64(id.eui64);
  s.set_proto_version(id.proto_version);
  s.set_ezsp_version(id.ezsp_version);
  s.set_ram_total(262144);
  s.set_flash_total(1536 * 1024);
  s.set_board_name(id.board_name);
  s.set_pcb_revision(id.pcb_revision);
  s.set_factory_certified(true);
  s.set_mfg_rssi_offset(-2);
  s.set_tclk_state(TCLK_STATE_VERIFIED);
  // sync_status runs first so active_role is set before set_joined picks the node id; a factory
  // unit starts joined.
  sync_status(st, ipv4_bytes(address));
  set_joined(s, true);

  TelemetryResponse& t = st.telemetry;
  t.set_heap_free(118000);
  t.set_heap_min_free(96000);
  t.set_heap_total(196608);
  t.set_stack_bridge_min(1400);
  t.set_stack_worker_min(900);
  // The bridge, worker and zigbee shares (41, 17, 65) add up to the total of 123, and total plus
  // idle gives 1000.
  t.set_cpu_total_pct(123);
  t.set_cpu_bridge_pct(41);
  t.set_cpu_worker_pct(17);
  t.set_cpu_zigbee_pct(65);
  t.set_cpu_idle_pct(877);
  t.set_ram_total(262144);
  t.set_ezsp_connected(true);
  t.set_peer_neighbor_age(1);
  t.set_peer_in_cost(1);
  t.set_peer_out_cost(1);
  t.set_peer_lqi(255);
  t.set_mcu_temperature_c(34);
  return st;
}

}  // namespace quox::sim
