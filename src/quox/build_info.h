#pragma once
// The build record: which commit a program was built from, when, and for what.
// A build step writes it into the program; a development build carries none.
#include <optional>
#include <string>

namespace quox {

struct BuildInfo {
  std::string commit;
  /// ISO 8601 UTC time of the build.
  std::string time;
  /// Operating system and processor the build is for, e.g. "linux-x86_64".
  std::string target;
  /// Version text derived from source control (not part of the record shown as `build`).
  std::string version;
};

/// The record written at build time, or nothing in a development build.
std::optional<BuildInfo> build_info();

}  // namespace quox
