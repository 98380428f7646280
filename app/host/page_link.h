#pragma once
// PageLink: the host's way to its page and to the system clipboard. It keeps the
// window the shell gave (never owning it), the shell's UI dispatcher and its
// clipboard, and decides whether a notification may still reach the window.
#include <atomic>
#include <memory>
#include <string>

#include "app/host/guarded.h"
#include "app/host/json.h"
#include "app/host/window_shell.h"

namespace quox_app {

class PageLink {
 public:
  PageLink() = default;
  PageLink(const PageLink&) = delete;
  PageLink& operator=(const PageLink&) = delete;

  /// Makes `window` the page's window. A given dispatcher replaces the stored one;
  /// without one, a dispatcher stored earlier stays.
  void set_window(const std::shared_ptr<Window>& window, UiDispatcher dispatcher = nullptr);

  /// Makes `clipboard` the one copy_to_clipboard uses; none: copying fails.
  void set_clipboard(std::shared_ptr<Clipboard> clipboard);

  /// Puts `text` on the system clipboard through the shell's clipboard. Answers
  /// without an error code.
  Json copy_to_clipboard(const Json& text);

  /// The window the shell gave, while it exists (it may be closed).
  std::shared_ptr<Window> window() const { return _window.load().lock(); }
  /// The shell's dispatcher to its UI thread; empty for shells that need none.
  UiDispatcher dispatcher() const { return _ui_dispatcher.load(); }

  /// True when `window` is the current, open window (see the liveness rules in
  /// page_link.cpp).
  bool _is_window_alive(const std::shared_ptr<Window>& window) const;
  /// Calls the page hook `hook` with `payload` (null: no argument) through the
  /// window, if one is alive; never fails, never throws.
  void _notify_page(const std::string& hook, const Json& payload = nullptr);

  Guarded<std::weak_ptr<Window>> _window;
  std::atomic<bool> _window_closed{false};
  Guarded<UiDispatcher> _ui_dispatcher;
  Guarded<std::shared_ptr<Clipboard>> _clipboard;
};

}  // namespace quox_app
