#pragma once
// The system clipboard of the shells that have no toolkit of their own (the
// command line, --stdio and --serve): the Windows clipboard functions, pbcopy on
// macOS, and on Linux the clipboard programs of the desktop session (wl-copy,
// xclip, xsel). The window has its own, through GTK (app/shells/gtk). Each way is
// a free function here, so that the parts that can run anywhere (running a
// program with its time limit, the UTF-16 text of the Windows clipboard, the
// unsupported platform answer) are tested on every platform.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/json.h"
#include "app/host/window_shell.h"

namespace quox_app::clipboard {

/// Short identifier of the operating system the program was built for:
/// "linux", "windows", "darwin", or the name of another system.
std::string_view platform_id();

/// This system's clipboard for a shell without a toolkit.
std::shared_ptr<Clipboard> platform_clipboard();

/// {"success": false, "error": `error`}, the answer of a failed copy.
Json failure(std::string error);

/// Windows: OpenClipboard, EmptyClipboard, the text as CF_UNICODETEXT,
/// CloseClipboard (also after a failed step).
Json copy_windows(const std::string& text);

/// macOS: runs `argv` (pbcopy) with `text` on its standard input and waits at
/// most `limit` for it to exit with status 0.
Json copy_pbcopy(const std::string& text, const std::vector<std::string>& argv = {"pbcopy"},
                 std::chrono::duration<double> limit = std::chrono::duration<double>(2.0));

/// A clipboard program of a desktop session: used only where the environment
/// variable `session` names a display it can reach.
struct ClipboardProgram {
  std::string session;
  std::vector<std::string> argv;
};

/// Linux: wl-copy (Wayland), then xclip and xsel (X11).
const std::vector<ClipboardProgram>& linux_clipboard_programs();

/// Linux without GTK: runs the first of `programs` whose session is there with
/// `text` on its standard input, and the next when one fails (is missing, exits
/// with another status than 0, or runs past `limit`). Each program may stay
/// behind to serve the selection: only its own exit is waited for.
Json copy_with_programs(const std::string& text,
                        const std::vector<ClipboardProgram>& programs = linux_clipboard_programs(),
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

/// Runs `argv` (looked up in PATH) with `input` on its standard input and its
/// output streams on /dev/null, and waits up to `limit` for it to end. A program
/// still running at the limit is killed; children it leaves behind are not
/// waited for. POSIX systems only.
RunResult run_with_input(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::duration<double> limit);

}  // namespace quox_app::clipboard
