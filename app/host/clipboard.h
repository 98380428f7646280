#pragma once
// The system clipboard behind copy_to_clipboard. Each platform's way is a free
// function here, so that the parts that can run anywhere (the pbcopy run with
// its time limit, the UTF-16 text of the Windows clipboard, the unsupported
// platform answer) are tested on every platform.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/json.h"
#include "app/host/window_shell.h"

namespace quox_app::clipboard {

/// Short identifier of the operating system the program was built for:
/// "linux", "windows", "darwin", or the name of another system.
std::string_view platform_id();

/// Linux: puts `text` on the CLIPBOARD selection through GTK 3 (loaded at run
/// time), on the UI thread that `dispatcher` hands work to; waits for it.
Json copy_gtk(const std::string& text, const UiDispatcher& dispatcher);

/// Windows: OpenClipboard, EmptyClipboard, the text as CF_UNICODETEXT,
/// CloseClipboard (also after a failed step).
Json copy_windows(const std::string& text);

/// macOS: runs `argv` (pbcopy) with `text` on its standard input and waits at
/// most `limit` for it to exit with status 0.
Json copy_pbcopy(const std::string& text, const std::vector<std::string>& argv = {"pbcopy"},
                 std::chrono::duration<double> limit = std::chrono::duration<double>(2.0));

/// Any other system: the unsupported-platform answer, without a log record.
Json copy_unsupported(std::string_view platform);

/// UTF-8 to UTF-16 with a terminating zero, as CF_UNICODETEXT wants it. Bytes
/// that are not valid UTF-8 become U+FFFD each.
std::u16string to_utf16z(std::string_view utf8);

/// Outcome of running a program with some standard input.
struct RunResult {
  bool ok = false;
  /// Why it failed: the program could not be started, timed out, or exited
  /// with another status than 0.
  std::string error;
};

/// Runs `argv` (looked up in PATH) with `input` on its standard input, and
/// waits up to `limit` for it to end. A program still running at the limit is
/// killed. POSIX systems only.
RunResult run_with_input(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::duration<double> limit);

}  // namespace quox_app::clipboard
