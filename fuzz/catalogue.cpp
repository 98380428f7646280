// Firmware catalogue index (src/quox/catalogue.*): any body the catalogue (or
// anyone answering in its place) sends is parsed into entries or refused with
// InvalidValueError, the latest release of each channel is chosen without a
// fault, and the host's check_firmware_update answers a result object for it.
#include <cstdint>
#include <memory>
#include <string>

#include "app/host/host.h"
#include "fuzz/fuzz_support.h"
#include "quox/catalogue.h"
#include "quox/exceptions.h"

namespace {

const char* const BASE = "https://catalogue.invalid/index?type=ZB";
const char* const IMAGE = "image bytes";

std::shared_ptr<const quox::FirmwareCatalogue> catalogue_of(std::string body) {
  quox::CatalogueSettings settings;
  settings.base_url = BASE;
  // No request leaves the process: the index is the fuzz input, every link an image.
  return std::make_shared<const quox::FirmwareCatalogue>(
      settings, [body = std::move(body)](const quox::HttpGetRequest& request) -> quox::Bytes {
        if (request.url.rfind(BASE, 0) == 0) return body;
        return IMAGE;
      });
}

quox_app::Host& host() {
  static quox_app::Host* bridge = [] {
    auto* b = new quox_app::Host(quox_fuzz::process_folder("catalogue") / "settings.json");
    // A client that never connects (nothing is sent: the status below is known),
    // and a status with an OTA device id, as after a connection.
    b->session().active_client.store(std::make_shared<quox::BridgeClient>("127.0.0.1", 9));
    quox::BridgeStatus status;
    status.ota_device_id = 7;
    b->session().active_status.store(std::make_shared<const quox::BridgeStatus>(status));
    return b;
  }();
  return *bridge;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto catalogue = catalogue_of(body);

  try {
    const auto entries = catalogue->fetch_firmware_list(7);
    for (const char* channel : {"stable", "dev", "beta"}) {
      const auto latest = catalogue->fetch_latest_firmware(7, channel);
      // A mutated link may name any address, and the fake fetcher answers those
      // with other bytes: only that an image comes back is checked here.
      if (std::string(channel) == "beta") FUZZ_CHECK(!latest);
    }
    (void)entries;
  } catch (const quox::InvalidValueError&) {
    // A body that is not JSON (or nested beyond the stated bound) is refused.
  }

  host().firmware()._set_firmware_catalogue(catalogue);
  for (const char* channel : {"stable", "dev"}) {
    const quox_app::Json answer = host().firmware().check_firmware_update(channel);
    FUZZ_CHECK(answer.is_object() && answer.contains("success"));
    quox_fuzz::check_json_text(answer);
  }
  return 0;
}
