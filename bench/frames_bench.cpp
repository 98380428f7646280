// Throughput of the management frame parser on the two inputs that matter: a stream
// of valid frames, and hostile bytes that announce large frames and fail their check.
#include <benchmark/benchmark.h>

#include <string>

#include "quox/frames.h"

namespace {

// Valid 1 KiB-payload frames, appended in reader-sized chunks and parsed after each.
void BM_ParseValidFrames(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  std::string payload(1024, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
  std::string stream;
  for (int i = 0; i < 256; ++i) stream += quox::build_mgmt_frame(0x9E, payload);

  size_t frames = 0;
  for (auto _ : state) {
    quox::FrameBuffer buffer;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      buffer.append(std::string_view(stream).substr(off, chunk));
      frames += quox::parse_mgmt_frames(buffer).size();
    }
    benchmark::DoNotOptimize(buffer);
  }
  if (frames != 256 * static_cast<size_t>(state.iterations())) state.SkipWithError("lost frames");
  state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
}
BENCHMARK(BM_ParseValidFrames)->Arg(512)->Arg(4096)->Arg(65536);

// Runs of 0x55: nearly every position is a start byte whose length field (0x5555)
// announces a 21 KiB frame. One 0x01 every 950 bytes makes every such frame fail its
// check (a pure 0x55 run would pass: an even count of equal bytes XORs to zero).
// Fed 512 bytes at a time, as a reader does.
void BM_ParseAdversarialStartBytes(benchmark::State& state) {
  std::string stream(1 << 20, '\x55');
  for (size_t i = 949; i < stream.size(); i += 950) stream[i] = '\x01';
  constexpr size_t kChunk = 512;
  size_t frames = 0;
  for (auto _ : state) {
    quox::FrameBuffer buffer;
    for (size_t off = 0; off < stream.size(); off += kChunk) {
      buffer.append(std::string_view(stream).substr(off, kChunk));
      frames += quox::parse_mgmt_frames(buffer).size();
    }
    benchmark::DoNotOptimize(buffer);
  }
  if (frames != 0) state.SkipWithError("accepted a forged frame");
  state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
}
BENCHMARK(BM_ParseAdversarialStartBytes);

}  // namespace
