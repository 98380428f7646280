/*
 * Holds the one table of page operations and runs calls against it. registry builds a static list
 * of entries once. Each entry pairs an OperationInfo (name, parameter names, defaults, argument
 * error code) with a lambda that forwards positional arguments to one part of the Host. index maps
 * names to those entries by string_view, which stays valid because the list never changes after it
 * is built. find_entry screens out private names before lookup. call_operation throws on malformed
 * calls, fills in defaults, answers a missing required argument with an error result and turns
 * anything the operation throws into an error result.
 */
#include "app/host/operations.h"

#include <functional>
#include <unordered_map>

#include "app/host/app_info.h"
#include "app/host/error_codes.h"
#include "app/host/log.h"
#include "app/host/host.h"
#include "app/host/result.h"

namespace quox_app {
namespace {

using Args = std::vector<Json>;
using Invoke = std::function<Json(Host&, const Args&)>;

// Pairs an operation's metadata with its forwarding lambda; registry owns every Entry for the
// program's whole run.
struct Entry {
  OperationInfo info;
  Invoke invoke;
};

// Used only while building an Entry; an empty fallback marks a parameter the caller must supply.
struct Param {
  std::string name;
  std::optional<Json> fallback;
};

/// An operation; `code` is its argument_error_code (see OperationInfo).
Entry op(std::string name, std::vector<Param> params, Invoke invoke, int code = 0) {
  Entry e;
  e.info.name = std::move(name);
  e.info.argument_error_code = code;
  // Splitting each Param into two parallel vectors keeps params and defaults the same length,
  // which call_operation relies on when it indexes both by the same i.
  for (auto& p : params) {
    e.info.params.push_back(std::move(p.name));
    e.info.defaults.push_back(std::move(p.fallback));
  }
  e.invoke = std::move(invoke);
  return e;
}

const std::vector<Entry>& registry() {
  using B = Host;
  // An empty optional: a parameter given `required` has no default, so call_operation answers
  // "Missing argument" when the caller leaves it out.
  const std::optional<Json> required;
  // A function-local static, built once on first use, so the addresses index takes and the infos
  // page_operations copies stay valid. The lambdas read a[i] without bounds checks and rely on
  // call_operation always passing exactly params.size() values. Example: connect_bridge called
  // with one argument h receives [h, 6601, 1.5].
  static const std::vector<Entry> entries = {
      op("copy_to_clipboard", {{"text", required}},
         [](B& b, const Args& a) { return b.page().copy_to_clipboard(a[0]); }),
      op("get_app_info", {}, [](B&, const Args&) { return app_info(); }),
      op("connect_bridge", {{"host", required}, {"port", Json(6601)}, {"timeout", Json(1.5)}},
         [](B& b, const Args& a) { return b.session().connect_bridge(a[0], a[1], a[2]); },
         errors::CONNECTION_ERROR.code),
      op("disconnect_bridge", {}, [](B& b, const Args&) { return b.session().disconnect_bridge(); }),
      op("get_status", {}, [](B& b, const Args&) { return b.session().get_status(); }),
      op("get_telemetry", {{"reset_watermarks", Json(false)}},
         [](B& b, const Args& a) { return b.session().get_telemetry(a[0]); },
         errors::TELEMETRY_QUERY_FAILED.code),
      op("get_config", {}, [](B& b, const Args&) { return b.session().get_config(); }),
      op("ping", {}, [](B& b, const Args&) { return b.session().ping(); }),
      op("get_logs", {}, [](B& b, const Args&) { return b.session().get_logs(); }),
      op("clear_logs", {}, [](B& b, const Args&) { return b.session().clear_logs(); }),
      op("save_config",
         {{"mode", required}, {"target_ip", required}, {"auto_discover", Json(false)}},
         [](B& b, const Args& a) { return b.config().save_config(a[0], a[1], a[2]); },
         errors::CONFIG_APPLY_FAILED.code),
      op("set_network_config",
         {{"mode", required},
          {"ip", Json(nullptr)},
          {"netmask", Json(nullptr)},
          {"gateway", Json(nullptr)},
          {"dns", Json(nullptr)},
          {"hostname", Json(nullptr)}},
         [](B& b, const Args& a) { return b.config().set_network_config(a[0], a[1], a[2], a[3], a[4], a[5]); },
         errors::NETWORK_CONFIG_FAILED.code),
      op("set_hostname", {{"hostname", required}},
         [](B& b, const Args& a) { return b.config().set_hostname(a[0]); }, errors::HOSTNAME_FAILED.code),
      op("set_role", {{"role", required}}, [](B& b, const Args& a) { return b.config().set_role(a[0]); },
      errors::ROLE_FAILED.code),
      op("set_tx_power", {{"power_dbm", required}},
         [](B& b, const Args& a) { return b.config().set_tx_power(a[0]); }, errors::TX_POWER_FAILED.code),
      op("zigbee_network_action", {{"action", required}, {"targets", required}},
         [](B& b, const Args& a) { return b.config().zigbee_network_action(a[0], a[1]); },
         errors::UNKNOWN_NETWORK_ACTION.code),
      op("reset_target", {}, [](B& b, const Args&) { return b.config().reset_target(); }),
      op("reset_nvram", {}, [](B& b, const Args&) { return b.config().reset_nvram(); }),
      op("reset_peer_nvram", {}, [](B& b, const Args&) { return b.config().reset_peer_nvram(); }),
      op("steer_peer", {}, [](B& b, const Args&) { return b.config().steer_peer(); }),
      op("check_settings", {{"settings", Json::object()}},
         [](B& b, const Args& a) { return b.config().check_settings(a[0]); },
         errors::SETTINGS_NOT_OBJECT.code),
      op("restart", {}, [](B& b, const Args&) { return b.restart_workflow().restart(); }),
      op("get_restart_status", {}, [](B& b, const Args&) { return b.restart_workflow().get_restart_status(); }),
      op("check_firmware_update", {{"channel", Json("stable")}},
         [](B& b, const Args& a) { return b.firmware().check_firmware_update(a[0]); },
         errors::CHECK_FIRMWARE_FAILED.code),
      op("select_local_firmware_file", {},
         [](B& b, const Args&) { return b.firmware().select_local_firmware_file(); }),
      op("start_fleet_update",
         {{"units", required},
          {"source_type", Json("local")},
          {"file_path", Json("")},
          {"channel", Json("stable")},
          {"parallel", Json(4)},
          {"allow", Json(nullptr)}},
         [](B& b, const Args& a) { return b.fleet().start_fleet_update(a[0], a[1], a[2], a[3], a[4], a[5]); }),
      op("check_fleet_firmware", {{"device_ids", required}, {"channel", Json("stable")}},
         [](B& b, const Args& a) { return b.fleet().check_fleet_firmware(a[0], a[1]); },
         errors::CHECK_FIRMWARE_FAILED.code),
      op("get_fleet_progress", {}, [](B& b, const Args&) { return b.fleet().get_fleet_progress(); }),
      op("get_flash_preflight", {}, [](B& b, const Args&) { return b.survey().get_flash_preflight(); }),
      op("backup_unit", {}, [](B& b, const Args&) { return b.backup().backup_unit(); }),
      op("plan_restore", {{"backup", required}, {"force_model", Json(false)}},
         [](B& b, const Args& a) { return b.backup().plan_restore(a[0], a[1]); }, errors::NOT_A_BACKUP.code),
      op("apply_restore", {{"backup", required}, {"force_model", Json(false)}},
         [](B& b, const Args& a) { return b.backup().apply_restore(a[0], a[1]); }, errors::NOT_A_BACKUP.code),
      op("survey_channels", {}, [](B& b, const Args&) { return b.survey().survey_channels(); }),
      op("inspect_firmware_file", {{"file_path", required}},
         [](B& b, const Args& a) { return b.firmware().inspect_firmware_file(a[0]); },
         errors::FILE_NOT_FOUND.code),
      op("start_firmware_flash",
         {{"source_type", Json("online")},
          {"file_path", Json("")},
          {"channel", Json("stable")},
          {"download_url", Json("")},
          {"allow", Json(nullptr)}},
         [](B& b, const Args& a) { return b.firmware().start_firmware_flash(a[0], a[1], a[2], a[3], a[4]); },
         errors::FLASH_FAILED.code),
      op("get_ota_progress", {}, [](B& b, const Args&) { return b.firmware().get_ota_progress(); }),
      op("get_ui_settings", {}, [](B& b, const Args&) { return b.settings().get_ui_settings(); }),
      op("set_language", {{"language", required}},
         [](B& b, const Args& a) { return b.settings().set_language(a[0]); },
         errors::UNSUPPORTED_LANGUAGE.code),
      op("get_firmware_catalogue", {}, [](B& b, const Args&) { return b.settings().get_firmware_catalogue(); }),
      op("set_firmware_catalogue", {{"url", required}},
         [](B& b, const Args& a) { return b.settings().set_firmware_catalogue(a[0]); },
         errors::INVALID_CATALOGUE_ADDRESS.code),
      op("get_saved_devices", {}, [](B& b, const Args&) { return b.settings().get_saved_devices(); }),
      op("forget_device", {{"ip", required}},
         [](B& b, const Args& a) { return b.settings().forget_device(a[0]); }, errors::NOT_A_SAVED_UNIT.code),
      op("discover_devices", {{"timeout", Json(4.0)}, {"port", Json(6602)}},
         [](B& b, const Args& a) { return b.discovery().discover_devices(a[0], a[1]); }),
      op("get_local_network", {}, [](B& b, const Args&) { return b.discovery().get_local_network(); }),
      op("get_cached_devices", {}, [](B& b, const Args&) { return b.discovery().get_cached_devices(); }),
  };
  return entries;
}

// Keys are views into the names held by registry's static entries, so they live as long as that
// list; if two entries shared a name, emplace would keep the first.
const std::unordered_map<std::string_view, const Entry*>& index() {
  static const auto map = [] {
    std::unordered_map<std::string_view, const Entry*> m;
    for (const auto& e : registry()) m.emplace(e.info.name, &e);
    return m;
  }();
  return map;
}

const Entry* find_entry(std::string_view name) {
  // An empty name, any name starting with '_', and set_window are treated as not callable from the
  // page even where an entry exists; call_operation repeats this test so it can say private rather
  // than unknown.
  if (name.empty() || name.front() == '_' || name == "set_window") return nullptr;
  auto it = index().find(name);
  return it == index().end() ? nullptr : it->second;
}

/// Whether arrays and objects in `value` nest deeper than `limit` levels (`value`
/// itself, when one, is level 1). Walks the value with a stack of its own.
bool nests_deeper_than(const Json& value, int limit) {
  // An iterative depth-first walk with an explicit stack, so a deeply nested value cannot exhaust
  // the call stack as a recursive check could; each pending item carries its own level.
  std::vector<std::pair<const Json*, int>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [v, level] = pending.back();
    pending.pop_back();
    // Scalars never count toward depth, whatever level they sit at.
    if (!v->is_structured()) continue;
    // Checked before any children are pushed, so nothing past the limit is expanded. Example with
    // limit 128: arrays nested 128 deep pass, while 129 deep return true when the innermost array
    // is popped at level 129.
    if (level > limit) return true;
    for (const auto& child : *v) pending.emplace_back(&child, level + 1);
  }
  return false;
}

// Logger for operation failures that call_operation catches.
const Logger& log() {
  static const Logger logger("app.operations");
  return logger;
}

}  // namespace

const std::vector<OperationInfo>& page_operations() {
  // Copies each OperationInfo once, in registry order.
  static const std::vector<OperationInfo> infos = [] {
    std::vector<OperationInfo> v;
    for (const auto& e : registry()) v.push_back(e.info);
    return v;
  }();
  return infos;
}

const OperationInfo* find_operation(std::string_view name) {
  // The pointer refers into the static registry and stays valid for the whole run.
  const Entry* e = find_entry(name);
  return e ? &e->info : nullptr;
}

Json call_operation(Host& bridge, std::string_view name, const Json& args) {
  const Entry* e = find_entry(name);
  // Refusals throw OperationRefused, whereas a missing argument further down returns an answer
  // instead.
  if (!e) {
    // Repeats find_entry's test only to choose between the "private" and "unknown" wording.
    if (!name.empty() && (name.front() == '_' || name == "set_window"))
      throw OperationRefused("Operation '" + std::string(name) + "' is private");
    throw OperationRefused("Unknown operation '" + std::string(name) + "'");
  }
  if (!args.is_null() && !args.is_array())
    throw OperationRefused("Arguments of '" + std::string(name) + "' must be an array");
  // Before anything copies them: a shell may hand over a value as deep as its
  // parser allowed.
  if (nests_deeper_than(args, MAX_CALL_DEPTH))
    throw OperationRefused("Arguments of '" + std::string(name) + "' nest deeper than " +
                           std::to_string(MAX_CALL_DEPTH) + " levels");
  // Null args count as zero given, so every parameter then takes its default or is reported
  // missing.
  const size_t given = args.is_array() ? args.size() : 0;
  const auto& info = e->info;
  // More arguments than parameters is refused; fewer are filled from defaults below.
  if (given > info.params.size())
    throw OperationRefused("Too many arguments for '" + std::string(name) + "': takes at most " +
                           std::to_string(info.params.size()) + ", got " + std::to_string(given));
  Args full;
  full.reserve(info.params.size());
  // Walks the parameters in order, and the first missing one without a default ends the call.
  // Example: save_config given one argument stops at index 1 and answers "Missing argument
  // 'target_ip'" with CONFIG_APPLY_FAILED's code.
  for (size_t i = 0; i < info.params.size(); ++i) {
    if (i < given) {
      // Copying is safe here because the depth of args was bounded above.
      full.push_back(args[i]);
    } else if (info.defaults[i]) {
      full.push_back(*info.defaults[i]);
    } else {
      const std::string text = "Missing argument '" + info.params[i] + "'";
      // With code 0 the error text carries no "[Error NNN] " prefix.
      return info.argument_error_code ? error_result(info.argument_error_code, text) : error_result(text);
    }
  }
  // Whatever the operation throws is logged with its name and answered as an error with no code,
  // so an accepted call always returns a result from here.
  try {
    return e->invoke(bridge, full);
  } catch (const std::exception& ex) {
    log().error("Operation %s failed unexpectedly: %s", name, ex.what());
    return error_result(std::string("Unexpected failure: ") + ex.what());
  } catch (...) {
    log().error("Operation %s failed unexpectedly", name);
    return error_result(std::string("Unexpected failure"));
  }
}

}  // namespace quox_app
