// Round trips of BridgeClient against an in-process simulated unit on loopback.
// A reply must wake its waiter at once: these figures sit far below the 0.2 s
// wait slice when it does.
#include <benchmark/benchmark.h>

#include "quox/client.h"
#include "sim/sim_unit.h"

namespace {

struct Unit {
  quox::sim::SimUnit sim;
  Unit() { sim.start(); }
  ~Unit() { sim.stop(); }
};

/// Connect, status, configuration and telemetry, then close: what the tool
/// does when the user connects to a unit.
void BM_ConnectAndReadUnit(benchmark::State& state) {
  Unit unit;
  for (auto _ : state) {
    quox::BridgeClient client("127.0.0.1", unit.sim.port(), 1.5);
    auto status = client.get_status();
    auto config = client.get_config();
    auto telemetry = client.get_telemetry();
    if (!status || !config || !telemetry) state.SkipWithError("unit did not answer");
    client.close();
  }
}
BENCHMARK(BM_ConnectAndReadUnit)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);

/// One status round trip on an open connection.
void BM_StatusRoundTrip(benchmark::State& state) {
  Unit unit;
  quox::BridgeClient client("127.0.0.1", unit.sim.port(), 1.5);
  client.connect();
  for (auto _ : state) {
    if (!client.get_status()) state.SkipWithError("unit did not answer");
  }
}
BENCHMARK(BM_StatusRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
