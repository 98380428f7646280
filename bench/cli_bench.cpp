// A 1 MiB firmware flash against the simulator through the command line
// (quox-config flash, the whole run: start, connect, image check, transfer, the
// unit's restart and the version read back) beside the same flash driven over
// --stdio (start, connect_bridge, start_firmware_flash, until the progress says
// complete). Both start a fresh program per iteration, as a script would.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "sim/sim_ota.h"
#include "sim/sim_unit.h"
#include "support/child_process.h"
#include "support/gbl_image.h"
#include "support/stdio_host.h"

namespace {

using Json = nlohmann::ordered_json;
constexpr size_t kImageSize = 1024 * 1024;

struct Fixture {
  std::unique_ptr<quox::sim::SimUnit> unit;
  std::filesystem::path dir, image, settings;

  Fixture() {
    quox::sim::UnitOptions options;
    options.knobs.restart_downtime = 0.05;
    unit = std::make_unique<quox::sim::SimUnit>(options);
    quox::sim::install_ota(*unit);
    unit->start();
    dir = std::filesystem::temp_directory_path() / ("quox-cli-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    image = dir / "image.gbl";
    settings = dir / "settings.json";
    quox::testing::GblSpec spec;
    spec.app_version = 0x010300;
    spec.total_size = kImageSize;
    std::ofstream(image, std::ios::binary) << quox::testing::make_gbl(spec);
  }
  ~Fixture() {
    unit->stop();
    std::filesystem::remove_all(dir);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(unit->port()); }
};

void BM_FlashCommandLine1MiB(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    quox::test::ChildProcess child({QUOX_CONFIG_BIN, "--quiet", "--settings", f.settings.string(), "flash",
                                    f.target(), f.image.string()},
                                   0);
    const int raw = child.wait();
    if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) state.SkipWithError("flash through the command line failed");
    f.unit->clear_received();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
}
BENCHMARK(BM_FlashCommandLine1MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_FlashStdio1MiB(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    quox::test::StdioHost host({"--settings", f.settings.string()});
    host.call("connect_bridge", Json::array({"127.0.0.1", f.unit->port()}));
    host.call("start_firmware_flash", Json::array({"local", f.image.string()}));
    bool complete = false;
    while (!complete) {
      const auto line = host.read_raw_line(std::chrono::seconds(60));
      if (!line) break;
      const Json j = Json::parse(*line);
      if (j.contains("script") && j["script"].get<std::string>().find("\"complete\": true") != std::string::npos)
        complete = true;
    }
    if (!complete) state.SkipWithError("flash through --stdio did not complete");
    host.finish();
    f.unit->clear_received();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
}
BENCHMARK(BM_FlashStdio1MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
