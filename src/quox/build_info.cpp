/*
 * Gives the build record compiled in when QUOX_HAVE_BUILD_INFO is defined, and nothing otherwise.
 */
#include "quox/build_info.h"

#ifdef QUOX_HAVE_BUILD_INFO
#include "quox/build_info_generated.h"
#endif

namespace quox {

std::optional<BuildInfo> build_info() {
#ifdef QUOX_HAVE_BUILD_INFO
  return BuildInfo{QUOX_BUILD_COMMIT, QUOX_BUILD_TIME, QUOX_BUILD_TARGET, QUOX_BUILD_VERSION};
#else
  return std::nullopt;
#endif
}

}  // namespace quox
