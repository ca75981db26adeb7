// The representation walk: a product's representation items visited depth-first through nested
// mapped items, without recursion, under a cycle check, a nesting limit and two work budgets; the
// product item collector that prices repeated item lists; and the local transforms of mapped items.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/core/resource_stop.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/representation.hpp"

namespace korvo::geometry::representation {

enum class WalkMode : std::uint32_t { Expand = 0, FirstMapped = 3 };
enum class WalkFlow : std::uint8_t { Continue, Stop };

// One entered mapped item: the item, its map (MappingSource) and the map's representation.
struct MappedLevel {
  DecodedEntity item;
  DecodedEntity map;
  DecodedEntity source;
};

struct WalkContext {
  std::span<const MappedLevel> levels;            // outermost first
  const DecodedEntity* product = nullptr;         // absent for a walk from a mapped item
  const DecodedEntity* representation = nullptr;  // owner of the items being visited
};

// Why a mapped item or a level could not be expanded.
class WalkRefusal {
 public:
  struct Decode {
    core::Error error;
  };
  struct Cyclic {};
  struct NestingTooDeep {
    std::uint32_t limit = 0;
  };
  struct MissingMappingSource {};
  struct UnresolvedMappingSource {};
  struct MissingMappedRepresentation {};
  struct UnresolvedMappedRepresentation {};
  struct MissingItems {};
  struct WorkBudget {
    std::uint32_t limit = 0;
    struct Record {
      std::string budget;
      std::uint64_t used = 0;
    };
    std::unique_ptr<Record> record;
  };
  using Variant = std::variant<Decode, Cyclic, NestingTooDeep, MissingMappingSource, UnresolvedMappingSource,
                               MissingMappedRepresentation, UnresolvedMappedRepresentation, MissingItems, WorkBudget>;

  WalkRefusal(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit from a variant

  [[nodiscard]] static WalkRefusal work_budget(std::uint32_t limit, std::string budget, std::uint64_t used);
  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }
  [[nodiscard]] bool is_work_budget() const noexcept { return std::holds_alternative<WorkBudget>(v_); }
  // Decode carries its core error; every other variant becomes a geometry processing error whose
  // text names the offending entity's id.
  [[nodiscard]] Error into_error(std::uint32_t id) &&;

 private:
  Variant v_;
};

// What the walk reports. One walk engine serves every visitor.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  virtual WalkFlow shape_rep(const DecodedEntity& representation) = 0;
  virtual WalkFlow item(const DecodedEntity& item, const WalkContext& context, EntityDecoder& decoder) = 0;
  virtual void refused(const DecodedEntity& entity, WalkRefusal refusal, const WalkContext& context) = 0;
  virtual WalkFlow enter_map(const MappedLevel& level, const WalkContext& context, EntityDecoder& decoder) = 0;
  virtual void leave_map(const MappedLevel& level) = 0;
};

// Owner ids whose item lists were priced: up to 8 inline, then a hash set.
class FirstSeen {
 public:
  // (cost, owner): the full length of the list when the owner was seen (or is among the extra
  // ids), else the number of entries repeating a reference already made earlier in the list.
  [[nodiscard]] std::pair<std::uint64_t, std::uint32_t> price(std::span<const std::uint32_t> extra_ids,
                                                              std::uint32_t owner,
                                                              std::span<const core::AttributeValue> items) const;
  void insert(std::uint32_t id);
  [[nodiscard]] bool contains(std::uint32_t id) const;
  [[nodiscard]] bool is_hashed() const noexcept { return hashed_.has_value(); }
  [[nodiscard]] std::size_t size() const noexcept { return hashed_ ? hashed_->size() : small_count_; }

 private:
  std::array<std::uint32_t, 8> small_{};
  std::size_t small_count_ = 0;
  std::optional<core::IdHashSet> hashed_;
};

struct ExecutionIdentity {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const ExecutionIdentity&, const ExecutionIdentity&) = default;
};

// The product item collector: per admitted representation, the items to mesh at the top level
// (plain items and outermost mapped items), and why the walk stopped.
class ProductItems final : public WalkVisitor {
 public:
  std::optional<std::pair<ExecutionIdentity, ExecutionIdentity>> stamp;
  std::vector<std::pair<DecodedEntity, std::vector<DecodedEntity>>> groups;
  std::optional<std::uint32_t> outer_mapped;
  std::optional<std::pair<DecodedEntity, WalkRefusal>> budget_refusal;
  std::optional<ShapeError> shape_error;
  std::optional<core::ProgramStop> recorded_stop;
  // Sees every refusal before the collector decides what it means (diagnostic tools only).
  std::function<void(const DecodedEntity&, const WalkRefusal&, const WalkContext&)> on_refused;

  WalkFlow shape_rep(const DecodedEntity& representation) override;
  WalkFlow item(const DecodedEntity& item, const WalkContext& context, EntityDecoder& decoder) override;
  void refused(const DecodedEntity& entity, WalkRefusal refusal, const WalkContext& context) override;
  WalkFlow enter_map(const MappedLevel& level, const WalkContext& context, EntityDecoder& decoder) override;
  void leave_map(const MappedLevel& level) override;

  // Replaces the last group's items with a representation's resolved items.
  WalkFlow direct_items(std::vector<DecodedEntity> items);
  // The stop poll; a full check runs only when a stop may be pending.
  WalkFlow check();
  // A stop found now, a stored stop, or a stored shape error, in that order of precedence.
  [[nodiscard]] std::expected<void, Error> strict();
};

// The walk's configuration.
struct RepresentationWalk {
  Select select = Select::Meshed;
  WalkMode mode = WalkMode::Expand;
  std::uint32_t max_depth = 32;
  std::uint32_t budget_limit = 65536;

  // Walks the product's admitted representations into the collector. Fails only with a shape
  // error; refusals inside the walk go to the collector.
  [[nodiscard]] std::expected<void, ShapeError> product_admission(const DecodedEntity& product, EntityDecoder& decoder,
                                                                  ProductItems& items) const;
  // A fresh walk (no product) from one mapped item.
  void mapped_item(const DecodedEntity& item, EntityDecoder& decoder, WalkVisitor& visitor) const;
};

// Mapped transforms (column-vector matrices). None means the identity.
[[nodiscard]] std::expected<std::optional<Matrix4>, Error> mapping_target(const DecodedEntity& mapped_item,
                                                                         EntityDecoder& decoder);
[[nodiscard]] std::expected<std::optional<Matrix4>, Error> mapping_origin_frame(const DecodedEntity& map,
                                                                               EntityDecoder& decoder);
// target · origin; the origin counts as absent when it equals the identity within 1e-12 absolute or
// 2^-52 relative tolerance per entry.
[[nodiscard]] std::expected<std::optional<Matrix4>, Error> mapped_item_local_transform(const DecodedEntity& mapped_item,
                                                                                      const DecodedEntity& map,
                                                                                      EntityDecoder& decoder);

}  // namespace korvo::geometry::representation
