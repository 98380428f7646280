#pragma once
// Error kinds of the protocol library. Page operations of the host catch these
// and answer result objects; nothing of this hierarchy crosses a thread boundary.
#include <stdexcept>
#include <string>

namespace quox {

/// Root of every failure the library reports.
class QuoxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A bad argument, raised before anything is sent.
class InvalidValueError : public QuoxError {
 public:
  using QuoxError::QuoxError;
};

/// A unit did not answer a command in time, or rejected it.
class CommandError : public QuoxError {
 public:
  using QuoxError::QuoxError;
};

/// A socket or HTTP failure; carries the system's description.
class NetworkError : public QuoxError {
 public:
  using QuoxError::QuoxError;
};

/// A time limit ran out while talking to a peer.
class TimeoutError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

/// A payload that is not a valid encoding of the expected message.
class DecodeError : public QuoxError {
 public:
  using QuoxError::QuoxError;
};

}  // namespace quox
