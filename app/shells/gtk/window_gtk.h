#pragma once
// The desktop window: GTK 3 with a WebKitGTK 4.1 web view showing the page.
//
// Threads: GTK and WebKit are touched only on the thread that runs the GTK main
// loop (the UI thread). Page calls arrive there through the script message
// handler "quox" and are carried out on workers, in the lane of their operation
// (CallLanes), so an operation that waits for a unit never stalls the window;
// the answer goes back to the page as a JSON value, never as code. The host's
// notifications become page calls here (page_call_script), from any thread, and
// are handed to the UI thread in the order of each thread.
//
// The shell's files: window_gtk.cpp (the window and its hand-over to the UI
// thread), page_scheme_gtk.cpp (the page's scheme, web context and settings),
// test_driver_gtk.cpp (the journeys' test driver), clipboard_gtk.cpp.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/host/json.h"
#include "app/host/window_shell.h"

namespace quox_app {

class Host;

struct GtkWindowOptions {
  std::string title = "QUOX Config";
  int width = 1240;
  int height = 840;
  int min_width = 360;
  int min_height = 480;
  std::string background = "#1a1d24";
  std::filesystem::path html_path;
  /// Developer mode: the page inspector and the console in the standard streams.
  bool debug = false;
};

/// Runs `action` on the UI thread from the GTK main loop (g_idle_add_full with
/// a destroy notify that frees it). Exceptions of the action are logged.
void run_on_ui_thread(std::function<void()> action);

/// Brings every open window of this shell to the front (UI thread only).
void present_windows();

/// The dispatcher the host gets through set_window.
UiDispatcher gtk_ui_dispatcher();

class GtkWebWindow : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  /// Creates the window and starts loading the page; call on the UI thread
  /// after gtk_init. Returns nothing when the window cannot be made.
  static std::shared_ptr<GtkWebWindow> create(Host& bridge, const GtkWindowOptions& options);
  ~GtkWebWindow() override;

  /// Runs the page call of `hook` with `payload` (page_call_script).
  void notify(const std::string& hook, const Json& payload) override;
  bool is_closed() const override;
  bool is_destroyed() const override;
  bool add_closed_handler(std::function<void()> handler) override;
  std::optional<std::vector<const Window*>> open_windows() const override;
  std::optional<std::string> open_file_dialog(const std::vector<FileFilter>& filters) override;

  /// Runs `script` in the page: at once on the UI thread, else queued for it in
  /// the order of the calling thread. A script that fails is logged at debug
  /// level. Throws ShellError when the window is gone.
  void run_script(const std::string& script);

  /// Adds a handler run on the UI thread each time the page has finished loading.
  void add_loaded_handler(std::function<void()> handler);

  /// Runs `script` as the body of an async function in the page and returns
  /// its result, a promise awaited, as JSON (null for undefined or a value that
  /// has no JSON form). Waits for the UI thread, so it must not be called on
  /// it. Throws ShellError when the script fails or the window is gone.
  Json evaluate_for_result(const std::string& script);

  /// Closes the window as the user would (runs the closed handlers).
  void close();

  /// The GtkWindow and the WebKitWebView, for code of this shell that needs the
  /// widgets themselves (UI thread only).
  void* native_window() const;
  void* native_view() const;

  struct Impl;

 private:
  GtkWebWindow();
  std::unique_ptr<Impl> impl_;
};

/// Makes `window` the host's window, with the UI thread's dispatcher, and the
/// clipboard of the window's display the host's clipboard.
void attach_host(Host& bridge, const std::shared_ptr<GtkWebWindow>& window);

/// The program's window: finds the page, opens the window with the host as
/// its API, calls the page's start hooks after every page load and runs the GTK
/// main loop. When the window closes the process ends at once, without waiting
/// for the host's background threads.
int run_gtk_window(Host& bridge, bool debug);

}  // namespace quox_app
