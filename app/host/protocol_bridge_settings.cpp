// Settings file and saved units of ProtocolBridge. Nothing of the file is kept in
// memory: every operation reads it afresh and every change rewrites it whole,
// through a temporary file and an atomic rename.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/host/json_text.h"
#include "app/host/log.h"
#include "app/host/protocol_bridge.h"
#include "app/host/result.h"
#include "quox/constants.h"

#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace quox_app {

// Supported UI language codes; is_ui_language compares exactly, so case matters and "EN" is
// refused.
const char* const UI_LANGUAGES[14] = {"cs", "de", "el", "en", "es", "fr", "hu",
                                      "it", "nl", "pl", "pt", "sk", "th", "uk"};

bool is_ui_language(std::string_view code) {
  for (const char* lang : UI_LANGUAGES)
    if (code == lang) return true;
  return false;
}

namespace {

const Logger& log() {
  static const Logger logger("protocol_bridge");
  return logger;
}

/// Settings nest a few levels at most; deeper input is refused rather than risk
/// recursion on a hostile file.
constexpr int MAX_SETTINGS_DEPTH = 256;

// An unset variable and an empty one both give "", and callers treat both as absent.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path home_folder() {
#ifdef _WIN32
  // Without USERPROFILE, joins HOMEDRIVE and HOMEPATH.
  if (auto p = env("USERPROFILE"); !p.empty()) return p;
  return fs::path(env("HOMEDRIVE") + env("HOMEPATH"));
#else
  if (auto p = env("HOME"); !p.empty()) return p;
  // Without HOME, the user's passwd entry is used, then the current folder.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::path(".");
#endif
}

/// How a text argument is shown inside an error message: a text as it is, any
/// other JSON value in its JSON form.
std::string shown(const Json& v) { return v.is_string() ? v.get<std::string>() : json_text(v); }

std::string errno_text(int err, const fs::path& path) {
  return std::string(std::strerror(err)) + ": '" + path.string() + "'";
}

#ifdef _WIN32
constexpr const char* LINE_END = "\r\n";
#else
constexpr const char* LINE_END = "\n";
#endif

void write_file_synced(const fs::path& path, const std::string& data) {
#ifdef _WIN32
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error(errno_text(errno, path));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) throw std::runtime_error(errno_text(errno, path));
#else
  // Creates or truncates the file with mode 0644, subject to the process umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(errno_text(errno, path));
  size_t done = 0;
  // write may store fewer bytes than asked, so the loop resumes after the written part and retries
  // calls interrupted by a signal.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      throw std::runtime_error(errno_text(err, path));
    }
    done += static_cast<size_t>(n);
  }
  // The rename below must never publish a file whose content is not yet on disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error(errno_text(errno, path));
#endif
}

}  // namespace

fs::path ProtocolBridge::default_settings_path() {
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
  // Example: on Linux with XDG_CONFIG_HOME unset, the file lands in the app's own folder under
  // $HOME/.config.
  return base / "QUOX-Config" / "settings.json";
}

// Never throws for a bad file: a missing file, a read error, text that fails to parse or nests
// deeper than MAX_SETTINGS_DEPTH, and a top level that is not an object all give an empty object.
// Methods that change settings hold _settings_lock around this read and the following write.
Json ProtocolBridge::_read_settings() const {
  std::string text;
  {
    std::FILE* f = std::fopen(settings_path.string().c_str(), "rb");
    if (!f) {
      // A missing file is the normal first-run case and is not logged.
      if (errno == ENOENT) return Json::object();
      log().warning("Ignoring unreadable settings %s: %s", settings_path.string(),
                    std::strerror(errno));
      return Json::object();
    }
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    // errno is captured before fclose can change it; EIO is reported when the stream error left
    // errno at zero.
    const int err = errno;
    std::fclose(f);
    if (failed) {
      log().warning("Ignoring unreadable settings %s: %s", settings_path.string(),
                    std::strerror(err ? err : EIO));
      return Json::object();
    }
  }
  // Drops a leading UTF-8 byte-order mark before parsing.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  Json settings;
  try {
    settings = parse_json_limited(text, MAX_SETTINGS_DEPTH);
  } catch (const std::exception& e) {
    log().warning("Ignoring unreadable settings %s: %s", settings_path.string(), e.what());
    return Json::object();
  }
  // A file holding, say, an array is treated as empty settings.
  if (!settings.is_object()) return Json::object();
  return settings;
}

void ProtocolBridge::_write_settings(const Json& settings) const {
  const fs::path folder = settings_path.parent_path();
  // A bare file name has no parent folder to create.
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw std::runtime_error(ec.message() + ": '" + folder.string() + "'");
  }
  fs::path tmp = settings_path;
  // The temporary file sits beside the target (settings.json becomes settings.tmp), so the rename
  // stays within one folder and readers never see a partly written settings file.
  tmp.replace_extension(".tmp");
  write_file_synced(tmp, json_text_indented(settings, LINE_END));
  std::error_code ec;
  fs::rename(tmp, settings_path, ec);
  if (ec) throw std::runtime_error(ec.message() + ": '" + settings_path.string() + "'");
}

// Keeps only object entries with a text ip, so later code may call at("ip") on each; a missing or
// non-array saved_devices gives an empty list.
Json ProtocolBridge::_saved_devices(const Json& settings) {
  Json out = Json::array();
  if (!settings.is_object()) return out;
  auto it = settings.find("saved_devices");
  if (it == settings.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    auto ip = e.find("ip");
    if (ip != e.end() && ip->is_string()) out.push_back(e);
  }
  return out;
}

// ---- Language --------------------------------------------------------------------

Json ProtocolBridge::get_ui_settings() {
  const Json settings = _read_settings();
  // Falls back to the default when language is absent, not text, or not in UI_LANGUAGES.
  std::string language = DEFAULT_UI_LANGUAGE;
  if (auto it = settings.find("language");
      it != settings.end() && it->is_string() && is_ui_language(it->get<std::string>()))
    language = it->get<std::string>();
  Json r = ok_result();
  r["language"] = language;
  return r;
}

Json ProtocolBridge::set_language(const Json& language) {
  // Refused with 502 before the lock is taken or the file is touched.
  if (!language.is_string() || !is_ui_language(language.get<std::string>()))
    return error_result(502, "Unsupported UI language '" + shown(language) + "'");
  try {
    // Reading, changing and writing under one lock keeps a concurrent change by another locked
    // method from being lost; every other key in the file is preserved.
    std::lock_guard lock(_settings_lock);
    Json settings = _read_settings();
    settings["language"] = language;
    _write_settings(settings);
  } catch (const std::exception& e) {
    return error_result(503, std::string("Failed to save UI settings: ") + e.what());
  }
  Json r = ok_result();
  r["language"] = language;
  return r;
}

// ---- Saved units -------------------------------------------------------------------

Json ProtocolBridge::get_saved_devices() {
  Json devices;
  {
    std::lock_guard lock(_settings_lock);
    devices = _saved_devices(_read_settings());
  }
  Json r = ok_result();
  r["devices"] = std::move(devices);
  return r;
}

Json ProtocolBridge::forget_device(const Json& ip) {
  Json remaining = Json::array();
  try {
    std::lock_guard lock(_settings_lock);
    Json settings = _read_settings();
    const Json saved = _saved_devices(settings);
    // Compares whole JSON values, so a non-text ip matches nothing and gets 504; every entry with
    // that ip is removed, not only the first.
    for (const auto& e : saved)
      if (e.at("ip") != ip) remaining.push_back(e);
    // An unchanged size means nothing matched, and the file is not rewritten.
    if (remaining.size() == saved.size())
      return error_result(504, shown(ip) + " is not in the saved units list");
    settings["saved_devices"] = remaining;
    _write_settings(settings);
  } catch (const std::exception& e) {
    return error_result(505, std::string("Failed to save UI settings: ") + e.what());
  }
  Json r = ok_result();
  r["devices"] = std::move(remaining);
  return r;
}

void ProtocolBridge::_remember_device(const std::string& host, int port,
                                      const quox::BridgeStatus& status) {
  try {
    // The cached entry is reused for model and is_pro only when its mac equals the status's mac;
    // otherwise the model comes from the status.
    const std::string mac = status.ethernet_mac;
    std::optional<Json> cached = cached_devices.find(host);
    if (cached) {
      auto m = cached->find("mac");
      if (m == cached->end() || *m != Json(mac)) cached.reset();
    }
    Json model = cached && cached->contains("model") ? (*cached)["model"]
                                                      : Json(_status_model_name(status));

    std::lock_guard lock(_settings_lock);
    Json settings = _read_settings();
    const Json saved = _saved_devices(settings);

    // is_pro comes from a matching cache entry; failing that, it is true when any saved entry with
    // the same non-empty mac says true, and false otherwise.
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
    // Current calendar time from std::time, stored as an integer.
    entry["last_connected"] = static_cast<std::int64_t>(std::time(nullptr));

    // The new entry goes first, so the list runs newest first; older entries with the same ip, or
    // the same non-empty mac, are dropped. Example: saved [A at ip1 with mac m, B at ip2],
    // connecting ip3 with mac m gives [new, B].
    Json devices = Json::array();
    devices.push_back(std::move(entry));
    for (const auto& e : saved) {
      // Stops copying once the list holds MAX_SAVED_DEVICES entries, so the oldest entries fall
      // off the end.
      if (devices.size() >= MAX_SAVED_DEVICES) break;
      if (e.at("ip") == Json(host)) continue;
      if (!mac.empty()) {
        auto m = e.find("mac");
        if (m != e.end() && *m == Json(mac)) continue;
      }
      devices.push_back(e);
    }
    settings["saved_devices"] = std::move(devices);
    // A failed write is only logged; remembering a unit never makes its caller fail.
    try {
      _write_settings(settings);
    } catch (const std::exception& e) {
      log().warning("Could not save unit %s to %s: %s", host, settings_path.string(), e.what());
    }
  } catch (const std::exception& e) {
    // Any other std::exception is logged the same way, so none escapes this method.
    log().warning("Could not save unit %s to %s: %s", host, settings_path.string(), e.what());
  }
}

std::string ProtocolBridge::_status_model_name(const quox::BridgeStatus& status) {
  // Maps the status's ota_device_id to a model and the model to its display name; if either lookup
  // misses, falls back to the board name, then to "Unknown".
  if (auto it = quox::OTA_DEVICE_ID_TO_DEVICE_MODEL.find(status.ota_device_id);
      it != quox::OTA_DEVICE_ID_TO_DEVICE_MODEL.end()) {
    if (auto name = quox::DEVICE_MODELS.find(static_cast<int>(it->second));
        name != quox::DEVICE_MODELS.end())
      return name->second;
  }
  return status.board_name.empty() ? "Unknown" : status.board_name;
}

}  // namespace quox_app
