#pragma once
// The program in its headless form (quox-config --stdio) as a child process: tests
// write call lines to its standard input and read its answer and script lines.
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quox::test {

class StdioHost {
 public:
  using Json = nlohmann::ordered_json;

  /// Starts quox-config --stdio with `args` after it; `env` is set in the child
  /// (an empty value unsets the variable).
  explicit StdioHost(std::vector<std::string> args = {},
                     std::map<std::string, std::string> env = {});
  StdioHost(const StdioHost&) = delete;
  StdioHost& operator=(const StdioHost&) = delete;

  /// Writes one line (a newline is added).
  void send_line(const std::string& line);
  /// Writes {"id": id, "op": op, "args": args}.
  void send_call(const Json& id, const std::string& op, const Json& args = Json::array());

  /// The next output line as it came, or nothing at end of output or after `limit`.
  std::optional<std::string> read_raw_line(std::chrono::milliseconds limit = std::chrono::seconds(20));

  /// Reads lines until the one whose "id" equals `id` and that holds "result" or
  /// "error"; every line read on the way is kept in lines(). Throws on time-out.
  Json wait_for(const Json& id, std::chrono::milliseconds limit = std::chrono::seconds(20));

  /// Sends a call with a fresh id and returns its "result" (throws if the answer
  /// is an "error" line).
  Json call(const std::string& op, const Json& args = Json::array(),
            std::chrono::milliseconds limit = std::chrono::seconds(20));

  /// Every line read so far, parsed, in output order.
  const std::vector<Json>& lines() const { return lines_; }
  /// The texts of the script lines read so far.
  std::vector<std::string> scripts() const;

  /// The program's process id (its threads are under /proc/<pid>/task).
  pid_t pid() const { return child_.pid(); }

  /// Closes standard input (the end of input for the shell).
  void close_input();

  /// Closes standard input, reads the rest of the output into lines() and waits for
  /// the exit; returns the exit status, or -1 when it did not exit within `limit`
  /// (the child is then killed).
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  ChildProcess child_;
  std::vector<Json> lines_;
  int next_id_ = 1000;
};

}  // namespace quox::test
