#include "app/shells/http/http_shell.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "app/host/json_text.h"
#include "app/host/log.h"
#include "app/host/operations.h"
#include "app/host/page_message.h"
#include "app/host/host.h"
#include "app/shells/entry.h"
#include "app/shells/platform/clipboard.h"

namespace quox_app {
namespace {

const Logger logger("http_shell");

constexpr const char* TOKEN_HEADER = "X-Quox-Token";
constexpr const char* TOKEN_COOKIE = "quox_token";
// Pages that stop reading must not make the host hoard their events.
constexpr std::size_t MAX_QUEUED_EVENTS = 4096;
// A comment line on an idle stream lets a gone browser be noticed by the failed write.
constexpr auto KEEP_ALIVE_INTERVAL = std::chrono::seconds(15);
// What one connection may hold while it reads a request: the request line, the
// headers and the read buffer share it, so it bounds their size (and with it
// their number); a request that does not fit is answered 431 and closed.
constexpr std::size_t CONNECTION_MEMORY = 64 * 1024;
// Far more than any browser sends (about 20); checked once the headers are in.
constexpr std::size_t MAX_HEADER_COUNT = 100;
// An authenticated connection with no request on its way is closed after this
// long without traffic (a browser simply opens another one).
constexpr unsigned IDLE_TIMEOUT_SECONDS = 60;
// How often the deadlines are checked, and so how late a connection may close.
constexpr auto DEADLINE_CHECK_INTERVAL = std::chrono::milliseconds(200);
// A worker thread with nothing to do for this long ends.
constexpr auto WORKER_IDLE_TIMEOUT = std::chrono::seconds(30);

std::string make_token() {
  unsigned char raw[32];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ShellError(std::string("Cannot make an access token: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * sizeof raw);
  for (unsigned char b : raw) {
    token.push_back(digits[b >> 4]);
    token.push_back(digits[b & 15]);
  }
  return token;
}

/// Compares without an early exit, so the time taken tells nothing about the token.
bool same_secret(const std::string& given, const std::string& secret) {
  if (given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  }
  return diff == 0;
}

std::string cookie_value(const std::string& header, const std::string& name) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    std::size_t first = part.find_first_not_of(' ');
    if (first != std::string::npos) part.erase(0, first);
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
    pos = end + 1;
  }
  return {};
}

std::string percent_decode(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

/// The uploaded file's name reduced to a plain last path component, so that it
/// can neither leave the upload directory nor surprise the page that shows it.
std::string safe_file_name(const std::string& raw) {
  std::string name = raw;
  std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  std::string out;
  for (char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '-' || c == '_' || c == '+';
    out.push_back(keep ? c : '_');
  }
  // Cut to the last 120 characters first (the extension is at the end), then drop
  // leading dots, so the stored file is never hidden.
  if (out.size() > 120) out.erase(0, out.size() - 120);
  std::size_t first = out.find_first_not_of('.');
  out.erase(0, first == std::string::npos ? out.size() : first);
  return out.empty() ? std::string("firmware.gbl") : out;
}

bool is_ipv4_literal(const std::string& text) {
  in_addr addr{};
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

std::string event_text(const HookEvent& event) {
  Json body = Json::object();
  body["hook"] = event.hook;
  body["payload"] = event.payload;
  return body.dump(-1, ' ', true);
}

}  // namespace

// ---------------------------------------------------------------------------
// Free helpers

std::optional<std::string> parse_bind_address(const std::string& text, HttpShellOptions& options) {
  std::string host = options.bind_host;
  std::string port_text;
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      port_text = text;
    } else {
      host = text;
    }
  } else {
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (host.empty()) host = options.bind_host;
  }
  if (host == "localhost") host = "127.0.0.1";
  if (!is_ipv4_literal(host)) return "Bind address must be an IPv4 address: " + text;
  int port = options.port;
  if (!port_text.empty()) {
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return "Bind port must be a number from 0 to 65535: " + text;
    }
    port = std::stoi(port_text);
    if (port > 65535) return "Bind port must be a number from 0 to 65535: " + text;
  }
  options.bind_host = host;
  options.port = port;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The shell

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point NO_DEADLINE = Clock::time_point::max();

/// Runs jobs on at most `max_threads` threads, each started when a job finds no
/// idle one and ended after a while without work, so an idle shell holds none.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned max_threads) : max_threads_(std::max(1u, max_threads)) {}
  ~WorkerPool() { close(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues `job`; false once the pool is closed. Jobs must not throw.
  bool submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    join_finished();
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back();
      auto self = std::prev(threads_.end());
      // The thread takes the lock before it looks at `self`, so this assignment
      // happens first.
      *self = std::thread([this, self] { run(self); });
    }
    wake_.notify_one();
    return true;
  }

  /// Runs the queued jobs, waits for the running ones and joins every thread.
  /// Must not be called from a job.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    wake_.notify_all();
    done_.wait(lock, [&] { return threads_.empty(); });
    join_finished();
  }

 private:
  void run(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!jobs_.empty()) {
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        continue;
      }
      if (closed_) break;
      ++idle_;
      const bool woken = wake_.wait_for(lock, WORKER_IDLE_TIMEOUT, [&] { return closed_ || !jobs_.empty(); });
      --idle_;
      if (!woken) break;
    }
    finished_.splice(finished_.end(), threads_, self);
    done_.notify_all();
  }

  // A finished thread has left the lock for good, so joining it here cannot wait on us.
  void join_finished() {
    for (auto& thread : finished_) thread.join();
    finished_.clear();
  }

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::list<std::thread> finished_;
  std::size_t idle_ = 0;
  bool closed_ = false;
};

/// One open event stream.
struct Subscriber {
  std::deque<std::string> queue;  // event texts, oldest first
  std::string out;                // taken from the queue, not yet written
  MHD_Connection* connection = nullptr;
  int fd = -1;                    // its socket, watched for the browser leaving
  bool started = false;           // the retry line has been written
  bool gone = false;              // the browser has closed its end
  bool suspended = false;         // waits for an event; only then may it be resumed
  bool keep_alive_due = false;
  bool closed = false;
};

/// One client connection (libmicrohttpd's socket context).
struct Conn {
  int fd = -1;
  std::string address;
  Clock::time_point deadline = NO_DEADLINE;
  bool trusted = false;  // has sent a request with the token
  bool closing = false;  // shut down here; the loop closes it at its next turn
  std::list<Conn*>::iterator untrusted_pos;
  bool in_untrusted = false;
};

/// One request with a body (libmicrohttpd's request context).
struct Request {
  enum class Kind { Call, Upload } kind = Kind::Call;
  std::string body;
  std::string file_name;
  bool json = false;       // sent as application/json
  bool too_large = false;  // the body went past the cap and is being discarded
  bool running = false;    // handed to a worker; the connection is suspended
  bool ready = false;      // the worker's answer is in
  unsigned status = 0;
  std::string answer;
};

std::string address_text(const sockaddr* addr) {
  if (addr == nullptr) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

const char* content_type_for(const std::filesystem::path& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"}};
  const std::string ext = path.extension().string();
  for (const auto& [suffix, type] : types) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

}  // namespace

struct HttpShell::Impl {
  HttpShellOptions options;
  Invoke invoke;
  std::string token = make_token();
  // What the cookie carries: it opens the page's files and its event stream only.
  // Browsers send a host's cookies to every port of it, so the cookie must not be
  // the token that acts on units.
  std::string page_secret = make_token();
  MHD_Daemon* daemon = nullptr;
  std::unique_ptr<WorkerPool> pool;
  std::thread timer;
  int bound_port = 0;

  mutable std::mutex mutex;  // guards everything below
  std::condition_variable timer_wake;
  std::condition_variable resumed;
  std::list<std::shared_ptr<Subscriber>> subscribers;
  std::unordered_set<Conn*> conns;
  std::list<Conn*> untrusted;  // connections without the token yet, oldest first
  unsigned resumes_in_flight = 0;
  bool started = false;
  bool stopping = false;
  bool timer_stop = false;
  std::function<void()> page_loaded;
  std::vector<std::function<void()>> closed_handlers;
  std::filesystem::path upload_dir;
  unsigned upload_count = 0;

  // Set on a worker thread while it runs the page-loaded handler or the file
  // dialog's operation for one upload; tagged with the shell they belong to.
  static thread_local Impl* t_owner;
  static thread_local Subscriber* t_target;
  static thread_local const std::string* t_upload;

  std::string authority() const {
    std::string host = options.bind_host == "0.0.0.0" ? std::string("127.0.0.1") : options.bind_host;
    return host + ":" + std::to_string(bound_port);
  }

  /// DNS rebinding guard: a browser sends the name it resolved in Host, so only the
  /// address we serve is accepted. Listening on every interface, any IPv4 literal
  /// with our port is fine: no name lookup is involved.
  bool host_allowed(const std::string& host) const {
    if (host == authority()) return true;
    if (options.bind_host != "0.0.0.0") return false;
    std::string suffix = ":" + std::to_string(bound_port);
    if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
    }
    return is_ipv4_literal(host.substr(0, host.size() - suffix.size()));
  }

  // -- Event streams ---------------------------------------------------------

  void enqueue(Subscriber& sub, std::string text) {
    if (sub.queue.size() >= MAX_QUEUED_EVENTS) sub.queue.pop_front();
    sub.queue.push_back(std::move(text));
  }

  /// Takes a waiting stream out of its wait; the caller holds the lock and then
  /// calls resume() without it.
  void wake_locked(Subscriber& sub, std::vector<MHD_Connection*>& out) {
    if (!sub.suspended) return;
    sub.suspended = false;
    out.push_back(sub.connection);
    ++resumes_in_flight;
  }

  void resume(const std::vector<MHD_Connection*>& connections) {
    if (connections.empty()) return;
    for (MHD_Connection* c : connections) MHD_resume_connection(c);
    std::lock_guard lock(mutex);
    resumes_in_flight -= static_cast<unsigned>(connections.size());
    if (resumes_in_flight == 0) resumed.notify_all();
  }

  void publish(const HookEvent& event, Subscriber* only) {
    std::string text = event_text(event);
    std::vector<MHD_Connection*> wake;
    {
      std::lock_guard lock(mutex);
      auto deliver = [&](Subscriber& sub) {
        if (sub.closed) return;
        enqueue(sub, text);
        wake_locked(sub, wake);
      };
      if (only != nullptr) {
        deliver(*only);
      } else {
        for (auto& sub : subscribers) deliver(*sub);
      }
    }
    resume(wake);
  }

  struct EventStream {
    Impl* shell;
    std::shared_ptr<Subscriber> sub;
  };

  /// Writes what the stream has; with nothing to write the connection waits,
  /// suspended, until publish() or the keep-alive timer resumes it.
  static ssize_t read_events(void* cls, uint64_t, char* buf, size_t max) {
    auto* stream = static_cast<EventStream*>(cls);
    Impl& d = *stream->shell;
    Subscriber& sub = *stream->sub;
    std::lock_guard lock(d.mutex);
    if (!sub.started) {
      sub.started = true;
      sub.out = "retry: 1000\n\n";
    }
    if (sub.out.empty()) {
      while (!sub.queue.empty()) {
        sub.out += "data: " + sub.queue.front() + "\n\n";
        sub.queue.pop_front();
      }
    }
    if (sub.gone) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (sub.out.empty() && sub.keep_alive_due) sub.out = ": keep-alive\n\n";
    sub.keep_alive_due = false;
    if (sub.out.empty()) {
      if (d.stopping) return MHD_CONTENT_READER_END_OF_STREAM;
      // Under the lock, so that whoever sees `suspended` resumes a connection that
      // is suspended already.
      sub.suspended = true;
      MHD_suspend_connection(sub.connection);
      return 0;
    }
    const std::size_t n = std::min(max, sub.out.size());
    std::memcpy(buf, sub.out.data(), n);
    sub.out.erase(0, n);
    return static_cast<ssize_t>(n);
  }

  static void free_events(void* cls) {
    auto* stream = static_cast<EventStream*>(cls);
    {
      std::lock_guard lock(stream->shell->mutex);
      stream->sub->closed = true;
      stream->shell->subscribers.remove(stream->sub);
    }
    delete stream;
  }

  // -- Connections and their limits -----------------------------------------

  /// Closes a connection from outside the loop: shutting the socket makes the loop
  /// read its end and close it. The descriptor stays ours until the loop reports
  /// the connection closed, which needs this lock.
  void close_locked(Conn& conn, const char* why) {
    if (conn.closing) return;
    conn.closing = true;
    if (conn.in_untrusted) {
      untrusted.erase(conn.untrusted_pos);
      conn.in_untrusted = false;
    }
    logger.debug("Closed a connection from %s: %s", conn.address, why);
    if (conn.fd >= 0) ::shutdown(conn.fd, SHUT_RDWR);
  }

  void trust_locked(Conn& conn) {
    conn.trusted = true;
    if (conn.in_untrusted) {
      untrusted.erase(conn.untrusted_pos);
      conn.in_untrusted = false;
    }
  }

  static Conn* conn_of(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Conn*>(info->socket_context) : nullptr;
  }

  void set_deadline(MHD_Connection* c, Clock::time_point deadline) {
    Conn* conn = conn_of(c);
    if (conn == nullptr) return;
    std::lock_guard lock(mutex);
    conn->deadline = deadline;
  }

  static void on_connection(void* cls, MHD_Connection* c, void** context, MHD_ConnectionNotificationCode code) {
    Impl& d = *static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* conn = new Conn;
      if (const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) conn->fd = info->connect_fd;
      if (const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
        conn->address = address_text(info->client_addr);
      }
      *context = conn;
      d.connection_started(*conn);
    } else if (auto* conn = static_cast<Conn*>(*context)) {
      {
        std::lock_guard lock(d.mutex);
        if (conn->in_untrusted) d.untrusted.erase(conn->untrusted_pos);
        d.conns.erase(conn);
      }
      delete conn;
      *context = nullptr;
    }
  }

  /// A new connection has until the deadline to show the token. Beyond the number
  /// of such connections allowed, from its address or in all, the oldest goes: a
  /// flood cannot keep out a client that sends its request at once.
  void connection_started(Conn& conn) {
    std::lock_guard lock(mutex);
    conn.deadline = Clock::now() + options.request_timeout;
    conns.insert(&conn);
    conn.untrusted_pos = untrusted.insert(untrusted.end(), &conn);
    conn.in_untrusted = true;
    std::size_t same = 0;
    for (Conn* other : untrusted) same += other->address == conn.address ? 1 : 0;
    if (same > options.max_unauthenticated_per_address) {
      for (Conn* other : untrusted) {
        if (other->address == conn.address) {
          close_locked(*other, "too many connections without the token from this address");
          break;
        }
      }
    }
    if (untrusted.size() > options.max_unauthenticated) {
      close_locked(*untrusted.front(), "too many connections without the token");
    }
  }

  /// A later request on an authenticated connection starts its own deadline.
  static void* on_uri(void* cls, const char*, MHD_Connection* c) {
    Impl& d = *static_cast<Impl*>(cls);
    if (Conn* conn = conn_of(c)) {
      std::lock_guard lock(d.mutex);
      if (conn->trusted && conn->deadline == NO_DEADLINE) conn->deadline = Clock::now() + d.options.request_timeout;
    }
    return nullptr;
  }

  static void on_completed(void* cls, MHD_Connection* c, void** context, MHD_RequestTerminationCode) {
    delete static_cast<Request*>(*context);
    *context = nullptr;
    Impl& d = *static_cast<Impl*>(cls);
    if (Conn* conn = conn_of(c)) {
      std::lock_guard lock(d.mutex);
      if (conn->trusted) conn->deadline = NO_DEADLINE;
    }
  }

  /// Checks the deadlines, ends the streams whose browser has left and keeps the
  /// others alive, until stopped.
  void run_timer() {
    std::unique_lock lock(mutex);
    auto next_keep_alive = Clock::now() + KEEP_ALIVE_INTERVAL;
    std::vector<pollfd> watched;
    std::vector<Subscriber*> watched_subs;
    while (!timer_stop) {
      timer_wake.wait_for(lock, DEADLINE_CHECK_INTERVAL);
      if (timer_stop) break;
      const auto now = Clock::now();
      for (Conn* conn : conns) {
        if (!conn->closing && conn->deadline <= now) close_locked(*conn, "request not complete in time");
      }
      std::vector<MHD_Connection*> wake;
      // The loop does not watch a waiting stream's socket: a reloaded or closed
      // page would hold its connection until the next keep-alive write. A socket
      // of a suspended connection stays open, so looking at it here is safe.
      watched.clear();
      watched_subs.clear();
      for (auto& sub : subscribers) {
        if (sub->suspended && sub->fd >= 0) {
          watched.push_back(pollfd{sub->fd, POLLRDHUP, 0});
          watched_subs.push_back(sub.get());
        }
      }
      if (!watched.empty() && ::poll(watched.data(), watched.size(), 0) > 0) {
        for (std::size_t i = 0; i < watched.size(); ++i) {
          if ((watched[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            watched_subs[i]->gone = true;
            wake_locked(*watched_subs[i], wake);
          }
        }
      }
      if (now >= next_keep_alive) {
        next_keep_alive = now + KEEP_ALIVE_INTERVAL;
        for (auto& sub : subscribers) {
          sub->keep_alive_due = true;
          wake_locked(*sub, wake);
        }
      }
      if (!wake.empty()) {
        lock.unlock();
        resume(wake);
        lock.lock();
      }
    }
  }

  static void log_mhd(void* cls, const char* format, va_list args) {
    Impl& d = *static_cast<Impl*>(cls);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    for (const std::string* secret : {&d.token, &d.page_secret}) {
      for (std::size_t at = message.find(*secret); at != std::string::npos; at = message.find(*secret)) {
        message.replace(at, secret->size(), "(secret)");
      }
    }
    logger.debug("HTTP server: %s", message);
  }

  // -- Answers ---------------------------------------------------------------

  static void add_security_headers(MHD_Response* res) {
    MHD_add_response_header(res, "X-Frame-Options", "DENY");
    MHD_add_response_header(res, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(res, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(res, "Cross-Origin-Opener-Policy", "same-origin");
    MHD_add_response_header(res, "Cross-Origin-Resource-Policy", "same-origin");
    MHD_add_response_header(res, "Cache-Control", "no-store");
    // Scripts and styles only from this origin, never inline; the page talks to
    // nobody else.
    MHD_add_response_header(
        res, "Content-Security-Policy",
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
        "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
        "frame-ancestors 'none'");
  }

  static MHD_Result send(MHD_Connection* c, MHD_Response* res, unsigned status, const char* type, bool close,
                         const std::string& cookie = {}) {
    if (res == nullptr) return MHD_NO;
    add_security_headers(res);
    if (type != nullptr) MHD_add_response_header(res, "Content-Type", type);
    if (close) MHD_add_response_header(res, "Connection", "close");
    if (!cookie.empty()) MHD_add_response_header(res, "Set-Cookie", cookie.c_str());
    const MHD_Result ret = MHD_queue_response(c, status, res);
    MHD_destroy_response(res);
    return ret;
  }

  static MHD_Result send_text(MHD_Connection* c, unsigned status, const std::string& body, const char* type,
                              bool close = false) {
    return send(c, MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY),
                status, type, close);
  }

  /// A refusal: the connection closes after it, so nothing it sent on is read.
  static MHD_Result refuse(MHD_Connection* c, unsigned status, const char* text) {
    return send_text(c, status, text, "text/plain; charset=utf-8", /*close=*/true);
  }

  static MHD_Result send_json(MHD_Connection* c, unsigned status, const Json& value, bool close = false) {
    return send_text(c, status, value.dump(-1, ' ', true), "application/json", close);
  }

  // -- Requests --------------------------------------------------------------

  static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                               const char* upload, size_t* upload_size, void** context) {
    Impl& d = *static_cast<Impl*>(cls);
    auto* r = static_cast<Request*>(*context);
    if (r == nullptr) return d.begin_request(c, url, method, context);
    if (*upload_size != 0) {
      if (!r->too_large) {
        if (*upload_size > d.options.max_upload_bytes - r->body.size()) {
          r->too_large = true;
          std::string().swap(r->body);
        } else {
          r->body.append(upload, *upload_size);
        }
      }
      *upload_size = 0;
      return MHD_YES;
    }
    {
      std::unique_lock lock(d.mutex);
      if (r->ready) {
        lock.unlock();
        return send_text(c, r->status, r->answer, "application/json");
      }
      if (r->running) return MHD_YES;
    }
    // The whole body is in.
    d.set_deadline(c, NO_DEADLINE);
    if (r->too_large) {
      return send_json(c, 413, {{"success", false},
                                {"error", r->kind == Request::Kind::Upload ? "Firmware image too large"
                                                                          : "Request too large"}});
    }
    return d.dispatch(c, r);
  }

  static std::string header(MHD_Connection* c, const char* name) {
    const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return value ? value : "";
  }

  /// Called once the headers are in: the guard, then the route.
  MHD_Result begin_request(MHD_Connection* c, const std::string& url, const std::string& method, void** context) {
    if (static_cast<std::size_t>(MHD_get_connection_values(c, MHD_HEADER_KIND, nullptr, nullptr)) > MAX_HEADER_COUNT) {
      logger.debug("Refused request for %s: too many header lines", url);
      return refuse(c, 431, "Too many header lines\n");
    }
    const std::string host = header(c, "Host");
    if (!host_allowed(host)) {
      logger.debug("Refused request for %s: foreign Host header", url);
      return refuse(c, 403, "Forbidden: Host does not match the served address\n");
    }
    if (MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin") != nullptr && header(c, "Origin") != "http://" + host) {
      logger.debug("Refused request for %s: foreign Origin header", url);
      return refuse(c, 403, "Forbidden: cross-origin request\n");
    }
    // Only the page itself ("same-origin") and addresses the user opens ("none")
    // may reach it; pages on other ports of this host count as "same-site".
    if (const std::string site = header(c, "Sec-Fetch-Site"); !site.empty() && site != "same-origin" && site != "none") {
      logger.debug("Refused request for %s: %s fetch", url, site);
      return refuse(c, 403, "Forbidden: request from another site\n");
    }
    const bool is_get = method == "GET" || method == "HEAD";
    if (is_get && url == "/favicon.ico") return serve_favicon(c);

    const char* query_token = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token");
    const bool header_ok = same_secret(header(c, TOKEN_HEADER), token);
    const bool query_ok = same_secret(query_token ? query_token : "", token);
    const bool cookie_ok = same_secret(cookie_value(header(c, "Cookie"), TOKEN_COOKIE), page_secret);
    // Operations act on units: they need the header, which no other site's page can
    // set, so a cookie the browser attaches by itself never suffices.
    const bool ok = method == "POST" ? header_ok : (header_ok || query_ok || cookie_ok);
    if (!ok) {
      logger.debug("Refused request for %s: missing or wrong access token", url);
      return refuse(c, 401, "Unauthorized: open the URL with the access token that quox-config printed\n");
    }
    Conn* conn = conn_of(c);
    const bool has_body = method == "POST";
    if (conn != nullptr) {
      std::lock_guard lock(mutex);
      trust_locked(*conn);
      conn->deadline = has_body ? Clock::now() + options.body_timeout : NO_DEADLINE;
    }
    // Lets the page's own scripts, styles and event stream in without the token in
    // every address.
    const std::string cookie = is_get && query_ok && !cookie_ok
                                   ? std::string(TOKEN_COOKIE) + "=" + page_secret + "; Path=/; HttpOnly; SameSite=Strict"
                                   : std::string();

    if (method == "POST" && (url == "/api/call" || url == "/api/upload")) {
      const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
      if (length != nullptr) {
        errno = 0;
        char* end = nullptr;
        const unsigned long long size = std::strtoull(length, &end, 10);
        if (errno != 0 || end == length || size > options.max_upload_bytes) {
          return send_json(c, 413,
                           {{"success", false},
                            {"error", url == "/api/upload" ? "Firmware image too large" : "Request too large"}},
                           /*close=*/true);
        }
      }
      auto* r = new Request;
      r->kind = url == "/api/upload" ? Request::Kind::Upload : Request::Kind::Call;
      r->json = header(c, "Content-Type").rfind("application/json", 0) == 0;
      r->file_name = header(c, "X-File-Name");
      *context = r;
      return MHD_YES;
    }
    if (method == "GET" && url == "/api/events") return open_event_stream(c, cookie);
    if (is_get) return serve_file(c, url, cookie);
    return refuse(c, 404, "Not Found\n");
  }

  MHD_Result dispatch(MHD_Connection* c, Request* r) {
    std::lock_guard lock(mutex);
    if (stopping) return send_json(c, 503, {{"success", false}, {"error", "Shutting down"}}, /*close=*/true);
    // Suspended before the job can resume it; the pool closes only after
    // `stopping` is set under this lock, so the job is taken.
    MHD_suspend_connection(c);
    r->running = true;
    pool->submit([this, c, r] { run_request(c, r); });
    return MHD_YES;
  }

  /// On a worker: runs the request and resumes its connection with the answer.
  void run_request(MHD_Connection* c, Request* r) {
    std::pair<unsigned, Json> answer;
    bool shutting_down;
    {
      std::lock_guard lock(mutex);
      shutting_down = stopping;
    }
    if (shutting_down) {
      answer = {503, Json{{"success", false}, {"error", "Shutting down"}}};
    } else if (r->kind == Request::Kind::Call) {
      answer = handle_call(*r);
    } else {
      answer = handle_upload(*r);
    }
    std::string text = answer.second.dump(-1, ' ', true);
    {
      std::lock_guard lock(mutex);
      std::string().swap(r->body);
      r->status = answer.first;
      r->answer = std::move(text);
      r->ready = true;
    }
    // The request may be gone once this returns.
    MHD_resume_connection(c);
  }

  std::pair<unsigned, Json> handle_call(const Request& r) {
    if (!r.json) return {415, Json{{"success", false}, {"error", "Expected a JSON request"}}};
    // Refused beyond the call depth while parsing, and the arguments handed on
    // without a copy: copying (or printing) a value nested hundreds of thousands
    // deep would recurse off the end of the stack.
    const PageCall call = read_page_call(r.body);
    if (!call.ok()) {
      return {400, Json{{"success", false}, {"error", "Expected {\"op\": NAME, \"args\": [...]}"}}};
    }
    const Json& args = call.args();
    const std::string& op = call.op;
    try {
      return {200, invoke(op, args)};
    } catch (const OperationRefused& e) {
      return {400, Json{{"success", false}, {"error", e.what()}}};
    } catch (const std::exception& e) {
      logger.error("Operation %s failed: %s", op, e.what());
      return {500, Json{{"success", false}, {"error", std::string("Unexpected failure: ") + e.what()}}};
    }
  }

  /// Writes the image into a directory of its own inside the private upload
  /// directory; only this user can read it, and a name can never clash or escape.
  std::string save_upload(const std::string& raw_name, const std::string& data) {
    std::filesystem::path dir;
    {
      std::lock_guard lock(mutex);
      dir = upload_dir / std::to_string(++upload_count);
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
      throw std::system_error(errno, std::generic_category(), "Cannot store the upload");
    }
    std::filesystem::path path = dir / safe_file_name(raw_name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot store the upload");
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        std::filesystem::remove(path);
        throw std::system_error(err, std::generic_category(), "Cannot store the upload");
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "Cannot store the upload");
    return path.string();
  }

  std::pair<unsigned, Json> handle_upload(const Request& r) {
    std::string path;
    try {
      path = save_upload(percent_decode(r.file_name), r.body);
    } catch (const std::exception& e) {
      logger.error("Upload failed: %s", e.what());
      return {500, Json{{"success", false}, {"error", e.what()}}};
    }
    t_owner = this;
    t_upload = &path;
    Json result;
    try {
      result = invoke("select_local_firmware_file", Json::array());
    } catch (const std::exception& e) {
      result = {{"success", false}, {"error", std::string("Unexpected failure: ") + e.what()}};
    }
    t_upload = nullptr;
    t_owner = nullptr;
    return {200, result};
  }

  MHD_Result open_event_stream(MHD_Connection* c, const std::string& cookie) {
    auto sub = std::make_shared<Subscriber>();
    sub->connection = c;
    if (Conn* conn = conn_of(c)) sub->fd = conn->fd;
    {
      std::lock_guard lock(mutex);
      if (stopping) return refuse(c, 503, "Shutting down\n");
      subscribers.push_back(sub);
      // Opening the stream is this shell's "page loaded": what the handler
      // evaluates goes to this page alone, not to the pages that were already open.
      if (page_loaded) {
        pool->submit([this, sub, loaded = page_loaded] {
          t_owner = this;
          t_target = sub.get();
          try {
            loaded();
          } catch (const std::exception& e) {
            logger.debug("Page-loaded handler failed: %s", e.what());
          }
          t_target = nullptr;
          t_owner = nullptr;
        });
      }
    }
    auto* stream = new EventStream{this, sub};
    MHD_Response* res = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &Impl::read_events, stream,
                                                          &Impl::free_events);
    if (res == nullptr) {
      free_events(stream);
      return MHD_NO;
    }
    MHD_add_response_header(res, "X-Accel-Buffering", "no");
    return send(c, res, 200, "text/event-stream", /*close=*/false, cookie);
  }

  /// The file under the page directory that `url` names, or nothing: no segment
  /// may be "." or "..", and a directory means its index.html.
  std::optional<std::filesystem::path> page_file(const std::string& url) const {
    if (options.web_root.empty() || url.empty() || url[0] != '/') return std::nullopt;
    std::filesystem::path path = options.web_root;
    std::size_t pos = 1;
    while (pos <= url.size()) {
      std::size_t end = url.find('/', pos);
      if (end == std::string::npos) end = url.size();
      const std::string segment = url.substr(pos, end - pos);
      if (segment == "." || segment == ".." || segment.find('\\') != std::string::npos) return std::nullopt;
      if (!segment.empty()) path /= segment;
      pos = end + 1;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) path /= "index.html";
    return path;
  }

  MHD_Result serve_file(MHD_Connection* c, const std::string& url, const std::string& cookie) {
    const auto path = page_file(url);
    int fd = path ? ::open(path->c_str(), O_RDONLY | O_CLOEXEC) : -1;
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) return send_text(c, 404, "Not Found\n", "text/plain; charset=utf-8");
    // The response owns the descriptor from here on.
    return send(c, MHD_create_response_from_fd64(static_cast<uint64_t>(st.st_size), fd), 200, content_type_for(*path),
                /*close=*/false, cookie);
  }

  /// Browsers ask for it by themselves: the page directory's icon, else nothing,
  /// rather than an error in the console.
  MHD_Result serve_favicon(MHD_Connection* c) {
    const auto path = page_file("/favicon.ico");
    std::error_code ec;
    if (path && std::filesystem::is_regular_file(*path, ec)) return serve_file(c, "/favicon.ico", {});
    return send(c, MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT), 204, nullptr, false);
  }
};

thread_local HttpShell::Impl* HttpShell::Impl::t_owner = nullptr;
thread_local Subscriber* HttpShell::Impl::t_target = nullptr;
thread_local const std::string* HttpShell::Impl::t_upload = nullptr;

HttpShell::HttpShell(HttpShellOptions options, Invoke invoke) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->invoke = std::move(invoke);
}

HttpShell::~HttpShell() { stop(); }

int HttpShell::start() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.mutex);
    if (d.started) return d.bound_port;
  }
  std::error_code ec;
  if (!d.options.web_root.empty() && !std::filesystem::is_directory(d.options.web_root, ec)) {
    throw ShellError("Page directory not found: " + d.options.web_root.string());
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(d.options.port));
  if (d.options.port < 0 || d.options.port > 65535 || inet_pton(AF_INET, d.options.bind_host.c_str(), &addr.sin_addr) != 1) {
    throw ShellError("Cannot listen on " + d.options.bind_host + ":" + std::to_string(d.options.port));
  }
  char dir_template[] = "quox-upload-XXXXXX";
  std::string base = (std::filesystem::temp_directory_path() / dir_template).string();
  if (::mkdtemp(base.data()) == nullptr) {
    throw ShellError(std::string("Cannot create the upload directory: ") + std::strerror(errno));
  }
  d.upload_dir = base;
  d.pool = std::make_unique<WorkerPool>(d.options.worker_threads);

  // One thread of libmicrohttpd's reads and writes every connection (epoll);
  // suspended connections (event streams waiting, operations running) cost it
  // nothing.
  const unsigned flags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, static_cast<uint16_t>(d.options.port), nullptr, nullptr, &Impl::on_request, &d,
      MHD_OPTION_EXTERNAL_LOGGER, &Impl::log_mhd, &d,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(d.options.max_connections),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(d.options.max_connections_per_address),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(CONNECTION_MEMORY),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(IDLE_TIMEOUT_SECONDS),
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, &d,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, &d,
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::on_uri, &d,
      MHD_OPTION_END);
  if (daemon == nullptr) {
    d.pool.reset();
    std::filesystem::remove_all(d.upload_dir, ec);
    throw ShellError("Cannot listen on " + d.options.bind_host + ":" + std::to_string(d.options.port));
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  const int port = info != nullptr && info->port != 0 ? info->port : d.options.port;
  {
    std::lock_guard lock(d.mutex);
    d.daemon = daemon;
    d.bound_port = port;
    d.started = true;
  }
  d.timer = std::thread([&d] { d.run_timer(); });
  return port;
}

void HttpShell::stop() {
  Impl& d = *impl_;
  std::vector<std::function<void()>> handlers;
  std::vector<MHD_Connection*> wake;
  {
    std::lock_guard lock(d.mutex);
    if (!d.started || d.stopping) return;
    d.stopping = true;
    d.timer_stop = true;
    d.timer_wake.notify_all();
    // Waiting streams end: resumed, they find `stopping` and close.
    for (auto& sub : d.subscribers) d.wake_locked(*sub, wake);
    handlers.swap(d.closed_handlers);
  }
  d.resume(wake);
  if (d.timer.joinable()) d.timer.join();
  // Running operations finish and resume their connections; queued ones answer 503.
  d.pool->close();
  {
    // libmicrohttpd must not be stopped with a connection still suspended.
    std::unique_lock lock(d.mutex);
    d.resumed.wait(lock, [&] { return d.resumes_in_flight == 0; });
  }
  MHD_Daemon* daemon;
  {
    std::lock_guard lock(d.mutex);
    daemon = std::exchange(d.daemon, nullptr);
  }
  MHD_stop_daemon(daemon);
  std::error_code ec;
  std::filesystem::remove_all(d.upload_dir, ec);
  for (auto& handler : handlers) {
    try {
      handler();
    } catch (const std::exception& e) {
      logger.debug("Closed handler failed: %s", e.what());
    }
  }
}

int HttpShell::port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bound_port;
}

const std::string& HttpShell::token() const { return impl_->token; }

std::string HttpShell::origin() const {
  std::lock_guard lock(impl_->mutex);
  return "http://" + impl_->authority();
}

std::string HttpShell::url() const { return origin() + "/?token=" + impl_->token; }

void HttpShell::set_page_loaded_handler(std::function<void()> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->page_loaded = std::move(handler);
}

bool HttpShell::add_closed_handler(std::function<void()> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->closed_handlers.push_back(std::move(handler));
  return true;
}

void HttpShell::notify(const std::string& hook, const Json& payload) {
  if (is_closed()) throw ShellError("The browser shell has stopped");
  Subscriber* only = Impl::t_owner == impl_.get() ? Impl::t_target : nullptr;
  impl_->publish({hook, payload}, only);
}

bool HttpShell::is_closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stopping;
}

std::optional<std::string> HttpShell::open_file_dialog(const std::vector<FileFilter>&) {
  if (Impl::t_owner == impl_.get() && Impl::t_upload != nullptr) return *Impl::t_upload;
  return std::nullopt;
}

void HttpShell::publish(const HookEvent& event) { impl_->publish(event, nullptr); }

std::size_t HttpShell::subscriber_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->subscribers.size();
}

std::size_t HttpShell::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->conns.size();
}

void HttpShell::serve_socket(int fd, const std::string& client_ipv4) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  MHD_Daemon* daemon;
  {
    std::lock_guard lock(impl_->mutex);
    daemon = impl_->started && !impl_->stopping ? impl_->daemon : nullptr;
  }
  if (daemon == nullptr || inet_pton(AF_INET, client_ipv4.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    throw ShellError(daemon == nullptr ? "The browser shell is not serving" : "Not an IPv4 address: " + client_ipv4);
  }
  // Closes the socket itself when it refuses.
  if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != MHD_YES) {
    throw ShellError("The browser shell refused the connection");
  }
}

// ---------------------------------------------------------------------------
// The --serve entry

namespace {

bool is_loopback(const std::string& ipv4) { return ipv4.rfind("127.", 0) == 0; }

}  // namespace

int run_http_shell(Host& bridge, const std::string& bind, const std::string& html_path, bool debug) {
  HttpShellOptions options;
  if (!bind.empty()) {
    if (auto error = parse_bind_address(bind, options)) {
      std::cerr << "quox-config: " << *error << "\n";
      return 2;
    }
  }
  std::filesystem::path page(html_path);
  std::error_code ec;
  options.web_root = std::filesystem::is_directory(page, ec) ? page : page.parent_path();
  if (!std::filesystem::is_regular_file(options.web_root / "index.html", ec)) {
    std::cerr << "quox-config: page not found: " << (options.web_root / "index.html").string() << "\n";
    return 2;
  }
  if (debug) {
    set_log_sink([](LogLevel level, std::string_view name, std::string_view message) {
      static const char* names[] = {"DEBUG", "WARNING", "ERROR"};
      std::cerr << names[static_cast<int>(level)] << ":" << name << ":" << message << "\n";
    });
  }

  auto shell = std::make_shared<HttpShell>(
      options, [&bridge](const std::string& op, const Json& args) { return call_operation(bridge, op, args); });
  // The weak reference lets the page-loaded handler run through the shell without
  // the shell owning itself.
  std::weak_ptr<HttpShell> weak = shell;
  shell->set_page_loaded_handler([weak] {
    if (auto self = weak.lock()) on_page_loaded(*self);
  });
  bridge.set_window(shell);
  bridge.set_clipboard(clipboard::platform_clipboard());

  // Block the stop signals in every thread the server starts, then wait for them
  // here; no handler runs on a worker.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  int port;
  try {
    port = shell->start();
  } catch (const std::exception& e) {
    std::cerr << "quox-config: " << e.what() << "\n";
    return 1;
  }
  if (!is_loopback(options.bind_host)) {
    std::cerr << "quox-config: WARNING: serving on " << options.bind_host << ":" << port
              << ", reachable from other machines. Anyone holding the URL below can reconfigure,"
                 " factory-reset and reflash units; the connection is not encrypted.\n";
  }
  // The only place the token is ever written.
  std::cout << "QUOX Config is served at " << shell->url() << std::endl;

  int sig = 0;
  sigwait(&stop_set, &sig);
  shell->stop();
  return 0;
}

}  // namespace quox_app
