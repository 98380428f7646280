// quox-config-window: the window shell, started by quox-config (which has already
// read and noted every argument; here only --settings and --debug matter).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "app/host/protocol_bridge.h"
#include "app/shells/entry.h"
#include "app/shells/gtk/window_gtk.h"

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
  auto* bridge = new quox_app::ProtocolBridge(settings_path);
  const int status = quox_app::run_gtk_window(*bridge, debug);
  // Background threads (unit readers, workers) must never keep the program alive.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
