// How the host notifies the page: liveness of its window, the optional dispatcher,
// and failures that are logged and never reach the caller. Also the entry's page
// lookup and "--debug".
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/shells/entry.h"
#include "app/host/json_text.h"
#include "app/host/operations.h"
#include "app/host/page_message.h"
#include "app/host/host.h"
#include "support/host_fixture.h"
#include "support/log_capture.h"
#include "support/recording_window.h"

namespace fs = std::filesystem;
using quox_app::Json;
using quox_app::Host;
using quox::test::LogCapture;

namespace {

/// The recording window with the marks, the closed event and the failures of a
/// real shell, each set by the test.
class FakeWindow : public quox::test::RecordingWindow {
 public:
  // throw_kind picks the failure: 1 throws ShellError, 2 throws logic_error, 3 throws
  // out_of_range, and 0 records the call as the base window does.
  void notify(const std::string& hook, const Json& payload) override {
    if (throw_kind == 1) throw quox_app::ShellError("page gone");
    if (throw_kind == 2) throw std::logic_error("odd");
    if (throw_kind == 3) throw std::out_of_range("no such hook");
    RecordingWindow::notify(hook, payload);
  }
  bool is_closed() const override { return closed; }
  bool is_destroyed() const override { return destroyed; }
  // The stored handler lets a test fire the close event the way a shell would. When refuse_handler
  // is set, the throw stands in for a shell that cannot attach the listener.
  bool add_closed_handler(std::function<void()> handler) override {
    if (refuse_handler) throw std::runtime_error("signal not supported");
    on_closed = std::move(handler);
    return true;
  }
  // When open is nullopt the window cannot list open windows.
  std::optional<std::vector<const Window*>> open_windows() const override { return open; }

  int throw_kind = 0;
  bool closed = false, destroyed = false, refuse_handler = false;
  std::optional<std::vector<const Window*>> open;
  std::function<void()> on_closed;
};

class PageLinkTest : public quox::test::HostFixture {};

// Liveness first requires the window to be the host's current one, so null, a window not yet given
// and another window are all dead.
TEST_F(PageLinkTest, LivenessRules) {
  auto window = std::make_shared<FakeWindow>();
  auto other = std::make_shared<FakeWindow>();
  EXPECT_FALSE(host().page()._is_window_alive(window)) << "not the host's window yet";
  host().set_window(window);
  EXPECT_TRUE(host().page()._is_window_alive(window));
  EXPECT_FALSE(host().page()._is_window_alive(nullptr));
  EXPECT_FALSE(host().page()._is_window_alive(other));

  struct Case {
    const char* name;
    std::function<void(FakeWindow&)> change;
    bool alive;
  };
  // As these cases require, a closed or destroyed mark makes the window dead. An empty list of
  // open windows does not count against it. A non-empty list must contain the window.
  const Case cases[] = {
      {"closed mark", [](FakeWindow& w) { w.closed = true; }, false},
      {"destroyed mark", [](FakeWindow& w) { w.destroyed = true; }, false},
      {"empty list of open windows", [](FakeWindow& w) { w.open = std::vector<const quox_app::Window*>{}; }, true},
      {"listed among open windows",
       [&](FakeWindow& w) { w.open = std::vector<const quox_app::Window*>{other.get(), &w}; }, true},
      {"missing from the open windows", [&](FakeWindow& w) { w.open = std::vector<const quox_app::Window*>{other.get()}; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_shared<FakeWindow>();
    host().set_window(w);
    c.change(*w);
    EXPECT_EQ(host().page()._is_window_alive(w), c.alive);
    // The notification is evaluated exactly when the window counts as alive, so the script count
    // follows the expected liveness.
    host().page()._notify_page("x");
    EXPECT_EQ(w->scripts().size(), c.alive ? 1u : 0u);
  }
}

// Firing on_closed marks the page closed and clears its weak window. Later notifications are then
// dropped silently: no script and no log record.
TEST_F(PageLinkTest, AfterTheWindowClosedNothingIsEvaluatedOrLogged) {
  auto window = std::make_shared<FakeWindow>();
  host().set_window(window);
  ASSERT_TRUE(window->on_closed);
  LogCapture logs;
  window->on_closed();
  EXPECT_TRUE(host().page()._window_closed);
  EXPECT_EQ(host().page()._window.load().lock(), nullptr);
  host().session()._on_log_received("late line");
  host().page()._notify_page("onRestartComplete", Json::object());
  EXPECT_TRUE(window->scripts().empty());
  EXPECT_TRUE(logs.records().empty());
  // The history of log lines is kept apart from the page link, so it still records lines that
  // reach no window.
  EXPECT_EQ(host().session().get_logs()["logs"], Json::array({"late line"})) << "the history still takes it";

  // A new window given later is alive again.
  auto again = std::make_shared<FakeWindow>();
  // Giving a new window clears the closed state, so it receives notifications again.
  host().set_window(again);
  host().page()._notify_page("y");
  EXPECT_EQ(again->scripts(), std::vector<std::string>{"window.y && window.y();"});
}

// The timestamp differs from run to run, so only the text up to it is compared. That text shows
// the non-ASCII bytes and the newline written as escapes.
TEST_F(PageLinkTest, LogLineScriptIsOneLineWithEscapedJson) {
  auto window = std::make_shared<FakeWindow>();
  host().set_window(window);
  host().session()._on_log_received("temp 21\xC2\xB0" "C \xC3\xA9\n");
  ASSERT_EQ(window->scripts().size(), 1u);
  const std::string s = window->scripts()[0];
  const std::string prefix = "window.onLogMessage && window.onLogMessage({\"text\": \"temp 21\\u00b0C \\u00e9\\n\", \"timestamp\": ";
  EXPECT_EQ(s.rfind(prefix, 0), 0u) << s;
  // The newline in the text appears only as the escape \n, so the script stays on one line.
  EXPECT_EQ(s.find('\n'), std::string::npos);
  EXPECT_EQ(host().session().get_logs()["logs"][0], "temp 21\xC2\xB0" "C \xC3\xA9\n");
}

// events() records the hook and payload before any script is written, so the payload holds the raw
// text, markup and separator included, unescaped.
TEST_F(PageLinkTest, NotificationsReachTheWindowAsHookAndPayload) {
  auto window = std::make_shared<FakeWindow>();
  host().set_window(window);
  host().session()._on_log_received("line </script> \xE2\x80\xA8");
  host().restart_workflow()._notify_restart_result(Json{{"success", true}, {"error", nullptr}});
  const auto events = window->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].hook, "onLogMessage");
  ASSERT_TRUE(events[0].payload.is_object());
  EXPECT_EQ(events[0].payload["text"], "line </script> \xE2\x80\xA8") << "the text as the unit sent it";
  EXPECT_TRUE(events[0].payload["timestamp"].is_number_float());
  EXPECT_EQ(events[1].hook, "onRestartComplete");
  // The payload sent is the whole restart status, with in_progress false, not only the two fields
  // passed in.
  EXPECT_EQ(events[1].payload, host().restart_workflow().get_restart_status());
  EXPECT_EQ(events[1].payload["in_progress"], false);
}

// With a dispatcher, each notification is handed over as an action instead of evaluated at once.
// Queuing the actions stands in for the UI thread running them later.
TEST_F(PageLinkTest, DispatcherCarriesNotificationsAndStaysWhenSetWindowGivesNone) {
  int handed = 0;
  std::vector<std::function<void()>> queue;
  auto window = std::make_shared<FakeWindow>();
  host().set_window(window, [&](std::function<void()> action) {
    ++handed;
    queue.push_back(std::move(action));
  });
  host().page()._notify_page("a");
  EXPECT_TRUE(window->scripts().empty()) << "evaluated only when the UI thread runs it";
  ASSERT_EQ(queue.size(), 1u);
  queue[0]();
  EXPECT_EQ(window->scripts(), std::vector<std::string>{"window.a && window.a();"});

  // Calling set_window without a dispatcher keeps the earlier one, so "b" is also handed over,
  // making handed 2.
  host().set_window(window);  // no dispatcher: the earlier one stays
  host().page()._notify_page("b");
  EXPECT_EQ(handed, 2);

  // The window closes between the hand-over and the run: the action drops it.
  window->closed = true;
  // Liveness is checked again when the action runs, so a window closed after the hand-over gets no
  // script.
  queue[1]();
  EXPECT_EQ(window->scripts().size(), 1u);
}

// _notify_page catches each failure from the window and logs exactly one debug record instead of
// throwing.
TEST_F(PageLinkTest, FailuresAreLoggedAtDebugLevelAndNeverThrown) {
  struct Case {
    int throw_kind;
    std::string message;
  };
  // The expected messages require out_of_range, though it is a std::logic_error, to be reported
  // with the evaluation failures. Only the other logic_error gets the unexpected message.
  const Case cases[] = {
      {1, "Failed to evaluate UI JS notification: page gone"},
      {3, "Failed to evaluate UI JS notification: no such hook"},
      {2, "Unexpected UI JS notification failure: odd"},
  };
  for (const auto& c : cases) {
    auto window = std::make_shared<FakeWindow>();
    window->throw_kind = c.throw_kind;
    host().set_window(window);
    LogCapture logs;
    EXPECT_NO_THROW(host().page()._notify_page("x"));
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, quox_app::LogLevel::debug);
    EXPECT_EQ(records[0].message, c.message);
  }

  auto window = std::make_shared<FakeWindow>();
  LogCapture logs;
  // A dispatcher that throws is caught as well, and logged with its own message.
  host().set_window(window, [](std::function<void()>) { throw std::runtime_error("loop stopped"); });
  EXPECT_NO_THROW(host().page()._notify_page("x"));
  EXPECT_EQ(logs.messages_starting("Failed to marshal UI notification to UI thread: loop stopped").size(), 1u);
}

// set_window still takes a window whose closed listener cannot be attached, logging the refusal.
// Liveness then rests on the closed and destroyed marks alone.
TEST_F(PageLinkTest, ClosedListenerThatCannotBeAttachedIsLoggedAndLivenessUsesTheMarks) {
  auto window = std::make_shared<FakeWindow>();
  window->refuse_handler = true;
  LogCapture logs;
  host().set_window(window);
  EXPECT_EQ(logs.messages_starting("Failed to attach window closed listener: signal not supported").size(), 1u);
  host().page()._notify_page("x");
  EXPECT_EQ(window->scripts().size(), 1u);
  window->destroyed = true;
  host().page()._notify_page("y");
  EXPECT_EQ(window->scripts().size(), 1u);
}

// on_page_loaded works on the window given, with no host. It sends startApp then scanDevices
// without arguments and logs instead of throwing when the window fails.
TEST(EntryTest, PageLoadedRunsTheStartHooksAndSwallowsFailures) {
  FakeWindow window;
  quox_app::on_page_loaded(window);
  const auto events = window.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].hook, "startApp");
  EXPECT_EQ(events[1].hook, "scanDevices");
  EXPECT_TRUE(events[0].payload.is_null() && events[1].payload.is_null()) << "called without an argument";
  window.throw_kind = 1;
  LogCapture logs;
  EXPECT_NO_THROW(quox_app::on_page_loaded(window));
  EXPECT_EQ(logs.messages_starting("Failed to initialize UI on window load: page gone").size(), 1u);
}

// Only an argument exactly equal to "--debug" counts, at any position after the program name.
// Prefixes, suffixes and other cases do not.
TEST(EntryTest, DebugFlagOnlyAsAWholeArgument) {
  const struct {
    std::vector<const char*> argv;
    bool debug;
  } cases[] = {
      {{"quox-config"}, false},
      {{"quox-config", "--debug"}, true},
      {{"quox-config", "--stdio", "--debug"}, true},
      {{"quox-config", "--debugger"}, false},
      {{"quox-config", "x--debug"}, false},
      {{"quox-config", "--DEBUG"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quox_app::has_debug_flag(static_cast<int>(c.argv.size()), c.argv.data()), c.debug)
        << c.argv.back();
}

// The order is res/web/index.html, then exe/web/index.html, then the source folder's index.html,
// which is returned even if it is absent. The process id keeps the temporary root apart from
// concurrent runs, and removing it first clears leftovers.
TEST(EntryTest, PageLookupPrefersResourcesThenTheExecutablesFolderThenTheSource) {
  const fs::path root = fs::temp_directory_path() / ("quox-entry-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path res = root / "res", exe = root / "bin";
  fs::create_directories(res / "web");
  fs::create_directories(exe / "web");
  const fs::path source = fs::path(QUOX_SOURCE_WEB_DIR) / "index.html";

  EXPECT_EQ(quox_app::get_html_path(res, exe), source) << "neither exists: the source path all the same";
  std::ofstream(exe / "web" / "index.html") << "<html>";
  EXPECT_EQ(quox_app::get_html_path(res, exe), exe / "web" / "index.html");
  std::ofstream(res / "web" / "index.html") << "<html>";
  EXPECT_EQ(quox_app::get_html_path(res, exe), res / "web" / "index.html");
  // With no resource folder at all, the lookup goes straight to the executable's folder.
  EXPECT_EQ(quox_app::get_html_path(std::nullopt, exe), exe / "web" / "index.html");
  fs::remove_all(root);
}

TEST(EntryTest, InstalledProgramsFindEachOtherAndThePage) {
  // The layout `cmake --install` and the package make under a prefix.
  const fs::path prefix = fs::temp_directory_path() / ("quox-prefix-" + std::to_string(::getpid()));
  fs::remove_all(prefix);
  const fs::path bin = prefix / "bin", libexec = prefix / "libexec" / "quox-config";
  const fs::path share = prefix / "share" / "quox-config";
  fs::create_directories(bin);
  fs::create_directories(libexec);
  // Before share/quox-config/web/index.html and the window program exist, both lookups give
  // nullopt.
  EXPECT_EQ(quox_app::find_resource_dir(bin), std::nullopt);
  EXPECT_EQ(quox_app::find_window_program(bin), std::nullopt);

  fs::create_directories(share / "web");
  std::ofstream(share / "web" / "index.html") << "<html>";
  std::ofstream(libexec / "quox-config-window") << "#!/bin/sh\n";
  EXPECT_EQ(quox_app::find_window_program(bin), libexec / "quox-config-window");
  // The entry (browser mode) from bin/, the window program from libexec/quox-config/.
  EXPECT_EQ(quox_app::find_resource_dir(bin), share);
  // The window program sits two folders deeper than bin, yet both starting points resolve to the
  // same share folder.
  EXPECT_EQ(quox_app::find_resource_dir(libexec), share);
  EXPECT_EQ(quox_app::get_html_path(quox_app::find_resource_dir(libexec), libexec), share / "web" / "index.html");
  fs::remove_all(prefix);
}

TEST_F(PageLinkTest, PageCallsAnswerResultObjectsHoweverDeepTheirArguments) {
  // arrays(n) is n opening brackets then n closing ones; arrays(2) is "[[]]".
  auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* name;
    std::string message;
    const char* error_start;
  };
  // Each malformed or over-deep message must come back as a result object with success false and
  // an error, never as a throw or a crash. The nesting limit appears in the message as 128 levels.
  const Case cases[] = {
      {"arguments nested 400,000 deep", R"({"op": "copy_to_clipboard", "args": )" + arrays(400000) + "}",
       "Invalid page call: JSON nested deeper than 128 levels"},
      {"a whole call nested a million deep", arrays(1000000), "Invalid page call: JSON nested deeper"},
      {"not JSON", "{\"op\": ", "Invalid page call: "},
      {"not an object", "[]", "Invalid page call: expected an object {op, args}"},
      {"arguments within the bound, but the wrong type", R"({"op": "copy_to_clipboard", "args": [[[1]]]})",
       "Invalid argument 'text'"},
      {"a missing argument", R"({"op": "set_hostname"})", "[Error 215] Missing argument 'hostname'"},
  };
  // Only the start of each error is compared, because the text after it comes from the parser.
  for (const auto& c : cases) {
    const Json r = quox_app::handle_page_message(host(), c.message);
    ASSERT_EQ(r["success"], false) << c.name;
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.error_start)) << c.name << ": " << r.dump();
  }

  // A shell that parses on its own hands its value over by reference: it is
  // refused before anything copies it.
  Json args = Json::array();
  for (int i = 0; i < 400000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(args));
    args = std::move(outer);
  }
  // call_operation refuses the already-parsed value with OperationRefused.
  EXPECT_THROW(quox_app::call_operation(host(), "copy_to_clipboard", args), quox_app::OperationRefused);
}

TEST(JsonTextTest, CompactAndIndentedForms) {
  const Json v = Json::parse(R"({"b": 1, "a": [true, null, 1.5, -2, "x\"\\\u0001\u007f\u00e9\ud83d\ude00"], "e": {}, "f": []})");
  EXPECT_EQ(quox_app::json_text(v),
            R"({"b": 1, "a": [true, null, 1.5, -2, "x\"\\\u0001\u007f\u00e9\ud83d\ude00"], "e": {}, "f": []})");
  EXPECT_EQ(quox_app::json_text_indented(v),
            "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null,\n    1.5,\n    -2,\n"
            "    \"x\\\"\\\\\\u0001\\u007f\\u00e9\\ud83d\\ude00\"\n  ],\n  \"e\": {},\n  \"f\": []\n}");
  // Bytes that are not UTF-8 are written as U+FFFD, never passed through.
  EXPECT_EQ(quox_app::json_text(Json("a\xFF" "b\xE2\x82")), R"("a\ufffdb\ufffd")");
}

}  // namespace
