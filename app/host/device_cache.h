#pragma once
// The discovery cache: units seen by scans, keyed by their address text, in the
// order they were first seen. Scans store on their own threads while the remember
// step and get_cached_devices read; every access is one short critical section.
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/host/json.h"

namespace quox_app {

class DeviceCache {
 public:
  /// Stores `device` under `ip`. A new address goes after the others; an address
  /// already present keeps its place and gets the new object.
  void store(const std::string& ip, Json device);

  /// The object stored under exactly `ip`, whole, or nothing.
  std::optional<Json> find(const std::string& ip) const;

  /// All objects in the cache's order, as a JSON array.
  Json all() const;

  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace quox_app
