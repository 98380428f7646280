#pragma once
// Whole-file reads and writes for tests that check what a program left on disk.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quox::test {

/// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Writes `data` as the whole file, making its folders first.
inline void write_file(const std::filesystem::path& path, const std::string& data) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

}  // namespace quox::test
