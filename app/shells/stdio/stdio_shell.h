#pragma once
// The headless shell: standard input and output stand in for the page, one JSON
// value per line.
//
//   in:  {"id": <any>, "op": "<operation>", "args": [...]}   ("args" may be left out)
//   out: {"id": <same id>, "result": <answer>}               when the call has answered
//        {"id": <id or null>, "error": "<message>"}          for a line that is no call
//        {"script": "<script text>"}                         for every script the host
//                                                            evaluates in the page
// Calls run on a pool of up to 16 threads, so calls overlap: a slow call holds up
// no other while a thread is free, and calls beyond the pool wait in the order
// they came. Output lines are whole and flushed one by one. At the end of input
// the shell waits for every call it has taken.
#include <iosfwd>
#include <optional>
#include <string>

#include "app/host/json.h"

namespace quox_app {

class ProtocolBridge;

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

/// Runs the shell until `in` ends and every call has answered; returns 0.
int run_stdio_shell(ProtocolBridge& bridge, std::istream& in, std::ostream& out);

}  // namespace quox_app
