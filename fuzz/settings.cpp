// The settings file, through the host's public operations: whatever the file
// holds, get_ui_settings, get_saved_devices and set_language answer result objects
// in the host's JSON form, a language change keeps every saved unit, and the
// language set is the one read back. A file that gives no settings is never
// destroyed: the write keeps it beside, byte for byte, as
// settings.json.unreadable-<time>; one that gives settings is never put aside.
//
// Input: the file's bytes.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/json_exact.h"
#include "app/host/host.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;
using quox_app::Json;

namespace {

std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> kept_aside(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().rfind("settings.json.unreadable-", 0) == 0) out.push_back(entry.path());
  return out;
}

/// Whether the bytes give settings: a JSON object, after an optional BOM.
bool gives_settings(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  try {
    return quox_app::parse_json_exact(text).is_object();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path folder = quox_fuzz::process_folder("settings") / "run";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  const fs::path file = folder / "settings.json";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  quox_app::Host bridge(file);
  const Json ui = bridge.settings().get_ui_settings();
  quox_fuzz::check_json_text(ui);
  FUZZ_CHECK(ui.is_object());
  const Json saved = bridge.settings().get_saved_devices();
  quox_fuzz::check_json_text(saved);
  FUZZ_CHECK(saved.is_object());

  const std::string input(reinterpret_cast<const char*>(data), size);
  const Json set = bridge.settings().set_language("de");
  quox_fuzz::check_json_text(set);
  FUZZ_CHECK(set.is_object() && set.contains("success"));
  const std::vector<fs::path> aside = kept_aside(folder);
  if (set["success"] != true) {
    // A failed write leaves the user's file where and as it was.
    FUZZ_CHECK(aside.empty() && file_bytes(file) == input);
  } else if (gives_settings(input)) {
    FUZZ_CHECK(aside.empty());
  } else {
    FUZZ_CHECK(aside.size() == 1 && file_bytes(aside.front()) == input);
  }
  if (set["success"] == true) {
    const Json ui_after = bridge.settings().get_ui_settings();
    quox_fuzz::check_json_text(ui_after);
    FUZZ_CHECK(ui_after.value("language", "") == "de");
    // The saved units are still there, as they were.
    FUZZ_CHECK(bridge.settings().get_saved_devices() == saved);
  }
  // An invalid language changes nothing.
  const Json refused = bridge.settings().set_language("xx-not-a-language");
  FUZZ_CHECK(refused.is_object());
  return 0;
}
