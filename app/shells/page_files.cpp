/*
 * Maps a decoded page address to a real file under the page folder and names the Content-Type it
 * is served with. find_page_file splits the address by hand, resolves every link with
 * fs::canonical, and only then checks containment, so the answer is both resolved and confined.
 */
#include "app/shells/page_files.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

namespace quox_app {
namespace fs = std::filesystem;

std::optional<fs::path> find_page_file(const fs::path& root, std::string_view path) {
  if (root.empty() || path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // Segment by segment by hand rather than through fs::path, which would take a
  // leading "/" as a new root and so leave the folder.
  fs::path rel;
  std::size_t pos = 0;
  // The "<=" lets a trailing empty segment close the loop: for "js/" the last pass sees an empty
  // segment at position 3 and stops.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment == "." || segment == "..") return std::nullopt;
    if (!segment.empty()) rel /= fs::path(std::string(segment));
    pos = end + 1;
  }
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path file = fs::canonical(base / rel, ec);
  if (ec) return std::nullopt;
  // A folder without index.html leaves `ec` set, so it is refused rather than served.
  if (fs::is_directory(file, ec)) file = fs::canonical(file / "index.html", ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  // Only now, with every link resolved, does the name show where it leads.
  const auto [b, f] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (b != base.end()) return std::nullopt;
  return file;
}

const char* page_content_type(const fs::path& file) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"}};
  // The match is exact, so ".HTML" or "a.tar.gz" (extension ".gz") falls to the default.
  const std::string ext = file.extension().string();
  for (const auto& [suffix, type] : types) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

}  // namespace quox_app
