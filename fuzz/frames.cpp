// Frame stream reassembly (src/quox/frames.*): a stream fed to FrameBuffer in any
// split gives exactly the frames, and keeps exactly the bytes, that a plain
// position-by-position reading of the whole stream gives.
//
// Input: [flags][split seed][stream...]. flags bit 0 picks short frames (8-bit
// length) over management frames; bits 1-2 repeat the stream up to 3 more times
// so that long streams reach the buffer's compaction.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quox/constants.h"
#include "quox/frames.h"

namespace {

struct Reference {
  std::vector<quox::Frame> frames;
  size_t stop = 0;  // bytes before this are consumed
};

/// The plain reading: at each position, a start byte whose whole frame is there
/// and XORs to zero is a frame; anything else moves on by one byte; a start byte
/// whose frame is not all there yet ends the reading.
Reference reference_parse(std::string_view s, bool mgmt) {
  const size_t header = mgmt ? 4 : 3;
  Reference out;
  size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<uint8_t>(s[pos]) != quox::SOF_BYTE) {
      ++pos;
      continue;
    }
    if (s.size() - pos < header) break;
    const size_t length = mgmt ? (size_t{static_cast<uint8_t>(s[pos + 2])} << 8) | static_cast<uint8_t>(s[pos + 3])
                               : size_t{static_cast<uint8_t>(s[pos + 2])};
    const size_t total = header + length + 1;
    if (s.size() - pos < total) break;
    uint8_t x = 0;
    for (size_t i = pos; i < pos + total; ++i) x ^= static_cast<uint8_t>(s[i]);
    if (x == 0) {
      out.frames.push_back({static_cast<uint8_t>(s[pos + 1]), std::string(s.substr(pos + header, length))});
      pos += total;
    } else {
      ++pos;
    }
  }
  out.stop = pos;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quox_fuzz::Input in(data, size);
  const uint8_t flags = in.byte();
  uint32_t seed = in.byte() | 0x100u;
  const bool mgmt = (flags & 1) == 0;
  std::string stream;
  const int copies = 1 + ((flags >> 1) & 3);
  for (int i = 0; i < copies; ++i) stream.append(in.rest());

  const Reference want = reference_parse(stream, mgmt);

  // The same stream in pieces of 1 to 64 bytes (a small generator), with a parse
  // after every piece, as the client's reader does after every read.
  quox::FrameBuffer buffer;
  std::vector<quox::Frame> got;
  size_t pos = 0;
  while (pos < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const size_t piece = std::min<size_t>(stream.size() - pos, 1 + ((seed >> 16) % (flags & 0x80 ? 4096 : 64)));
    buffer.append(std::string_view(stream).substr(pos, piece));
    pos += piece;
    for (auto& f : mgmt ? quox::parse_mgmt_frames(buffer) : quox::parse_frames(buffer)) got.push_back(std::move(f));
    FUZZ_CHECK(buffer.empty() || static_cast<uint8_t>(buffer[0]) == quox::SOF_BYTE);
  }
  FUZZ_CHECK(got == want.frames);
  FUZZ_CHECK(buffer.size() == stream.size() - want.stop);
  FUZZ_CHECK(buffer.view() == std::string_view(stream).substr(want.stop));

  // Every frame found builds back to the very bytes it came from.
  for (const quox::Frame& f : got) {
    const quox::Bytes built = mgmt ? quox::build_mgmt_frame(f.type, f.payload) : quox::build_frame(f.type, f.payload);
    FUZZ_CHECK(stream.find(built) != std::string::npos);
    quox::FrameBuffer again(built);
    const auto back = mgmt ? quox::parse_mgmt_frames(again) : quox::parse_frames(again);
    FUZZ_CHECK(back.size() == 1 && back[0] == f && again.empty());
  }
  return 0;
}
