/*
 * Keeps units in first-seen order in entries_, while index_ maps each address to its position
 * there, so lookups hash and all() keeps the order; every method holds mutex_ for its whole body.
 */
#include "app/host/device_cache.h"

namespace quox_app {

void DeviceCache::store(const std::string& ip, Json device) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(ip);
  if (it != index_.end()) {
    // Replacing in place keeps the slot that index_ already points at.
    entries_[it->second].second = std::move(device);
    return;
  }
  // The current size is the slot the pair appended next will take.
  index_.emplace(ip, entries_.size());
  entries_.emplace_back(ip, std::move(device));
}

std::optional<Json> DeviceCache::find(const std::string& ip) const {
  std::lock_guard lock(mutex_);
  auto it = index_.find(ip);
  if (it == index_.end()) return std::nullopt;
  return entries_[it->second].second;
}

Json DeviceCache::all() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& e : entries_) out.push_back(e.second);
  return out;
}

size_t DeviceCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quox_app
