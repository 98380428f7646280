// Updating several simulated units with a 1 MiB image through the multi-unit
// update (FleetUpdate: a connection per unit, the image checked once per unit,
// the restart awaited and the version read back), 8 units 4 at a time beside a
// single unit. Ideally the 8 take twice the time of one: two rounds of four.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/host/fleet_update.h"
#include "quox/client.h"
#include "sim/sim_ota.h"
#include "sim/sim_unit.h"
#include "support/gbl_image.h"

namespace {

constexpr size_t kImageSize = 1024 * 1024;

/// Waits until `unit` answers a status query again after its restart.
void wait_until_back(const quox::sim::SimUnit& unit) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    try {
      quox::BridgeClient client("127.0.0.1", unit.port(), 0.5);
      auto scope = client.scoped();
      if (client.get_status()) return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

void BM_FleetUpdate1MiB(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const int parallel = static_cast<int>(state.range(1));
  const bool await_restart = state.range(2) != 0;
  std::vector<std::unique_ptr<quox::sim::SimUnit>> units;
  std::vector<quox_app::FleetTarget> targets;
  for (size_t i = 0; i < count; ++i) {
    quox::sim::UnitOptions options;
    options.knobs.restart_downtime = 0.05;
    units.push_back(std::make_unique<quox::sim::SimUnit>(options));
    quox::sim::install_ota(*units.back());
    units.back()->start();
    targets.push_back({"127.0.0.1", units.back()->port()});
  }
  quox::testing::GblLayout layout;
  layout.app_version = 0x010300;
  layout.total_size = kImageSize;
  const quox::Bytes image = quox::testing::make_gbl(layout);
  quox_app::FleetOptions options;
  options.parallel = parallel;
  if (!await_restart) options.return_timeout = 0;
  for (auto _ : state) {
    auto fleet = std::make_shared<quox_app::FleetUpdate>(
        targets, [&image](const quox::models::BridgeStatus&) { return image; }, options);
    fleet->start();
    fleet->wait();
    if (fleet->progress()["failed"] != 0) state.SkipWithError("a unit failed");
    state.PauseTiming();
    // The simulator keeps every frame for tests; drop the copies of the image.
    for (auto& u : units) {
      u->clear_received();
      if (!await_restart) wait_until_back(*u);
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * kImageSize));
  for (auto& u : units) u->stop();
}
BENCHMARK(BM_FleetUpdate1MiB)
    ->ArgNames({"units", "parallel", "restart"})
    ->Args({1, 1, 1})
    ->Args({8, 4, 1})
    // The transfers alone, without the wait for each unit to come back.
    ->Args({1, 1, 0})
    ->Args({8, 4, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
