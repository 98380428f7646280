// A whole connect_bridge against a simulated unit on loopback: TCP connect, status,
// configuration and telemetry exchanges, and the saving of the unit in the settings
// file. Each iteration reconnects to the same unit, so it also closes the previous
// connection first, as the page's reconnect does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "app/host/host.h"
#include "sim/sim_unit.h"

namespace fs = std::filesystem;

static void BM_ConnectBridge(benchmark::State& state) {
  quox::sim::SimUnit unit;
  unit.start();
  const fs::path dir = fs::temp_directory_path() / ("quox-connect-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    quox_app::Host host(dir / "settings.json");
    for (auto _ : state) {
      quox_app::Json r = host.session().connect_bridge("127.0.0.1", unit.port());
      if (r["success"] != true) {
        state.SkipWithError(r.dump().c_str());
        break;
      }
      benchmark::DoNotOptimize(r);
    }
  }
  unit.stop();
  fs::remove_all(dir);
}
BENCHMARK(BM_ConnectBridge)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
