#include "sim_unit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace quox::sim {

namespace {

double now_sec() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const std::vector<Handler>>& registry() {
  static std::shared_ptr<const std::vector<Handler>> handlers = std::make_shared<std::vector<Handler>>();
  return handlers;
}

/// A copy of `list` with `item` added; the old list stays valid for whoever holds it.
template <class T>
std::shared_ptr<const std::vector<T>> with_item(const std::shared_ptr<const std::vector<T>>& list, T item,
                                                bool at_front) {
  auto next = std::make_shared<std::vector<T>>(*list);
  next->insert(at_front ? next->begin() : next->end(), std::move(item));
  return next;
}

Bytes ipv4_bytes(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return Bytes(4, '\0');
  return Bytes(reinterpret_cast<const char*>(&a), 4);
}

bool is_zero_address(const Bytes& b) {
  return b.size() != 4 || b == Bytes(4, '\0');
}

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

void set_joined(StatusResponse& s, bool joined) {
  s.set_joined(joined);
  if (joined) {
    s.set_network_state(NET_STATE_JOINED);
    s.set_channel(15);
    s.set_pan_id(0x1A2B);
    s.set_node_id(s.active_role() == ROLE_COORDINATOR ? 0x0000 : 0x4C21);
  } else {
    s.set_network_state(NET_STATE_NO_NETWORK);
    s.set_channel(0);
    s.set_pan_id(0);
    s.set_node_id(0xFFFE);
  }
}

/// Makes the status show what the stored configuration says.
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
  if (c.ip_mode() == IP_MODE_STATIC && c.has_static_ipv4()) {
    *s.mutable_ipv4() = c.static_ipv4();
    s.set_ip_address(is_zero_address(c.static_ipv4().ip()) ? bound_ip : c.static_ipv4().ip());
  } else {
    *s.mutable_ipv4() = dhcp_lease(bound_ip);
    s.set_ip_address(bound_ip);
  }
}

struct Conn {
  int fd = -1;
  FrameBuffer buffer;
};

struct Scheduled {
  double at = 0;
  uint64_t conn = 0;
  Bytes bytes;
  bool close = false;
  bool restart = false;
};

struct Command {
  enum Kind { kRaw, kCloseAll, kRestart, kComeBack } kind;
  Bytes data;
  int boot_reason = BOOT_REASON_SOFTWARE;
};

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the peer went away or stopped reading; drop the rest
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void register_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry() = with_item(registry(), std::move(handler), false);
}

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
  sync_status(st, ipv4_bytes(address));
  set_joined(s, true);

  TelemetryResponse& t = st.telemetry;
  t.set_heap_free(118000);
  t.set_heap_min_free(96000);
  t.set_heap_total(196608);
  t.set_stack_bridge_min(1400);
  t.set_stack_worker_min(900);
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

struct SimUnit::Impl {
  int listen_fd = -1;
  int wake_fd = -1;
  std::map<uint64_t, Conn> conns;
  uint64_t next_conn = 1;
  std::vector<Scheduled> scheduled;
  std::deque<Command> commands;  // guarded by SimUnit::mu_
  bool stopping = false;         // guarded by SimUnit::mu_
  bool down = false;
  double down_until = 0;
  int next_boot_reason = BOOT_REASON_SOFTWARE;
  double next_log = 0;
  unsigned log_seq = 0;
  // Rebuilt on every turn of the loop; kept here so their storage is reused.
  std::vector<pollfd> poll_fds;
  std::vector<uint64_t> poll_ids;

  void wake() const {
    const uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }
};

SimUnit::SimUnit(UnitOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  state_ = make_default_state(options_.identity, options_.bind_address);
  state_.recovery = options_.recovery;
  state_.peer_ip = options_.peer_ip;
  knobs_ = options_.knobs;
}

SimUnit::~SimUnit() { stop(); }

namespace {

int open_listener(const std::string& address, uint16_t port, uint16_t* bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    ::close(fd);
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    const std::string err = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("bind " + address + ":" + std::to_string(port) + ": " + err);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (bound) *bound = ntohs(sa.sin_port);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace

void SimUnit::start() {
  if (thread_.joinable()) return;
  // A unit started again after stop() comes back on the port it had.
  impl_->listen_fd = open_listener(options_.bind_address, port_ ? port_ : options_.port, &port_);
  impl_->down = false;
  impl_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  {
    std::lock_guard<std::mutex> lock(mu_);
    impl_->stopping = false;
    impl_->commands.clear();
    up_ = true;
    boot_time_ = now_sec();
  }
  thread_ = std::thread([this] { loop(); });
}

void SimUnit::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    impl_->stopping = true;
  }
  impl_->wake();
  thread_.join();
  for (auto& [id, c] : impl_->conns) ::close(c.fd);
  impl_->conns.clear();
  impl_->scheduled.clear();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
  impl_->listen_fd = impl_->wake_fd = -1;
  std::lock_guard<std::mutex> lock(mu_);
  up_ = false;
  open_ = 0;
  cv_.notify_all();
}

StatusResponse SimUnit::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.status;
}
BridgeNvmConfig SimUnit::config() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.config;
}
TelemetryResponse SimUnit::telemetry() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.telemetry;
}
std::vector<PeerAction> SimUnit::peer_actions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.peer_actions;
}
void SimUnit::set_recovery(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  state_.recovery = on;
}
void SimUnit::set_peer(std::optional<Bytes> peer_ip) {
  std::lock_guard<std::mutex> lock(mu_);
  state_.peer_ip = std::move(peer_ip);
}

void SimUnit::factory_reset() {
  std::lock_guard<std::mutex> lock(mu_);
  UnitState fresh = make_default_state(options_.identity, options_.bind_address);
  state_.config = fresh.config;
  sync_status(state_, ipv4_bytes(options_.bind_address));
  set_joined(state_.status, false);
}

std::vector<Frame> SimUnit::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}
std::vector<Frame> SimUnit::received(unsigned type) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Frame> out;
  for (const Frame& f : received_)
    if (f.type == type) out.push_back(f);
  return out;
}
void SimUnit::clear_received() {
  std::lock_guard<std::mutex> lock(mu_);
  received_.clear();
}
bool SimUnit::wait_received(size_t count, double timeout_sec) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_sec),
                      [&] { return received_.size() >= count; });
}
size_t SimUnit::connections_accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}
size_t SimUnit::open_connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}
bool SimUnit::wait_connections(size_t count, double timeout_sec) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_sec),
                      [&] { return accepted_ >= count; });
}
bool SimUnit::is_up() const {
  std::lock_guard<std::mutex> lock(mu_);
  return up_;
}
bool SimUnit::wait_up(double timeout_sec) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_sec), [&] { return up_; });
}
size_t SimUnit::restarts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.restart_count;
}

void SimUnit::add_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_ = with_item(handlers_, std::move(handler), true);
}

void SimUnit::add_observer(Observer observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observers_ = with_item(observers_, std::move(observer), false);
}

void SimUnit::send_log(std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    impl_->commands.push_back({Command::kRaw, build_mgmt_frame(PKT_TYPE_LOG_MESSAGE, text)});
  }
  impl_->wake();
}
void SimUnit::send_raw(Bytes bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    impl_->commands.push_back({Command::kRaw, std::move(bytes)});
  }
  impl_->wake();
}
void SimUnit::close_connections() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    impl_->commands.push_back({Command::kCloseAll, {}});
  }
  impl_->wake();
}
void SimUnit::begin_restart(int boot_reason) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    impl_->commands.push_back({Command::kRestart, {}, boot_reason});
  }
  impl_->wake();
}

void SimUnit::end_restart_downtime() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    impl_->commands.push_back({Command::kComeBack, {}});
  }
  impl_->wake();
}

Bytes SimUnit::garbage_payload() {
  // A length-delimited field 1 announcing five bytes with only one present:
  // no message type accepts it.
  return Bytes("\x0A\x05\x01", 3);
}

namespace {

StatusResponse reported_status(const UnitState& st) {
  StatusResponse s = st.status;
  if (st.recovery) {
    s.set_active_role(ROLE_RECOVERY);
    s.set_network_state(NET_STATE_RECOVERY);
    s.set_joined(false);
  }
  if (st.peer_ip && s.proto_version() >= 0x000904) s.set_peer_ip(*st.peer_ip);
  if (st.peer_ip && s.proto_version() >= 0x000905) {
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

bool SimUnit::builtin(const Frame& frame, Reply& reply) {
  const Bytes bound_ip = ipv4_bytes(options_.bind_address);
  std::lock_guard<std::mutex> lock(mu_);
  UnitState& st = state_;
  const int ack_code = knobs_.ack_status.value_or(STATUS_OK);
  const bool accept = ack_code == STATUS_OK;
  auto acknowledge = [&](int code) {
    StatusResponse s = reported_status(st);
    s.set_status_code(static_cast<StatusCode>(code));
    reply.send(PKT_TYPE_STATUS_RESP, s.SerializeAsString());
  };
  const int64_t uptime = static_cast<int64_t>(now_sec() - boot_time_);

  switch (frame.type) {
    case PKT_TYPE_STATUS_REQ:
      reply.send(PKT_TYPE_STATUS_RESP, reported_status(st).SerializeAsString());
      return true;
    case PKT_TYPE_TELEMETRY_REQ: {
      TelemetryRequest req;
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
            st.config = make_default_state(options_.identity, options_.bind_address).config;
            sync_status(st, bound_ip);
            set_joined(st.status, false);
            break;
          case PKT_TYPE_REBOOT:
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
      resp.set_button_press_count(req.reset_button_latch() ? 0 : 2);
      resp.set_led_mask(req.set_led_mask());
      reply.send(PKT_TYPE_GPIO_DIAG_RESP, resp.SerializeAsString());
      return true;
    }
    default:
      return false;
  }
}

bool SimUnit::dispatch(const Frame& frame, Reply& reply) {
  std::shared_ptr<const std::vector<Handler>> own;
  std::shared_ptr<const std::vector<Handler>> registered;
  {
    std::lock_guard<std::mutex> lock(mu_);
    own = handlers_;
  }
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    registered = registry();
  }
  for (const auto* list : {own.get(), registered.get()}) {
    for (const Handler& h : *list) {
      if (h(*this, reply, frame)) return true;
    }
  }
  return builtin(frame, reply);
}

void SimUnit::loop() {
  Impl& im = *impl_;
  auto close_conn = [&](uint64_t id) {
    auto it = im.conns.find(id);
    if (it == im.conns.end()) return;
    ::close(it->second.fd);
    im.conns.erase(it);
    std::erase_if(im.scheduled, [&](const Scheduled& s) { return s.conn == id; });
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
    cv_.notify_all();
  };
  auto close_all = [&] {
    std::vector<uint64_t> ids;
    for (auto& [id, c] : im.conns) ids.push_back(id);
    for (uint64_t id : ids) close_conn(id);
  };
  auto go_down = [&](int boot_reason) {
    close_all();
    im.scheduled.clear();
    if (im.listen_fd >= 0) ::close(im.listen_fd);
    im.listen_fd = -1;
    im.down = true;
    im.next_boot_reason = boot_reason;
    std::lock_guard<std::mutex> lock(mu_);
    im.down_until = now_sec() + knobs_.restart_downtime;
    up_ = false;
    cv_.notify_all();
  };
  auto deliver = [&](uint64_t id, const Bytes& bytes, bool close, bool restart) {
    auto it = im.conns.find(id);
    if (it != im.conns.end() && !bytes.empty()) send_all(it->second.fd, bytes);
    if (close) close_conn(id);
    if (restart) go_down(BOOT_REASON_SOFTWARE);
  };

  for (;;) {
    std::deque<Command> commands;
    double log_interval;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (im.stopping) return;
      commands.swap(im.commands);
      log_interval = knobs_.log_interval;
    }
    for (Command& c : commands) {
      switch (c.kind) {
        case Command::kRaw:
          for (auto& [id, conn] : im.conns) send_all(conn.fd, c.data);
          break;
        case Command::kCloseAll:
          close_all();
          break;
        case Command::kRestart:
          go_down(c.boot_reason);
          break;
        case Command::kComeBack:
          im.down_until = 0;
          break;
      }
    }

    double now = now_sec();
    if (im.down && now >= im.down_until) {
      try {
        uint16_t bound = 0;
        im.listen_fd = open_listener(options_.bind_address, port_, &bound);
        im.down = false;
        std::lock_guard<std::mutex> lock(mu_);
        state_.status.set_boot_reason(static_cast<BootReason>(im.next_boot_reason));
        ++state_.restart_count;
        boot_time_ = now;
        up_ = true;
        cv_.notify_all();
      } catch (const std::exception&) {
        im.down_until = now + 0.05;  // port still held by a lingering socket; retry
      }
    }
    if (log_interval > 0 && !im.down) {
      if (im.next_log == 0) im.next_log = now + log_interval;
      if (now >= im.next_log) {
        // Mostly info lines, now and then a warning or an error, marked as the
        // units mark them, so a log viewer's levels have something to show.
        const uint64_t n = ++im.log_seq;
        const std::string text = n % 7 == 0   ? "E [sim] heartbeat " + std::to_string(n) + ": radio queue overflow"
                                 : n % 3 == 0 ? "W [sim] heartbeat " + std::to_string(n) + ": radio queue high"
                                              : "I [sim] heartbeat " + std::to_string(n);
        const Bytes line = build_mgmt_frame(PKT_TYPE_LOG_MESSAGE, text);
        for (auto& [id, conn] : im.conns) send_all(conn.fd, line);
        im.next_log = now + log_interval;
      }
    }
    // Due answers, oldest first.
    std::stable_sort(im.scheduled.begin(), im.scheduled.end(),
                     [](const Scheduled& a, const Scheduled& b) { return a.at < b.at; });
    while (!im.scheduled.empty() && im.scheduled.front().at <= now) {
      Scheduled s = std::move(im.scheduled.front());
      im.scheduled.erase(im.scheduled.begin());
      deliver(s.conn, s.bytes, s.close, s.restart);
    }

    double wake_at = 1e300;
    if (!im.scheduled.empty()) wake_at = std::min(wake_at, im.scheduled.front().at);
    if (im.down) wake_at = std::min(wake_at, im.down_until);
    if (log_interval > 0 && im.next_log > 0) wake_at = std::min(wake_at, im.next_log);
    int timeout_ms = -1;
    if (wake_at < 1e299) {
      timeout_ms = static_cast<int>(std::ceil(std::max(0.0, wake_at - now) * 1000.0));
    }

    std::vector<pollfd>& fds = im.poll_fds;
    std::vector<uint64_t>& ids = im.poll_ids;
    fds.clear();
    ids.clear();
    fds.push_back({im.wake_fd, POLLIN, 0});
    if (im.listen_fd >= 0) fds.push_back({im.listen_fd, POLLIN, 0});
    const size_t first_conn = fds.size();
    for (auto& [id, conn] : im.conns) {
      fds.push_back({conn.fd, POLLIN, 0});
      ids.push_back(id);
    }
    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!::read(im.wake_fd, &v, sizeof v);
    }
    if (im.listen_fd >= 0 && (fds[1].revents & POLLIN)) {
      for (;;) {
        const int fd = ::accept4(im.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        im.conns[im.next_conn++].fd = fd;
        std::lock_guard<std::mutex> lock(mu_);
        ++accepted_;
        ++open_;
        cv_.notify_all();
      }
    }
    for (size_t i = first_conn; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const uint64_t id = ids[i - first_conn];
      auto it = im.conns.find(id);
      if (it == im.conns.end()) continue;
      char buf[4096];
      const ssize_t got = ::recv(it->second.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (got <= 0) {
        close_conn(id);
        continue;
      }
      it->second.buffer.append(buf, static_cast<size_t>(got));
      std::vector<Frame> frames = parse_mgmt_frames(it->second.buffer);
      for (const Frame& frame : frames) {
        // Only what this frame needs is read from the knobs: the loop keeps pace
        // with a client that streams thousands of frames.
        std::shared_ptr<const std::vector<Observer>> observers;
        bool close = false;
        bool silent = false;
        bool garbage = false;
        double delay = 0;
        {
          std::lock_guard<std::mutex> lock(mu_);
          received_.push_back(frame);
          state_.telemetry.set_rx_packets(state_.telemetry.rx_packets() + 1);
          cv_.notify_all();
          observers = observers_;
          close = knobs_.close_types.contains(frame.type);
          silent = knobs_.silent_types.contains(frame.type);
          garbage = knobs_.garbage_types.contains(frame.type);
          const auto d = knobs_.delays.find(frame.type);
          delay = d != knobs_.delays.end() ? d->second : knobs_.reply_delay;
        }
        for (const Observer& observe : *observers) observe(frame);
        if (close) {
          close_conn(id);
          break;
        }
        if (silent) continue;
        Reply reply;
        try {
          dispatch(frame, reply);
        } catch (const std::exception&) {
          continue;  // a faulty plug-in handler must not take the unit down
        }
        if (garbage) {
          for (Frame& f : reply.frames) f.payload = garbage_payload();
        }
        Bytes bytes;
        for (const Frame& f : reply.frames) bytes += build_mgmt_frame(f.type, f.payload);
        if (delay > 0) {
          im.scheduled.push_back({now_sec() + delay, id, std::move(bytes), reply.close_connection,
                                  reply.restart});
        } else {
          deliver(id, bytes, reply.close_connection, reply.restart);
        }
        if (!im.conns.count(id) || im.down) break;
      }
    }
  }
}

}  // namespace quox::sim
