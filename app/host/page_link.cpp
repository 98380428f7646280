// PageLink: window liveness, page notification and the clipboard.
#include "app/host/page_link.h"

#include <exception>
#include <stdexcept>

#include "app/host/log.h"
#include "app/host/page_args.h"

namespace quox_app {
namespace {

const Logger& log() {
  static const Logger logger("protocol_bridge");
  return logger;
}

}  // namespace

// ---- Window and UI notification ------------------------------------------------

void PageLink::set_window(const std::shared_ptr<Window>& window, UiDispatcher dispatcher) {
  // Held as a weak reference, and the closed flag is reset because the new window starts open; a
  // null window clears the stored one and attaches no handler.
  _window.store(window);
  _window_closed = false;
  if (dispatcher) _ui_dispatcher.store(std::move(dispatcher));
  if (!window) return;
  try {
    // The handler captures this. When the shell reports closing, it marks the link closed and
    // drops the window, so later notifications stop at _is_window_alive.
    window->add_closed_handler([this] {
      _window_closed = true;
      _window.store({});
    });
  } catch (const std::exception& e) {
    // A shell that cannot attach the handler still works; liveness then rests only on the queries
    // in _is_window_alive.
    log().debug("Failed to attach window closed listener: %s", e.what());
  }
}

bool PageLink::_is_window_alive(const std::shared_ptr<Window>& window) const {
  // Cheap checks come first: the closed flag, then whether `window` is still the stored one, so a
  // window that was replaced is never notified.
  if (!window || _window_closed) return false;
  if (_window.load().lock() != window) return false;
  try {
    if (window->is_closed() || window->is_destroyed()) return false;
    const auto open = window->open_windows();
    // Only a non-empty list of open windows decides the question; an absent or empty list leaves
    // the window counted as alive.
    if (open && !open->empty()) {
      for (const Window* w : *open)
        if (w == window.get()) return true;
      return false;
    }
  } catch (...) {
    // A shell that cannot answer about its window gets no notification.
    return false;
  }
  return true;
}

void PageLink::_notify_page(const std::string& hook, const Json& payload) {
  // Locks the weak reference once, so the window that is checked is the same one that receives the
  // notification.
  const std::shared_ptr<Window> window = _window.load().lock();
  if (!_is_window_alive(window)) return;

  // Captures copies of the window pointer, hook and payload, because delivery may run later on the
  // UI thread after the caller's references are gone; liveness is checked again there since the
  // window may have closed in between.
  auto deliver = [this, window, hook, payload] {
    if (!_is_window_alive(window)) return;
    try {
      window->notify(hook, payload);
    } catch (const std::runtime_error& e) {  // shell, page, system and I/O failures
      log().debug("Failed to evaluate UI JS notification: %s", e.what());
    } catch (const std::out_of_range& e) {
      log().debug("Failed to evaluate UI JS notification: %s", e.what());
    } catch (const std::exception& e) {
      log().debug("Unexpected UI JS notification failure: %s", e.what());
    } catch (...) {
      log().debug("Unexpected UI JS notification failure: %s", "unknown exception");
    }
  };

  const UiDispatcher dispatcher = _ui_dispatcher.load();
  // Without a dispatcher the notification runs on the calling thread.
  if (!dispatcher) {
    deliver();
    return;
  }
  try {
    dispatcher(deliver);
  } catch (const std::exception& e) {
    log().debug("Failed to marshal UI notification to UI thread: %s", e.what());
  } catch (...) {
    log().debug("Failed to marshal UI notification to UI thread: %s", "unknown exception");
  }
}

// ---- Clipboard ---------------------------------------------------------------------

void PageLink::set_clipboard(std::shared_ptr<Clipboard> clipboard) { _clipboard.store(std::move(clipboard)); }

Json PageLink::copy_to_clipboard(const Json& text) {
  const auto value = arg_text(text);
  if (!value) return bad_argument(0, "text", "a string");
  const std::shared_ptr<Clipboard> clipboard = _clipboard.load();
  if (!clipboard) {
    // A shell with no way to the system clipboard gave none (the page may have a
    // clipboard of its own, as a browser does).
    Json r = Json::object();
    r["success"] = false;
    r["error"] = "No system clipboard is available to this program";
    log().warning("Clipboard copy failed: %s", r["error"].get<std::string>());
    return r;
  }
  try {
    // The clipboard's own answer is returned as it is; an exception becomes a failure answer
    // carrying its text.
    return clipboard->copy(*value);
  } catch (const std::exception& e) {
    Json r = Json::object();
    r["success"] = false;
    r["error"] = e.what();
    return r;
  }
}

}  // namespace quox_app
