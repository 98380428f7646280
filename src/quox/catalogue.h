#pragma once
// Client of the firmware catalogue: the per-model firmware index (a JSON array of
// released images, newest first) and the images it links to, over HTTPS.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quox/constants.h"
#include "quox/frames.h"

namespace quox {

/// Sent with every catalogue request.
inline constexpr const char* OTA_USER_AGENT = "QUOXConfig/1.0";
/// Environment variable naming a PEM bundle of certificate authorities to trust
/// for the catalogue instead of the system store (self-hosted mirrors, tests).
inline constexpr const char* OTA_CA_BUNDLE_ENV = "QUOX_OTA_CA_BUNDLE";
/// No firmware image comes near this; a larger body is refused while it streams.
inline constexpr size_t MAX_CATALOGUE_DOWNLOAD = 16u * 1024 * 1024;
/// An index is an array of flat objects (two levels); one nested deeper than
/// this is refused as invalid before any of it is built.
inline constexpr int MAX_INDEX_DEPTH = 64;

/// One HTTPS GET as the catalogue makes it.
struct HttpGetRequest {
  std::string url;
  /// Limit of the connect and of each wait for data.
  std::chrono::milliseconds timeout{10000};
  /// PEM bundle to verify the server with; empty: the system's trust store.
  std::string ca_bundle;
  size_t max_body = MAX_CATALOGUE_DOWNLOAD;
  /// Polled while the transfer runs; true aborts it with a NetworkError.
  std::function<bool()> cancelled;
};

/// Performs a GET and returns the whole body of a 2xx answer (after redirects).
/// Throws NetworkError (TimeoutError for time-outs) carrying the failure's description.
using HttpFetcher = std::function<Bytes(const HttpGetRequest&)>;

/// The libcurl fetcher: certificate checks always on, redirects only to HTTPS,
/// User-Agent OTA_USER_AGENT, bodies over `max_body` refused while streaming.
Bytes curl_http_get(const HttpGetRequest& request);

struct CatalogueSettings {
  /// Index URL without the device parameter.
  std::string base_url = DAVRINE_OTA_API_URL;
  std::string ca_bundle;
  std::chrono::milliseconds index_timeout{10000};
  std::chrono::milliseconds image_timeout{30000};
  /// Given to every request (see HttpGetRequest::cancelled).
  std::function<bool()> cancelled;

  /// The build's catalogue URL unless QUOX_OTA_API_URL names another; the CA
  /// bundle from QUOX_OTA_CA_BUNDLE when set.
  static CatalogueSettings from_environment();
};

/// Image chosen for a release channel.
struct LatestFirmware {
  std::string version;
  Bytes image;
  std::string notes;
};

class FirmwareCatalogue {
 public:
  explicit FirmwareCatalogue(CatalogueSettings settings = CatalogueSettings::from_environment(),
                             HttpFetcher fetcher = curl_http_get);

  /// URL of the index of one model: the base URL, "&device=" (or "?device=" when
  /// the base URL has no query) and the id.
  std::string index_url(uint32_t ota_device_id) const;
  /// The index entries in catalogue order; an index that is not a JSON array
  /// gives no entries. NetworkError on transport/HTTP failures, InvalidValueError
  /// on a body that is not UTF-8 JSON or nests deeper than MAX_INDEX_DEPTH.
  std::vector<nlohmann::json> fetch_firmware_list(uint32_t ota_device_id) const;
  /// The body behind `link`, whole and unchecked.
  Bytes download_firmware_image(const std::string& link) const;
  /// Latest image of "stable" (first production entry) or "dev" (first entry);
  /// nothing for other channels, an empty index, or a chosen entry without
  /// `link` or `rev`.
  std::optional<LatestFirmware> fetch_latest_firmware(uint32_t ota_device_id,
                                                      const std::string& channel = "stable") const;

  const CatalogueSettings& settings() const { return settings_; }
  const HttpFetcher& fetcher() const { return fetcher_; }

 private:
  CatalogueSettings settings_;
  HttpFetcher fetcher_;
};

/// Longest catalogue address accepted as a setting.
inline constexpr size_t MAX_CATALOGUE_URL_LENGTH = 2048;

/// Why `url` cannot serve as the catalogue's address, or nothing when it can:
/// an https URL with a host and no user name or password in it, no spaces or
/// control characters, at most
/// MAX_CATALOGUE_URL_LENGTH long.
std::optional<std::string> catalogue_url_problem(std::string_view url);

/// True when `url` names no catalogue a request could reach: empty, or a host in
/// the reserved .invalid domain (the build's placeholder when no catalogue host
/// was configured).
bool is_placeholder_catalogue_url(std::string_view url);

/// True only for the JSON value true: the entry is a production release.
bool is_production_entry(const nlohmann::json& entry);

// The three operations against the catalogue configured by the environment.
std::vector<nlohmann::json> fetch_firmware_list(uint32_t ota_device_id);
Bytes download_firmware_image(const std::string& link);
std::optional<LatestFirmware> fetch_latest_firmware(uint32_t ota_device_id,
                                                    const std::string& channel = "stable");

}  // namespace quox
