#pragma once
// The window's test driver, for the journeys that drive the real program.
//
// QUOX_TEST_SCRIPT names a script that the window runs in the page after it has
// loaded, with a second message handler "quoxTest" through which the script
// saves screenshots (into QUOX_TEST_ARTIFACTS), resizes the window and ends the
// program with an exit status. Without the variable none of this exists; it is
// reachable only by whoever starts the program.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <string>

namespace quox_app {

class GtkWebWindow;

/// The script of one run and what it acts on; the window runs the script once,
/// after the page has first loaded.
struct TestDriver {
  std::weak_ptr<GtkWebWindow> window;
  GtkWidget* gtk_window = nullptr;
  WebKitWebView* view = nullptr;
  std::filesystem::path artifacts;
  std::string script;
  bool started = false;
};

/// The driver for `window` (whose widgets are `view` and `gtk_window`) when
/// QUOX_TEST_SCRIPT names a readable script; nothing otherwise.
std::unique_ptr<TestDriver> make_test_driver(const std::shared_ptr<GtkWebWindow>& window, WebKitWebView* view,
                                             GtkWidget* gtk_window);

}  // namespace quox_app
