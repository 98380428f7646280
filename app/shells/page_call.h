#pragma once
// The host's notifications as the shells see them: a hook of the page and its
// payload. Shells whose page runs scripts (the window, and --stdio, which tells
// its reader what the window would run) write them as script with
// page_call_script, the one place that does; the others pass the data on.
#include <string>
#include <vector>

#include "app/host/json.h"

namespace quox_app {

/// One call of a page hook; a null payload calls it without an argument.
struct HookEvent {
  std::string hook;
  Json payload;
};

/// The hooks a page is called with each time it has loaded, in this order:
/// startApp, then scanDevices, both without an argument.
const std::vector<HookEvent>& start_hooks();

/// "window.X && window.X(<payload>);" (or "window.X && window.X();" for a null
/// payload): calls hook X only if the page defines it. The payload is written as
/// one line of JSON in which every character outside ASCII is escaped (U+2028
/// and U+2029 among them, which end a line in a script), and so are "<", ">" and
/// "&", so that no "</script>" or "<!--" can appear even if the text is ever
/// placed in a page. `hook` must be a script identifier (the host's own names).
std::string page_call_script(const std::string& hook, const Json& payload);

/// The scripts of `calls` in order, separated by one space.
std::string page_call_script(const std::vector<HookEvent>& calls);

}  // namespace quox_app
