// The built-in command handler of a simulated unit: how it answers each
// management request it knows, the way a unit does, and what each one changes
// in its state. Handlers plugged in with add_handler see every frame first.
#include "sim_unit_state.h"

namespace quox::sim {

using detail::is_zero_address;
using detail::ipv4_bytes;
using detail::now_sec;
using detail::set_joined;
using detail::sync_status;

namespace {

// Builds the reported status from a copy of the stored one, so the recovery overrides and peer
// fields below never reach st.status itself.
StatusResponse reported_status(const UnitState& st) {
  StatusResponse s = st.status;
  // In recovery mode the reply shows the recovery role and state and not joined, whatever the
  // stored status says.
  if (st.recovery) {
    s.set_active_role(ROLE_RECOVERY);
    s.set_network_state(NET_STATE_RECOVERY);
    s.set_joined(false);
  }
  // The peer address is reported from protocol 0x000904 on and the client list from 0x000905 on;
  // the default 0x000905 gets both, 0x000904 only peer_ip.
  if (st.peer_ip && s.proto_version() >= 0x000904) s.set_peer_ip(*st.peer_ip);
  if (st.peer_ip && s.proto_version() >= 0x000905) {
    // With a peer connected, slot 0 shows as attached with fixed node id, channel, uptime and
    // receive age, and slot 1 as a disconnected spare.
    TunnelClientStatus* c = s.add_clients();
    c->set_slot(0);
    c->set_state(TUNNEL_CLIENT_ATTACHED);
    c->set_peer_node_id(0x1234);
    c->set_peer_channel(15);
    c->set_peer_ip(*st.peer_ip);
    c->set_uptime_sec(3600);
    c->set_rx_age_ms(120);
    TunnelClientStatus* idle = s.add_clients();
    idle->set_slot(1);
    idle->set_state(TUNNEL_CLIENT_DISCONNECTED);
  }
  return s;
}

}  // namespace

// Returns true for every type it knows, even when a payload fails to parse and nothing is sent,
// and false for any other type, so such a frame counts as not handled.
bool SimUnit::builtin(const Frame& frame, Reply& reply) {
  const Bytes bound_ip = ipv4_bytes(options_.bind_address);
  std::lock_guard<std::mutex> lock(mu_);
  UnitState& st = state_;
  // The ack_status knob decides both whether a setting request changes state and which status_code
  // its acknowledgement carries; with a non-zero code nothing changes, yet the unit still
  // acknowledges with that code.
  const int ack_code = knobs_.ack_status.value_or(STATUS_OK);
  const bool accept = ack_code == STATUS_OK;
  // An acknowledgement is a full status response, taken after any change, with status_code set on
  // top.
  auto acknowledge = [&](int code) {
    StatusResponse s = reported_status(st);
    s.set_status_code(static_cast<StatusCode>(code));
    reply.send(PKT_TYPE_STATUS_RESP, s.SerializeAsString());
  };
  // Whole seconds since boot_time_; all three telemetry uptimes take this one value.
  const int64_t uptime = static_cast<int64_t>(now_sec() - boot_time_);

  switch (frame.type) {
    case PKT_TYPE_STATUS_REQ:
      reply.send(PKT_TYPE_STATUS_RESP, reported_status(st).SerializeAsString());
      return true;
    case PKT_TYPE_TELEMETRY_REQ: {
      TelemetryRequest req;
      // An unparsable telemetry request gets no answer, unlike the setting requests, which answer
      // STATUS_ERR_INVALID_PARAM.
      if (!req.ParseFromString(frame.payload)) return true;
      TelemetryResponse& t = st.telemetry;
      if (req.reset_watermarks()) t.set_heap_min_free(t.heap_free());
      t.set_uptime_sec(static_cast<uint32_t>(uptime));
      t.set_bridge_uptime_sec(static_cast<uint32_t>(uptime));
      t.set_ezsp_uptime_sec(static_cast<uint32_t>(uptime));
      t.set_connected_peers(st.peer_ip ? 1 : 0);
      reply.send(PKT_TYPE_TELEMETRY_RESP, t.SerializeAsString());
      return true;
    }
    case PKT_TYPE_GET_CONFIG:
      // A unit in recovery mode has no readable stored configuration.
      if (!st.recovery) reply.send(PKT_TYPE_CONFIG_RESP, st.config.SerializeAsString());
      return true;
    case PKT_TYPE_CONFIG_TARGET: {
      ConfigTargetRequest req;
      if (!req.ParseFromString(frame.payload)) return acknowledge(STATUS_ERR_INVALID_PARAM), true;
      if (accept) {
        st.config.set_mode(req.mode());
        st.config.set_target_ip(req.target_ip());
        st.config.set_target_port(req.target_port());
        // A zero or malformed target turns auto-discovery on; any other four bytes turn it off.
        st.config.set_auto_discover(is_zero_address(req.target_ip()));
        sync_status(st, bound_ip);
      }
      acknowledge(ack_code);
      return true;
    }
    case PKT_TYPE_SET_ROLE: {
      SetRoleRequest req;
      if (!req.ParseFromString(frame.payload)) return acknowledge(STATUS_ERR_INVALID_PARAM), true;
      if (accept) {
        st.config.set_role(req.role());
        sync_status(st, bound_ip);
        // sync_status changed active_role but not the node id; re-applying the joined flag
        // recomputes it, for example to 0x4C21 when a joined coordinator takes another role.
        set_joined(st.status, st.status.joined());
      }
      acknowledge(ack_code);
      return true;
    }
    case PKT_TYPE_SET_TX_POWER: {
      SetTxPowerRequest req;
      if (!req.ParseFromString(frame.payload)) return acknowledge(STATUS_ERR_INVALID_PARAM), true;
      if (accept) {
        st.config.set_tx_power_dbm(req.power_dbm());
        sync_status(st, bound_ip);
      }
      acknowledge(ack_code);
      return true;
    }
    case PKT_TYPE_SET_NET_CONFIG: {
      SetNetworkConfigRequest req;
      if (!req.ParseFromString(frame.payload)) return acknowledge(STATUS_ERR_INVALID_PARAM), true;
      if (accept) {
        st.config.set_ip_mode(req.ip_mode());
        // An absent ipv4 block drops the stored static address, so sync_status reports the DHCP
        // lease even in static mode.
        if (req.has_ipv4()) {
          *st.config.mutable_static_ipv4() = req.ipv4();
        } else {
          st.config.clear_static_ipv4();
        }
        st.config.set_tls_enabled(req.tls_enabled());
        st.config.set_auth_enabled(req.auth_enabled());
        st.config.set_rawmac_enabled(req.rawmac_enabled());
        if (!req.hostname().empty()) st.config.set_hostname(req.hostname());
        sync_status(st, bound_ip);
      }
      acknowledge(ack_code);
      return true;
    }
    case PKT_TYPE_SET_HOSTNAME: {
      SetHostnameRequest req;
      if (!req.ParseFromString(frame.payload)) return acknowledge(STATUS_ERR_INVALID_PARAM), true;
      if (accept) {
        st.config.set_hostname(req.hostname());
        sync_status(st, bound_ip);
      }
      acknowledge(ack_code);
      return true;
    }
    case PKT_TYPE_NETWORK_STEER:
    case PKT_TYPE_NETWORK_LEAVE:
    case PKT_TYPE_RESET_TARGET:
    case PKT_TYPE_RESET_NVRAM:
    case PKT_TYPE_REBOOT: {
      NetworkActionRequest req;
      if (!req.ParseFromString(frame.payload)) return acknowledge(STATUS_ERR_INVALID_PARAM), true;
      // A request with a target_ip is recorded before any check and never changes this unit's
      // state, so a reboot for the peer restarts nothing; it carries ack_code only when target_ip
      // matches the connected peer.
      if (!req.target_ip().empty()) {
        // Addressed to the tunnel peer: the unit relays it and acknowledges.
        st.peer_actions.push_back({frame.type, req.action(), req.target_ip()});
        const bool known_peer = st.peer_ip && *st.peer_ip == req.target_ip();
        acknowledge(known_peer ? ack_code : STATUS_ERR_INVALID_PARAM);
        return true;
      }
      if (accept) {
        switch (frame.type) {
          case PKT_TYPE_NETWORK_STEER:
            ++st.permit_join_count;
            // Every accepted steer is counted, but only an unjoined unit joins, so a joined one
            // keeps its network values.
            if (!st.status.joined()) set_joined(st.status, true);
            break;
          case PKT_TYPE_NETWORK_LEAVE:
            set_joined(st.status, false);
            break;
          case PKT_TYPE_RESET_TARGET:
            st.config.set_target_ip(Bytes(4, '\0'));
            st.config.set_auto_discover(true);
            sync_status(st, bound_ip);
            break;
          case PKT_TYPE_RESET_NVRAM:
            // Only the stored configuration returns to factory values, and unlike a fresh unit
            // this one leaves its network.
            st.config = make_default_state(options_.identity, options_.bind_address).config;
            sync_status(st, bound_ip);
            set_joined(st.status, false);
            break;
          case PKT_TYPE_REBOOT:
            // The restart follows the acknowledgement, so the client still gets the status taken
            // before it.
            reply.restart = true;
            break;
        }
      }
      acknowledge(ack_code);
      return true;
    }
    case PKT_TYPE_BOOT_PING:
      return true;  // nothing to answer
    case PKT_TYPE_RF_SCAN_REQ: {
      RfScanRequest req;
      if (!req.ParseFromString(frame.payload)) return true;
      RfScanResponse resp;
      resp.set_status(STATUS_OK);
      const uint32_t limit = req.max_beacons() ? req.max_beacons() : 8;
      std::vector<BeaconInfo> heard;
      if (options_.beacons) {
        heard = *options_.beacons;
      } else {
        // Default beacons: PAN ids 0x1A2B and 0x1A2C on channels 15 and 20, RSSI -40 and -52 dBm,
        // LQI 255 and 225; only the first allows joining.
        for (uint32_t i = 0; i < 2; ++i) {
          BeaconInfo b;
          b.set_pan_id(0x1A2B + i);
          b.set_channel(15 + 5 * i);
          b.set_rssi_dbm(-40 - 12 * static_cast<int>(i));
          b.set_lqi(255 - 30 * i);
          b.set_extended_pan_id(Bytes("\xDD\xDD\xDD\xDD\xDD\xDD\xDD", 7) + static_cast<char>(i));
          b.set_allowing_join(i == 0);
          b.set_sender(0x0000 + i);
          heard.push_back(std::move(b));
        }
      }
      // The limit counts beacons kept, not heard; a mask of 0x8000 keeps the channel 15 default
      // and drops channel 20, and channels 32 and up are dropped whenever a mask is set.
      for (const BeaconInfo& b : heard) {
        if (static_cast<uint32_t>(resp.beacons_size()) >= limit) break;
        // A mask of 0 asks for every channel; otherwise bit n stands for channel n.
        if (req.channel_mask() != 0 && (b.channel() >= 32 || !(req.channel_mask() >> b.channel() & 1u))) continue;
        *resp.add_beacons() = b;
      }
      reply.send(PKT_TYPE_RF_SCAN_RESP, resp.SerializeAsString());
      return true;
    }
    case PKT_TYPE_GPIO_DIAG_REQ: {
      GpioDiagRequest req;
      if (!req.ParseFromString(frame.payload)) return true;
      GpioDiagResponse resp;
      resp.set_status(STATUS_OK);
      resp.set_button_pressed(false);
      // The press count is a fixed 2 unless the request resets the latch, which reports 0; the LED
      // mask is echoed back.
      resp.set_button_press_count(req.reset_button_latch() ? 0 : 2);
      resp.set_led_mask(req.set_led_mask());
      reply.send(PKT_TYPE_GPIO_DIAG_RESP, resp.SerializeAsString());
      return true;
    }
    default:
      return false;
  }
}

}  // namespace quox::sim
