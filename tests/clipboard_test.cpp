// The clipboard operation: the host asks the shell's clipboard, and the parts of
// every platform's way that run here.
#include "app/shells/platform/clipboard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "app/host/log.h"
#include "app/host/host.h"
#include "support/files.h"
#include "support/host_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quox_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quox::test::LogCapture;
using quox::test::read_file;
using quox::test::TempDir;

// to_utf16z must always end its result with one zero unit, even for empty input, and must keep
// embedded zeros. Malformed UTF-8 becomes U+FFFD once per offending byte in these cases: the
// cut-off "\xe2\x82" gives two, the overlong "\xc0\xaf" two, the encoded surrogate three, and the
// code point beyond U+10FFFF four. U+1F600 becomes the pair D83D DE00.
TEST(ClipboardUtf16, ConvertsTextForTheWindowsClipboard) {
  struct Case {
    std::string utf8;
    std::u16string want;  // without the terminating zero
  };
  const Case cases[] = {
      {"", u""},
      {"log line", u"log line"},
      {"caf\xc3\xa9", u"caf\u00e9"},
      {"\xe2\x82\xac 5", u"\u20ac 5"},
      {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},              // beyond U+FFFF: a surrogate pair
      {"a\xff" "b", u"a\xfffd" "b"},                       // a byte that never starts a character
      {"\xe2\x82", u"\xfffd\xfffd"},                       // cut off at the end
      {"\xc0\xaf", u"\xfffd\xfffd"},                       // overlong form of '/'
      {"\xed\xa0\x80", u"\xfffd\xfffd\xfffd"},             // an encoded surrogate
      {"\xf4\x90\x80\x80", u"\xfffd\xfffd\xfffd\xfffd"},   // beyond U+10FFFF
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    std::u16string got = clipboard::to_utf16z(c.utf8);
    // Asserted rather than expected, because calling back() on an empty string would be undefined.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), u'\0');
    got.pop_back();
    // Only the byte count is printed, since the input may hold invalid UTF-8 or a zero byte.
    EXPECT_EQ(got, c.want) << "input bytes: " << c.utf8.size();
  }
}

// The argument list stands in for pbcopy: a shell whose script writes its standard input to the
// file given as "$0". The text is about 200 KB, several times a typical 64 KiB pipe buffer, so the
// call succeeds only if the whole text gets through although it cannot sit in the pipe at once.
TEST(ClipboardPbcopy, SendsTheTextOnStandardInput) {
  TempDir dir("quox-clip");
  const fs::path out = dir.path() / "clip.txt";
  // Large enough to fill a pipe several times over, with non-ASCII text.
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " \xc3\xa9\n";
  LogCapture logs;
  Json r = clipboard::copy_pbcopy(text, {"sh", "-c", "cat > \"$0\"", out.string()});
  EXPECT_EQ(r, Json::parse(R"({"success": true})"));
  EXPECT_EQ(read_file(out), text);
  // A successful copy logs nothing.
  EXPECT_TRUE(logs.records().empty());
}

TEST(ClipboardPbcopy, EmptyTextRunsWithEmptyInputAndSucceeds) {
  TempDir dir("quox-clip");
  const fs::path out = dir.path() / "clip.txt";
  // With empty text, the shell's redirection still creates the file, so its existence shows that
  // the program really ran.
  Json r = clipboard::copy_pbcopy("", {"sh", "-c", "cat > \"$0\"", out.string()});
  EXPECT_EQ(r["success"], true) << r.dump();
  // Asserted first because fs::file_size throws when the file is missing.
  ASSERT_TRUE(fs::exists(out));
  EXPECT_EQ(fs::file_size(out), 0u);
}

// Each failure kind yields success false, an error naming the cause, and exactly one warning from
// the "protocol_bridge" logger whose message is the fixed prefix followed by that same error text.
TEST(ClipboardPbcopy, FailuresAreReportedAndLoggedAsWarnings) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    // Passed as the third argument of copy_pbcopy; the 0.3 s case expects "timed out after 0.3 s"
    // while its child would sleep for 30 s.
    std::chrono::duration<double> limit;
    std::string error_part;
  };
  const Case cases[] = {
      {"non-zero exit", {"sh", "-c", "cat >/dev/null; exit 3"}, 10s, "exited with status 3"},
      {"killed by a signal", {"sh", "-c", "kill -9 $$"}, 10s, "signal 9"},
      {"cannot be started", {"quox-no-such-program-here"}, 10s, "cannot start quox-no-such-program-here"},
      {"runs past the limit", {"sh", "-c", "exec sleep 30"}, 0.3s, "timed out after 0.3 s"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // "kill -9 $$" makes the shell kill itself, so the child ends by signal 9 rather than by an
    // exit status.
    Json r = clipboard::copy_pbcopy("text", c.argv, c.limit);
    EXPECT_EQ(r["success"], false) << c.what;
    ASSERT_TRUE(r["error"].is_string()) << c.what;
    EXPECT_NE(r["error"].get<std::string>().find(c.error_part), std::string::npos)
        << c.what << ": " << r["error"];
    // rfind at position 0 is a prefix test: the error must not start with "[Error", the coded form
    // used by other results.
    EXPECT_EQ(r["error"].get<std::string>().rfind("[Error", 0), std::string::npos) << "clipboard texts carry no code";
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << c.what;
    EXPECT_EQ(records[0].level, LogLevel::warning);
    EXPECT_EQ(records[0].logger, "protocol_bridge");
    EXPECT_EQ(records[0].message, "macOS pbcopy clipboard copy failed: " + r["error"].get<std::string>());
  }
}

// Both programs exit without reading, and 1 MiB cannot fit in a pipe, so the write meets a closed
// pipe; under the default SIGPIPE action the test process itself would die. The result follows
// only the exit status: true succeeds and false fails, although neither took the text.
TEST(ClipboardPbcopy, AProgramThatIgnoresItsInputDoesNotHurtTheCaller) {
  // The reader is gone before the text is written: no SIGPIPE may end us.
  std::string big(1 << 20, 'x');
  Json ok = clipboard::copy_pbcopy(big, {"true"});
  EXPECT_EQ(ok["success"], true) << ok.dump();
  Json failed = clipboard::copy_pbcopy(big, {"false"});
  EXPECT_EQ(failed["success"], false);
}

// Unlike the other failures, an unsupported platform returns its fixed error without any log
// record.
TEST(ClipboardUnsupported, NamesThePlatformWithoutALogRecord) {
  LogCapture logs;
  Json r = clipboard::copy_unsupported("plan9");
  EXPECT_EQ(r, Json::parse(R"({"success": false, "error": "Unsupported platform: plan9"})"));
  EXPECT_TRUE(logs.records().empty());
  EXPECT_FALSE(clipboard::platform_id().empty());
}

// The fake succeeds on its first copy and answers "busy" afterwards, which shows that the host
// hands back the shell's result object unchanged and passes each text on unaltered, in call order.
TEST(ClipboardHost, CopiesThroughTheClipboardTheShellGave) {
  struct FakeClipboard : Clipboard {
    std::vector<std::string> texts;
    Json copy(const std::string& text) override {
      texts.push_back(text);
      return texts.size() == 1 ? Json{{"success", true}} : Json{{"success", false}, {"error", "busy"}};
    }
  };
  quox::test::ScopedHost host("quox-clip");
  auto board = std::make_shared<FakeClipboard>();
  // The test keeps its own shared pointer so it can read the recorded texts afterwards.
  host->set_clipboard(board);
  EXPECT_EQ(host->page().copy_to_clipboard("caf\xc3\xa9"), Json::parse(R"({"success": true})"));
  EXPECT_EQ(host->page().copy_to_clipboard("again"), Json::parse(R"({"success": false, "error": "busy"})"))
      << "the shell's answer is the host's";
  EXPECT_EQ(board->texts, (std::vector<std::string>{"caf\xc3\xa9", "again"}));
}

// With no clipboard set, the host fails on its own and logs one warning under the prefix
// "Clipboard copy failed: ", which differs from the pbcopy and Linux prefixes.
TEST(ClipboardHost, WithoutAClipboardFromTheShellTheCopyFailsWithAWarning) {
  quox::test::ScopedHost host("quox-clip");
  Host& bridge = *host;
  LogCapture logs;
  Json r = bridge.page().copy_to_clipboard("some text");
  EXPECT_EQ(r["success"], false);
  ASSERT_TRUE(r["error"].is_string());
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::warning);
  EXPECT_EQ(records[0].logger, "protocol_bridge");
  EXPECT_EQ(records[0].message, "Clipboard copy failed: " + r["error"].get<std::string>());
}

/// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv or unsetenv is called. A null value means
  // the variable is unset for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the saved value, or unsets the variable if it was unset before.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not owned: the name must outlive the object, which string literals do.
  const char* name_;
  // Empty when the variable was unset on construction.
  std::optional<std::string> old_;
};

// Programs are tried in order. One whose session variable is unset is skipped without running, the
// next cannot start, and the third exits 4. The fourth takes the text, and its success hides the
// earlier failures, with no log record at all.
TEST(ClipboardPrograms, TheFirstProgramOfAPresentSessionThatWorksTakesTheText) {
  TempDir dir("quox-clip");
  const fs::path out = dir.path() / "clip.txt";
  const fs::path skipped = dir.path() / "skipped.txt";
  ScopedEnv present("QUOX_TEST_SESSION", ":7");
  ScopedEnv absent("QUOX_TEST_NO_SESSION", nullptr);
  const std::vector<clipboard::ClipboardProgram> programs = {
      {"QUOX_TEST_NO_SESSION", {"sh", "-c", "cat > \"$0\"", skipped.string()}},
      {"QUOX_TEST_SESSION", {"quox-no-such-clipboard-program"}},
      {"QUOX_TEST_SESSION", {"sh", "-c", "cat >/dev/null; exit 4"}},
      // Leaves a child behind to serve the selection, as xclip does, holding
      // every descriptor it was given past the time limit: only the program's
      // own exit is waited for.
      {"QUOX_TEST_SESSION", {"sh", "-c", "cat > \"$0\"; sleep 20 & exit 0", out.string()}},
  };
  LogCapture logs;
  // The limit is 5 s while the left-behind child sleeps 20 s, so success here shows that the call
  // did not wait on that child.
  Json r = clipboard::copy_with_programs("caf\xc3\xa9 log", programs, 5s);
  EXPECT_EQ(r, Json::parse(R"({"success": true})"));
  EXPECT_EQ(read_file(out), "caf\xc3\xa9 log");
  EXPECT_FALSE(fs::exists(skipped)) << "a program of a session that is not there ran";
  EXPECT_TRUE(logs.records().empty());
}

TEST(ClipboardPrograms, FailuresNameEveryProgramTriedOrTheMissingSession) {
  ScopedEnv present("QUOX_TEST_SESSION", ":7");
  // An empty value counts as no session, just like an unset variable.
  ScopedEnv absent("QUOX_TEST_NO_SESSION", "");
  struct Case {
    const char* what;
    std::vector<clipboard::ClipboardProgram> programs;
    std::string error;
  };
  // When no program has a session, the error is a fixed text naming WAYLAND_DISPLAY and DISPLAY.
  // Otherwise each tried program's failure appears in order, joined by "; ", and a start failure
  // carries the system's error text.
  const Case cases[] = {
      {"no session", {{"QUOX_TEST_NO_SESSION", {"true"}}},
       "no desktop session to hold the clipboard (neither WAYLAND_DISPLAY nor DISPLAY is set)"},
      {"every program failed",
       {{"QUOX_TEST_SESSION", {"quox-no-such-clipboard-program"}}, {"QUOX_TEST_SESSION", {"false"}}},
       "cannot start quox-no-such-clipboard-program: No such file or directory; false exited with status 1"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    Json r = clipboard::copy_with_programs("text", c.programs, 10s);
    EXPECT_EQ(r, (Json{{"success", false}, {"error", c.error}})) << c.what;
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << c.what;
    EXPECT_EQ(records[0].level, LogLevel::warning);
    EXPECT_EQ(records[0].message, "Linux clipboard copy failed: " + c.error);
  }
}

// Each non-string argument (number, null, array, bool) is answered with a failure object holding a
// string error.
TEST(ClipboardArguments, ATextThatIsNotAStringIsAnsweredWithAResultObject) {
  quox::test::ScopedHost host("quox-clip");
  Host& bridge = *host;
  for (const Json& bad : {Json(42), Json(nullptr), Json::array({"a"}), Json(true)}) {
    Json r = bridge.page().copy_to_clipboard(bad);
    EXPECT_EQ(r["success"], false) << bad.dump();
    EXPECT_TRUE(r["error"].is_string()) << bad.dump();
  }
}

}  // namespace
}  // namespace quox_app
