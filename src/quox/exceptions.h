#pragma once
// Error kinds of the protocol library. Page operations of the host catch these
// and answer result objects; nothing of this hierarchy crosses a thread boundary.
//
// QuoxError is a virtual base throughout: some firmware-update errors belong to two
// kinds at once (a flash time-out is also a TimeoutError, a bad image also an
// InvalidValueError), and `catch (const QuoxError&)` must still find exactly one
// QuoxError inside them.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace quox {

/// Root of every failure the library reports.
class QuoxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;

 protected:
  // Only for classes that reach QuoxError along several paths: the most derived
  // class initialises the shared base with the message, the others use this.
  QuoxError() : std::runtime_error(std::string()) {}
};

/// A bad argument, raised before anything is sent.
class InvalidValueError : public virtual QuoxError {
 public:
  using QuoxError::QuoxError;

 protected:
  InvalidValueError() = default;
};

/// A unit did not answer a command in time, or rejected it.
class CommandError : public virtual QuoxError {
 public:
  using QuoxError::QuoxError;
};

/// A socket or HTTP failure; carries the system's description.
class NetworkError : public virtual QuoxError {
 public:
  using QuoxError::QuoxError;

 protected:
  NetworkError() = default;
};

/// A time limit ran out while talking to a peer.
class TimeoutError : public NetworkError {
 public:
  explicit TimeoutError(const std::string& message) : QuoxError(message) {}
  explicit TimeoutError(const char* message) : QuoxError(message) {}

 protected:
  TimeoutError() = default;
};

/// A payload that is not a valid encoding of the expected message.
class DecodeError : public virtual QuoxError {
 public:
  using QuoxError::QuoxError;
};

/// Base of every firmware-flashing failure. `stage` names the step at which the
/// flash stopped ("PRECHECK", "BEGIN", "CHUNK" or "FINISH"); `offset` is the image
/// offset of the chunk concerned, absent outside the chunk loop.
class OtaError : public virtual QuoxError {
 public:
  explicit OtaError(const std::string& message, std::string stage = {},
                    std::optional<uint64_t> offset = std::nullopt)
      : QuoxError(message), stage_(std::move(stage)), offset_(offset) {}

  const std::string& stage() const noexcept { return stage_; }
  const std::optional<uint64_t>& offset() const noexcept { return offset_; }

 protected:
  OtaError(std::string stage, std::optional<uint64_t> offset)
      : stage_(std::move(stage)), offset_(offset) {}

 private:
  std::string stage_;
  std::optional<uint64_t> offset_;
};

/// The unit answered a step of the flash with a failing OTA status code.
class OtaStatusError : public OtaError {
 public:
  OtaStatusError(const std::string& message, int status_code, std::string stage,
                 std::optional<uint64_t> offset = std::nullopt)
      : QuoxError(message), OtaError(std::move(stage), offset), status_code_(status_code) {}

  int status_code() const noexcept { return status_code_; }
  /// The OtaStatusCode member name, or "OTA_STATUS_<n>" for a code without one.
  std::string status_name() const { return ota_status_name(status_code_); }

  /// Name of an OTA status code as the error texts show it.
  static std::string ota_status_name(int status_code);

 private:
  int status_code_;
};

/// The unit did not answer a step of the flash.
class OtaTimeoutError : public OtaError, public TimeoutError {
 public:
  OtaTimeoutError(const std::string& message, std::string stage,
                  std::optional<uint64_t> offset = std::nullopt)
      : QuoxError(message), OtaError(std::move(stage), offset) {}
};

/// The image was built for another model than the unit's.
class OtaModelMismatchError : public OtaError {
 public:
  explicit OtaModelMismatchError(const std::string& message, std::string stage = "PRECHECK")
      : QuoxError(message), OtaError(std::move(stage), std::nullopt) {}
};

/// The image is empty or is an HTML page rather than a GBL file.
class OtaFormatError : public OtaError, public InvalidValueError {
 public:
  explicit OtaFormatError(const std::string& message, std::string stage = "PRECHECK")
      : QuoxError(message), OtaError(std::move(stage), std::nullopt) {}
};

}  // namespace quox
