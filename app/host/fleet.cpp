// Fleet: the update of several units, as page operations.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/host/fleet.h"
#include "app/host/error_codes.h"
#include "app/host/json_text.h"
#include "app/host/result.h"
#include "quox/catalogue.h"
#include "quox/gbl.h"

namespace quox_app {
namespace {

/// One entry of the unit list, or nothing when it names no unit.
std::optional<FleetTarget> fleet_target(const Json& entry) {
  FleetTarget t;
  if (entry.is_string()) {
    std::string text = entry.get<std::string>();
    if (auto colon = text.rfind(':'); colon != std::string::npos) {
      try {
        size_t used = 0;
        const int port = std::stoi(text.substr(colon + 1), &used);
        // The digits must fill the whole text after the colon: for "h:70x" stoi reads 70 with used
        // 2 against 3 characters, so the entry is refused. "h:" makes stoi throw, which the catch
        // below turns into a refusal.
        if (used != text.size() - colon - 1 || port < 1 || port > 65535) return std::nullopt;
        t.port = port;
      } catch (const std::exception&) {
        return std::nullopt;
      }
      // Drops ":port", leaving only the host.
      text.resize(colon);
    }
    t.host = text;
  } else if (entry.is_object() && entry.contains("ip") && entry["ip"].is_string()) {
    t.host = entry["ip"].get<std::string>();
    if (entry.contains("port")) {
      // The range is checked on the 64-bit value before narrowing to int, so a huge port cannot
      // wrap into range.
      if (!entry["port"].is_number_integer() || entry["port"].get<int64_t>() < 1 || entry["port"].get<int64_t>() > 65535)
        return std::nullopt;
      t.port = entry["port"].get<int>();
    }
  } else {
    return std::nullopt;
  }
  // Refuses ":6601" and {"ip": ""}.
  if (t.host.empty()) return std::nullopt;
  return t;
}

}  // namespace

Fleet::Fleet(PageLink& page, const FirmwareUpdate& firmware, const WorkerLifeline& lifeline)
    : page_(page), firmware_(firmware), lifeline_(lifeline) {}

// Checks run in this order: units, parallel, source, allow, then the image or catalogue. The first
// failing check answers, before any run is replaced or started. One bad unit entry refuses the
// whole list.
Json Fleet::start_fleet_update(const Json& units, const Json& source_type, const Json& file_path,
                                        const Json& channel, const Json& parallel, const Json& allow) {
  if (!units.is_array() || units.empty()) return error_result(errors::FLEET_NO_UNITS);
  std::vector<FleetTarget> targets;
  for (const Json& u : units) {
    auto t = fleet_target(u);
    if (!t) return error_result(errors::FLEET_NOT_A_UNIT, {json_text(u)});
    targets.push_back(*t);
  }
  // Must be a JSON integer, so 4.0 is refused as well as 0 or 17.
  if (!parallel.is_number_integer() || parallel.get<int64_t>() < 1 || parallel.get<int64_t>() > 16)
    return error_result(errors::FLEET_BAD_PARALLEL);
  if (!source_type.is_string() || (source_type != "local" && source_type != "online"))
    return error_result(errors::FLEET_BAD_SOURCE, {json_text(source_type)});
  const auto consent = flash_consent(allow);
  if (!consent)
    return error_result(errors::FLEET_BAD_ALLOW);

  FleetImageSource source;
  if (source_type == "local") {
    const std::string path = file_path.is_string() ? file_path.get<std::string>() : "";
    std::error_code ec;
    // The error_code overload does not throw, so a missing path and a directory both give the
    // not-found error.
    if (path.empty() || !std::filesystem::is_regular_file(path, ec))
      return error_result(errors::FIRMWARE_FILE_NOT_FOUND, {path});
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    // The file is read once into shared bytes. The source lambda holds them, and each unit gets a
    // copy of the same image.
    auto image = std::make_shared<const quox::Bytes>(std::move(buf).str());
    // Refused once here rather than on every unit.
    if (auto problem = image_problem(*image)) return error_result(*problem);
    // Only the minimum-version gate can be judged here. The same and older gates depend on each
    // unit's installed version and run in run_unit.
    if (const auto version = quox::check_gbl_image(*image).app_version;
        version && below_minimum(*version) && !consent->below_minimum) {
      return error_result(*version_refusal(*version, "", "every unit", *consent));
    }
    source = [image](const quox::models::BridgeStatus&) { return *image; };
  } else {
    if (auto missing = firmware_._no_catalogue_error()) return *missing;
    const std::string ch = channel.is_string() ? channel.get<std::string>() : "stable";
    // The catalogue is copied into shared ownership so the worker threads can still use it after
    // this call returns.
    auto catalogue = std::make_shared<const quox::FirmwareCatalogue>(firmware_._firmware_catalogue());
    // Units of one model share one download.
    auto cache = std::make_shared<std::pair<std::mutex, std::map<uint32_t, std::shared_ptr<const quox::Bytes>>>>();
    source = [catalogue, cache, ch](const quox::models::BridgeStatus& status) {
      if (status.ota_device_id == 0)
        throw std::runtime_error(error_text(errors::NO_OTA_DEVICE_ID));
      // The lock is held through the download. A second unit of the same model waits for the first
      // download instead of fetching again, and downloads of different models also run one after
      // another.
      std::lock_guard lock(cache->first);
      auto& slot = cache->second[status.ota_device_id];
      // If the fetch or download throws, the slot stays empty. That unit fails, and the next unit
      // of the model tries again.
      if (!slot) {
        // The newest the channel offers for this model, as "firmware" lists it.
        const Json newest = newest_firmware(listed_firmwares(catalogue->fetch_firmware_list(status.ota_device_id), ch));
        if (newest.is_null())
          throw std::runtime_error(
              error_text(errors::DOWNLOAD_FAILED, {std::to_string(status.ota_device_id)}));
        slot = std::make_shared<const quox::Bytes>(catalogue->download_firmware_image(newest["link"].get<std::string>()));
      }
      return *slot;
    };
  }

  std::lock_guard lock(_fleet_lock);
  // Only a run still in progress refuses a new one; a finished run is simply replaced.
  if (_fleet && _fleet->progress()["in_progress"] == true)
    return error_result(errors::FLEET_IN_PROGRESS);
  // The progress listener runs on worker threads. It checks the shared lifeline under its mutex
  // before it touches page_ through this, so it does nothing once the host is gone.
  auto lifeline = lifeline_.share();
  FleetOptions options;
  options.parallel = parallel.get<int>();
  options.consent = *consent;
  // Dropping the previous FleetUpdate is allowed because its own threads keep it alive.
  _fleet = std::make_shared<FleetUpdate>(std::move(targets), std::move(source), options,
                                         [this, lifeline](const Json& progress) {
                                           std::lock_guard alive(lifeline->mutex);
                                           if (!lifeline->host_alive) return;
                                           page_._notify_page("onFleetProgress", progress);
                                         });
  _fleet->start();
  Json r = ok_result();
  r["units"] = units.size();
  return r;
}

// An invalid id anywhere refuses the whole call, even after earlier ids have been queried. A
// catalogue failure for one id is recorded in that id's entry, and the loop goes on.
Json Fleet::check_fleet_firmware(const Json& device_ids, const Json& channel_arg) {
  if (!device_ids.is_array()) return error_result(errors::CHECK_FLEET_NO_ID_LIST);
  if (!channel_arg.is_string()) return error_result(errors::CHECK_FLEET_BAD_CHANNEL);
  if (auto missing = firmware_._no_catalogue_error()) return *missing;
  const std::string channel = channel_arg.get<std::string>();
  const quox::FirmwareCatalogue catalogue = firmware_._firmware_catalogue();
  Json models = Json::array();
  for (const Json& id : device_ids) {
    // A negative, fractional, zero or wider-than-32-bit id is refused.
    if (!id.is_number_unsigned() || id.get<uint64_t>() == 0 || id.get<uint64_t>() > UINT32_MAX)
      return error_result(errors::CHECK_FLEET_NOT_AN_ID, {json_text(id)});
    Json m{{"ota_device_id", id}};
    try {
      const Json newest = newest_firmware(listed_firmwares(catalogue.fetch_firmware_list(id.get<uint32_t>()), channel));
      if (newest.is_null()) {
        m["error"] = error_text(errors::NO_FIRMWARE_ON_CHANNEL, {channel, id.dump()});
      } else {
        m["version"] = newest["version"];
        m["link"] = newest["link"];
      }
    } catch (const std::exception& e) {
      m["error"] = error_text(errors::CHECK_FIRMWARE_FAILED, {e.what()});
    }
    models.push_back(std::move(m));
  }
  Json r = ok_result();
  r["channel"] = channel;
  r["models"] = std::move(models);
  return r;
}

Json Fleet::get_fleet_progress() {
  std::lock_guard lock(_fleet_lock);
  if (!_fleet)
    return Json{{"in_progress", false}, {"units", Json::array()}, {"done", 0}, {"failed", 0}, {"skipped", 0}};
  return _fleet->progress();
}

}  // namespace quox_app
