// Large records that the product jobs of one run decode again and again.
//
// Each job has a decoder of its own, whose entity cache dies with the job. The face sets of a
// representation map used by 10^4 products are read by every one of them, and a face set record
// can be tens of kilobytes of text. A run's decoders share this store: a large record decoded by a
// second job is kept here, and every later job takes the decoded entity instead of parsing the
// text again. An entity is kept only as the decoder would cache it itself (admitted, no REAL out
// of range) and is found again only for the same byte span read with the same strict-REAL setting,
// so a kept entity is exactly what a parse would give. The store is thread-safe and bounded by the
// text it stands for; past its budget records are parsed as before, and nothing is evicted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/id_map.hpp"

namespace korvo::core {

class SharedEntities {
 public:
  // Records shorter than this are parsed faster than they are looked up and copied about.
  static constexpr std::size_t kMinRecordBytes = 1024;
  static constexpr std::size_t kDefaultTextBudget = std::size_t{64} << 20;

  explicit SharedEntities(bool strict_reals, std::size_t text_budget = kDefaultTextBudget)
      : strict_reals_(strict_reals), budget_(text_budget) {}

  [[nodiscard]] bool strict_reals() const noexcept { return strict_reals_; }

  // The kept entity of the record with this id spanning [start, end), if any.
  [[nodiscard]] std::optional<DecodedEntity> find(std::uint32_t id, std::uint64_t start, std::uint64_t end) const;
  // A decode of the record: the first one is noted, a later one keeps the entity (within budget).
  void offer(const DecodedEntity& entity, std::uint64_t start, std::uint64_t end);

  [[nodiscard]] std::size_t kept() const;
  [[nodiscard]] std::size_t text_bytes() const;

 private:
  struct Entry {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::optional<DecodedEntity> entity;  // none while the record has been decoded once
  };
  bool strict_reals_;
  mutable std::shared_mutex mutex_;
  IdMap<Entry> entries_;
  std::size_t kept_ = 0;
  std::size_t bytes_ = 0;
  std::size_t budget_;
};

}  // namespace korvo::core
