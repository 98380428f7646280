// A scan against 200 simulated units that answer every probe: how many units the
// scan lists and how far past its timeout it returns. Runs in a network namespace
// of its own (loopback only), probing 127.0.0.1, so nothing leaves the machine.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "quox/discovery.h"
#include "sim/sim_discovery.h"

namespace {

constexpr size_t kUnits = 200;
constexpr double kTimeout = 2.5;  // long enough for all three probes (0, 1 and 2 s)

/// Moves this thread (and the threads it starts later) into a fresh network
/// namespace with loopback up. False when the process may not do that.
bool enter_private_netns(std::string* why) {
  static int state = 0;  // 0 untried, 1 ok, -1 failed
  static std::string reason;
  if (state == 0) {
    if (::unshare(CLONE_NEWNET) != 0) {
      reason = "unshare(CLONE_NEWNET) failed (needs root)";
      state = -1;
    } else if (std::system("ip link set lo up >/dev/null 2>&1") != 0) {
      reason = "cannot bring loopback up in the new namespace";
      state = -1;
    } else {
      state = 1;
    }
  }
  *why = reason;
  return state == 1;
}

void BM_ScanTwoHundredUnits(benchmark::State& state) {
  std::string why;
  if (!enter_private_netns(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  quox::sim::ResponderOptions options;
  options.bind_address = "127.0.0.1";
  options.port = 0;
  options.units = quox::sim::varied_units(kUnits, quox::Bytes("\x0A\x01\x00\x01", 4));
  quox::sim::DiscoveryResponder responder(options);
  responder.start();

  double worst_overshoot_ms = 0, total_overshoot_ms = 0, fewest_units = kUnits;
  size_t scans = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto found = quox::discover_sync(kTimeout, responder.port(), std::string("127.0.0.1"));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(found);

    std::set<std::string> macs;
    for (const auto& unit : found) macs.insert(unit.mac);
    if (macs.size() != found.size()) state.SkipWithError("a unit was listed twice");
    const double overshoot_ms = (elapsed - kTimeout) * 1000.0;
    worst_overshoot_ms = std::max(worst_overshoot_ms, overshoot_ms);
    total_overshoot_ms += overshoot_ms;
    fewest_units = std::min(fewest_units, static_cast<double>(found.size()));
    ++scans;
  }
  state.counters["units_listed_min"] = fewest_units;
  state.counters["probes_per_scan"] = scans ? static_cast<double>(responder.probes().size()) / static_cast<double>(scans) : 0;
  state.counters["overshoot_ms_mean"] = scans ? total_overshoot_ms / static_cast<double>(scans) : 0;
  state.counters["overshoot_ms_max"] = worst_overshoot_ms;
  responder.stop();
}
BENCHMARK(BM_ScanTwoHundredUnits)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
