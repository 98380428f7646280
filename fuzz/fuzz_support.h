#pragma once
// Shared by the fuzz targets: a failed check aborts with its text (libFuzzer then
// keeps the input as a crash), and the host's JSON text forms are checked to be
// what the page and the scripts rely on.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/host/json.h"
#include "app/host/json_text.h"

#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);    \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace quox_fuzz {

/// Both text forms of `value` are pure ASCII and parse back as JSON of the same kind.
inline void check_json_text(const quox_app::Json& value) {
  for (const std::string& text : {quox_app::json_text(value), quox_app::json_text_indented(value)}) {
    for (unsigned char c : text) FUZZ_CHECK(c >= 0x20 ? c < 0x7F : (c == '\n'));
    const auto back = quox_app::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(!back.is_discarded());
    FUZZ_CHECK(back.type() == value.type());
  }
}

/// A folder of this process under the system's temporary folder, removed at exit.
inline const std::filesystem::path& process_folder(const char* name) {
  struct Folder {
    std::filesystem::path path;
    explicit Folder(const char* name)
        : path(std::filesystem::temp_directory_path() /
               (std::string("quox-fuzz-") + name + "-" + std::to_string(::getpid()))) {
      std::filesystem::create_directories(path);
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Folder folder(name);
  return folder.path;
}

/// Takes bytes off the front of a fuzz input.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace quox_fuzz
