#pragma once
// How the command line writes: result text and JSON documents on standard
// output, notes and errors on standard error, tables and groups for people,
// colours only on a terminal (never with NO_COLOR), a spinner and a progress bar
// on a terminal and plain lines elsewhere.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/host/json.h"

namespace quox_app::cli {

enum class Style { Plain, Bold, Dim, Good, Warn, Bad };

/// One titled block of label/value rows, as the page's groups.
struct Group {
  std::string title;
  std::vector<std::pair<std::string, std::string>> rows;
};

class Output {
 public:
  Output(bool json, bool quiet);

  bool json() const { return json_; }
  bool quiet() const { return quiet_; }
  /// Standard output or standard error is a terminal.
  bool stdout_tty() const { return stdout_tty_; }
  bool stderr_tty() const { return stderr_tty_; }

  /// `text` in `style` when standard output shows colours, else unchanged.
  std::string paint(std::string_view text, Style style) const;

  /// A line of the result on standard output.
  void line(std::string_view text) const;
  /// A note for the person (progress, what happens next) on standard error;
  /// nothing with --quiet or --json.
  void note(std::string_view text) const;
  /// A failure on standard error, prefixed with the program's name.
  void error(std::string_view text) const;
  /// One JSON document: indented on a terminal, one line otherwise.
  void document(const Json& value) const;
  /// One JSON document on one line, for streams of results.
  void document_line(const Json& value) const;

  /// Columns padded to their widest cell; the header in bold.
  void table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) const;
  void groups(const std::vector<Group>& groups) const;

  /// Asks a yes/no question on standard error and reads the answer from standard
  /// input; anything but y or yes, and the end of input, is no. Without a
  /// terminal on standard input it shows the question, says that --yes is needed
  /// and answers no.
  bool confirm(std::string_view question) const;

 private:
  bool json_;
  bool quiet_;
  bool stdout_tty_;
  bool stderr_tty_;
  bool colour_;
};

/// A turning wheel with a text on standard error while something runs, on a
/// terminal only; removed on destruction.
class Spinner {
 public:
  Spinner(const Output& out, std::string text);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

/// Firmware transfer progress: a bar with bytes, rate and time left, redrawn in
/// place on a terminal; otherwise one plain line at every tenth of the way and at
/// every change of stage.
class Progress {
 public:
  explicit Progress(const Output& out);
  void update(const std::string& state, const std::string& stage, std::uint64_t done, std::uint64_t total,
              int percent);
  /// Ends the bar's line on a terminal.
  void finish();

 private:
  const Output& out_;
  bool bar_;
  bool drawn_ = false;
  int last_percent_line_ = -1;
  int last_drawn_percent_ = -1;
  std::chrono::steady_clock::time_point last_draw_;
  std::string last_state_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  std::uint64_t started_bytes_ = 0;
};

// ---- Value formats shared with the page -------------------------------------

/// Binary units: "512 B", "1.5 KiB", "12 MiB".
std::string format_bytes(double n);
/// "3d 04:05:06" or "04:05:06".
std::string format_uptime(double seconds);
/// "0x1A2B".
std::string format_hex(std::int64_t n, int width = 4);
/// Local clock time of a Unix time: "HH:MM:SS.mmm".
std::string format_clock(double unix_seconds);
/// A JSON value as the person reads it: text as is, null as "-", yes/no.
std::string show(const Json& value);

}  // namespace quox_app::cli
