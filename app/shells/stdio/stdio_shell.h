#pragma once
// The headless shell: standard input and output stand in for the page, one JSON
// value per line.
//
//   in:  {"id": <any>, "op": "<operation>", "args": [...]}   ("args" may be left out)
//   out: {"id": <same id>, "result": <answer>}               when the call has answered
//        {"id": <id or null>, "error": "<message>"}          for a line that is no call,
//                                                            and for a call given up when
//                                                            the input ended
//        {"script": "<script text>"}                         for every script the host
//                                                            evaluates in the page
// Calls overlap, each operation in a lane of its own: a call waits only behind
// calls of the same operation (up to 16 of which run at a time), so slow calls
// never hold up a quick one of another kind. Output lines are whole and flushed
// one by one. At the end of input the shell gives the calls it has taken
// END_OF_INPUT_GRACE to answer; each call still waiting or running then gets an
// error line saying that it was not run, or that its outcome is unknown.
#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>

#include "app/host/json.h"

namespace quox_app {

class Host;

/// One input line as the shell reads it: a call to run, or the line to answer at
/// once (`refusal`, an {"id", "error"} object) when the line is no call it can run.
struct StdioLine {
  std::optional<Json> refusal;
  Json id;
  std::string op;
  Json args;
};

/// Reads one input line (without its line end; a trailing CR is dropped). Never
/// throws for any text; runs nothing.
StdioLine read_stdio_line(std::string text);

/// How long the shell waits, once its input has ended, for calls still running.
inline constexpr std::chrono::milliseconds END_OF_INPUT_GRACE{800};

/// Runs the shell until `in` ends and every call taken has answered (or been
/// given up after END_OF_INPUT_GRACE); returns 0. Calls given up may still run
/// on `bridge` after the return, writing nothing, so the bridge must outlive them
/// (the program never destroys its bridge).
int run_stdio_shell(Host& bridge, std::istream& in, std::ostream& out);

}  // namespace quox_app
