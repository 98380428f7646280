/*
 * Builds and parses frames made of a start byte, a type byte, a big-endian length of one or two
 * bytes, the payload and a check byte that makes the XOR of the whole frame zero. FrameBuffer
 * stores received bytes together with a running prefix XOR, so parse can test a candidate frame
 * with one xor_range call instead of XORing it again. parse reads the buffer's view, collects the
 * valid frames and then calls consume to drop everything it scanned. The public management and
 * short-frame pairs differ only in the length width, payload limit and header sizes they pass to
 * the shared helpers.
 */
#include "quox/frames.h"

#include <algorithm>

#include "quox/constants.h"
#include "quox/exceptions.h"

namespace quox {

void FrameBuffer::append(std::string_view bytes) {
  const size_t old = data_.size();
  data_.append(bytes);
  prefix_.resize(data_.size() + 1);
  // acc starts from the XOR of all earlier bytes, so prefix_[k] stays the XOR of data_[0, k)
  // across appends; appending 0x01, 0x03 to an empty buffer gives prefix_ = {0, 0x01, 0x02}.
  uint8_t acc = prefix_[old];
  for (size_t i = 0; i < bytes.size(); ++i) {
    acc ^= static_cast<uint8_t>(bytes[i]);
    prefix_[old + i + 1] = acc;
  }
}

void FrameBuffer::consume(size_t n) {
  // n is clamped, so consuming more than size() just empties the buffer.
  head_ += std::min(n, size());
  if (head_ == data_.size()) {
    clear();
  } else if (head_ >= 4096 && head_ * 2 >= data_.size()) {
    // Compact once the dead prefix outweighs the live bytes: amortised O(1) per byte.
    // Range XORs are differences of prefix values, so the offsets need no rebasing.
    data_.erase(0, head_);
    // prefix_ loses the same head_ entries, keeping its size at data_.size() + 1; its first entry
    // may now be nonzero, which xor_range never relies on.
    prefix_.erase(prefix_.begin(), prefix_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void FrameBuffer::clear() {
  data_.clear();
  // A single zero entry lets the next append start its running XOR from 0.
  prefix_.assign(1, 0);
  head_ = 0;
}

namespace {

Bytes build(unsigned type, std::string_view payload, size_t length_bytes, size_t limit) {
  if (payload.size() > limit) {
    throw InvalidValueError("Payload too large: " + std::to_string(payload.size()) +
                            " bytes exceeds " + std::to_string(limit));
  }
  Bytes frame;
  // The 3 counts the start, type and check bytes.
  frame.reserve(payload.size() + length_bytes + 3);
  frame.push_back(static_cast<char>(SOF_BYTE));
  frame.push_back(static_cast<char>(type & 0xFF));
  if (length_bytes == 2) frame.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
  frame.push_back(static_cast<char>(payload.size() & 0xFF));
  frame.append(payload);
  uint8_t check = 0;
  // The check byte covers start, type, length and payload; appending it makes the XOR of the whole
  // frame zero, which parse tests.
  for (char c : frame) check ^= static_cast<uint8_t>(c);
  frame.push_back(static_cast<char>(check));
  return frame;
}

std::vector<Frame> parse(FrameBuffer& buffer, size_t header, size_t overhead) {
  std::vector<Frame> frames;
  const std::string_view bytes = buffer.view();
  const size_t n = bytes.size();
  size_t pos = 0;
  while (pos < n) {
    if (static_cast<uint8_t>(bytes[pos]) != SOF_BYTE) {
      // Jump straight to the next start byte.
      const size_t next = bytes.find(static_cast<char>(SOF_BYTE), pos);
      pos = next == std::string_view::npos ? n : next;
      continue;
    }
    // A header cut short ends the scan; its bytes from pos stay in the buffer for the next call.
    if (n - pos < header) break;
    const size_t length = header == MGMT_HEADER_SIZE
                              ? (size_t{buffer[pos + 2]} << 8) | buffer[pos + 3]
                              : size_t{buffer[pos + 2]};
    const size_t total = overhead + length;
    if (n - pos < total) break;
    // A zero XOR over the whole frame, check byte included, means the check byte matches the rest.
    if (buffer.xor_range(pos, pos + total) == 0) {
      frames.push_back(Frame{buffer[pos + 1], Bytes(bytes.substr(pos + header, length))});
      pos += total;
    } else {
      // A frame may start inside the rejected bytes.
      ++pos;
    }
  }
  // Drops skipped bytes, accepted frames and rejected start bytes; an incomplete frame at the end
  // survives.
  buffer.consume(pos);
  return frames;
}

}  // namespace

Bytes build_mgmt_frame(unsigned type, std::string_view payload) {
  return build(type, payload, 2, MAX_MGMT_PAYLOAD_LEN);
}

std::vector<Frame> parse_mgmt_frames(FrameBuffer& buffer) {
  return parse(buffer, MGMT_HEADER_SIZE, MGMT_FRAME_OVERHEAD);
}

Bytes build_frame(unsigned type, std::string_view payload) {
  return build(type, payload, 1, MAX_PAYLOAD_LEN);
}

std::vector<Frame> parse_frames(FrameBuffer& buffer) {
  return parse(buffer, HEADER_SIZE, FRAME_OVERHEAD);
}

}  // namespace quox
