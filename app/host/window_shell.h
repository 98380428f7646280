#pragma once
// What the host needs of a window shell. The GTK window, the browser shell and the
// headless stdio shell each implement Window; the host refers to its window through
// a weak reference and never owns it.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quox_app {

/// A failure the shell reports: the page is gone, the script threw, the web view refused.
class ShellError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One labelled filter of the open-file dialog, e.g. {"GBL firmware", {"*.gbl"}}.
struct FileFilter {
  std::string label;
  std::vector<std::string> patterns;
};

class Window {
 public:
  virtual ~Window() = default;

  /// Evaluates `script` in the page. Callable from any thread unless the shell gives
  /// the host a dispatcher through set_window. Throws ShellError (or another
  /// std::exception) when the shell or the script fails.
  virtual void evaluate_js(const std::string& script) = 0;

  /// The window's own marks that it has closed or been destroyed.
  virtual bool is_closed() const { return false; }
  virtual bool is_destroyed() const { return false; }

  /// Adds a handler for the window-closed event. Returns false when this window has
  /// no such event; throws when the event exists but cannot be subscribed.
  virtual bool add_closed_handler(std::function<void()> handler) = 0;

  /// The shell's list of open windows. Nothing, or an empty list, raises no objection
  /// against this window being alive.
  virtual std::optional<std::vector<const Window*>> open_windows() const { return std::nullopt; }

  /// A native open-file dialog. Returns the chosen path, or nothing when the user
  /// cancels. Throws ShellError when the dialog cannot be shown.
  virtual std::optional<std::string> open_file_dialog(const std::vector<FileFilter>& filters) = 0;
};

/// Hands an action to the UI thread. Throws when it cannot.
using UiDispatcher = std::function<void(std::function<void()> action)>;

}  // namespace quox_app
