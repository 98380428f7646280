// `--stdio` lines: any line is read (read_stdio_line) into a call or an error line
// in the host's JSON form; calls that stay inside this process are then run as
// the shell runs them, and every answer is a JSON line. Input: lines of text.
//
// Only operations known to stay inside this process are run: the others reach
// out to input-chosen addresses, programs or files (connect_bridge,
// discover_devices, zigbee_network_action, copy_to_clipboard,
// inspect_firmware_file, ...) and are only read, so the fuzzer sends nothing
// anywhere; an operation added later is only read until it is listed here.
// Nothing here ever connects, so the unit operations answer without a unit.
#include <cstdint>
#include <set>
#include <sstream>
#include <string>

#include "app/host/operations.h"
#include "app/host/host.h"
#include "app/shells/stdio/stdio_shell.h"
#include "fuzz/fuzz_support.h"

namespace {

using quox_app::Json;

bool runnable(const std::string& op) {
  static const std::set<std::string> inside = {
      "get_app_info", "disconnect_bridge", "get_status", "get_telemetry", "get_config", "ping",
      "get_logs", "clear_logs", "save_config", "set_network_config", "set_hostname", "set_role",
      "set_tx_power", "reset_target", "reset_nvram", "reset_peer_nvram", "steer_peer", "check_settings", "restart",
      "get_restart_status", "check_firmware_update", "select_local_firmware_file", "start_firmware_flash",
      "get_ota_progress", "get_ui_settings", "set_language", "get_saved_devices", "forget_device",
      "get_local_network", "get_cached_devices"};
  return inside.count(op) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path settings = quox_fuzz::process_folder("stdio") / "settings.json";
  quox_app::Host bridge(settings);

  std::istringstream lines(input);
  std::string text;
  bool all_runnable = true;
  size_t line_count = 0;
  while (std::getline(lines, text)) {
    ++line_count;
    const quox_app::StdioLine line = quox_app::read_stdio_line(text);
    if (line.refusal) {
      FUZZ_CHECK(line.refusal->is_object() && line.refusal->contains("error") && line.refusal->contains("id"));
      quox_fuzz::check_json_text(*line.refusal);
      continue;
    }
    FUZZ_CHECK(quox_app::find_operation(line.op) != nullptr);
    FUZZ_CHECK(line.args.is_array());
    quox_fuzz::check_json_text(line.id);
    if (!runnable(line.op)) {
      all_runnable = false;
      continue;
    }
    const Json answer = quox_app::call_operation(bridge, line.op, line.args);
    quox_fuzz::check_json_text(answer);
  }

  // The whole shell on the same input, when it runs nothing outward: one answer
  // line per input line, each a JSON object.
  if (all_runnable && line_count <= 16) {
    std::istringstream in(input);
    std::ostringstream out;
    FUZZ_CHECK(quox_app::run_stdio_shell(bridge, in, out) == 0);
    std::istringstream written(out.str());
    size_t answers = 0;
    while (std::getline(written, text)) {
      const Json value = Json::parse(text, nullptr, false);
      FUZZ_CHECK(value.is_object());
      if (!value.contains("script")) ++answers;
    }
    FUZZ_CHECK(answers == line_count);
  }
  std::error_code ec;
  std::filesystem::remove(settings, ec);
  return 0;
}
