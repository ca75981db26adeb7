// The caches that one processing run shares between the routers of all its product jobs: item
// meshes by content key, faceted B-rep signatures by id, and mapped source meshes by source id.
// Each is created once per run and behind its own lock; entries are never evicted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router {

using Key128 = unsigned __int128;

// A 128-bit content signature (two 64-bit lanes).
struct ContentSignature {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  friend bool operator==(const ContentSignature&, const ContentSignature&) = default;
  [[nodiscard]] Key128 key() const noexcept { return (Key128(a) << 64) | Key128(b); }
};

struct Key128Hash {
  std::size_t operator()(Key128 k) const noexcept {
    const auto lo = static_cast<std::uint64_t>(k);
    const auto hi = static_cast<std::uint64_t>(k >> 64);
    return static_cast<std::size_t>(lo ^ (hi * 0x9E3779B97F4A7C15ull));
  }
};

// A cached item mesh and the representation hash it was published with.
using CachedItemMesh = std::pair<Mesh, std::optional<Key128>>;

struct ItemDedupCacheState {
  std::mutex meshes_mutex;
  std::unordered_map<Key128, std::shared_ptr<const CachedItemMesh>, Key128Hash> meshes;
  std::mutex reported_mutex;
  std::unordered_set<Key128, Key128Hash> reported_failure_keys;
};

struct BrepSignatureCache {
  std::mutex mutex;
  core::IdHashMap<ContentSignature> signatures;
};

struct MappedItemCache {
  std::mutex mutex;
  core::IdHashMap<std::shared_ptr<const Mesh>> meshes;
};

// What `admit_item_cache` answers when there is no hit: the cache key (none: not cacheable here)
// and the number of boolean failures the item's processor held before processing.
struct ItemCacheAdmission {
  std::optional<Key128> key;
  std::optional<std::uint64_t> failure_count;
};

// A hit (the cached mesh, copied) or an admission.
using ItemCacheLookup = std::variant<Mesh, ItemCacheAdmission>;

}  // namespace korvo::geometry::router
