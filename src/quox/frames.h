#pragma once
// Frame codec: start byte, packet type, length, payload and an XOR check byte.
// Management frames carry a 16-bit big-endian length, short frames an 8-bit one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quox {

/// Byte strings travel as std::string, the type protobuf uses for `bytes`.
using Bytes = std::string;

struct Frame {
  uint8_t type = 0;
  Bytes payload;
  bool operator==(const Frame&) const = default;
};

/// A receiver's growable byte buffer. Besides the bytes it keeps a running XOR
/// of everything appended, so the parser checks any candidate frame in constant
/// time instead of re-XORing it; this keeps parsing linear even on adversarial
/// input (runs of start bytes announcing large frames that then fail their check).
/// Consumed bytes are dropped from the front lazily, so removal is amortised O(1).
class FrameBuffer {
 public:
  FrameBuffer() = default;
  explicit FrameBuffer(std::string_view bytes) { append(bytes); }

  void append(std::string_view bytes);
  void append(const void* data, size_t n) {
    append(std::string_view(static_cast<const char*>(data), n));
  }
  /// Drops the first n bytes.
  void consume(size_t n);
  void clear();

  size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return std::string_view(data_).substr(head_); }
  uint8_t operator[](size_t i) const { return static_cast<uint8_t>(data_[head_ + i]); }
  /// XOR of the bytes [begin, end) of the current contents.
  uint8_t xor_range(size_t begin, size_t end) const {
    return static_cast<uint8_t>(prefix_[head_ + begin] ^ prefix_[head_ + end]);
  }

 private:
  std::string data_;
  // prefix_[i] is the XOR of data_[0, i); prefix_.size() == data_.size() + 1.
  std::vector<uint8_t> prefix_{0};
  size_t head_ = 0;
};

/// Builds a complete management frame; only the low 8 bits of `type` are written.
/// Throws InvalidValueError for a payload over MAX_MGMT_PAYLOAD_LEN bytes.
Bytes build_mgmt_frame(unsigned type, std::string_view payload = {});

/// Returns the complete, valid management frames in `buffer`, in order, and removes
/// every byte consumed or skipped. An incomplete frame stays for the next call.
std::vector<Frame> parse_mgmt_frames(FrameBuffer& buffer);

/// Short frames (8-bit length); offered by the library, unused by the application.
Bytes build_frame(unsigned type, std::string_view payload = {});
std::vector<Frame> parse_frames(FrameBuffer& buffer);

}  // namespace quox
