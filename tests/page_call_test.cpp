// How a notification of the host becomes script for the page: the one place that
// writes page calls, shared by the window and the --stdio lines.
#include "app/shells/page_call.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quox_app {
namespace {

TEST(PageCallScript, WritesTheGuardedCallWithTheEscapedPayload) {
  struct Case {
    const char* what;
    std::string hook;
    Json payload;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"no argument", "startApp", nullptr, "window.startApp && window.startApp();"},
      {"an object in the host's JSON form", "onLogMessage",
       Json{{"text", "temp 21\xC2\xB0" "C"}, {"timestamp", 1.5}},
       R"(window.onLogMessage && window.onLogMessage({"text": "temp 21\u00b0C", "timestamp": 1.5});)"},
      {"line and paragraph separators end a line in a script", "onLogMessage",
       Json{{"text", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\n"}},
       R"(window.onLogMessage && window.onLogMessage({"text": "a\u2028b\u2029c\n"});)"},
      {"markup cannot close a script element or open a comment", "onLogMessage",
       Json{{"text", "</script><!-- a & b -->"}},
       R"(window.onLogMessage && window.onLogMessage({"text": "\u003c/script\u003e\u003c!-- a \u0026 b --\u003e"});)"},
      {"code-like text stays inside its string", "onLogMessage", Json{{"text", "\"); window.x(1); (\""}},
       R"(window.onLogMessage && window.onLogMessage({"text": "\"); window.x(1); (\""});)"},
      {"beyond U+FFFF", "onOtaProgress", Json{{"stage", "\xF0\x9F\x98\x80"}, {"percent", 5}},
       R"(window.onOtaProgress && window.onOtaProgress({"stage": "\ud83d\ude00", "percent": 5});)"},
      {"a value that is not an object", "onFleetProgress", Json::array({1, "x", false, nullptr}),
       R"(window.onFleetProgress && window.onFleetProgress([1, "x", false, null]);)"},
  };
  // Beyond the exact text, every script must hold two things: each byte is printable ASCII, so no
  // raw newline or separator can end the line, and the argument parses back to the payload.
  for (const auto& c : cases) {
    const std::string script = page_call_script(c.hook, c.payload);
    EXPECT_EQ(script, c.script) << c.what;
    // One line of ASCII, and the argument reads back as the payload.
    for (char ch : script) ASSERT_TRUE(ch >= 0x20 && ch < 0x7f) << c.what;
    // A null payload has no argument to read back. Otherwise head is the guard text up to the
    // opening parenthesis, and cutting the last two characters ");" leaves exactly the argument.
    if (!c.payload.is_null()) {
      const std::string head = "window." + c.hook + " && window." + c.hook + "(";
      ASSERT_EQ(script.rfind(head, 0), 0u) << c.what;
      EXPECT_EQ(Json::parse(script.substr(head.size(), script.size() - head.size() - 2)), c.payload) << c.what;
    }
  }
}

// The overload taking start_hooks() writes one guarded call per hook, startApp before scanDevices,
// joined by a single space into one line.
TEST(PageCallScript, TheStartHooksAreOneLineInOrder) {
  EXPECT_EQ(page_call_script(start_hooks()),
            "window.startApp && window.startApp(); window.scanDevices && window.scanDevices();");
}

}  // namespace
}  // namespace quox_app
