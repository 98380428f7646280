// Who may come in: a request passes the Host, Origin and fetch-site guard and
// shows the token; a connection is bounded in number and in time until it does.
#include "app/shells/http/http_shell_impl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace quox_app {
using namespace http;

namespace {

/// Compares without an early exit, so the time taken tells nothing about the token.
bool same_secret(const std::string& given, const std::string& secret) {
  // Strings of different lengths return at once, so the time taken can show only whether the
  // length matches, never how many leading characters do.
  if (given.size() != secret.size()) return false;
  // Each byte pair's XOR is OR-ed into diff, which stays zero only when every byte matches; "ab"
  // against "ac" gives 'b'^'c' = 1, so the result is false.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  }
  return diff == 0;
}

// Returns the value of the first cookie called `name` in a Cookie header split at ';', with
// leading spaces dropped: "a=1; tok=xyz" with name "tok" gives "xyz". A missing cookie gives an
// empty string, as does "tok=" with an empty value.
std::string cookie_value(const std::string& header, const std::string& name) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    std::size_t first = part.find_first_not_of(' ');
    if (first != std::string::npos) part.erase(0, first);
    // The '=' right after the name keeps a longer name with the same start, such as "tok2=…" when
    // looking for "tok", from matching.
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
    // Steps past the ';'; after the last part `end` is the header's size, so pos passes the end
    // and the loop stops.
    pos = end + 1;
  }
  return {};
}

// The client address as text, used for the per-address count and in log lines; a null address or a
// family other than IPv4 or IPv6 gives an empty string, so all such connections count as one
// address.
std::string address_text(const sockaddr* addr) {
  if (addr == nullptr) return {};
  // Zero-filled so that when no branch writes to it the result is an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

// 32 bytes from getrandom, returned as 64 lowercase hex digits.
std::string http::make_token() {
  unsigned char raw[32];
  std::size_t got = 0;
  while (got < sizeof raw) {
    // getrandom may fill fewer bytes than asked, so the loop asks again for the rest; EINTR
    // retries, any other error throws ShellError.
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
    // High nibble first: byte 0xA7 becomes "a7".
    token.push_back(digits[b >> 4]);
    token.push_back(digits[b & 15]);
  }
  return token;
}

// True only for the dotted-quad forms inet_pton accepts; "localhost" or an IPv6 address gives
// false.
bool http::is_ipv4_literal(const std::string& text) {
  in_addr addr{};
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

std::string HttpShell::Impl::authority() const {
  std::string host = options.bind_host == "0.0.0.0" ? std::string("127.0.0.1") : options.bind_host;
  return host + ":" + std::to_string(bound_port);
}

bool HttpShell::Impl::host_allowed(const std::string& host) const {
  if (host == authority()) return true;
  if (options.bind_host != "0.0.0.0") return false;
  std::string suffix = ":" + std::to_string(bound_port);
  // Also refuses a Host that is only ":8080", with nothing before the port.
  if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  return is_ipv4_literal(host.substr(0, host.size() - suffix.size()));
}

// Caller holds the mutex. The closing flag makes repeated calls no-ops. The connection leaves the
// untrusted list, and its socket is shut down, not closed, so the descriptor stays
// libmicrohttpd's; the Conn itself is freed later in on_connection.
void HttpShell::Impl::close_locked(Conn& conn, const char* why) {
  if (conn.closing) return;
  conn.closing = true;
  if (conn.in_untrusted) {
    untrusted.erase(conn.untrusted_pos);
    conn.in_untrusted = false;
  }
  logger.debug("Closed a connection from %s: %s", conn.address, why);
  if (conn.fd >= 0) ::shutdown(conn.fd, SHUT_RDWR);
}

// Caller holds the mutex. A connection that showed the token leaves the untrusted list, so it no
// longer counts against either unauthenticated limit; trusted is never cleared.
void HttpShell::Impl::trust_locked(Conn& conn) {
  conn.trusted = true;
  if (conn.in_untrusted) {
    untrusted.erase(conn.untrusted_pos);
    conn.in_untrusted = false;
  }
}

// The Conn that on_connection stored as the socket context, or null when there is none.
Conn* HttpShell::Impl::conn_of(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Conn*>(info->socket_context) : nullptr;
}

// Under the mutex because run_timer reads deadlines on its own thread.
void HttpShell::Impl::set_deadline(MHD_Connection* c, Clock::time_point deadline) {
  Conn* conn = conn_of(c);
  if (conn == nullptr) return;
  std::lock_guard lock(mutex);
  conn->deadline = deadline;
}

// libmicrohttpd's start and close notice for each connection. On start a Conn is made with the
// socket and address and stored in *context, which is the socket context conn_of reads later. On
// close it leaves both lists under the lock before it is deleted, so run_timer never walks over a
// freed Conn.
void HttpShell::Impl::on_connection(void* cls, MHD_Connection* c, void** context, MHD_ConnectionNotificationCode code) {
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
      // untrusted_pos is valid only while in_untrusted is set, so it is erased only then.
      if (conn->in_untrusted) d.untrusted.erase(conn->untrusted_pos);
      d.conns.erase(conn);
    }
    delete conn;
    *context = nullptr;
  }
}

// A new connection gets request_timeout to send a request and counts as untrusted until one shows
// the token. When its address then has more than max_unauthenticated_per_address untrusted
// connections, the oldest from that address closes; when all untrusted exceed max_unauthenticated,
// the oldest overall closes. With a per-address limit of 4, a fifth from one address makes same =
// 5 and closes the first of them.
void HttpShell::Impl::connection_started(Conn& conn) {
  std::lock_guard lock(mutex);
  conn.deadline = Clock::now() + options.request_timeout;
  conns.insert(&conn);
  // Appended at the end, so the list stays in arrival order and front() is the oldest; the kept
  // iterator lets close_locked and trust_locked erase it directly.
  conn.untrusted_pos = untrusted.insert(untrusted.end(), &conn);
  conn.in_untrusted = true;
  std::size_t same = 0;
  // The count includes the new connection itself.
  for (Conn* other : untrusted) same += other->address == conn.address ? 1 : 0;
  if (same > options.max_unauthenticated_per_address) {
    for (Conn* other : untrusted) {
      if (other->address == conn.address) {
        // close_locked erases this element from the list being walked, so the loop must stop here.
        close_locked(*other, "too many connections without the token from this address");
        break;
      }
    }
  }
  if (untrusted.size() > options.max_unauthenticated) {
    close_locked(*untrusted.front(), "too many connections without the token");
  }
}

// Runs when a request's URI arrives, before begin_request. A trusted keep-alive connection has no
// deadline between requests, so its next request starts a fresh request_timeout here; untrusted
// ones keep the deadline from connection start. Returning null leaves the request context empty,
// which on_request reads as a new request.
void* HttpShell::Impl::on_uri(void* cls, const char*, MHD_Connection* c) {
  Impl& d = *static_cast<Impl*>(cls);
  if (Conn* conn = conn_of(c)) {
    std::lock_guard lock(d.mutex);
    if (conn->trusted && conn->deadline == NO_DEADLINE) conn->deadline = Clock::now() + d.options.request_timeout;
  }
  return nullptr;
}

// Frees the Request that begin_request made for a POST; for other requests the context is null and
// delete does nothing. A trusted connection then waits for its next request with no deadline of
// its own.
void HttpShell::Impl::on_completed(void* cls, MHD_Connection* c, void** context, MHD_RequestTerminationCode) {
  delete static_cast<Request*>(*context);
  *context = nullptr;
  Impl& d = *static_cast<Impl*>(cls);
  if (Conn* conn = conn_of(c)) {
    std::lock_guard lock(d.mutex);
    if (conn->trusted) conn->deadline = NO_DEADLINE;
  }
}

// The timer thread. It holds the mutex except while waiting and while resuming. Each pass, after
// DEADLINE_CHECK_INTERVAL or a wake-up from stop, it closes connections past their deadline, marks
// suspended streams whose peer has hung up, and every KEEP_ALIVE_INTERVAL flags all streams for a
// keep-alive line.
void HttpShell::Impl::run_timer() {
  std::unique_lock lock(mutex);
  auto next_keep_alive = Clock::now() + KEEP_ALIVE_INTERVAL;
  std::vector<pollfd> watched;
  std::vector<Subscriber*> watched_subs;
  while (!timer_stop) {
    // A spurious wake-up only runs the checks early.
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
        // POLLRDHUP reports that the peer closed its side; POLLHUP and POLLERR are reported
        // without being asked.
        watched.push_back(pollfd{sub->fd, POLLRDHUP, 0});
        watched_subs.push_back(sub.get());
      }
    }
    // A timeout of 0 only looks, so the timer never blocks while holding the lock.
    if (!watched.empty() && ::poll(watched.data(), watched.size(), 0) > 0) {
      for (std::size_t i = 0; i < watched.size(); ++i) {
        if ((watched[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
          // gone makes read_events end the stream with an error once it is resumed.
          watched_subs[i]->gone = true;
          wake_locked(*watched_subs[i], wake);
        }
      }
    }
    if (now >= next_keep_alive) {
      next_keep_alive = now + KEEP_ALIVE_INTERVAL;
      for (auto& sub : subscribers) {
        // Every stream is flagged, but wake_locked resumes only suspended ones; a stream that is
        // sending sees the flag on its next read.
        sub->keep_alive_due = true;
        wake_locked(*sub, wake);
      }
    }
    if (!wake.empty()) {
      // resume takes the mutex itself to count resumes down, so calling it with the lock held
      // would deadlock.
      lock.unlock();
      resume(wake);
      lock.lock();
    }
  }
}

// An absent header reads as empty; where absent and empty differ, as for Origin, the caller looks
// the value up itself.
std::string HttpShell::Impl::header(MHD_Connection* c, const char* name) {
  const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  return value ? value : "";
}

// The first call for each request, with its headers in. Checks run in order: header count, Host,
// Origin, Sec-Fetch-Site, then the favicon, then the token. Each refusal closes the connection. A
// request that passes becomes trusted and is served, or, for a POST to the API, gets a Request
// that collects its body.
MHD_Result HttpShell::Impl::begin_request(MHD_Connection* c, const std::string& url, const std::string& method,
                                          void** context) {
  // Called without an iterator, this only counts the header lines.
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
  // HEAD is routed like GET.
  const bool is_get = method == "GET" || method == "HEAD";
  // Before the token check, so the browser's icon request gets an answer without the token.
  if (is_get && url == "/favicon.ico") return serve_favicon(c);

  const char* query_token = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token");
  // All three checks run, each in constant time. The header and the query value compare against
  // `token`; the cookie compares against page_secret.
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
    // A POST gets body_timeout from now to send its body; other requests have no body to wait for,
    // so their deadline is lifted.
    conn->deadline = has_body ? Clock::now() + options.body_timeout : NO_DEADLINE;
  }
  // Lets the page's own scripts, styles and event stream in without the token in
  // every address.
  const std::string cookie = is_get && query_ok && !cookie_ok
                                 ? std::string(TOKEN_COOKIE) + "=" + page_secret + "; Path=/; HttpOnly; SameSite=Strict"
                                 : std::string();

  // The declared size is checked before any body arrives: over max_upload_bytes, or not a number,
  // is answered 413 and the connection is closed. A body without Content-Length passes here and is
  // bounded chunk by chunk in on_request.
  if (method == "POST" && (url == "/api/call" || url == "/api/upload")) {
    const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
    if (length != nullptr) {
      errno = 0;
      char* end = nullptr;
      const unsigned long long size = std::strtoull(length, &end, 10);
      // errno catches overflow and end == length catches a value with no digits, so "abc" gets
      // 413.
      if (errno != 0 || end == length || size > options.max_upload_bytes) {
        return send_json(c, 413,
                         {{"success", false},
                          {"error", url == "/api/upload" ? "Firmware image too large" : "Request too large"}},
                         /*close=*/true);
      }
    }
    // The Request stays in *context until on_completed deletes it; a non-null context tells
    // on_request that later calls carry the body.
    auto* r = new Request;
    r->kind = url == "/api/upload" ? Request::Kind::Upload : Request::Kind::Call;
    // rfind at position 0 is a starts-with test, so "application/json; charset=utf-8" counts.
    r->json = header(c, "Content-Type").rfind("application/json", 0) == 0;
    r->file_name = header(c, "X-File-Name");
    *context = r;
    return MHD_YES;
  }
  // Only GET opens the stream; a HEAD for it goes on to serve_file.
  if (method == "GET" && url == "/api/events") return open_event_stream(c, cookie);
  if (is_get) return serve_file(c, url, cookie);
  // Other methods, and a POST to any other path, get 404.
  return refuse(c, 404, "Not Found\n");
}

}  // namespace quox_app
