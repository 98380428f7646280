#pragma once
// Byte strings written as lists of octets, for frame and message tables.
#include <initializer_list>

#include "quox/frames.h"

namespace quox::test {

/// The bytes {0x55, 0x96, ...} as a Bytes string.
inline Bytes hex(std::initializer_list<int> octets) {
  Bytes out;
  out.reserve(octets.size());
  for (int o : octets) out.push_back(static_cast<char>(o));
  return out;
}

}  // namespace quox::test
