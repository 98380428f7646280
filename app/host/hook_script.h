#pragma once
// The host notifies its page with scripts of one fixed form. Shells that have no
// page to run them in (the browser shell forwards events, the command line acts
// on them) read them back into hook calls here.
#include <string>
#include <vector>

#include "app/host/json.h"

namespace quox_app {

/// One hook call taken out of a script of the host's fixed form
/// "window.X && window.X(<json>);" (several such statements may follow each other).
struct HookEvent {
  std::string hook;
  Json payload;  // null when the hook is called without an argument
};

/// Turns a host script into hook events. Throws ShellError for anything that is not
/// a sequence of such calls: no code is ever passed on to be run.
std::vector<HookEvent> parse_hook_script(const std::string& script);

}  // namespace quox_app
