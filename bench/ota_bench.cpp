// Flashing is stop-and-wait, so the tool's own cost per chunk adds straight to a
// unit's pace. Compares a 1 MiB flash (1024 chunks) against the simulator with a
// bare TCP ping-pong of the same frame sizes on the same loopback.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "quox/client.h"
#include "quox/frames.h"
#include "sim/sim_ota.h"

namespace {

constexpr size_t kImageSize = 1024 * 1024;

quox::Bytes image_of(size_t size) {
  // Raw bytes without an application tag: no model check, only the transfer.
  quox::Bytes image(size, '\0');
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return image;
}

void BM_Flash1MiB(benchmark::State& state) {
  quox::sim::UnitOptions options;
  quox::sim::SimUnit unit(options);
  unit.start();
  quox::sim::install_ota(unit, {.begin_status = std::nullopt,
                                .chunk_status = std::nullopt,
                                .chunk_status_offset = 0,
                                .finish_status = quox::OTA_REBOOTING,
                                .silent_stage = {},
                                .silent_offset = 0,
                                .drop_at_offset = std::nullopt,
                                .reboot_after_finish = false});
  quox::BridgeClient client("127.0.0.1", unit.port(), 1.5);
  client.connect();
  const quox::Bytes image = image_of(kImageSize);
  for (auto _ : state) {
    if (!client.flash_firmware(image)) state.SkipWithError("flash failed");
    // The simulator records every frame for tests; a run of a hundred flashes
    // would otherwise hold a hundred copies of the image.
    unit.clear_received();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
  client.close();
  unit.stop();
}
BENCHMARK(BM_Flash1MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int tcp_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool read_exact(int fd, char* buf, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, buf, n, 0);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const quox::Bytes& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

/// A unit reduced to blocking sockets: reads each frame (header first, then the
/// rest) and answers it with one status frame, FINISH with REBOOTING.
class BareUnit {
 public:
  BareUnit() {
    listener_ = tcp_socket();
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 || ::listen(listener_, 1) != 0) {
      throw std::runtime_error("bind");
    }
    socklen_t len = sizeof addr_;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr_), &len);
    server_ = std::thread([this] { serve(); });
  }
  ~BareUnit() {
    server_.join();
    ::close(listener_);
  }
  const sockaddr_in& address() const { return addr_; }
  int port() const { return ntohs(addr_.sin_port); }

 private:
  static quox::Bytes status_frame(int code) {
    quox::OtaStatusResponse status;
    status.set_status_code(static_cast<quox::OtaStatusCode>(code));
    status.set_bytes_written(512 * 1024);
    status.set_percent(50);
    return quox::build_mgmt_frame(quox::PKT_TYPE_OTA_STATUS, status.SerializeAsString());
  }

  void serve() {
    const quox::Bytes ok = status_frame(quox::OTA_OK);
    const quox::Bytes rebooting = status_frame(quox::OTA_REBOOTING);
    const int conn = ::accept(listener_, nullptr, nullptr);
    int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> buf(64 * 1024 + 8);
    for (;;) {
      if (!read_exact(conn, buf.data(), 4)) break;
      const size_t body = (static_cast<uint8_t>(buf[2]) << 8 | static_cast<uint8_t>(buf[3])) + 1;
      if (!read_exact(conn, buf.data() + 4, body)) break;
      const bool finish = static_cast<uint8_t>(buf[1]) == quox::PKT_TYPE_OTA_FINISH;
      if (!write_all(conn, finish ? rebooting : ok)) break;
    }
    ::close(conn);
  }

  int listener_ = -1;
  sockaddr_in addr_{};
  std::thread server_;
};

/// The same exchange as a flash (BEGIN, 1024 chunk frames, FINISH, each answered
/// by a status frame) with nothing but blocking sockets on both ends.
void BM_PingPong1MiB(benchmark::State& state) {
  BareUnit unit;
  quox::OtaBeginRequest begin;
  begin.set_total_size(kImageSize);
  const quox::Bytes begin_frame = quox::build_mgmt_frame(quox::PKT_TYPE_OTA_BEGIN, begin.SerializeAsString());
  const quox::Bytes chunk_frame = quox::build_mgmt_frame(quox::PKT_TYPE_OTA_CHUNK, quox::Bytes(6 + 1024, 'c'));
  const quox::Bytes finish_frame = quox::build_mgmt_frame(quox::PKT_TYPE_OTA_FINISH);
  const size_t exchanges = 2 + kImageSize / 1024;

  const int fd = tcp_socket();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&unit.address()), sizeof(sockaddr_in)) != 0) {
    state.SkipWithError("connect");
  }
  char header[4];
  std::vector<char> in(256);
  for (auto _ : state) {
    for (size_t i = 0; i < exchanges; ++i) {
      const quox::Bytes& frame = i == 0 ? begin_frame : i + 1 == exchanges ? finish_frame : chunk_frame;
      if (!write_all(fd, frame) || !read_exact(fd, header, 4) ||
          !read_exact(fd, in.data(), (static_cast<uint8_t>(header[2]) << 8 | static_cast<uint8_t>(header[3])) + 1)) {
        state.SkipWithError("exchange failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

/// The client's own share: the same flash against the bare unit above, so the
/// simulator's bookkeeping is out of the figure.
void BM_FlashBareUnit1MiB(benchmark::State& state) {
  BareUnit unit;
  quox::BridgeClient client("127.0.0.1", unit.port(), 1.5);
  client.connect();
  const quox::Bytes image = image_of(kImageSize);
  for (auto _ : state) {
    if (!client.flash_firmware(image)) state.SkipWithError("flash failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
  client.close();
}
BENCHMARK(BM_PingPong1MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FlashBareUnit1MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
