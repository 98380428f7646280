#pragma once
// Browser shell: serves the page over HTTP and the host's operations to it, so the
// tool can run on an always-on machine and be used from a browser elsewhere.
//
//   GET  /            the page (and its scripts and styles) from the web directory
//   POST /api/call    {"op": NAME, "args": [...]}  ->  the operation's JSON result
//   POST /api/upload  a firmware image; answers as the file dialog's operation would
//   GET  /api/events  server-sent events, each {"hook": NAME, "payload": VALUE}
//
// Because this shell can reflash and factory-reset units, it refuses by default:
// every request needs the access token made at start (the ?token= of the printed
// URL, then an HttpOnly same-site cookie; the API calls need it in the
// X-Quox-Token header, so a cookie alone never triggers an operation), and the
// Host and Origin headers must name the served address.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/host/hook_script.h"
#include "app/host/json.h"
#include "app/host/window_shell.h"

namespace quox_app {

class ProtocolBridge;

struct HttpShellOptions {
  /// IPv4 address to listen on; 0.0.0.0 listens on every interface.
  std::string bind_host = "127.0.0.1";
  /// TCP port; 0 takes any free port (read it back from start()).
  int port = 8765;
  /// Directory of index.html and its assets.
  std::filesystem::path web_root;
  /// Largest firmware image accepted by /api/upload.
  std::size_t max_upload_bytes = std::size_t{16} << 20;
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
  /// event). Scripts it evaluates reach only that page.
  void set_page_loaded_handler(std::function<void()> handler);
  /// Called once when the shell stops (the browser's window-closed event).
  bool add_closed_handler(std::function<void()> handler) override;

  /// Sends the hook calls of `script` to every open page (or, inside the page-loaded
  /// handler, to the page that just loaded).
  void evaluate_js(const std::string& script) override;
  bool is_closed() const override;

  /// In the browser the file comes by upload: inside /api/upload this returns the
  /// uploaded image's private copy; any other call is a cancelled dialog.
  std::optional<std::string> open_file_dialog(const std::vector<FileFilter>& filters) override;

  /// Sends one hook event to the open pages.
  void publish(const HookEvent& event);
  /// Number of open event streams.
  std::size_t subscriber_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The --serve entry: serves `bridge` and the page beside `html_path` (the page
/// file, or its directory) until SIGINT or SIGTERM. `bind` is the --bind value,
/// empty for the loopback default. Prints the one URL line on standard output and
/// warnings on standard error. `debug` reports every refused request on standard
/// error (never the token). Returns the process exit code.
int run_http_shell(ProtocolBridge& bridge, const std::string& bind, const std::string& html_path,
                   bool debug);

}  // namespace quox_app
