#pragma once
// SettingsStore: the settings file and what it keeps — the page's language, the
// firmware catalogue's address and the saved units. Nothing of the file is kept
// in memory: every operation reads it afresh and every change rewrites it whole,
// through a temporary file and an atomic rename, under a lock that other
// programs sharing the file take too (settings_file.h).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/host/device_cache.h"
#include "app/host/json.h"
#include "quox/models.h"

namespace quox_app {

/// Language codes the page has texts for (compared exactly).
extern const char* const UI_LANGUAGES[14];
inline constexpr const char* DEFAULT_UI_LANGUAGE = "en";
inline constexpr size_t MAX_SAVED_DEVICES = 50;

/// True when `code` is one of UI_LANGUAGES.
bool is_ui_language(std::string_view code);

class SettingsStore {
 public:
  /// Keeps its settings in `path`; `discovered` lends what the scans saw of a
  /// unit to its saved entry.
  SettingsStore(std::filesystem::path path, const DeviceCache& discovered);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  Json get_ui_settings();
  Json set_language(const Json& language);
  /// The firmware catalogue's address: "url" the user's own (null: none),
  /// "default_url" the build's, "effective_url" the one in use (QUOX_OTA_API_URL
  /// replaces both), "from_environment", and "usable" (false for none or the
  /// build's placeholder).
  Json get_firmware_catalogue();
  /// Keeps `url` as the catalogue's address after checking it (https, http only
  /// to this computer, no user name or password, a length bound); null or ""
  /// goes back to the build's default. Answers as get_firmware_catalogue.
  Json set_firmware_catalogue(const Json& url);
  Json get_saved_devices();
  Json forget_device(const Json& ip);

  /// The catalogue address in use: QUOX_OTA_API_URL, else the user's setting,
  /// else the build's.
  std::string catalogue_url() const;

  /// <per-user config folder>/QUOX-Config/settings.json (APPDATA on Windows,
  /// ~/Library/Application Support on macOS, XDG_CONFIG_HOME or ~/.config elsewhere).
  static std::filesystem::path default_settings_path();

  /// The settings file as an object; empty when there is no usable file. Never throws.
  Json _read_settings() const;
  /// _read_settings, and in `unusable` whether a file is there that gave no
  /// settings (unreadable, not JSON, not an object) and so must be kept aside
  /// rather than replaced.
  Json _read_settings(bool& unusable) const;
  /// Writes `settings` atomically; throws std::filesystem::filesystem_error or
  /// std::runtime_error carrying the reason.
  void _write_settings(const Json& settings) const;
  /// One read-modify-write of the settings file, under `_settings_lock` and the
  /// lock file that other programs sharing the file take too. `change` edits
  /// the settings read and returns whether to write them; an unusable file is
  /// kept aside before it is replaced. Returns the settings as written (or as
  /// read). Throws when the write fails, which leaves the file as it was.
  Json _change_settings(const std::function<bool(Json&)>& change);
  /// The saved unit entries of a settings object, in order (moved out of it:
  /// entries may nest deeper than a recursive copy can go).
  static Json _saved_devices(Json settings);
  /// Records a unit after a successful connection. Never fails.
  void _remember_device(const std::string& host, int port, const quox::BridgeStatus& status);

  const std::filesystem::path settings_path;
  std::mutex _settings_lock;

 private:
  const DeviceCache& discovered_;
};

}  // namespace quox_app
