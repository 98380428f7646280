/*
 * Formats everything the command line prints. Results go to standard output, and people-only notes
 * and errors go to standard error. Output fixes once, at construction, whether each stream is a
 * terminal and whether colour is used. Spinner, Progress and the table and group writers all
 * consult it, so --quiet, --json and a missing terminal silence or simplify them in one place. The
 * free format_* functions turn raw numbers into text, and Progress uses format_bytes for its bar.
 */
#include "app/shells/cli/output.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

namespace quox_app::cli {
namespace {

/// Width of a text on a terminal: UTF-8 continuation bytes take no column.
size_t columns(std::string_view text) {
  // Counts code points, not display cells: "é" (two bytes) is one column, but a wide character
  // also counts as one.
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string pad_right(const std::string& text, size_t width) {
  const size_t w = columns(text);
  // Never truncates: text already at or over the width is returned unchanged.
  return w >= width ? text : text + std::string(width - w, ' ');
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string duration_text(double seconds) {
  // Negative durations show as 0:00. 125 s gives "2:05", and 3725 s gives "1:02:05".
  const long s = std::lround(std::max(0.0, seconds));
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

}  // namespace

Output::Output(bool json, bool quiet)
    : json_(json),
      quiet_(quiet),
      stdout_tty_(::isatty(STDOUT_FILENO) == 1),
      stderr_tty_(::isatty(STDERR_FILENO) == 1) {
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  // Colour needs standard output to be a terminal. An empty NO_COLOR does not turn it off, and
  // TERM=dumb does.
  colour_ = stdout_tty_ && !(no_color && *no_color) && !(term && std::string_view(term) == "dumb");
}

std::string Output::paint(std::string_view text, Style style) const {
  if (!colour_ || style == Style::Plain) return std::string(text);
  const char* code = "";
  switch (style) {
    case Style::Bold: code = "1"; break;
    case Style::Dim: code = "2"; break;
    case Style::Good: code = "32"; break;
    case Style::Warn: code = "33"; break;
    case Style::Bad: code = "31"; break;
    case Style::Plain: break;
  }
  return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

void Output::line(std::string_view text) const {
  // Each line is flushed so results stay in order with what goes to standard error unbuffered.
  std::cout << text << '\n';
  std::cout.flush();
}

void Output::note(std::string_view text) const {
  if (quiet_ || json_) return;
  std::cerr << text << '\n';
}

void Output::error(std::string_view text) const { std::cerr << "quox-config: " << text << '\n'; }

void Output::document(const Json& value) const {
  std::cout << (stdout_tty_ ? value.dump(2) : value.dump()) << '\n';
  std::cout.flush();
}

void Output::document_line(const Json& value) const {
  std::cout << value.dump() << '\n';
  std::cout.flush();
}

void Output::table(const std::vector<std::string>& header,
                   const std::vector<std::vector<std::string>>& rows) const {
  // Widths start from the header and grow to the widest cell of each column among the rows.
  std::vector<size_t> width(header.size(), 0);
  for (size_t i = 0; i < header.size(); ++i) width[i] = columns(header[i]);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size() && i < width.size(); ++i) width[i] = std::max(width[i], columns(row[i]));
  auto render = [&](const std::vector<std::string>& cells, bool bold) {
    std::string text;
    for (size_t i = 0; i < cells.size(); ++i) {
      const bool last = i + 1 == cells.size();
      // The last cell is not padded, so no line ends in spaces.
      const std::string cell = last ? cells[i] : pad_right(cells[i], width[i]);
      text += bold ? paint(cell, Style::Bold) : cell;
      if (!last) text += "  ";
    }
    line(text);
  };
  render(header, true);
  for (const auto& row : rows) render(row, false);
}

void Output::groups(const std::vector<Group>& groups) const {
  size_t width = 0;
  // One label width across all groups keeps values aligned from group to group, not just within
  // one.
  for (const auto& g : groups)
    for (const auto& [label, value] : g.rows) width = std::max(width, columns(label));
  bool first = true;
  for (const auto& g : groups) {
    if (!first) line("");
    first = false;
    line(paint(g.title, Style::Bold));
    for (const auto& [label, value] : g.rows) line("  " + pad_right(label, width) + "  " + value);
  }
}

bool Output::confirm(std::string_view question) const {
  // An answer must come from a person: without a terminal, input could be a
  // script's stream that never meant to agree to anything.
  if (::isatty(STDIN_FILENO) != 1) {
    std::cerr << question << "\nNot asked without a terminal: add --yes to go ahead.\n" << std::flush;
    return false;
  }
  std::cerr << question << " [y/N] " << std::flush;
  std::string answer;
  // At the end of input the newline finishes the prompt's line, and the answer is no.
  if (!std::getline(std::cin, answer)) {
    std::cerr << '\n';
    return false;
  }
  // The answer is lowercased and trimmed of spaces and a carriage return, so " Yes\r" counts as
  // yes.
  for (auto& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\r')) answer.pop_back();
  while (!answer.empty() && answer.front() == ' ') answer.erase(0, 1);
  return answer == "y" || answer == "yes";
}

// ---- Spinner ---------------------------------------------------------------------

Spinner::Spinner(const Output& out, std::string text) {
  // When nothing is shown no thread is started. The destructor then only sets the flag, because
  // the thread is not joinable.
  if (!out.stderr_tty() || out.quiet() || out.json()) return;
  // The thread uses this object's flag through `this`. That works because copying is deleted and
  // the destructor joins before the members go.
  thread_ = std::thread([this, text = std::move(text)] {
    static const char* frames[] = {"|", "/", "-", "\\"};
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; !done_.load(); ++i) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::cerr << "\r" << frames[i % 4] << ' ' << text << ' ' << fixed(elapsed, 1) << " s" << std::flush;
      // A frame every 100 ms, so destruction waits at most about that long for the loop to see the
      // flag.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Clears the spinner's line so the next output starts on a clean row.
    std::cerr << "\r\x1b[K" << std::flush;
  });
}

Spinner::~Spinner() {
  done_.store(true);
  if (thread_.joinable()) thread_.join();
}

// ---- Progress --------------------------------------------------------------------

Progress::Progress(const Output& out) : out_(out), bar_(out.stdout_tty()) {}

void Progress::update(const std::string& state, const std::string& stage, std::uint64_t done,
                      std::uint64_t total, int percent) {
  if (out_.quiet() || out_.json()) return;
  const auto now = std::chrono::steady_clock::now();
  // The time and byte count at the first FLASHING update are the baseline for the rate, so bytes
  // sent before flashing started do not inflate it.
  if (state == "FLASHING" && !started_) {
    started_ = now;
    started_bytes_ = done;
  }
  if (!bar_) {
    if (state != last_state_ && state != "FLASHING") out_.line(stage);
    last_state_ = state;
    if (state == "FLASHING" && total > 0) {
      // Rounds down to a tenth: 37 % gives 30, and a line is printed only when that tenth rises.
      const int tenth = percent / 10 * 10;
      if (tenth > last_percent_line_) {
        last_percent_line_ = tenth;
        out_.line("Flashing: " + std::to_string(tenth) + "% (" + std::to_string(done) + " of " +
                  std::to_string(total) + " bytes)");
      }
    }
    return;
  }
  // On a terminal: stage lines above, the bar redrawn in place below them.
  if (state != last_state_ && state != "FLASHING") {
    // A stage line is written over the current bar. Clearing drawn_ forces the next update to
    // redraw the bar below it.
    std::cout << "\r\x1b[K" << stage << '\n';
    drawn_ = false;
  }
  last_state_ = state;
  if (total == 0) return;
  // One redraw per percent, or ten a second, is all a person can read.
  if (drawn_ && percent == last_drawn_percent_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_drawn_percent_ = percent;
  last_draw_ = now;
  constexpr int WIDTH = 30;
  // For example, 50 % fills 15 of the 30 places.
  const int filled = std::clamp(percent, 0, 100) * WIDTH / 100;
  std::string bar = "[" + std::string(filled, '#') + std::string(WIDTH - filled, '.') + "]";
  std::string rate = "-", left = "-";
  if (started_) {
    const double seconds = std::chrono::duration<double>(now - *started_).count();
    // Below 50 ms, or with no bytes since the baseline, the rate and time left stay "-" rather
    // than a wild or divided-by-zero figure.
    if (seconds > 0.05 && done > started_bytes_) {
      const double per_second = static_cast<double>(done - started_bytes_) / seconds;
      rate = format_bytes(per_second) + "/s";
      // The remaining bytes are capped at zero when done exceeds total.
      left = duration_text(static_cast<double>(total - std::min(done, total)) / per_second);
    }
  }
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", std::clamp(percent, 0, 100));
  std::cout << "\r\x1b[K" << bar << ' ' << pct << "  " << format_bytes(static_cast<double>(done)) << " / "
            << format_bytes(static_cast<double>(total)) << "  " << rate << "  " << left << " left" << std::flush;
  drawn_ = true;
}

void Progress::finish() {
  // Only a bar that was drawn leaves its line open, so plain-line mode prints nothing here.
  if (bar_ && drawn_) std::cout << '\n' << std::flush;
  drawn_ = false;
}

// ---- Formats ---------------------------------------------------------------------

std::string format_bytes(double n) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB"};
  double v = std::fabs(n);
  int i = 0;
  // Stops at GiB: larger sizes show as thousands of GiB.
  while (v >= 1024 && i < 3) {
    v /= 1024;
    ++i;
  }
  // Bytes are whole numbers, and scaled values get one decimal below 10: 1536 gives "1.5 KiB", and
  // 12.4 MiB gives "12 MiB".
  std::string text = i == 0 ? std::to_string(static_cast<long long>(v)) : (v < 10 ? fixed(v, 1) : fixed(std::round(v), 0));
  return (n < 0 ? "-" : "") + text + " " + units[i];
}

std::string format_uptime(double seconds) {
  // Also catches NaN, since NaN fails every comparison. Negative or NaN input gives an empty text.
  if (!(seconds >= 0)) return "";
  long long s = static_cast<long long>(seconds);
  const long long d = s / 86400;
  s %= 86400;
  char buf[48];
  // For example, 273906 s gives "3d 04:05:06". Under a day there is no day part.
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  return d > 0 ? std::to_string(d) + "d " + buf : buf;
}

std::string format_hex(std::int64_t n, int width) {
  char buf[32];
  // The width is a minimum number of digits. A negative value prints as its unsigned 64-bit form.
  std::snprintf(buf, sizeof buf, "0x%0*llX", width, static_cast<unsigned long long>(n));
  return buf;
}

std::string format_clock(double unix_seconds) {
  // Rounding to whole milliseconds first keeps seconds and milliseconds consistent: 12.9996 s
  // shows as .000 of second 13, not .1000 of 12.
  const auto ms_total = static_cast<long long>(std::llround(unix_seconds * 1000));
  const std::time_t t = static_cast<std::time_t>(ms_total / 1000);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03lld", local.tm_hour, local.tm_min, local.tm_sec,
                ms_total % 1000);
  return buf;
}

std::string show(const Json& value) {
  if (value.is_null()) return "-";
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return s.empty() ? "-" : s;
  }
  // Numbers, arrays and objects are printed as compact JSON.
  return value.dump();
}

}  // namespace quox_app::cli
