// Browser shell against clients without the token: a header flood, idle and slow
// connections, open event streams, malformed requests and the connection limits.
// Everything runs on 127.0.0.1 (the limits tests also label socketpair clients with
// other loopback addresses; those carry no traffic at all). Timed checks only show the fault
// they guard against, with room for a busy machine: the old server held the user
// for 13-60 s and kept 110 MB per flood.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/shells/http/http_shell.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quox_app::HttpShell;
using quox_app::HttpShellOptions;
using quox_app::Json;

namespace {

// The sanitizers' shadow memory makes the program's own size meaningless.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// -- Raw connections ---------------------------------------------------------

/// A client socket to 127.0.0.1:port, or to nothing (-1).
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  static Socket to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
    return Socket(fd);
  }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Socket() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  bool send(std::string_view data) const {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  /// Reads what arrives until `done` says so, the peer closes or `limit` passes.
  /// Returns false only when the peer closed (or reset) the connection.
  bool read(std::string& into, std::chrono::milliseconds limit,
            const std::function<bool(const std::string&)>& done = nullptr) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (done && done(into)) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return true;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      into.append(buf, static_cast<std::size_t>(n));
    }
  }

  /// True when the peer has closed the connection within `limit` (what it sent
  /// before is read and dropped).
  bool closed_within(std::chrono::milliseconds limit) const {
    std::string ignored;
    return !read(ignored, limit);
  }

 private:
  int fd_ = -1;
};

std::string request_head(int port, const std::string& target, const std::string& more = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + more + "\r\n";
}

/// An event stream opened with the token in the address, once its first line is in.
Socket open_event_stream(int port, const std::string& token) {
  Socket s = Socket::to(port);
  if (!s.ok() || !s.send(request_head(port, "/api/events?token=" + token))) return Socket();
  std::string got;
  s.read(got, 20s, [](const std::string& text) { return text.find("retry:") != std::string::npos; });
  return got.find("retry:") != std::string::npos ? std::move(s) : Socket();
}

/// The real user's call; its time to answer, or nothing when it failed.
std::optional<std::chrono::milliseconds> timed_call(int port, const std::string& token, const std::string& op) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(60, 0);
  c.set_read_timeout(60, 0);
  const auto start = Clock::now();
  auto res = c.Post("/api/call", {{"X-Quox-Token", token}}, Json{{"op", op}, {"args", Json::array()}}.dump(),
                    "application/json");
  if (!res || res->status != 200) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

/// Sends one request of a million header lines; returns the server's first line,
/// or "closed" when it closed before the request was even sent.
std::string header_flood(int port) {
  Socket s = Socket::to(port);
  if (!s.ok()) return "no connection";
  std::string chunk;
  for (int i = 0; i < 10000; ++i) chunk += "X-Flood: 0123456789\r\n";
  bool sent = s.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
  for (int i = 0; sent && i < 100; ++i) sent = s.send(chunk);  // 1,000,000 lines
  if (sent) sent = s.send("\r\n");
  std::string answer;
  s.read(answer, 30s, [](const std::string& text) { return text.find("\r\n") != std::string::npos; });
  if (!answer.empty()) return answer.substr(0, answer.find("\r\n"));
  return sent ? "no answer" : "closed";
}

// -- quox-config --serve as a child ------------------------------------------

class ServeChild {
 public:
  ServeChild() {
    home_ = fs::temp_directory_path() / ("quox-limits-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::vector<std::string> args = {QUOX_CONFIG_BIN, "--serve", "--bind", "127.0.0.1:0", "--settings",
                                           (home_ / "settings.json").string()};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / "config").string()};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0) env_text.push_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = Socket(out[0]);
    if (rc != 0) throw std::runtime_error("cannot start quox-config");
    std::string line;
    out_.read(line, 20s, [](const std::string& text) { return text.find('\n') != std::string::npos; });
    const auto at = line.find("http://127.0.0.1:");
    if (at == std::string::npos) {
      end();
      throw std::runtime_error("no URL printed: " + line);
    }
    const std::string url = line.substr(at, line.find('\n', at) - at);
    port_ = std::stoi(url.substr(17));
    token_ = url.substr(url.find("?token=") + 7);
  }
  ~ServeChild() { end(); }

  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  int port() const { return port_; }
  const std::string& token() const { return token_; }

  /// Resident memory in kB, from /proc.
  long rss_kb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "VmRSS:") {
        long kb = 0;
        status >> kb;
        return kb;
      }
      status.ignore(1 << 20, '\n');
    }
    return -1;
  }
  long threads() const {
    std::error_code ec;
    long n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

 private:
  fs::path home_;
  pid_t pid_ = -1;
  Socket out_;
  int port_ = 0;
  std::string token_;
};

}  // namespace

TEST(HttpLimits, HeaderFloodLeavesResidentMemoryAsItWas) {
  ServeChild serve;
  ASSERT_TRUE(timed_call(serve.port(), serve.token(), "get_app_info"));
  std::this_thread::sleep_for(300ms);
  const long idle = serve.rss_kb();
  const long idle_threads = serve.threads();
  ASSERT_GT(idle, 0);

  const std::string answer = header_flood(serve.port());
  // Either the refusal arrives or the server closed while the flood went on.
  EXPECT_TRUE(answer.rfind("HTTP/1.1 431", 0) == 0 || answer == "closed") << answer;
  const long after_one = serve.rss_kb();

  std::vector<std::thread> floods;
  std::atomic<int> refused{0};
  for (int i = 0; i < 8; ++i) {
    floods.emplace_back([&] {
      const std::string a = header_flood(serve.port());
      if (a.rfind("HTTP/1.1 431", 0) == 0 || a == "closed") ++refused;
    });
  }
  for (auto& t : floods) t.join();
  EXPECT_EQ(refused.load(), 8);
  const long after_eight = serve.rss_kb();
  std::cout << "resident memory: idle " << idle << " kB, after one flood " << after_one << " kB, after eight "
            << after_eight << " kB; threads idle " << idle_threads << "\n";
  EXPECT_LE(after_one - idle, 4 * 1024);
  EXPECT_LE(after_eight - idle, 4 * 1024);
  ASSERT_TRUE(timed_call(serve.port(), serve.token(), "get_app_info"));
  if (!kSanitized) {
    // The program stays small: no GTK or WebKit, one loop thread, no idle workers.
    EXPECT_LE(idle, 15 * 1024);
    EXPECT_LE(idle_threads, 8);
  }
}

TEST(HttpLimits, IdleSlowAndStreamingClientsLeaveTheUserAnswered) {
  ServeChild serve;
  const int port = serve.port();
  std::vector<Socket> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(Socket::to(port));
  std::vector<Socket> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(Socket::to(port));
    slow.back().send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
  }
  const auto slow_opened = Clock::now();
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    // A header line every 2 s on each slow connection, for longer than the
    // request deadline.
    while (!stop && Clock::now() - slow_opened < 20s) {
      for (auto& s : slow) s.send("X-Slow: 1\r\n");
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<Socket> streams;
  for (int i = 0; i < 64; ++i) streams.push_back(open_event_stream(port, serve.token()));
  int open_streams = 0;
  for (auto& s : streams) open_streams += s.ok() ? 1 : 0;
  EXPECT_EQ(open_streams, 64);

  const auto took = timed_call(port, serve.token(), "get_app_info");
  ASSERT_TRUE(took);
  std::cout << "the user's call was answered in " << took->count() << " ms\n";
  EXPECT_LT(took->count(), 5000);

  // The slow ones are closed while they still drip, the idle ones too.
  int slow_closed = 0;
  for (auto& s : slow) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(slow_opened + 20s - Clock::now());
    slow_closed += s.closed_within(std::max(left, std::chrono::milliseconds(100))) ? 1 : 0;
  }
  stop = true;
  drip.join();
  EXPECT_EQ(slow_closed, 40);
  int idle_closed = 0;
  for (auto& s : idle) idle_closed += s.closed_within(100ms) ? 1 : 0;
  EXPECT_EQ(idle_closed, 200);
  // The streams stay, and the user is still answered.
  int streams_closed = 0;
  for (auto& s : streams) streams_closed += s.ok() && s.closed_within(10ms) ? 1 : 0;
  EXPECT_EQ(streams_closed, 0);
  EXPECT_TRUE(timed_call(port, serve.token(), "get_app_info"));
}

namespace {

class HttpLimitsShell : public ::testing::Test {
 protected:
  void start(HttpShellOptions options) {
    web_ = fs::temp_directory_path() / ("quox-limits-web-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(web_);
    std::ofstream(web_ / "index.html") << "<!doctype html><title>QUOX Config</title>";
    options.bind_host = "127.0.0.1";
    options.port = 0;
    options.web_root = web_;
    shell_ = std::make_unique<HttpShell>(options, [](const std::string& op, const Json& args) {
      return Json{{"success", true}, {"op", op}, {"args", args}};
    });
    port_ = shell_->start();
  }
  void TearDown() override {
    if (shell_) shell_->stop();
    std::error_code ec;
    fs::remove_all(web_, ec);
  }

  /// A client at `address` through a socketpair (no traffic leaves this process).
  Socket client_at(const std::string& address) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Socket();
    try {
      shell_->serve_socket(fds[0], address);
    } catch (const quox_app::ShellError&) {
      // Refused: the shell closed its end already.
    }
    return Socket(fds[1]);
  }
  Socket stream_at(const std::string& address) {
    Socket s = client_at(address);
    s.send(request_head(port_, "/api/events?token=" + shell_->token()));
    std::string got;
    s.read(got, 10s, [](const std::string& text) { return text.find("retry:") != std::string::npos; });
    return got.find("retry:") != std::string::npos ? std::move(s) : Socket();
  }
  bool wait_for_connections(std::size_t n) {
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      if (shell_->connection_count() == n) return true;
    }
    return shell_->connection_count() == n;
  }

  fs::path web_;
  std::unique_ptr<HttpShell> shell_;
  int port_ = 0;
};

}  // namespace

TEST_F(HttpLimitsShell, ConnectionsWithoutTheTokenGoOldestFirstBeyondTheirLimits) {
  HttpShellOptions options;
  options.max_unauthenticated_per_address = 3;
  options.max_unauthenticated = 5;
  options.request_timeout = 60s;  // only the limits close connections here
  start(options);

  // From one address: the newest three stay, the older ones are closed.
  std::vector<Socket> local;
  for (int i = 0; i < 8; ++i) local.push_back(Socket::to(port_));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(local[i].closed_within(5s)) << i;
  for (int i = 5; i < 8; ++i) EXPECT_FALSE(local[i].closed_within(100ms)) << i;
  EXPECT_TRUE(wait_for_connections(3));

  // From many addresses: five in all, the oldest go first.
  std::vector<Socket> others;
  for (int i = 1; i <= 4; ++i) others.push_back(client_at("127.0.0." + std::to_string(10 + i)));
  EXPECT_TRUE(wait_for_connections(5));
  for (int i = 5; i < 7; ++i) EXPECT_TRUE(local[i].closed_within(5s)) << i;
  EXPECT_FALSE(local[7].closed_within(100ms));
  for (auto& s : others) EXPECT_FALSE(s.closed_within(100ms));

  // A client that sends its request at once is served all the same.
  httplib::Client c("127.0.0.1", port_);
  auto res = c.Post("/api/call", {{"X-Quox-Token", shell_->token()}}, R"({"op":"echo","args":[]})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(HttpLimitsShell, ConnectionsAreLimitedPerAddressAndInTotal) {
  HttpShellOptions options;
  options.max_connections_per_address = 4;
  options.max_connections = 6;
  start(options);

  // Authenticated streams count too: a fifth connection from 127.0.0.1 is closed
  // at once, whatever it would send.
  std::vector<Socket> streams;
  for (int i = 0; i < 4; ++i) streams.push_back(open_event_stream(port_, shell_->token()));
  for (auto& s : streams) ASSERT_TRUE(s.ok());
  Socket fifth = Socket::to(port_);
  fifth.send(request_head(port_, "/api/events?token=" + shell_->token()));
  EXPECT_TRUE(fifth.closed_within(5s));
  // Another address still gets in, up to the total.
  Socket other1 = stream_at("127.0.0.20");
  Socket other2 = stream_at("127.0.0.21");
  EXPECT_TRUE(other1.ok());
  EXPECT_TRUE(other2.ok());
  EXPECT_TRUE(wait_for_connections(6));
  Socket seventh = client_at("127.0.0.22");
  seventh.send(request_head(port_, "/api/events?token=" + shell_->token()));
  EXPECT_TRUE(seventh.closed_within(5s));
  EXPECT_EQ(shell_->subscriber_count(), 6u);

  // A closed stream frees its place.
  streams.pop_back();
  EXPECT_TRUE(wait_for_connections(5));
  EXPECT_TRUE(open_event_stream(port_, shell_->token()).ok());
}

TEST_F(HttpLimitsShell, MalformedOrUnfinishedRequestsHoldNothingLong) {
  HttpShellOptions options;
  options.request_timeout = 2s;
  start(options);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_);
  const std::vector<std::string> requests = {
      // A bare LF ends a header line.
      "GET / HTTP/1.1\r\n" + host + "\nX-A: b\r\n\r\n",
      "GET / HTTP/1.1\n" + host + "\nX-A: b\n\n",
      // CRLFCRLF inside what was meant as one header section.
      "GET / HTTP/1.1\r\n" + host + "\r\nX-A: b\r\n\r\nX-B: c\r\n\r\n",
      "POST /api/call HTTP/1.1\r\n" + host + "\r\nContent-Length: 100\r\n\r\nX-B: c\r\n\r\n",
      // Never finished.
      "GET / HTTP/1.1\r\n" + host + "\r\nX-A: b\r",
      "GET / HTTP/1.1\r\n" + host + "\r\nX-A: b\r\n",
      "GET / HT",
      "",
  };
  std::vector<Socket> sockets;
  for (const auto& r : requests) {
    sockets.push_back(Socket::to(port_));
    sockets.back().send(r);
  }
  const auto opened = Clock::now();
  // Meanwhile the user is answered.
  const auto took = timed_call(port_, shell_->token(), "echo");
  ASSERT_TRUE(took);
  EXPECT_LT(took->count(), 5000);
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(opened + 10s - Clock::now());
    EXPECT_TRUE(sockets[i].closed_within(std::max(left, std::chrono::milliseconds(100)))) << requests[i];
  }
  EXPECT_TRUE(wait_for_connections(0));
}
