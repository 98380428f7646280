// Which file a page path names: the one confinement both the window and the
// browser shell serve the page with.
#include "app/shells/page_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quox::test::TempDir;
using quox_app::find_page_file;

namespace {

TEST(PageFiles, OnlyFilesInsideThePageFolderAreFound) {
  TempDir outside("quox-page-outside");
  std::ofstream(outside.path() / "secret.txt") << "not for the page";
  TempDir page("quox-page");
  const fs::path& root = page.path();
  fs::create_directories(root / "js" / "views");
  fs::create_directories(root / "empty");
  std::ofstream(root / "index.html") << "<!doctype html>";
  std::ofstream(root / "js" / "app.js") << "";
  std::ofstream(root / "js" / "views" / "units.js") << "";
  std::ofstream(root / "%2e%2e") << "a file with an odd name";
  fs::create_symlink(outside.path() / "secret.txt", root / "link-out.txt");
  fs::create_symlink(outside.path(), root / "dir-out");
  fs::create_symlink(root / "js" / "app.js", root / "link-in.js");
  const std::string outside_name = outside.path().filename().string();
  const fs::path real = fs::canonical(root);

  const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
      {"index.html", real / "index.html"},
      {"/index.html", real / "index.html"},
      {"js/views/units.js", real / "js" / "views" / "units.js"},
      {"js//app.js", real / "js" / "app.js"},
      // A folder means its index.html, the page folder itself included.
      {"", real / "index.html"},
      {"/", real / "index.html"},
      {"js", std::nullopt},
      {"empty/", std::nullopt},
      // Climbing out, however written.
      {"..", std::nullopt},
      {"../" + outside_name + "/secret.txt", std::nullopt},
      {"js/../index.html", std::nullopt},
      {"js/./app.js", std::nullopt},
      {"..\\" + outside_name + "\\secret.txt", std::nullopt},
      {"js\\app.js", std::nullopt},
      {std::string("index.html\0.js", 14), std::nullopt},
      // An absolute name is read below the folder, where nothing has it.
      {(outside.path() / "secret.txt").string(), std::nullopt},
      {"//etc/passwd", std::nullopt},
      // Links: out of the folder never, inside it as the file they lead to.
      {"link-out.txt", std::nullopt},
      {"dir-out/secret.txt", std::nullopt},
      {"link-in.js", real / "js" / "app.js"},
      // Decoding is the caller's: an escape here is part of a name.
      {"%2e%2e", real / "%2e%2e"},
      {"%2e%2e/" + outside_name + "/secret.txt", std::nullopt},
      {"no-such-file.js", std::nullopt},
      {"js/no-such-dir/app.js", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(find_page_file(root, path), expected) << "path: " << path;
  }
  EXPECT_EQ(find_page_file(root / "no-such-folder", "index.html"), std::nullopt);
  EXPECT_EQ(find_page_file(fs::path(), "index.html"), std::nullopt);
}

TEST(PageFiles, ContentTypesFollowTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html; charset=utf-8"},  {"js/app.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},    {"i18n.json", "application/json"},
      {"icon.svg", "image/svg+xml"},               {"favicon.ico", "image/x-icon"},
      {"font.woff2", "font/woff2"},                {"README", "application/octet-stream"},
      {"image.HTML", "application/octet-stream"},
  };
  for (const auto& [file, type] : cases) EXPECT_STREQ(quox_app::page_content_type(file), type.c_str()) << file;
}

}  // namespace
