// A 1 MiB firmware flash against the simulator through the command line
// (quox-config flash, the whole run: start, connect, image check, transfer, the
// unit's restart and the version read back) beside the same flash driven over
// --stdio (start, connect_bridge, start_firmware_flash, until the progress says
// complete). Both start a fresh program per iteration, as a script would.
// The *Transfer pair times the transfer alone, from the start of the flash to the
// image verified, without the program's start, the connection or the restart:
// the command line reports it in its JSON result ("seconds"), the --stdio run is
// timed around start_firmware_flash and the progress that says complete.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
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
    quox::testing::GblLayout layout;
    layout.app_version = 0x010300;
    layout.total_size = kImageSize;
    std::ofstream(image, std::ios::binary) << quox::testing::make_gbl(layout);
  }
  ~Fixture() {
    unit->stop();
    std::filesystem::remove_all(dir);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(unit->port()); }
  /// Connects `host` to the unit, again while the unit still restarts from the
  /// previous iteration's flash. False when it never answered.
  bool connect(quox::test::StdioHost& host) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const Json r = host.call("connect_bridge", Json::array({"127.0.0.1", unit->port()}));
      if (r.value("success", false)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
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

/// One flash over --stdio in a fresh program: connect, start_firmware_flash, read
/// until the progress says complete. Returns the seconds from the start of the
/// flash to complete, or nothing (with the reason in `error`) when it failed.
std::optional<double> flash_over_stdio(const Fixture& f, std::string& error) {
  quox::test::StdioHost host({"--settings", f.settings.string()});
  if (!f.connect(host)) {
    error = "the unit did not answer";
    return std::nullopt;
  }
  const auto began = std::chrono::steady_clock::now();
  host.call("start_firmware_flash", Json::array({"local", f.image.string()}));
  std::optional<double> seconds;
  while (!seconds) {
    const auto line = host.read_raw_line(std::chrono::seconds(60));
    if (!line) break;
    const Json j = Json::parse(*line);
    if (j.contains("script") && j["script"].get<std::string>().find("\"complete\": true") != std::string::npos)
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }
  if (!seconds) error = "flash through --stdio did not complete";
  host.finish();
  f.unit->clear_received();
  return seconds;
}

void BM_FlashStdio1MiB(benchmark::State& state) {
  Fixture f;
  std::string error;
  for (auto _ : state) {
    if (!flash_over_stdio(f, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
}
BENCHMARK(BM_FlashStdio1MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_FlashCommandLine1MiBTransfer(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    quox::test::ChildProcess child({QUOX_CONFIG_BIN, "--json", "--settings", f.settings.string(), "flash",
                                    f.target(), f.image.string()},
                                   quox::test::ChildProcess::Stdout);
    const auto line = child.read_line(std::chrono::seconds(120));
    const int raw = child.wait();
    if (!line || !WIFEXITED(raw) || WEXITSTATUS(raw) != 0) {
      state.SkipWithError("flash through the command line failed");
      break;
    }
    state.SetIterationTime(Json::parse(*line).value("seconds", 0.0));
    f.unit->clear_received();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
}
BENCHMARK(BM_FlashCommandLine1MiBTransfer)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void BM_FlashStdio1MiBTransfer(benchmark::State& state) {
  Fixture f;
  std::string error;
  for (auto _ : state) {
    const auto seconds = flash_over_stdio(f, error);
    if (!seconds) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(*seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
}
BENCHMARK(BM_FlashStdio1MiBTransfer)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace
