#include "app/shells/http/http_shell.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/host/log.h"
#include "app/host/operations.h"
#include "app/host/protocol_bridge.h"

namespace quox_app {
namespace {

const Logger logger("http_shell");

constexpr const char* TOKEN_HEADER = "X-Quox-Token";
constexpr const char* TOKEN_COOKIE = "quox_token";
// Pages that stop reading must not make the host hoard their events.
constexpr std::size_t MAX_QUEUED_EVENTS = 4096;
// A comment line on an idle stream lets a gone browser be noticed by the failed write.
constexpr auto KEEP_ALIVE_INTERVAL = std::chrono::seconds(15);
// Event streams and slow operations (a scan blocks for seconds) each hold a thread.
constexpr std::size_t WORKER_THREADS = 32;

constexpr const char* PAGE_LOADED_SCRIPT =
    "window.startApp && window.startApp(); window.scanDevices && window.scanDevices();";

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
  std::size_t first = out.find_first_not_of('.');
  out.erase(0, first == std::string::npos ? out.size() : first);
  if (out.size() > 120) out.erase(0, out.size() - 120);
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

struct Subscriber {
  std::deque<std::string> queue;  // event texts, oldest first
};

}  // namespace

struct HttpShell::Impl {
  HttpShellOptions options;
  Invoke invoke;
  std::string token = make_token();
  // What the cookie carries: it opens the page's files and its event stream only.
  // Browsers send a host's cookies to every port of it, so the cookie must not be
  // the token that acts on units.
  std::string page_secret = make_token();
  httplib::Server server;
  std::thread listener;
  int bound_port = 0;

  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  std::list<std::shared_ptr<Subscriber>> subscribers;
  bool started = false;
  bool stopping = false;
  bool listener_done = false;
  std::function<void()> page_loaded;
  std::vector<std::function<void()>> closed_handlers;
  std::filesystem::path upload_dir;
  unsigned upload_count = 0;

  // Set on a request thread while it runs the page-loaded handler or the file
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

  void enqueue(Subscriber& sub, std::string text) {
    if (sub.queue.size() >= MAX_QUEUED_EVENTS) sub.queue.pop_front();
    sub.queue.push_back(std::move(text));
  }

  void publish(const HookEvent& event, Subscriber* only) {
    std::string text = event_text(event);
    std::lock_guard lock(mutex);
    if (only != nullptr) {
      enqueue(*only, std::move(text));
    } else {
      for (auto& sub : subscribers) enqueue(*sub, text);
    }
    wake.notify_all();
  }

  void refuse(httplib::Response& res, int status, const char* text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
  }

  httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) {
    if (!host_allowed(req.get_header_value("Host"))) {
      logger.debug("Refused request for %s: foreign Host header", req.path);
      refuse(res, 403, "Forbidden: Host does not match the served address\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + req.get_header_value("Host")) {
      logger.debug("Refused request for %s: foreign Origin header", req.path);
      refuse(res, 403, "Forbidden: cross-origin request\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Only the page itself ("same-origin") and addresses the user opens ("none")
    // may reach it; pages on other ports of this host count as "same-site".
    if (const std::string site = req.get_header_value("Sec-Fetch-Site");
        !site.empty() && site != "same-origin" && site != "none") {
      logger.debug("Refused request for %s: %s fetch", req.path, site);
      refuse(res, 403, "Forbidden: request from another site\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    bool header_ok = same_secret(req.get_header_value(TOKEN_HEADER), token);
    bool query_ok = same_secret(req.get_param_value("token"), token);
    bool cookie_ok = same_secret(cookie_value(req.get_header_value("Cookie"), TOKEN_COOKIE), page_secret);
    // Operations act on units: they need the header, which no other site's page can
    // set, so a cookie the browser attaches by itself never suffices.
    bool ok = req.method == "POST" ? header_ok : (header_ok || query_ok || cookie_ok);
    if (!ok) {
      logger.debug("Refused request for %s: missing or wrong access token", req.path);
      refuse(res, 401, "Unauthorized: open the URL with the access token that quox-config printed\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (query_ok && !cookie_ok) {
      // Lets the page's own scripts, styles and event stream in without the token
      // in every address.
      res.set_header("Set-Cookie",
                     std::string(TOKEN_COOKIE) + "=" + page_secret + "; Path=/; HttpOnly; SameSite=Strict");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void answer_json(httplib::Response& res, const Json& value, int status = 200) {
    res.status = status;
    res.set_content(value.dump(-1, ' ', true), "application/json");
  }

  void handle_call(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      answer_json(res, {{"success", false}, {"error", "Expected a JSON request"}}, 415);
      return;
    }
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("op") || !body["op"].is_string()) {
      answer_json(res, {{"success", false}, {"error", "Expected {\"op\": NAME, \"args\": [...]}"}}, 400);
      return;
    }
    Json args = body.contains("args") ? body["args"] : Json::array();
    std::string op = body["op"].get<std::string>();
    try {
      answer_json(res, invoke(op, args));
    } catch (const OperationRefused& e) {
      answer_json(res, {{"success", false}, {"error", e.what()}}, 400);
    } catch (const std::exception& e) {
      logger.error("Operation %s failed: %s", op, e.what());
      answer_json(res, {{"success", false}, {"error", std::string("Unexpected failure: ") + e.what()}}, 500);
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

  void handle_upload(const httplib::Request& req, httplib::Response& res) {
    if (req.body.size() > options.max_upload_bytes) {
      answer_json(res, {{"success", false}, {"error", "Firmware image too large"}}, 413);
      return;
    }
    std::string path;
    try {
      path = save_upload(percent_decode(req.get_header_value("X-File-Name")), req.body);
    } catch (const std::exception& e) {
      logger.error("Upload failed: %s", e.what());
      answer_json(res, {{"success", false}, {"error", e.what()}}, 500);
      return;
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
    answer_json(res, result);
  }

  void handle_events(const httplib::Request&, httplib::Response& res) {
    auto sub = std::make_shared<Subscriber>();
    std::function<void()> loaded;
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        refuse(res, 503, "Shutting down\n");
        return;
      }
      subscribers.push_back(sub);
      loaded = page_loaded;
    }
    // Opening the stream is this shell's "page loaded": what the handler evaluates
    // goes to this page alone, not to the pages that were already open.
    if (loaded) {
      t_owner = this;
      t_target = sub.get();
      try {
        loaded();
      } catch (const std::exception& e) {
        logger.debug("Page-loaded handler failed: %s", e.what());
      }
      t_target = nullptr;
      t_owner = nullptr;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub, first](std::size_t, httplib::DataSink& sink) {
          std::string out;
          if (*first) {
            *first = false;
            out = "retry: 1000\n\n";
          }
          {
            std::unique_lock lock(mutex);
            if (out.empty()) {
              wake.wait_for(lock, KEEP_ALIVE_INTERVAL, [&] { return stopping || !sub->queue.empty(); });
            }
            if (stopping) {
              lock.unlock();
              sink.done();
              return true;
            }
            while (!sub->queue.empty()) {
              out += "data: " + sub->queue.front() + "\n\n";
              sub->queue.pop_front();
            }
          }
          if (out.empty()) out = ": keep-alive\n\n";
          return sink.write(out.data(), out.size());
        },
        [this, sub](bool) {
          std::lock_guard lock(mutex);
          subscribers.remove(sub);
        });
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
  char dir_template[] = "quox-upload-XXXXXX";
  std::string base = (std::filesystem::temp_directory_path() / dir_template).string();
  if (::mkdtemp(base.data()) == nullptr) {
    throw ShellError(std::string("Cannot create the upload directory: ") + std::strerror(errno));
  }
  d.upload_dir = base;

  auto& server = d.server;
  server.new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
  server.set_payload_max_length(d.options.max_upload_bytes);
  server.set_default_headers({
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Cache-Control", "no-store"},
      // Scripts and styles only from this origin, never inline; the page talks to
      // nobody else.
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
       "frame-ancestors 'none'"},
  });
  server.set_pre_routing_handler([&d](const httplib::Request& req, httplib::Response& res) { return d.guard(req, res); });
  if (!d.options.web_root.empty() && !server.set_mount_point("/", d.options.web_root.string())) {
    throw ShellError("Page directory not found: " + d.options.web_root.string());
  }
  server.Post("/api/call", [&d](const httplib::Request& req, httplib::Response& res) { d.handle_call(req, res); });
  server.Post("/api/upload", [&d](const httplib::Request& req, httplib::Response& res) { d.handle_upload(req, res); });
  server.Get("/api/events", [&d](const httplib::Request& req, httplib::Response& res) { d.handle_events(req, res); });

  int port;
  if (d.options.port == 0) {
    port = server.bind_to_any_port(d.options.bind_host);
  } else {
    port = server.bind_to_port(d.options.bind_host, d.options.port) ? d.options.port : -1;
  }
  if (port <= 0) {
    std::filesystem::remove_all(d.upload_dir);
    throw ShellError("Cannot listen on " + d.options.bind_host + ":" + std::to_string(d.options.port));
  }
  {
    std::lock_guard lock(d.mutex);
    d.bound_port = port;
    d.started = true;
  }
  d.listener = std::thread([&d] {
    d.server.listen_after_bind();
    std::lock_guard lock(d.mutex);
    d.listener_done = true;
    d.wake.notify_all();
  });
  return port;
}

void HttpShell::stop() {
  Impl& d = *impl_;
  std::vector<std::function<void()>> handlers;
  {
    std::unique_lock lock(d.mutex);
    if (!d.started || d.stopping) return;
    d.stopping = true;
    d.wake.notify_all();
    // stop() does nothing until the listener thread is inside listen, so ask again
    // until it has returned.
    while (!d.listener_done) {
      lock.unlock();
      d.server.stop();
      lock.lock();
      d.wake.wait_for(lock, std::chrono::milliseconds(10), [&] { return d.listener_done; });
    }
    handlers.swap(d.closed_handlers);
  }
  if (d.listener.joinable()) d.listener.join();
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

void HttpShell::evaluate_js(const std::string& script) {
  if (is_closed()) throw ShellError("The browser shell has stopped");
  Subscriber* only = Impl::t_owner == impl_.get() ? Impl::t_target : nullptr;
  for (const auto& event : parse_hook_script(script)) impl_->publish(event, only);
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

// ---------------------------------------------------------------------------
// The --serve entry

namespace {

bool is_loopback(const std::string& ipv4) { return ipv4.rfind("127.", 0) == 0; }

}  // namespace

int run_http_shell(ProtocolBridge& bridge, const std::string& bind, const std::string& html_path, bool debug) {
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
    auto self = weak.lock();
    if (!self) return;
    try {
      self->evaluate_js(PAGE_LOADED_SCRIPT);
    } catch (const std::exception& e) {
      logger.debug("Failed to initialize UI on window load: %s", e.what());
    }
  });
  bridge.set_window(shell);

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
