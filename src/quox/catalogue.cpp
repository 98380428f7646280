// Firmware catalogue over HTTPS with libcurl.
#include "quox/catalogue.h"

#include <cctype>

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>

#include "quox/exceptions.h"
#include "quox/client.h"
#include "quox/json_depth.h"

#ifndef QUOX_OTA_API_HOST
#define QUOX_OTA_API_HOST "ota.quox.invalid"
#endif

namespace quox {

const char* const DAVRINE_OTA_API_URL =
    "https://" QUOX_OTA_API_HOST "/services/api/prax-m7x-ota.php?type=ZB&format=prax&idx=0";

namespace {

/// libcurl, loaded on the first download. It brings a TLS stack and a dozen
/// libraries with it, which a program that never fetches a catalogue (a script
/// asking a unit for its status, browser mode without an update) should
/// neither map nor pay for at start.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
};

constexpr const char* CURL_LIBRARY = "libcurl.so.4";

template <class F>
bool bind_symbol(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

/// The loaded library, initialised once; throws NetworkError when it cannot be loaded.
const CurlApi& curl_api() {
  static const std::pair<CurlApi, std::string> loaded = []() -> std::pair<CurlApi, std::string> {
    CurlApi api{};
    void* lib = ::dlopen(CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      return {api, std::string("Cannot load the HTTP client ") + CURL_LIBRARY + ": " + (why ? why : "not found")};
    }
    if (!bind_symbol(lib, "curl_global_init", api.global_init) || !bind_symbol(lib, "curl_easy_init", api.easy_init) ||
        !bind_symbol(lib, "curl_easy_cleanup", api.easy_cleanup) ||
        !bind_symbol(lib, "curl_easy_setopt", api.easy_setopt) ||
        !bind_symbol(lib, "curl_easy_perform", api.easy_perform) ||
        !bind_symbol(lib, "curl_easy_getinfo", api.easy_getinfo) ||
        !bind_symbol(lib, "curl_easy_strerror", api.easy_strerror)) {
      return {CurlApi{}, std::string("Cannot load the HTTP client ") + CURL_LIBRARY + ": a function is missing"};
    }
    // Kept loaded for the life of the program, as libcurl expects.
    api.global_init(CURL_GLOBAL_DEFAULT);
    return {api, std::string()};
  }();
  if (!loaded.second.empty()) throw NetworkError(loaded.second);
  return loaded.first;
}

struct BodySink {
  Bytes body;
  size_t limit = 0;
  bool over_limit = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    sink->over_limit = true;
    return 0;  // makes curl abort the transfer with a write error
  }
  sink->body.append(data, n);
  return n;
}

int check_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::function<bool()>*>(user);
  return (*cancelled)() ? 1 : 0;
}

std::string too_large_text(const HttpGetRequest& request) {
  return "Download refused: " + request.url + " is larger than " + std::to_string(request.max_body) +
         " bytes";
}

std::string text_of(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

}  // namespace

Bytes curl_http_get(const HttpGetRequest& request) {
  const CurlApi& api = curl_api();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) throw NetworkError("Cannot initialise the HTTP client");
  CURL* h = curl.get();

  BodySink sink;
  sink.limit = request.max_body;
  char error_text[CURL_ERROR_SIZE] = {0};
  // "Each wait for data": no byte for this long ends the transfer. curl measures it
  // in whole seconds, so round up.
  const long stall_seconds = std::max<long>(1, static_cast<long>((request.timeout.count() + 999) / 1000));

  api.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  api.easy_setopt(h, CURLOPT_USERAGENT, OTA_USER_AGENT);
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Only HTTPS, also after a redirect: a firmware image must not come over a
  // channel anyone on the path can rewrite.
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_bundle.empty()) api.easy_setopt(h, CURLOPT_CAINFO, request.ca_bundle.c_str());
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  api.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  // A declared length over the limit is refused before any of the body arrives.
  api.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));

  if (request.cancelled) {
    api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_cancelled);
    api.easy_setopt(h, CURLOPT_XFERINFODATA, &request.cancelled);
  }

  const CURLcode rc = api.easy_perform(h);
  if (sink.over_limit || rc == CURLE_FILESIZE_EXCEEDED) throw NetworkError(too_large_text(request));
  if (rc == CURLE_ABORTED_BY_CALLBACK) throw NetworkError("Request to " + request.url + " cancelled");
  if (rc != CURLE_OK) {
    std::string text = error_text[0] ? error_text : api.easy_strerror(rc);
    text = "Request to " + request.url + " failed: " + text;
    if (rc == CURLE_OPERATION_TIMEDOUT) throw TimeoutError(text);
    throw NetworkError(text);
  }
  long status = 0;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    throw NetworkError("HTTP status " + std::to_string(status) + " for " + request.url);
  }
  return std::move(sink.body);
}

CatalogueSettings CatalogueSettings::from_environment() {
  CatalogueSettings settings;
  if (const char* url = std::getenv(OTA_API_URL_ENV); url && *url) settings.base_url = url;
  if (const char* ca = std::getenv(OTA_CA_BUNDLE_ENV); ca && *ca) settings.ca_bundle = ca;
  return settings;
}

FirmwareCatalogue::FirmwareCatalogue(CatalogueSettings settings, HttpFetcher fetcher)
    : settings_(std::move(settings)), fetcher_(std::move(fetcher)) {}

std::string FirmwareCatalogue::index_url(uint32_t ota_device_id) const {
  const char* join = settings_.base_url.find('?') == std::string::npos ? "?device=" : "&device=";
  return settings_.base_url + join + std::to_string(ota_device_id);
}

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

/// The host of an absolute URL's authority (without port or brackets), lower case;
/// `userinfo` tells whether the authority carries "user[:password]@".
std::string url_host(std::string_view url, bool& userinfo) {
  const size_t start = url.find("://");
  std::string_view authority = start == std::string_view::npos ? std::string_view() : url.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  userinfo = authority.find('@') != std::string_view::npos;
  if (userinfo) authority = authority.substr(authority.rfind('@') + 1);
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    return lower_ascii(authority.substr(1, close == std::string_view::npos ? authority.size() - 1 : close - 1));
  }
  return lower_ascii(authority.substr(0, authority.find(':')));
}

}  // namespace

std::optional<std::string> catalogue_url_problem(std::string_view url) {
  if (url.empty()) return "it is empty";
  if (url.size() > MAX_CATALOGUE_URL_LENGTH)
    return "it is longer than " + std::to_string(MAX_CATALOGUE_URL_LENGTH) + " characters";
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return "it contains spaces or control characters";
  // https only, also for a mirror on this computer: the catalogue client
  // never speaks plain http, so such an address could only fail later.
  const std::string scheme = lower_ascii(url.substr(0, url.find("://")));
  if (url.find("://") == std::string_view::npos || scheme != "https") return "it must start with https://";
  bool userinfo = false;
  const std::string host = url_host(url, userinfo);
  // A password in a setting would sit readable in the settings file and in logs.
  if (userinfo) return "it must not contain a user name or password";
  if (host.empty()) return "it names no host";
  return std::nullopt;
}

bool is_placeholder_catalogue_url(std::string_view url) {
  if (url.empty()) return true;
  bool userinfo = false;
  const std::string host = url_host(url, userinfo);
  return host.empty() || host == "invalid" || host.ends_with(".invalid");
}

std::vector<nlohmann::json> FirmwareCatalogue::fetch_firmware_list(uint32_t ota_device_id) const {
  HttpGetRequest request;
  request.url = index_url(ota_device_id);
  request.timeout = settings_.index_timeout;
  request.ca_bundle = settings_.ca_bundle;
  request.cancelled = settings_.cancelled;
  const Bytes body = fetcher_(request);
  nlohmann::json index;
  try {
    index = parse_json_within_depth<nlohmann::json>(body, MAX_INDEX_DEPTH);
  } catch (const nlohmann::json::exception& e) {
    throw InvalidValueError(std::string("Invalid firmware index: ") + e.what());
  } catch (const std::invalid_argument& e) {
    throw InvalidValueError(std::string("Invalid firmware index: ") + e.what());
  }
  if (!index.is_array()) return {};
  return std::vector<nlohmann::json>(std::make_move_iterator(index.begin()), std::make_move_iterator(index.end()));
}

Bytes FirmwareCatalogue::download_firmware_image(const std::string& link) const {
  HttpGetRequest request;
  request.url = link;
  request.timeout = settings_.image_timeout;
  request.ca_bundle = settings_.ca_bundle;
  request.cancelled = settings_.cancelled;
  return fetcher_(request);
}

bool is_production_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  const auto it = entry.find("prod");
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

std::optional<LatestFirmware> FirmwareCatalogue::fetch_latest_firmware(uint32_t ota_device_id,
                                                                       const std::string& channel) const {
  const std::vector<nlohmann::json> entries = fetch_firmware_list(ota_device_id);
  if (entries.empty()) return std::nullopt;

  const nlohmann::json* chosen = nullptr;
  if (channel == "stable") {
    for (const auto& entry : entries) {
      if (is_production_entry(entry)) {
        chosen = &entry;
        break;
      }
    }
  } else if (channel == "dev") {
    chosen = &entries.front();
  }
  // Only the chosen entry is looked at: one without a link does not make the
  // choice fall through to an older release.
  if (!chosen || !chosen->is_object() || chosen->empty() || !chosen->contains("link") ||
      !chosen->contains("rev")) {
    return std::nullopt;
  }
  LatestFirmware latest;
  latest.image = download_firmware_image(text_of(chosen->at("link")));
  latest.version = text_of(chosen->at("rev"));
  if (const auto notes = chosen->find("notes"); notes != chosen->end()) latest.notes = text_of(*notes);
  return latest;
}

std::vector<nlohmann::json> fetch_firmware_list(uint32_t ota_device_id) {
  return FirmwareCatalogue().fetch_firmware_list(ota_device_id);
}

Bytes download_firmware_image(const std::string& link) {
  return FirmwareCatalogue().download_firmware_image(link);
}

std::optional<LatestFirmware> fetch_latest_firmware(uint32_t ota_device_id, const std::string& channel) {
  return FirmwareCatalogue().fetch_latest_firmware(ota_device_id, channel);
}

}  // namespace quox
