// SettingsStore: the settings file and saved units. Nothing of the file is kept in
// memory: every operation reads it afresh and every change rewrites it whole,
// through a temporary file and an atomic rename, under a lock that other
// programs sharing the file take too (settings_file.h). The file is read and
// written with json_exact.h, so that whatever valid JSON it holds survives.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "app/host/error_codes.h"
#include "app/host/json_exact.h"
#include "app/host/json_text.h"
#include "app/host/log.h"
#include "app/host/settings_store.h"
#include "app/host/unit_records.h"
#include "app/host/result.h"
#include "app/host/settings_file.h"
#include "quox/catalogue.h"
#include "quox/constants.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace quox_app {

// The fixed set of interface languages; is_ui_language matches codes exactly and case-sensitively.
const char* const UI_LANGUAGES[14] = {"cs", "de", "el", "en", "es", "fr", "hu",
                                      "it", "nl", "pl", "pt", "sk", "th", "uk"};

bool is_ui_language(std::string_view code) {
  for (const char* lang : UI_LANGUAGES)
    if (code == lang) return true;
  return false;
}

namespace {

// One Logger, built on first use.
const Logger& log() {
  static const Logger logger("protocol_bridge");
  return logger;
}

// An unset variable and an empty one both give an empty text.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Falls back from USERPROFILE to HOMEDRIVE plus HOMEPATH on Windows, and from HOME to the password
// entry, then ".", elsewhere.
fs::path home_folder() {
#ifdef _WIN32
  if (auto p = env("USERPROFILE"); !p.empty()) return p;
  return fs::path(env("HOMEDRIVE") + env("HOMEPATH"));
#else
  if (auto p = env("HOME"); !p.empty()) return p;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::path(".");
#endif
}

/// How a text argument is shown inside an error message: a text as it is, any
/// other JSON value in its JSON form.
std::string shown(const Json& v) { return v.is_string() ? v.get<std::string>() : json_text(v); }

/// The saved unit entries of `settings`, moved out of it.
Json take_saved_devices(Json& settings) {
  // Keeps only object entries with a text "ip"; they are moved, so the entries left in `settings`
  // are emptied and the caller must replace the member or discard `settings`.
  Json out = Json::array();
  if (!settings.is_object()) return out;
  auto it = settings.find("saved_devices");
  if (it == settings.end() || !it->is_array()) return out;
  for (auto& e : *it) {
    if (!e.is_object()) continue;
    auto ip = e.find("ip");
    if (ip != e.end() && ip->is_string()) out.push_back(std::move(e));
  }
  return out;
}

#ifdef _WIN32
constexpr const char* LINE_END = "\r\n";
#else
constexpr const char* LINE_END = "\n";
#endif

}  // namespace

SettingsStore::SettingsStore(fs::path path, const DeviceCache& discovered)
    : settings_path(std::move(path)), discovered_(discovered) {}

// E.g. on Linux without XDG_CONFIG_HOME the result is <home>/.config/QUOX-Config/settings.json.
fs::path SettingsStore::default_settings_path() {
  fs::path base;
#if defined(_WIN32)
  base = env("APPDATA");
  if (base.empty()) base = home_folder() / "AppData" / "Roaming";
#elif defined(__APPLE__)
  base = home_folder() / "Library" / "Application Support";
#else
  base = env("XDG_CONFIG_HOME");
  if (base.empty()) base = home_folder() / ".config";
#endif
  return base / "QUOX-Config" / "settings.json";
}

Json SettingsStore::_read_settings() const {
  bool unusable = false;
  return _read_settings(unusable);
}

// A missing file gives an empty object and leaves unusable false; a file that cannot be read or
// parsed, or holds JSON that is no object, gives an empty object with unusable true.
Json SettingsStore::_read_settings(bool& unusable) const {
  unusable = false;
  const auto unreadable = [&](const std::string& reason) {
    log().warning("Ignoring unreadable settings %s: %s", settings_path.string(), reason);
    // A folder in the file's place is no file to keep aside; writes fail on it.
    std::error_code ec;
    unusable = !fs::is_directory(settings_path, ec);
    return Json::object();
  };
  std::string text;
  {
    std::FILE* f = std::fopen(settings_path.string().c_str(), "rb");
    if (!f) {
      if (errno == ENOENT) return Json::object();
      return unreadable(std::strerror(errno));
    }
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    // errno is saved before fclose can change it.
    const int err = errno;
    std::fclose(f);
    if (failed) return unreadable(std::strerror(err ? err : EIO));
  }
  // A UTF-8 byte order mark is dropped before parsing.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  Json settings;
  try {
    settings = parse_json_exact(text);
  } catch (const std::exception& e) {
    return unreadable(e.what());
  }
  if (!settings.is_object()) {
    unusable = true;
    return Json::object();
  }
  return settings;
}

// The folder is made first because replace_file creates its temporary file beside the settings
// file.
void SettingsStore::_write_settings(const Json& settings) const {
  const fs::path folder = settings_path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw std::runtime_error(ec.message() + ": '" + folder.string() + "'");
  }
  replace_file(settings_path, json_text_indented(settings, LINE_END));
}

// Takes the in-process mutex, then the file lock, then reads; when `change` returns false nothing
// is written and a lock that could not be taken is not reported.
Json SettingsStore::_change_settings(const std::function<bool(Json&)>& change) {
  std::lock_guard lock(_settings_lock);
  const FileLock file_lock(settings_path);
  bool unusable = false;
  Json settings = _read_settings(unusable);
  if (!change(settings)) return settings;
  // Throws only now that a write is due.
  file_lock.check();
  remove_stale_temporaries(settings_path);
  // What could not be used is the user's all the same: it is kept, not replaced.
  std::optional<fs::path> aside;
  // The unusable file is renamed before the write so that the write does not replace it.
  if (unusable) aside = move_aside(settings_path, std::time(nullptr));
  try {
    _write_settings(settings);
  } catch (...) {
    std::error_code ec;
    // Rename failures are ignored here; the write's own exception is what the caller sees.
    if (aside) fs::rename(*aside, settings_path, ec);
    throw;
  }
  if (aside) log().warning("Kept unreadable settings %s aside as %s", settings_path.string(), aside->string());
  return settings;
}

// Takes its argument by value, so the entries are moved out of a copy.
Json SettingsStore::_saved_devices(Json settings) { return take_saved_devices(settings); }

// ---- Language --------------------------------------------------------------------

Json SettingsStore::get_ui_settings() {
  // Falls back to DEFAULT_UI_LANGUAGE when the member is missing, not text, or no supported code.
  const Json settings = _read_settings();
  std::string language = DEFAULT_UI_LANGUAGE;
  if (auto it = settings.find("language");
      it != settings.end() && it->is_string() && is_ui_language(it->get<std::string>()))
    language = it->get<std::string>();
  Json r = ok_result();
  r["language"] = language;
  return r;
}

Json SettingsStore::set_language(const Json& language) {
  // Refused before any lock is taken, so the file is not touched for a bad code.
  if (!language.is_string() || !is_ui_language(language.get<std::string>()))
    return error_result(errors::UNSUPPORTED_LANGUAGE, {shown(language)});
  try {
    _change_settings([&](Json& settings) {
      member(settings, "language") = language;
      return true;
    });
  } catch (const std::exception& e) {
    return error_result(errors::LANGUAGE_NOT_SAVED, {e.what()});
  }
  Json r = ok_result();
  r["language"] = language;
  return r;
}

// ---- Firmware catalogue address ----------------------------------------------------

namespace {

/// The settings member that holds the user's catalogue address.
constexpr const char* CATALOGUE_URL_MEMBER = "firmware_catalogue_url";

/// The user's catalogue address in `settings`, when one is kept there and still
/// passes the checks (a hand-edited file may hold anything).
std::optional<std::string> saved_catalogue_url(const Json& settings) {
  auto it = settings.find(CATALOGUE_URL_MEMBER);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  std::string url = it->get<std::string>();
  if (quox::catalogue_url_problem(url)) return std::nullopt;
  return url;
}

}  // namespace

std::string SettingsStore::catalogue_url() const {
  // A non-empty environment variable overrides the file; a saved address that no longer passes the
  // checks gives way to the default.
  if (const char* env_url = std::getenv(quox::OTA_API_URL_ENV); env_url && *env_url) return env_url;
  return saved_catalogue_url(_read_settings()).value_or(quox::DAVRINE_OTA_API_URL);
}


Json SettingsStore::get_firmware_catalogue() {
  const std::optional<std::string> saved = saved_catalogue_url(_read_settings());
  const char* env_url = std::getenv(quox::OTA_API_URL_ENV);
  const bool from_environment = env_url && *env_url;
  const std::string effective = from_environment ? std::string(env_url) : saved.value_or(quox::DAVRINE_OTA_API_URL);
  Json r = ok_result();
  // url is null when no usable address is saved, even while effective_url names one.
  r["url"] = saved ? Json(*saved) : Json(nullptr);
  r["default_url"] = quox::DAVRINE_OTA_API_URL;
  r["effective_url"] = effective;
  r["from_environment"] = from_environment;
  r["usable"] = !quox::is_placeholder_catalogue_url(effective);
  return r;
}

Json SettingsStore::set_firmware_catalogue(const Json& url) {
  // Null or an empty text resets to the default.
  const bool to_default = url.is_null() || (url.is_string() && url.get<std::string>().empty());
  if (!to_default) {
    if (!url.is_string()) return error_result(errors::CATALOGUE_ADDRESS_NOT_TEXT, {json_text(url)});
    if (auto problem = quox::catalogue_url_problem(url.get<std::string>()))
      return error_result(errors::INVALID_CATALOGUE_ADDRESS, {*problem});
  }
  try {
    _change_settings([&](Json& settings) {
      // erase returns the count removed, so nothing is written when no address was saved.
      if (to_default) return settings.erase(CATALOGUE_URL_MEMBER) > 0;
      member(settings, CATALOGUE_URL_MEMBER) = url;
      return true;
    });
  } catch (const std::exception& e) {
    return error_result(errors::CATALOGUE_NOT_SAVED, {e.what()});
  }
  // Reads the file again, so the reply shows what is now stored.
  return get_firmware_catalogue();
}

// ---- Saved units -------------------------------------------------------------------

Json SettingsStore::get_saved_devices() {
  Json devices;
  {
    // Only the in-process mutex is held; the read needs no file lock because writes replace the
    // whole file by rename.
    std::lock_guard lock(_settings_lock);
    devices = _saved_devices(_read_settings());
  }
  make_plain(devices);
  Json r = ok_result();
  r["devices"] = std::move(devices);
  return r;
}

Json SettingsStore::forget_device(const Json& ip) {
  Json devices;
  try {
    bool found = false;
    // The returned settings are what was written, or what was read when nothing changed.
    Json settings = _change_settings([&](Json& settings) {
      Json saved = take_saved_devices(settings);
      Json remaining = Json::array();
      for (auto& e : saved)
        if (e.at("ip") != ip) remaining.push_back(std::move(e));
      found = remaining.size() < saved.size();
      if (found) member(settings, "saved_devices") = std::move(remaining);
      return found;
    });
    // Reported after the lock is released; nothing was written.
    if (!found) return error_result(errors::NOT_A_SAVED_UNIT, {shown(ip)});
    devices = take_saved_devices(settings);
  } catch (const std::exception& e) {
    return error_result(errors::SAVED_UNITS_NOT_SAVED, {e.what()});
  }
  make_plain(devices);
  Json r = ok_result();
  r["devices"] = std::move(devices);
  return r;
}

void SettingsStore::_remember_device(const std::string& host, int port,
                                      const quox::BridgeStatus& status) {
  try {
    const std::string mac = status.ethernet_mac;
    // A discovery entry is used only when its MAC equals the one the unit reports.
    std::optional<Json> cached = discovered_.find(host);
    if (cached) {
      auto m = cached->find("mac");
      if (m == cached->end() || *m != Json(mac)) cached.reset();
    }
    // The model comes from discovery when it matched, else from the status.
    Json model = cached && cached->contains("model") ? (*cached)["model"]
                                                      : Json(status_model_name(status));

    _change_settings([&](Json& settings) {
      Json saved = take_saved_devices(settings);

      // Without discovery data, a unit stays marked pro when a saved entry with the same MAC was
      // pro.
      Json is_pro = false;
      if (cached && cached->contains("is_pro")) {
        is_pro = (*cached)["is_pro"];
      } else if (!mac.empty()) {
        for (const auto& e : saved) {
          auto m = e.find("mac"), p = e.find("is_pro");
          if (m != e.end() && *m == Json(mac) && p != e.end() && p->is_boolean() &&
              p->get<bool>()) {
            is_pro = true;
            break;
          }
        }
      }

      Json entry = Json::object();
      entry["ip"] = host;
      entry["port"] = port;
      entry["hostname"] = status.hostname;
      entry["model"] = std::move(model);
      entry["mac"] = mac;
      entry["fw_version"] = status.firmware_version;
      entry["mode"] = status.bridge_mode_name();
      entry["role"] = status.role_name();
      entry["is_pro"] = std::move(is_pro);
      entry["last_connected"] = static_cast<std::int64_t>(std::time(nullptr));

      Json devices = Json::array();
      devices.push_back(std::move(entry));
      for (auto& e : saved) {
        if (devices.size() >= MAX_SAVED_DEVICES) break;
        if (e.at("ip") == Json(host)) continue;
        if (!mac.empty()) {
          auto m = e.find("mac");
          if (m != e.end() && *m == Json(mac)) continue;
        }
        devices.push_back(std::move(e));
      }
      member(settings, "saved_devices") = std::move(devices);
      return true;
    });
  } catch (const std::exception& e) {
    // Failures are only logged; remembering a unit never fails the caller's operation.
    log().warning("Could not save unit %s to %s: %s", host, settings_path.string(), e.what());
  }
}


}  // namespace quox_app
