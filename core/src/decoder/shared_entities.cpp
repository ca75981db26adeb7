/*
 * Keeps decoded entities for reuse behind a reader-writer lock, keyed by id and valid only for the
 * exact byte span they were offered with. A first offer just notes the span, and a second matching
 * one stores the entity.
 */
#include "korvo/core/shared_entities.hpp"

#include <mutex>

namespace korvo::core {

std::optional<DecodedEntity> SharedEntities::find(std::uint32_t id, std::uint64_t start, std::uint64_t end) const {
  std::shared_lock lock(mutex_);
  const Entry* entry = entries_.find(id);
  if (entry == nullptr || !entry->entity || entry->start != start || entry->end != end) return std::nullopt;
  return entry->entity;
}

void SharedEntities::offer(const DecodedEntity& entity, std::uint64_t start, std::uint64_t end) {
  if (end < start || end - start < kMinRecordBytes) return;
  const std::size_t text = static_cast<std::size_t>(end - start);
  std::unique_lock lock(mutex_);
  Entry* entry = entries_.find(entity.id);
  if (entry == nullptr) {
    entries_.insert_or_assign(entity.id, Entry{start, end, std::nullopt});
    return;
  }
  // bytes_ grows only by what fits, which keeps the subtraction from wrapping. With a budget of
  // 1000 and 900 used, 100 fits and 101 does not.
  if (entry->entity || entry->start != start || entry->end != end || text > budget_ - bytes_) return;
  entry->entity = entity;
  bytes_ += text;
  ++kept_;
}

std::size_t SharedEntities::kept() const {
  std::shared_lock lock(mutex_);
  return kept_;
}

std::size_t SharedEntities::text_bytes() const {
  std::shared_lock lock(mutex_);
  return bytes_;
}

}  // namespace korvo::core
