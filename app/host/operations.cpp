#include "app/host/operations.h"

#include <functional>
#include <unordered_map>

#include "app/host/log.h"
#include "app/host/host.h"
#include "app/host/result.h"

namespace quox_app {
namespace {

using Args = std::vector<Json>;
using Invoke = std::function<Json(Host&, const Args&)>;

struct Entry {
  OperationInfo info;
  Invoke invoke;
};

struct Param {
  std::string name;
  std::optional<Json> fallback;
};

/// An operation; `code` is its argument_error_code (see OperationInfo).
Entry op(std::string name, std::vector<Param> params, Invoke invoke, int code = 0) {
  Entry e;
  e.info.name = std::move(name);
  e.info.argument_error_code = code;
  for (auto& p : params) {
    e.info.params.push_back(std::move(p.name));
    e.info.defaults.push_back(std::move(p.fallback));
  }
  e.invoke = std::move(invoke);
  return e;
}

const std::vector<Entry>& registry() {
  using B = Host;
  const std::optional<Json> required;
  static const std::vector<Entry> entries = {
      op("copy_to_clipboard", {{"text", required}},
         [](B& b, const Args& a) { return b.copy_to_clipboard(a[0]); }),
      op("get_app_info", {}, [](B& b, const Args&) { return b.get_app_info(); }),
      op("connect_bridge", {{"host", required}, {"port", Json(6601)}, {"timeout", Json(1.5)}},
         [](B& b, const Args& a) { return b.connect_bridge(a[0], a[1], a[2]); }, 102),
      op("disconnect_bridge", {}, [](B& b, const Args&) { return b.disconnect_bridge(); }),
      op("get_status", {}, [](B& b, const Args&) { return b.get_status(); }),
      op("get_telemetry", {{"reset_watermarks", Json(false)}},
         [](B& b, const Args& a) { return b.get_telemetry(a[0]); }, 206),
      op("get_config", {}, [](B& b, const Args&) { return b.get_config(); }),
      op("ping", {}, [](B& b, const Args&) { return b.ping(); }),
      op("get_logs", {}, [](B& b, const Args&) { return b.get_logs(); }),
      op("clear_logs", {}, [](B& b, const Args&) { return b.clear_logs(); }),
      op("save_config",
         {{"mode", required}, {"target_ip", required}, {"auto_discover", Json(false)}},
         [](B& b, const Args& a) { return b.save_config(a[0], a[1], a[2]); }, 209),
      op("set_network_config",
         {{"mode", required},
          {"ip", Json(nullptr)},
          {"netmask", Json(nullptr)},
          {"gateway", Json(nullptr)},
          {"dns", Json(nullptr)},
          {"hostname", Json(nullptr)}},
         [](B& b, const Args& a) { return b.set_network_config(a[0], a[1], a[2], a[3], a[4], a[5]); }, 213),
      op("set_hostname", {{"hostname", required}},
         [](B& b, const Args& a) { return b.set_hostname(a[0]); }, 215),
      op("set_role", {{"role", required}}, [](B& b, const Args& a) { return b.set_role(a[0]); }, 301),
      op("set_tx_power", {{"power_dbm", required}},
         [](B& b, const Args& a) { return b.set_tx_power(a[0]); }, 302),
      op("zigbee_network_action", {{"action", required}, {"targets", required}},
         [](B& b, const Args& a) { return b.zigbee_network_action(a[0], a[1]); }, 314),
      op("reset_target", {}, [](B& b, const Args&) { return b.reset_target(); }),
      op("reset_nvram", {}, [](B& b, const Args&) { return b.reset_nvram(); }),
      op("reset_peer_nvram", {}, [](B& b, const Args&) { return b.reset_peer_nvram(); }),
      op("steer_peer", {}, [](B& b, const Args&) { return b.steer_peer(); }),
      op("check_settings", {{"settings", Json::object()}},
         [](B& b, const Args& a) { return b.check_settings(a[0]); }, 219),
      op("restart", {}, [](B& b, const Args&) { return b.restart(); }),
      op("get_restart_status", {}, [](B& b, const Args&) { return b.get_restart_status(); }),
      op("check_firmware_update", {{"channel", Json("stable")}},
         [](B& b, const Args& a) { return b.check_firmware_update(a[0]); }, 403),
      op("select_local_firmware_file", {},
         [](B& b, const Args&) { return b.select_local_firmware_file(); }),
      op("start_fleet_update",
         {{"units", required},
          {"source_type", Json("local")},
          {"file_path", Json("")},
          {"channel", Json("stable")},
          {"parallel", Json(4)},
          {"allow", Json(nullptr)}},
         [](B& b, const Args& a) { return b.start_fleet_update(a[0], a[1], a[2], a[3], a[4], a[5]); }),
      op("check_fleet_firmware", {{"device_ids", required}, {"channel", Json("stable")}},
         [](B& b, const Args& a) { return b.check_fleet_firmware(a[0], a[1]); }, 403),
      op("get_fleet_progress", {}, [](B& b, const Args&) { return b.get_fleet_progress(); }),
      op("get_flash_preflight", {}, [](B& b, const Args&) { return b.get_flash_preflight(); }),
      op("backup_unit", {}, [](B& b, const Args&) { return b.backup_unit(); }),
      op("plan_restore", {{"backup", required}, {"force_model", Json(false)}},
         [](B& b, const Args& a) { return b.plan_restore(a[0], a[1]); }, 601),
      op("apply_restore", {{"backup", required}, {"force_model", Json(false)}},
         [](B& b, const Args& a) { return b.apply_restore(a[0], a[1]); }, 601),
      op("survey_channels", {}, [](B& b, const Args&) { return b.survey_channels(); }),
      op("inspect_firmware_file", {{"file_path", required}},
         [](B& b, const Args& a) { return b.inspect_firmware_file(a[0]); }, 404),
      op("start_firmware_flash",
         {{"source_type", Json("online")},
          {"file_path", Json("")},
          {"channel", Json("stable")},
          {"download_url", Json("")},
          {"allow", Json(nullptr)}},
         [](B& b, const Args& a) { return b.start_firmware_flash(a[0], a[1], a[2], a[3], a[4]); }, 407),
      op("get_ota_progress", {}, [](B& b, const Args&) { return b.get_ota_progress(); }),
      op("get_ui_settings", {}, [](B& b, const Args&) { return b.get_ui_settings(); }),
      op("set_language", {{"language", required}},
         [](B& b, const Args& a) { return b.set_language(a[0]); }, 502),
      op("get_firmware_catalogue", {}, [](B& b, const Args&) { return b.get_firmware_catalogue(); }),
      op("set_firmware_catalogue", {{"url", required}},
         [](B& b, const Args& a) { return b.set_firmware_catalogue(a[0]); }, 508),
      op("get_saved_devices", {}, [](B& b, const Args&) { return b.get_saved_devices(); }),
      op("forget_device", {{"ip", required}},
         [](B& b, const Args& a) { return b.forget_device(a[0]); }, 504),
      op("discover_devices", {{"timeout", Json(4.0)}, {"port", Json(6602)}},
         [](B& b, const Args& a) { return b.discover_devices(a[0], a[1]); }),
      op("get_local_network", {}, [](B& b, const Args&) { return b.get_local_network(); }),
      op("get_cached_devices", {}, [](B& b, const Args&) { return b.get_cached_devices(); }),
  };
  return entries;
}

const std::unordered_map<std::string_view, const Entry*>& index() {
  static const auto map = [] {
    std::unordered_map<std::string_view, const Entry*> m;
    for (const auto& e : registry()) m.emplace(e.info.name, &e);
    return m;
  }();
  return map;
}

const Entry* find_entry(std::string_view name) {
  if (name.empty() || name.front() == '_' || name == "set_window") return nullptr;
  auto it = index().find(name);
  return it == index().end() ? nullptr : it->second;
}

/// Whether arrays and objects in `value` nest deeper than `limit` levels (`value`
/// itself, when one, is level 1). Walks the value with a stack of its own.
bool nests_deeper_than(const Json& value, int limit) {
  std::vector<std::pair<const Json*, int>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [v, level] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    if (level > limit) return true;
    for (const auto& child : *v) pending.emplace_back(&child, level + 1);
  }
  return false;
}

const Logger& log() {
  static const Logger logger("app.operations");
  return logger;
}

}  // namespace

const std::vector<OperationInfo>& page_operations() {
  static const std::vector<OperationInfo> infos = [] {
    std::vector<OperationInfo> v;
    for (const auto& e : registry()) v.push_back(e.info);
    return v;
  }();
  return infos;
}

const OperationInfo* find_operation(std::string_view name) {
  const Entry* e = find_entry(name);
  return e ? &e->info : nullptr;
}

Json call_operation(Host& bridge, std::string_view name, const Json& args) {
  const Entry* e = find_entry(name);
  if (!e) {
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
  const size_t given = args.is_array() ? args.size() : 0;
  const auto& info = e->info;
  if (given > info.params.size())
    throw OperationRefused("Too many arguments for '" + std::string(name) + "': takes at most " +
                           std::to_string(info.params.size()) + ", got " + std::to_string(given));
  Args full;
  full.reserve(info.params.size());
  for (size_t i = 0; i < info.params.size(); ++i) {
    if (i < given) {
      full.push_back(args[i]);
    } else if (info.defaults[i]) {
      full.push_back(*info.defaults[i]);
    } else {
      const std::string text = "Missing argument '" + info.params[i] + "'";
      return info.argument_error_code ? error_result(info.argument_error_code, text) : error_result(text);
    }
  }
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
