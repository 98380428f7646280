#include "app/shells/page_call.h"

#include "app/host/json_text.h"

namespace quox_app {
namespace {

/// `json` with "<", ">" and "&" written as escapes. In the host's JSON text these
/// characters appear only inside strings, where the escape means the same.
std::string escape_markup(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

const std::vector<HookEvent>& start_hooks() {
  static const std::vector<HookEvent> hooks = {{"startApp", nullptr}, {"scanDevices", nullptr}};
  return hooks;
}

std::string page_call_script(const std::string& hook, const Json& payload) {
  const std::string argument = payload.is_null() ? std::string() : escape_markup(json_text(payload));
  return "window." + hook + " && window." + hook + "(" + argument + ");";
}

std::string page_call_script(const std::vector<HookEvent>& calls) {
  std::string script;
  for (const auto& call : calls) {
    if (!script.empty()) script += ' ';
    script += page_call_script(call.hook, call.payload);
  }
  return script;
}

}  // namespace quox_app
