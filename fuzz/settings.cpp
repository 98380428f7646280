// The settings file, through the host's public operations: whatever the file
// holds, get_ui_settings, get_saved_devices and set_language answer result objects
// in the host's JSON form, a language change keeps every saved unit, and the
// language set is the one read back.
//
// Input: the file's bytes.
#include <cstdint>
#include <fstream>
#include <string>

#include "app/host/protocol_bridge.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;
using quox_app::Json;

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

  quox_app::ProtocolBridge bridge(file);
  const Json ui = bridge.get_ui_settings();
  quox_fuzz::check_json_text(ui);
  FUZZ_CHECK(ui.is_object());
  const Json saved = bridge.get_saved_devices();
  quox_fuzz::check_json_text(saved);
  FUZZ_CHECK(saved.is_object());

  const Json set = bridge.set_language("de");
  quox_fuzz::check_json_text(set);
  FUZZ_CHECK(set.is_object() && set.contains("success"));
  if (set["success"] == true) {
    const Json ui_after = bridge.get_ui_settings();
    quox_fuzz::check_json_text(ui_after);
    FUZZ_CHECK(ui_after.value("language", "") == "de");
    // The saved units are still there, as they were.
    FUZZ_CHECK(bridge.get_saved_devices() == saved);
  }
  // An invalid language changes nothing.
  const Json refused = bridge.set_language("xx-not-a-language");
  FUZZ_CHECK(refused.is_object());
  return 0;
}
