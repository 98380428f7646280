// FirmwareUpdate: listing catalogue images, choosing a
// local file, and the background run that obtains an image and flashes it while
// pushing every progress change into the page.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "app/host/error_codes.h"
#include "app/host/log.h"
#include "app/host/ota_failure.h"
#include "app/host/page_args.h"
#include "app/host/firmware_update.h"
#include "app/host/result.h"
#include "quox/catalogue.h"
#include "quox/constants.h"
#include "quox/exceptions.h"
#include "quox/gbl.h"

namespace quox_app {

namespace {

// Used only for debug messages when _notify_ota cannot push progress to the page.
const Logger logger("protocol_bridge");

/// A failure of the worker that already carries its "[Error NNN] " text.
class CodedFailure : public std::runtime_error {
 public:
  // The full coded text is built here at construction. describe_ota_failure's std::exception
  // branch sees it starting with "[Error " and passes it through without wrapping it in
  // FLASH_FAILED.
  CodedFailure(const ErrorCode& error, std::initializer_list<std::string_view> details = {})
      : std::runtime_error(error_text(error, details)) {}
};

/// The host is being destroyed: the run stops without touching it again.
class HostGone : public std::runtime_error {
 public:
  // The worker catches this apart from every other failure, so no error state is pushed to a host
  // that no longer exists.
  HostGone() : std::runtime_error("Firmware update cancelled: the application is closing") {}
};

// Holds the same members the constructor sets. get_ota_progress returns it only when ota_state is
// null.
Json initial_ota_state() {
  return Json{{"in_progress", false}, {"state", "IDLE"},   {"stage", "idle"},  {"percent", 0},
              {"bytes_written", 0},   {"total_size", 0},   {"error", nullptr}, {"complete", false}};
}

// While in_progress is true, start_firmware_flash refuses another run with FLASH_IN_PROGRESS until
// this run clears it.
Json start_ota_state() {
  return Json{{"in_progress", true},   {"state", "PREPARING"}, {"stage", "Starting firmware flash..."},
              {"percent", 0},          {"bytes_written", 0},   {"total_size", 0},
              {"error", nullptr},      {"complete", false}};
}

/// Python-like truthiness of an index member: missing, null, false, zero and
/// empty texts, arrays and objects all count as absent.
bool truthy(const nlohmann::json& entry, const char* member) {
  const auto it = entry.find(member);
  if (it == entry.end()) return false;
  const nlohmann::json& v = *it;
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // A nonzero unsigned value stays nonzero when read as int64, so the test is right across the
  // whole unsigned range.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  // json::empty() counts a string as one value; its text decides here.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  // Any other kind, such as binary, counts as present.
  return true;
}

/// A member as text: a string unchanged, anything else in its JSON form; missing
/// or null gives the empty text.
std::string member_text(const nlohmann::json& entry, const char* member) {
  const auto it = entry.find(member);
  // A non-string value comes back in JSON form, so a numeric rev of 5 gives the version text "5"
  // and the entry is still listed.
  if (it == entry.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Accepts space plus the codes from tab to carriage return: tab, newline, vertical tab, form feed
// and carriage return.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/// `size` of an index entry: null, a whole number, a number cut toward zero, or a
/// text holding a whole decimal number. Anything else is a malformed index.
Json entry_size(const nlohmann::json& entry) {
  const auto it = entry.find("size");
  if (it == entry.end() || it->is_null()) return nullptr;
  const nlohmann::json& v = *it;
  // Unsigned is tested first because nlohmann also reports unsigned values as is_number_integer,
  // and reading one above INT64_MAX as int64 would wrap.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // Fractions are cut toward zero: 1234.9 gives 1234 and -0.5 gives 0. The bounds keep the cast
    // within int64. NaN fails both comparisons and infinities fall outside, so both throw.
    const double t = std::trunc(v.get<double>());
    if (t >= -9.2e18 && t <= 9.2e18) return static_cast<int64_t>(t);
    throw std::runtime_error("Invalid firmware size: " + v.dump());
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Whitespace at both ends is trimmed, so " 1024\n" reads as 1024.
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    std::string_view digits(s.data() + b, e - b);
    bool negative = false;
    // Only one leading sign is taken. "-12" gives -12, while "+-12" and "1 024" fail in the digit
    // loop and throw.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    int64_t value = 0;
    // An empty text or a lone sign leaves no digits and throws.
    bool ok = !digits.empty();
    for (char c : digits) {
      // value * 10 + d stays within INT64_MAX only while value <= (INT64_MAX - d) / 10.
      // "9223372036854775807" passes, but "9223372036854775808" fails on its last digit because
      // 922337203685477580 exceeds 922337203685477579.
      if (c < '0' || c > '9' || value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + (c - '0');
    }
    if (ok) return negative ? -value : value;
  }
  throw std::runtime_error("Invalid firmware size: " + v.dump());
}


/// No image for these units comes near this; a bigger file is not read into memory.
constexpr uint64_t MAX_FIRMWARE_IMAGE_BYTES = uint64_t{64} << 20;

quox::Bytes read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The reason strerror(errno) gives is the one left by the failed open.
  if (!in) throw std::runtime_error("Cannot open firmware file " + path.string() + ": " + std::strerror(errno));
  std::ostringstream out;
  // Copies the whole file into memory through the stream buffer. Only bad() is checked afterwards,
  // because reaching end of file is the normal way the copy stops.
  out << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read firmware file " + path.string());
  // Moving out of the rvalue stream hands its buffer over instead of copying it a second time.
  return std::move(out).str();
}

void refuse_unusable_image(const quox::Bytes& image) {
  // Turns image_problem's coded text into an exception, so the worker's catch reports it unchanged
  // as the run's error.
  if (auto problem = image_problem(image)) throw std::runtime_error(*problem);
}

}  // namespace

// Rethrowing inside the try lets the catch order pick the text. Timeout and model mismatch come
// first, then status errors by code, then any std::exception, then anything else. The quox
// handlers must stay ahead of std::exception for their own texts to be used.
std::pair<std::string, std::string> describe_ota_failure(std::exception_ptr failure) {
  const char* halted = "Upgrade halted on error";
  try {
    std::rethrow_exception(failure);
  } catch (const quox::OtaTimeoutError& e) {
    return {error_text(errors::FLASH_TIMEOUT, {e.stage(), e.what()}),
            "Upgrade halted on timeout"};
  } catch (const quox::OtaModelMismatchError& e) {
    return {error_text(errors::MODEL_MISMATCH, {e.what()}), "Upgrade halted on model mismatch"};
  } catch (const quox::OtaStatusError& e) {
    // Three known status codes get fixed texts without details. Any other code reports the stage,
    // the status name and its number.
    switch (e.status_code()) {
      case quox::OTA_VERIFY_FAIL:
        return {error_text(errors::IMAGE_REJECTED),
                halted};
      case quox::OTA_STORAGE_ERR:
        return {error_text(errors::FLASH_STORAGE_ERROR),
                halted};
      case quox::OTA_BUSY:
        return {error_text(errors::UNIT_BUSY), halted};
      default:
        return {error_text(errors::FLASH_REFUSED, {e.stage(), e.status_name(), std::to_string(e.status_code())}),
                halted};
    }
  } catch (const std::exception& e) {
    std::string text = e.what();
    // Already coded texts (CodedFailure, version refusals, image problems) pass unchanged. Any
    // other message is wrapped once in FLASH_FAILED.
    if (!text.starts_with("[Error ")) text = error_text(errors::FLASH_FAILED, {text});
    return {text, halted};
  } catch (...) {
    return {error_text(errors::FLASH_UNEXPECTED), halted};
  }
}

using Bytes = quox::Bytes;

// Fills ota_state with every member that initial_ota_state has, because _notify_ota only
// overwrites keys that are already present.
FirmwareUpdate::FirmwareUpdate(Session& session, PageLink& page, const SettingsStore& settings,
                               const WorkerLifeline& lifeline)
    : session_(session), page_(page), settings_(settings), lifeline_(lifeline) {
  ota_state = Json::object();
  ota_state["in_progress"] = false;
  ota_state["state"] = "IDLE";
  ota_state["stage"] = "idle";
  ota_state["percent"] = 0;
  ota_state["bytes_written"] = 0;
  ota_state["total_size"] = 0;
  ota_state["error"] = nullptr;
  ota_state["complete"] = false;
}

void FirmwareUpdate::_set_firmware_catalogue(std::shared_ptr<const quox::FirmwareCatalogue> catalogue) {
  // Stored atomically, so a worker reading it through _firmware_catalogue sees either the old
  // pointer or the new one.
  _ota_catalogue.store(std::move(catalogue));
}

std::optional<Json> FirmwareUpdate::_no_catalogue_error() const {
  if (_ota_catalogue.load()) return std::nullopt;
  // NO_CATALOGUE applies only when nothing is configured and the stored URL is still a
  // placeholder. With a real URL the caller goes on, and _firmware_catalogue builds a catalogue
  // from it.
  if (!quox::is_placeholder_catalogue_url(settings_.catalogue_url())) return std::nullopt;
  return error_result(errors::NO_CATALOGUE);
}

quox::FirmwareCatalogue FirmwareUpdate::_firmware_catalogue() const {
  if (auto configured = _ota_catalogue.load()) return *configured;
  // With no configured catalogue, each call builds a new one from the environment settings, with
  // the stored catalogue URL as base_url.
  quox::CatalogueSettings settings = quox::CatalogueSettings::from_environment();
  settings.base_url = settings_.catalogue_url();
  return quox::FirmwareCatalogue(std::move(settings));
}

// ---- Listing -------------------------------------------------------------------

Json listed_firmwares(const std::vector<nlohmann::json>& index, const std::string& channel) {
  Json firmwares = Json::array();
  for (const nlohmann::json& entry : index) {
    // The index should hold objects only; anything else offers nothing to list.
    if (!entry.is_object()) continue;
    const bool production = quox::is_production_entry(entry);
    if (channel == "stable" && !production) continue;
    // These entries are skipped before entry_size runs, so a malformed size on an entry without
    // rev or link never throws.
    if (!truthy(entry, "rev") || !truthy(entry, "link")) continue;
    const std::string version = member_text(entry, "rev");
    Json item;
    item["version"] = version;
    item["link"] = member_text(entry, "link");
    item["notes"] = member_text(entry, "notes");
    item["prod"] = production;
    item["date"] = member_text(entry, "date");
    // A malformed size throws and ends the whole listing. check_firmware_update reports that as
    // CHECK_FIRMWARE_FAILED.
    item["size"] = entry_size(entry);
    item["update_required"] = quox::firmware_update_required(version);
    firmwares.push_back(std::move(item));
  }
  return firmwares;
}

Json FirmwareUpdate::check_firmware_update(const Json& channel_arg) {
  const auto channel = arg_text(channel_arg);
  if (!channel) return bad_argument(errors::CHECK_FIRMWARE_FAILED.code, "channel", "a text");
  // The client is loaded once, so a reconnect during this call does not change which unit is
  // queried.
  const std::shared_ptr<quox::BridgeClient> client = session_.active_client.load();
  if (!client) return error_result(errors::NOT_CONNECTED);
  try {
    std::shared_ptr<const quox::BridgeStatus> status = session_.active_status.load();
    if (!status) {
      if (auto fresh = client->get_status()) status = std::make_shared<const quox::BridgeStatus>(std::move(*fresh));
    }
    // An ota_device_id of zero counts as having no id to look up.
    if (!status || status->ota_device_id == 0) {
      return error_result(errors::NO_OTA_DEVICE_ID_TO_CHECK);
    }
    // A freshly fetched status is stored back, so later calls and the flash worker reuse it
    // instead of asking the unit again.
    session_.active_status.store(status);
    const uint32_t id = status->ota_device_id;
    if (auto missing = _no_catalogue_error()) return *missing;

    // Network or parse failures throw and are caught below as CHECK_FIRMWARE_FAILED.
    const std::vector<nlohmann::json> index = _firmware_catalogue().fetch_firmware_list(id);
    // An empty index and an index with nothing offered on the channel get separate errors.
    if (index.empty()) return error_result(errors::NO_FIRMWARE, {std::to_string(id)});

    Json firmwares = listed_firmwares(index, *channel);
    if (firmwares.empty()) {
      return error_result(errors::NO_FIRMWARE_ON_CHANNEL, {*channel, std::to_string(id)});
    }
    Json result = ok_result();
    // Computed before firmwares is moved into the result, because the move leaves firmwares
    // unusable.
    Json latest = newest_firmware(firmwares);
    result["firmwares"] = std::move(firmwares);
    result["channel"] = *channel;
    // The newest by version, which the index's order need not show.
    result["latest"] = std::move(latest);
    return result;
  } catch (const std::exception& e) {
    return error_result(errors::CHECK_FIRMWARE_FAILED, {e.what()});
  }
}

// ---- Local file ----------------------------------------------------------------

Json FirmwareUpdate::select_local_firmware_file() {
  const std::shared_ptr<Window> window = page_.window();
  if (!window) return error_result(errors::WINDOW_NOT_INITIALIZED);
  try {
    const std::optional<std::string> chosen = window->open_file_dialog({
        {"GBL Firmware (*.gbl;*.bin)", {"*.gbl", "*.bin"}},
        {"All files (*.*)", {"*.*"}},
    });
    // A closed dialog returns cancelled instead of an error code.
    if (!chosen) return Json{{"success", false}, {"cancelled", true}};
    const std::filesystem::path path(*chosen);
    // is_regular_file and file_size here throw on filesystem errors, and those land in
    // FILE_SELECTION_FAILED.
    if (!std::filesystem::is_regular_file(path)) return error_result(errors::FILE_NOT_FOUND, {*chosen});
    Json result = ok_result();
    result["file_path"] = *chosen;
    result["file_name"] = path.filename().string();
    result["file_size"] = std::filesystem::file_size(path);
    return result;
  } catch (const std::exception& e) {
    return error_result(errors::FILE_SELECTION_FAILED, {e.what()});
  }
}

Json FirmwareUpdate::inspect_firmware_file(const Json& file_path_arg) {
  // A path that is not a text is reported as FILE_NOT_FOUND, with its JSON form as the detail.
  if (!file_path_arg.is_string()) return error_result(errors::FILE_NOT_FOUND, {file_path_arg.dump()});
  const std::string file_path = file_path_arg.get<std::string>();
  try {
    const std::filesystem::path path(file_path);
    std::error_code ec;
    // The error_code overload makes an unreadable path report FILE_NOT_FOUND instead of throwing.
    // file_size below can still throw, and that falls to FILE_SELECTION_FAILED.
    if (file_path.empty() || !std::filesystem::is_regular_file(path, ec)) {
      return error_result(errors::FILE_NOT_FOUND, {file_path});
    }
    const uint64_t size = std::filesystem::file_size(path);
    Json result = ok_result();
    result["file_name"] = path.filename().string();
    result["file_size"] = size;
    // A file larger than 67108864 bytes (64 << 20) is judged without being read. signed and
    // encrypted are left out of the result in that branch.
    if (size > MAX_FIRMWARE_IMAGE_BYTES) {
      result["valid"] = false;
      result["html"] = false;
      result["problem"] = "it is larger than any firmware image (" + std::to_string(size) + " bytes)";
      result["not_gbl"] = false;
      result["product_id"] = nullptr;
      result["version"] = nullptr;
    } else {
      const Bytes image = read_whole_file(path);
      const quox::GblImageCheck check = quox::check_gbl_image(image);
      // An HTML page is never valid, and not_gbl is cleared for it, so only the HTML problem is
      // reported.
      const bool html = quox::looks_like_html(image);
      result["valid"] = check.ok() && !html;
      result["html"] = html;
      result["problem"] = html ? std::string("it is an HTML page, not a firmware image") : check.problem;
      result["product_id"] = check.product_id ? Json(*check.product_id) : Json(nullptr);
      result["version"] = check.app_version ? Json(*check.app_version) : Json(nullptr);
      result["signed"] = check.is_signed;
      result["encrypted"] = check.is_encrypted;
      result["not_gbl"] = !html && check.not_gbl;
    }
    // An image below the tool's minimum leaves the unit showing "Update required".
    result["min_version"] = quox::MIN_FIRMWARE_VERSION_STR;
    // Only a version text can be below the minimum. A null version, from an oversized file or an
    // unreadable image, gives false.
    result["below_minimum"] = result["version"].is_string() && below_minimum(result["version"].get<std::string>());
    // The model the unit reports, as the flash's own model check derives it.
    Json target = nullptr;
    // An empty model counts as no target.
    if (auto status = session_.active_status.load(); status && !status->firmware_model().empty())
      target = status->firmware_model();
    result["target_model"] = target;
    // null: nothing to compare (no unit, no product id, or an image for any model).
    const Json& product = result["product_id"];
    result["model_matches"] = (target.is_null() || product.is_null() || product == "DIY") ? Json(nullptr)
                                                                                           : Json(product == target);
    return result;
  } catch (const std::exception& e) {
    return error_result(errors::FILE_SELECTION_FAILED, {e.what()});
  }
}

// ---- Run -----------------------------------------------------------------------

Json FirmwareUpdate::get_ota_progress() {
  std::lock_guard lock(ota_lock);
  // The copy is taken under the lock, so a caller never sees an update from _notify_ota that is
  // only half applied.
  if (ota_state.is_null()) return initial_ota_state();
  return ota_state;
}

// Every argument is checked before any state changes, so a bad call never marks a run as in
// progress. Then, under ota_lock, a second concurrent run is refused, the state is reset and a new
// run number is taken. Only the run holding the latest number may write the state.
Json FirmwareUpdate::start_firmware_flash(const Json& source_type_arg, const Json& file_path_arg,
                                          const Json& channel_arg, const Json& download_url_arg,
                                          const Json& allow_arg) {
  const auto source_type = arg_text(source_type_arg);
  if (!source_type) return bad_argument(errors::FLASH_FAILED.code, "source_type", "a text");
  const auto file_path = arg_text_or_null(file_path_arg);
  if (!file_path) return bad_argument(errors::FLASH_FAILED.code, "file_path", "a text");
  const auto channel = arg_text(channel_arg);
  if (!channel) return bad_argument(errors::FLASH_FAILED.code, "channel", "a text");
  const auto download_url = arg_text_or_null(download_url_arg);
  if (!download_url) return bad_argument(errors::FLASH_FAILED.code, "download_url", "a text");
  const auto consent = flash_consent(allow_arg);
  if (!consent)
    return bad_argument(errors::FLASH_FAILED.code, "allow",
                        "an object of true/false members downgrade, reflash and below_minimum");

  std::shared_ptr<quox::BridgeClient> client = session_.active_client.load();
  if (!client) return error_result(errors::NOT_CONNECTED);
  uint64_t run = 0;
  {
    std::lock_guard lock(ota_lock);
    if (ota_state.is_object() && ota_state.value("in_progress", false)) {
      return error_result(errors::FLASH_IN_PROGRESS);
    }
    ota_state = start_ota_state();
    run = ++_ota_run;
  }
  // A null file_path or download_url becomes the empty text. The worker reads that as absent: no
  // local file, no explicit URL.
  OtaRequest request{*source_type, file_path->value_or(""), *channel, download_url->value_or(""), *consent};
  try {
    // Detached: a run never keeps the program alive. The lifeline tells it when the
    // host is gone, after which it touches nothing of the host.
    std::thread(&FirmwareUpdate::_flash_worker, this, lifeline_.share(), run, std::move(client),
                std::move(request))
        .detach();
  } catch (const std::exception& e) {
    // If the thread cannot be created, no worker exists to clear in_progress, so the run is ended
    // as an error here.
    std::lock_guard lock(ota_lock);
    ota_state["in_progress"] = false;
    ota_state["state"] = "ERROR";
    ota_state["stage"] = "Upgrade halted on error";
    ota_state["error"] = error_text(errors::FLASH_NOT_STARTED, {e.what()});
    return error_result(ota_state["error"].get<std::string>());
  }
  return ok_result();
}

void FirmwareUpdate::_notify_ota(const Json& update, uint64_t run) {
  Json copy;
  {
    std::lock_guard lock(ota_lock);
    if (run != _ota_run) return;  // a newer run owns the state
    for (const auto& [key, value] : update.items()) {
      // Only keys already in the state are copied, so an update cannot add members the page does
      // not expect.
      if (ota_state.contains(key)) ota_state[key] = value;
    }
    // The copy is taken under the lock and sent after the lock is released, so the page call never
    // runs with ota_lock held.
    copy = ota_state;
  }
  const std::shared_ptr<Window> window = page_.window();
  if (!window) return;
  // window and copy are captured by value, so the lambda stays usable if a dispatcher runs it
  // later on another thread. Failures are only logged, so a progress display problem never stops a
  // flash.
  auto evaluate = [window, copy] {
    try {
      window->notify("onOtaProgress", copy);
    } catch (const std::exception& e) {
      logger.debug("Failed to evaluate OTA progress JS: %s", e.what());
    } catch (...) {
      logger.debug("Failed to evaluate OTA progress JS: %s", "unknown failure");
    }
  };
  // A shell that needs its own thread for the page gave a dispatcher; progress
  // goes through it so such a shell is never touched from this worker.
  if (UiDispatcher dispatcher = page_.dispatcher()) {
    try {
      dispatcher(evaluate);
    } catch (const std::exception& e) {
      logger.debug("Failed to evaluate OTA progress JS: %s", e.what());
    }
  } else {
    evaluate();
  }
}

void FirmwareUpdate::_flash_worker(FirmwareUpdate* self, std::shared_ptr<WorkerLifeline::State> lifeline,
                                   uint64_t run, std::shared_ptr<quox::BridgeClient> client, OtaRequest request) {
  // Runs `f` on the host while it exists; throws HostGone once it does not.
  auto with_host = [&](auto&& f) {
    // Each access to the host holds the lifeline mutex for the whole call, and checks host_alive
    // first.
    std::lock_guard lock(lifeline->mutex);
    if (!lifeline->host_alive) throw HostGone();
    return f(*self);
  };
  // Every progress update goes through with_host. Once the host is gone, the next notify throws
  // HostGone, which unwinds the whole run.
  auto notify = [&](const Json& update) { with_host([&](FirmwareUpdate& h) { h._notify_ota(update, run); }); };
  // The shared lifeline is captured by value, so this test stays valid when handed to the
  // catalogue as its cancel callback.
  auto host_alive = [lifeline] {
    std::lock_guard lock(lifeline->mutex);
    return lifeline->host_alive;
  };

  try {
    try {
      Bytes image;
      if (request.source_type == "online") {
        notify({{"state", "DOWNLOADING"}, {"stage", "Downloading firmware image..."}, {"percent", 0}});
        // The configured catalogue is copied while the host is alive. The download then runs
        // without the lifeline mutex held.
        const quox::FirmwareCatalogue configured = with_host([](FirmwareUpdate& h) { return h._firmware_catalogue(); });
        quox::CatalogueSettings settings = configured.settings();
        // Downloads made through this catalogue are given a cancel test that turns true once the
        // host is gone.
        settings.cancelled = [host_alive] { return !host_alive(); };
        const quox::FirmwareCatalogue catalogue(settings, configured.fetcher());
        std::shared_ptr<const Bytes> cached =
            with_host([](FirmwareUpdate& h) { return h.session_.cached_online_gbl.load(); });
        // Order of sources: an explicit URL first, then the image cached for this connection, then
        // the newest image for the unit's OTA id on the requested channel.
        if (!request.download_url.empty()) {
          image = catalogue.download_firmware_image(request.download_url);
        } else if (cached && !cached->empty()) {
          image = *cached;
        } else {
          auto [status, active] = with_host([](FirmwareUpdate& h) {
            return std::pair(h.session_.active_status.load(), h.session_.active_client.load());
          });
          // The unit is asked directly only when the session has no stored status.
          if (!status && active) {
            if (auto fresh = active->get_status()) status = std::make_shared<const quox::BridgeStatus>(std::move(*fresh));
          }
          if (!status || status->ota_device_id == 0) {
            throw CodedFailure(errors::NO_OTA_DEVICE_ID);
          }
          if (with_host([](FirmwareUpdate& h) { return h._no_catalogue_error().has_value(); }))
            throw CodedFailure(errors::NO_CATALOGUE);
          auto latest = catalogue.fetch_latest_firmware(status->ota_device_id, request.channel);
          if (!latest) {
            throw CodedFailure(errors::DOWNLOAD_FAILED, {std::to_string(status->ota_device_id)});
          }
          image = std::move(latest->image);
        }
        // A damaged or foreign download is refused before it is kept: the next
        // update downloads again instead of failing on the same bytes.
        refuse_unusable_image(image);
        // Cached only for the connection it was fetched on: a reconnect (to any
        // unit) clears it, so it never reaches another unit.
        with_host([&](FirmwareUpdate& h) {
          // The compare and the store both happen under _conn_lock, so the cache is set only if
          // this run's client is still the active one at that moment.
          std::lock_guard conn(h.session_._conn_lock);
          if (h.session_.active_client.load() == client)
            h.session_.cached_online_gbl.store(std::make_shared<const Bytes>(image));
        });
      } else if (request.source_type == "local") {
        std::error_code ec;
        // The error_code overload makes a bad path give FIRMWARE_FILE_NOT_FOUND instead of a
        // filesystem exception.
        if (request.file_path.empty() || !std::filesystem::is_regular_file(request.file_path, ec)) {
          throw CodedFailure(errors::FIRMWARE_FILE_NOT_FOUND, {request.file_path});
        }
        const std::filesystem::path path(request.file_path);
        notify({{"state", "PREPARING"}, {"stage", "Loading " + path.filename().string() + "..."}, {"percent", 0}});
        image = read_whole_file(path);
      } else {
        // A plain runtime_error, which describe_ota_failure wraps as FLASH_FAILED.
        throw std::runtime_error("Unknown source type: " + request.source_type);
      }

      // Also covers local files. A downloaded image has already passed this check once above.
      refuse_unusable_image(image);

      // The version against the unit's, before its slot is touched.
      if (const auto version = quox::check_gbl_image(image).app_version) {
        std::shared_ptr<const quox::BridgeStatus> status = with_host([&](FirmwareUpdate& h) {
          // The session's status is used only while it belongs to this run's client. Otherwise the
          // unit is asked directly.
          return h.session_.active_client.load() == client ? h.session_.active_status.load() : nullptr;
        });
        if (!status) {
          if (auto fresh = client->get_status()) status = std::make_shared<const quox::BridgeStatus>(std::move(*fresh));
        }
        // With no status at all, installed is empty, version_step gives Unknown, and only the
        // minimum check can refuse.
        const std::string installed = status ? status->firmware_version : std::string();
        // The host alone names the unit on port 6601, and host:port is used otherwise. A reported
        // hostname wraps it: host h on port 7000 named n gives "n (h:7000)".
        std::string unit = client->host() + (client->port() == 6601 ? "" : ":" + std::to_string(client->port()));
        if (status && !status->hostname.empty()) unit = status->hostname + " (" + unit + ")";
        if (auto refusal = version_refusal(*version, installed, unit, request.consent)) throw std::runtime_error(*refusal);
      }

      const auto total = static_cast<uint64_t>(image.size());
      notify({{"state", "PREPARING"},
              {"stage", "Initializing flash storage slot..."},
              {"total_size", total},
              {"bytes_written", 0},
              {"percent", 0}});

      // Last check before writing, made under _conn_lock. A reconnect during the download or the
      // checks ends the run with FLASH_UNIT_CHANGED instead of flashing another unit.
      const bool still_active = with_host([&](FirmwareUpdate& h) {
        std::lock_guard conn(h.session_._conn_lock);
        return h.session_.active_client.load() == client;
      });
      if (!still_active) {
        throw CodedFailure(errors::FLASH_UNIT_CHANGED);
      }

      client->flash_firmware(image, [&](uint64_t done, uint64_t size, const std::string& text) {
        // Integer division rounds down: 150000 of 400000 bytes gives 37. A size of 0 gives 0
        // instead of dividing by zero.
        const uint64_t percent = size == 0 ? 0 : done * 100 / size;
        // The stage text is tested in order for Verifying, Rebooting and Erasing. Any other text
        // means FLASHING.
        const char* state = text.find("Verifying") != std::string::npos   ? "VERIFYING"
                            : text.find("Rebooting") != std::string::npos ? "REBOOTING"
                            : text.find("Erasing") != std::string::npos   ? "PREPARING"
                                                                          : "FLASHING";
        // Throws HostGone when the application is closing: the flash stops before
        // FINISH, so the unit never installs a partial image.
        notify({{"state", state}, {"stage", text}, {"bytes_written", done}, {"total_size", size}, {"percent", percent}});
      });

      // The success update also sets in_progress false and complete true.
      notify({{"state", "REBOOTING"},
              {"stage", "Firmware verified. Device is rebooting into the new image..."},
              {"bytes_written", total},
              {"total_size", total},
              {"percent", 100},
              {"in_progress", false},
              {"complete", true},
              {"error", nullptr}});
    } catch (const HostGone&) {
      // Skips the error report, because notifying would only throw HostGone again. The outer catch
      // ends the run.
      throw;
    } catch (...) {
      // Any other failure becomes one ERROR update. If that notify finds the host gone, its
      // HostGone goes to the outer catch.
      auto [text, halted] = describe_ota_failure(std::current_exception());
      notify({{"state", "ERROR"},
              {"stage", halted},
              {"error", text},
              {"in_progress", false},
              {"complete", false}});
    }
    // Clears in_progress again under the run check, so this run's state ends not in progress
    // whichever path above was taken.
    with_host([&](FirmwareUpdate& h) {
      std::lock_guard lock(h.ota_lock);
      if (h._ota_run == run) h.ota_state["in_progress"] = false;
    });
  } catch (const HostGone&) {
    // Nothing of the host may be touched any more.
  } catch (...) {
    // A worker never lets anything escape its thread.
  }
}

}  // namespace quox_app
