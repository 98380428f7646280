#include "app/host/hook_script.h"

#include <cstddef>
#include <string_view>

#include "app/host/window_shell.h"

namespace quox_app {
namespace {

bool is_ident_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

void skip_space(const std::string& s, std::size_t& pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
}

bool take(const std::string& s, std::size_t& pos, std::string_view word) {
  if (s.compare(pos, word.size(), word) != 0) return false;
  pos += word.size();
  return true;
}

std::string take_ident(const std::string& s, std::size_t& pos) {
  std::size_t start = pos;
  if (pos < s.size() && is_ident_start(s[pos])) {
    ++pos;
    while (pos < s.size() && is_ident_char(s[pos])) ++pos;
  }
  return s.substr(start, pos - start);
}

/// Position of the ")" that closes a call whose JSON argument starts at `pos`:
/// the first one outside strings and brackets, or npos.
std::size_t end_of_json_argument(const std::string& script, std::size_t pos) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = pos; i < script.size(); ++i) {
    const char c = script[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '{': case '[': ++depth; break;
      case '}': case ']': if (--depth < 0) return std::string::npos; break;
      case ')': if (depth == 0) return i; break;
      default: break;
    }
  }
  return std::string::npos;
}

}  // namespace

std::vector<HookEvent> parse_hook_script(const std::string& script) {
  std::vector<HookEvent> events;
  std::size_t pos = 0;
  auto refuse = [&](const char* why) {
    return ShellError(std::string("Not a hook call (") + why + ") at offset " + std::to_string(pos));
  };
  skip_space(script, pos);
  while (pos < script.size()) {
    if (!take(script, pos, "window.")) throw refuse("expected window.NAME");
    std::string name = take_ident(script, pos);
    if (name.empty()) throw refuse("expected a hook name");
    skip_space(script, pos);
    if (!take(script, pos, "&&")) throw refuse("expected &&");
    skip_space(script, pos);
    if (!take(script, pos, "window.") || take_ident(script, pos) != name) throw refuse("guard and call differ");
    skip_space(script, pos);
    if (!take(script, pos, "(")) throw refuse("expected (");
    skip_space(script, pos);
    HookEvent event{name, nullptr};
    if (!take(script, pos, ")")) {
      // The payload is JSON and its strings may hold ")" (log text comes from the
      // unit): the call ends at the first ")" outside strings and brackets, found
      // in one pass, and the stretch before it must be one JSON value.
      const std::size_t close = end_of_json_argument(script, pos);
      if (close == std::string::npos) throw refuse("argument is not JSON");
      Json value = Json::parse(script.begin() + static_cast<std::ptrdiff_t>(pos),
                               script.begin() + static_cast<std::ptrdiff_t>(close), nullptr, false);
      if (value.is_discarded()) throw refuse("argument is not JSON");
      event.payload = std::move(value);
      pos = close + 1;
    }
    skip_space(script, pos);
    if (!take(script, pos, ";")) throw refuse("expected ;");
    skip_space(script, pos);
    events.push_back(std::move(event));
  }
  if (events.empty()) throw refuse("empty script");
  return events;
}

}  // namespace quox_app
