#pragma once
// Browser shell: serves the page over HTTP and the host's operations to it, so the
// tool can run on an always-on machine and be used from a browser elsewhere.
//
//   GET  /            the page (and its scripts and styles) from the web directory
//   POST /api/call    {"op": NAME, "args": [...]}  ->  the operation's JSON result
//   POST /api/upload  a firmware image; answers as the file dialog's operation would
//   GET  /api/events  server-sent events, each {"hook": NAME, "payload": VALUE}
//   GET  /favicon.ico the page directory's icon, or 204 No Content (no token needed)
//
// Because this shell can reflash and factory-reset units, it refuses by default:
// every request needs the access token made at start (the ?token= of the printed
// URL, then an HttpOnly same-site cookie; the API calls need it in the
// X-Quox-Token header, so a cookie alone never triggers an operation), and the
// Host and Origin headers must name the served address.
//
// It also bounds what a client without the token can cost. One event loop
// (libmicrohttpd's own thread) reads every connection, so an idle, slow or
// malformed connection holds no thread; each connection reads its request into
// a fixed amount of memory (headers beyond it are answered 431); a connection
// must show the token within `request_timeout` of opening, counted as a whole and
// not per read; connections are limited in total and per client address, and
// beyond a number of connections that have not shown the token the oldest of them
// is closed, so a flood from the user's own address cannot lock him out. Event
// streams wait without a thread; operations run in one lane each (CallLanes).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/host/json.h"
#include "app/host/window_shell.h"
#include "app/shells/call_lanes.h"
#include "app/shells/page_call.h"

namespace quox_app {

class Host;

struct HttpShellOptions {
  /// IPv4 address to listen on; 0.0.0.0 listens on every interface.
  std::string bind_host = "127.0.0.1";
  /// TCP port; 0 takes any free port (read it back from start()).
  int port = 8765;
  /// Directory of index.html and its assets.
  std::filesystem::path web_root;
  /// Largest firmware image accepted by /api/upload (and largest call body).
  std::size_t max_upload_bytes = std::size_t{16} << 20;

  /// Open connections at most, in total and from one client address; a further
  /// connection is closed as soon as it is accepted.
  unsigned max_connections = 512;
  unsigned max_connections_per_address = 256;
  /// Open connections that have not yet shown the token, in total and from one
  /// address; beyond them the oldest such connection is closed.
  unsigned max_unauthenticated = 256;
  unsigned max_unauthenticated_per_address = 32;
  /// Time a connection has from opening to show the token in a whole request
  /// (headers, and the body too where the token check comes first), and time an
  /// authenticated client has for the headers of each later request.
  std::chrono::milliseconds request_timeout{10000};
  /// Time an authenticated request has for its body (an upload of the largest image).
  std::chrono::milliseconds body_timeout{120000};
  /// Threads the operations' lanes share (CallLanes: started when needed, ended
  /// when their lane is empty; a lane always gets one).
  unsigned worker_threads = CallLanes::SHARED_THREADS;
};

/// Reads "ADDR:PORT", ":PORT", "PORT" or "ADDR" (IPv4 literal, or "localhost") into
/// `options`. Returns an error text, or nothing when the text was accepted.
std::optional<std::string> parse_bind_address(const std::string& text, HttpShellOptions& options);

class HttpShell : public Window {
 public:
  /// Runs one page operation by name with positional arguments.
  using Invoke = std::function<Json(const std::string& op, const Json& args)>;

  HttpShell(HttpShellOptions options, Invoke invoke);
  ~HttpShell() override;
  HttpShell(const HttpShell&) = delete;
  HttpShell& operator=(const HttpShell&) = delete;

  /// Binds and starts serving on a thread of its own. Returns the bound port.
  /// Throws ShellError when the address cannot be bound.
  int start();
  /// Stops serving: closes the listener and every event stream, joins the threads.
  void stop();

  int port() const;
  /// The random access token made at construction.
  const std::string& token() const;
  /// "http://HOST:PORT", the origin the pages are served from.
  std::string origin() const;
  /// The one URL to open, with the token.
  std::string url() const;

  /// Called each time a page opens its event stream (the browser's page-loaded
  /// event). Notifications it sends reach only that page.
  void set_page_loaded_handler(std::function<void()> handler);
  /// Called once when the shell stops (the browser's window-closed event).
  bool add_closed_handler(std::function<void()> handler) override;

  /// Sends the hook call to every open page (or, inside the page-loaded handler,
  /// to the page that just loaded) as one event of the stream.
  void notify(const std::string& hook, const Json& payload) override;
  bool is_closed() const override;

  /// In the browser the file comes by upload: inside /api/upload this returns the
  /// uploaded image's private copy; any other call is a cancelled dialog.
  std::optional<std::string> open_file_dialog(const std::vector<FileFilter>& filters) override;

  /// Sends one hook event to the open pages.
  void publish(const HookEvent& event);
  /// Number of open event streams.
  std::size_t subscriber_count() const;
  /// Number of open client connections.
  std::size_t connection_count() const;

  /// Serves an already connected stream socket (for example one end of a
  /// socketpair) as a client at `client_ipv4`, under the same limits as any other;
  /// the shell owns `fd` from then on. The way for tests and fuzzing to feed one
  /// raw request: write it to the other end, shut that end for writing and read
  /// the answer until the shell closes. Throws ShellError when the shell is not
  /// serving or refuses the connection (a limit is reached).
  void serve_socket(int fd, const std::string& client_ipv4 = "127.0.0.1");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The --serve entry: serves `bridge` and the page beside `html_path` (the page
/// file, or its directory) until SIGINT or SIGTERM. `bind` is the --bind value,
/// empty for the loopback default. Prints the one URL line on standard output and
/// warnings on standard error. `debug` reports every refused request on standard
/// error (never the token). Returns the process exit code.
int run_http_shell(Host& bridge, const std::string& bind, const std::string& html_path,
                   bool debug);

}  // namespace quox_app
