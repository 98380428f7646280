// The commands of BridgeClient: each builds its request message, sends it over
// the connection (client.cpp) and reads the unit's answer. Queries answer
// nullopt when the unit stays silent; settings, actions and diagnostics throw
// CommandError.
#include <string>

#include "quox/client.h"
#include "quox/exceptions.h"

namespace quox {

namespace {

// Seconds that most settings and actions, and both peer actions, wait for the unit's status reply,
// whatever the connection timeout is. reset_nvram, restart, scan_beacons and diagnose_gpio take
// their own wait instead.
constexpr double kAckWait = 3.0;

// A payload that does not parse throws DecodeError rather than yielding a default message, so a
// caller's STATUS_OK check only ever sees a status the unit actually sent.
StatusResponse decode_status(const Bytes& payload) {
  StatusResponse msg;
  if (!msg.ParseFromString(payload)) throw DecodeError("Error parsing message StatusResponse");
  return msg;
}

// Builds the request that every action packet carries; the action number is cast into the enum
// without a range check. The address field is set only when bytes are given: the unit's own
// actions send none, and peer actions send the peer's four bytes.
Bytes action_payload(int action, const Bytes& target_ip = {}) {
  NetworkActionRequest req;
  req.set_action(static_cast<NetworkAction>(action));
  if (!target_ip.empty()) req.set_target_ip(target_ip);
  return req.SerializeAsString();
}

// Absent text gives four zero bytes, so an omitted gateway goes out as 0.0.0.0. Readable text
// gives its four network-order bytes. Unreadable text clears *ok and returns empty bytes, which
// callers must not send.
Bytes address_or_zero(const std::optional<std::string>& text, bool* ok) {
  *ok = true;
  if (!text) return Bytes(4, '\0');
  auto bytes = ipv4_text_to_bytes(*text);
  if (!bytes) {
    *ok = false;
    return {};
  }
  return *bytes;
}

}  // namespace

// Any STATUS_RESP that arrives within `wait` counts as acknowledgement, and its status code is not
// decoded. The callers that need STATUS_OK call send_cmd and decode_status themselves.
bool BridgeClient::_ack(unsigned request_type, const Bytes& payload, double wait) {
  return send_cmd(request_type, payload, PKT_TYPE_STATUS_RESP, wait).has_value();
}

std::optional<BridgeStatus> BridgeClient::get_status() {
  // No wait is passed, so this waits up to the connection timeout; silence gives nullopt rather
  // than an error.
  auto reply = send_cmd(PKT_TYPE_STATUS_REQ, {}, PKT_TYPE_STATUS_RESP);
  if (!reply) return std::nullopt;
  return BridgeStatus::from_payload(*reply);
}

std::optional<BridgeTelemetry> BridgeClient::get_telemetry(bool reset_watermarks) {
  TelemetryRequest req;
  req.set_reset_watermarks(reset_watermarks);
  auto reply = send_cmd(PKT_TYPE_TELEMETRY_REQ, req.SerializeAsString(), PKT_TYPE_TELEMETRY_RESP);
  if (!reply) return std::nullopt;
  return BridgeTelemetry::from_payload(*reply);
}

std::optional<models::BridgeNvmConfig> BridgeClient::get_config() {
  auto reply = send_cmd(PKT_TYPE_GET_CONFIG, {}, PKT_TYPE_CONFIG_RESP);
  if (!reply) return std::nullopt;
  return models::BridgeNvmConfig::from_payload(*reply);
}

bool BridgeClient::configure_target(int mode, const std::optional<std::string>& target_ip,
                                    uint32_t target_port, uint32_t peer_node_id) {
  bool ok = false;
  // The address is checked before anything is built or sent, so an unreadable target_ip throws
  // with nothing on the wire.
  const Bytes ip = address_or_zero(target_ip, &ok);
  // ok can only be false when target_ip holds text, so *target_ip always has a value here.
  if (!ok) throw InvalidValueError("Invalid IPv4 address: " + *target_ip);
  ConfigTargetRequest req;
  req.set_mode(static_cast<BridgeMode>(mode));
  req.set_target_ip(ip);
  req.set_target_port(target_port);
  req.set_peer_node_id(peer_node_id);
  if (!_ack(PKT_TYPE_CONFIG_TARGET, req.SerializeAsString(), kAckWait))
    throw CommandError("Device did not acknowledge config command");
  return true;
}

bool BridgeClient::set_config(int mode, const std::optional<std::string>& target_ip,
                              uint32_t target_port, uint32_t peer_node_id, bool auto_discover) {
  // With auto_discover set, the mode, address, port and peer id are all ignored, and only
  // RESET_TARGET is sent.
  if (auto_discover) return reset_target();
  return configure_target(mode, target_ip, target_port, peer_node_id);
}

bool BridgeClient::set_role(int role) {
  SetRoleRequest req;
  req.set_role(static_cast<ZigbeeRole>(role));
  if (!_ack(PKT_TYPE_SET_ROLE, req.SerializeAsString(), kAckWait))
    throw CommandError("Device did not acknowledge set_role command");
  return true;
}

bool BridgeClient::set_tx_power(int power_dbm) {
  // Checked before sending: -30 and 30 pass, 31 or -31 throws InvalidValueError.
  if (power_dbm < -30 || power_dbm > 30)
    throw InvalidValueError("TX power must be between -30 and +30 dBm");
  SetTxPowerRequest req;
  req.set_power_dbm(power_dbm);
  if (!_ack(PKT_TYPE_SET_TX_POWER, req.SerializeAsString(), kAckWait))
    throw CommandError("Device did not acknowledge set_tx_power command");
  return true;
}

bool BridgeClient::set_network_config(int ip_mode, const std::optional<std::string>& ip,
                                      const std::optional<std::string>& netmask,
                                      const std::optional<std::string>& gateway,
                                      const std::optional<std::string>& dns, bool tls_enabled,
                                      bool auth_enabled, bool rawmac_enabled,
                                      const std::optional<std::string>& hostname) {
  SetNetworkConfigRequest req;
  req.set_ip_mode(static_cast<IpAssignmentMode>(ip_mode));
  Ipv4NetworkConfig* v4 = req.mutable_ipv4();
  // The four addresses are converted in this fixed order, so converted[0..3] are ip, netmask,
  // gateway and dns. One unreadable address throws before the request goes out, and the message
  // does not say which one.
  const std::optional<std::string>* texts[] = {&ip, &netmask, &gateway, &dns};
  Bytes converted[4];
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    converted[i] = address_or_zero(*texts[i], &ok);
    if (!ok) {
      throw InvalidValueError(
          "Invalid IPv4 address format in network configuration: "
          "not an IPv4 address in dotted, short, octal or hexadecimal form");
    }
  }
  v4->set_ip(converted[0]);
  v4->set_netmask(converted[1]);
  v4->set_gateway(converted[2]);
  v4->set_dns(converted[3]);
  req.set_tls_enabled(tls_enabled);
  req.set_auth_enabled(auth_enabled);
  req.set_rawmac_enabled(rawmac_enabled);
  // An absent hostname is sent as empty text.
  req.set_hostname(hostname.value_or(""));
  auto reply = send_cmd(PKT_TYPE_SET_NET_CONFIG, req.SerializeAsString(), PKT_TYPE_STATUS_RESP,
                        kAckWait);
  // Unlike the settings that use _ack, the reply is decoded here, and any code other than
  // STATUS_OK throws CommandError carrying the number.
  if (!reply) throw CommandError("Device did not acknowledge set_network_config command");
  const StatusResponse status = decode_status(*reply);
  if (status.status_code() != STATUS_OK) {
    throw CommandError("Network configuration rejected (status " +
                       std::to_string(static_cast<int>(status.status_code())) + ")");
  }
  return true;
}

bool BridgeClient::set_hostname(const std::string& hostname) {
  // The limit counts code points, not bytes, so 31 multi-byte letters pass even though they take
  // more than 31 bytes. 32 or more code points throw.
  if (count_code_points(hostname) >= 32)
    throw InvalidValueError("Hostname must be less than 32 characters");
  SetHostnameRequest req;
  req.set_hostname(hostname);
  auto reply =
      send_cmd(PKT_TYPE_SET_HOSTNAME, req.SerializeAsString(), PKT_TYPE_STATUS_RESP, kAckWait);
  if (!reply) throw CommandError("Device did not acknowledge set_hostname command");
  const StatusResponse status = decode_status(*reply);
  if (status.status_code() != STATUS_OK) {
    throw CommandError("Set hostname rejected (status " +
                       std::to_string(static_cast<int>(status.status_code())) + ")");
  }
  return true;
}

bool BridgeClient::network_steer() {
  if (!_ack(PKT_TYPE_NETWORK_STEER, action_payload(ACTION_STEER), kAckWait))
    throw CommandError("Device did not acknowledge steer command");
  return true;
}

bool BridgeClient::network_leave() {
  if (!_ack(PKT_TYPE_NETWORK_LEAVE, action_payload(ACTION_LEAVE), kAckWait))
    throw CommandError("Device did not acknowledge leave command");
  return true;
}

bool BridgeClient::reset_target() {
  if (!_ack(PKT_TYPE_RESET_TARGET, action_payload(ACTION_RESET_TARGET), kAckWait))
    throw CommandError("Device did not acknowledge reset_target command");
  return true;
}

bool BridgeClient::reset_nvram(double timeout) {
  // The wait comes from the caller (default 10 s) instead of kAckWait.
  if (!_ack(PKT_TYPE_RESET_NVRAM, action_payload(ACTION_RESET_NVRAM), timeout))
    throw CommandError("Device did not acknowledge reset_nvram command");
  return true;
}

bool BridgeClient::restart(double timeout) {
  // The wait comes from the caller (default 5 s), and the reply must decode to STATUS_OK.
  auto reply = send_cmd(PKT_TYPE_REBOOT, action_payload(ACTION_REBOOT), PKT_TYPE_STATUS_RESP,
                        timeout);
  if (!reply) throw CommandError("Device did not acknowledge restart command");
  const StatusResponse status = decode_status(*reply);
  if (status.status_code() != STATUS_OK) {
    throw CommandError("Restart rejected (status " +
                       std::to_string(static_cast<int>(status.status_code())) + ")");
  }
  return true;
}

std::string BridgeClient::_peer_action(unsigned request_type, int action,
                                       const std::string& action_word) {
  // Two round trips are needed: a status query learns the tunnel peer's address, then the action
  // is sent aimed at that address. A silent unit or a missing peer_ip stops here, before the
  // action goes out.
  const std::optional<BridgeStatus> status = get_status();
  if (!status) throw CommandError("Device did not report its status; " + action_word + " not sent");
  if (!status->peer_ip) {
    throw CommandError(
        "No tunnel peer is connected, or the firmware is older than protocol 0.9.4; " +
        action_word + " not sent");
  }
  const std::string peer = *status->peer_ip;
  // The record holds the dotted form of exactly four received bytes; reading it
  // back gives those bytes.
  const std::optional<Bytes> peer_bytes = ipv4_text_to_bytes(peer);
  // Text that does not read back as an address is reported the same way as having no peer.
  if (!peer_bytes) {
    throw CommandError(
        "No tunnel peer is connected, or the firmware is older than protocol 0.9.4; " +
        action_word + " not sent");
  }
  auto reply =
      send_cmd(request_type, action_payload(action, *peer_bytes), PKT_TYPE_STATUS_RESP, kAckWait);
  if (!reply) throw CommandError("Device did not acknowledge " + action_word);
  const StatusResponse ack = decode_status(*reply);
  if (ack.status_code() != STATUS_OK) {
    throw CommandError(action_word + " for tunnel peer " + peer + " rejected (status " +
                       std::to_string(static_cast<int>(ack.status_code())) + ")");
  }
  // Returns the dotted text exactly as the status record gave it, so callers can show which peer
  // was acted on.
  return peer;
}

std::string BridgeClient::steer_peer() {
  return _peer_action(PKT_TYPE_NETWORK_STEER, ACTION_STEER, "Steer");
}

std::string BridgeClient::reset_peer_nvram() {
  return _peer_action(PKT_TYPE_RESET_NVRAM, ACTION_RESET_NVRAM, "Factory reset");
}

std::vector<BeaconInfo> BridgeClient::scan_beacons(uint32_t channel_mask,
                                                   uint32_t duration_exponent,
                                                   uint32_t max_beacons, uint32_t expected_pan_id,
                                                   double timeout) {
  RfScanRequest req;
  req.set_channel_mask(channel_mask);
  req.set_duration_exponent(duration_exponent);
  req.set_max_beacons(max_beacons);
  req.set_expected_pan_id(expected_pan_id);
  // Silence throws CommandError, unlike the queries, which answer nullopt. A reply that lists no
  // beacons gives an empty vector.
  auto reply =
      send_cmd(PKT_TYPE_RF_SCAN_REQ, req.SerializeAsString(), PKT_TYPE_RF_SCAN_RESP, timeout);
  if (!reply) throw CommandError("Device did not respond to RF scan request");
  RfScanResponse resp;
  if (!resp.ParseFromString(*reply)) throw DecodeError("Error parsing message RfScanResponse");
  // Copies the repeated beacon field into a vector in the order the unit sent it.
  return {resp.beacons().begin(), resp.beacons().end()};
}

GpioDiagResponse BridgeClient::diagnose_gpio(bool read_button, bool reset_button_latch,
                                             uint32_t set_led_mask, double timeout) {
  GpioDiagRequest req;
  req.set_read_button(read_button);
  req.set_reset_button_latch(reset_button_latch);
  req.set_set_led_mask(set_led_mask);
  // The wait comes from the caller (default 3 s). A silent unit throws CommandError, and an
  // unparsable reply throws DecodeError.
  auto reply =
      send_cmd(PKT_TYPE_GPIO_DIAG_REQ, req.SerializeAsString(), PKT_TYPE_GPIO_DIAG_RESP, timeout);
  if (!reply) throw CommandError("Device did not respond to GPIO diagnostic request");
  GpioDiagResponse resp;
  if (!resp.ParseFromString(*reply)) throw DecodeError("Error parsing message GpioDiagResponse");
  return resp;
}

bool BridgeClient::ping() {
  // With no expected type, send_cmd returns nullopt right after sending, and that result is
  // ignored here. A failed send still reports true; only a failed (re)connect escapes, as
  // NetworkError.
  send_cmd(PKT_TYPE_BOOT_PING);
  return true;
}

}  // namespace quox
