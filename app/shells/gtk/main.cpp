// quox-config-window: the window shell, started by quox-config (which has already
// read and noted every argument; here only --settings and --debug matter). One
// window per settings file: a second launch brings the first window forward.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/host/log.h"
#include "app/host/host.h"
#include "app/shells/entry.h"
#include "app/shells/gtk/single_instance.h"
#include "app/shells/gtk/window_gtk.h"

namespace {

/// How long a second launch waits for the first window's answer.
constexpr std::chrono::seconds FIRST_WINDOW_LIMIT{10};

[[noreturn]] void end_now(int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::optional<std::filesystem::path> settings_path;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--settings") == 0) settings_path = argv[++i];
    else if (std::strcmp(argv[i], "--bind") == 0) ++i;
  }
  const bool debug = quox_app::has_debug_flag(argc, argv);
  // Built once and never destroyed: background threads may still use it at exit.
  auto* bridge = new quox_app::Host(settings_path);

  // Kept for the life of the program, which ends with _Exit.
  std::unique_ptr<quox_app::InstanceGuard> instance;
  try {
    instance = quox_app::claim_single_instance(bridge->settings_path, FIRST_WINDOW_LIMIT);
    if (!instance) end_now(0);  // the first window has come forward
    instance->on_request([] { quox_app::run_on_ui_thread(quox_app::present_windows); });
  } catch (const std::exception& e) {
    // The settings file is safe to share, so a window of its own is the better answer.
    quox_app::Logger("window").warning("Opening a window of its own: %s", e.what());
  }

  const int status = quox_app::run_gtk_window(*bridge, debug);
  // Background threads (unit readers, workers) must never keep the program alive.
  end_now(status);
}
