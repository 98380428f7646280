// The browser shell's server: start and stop, the routes, operation calls and
// uploads, the page's files, and the --serve entry. Who may come in is decided
// in http_access.cpp, the event stream lives in http_events.cpp.
#include "app/shells/http/http_shell.h"
#include "app/shells/http/http_shell_impl.h"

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
#include "app/shells/page_files.h"
#include "app/shells/platform/clipboard.h"

namespace quox_app {
using namespace http;

namespace {

// Decodes %XX escapes: "a%20b" gives "a b". A '%' not followed by two hex digits stays, so "100%"
// is unchanged.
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
  // Only the last component is kept: "../../x.gbl" and "C:\\f\\x.gbl" both give "x.gbl".
  if (slash != std::string::npos) name.erase(0, slash + 1);
  std::string out;
  for (char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '-' || c == '_' || c == '+';
    // Anything outside letters, digits and ".-_+" becomes '_': "my file(1).gbl" gives
    // "my_file_1_.gbl".
    out.push_back(keep ? c : '_');
  }
  // Cut to the last 120 characters first (the extension is at the end), then drop
  // leading dots, so the stored file is never hidden.
  if (out.size() > 120) out.erase(0, out.size() - 120);
  std::size_t first = out.find_first_not_of('.');
  out.erase(0, first == std::string::npos ? out.size() : first);
  // A name made only of dots, like "..", ends up empty, and the fixed name is used.
  return out.empty() ? std::string("firmware.gbl") : out;
}

}  // namespace

// Accepts "PORT", "HOST" or "HOST:PORT"; a missing part keeps the option's value, and "localhost"
// becomes 127.0.0.1. "8080" sets only the port; ":9000" keeps the host. It returns an error text,
// and changes options only when there is none.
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
    // More than five digits is refused before stoi, so the number cannot overflow; "99999" passes
    // this check and is caught by the range check below.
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
// The server

void HttpShell::Impl::log_mhd(void* cls, const char* format, va_list args) {
  // libmicrohttpd's error log. A message is cut to fit 512 bytes, and every copy of the token or
  // page secret is replaced before it is logged.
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

// send adds these headers to every response.
void HttpShell::Impl::add_security_headers(MHD_Response* res) {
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

// Takes the response: libmicrohttpd keeps its own reference once it is queued, so this one is
// destroyed here. A null response, from a failed create, returns MHD_NO.
MHD_Result HttpShell::Impl::send(MHD_Connection* c, MHD_Response* res, unsigned status, const char* type, bool close,
                                 const std::string& cookie) {
  if (res == nullptr) return MHD_NO;
  add_security_headers(res);
  if (type != nullptr) MHD_add_response_header(res, "Content-Type", type);
  if (close) MHD_add_response_header(res, "Connection", "close");
  if (!cookie.empty()) MHD_add_response_header(res, "Set-Cookie", cookie.c_str());
  const MHD_Result ret = MHD_queue_response(c, status, res);
  MHD_destroy_response(res);
  return ret;
}

MHD_Result HttpShell::Impl::send_text(MHD_Connection* c, unsigned status, const std::string& body, const char* type,
                                      bool close) {
  // The body is copied because `body` may not outlive this call.
  return send(c, MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY),
              status, type, close);
}

// Every refusal also closes the connection.
MHD_Result HttpShell::Impl::refuse(MHD_Connection* c, unsigned status, const char* text) {
  return send_text(c, status, text, "text/plain; charset=utf-8", /*close=*/true);
}

MHD_Result HttpShell::Impl::send_json(MHD_Connection* c, unsigned status, const Json& value, bool close) {
  return send_text(c, status, value.dump(-1, ' ', true), "application/json", close);
}

// libmicrohttpd calls this several times per request: first with an empty context (begin_request),
// then once per body chunk, then with upload_size 0 when the body is in, and again after each
// resume.
MHD_Result HttpShell::Impl::on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                                       const char* upload, size_t* upload_size, void** context) {
  Impl& d = *static_cast<Impl*>(cls);
  auto* r = static_cast<Request*>(*context);
  if (r == nullptr) return d.begin_request(c, url, method, context);
  if (*upload_size != 0) {
    if (!r->too_large) {
      // Written as a subtraction so the sum cannot overflow. body never exceeds the limit, so it
      // cannot underflow either. With a 10 MiB limit, 9 MiB stored and a 2 MiB chunk, the request
      // is marked too large and its body freed.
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
    // ready means a worker has stored the answer, which is sent now. running means the job has not
    // finished yet, so nothing is queued.
    if (r->ready) {
      lock.unlock();
      return send_text(c, r->status, r->answer, "application/json");
    }
    if (r->running) return MHD_YES;
  }
  // The whole body is in.
  d.set_deadline(c, NO_DEADLINE);
  // The 413 is sent only after the whole body has been read and discarded.
  if (r->too_large) {
    return send_json(c, 413, {{"success", false},
                              {"error", r->kind == Request::Kind::Upload ? "Firmware image too large"
                                                                        : "Request too large"}});
  }
  return d.dispatch(c, r);
}

// Under the mutex, so stop cannot set stopping between the check and the submit.
MHD_Result HttpShell::Impl::dispatch(MHD_Connection* c, Request* r) {
  std::lock_guard lock(mutex);
  if (stopping) return send_json(c, 503, {{"success", false}, {"error", "Shutting down"}}, /*close=*/true);
  // Suspended before the job can resume it; the lanes close only after
  // `stopping` is set under this lock, so the job is taken unless no thread starts.
  MHD_suspend_connection(c);
  r->running = true;
  // A call's body is read on a worker, never on the loop; then it runs in the
  // lane of its operation.
  if (!lanes->submit(INTAKE_LANE, [this, c, r] { take_request(c, r); })) {
    // The stored answer is sent by on_request when the resumed connection calls it again.
    r->status = 503;
    r->answer = Json{{"success", false}, {"error", NO_THREAD}}.dump(-1, ' ', true);
    r->ready = true;
    MHD_resume_connection(c);
  }
  return MHD_YES;
}

bool HttpShell::Impl::shutting_down() const {
  std::lock_guard lock(mutex);
  return stopping;
}

// Runs on the intake lane. A call's JSON is parsed here and the call goes to the lane named after
// its operation; uploads go to UPLOAD_LANE. Every path ends in exactly one answer_request.
void HttpShell::Impl::take_request(MHD_Connection* c, Request* r) {
  if (shutting_down()) return answer_request(c, r, {503, Json{{"success", false}, {"error", "Shutting down"}}});
  std::shared_ptr<const PageCall> call;
  std::string lane = UPLOAD_LANE;
  if (r->kind == Request::Kind::Call) {
    if (!r->json) return answer_request(c, r, {415, Json{{"success", false}, {"error", "Expected a JSON request"}}});
    // Refused beyond the call depth while parsing, and the arguments handed on
    // without a copy: copying (or printing) a value nested hundreds of thousands
    // deep would recurse off the end of the stack.
    call = std::make_shared<const PageCall>(read_page_call(r->body));
    if (!call->ok()) {
      return answer_request(
          c, r, {400, Json{{"success", false}, {"error", "Expected {\"op\": NAME, \"args\": [...]}"}}});
    }
    lane = call->op;
  }
  // The parsed call is shared with the job so it lives until the job runs.
  const bool taken = lanes->submit(lane, [this, c, r, call] {
    if (shutting_down()) return answer_request(c, r, {503, Json{{"success", false}, {"error", "Shutting down"}}});
    answer_request(c, r, call ? handle_call(*call) : handle_upload(*r));
  });
  if (!taken) {
    answer_request(c, r, {503, Json{{"success", false}, {"error", shutting_down() ? "Shutting down" : NO_THREAD}}});
  }
}

// Under the mutex because on_request reads ready under the same lock.
void HttpShell::Impl::answer_request(MHD_Connection* c, Request* r, const std::pair<unsigned, Json>& answer) {
  std::string text = answer.second.dump(-1, ' ', true);
  {
    std::lock_guard lock(mutex);
    // Swapping with an empty string frees the body's memory, which clear would keep.
    std::string().swap(r->body);
    r->status = answer.first;
    r->answer = std::move(text);
    r->ready = true;
  }
  // The request may be gone once this returns.
  MHD_resume_connection(c);
}

// OperationRefused becomes a 400 with its message; any other std::exception becomes a logged 500.
std::pair<unsigned, Json> HttpShell::Impl::handle_call(const PageCall& call) {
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

// Each upload gets its own numbered directory (1, 2, …), so equal names never collide. The
// directory is 0700 and the file 0600. O_EXCL and O_NOFOLLOW make open fail rather than write
// through an existing file or link. Short writes loop, and a failed write removes the partial
// file.
std::string HttpShell::Impl::save_upload(const std::string& raw_name, const std::string& data) {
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
  // close can report a write error that showed up late.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "Cannot store the upload");
  return path.string();
}

// Stores the file, then runs select_local_firmware_file with t_upload set, so open_file_dialog on
// this thread returns the stored path. Once the file is stored the status is 200; an operation
// failure shows in the JSON.
std::pair<unsigned, Json> HttpShell::Impl::handle_upload(const Request& r) {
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

// A URL not starting with '/' never maps to a file.
std::optional<std::filesystem::path> HttpShell::Impl::page_file(const std::string& url) const {
  if (url.empty() || url[0] != '/') return std::nullopt;
  return find_page_file(options.web_root, url);
}

MHD_Result HttpShell::Impl::serve_file(MHD_Connection* c, const std::string& url, const std::string& cookie) {
  const auto path = page_file(url);
  // The path has no link left in it; O_NOFOLLOW keeps a link put there since out.
  int fd = path ? ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
  struct stat st {};
  // Anything but a regular file, such as a directory, is answered 404.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return send_text(c, 404, "Not Found\n", "text/plain; charset=utf-8");
  // The response owns the descriptor from here on.
  return send(c, MHD_create_response_from_fd64(static_cast<uint64_t>(st.st_size), fd), 200, page_content_type(*path),
              /*close=*/false, cookie);
}

MHD_Result HttpShell::Impl::serve_favicon(MHD_Connection* c) {
  const auto path = page_file("/favicon.ico");
  std::error_code ec;
  // A missing icon is answered 204 with an empty body instead of 404.
  if (path && std::filesystem::is_regular_file(*path, ec)) return serve_file(c, "/favicon.ico", {});
  return send(c, MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT), 204, nullptr, false);
}

// Set on a worker around one handler; t_owner keeps one shell from using another shell's values.
thread_local HttpShell::Impl* HttpShell::Impl::t_owner = nullptr;
thread_local Subscriber* HttpShell::Impl::t_target = nullptr;
thread_local const std::string* HttpShell::Impl::t_upload = nullptr;

HttpShell::HttpShell(HttpShellOptions options, Invoke invoke) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->invoke = std::move(invoke);
}

HttpShell::~HttpShell() { stop(); }

// A second call returns the bound port. It checks the page directory and address, makes a private
// upload directory, the worker lanes and then the daemon; if the daemon fails, the lanes and the
// directory are undone. A port of 0 is replaced by the port actually bound.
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
  // mkdtemp fills in the XXXXXX in place and creates the directory with mode 0700.
  if (::mkdtemp(base.data()) == nullptr) {
    throw ShellError(std::string("Cannot create the upload directory: ") + std::strerror(errno));
  }
  d.upload_dir = base;
  d.lanes = std::make_unique<CallLanes>(d.options.worker_threads);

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
    d.lanes.reset();
    std::filesystem::remove_all(d.upload_dir, ec);
    throw ShellError("Cannot listen on " + d.options.bind_host + ":" + std::to_string(d.options.port));
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  // The configured port is used if libmicrohttpd cannot report the bound one.
  const int port = info != nullptr && info->port != 0 ? info->port : d.options.port;
  {
    std::lock_guard lock(d.mutex);
    d.daemon = daemon;
    d.bound_port = port;
    d.started = true;
  }
  // The timer starts last, once started is set.
  d.timer = std::thread([&d] { d.run_timer(); });
  return port;
}

// Only the first call acts, and the steps run in order. First, under the lock, it sets stopping
// and wakes streams. Then it joins the timer, drains the lanes and waits until no resume is in
// flight. Only then are the daemon and the upload directory removed. The closed handlers run last,
// outside the lock, once each.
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
  d.lanes->drain();
  {
    // libmicrohttpd must not be stopped with a connection still suspended.
    std::unique_lock lock(d.mutex);
    // Every resume collected by wake_locked must finish first.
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

// Throws once stopped. Inside a page-loaded handler of this shell it reaches only that handler's
// page; otherwise every page.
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
  // No dialog exists here: only inside handle_upload, on the same thread, does this return the
  // stored upload's path.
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

// Hands an accepted socket and its IPv4 client address to the running daemon. On every failure the
// socket is closed, either here or by MHD_add_connection.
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

// Returns 2 for a bad bind address or a missing index.html, 1 when the server cannot start, and 0
// after SIGINT or SIGTERM.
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
  // html_path may name index.html or its directory.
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
  // Blocked before start, so every thread started afterwards inherits the mask and only sigwait
  // below receives the signals. With SIGPIPE ignored, a write to a closed socket fails with EPIPE
  // instead of ending the process.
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
  // Blocks until SIGINT or SIGTERM arrives.
  sigwait(&stop_set, &sig);
  shell->stop();
  return 0;
}

}  // namespace quox_app
