#pragma once
// What the host needs of a shell. The GTK window, the browser shell, the headless
// stdio shell and the command line each implement Window; the host refers to its
// window through a weak reference and never owns it. The host tells its page what
// happened as data, a hook name and a JSON payload; each shell renders that for
// its own medium (a script in the web view, an event stream, an output line), so
// the host writes no code for the page. The system clipboard is a service of the
// shell too, for the same reason: the platform is the shell's business.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/host/json.h"

namespace quox_app {

/// A failure the shell reports: the page is gone, a hook threw, the web view refused.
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

  /// Calls the page's hook `hook` with `payload` as its one argument (null: without
  /// an argument), if the page defines it; what the hook returns is ignored.
  /// Callable from any thread unless the shell gives the host a dispatcher through
  /// set_window. Throws ShellError (or another std::exception) when the shell or
  /// the page fails.
  virtual void notify(const std::string& hook, const Json& payload) = 0;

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

/// The system clipboard as a shell reaches it.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  /// Puts `text` on the clipboard. Answers {"success": true}, or {"success": false,
  /// "error": <why>} with a text that carries no error code; logs its failures as
  /// warnings. Never throws.
  virtual Json copy(const std::string& text) = 0;
};

/// Hands an action to the UI thread. Throws when it cannot.
using UiDispatcher = std::function<void(std::function<void()> action)>;

}  // namespace quox_app
