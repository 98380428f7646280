/*
 * Answers discovery probes for simulated units on a UDP socket served by one background thread.
 * start() checks the bind address, opens and binds the socket, records the bound port and opens a
 * wake pipe, then launches loop(). stop() writes to the pipe so that loop() returns, joins the
 * thread, then closes every descriptor. loop() receives each datagram with its destination address
 * and, under mu_, either counts it as ignored or records it as a probe. answer() then sends one
 * announce per configured unit back to the probe's source, followed by any extra datagrams.
 * announce_payload() and varied_units() build the unit descriptions.
 */
#include "sim_discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace quox::sim {

namespace {

std::string ip_text(in_addr a) {
  char buf[INET_ADDRSTRLEN] = {};
  // inet_ntop writes into the zeroed buffer, which INET_ADDRSTRLEN sizes for any dotted IPv4 text.
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

[[noreturn]] void fail(const std::string& what) {
  // The message ends with strerror(errno), so callers must leave errno describing the failure:
  // start() sets EINVAL for a bad address and restores the bind errno after close.
  throw std::runtime_error("discovery responder: " + what + ": " + std::strerror(errno));
}

bool is_probe(std::string_view datagram) {
  // One datagram may hold several frames. Any single search frame with a parsable payload and the
  // expected magic makes the datagram a probe; all other frames are skipped.
  FrameBuffer buffer(datagram);
  for (const Frame& frame : parse_mgmt_frames(buffer)) {
    if (frame.type != PKT_TYPE_DISC_SEARCH) continue;
    DiscoverySearchRequest request;
    if (request.ParseFromString(frame.payload) && request.magic() == DISC_MAGIC) return true;
  }
  return false;
}

}  // namespace

Bytes announce_payload(const AnnounceOptions& unit) {
  DiscoveryAnnounceResponse msg;
  msg.set_magic(unit.magic);
  // The numeric identity fields are cast to the message's enum types without range checks, so any
  // number passes through.
  msg.set_device_type(static_cast<DeviceModel>(unit.identity.device_model));
  msg.set_mac(unit.identity.mac);
  // An empty ip leaves the message's address field empty.
  msg.set_ip(unit.ip);
  msg.set_backbone_port(unit.backbone_port);
  msg.set_config_port(unit.config_port);
  msg.set_connected_peers(unit.connected_peers);
  msg.set_max_peers(unit.max_peers);
  msg.set_fw_version(unit.identity.firmware_version);
  msg.set_bridge_mode(static_cast<BridgeMode>(unit.identity.bridge_mode));
  msg.set_role(static_cast<ZigbeeRole>(unit.identity.role));
  msg.set_ota_device_id(unit.identity.ota_device_id);
  msg.set_proto_version(unit.identity.proto_version);
  msg.set_eui64(unit.identity.eui64);
  msg.set_ezsp_version(unit.identity.ezsp_version);
  msg.set_ip_mode(static_cast<IpAssignmentMode>(unit.ip_mode));
  msg.set_tls_enabled(unit.tls_enabled);
  msg.set_auth_required(unit.auth_required);
  msg.set_rawmac_enabled(unit.rawmac_enabled);
  msg.set_hostname(unit.identity.hostname);
  return msg.SerializeAsString();
}

std::vector<AnnounceOptions> varied_units(size_t count, const Bytes& first_ip) {
  // Each property cycles with its own period: model by i%2, role by i%3 (every third unit,
  // i=2,5,..., gets the recovery role), and firmware by i%4.
  static const int models[] = {DEVICE_MODEL_MG24, DEVICE_MODEL_MG26};
  static const int roles[] = {ROLE_COORDINATOR, ROLE_ROUTER, ROLE_RECOVERY};
  static const char* const firmware[] = {"1.2.0", "1.0.0", "1.0.1", "0.9.8"};
  std::vector<AnnounceOptions> units;
  for (size_t i = 0; i < count; ++i) {
    AnnounceOptions u;
    // The last two bytes of both the MAC and the EUI-64 hold i+1 split into high and low bytes, so
    // units 0..65534 get distinct addresses; for example, i=0 gives hi 0, n 1, and i=255 gives hi
    // 1, n 0.
    const auto n = static_cast<unsigned char>(i + 1);
    const auto hi = static_cast<unsigned char>((i + 1) >> 8);
    u.identity.mac = Bytes("\x02\x51\x55", 3) + static_cast<char>(0x10) + static_cast<char>(hi) + static_cast<char>(n);
    u.identity.eui64 = Bytes("\x00\x0B\x57\xFF\xFE\x51", 6) + static_cast<char>(hi) + static_cast<char>(n);
    u.identity.device_model = models[i % 2];
    u.identity.role = roles[i % 3];
    u.identity.bridge_mode = (i % 2) ? MODE_SERVER : MODE_CLIENT;
    u.identity.firmware_version = firmware[i % 4];
    u.identity.ota_device_id = ota_device_id_of(u.identity.device_model);
    u.identity.board_name = board_name_of(u.identity.device_model);
    u.identity.hostname = "quox-" + std::to_string(1000 + i);
    u.ip_mode = (i % 2) ? IP_MODE_STATIC : IP_MODE_DHCP;
    u.tls_enabled = i % 3 == 1;
    u.connected_peers = static_cast<uint32_t>(i % 3);
    if (first_ip.size() == 4) {
      // The four bytes are read as a big-endian number so that adding i carries into the higher
      // octets: a first address ending in .255 plus 1 ends in .0, with the third octet raised by
      // one.
      uint32_t base = (static_cast<uint32_t>(static_cast<unsigned char>(first_ip[0])) << 24) |
                      (static_cast<uint32_t>(static_cast<unsigned char>(first_ip[1])) << 16) |
                      (static_cast<uint32_t>(static_cast<unsigned char>(first_ip[2])) << 8) |
                      static_cast<uint32_t>(static_cast<unsigned char>(first_ip[3]));
      uint32_t a = base + static_cast<uint32_t>(i);
      u.ip = Bytes{static_cast<char>(a >> 24), static_cast<char>(a >> 16), static_cast<char>(a >> 8),
                   static_cast<char>(a)};
    }
    units.push_back(std::move(u));
  }
  return units;
}

DiscoveryResponder::DiscoveryResponder(ResponderOptions options) : options_(std::move(options)) {}

DiscoveryResponder::~DiscoveryResponder() { stop(); }

void DiscoveryResponder::start() {
  // A running responder is left as it is, so a second start() does nothing.
  if (thread_.joinable()) return;
  in_addr bind_addr{};
  if (inet_pton(AF_INET, options_.bind_address.c_str(), &bind_addr) != 1) {
    errno = EINVAL;
    fail("bad bind address " + options_.bind_address);
  }
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket");
  int one = 1;
  // Several responders (one per simulated LAN segment) may share the port.
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  // Many units answer each probe at once; room for their announces in flight.
  int buf = 1 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port 0 asks the system for a free port; getsockname below reads the chosen one back into
  // port_.
  sa.sin_port = htons(options_.port);
  sa.sin_addr = bind_addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int saved = errno;
    ::close(fd_);
    fd_ = -1;
    errno = saved;
    fail("bind " + options_.bind_address + ":" + std::to_string(options_.port));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd_);
    fd_ = -1;
    fail("pipe");
  }
  // The thread starts last, after fd_ and wake_ are valid, because loop() polls both.
  thread_ = std::thread([this] { loop(); });
}

void DiscoveryResponder::stop() {
  if (!thread_.joinable()) return;
  // The byte only makes the pipe readable; loop() returns on any event on it without reading it.
  char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  // Joining before closing ensures loop() never polls or reads a closed descriptor. The
  // descriptors are then reset and the thread is no longer joinable, so a later start() begins
  // from scratch.
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  fd_ = wake_[0] = wake_[1] = -1;
}

std::vector<ProbeRecord> DiscoveryResponder::probes() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so callers can read it while the thread keeps appending.
  return probes_;
}

bool DiscoveryResponder::wait_probes(size_t count, double timeout_sec) const {
  std::unique_lock lock(mu_);
  // The predicate is checked first, so a count already reached returns true at once. Otherwise it
  // waits up to timeout_sec for loop()'s notify_all and returns the predicate's final value.
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_sec), [&] { return probes_.size() >= count; });
}

size_t DiscoveryResponder::ignored() const {
  std::lock_guard lock(mu_);
  return ignored_;
}

void DiscoveryResponder::loop() {
  std::array<char, 2048> buf{};
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // There is no timeout: the thread sleeps until a datagram or the wake byte arrives. EINTR
    // restarts the wait; any other poll error ends the thread.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked first, so stop() wins even when datagrams are still waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;

    sockaddr_in from{};
    // Room for the IP_PKTINFO control message enabled in start(), which carries the address the
    // datagram was sent to.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // A datagram longer than the 2048-byte buffer is cut to the buffer's size before parsing.
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) continue;

    ProbeRecord probe{ip_text(from.sin_addr), ntohs(from.sin_port), {}};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        // If no packet-info message arrives, dest_ip stays empty.
        probe.dest_ip = ip_text(info.ipi_addr);
      }
    }
    size_t number = 0;
    {
      std::lock_guard lock(mu_);
      // Classification and counting happen under the same lock, so probes() and ignored() never
      // see a datagram half counted.
      if (!is_probe(std::string_view(buf.data(), static_cast<size_t>(n)))) {
        ++ignored_;
        continue;
      }
      probes_.push_back(probe);
      // number is this probe's 1-based position, which answer() uses for stamping.
      number = probes_.size();
    }
    answer(probe, number);
    // Waiters are notified only after the answer for this probe has been sent.
    cv_.notify_all();
  }
}

void DiscoveryResponder::answer(const ProbeRecord& probe, size_t probe_number) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(probe.source_port);
  inet_pton(AF_INET, probe.source_ip.c_str(), &to.sin_addr);
  auto send = [&](const Bytes& datagram) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  Bytes batch;
  // Each unit is copied, so stamping connected_peers changes only this answer and leaves options_
  // untouched.
  for (AnnounceOptions unit : options_.units) {
    if (options_.stamp_probe_count) unit.connected_peers = static_cast<uint32_t>(probe_number);
    Bytes frame = build_mgmt_frame(PKT_TYPE_DISC_ANNOUNCE, announce_payload(unit));
    if (options_.one_datagram)
      batch += frame;
    else
      send(frame);
  }
  // With one_datagram all frames travel together, and with no units nothing is sent; the extra
  // datagrams still follow for every probe.
  if (options_.one_datagram && !batch.empty()) send(batch);
  for (const Bytes& datagram : options_.extra_datagrams) send(datagram);
}

}  // namespace quox::sim
