// The profile front end: turns any supported IfcProfileDef into planar regions with holes
// (Profile2D), dispatching parametric profiles to their outline builders, expanding composite
// profiles and resolving derived ones. One ProfileProcessor belongs to each profile-consuming item
// processor; it is prepared (budgets reset, quality set) immediately before every top-level call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/profile.hpp"
#include "korvo/geometry/tessellation.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry {

// A conic's 2D Position: origin, rotation of its x axis (radians) and handedness (-1 for
// left-handed axes, else 1).
struct Placement2D {
  Point2 origin;
  double angle = 0.0;
  double handedness = 1.0;
};

class ProfileProcessor {
 public:
  static constexpr std::uint32_t kCurveBudget = 100000;
  static constexpr std::uint32_t kRegionBudget = 4096;
  static constexpr std::uint32_t kPointBudget = 65536;
  static constexpr std::uint32_t kMaxDepth = 16;

  explicit ProfileProcessor(core::IfcSchema schema) : schema_(std::move(schema)) {}

  // Sets the item's quality and resets the three budgets; required before every top-level call.
  void prepare(TessellationQuality quality) noexcept {
    quality_ = quality;
    curve_budget = kCurveBudget;
    region_budget = kRegionBudget;
    point_budget = kPointBudget;
  }

  // The regions of a profile in order (never an empty list; an outer ring may have fewer than 3
  // points). Top-level callers pass depth 0 and inside_composite false.
  [[nodiscard]] Result<std::vector<Profile2D>> regions_with_depth(const core::DecodedEntity& profile,
                                                                  core::EntityDecoder& decoder, std::uint32_t depth,
                                                                  bool inside_composite);
  // One region of a profile that is neither derived, mirrored nor composite.
  [[nodiscard]] Result<Profile2D> process_with_depth(const core::DecodedEntity& profile, core::EntityDecoder& decoder,
                                                     std::uint32_t depth);
  // One of the twelve parametric shapes, re-centred, counter-clockwise, placed by its Position.
  [[nodiscard]] Result<Profile2D> process_parametric(const core::DecodedEntity& profile, core::EntityDecoder& decoder);
  // Transforms one region by the derived or mirrored profile's operator.
  [[nodiscard]] Result<void> apply_derived_operator(const core::IfcType& type, const core::DecodedEntity& profile,
                                                    core::EntityDecoder& decoder, Profile2D& region);
  // Reads the first attribute of a conic (its Position); the identity placement when absent.
  [[nodiscard]] Result<Placement2D> get_placement_2d(std::span<const core::AttributeValue> attributes,
                                                     core::EntityDecoder& decoder);

  [[nodiscard]] TessellationQuality quality() const noexcept { return quality_; }
  [[nodiscard]] const core::IfcSchema& schema() const noexcept { return schema_; }

  // Work still allowed in the current request; spent by the calls above.
  std::uint32_t curve_budget = 0;
  std::uint32_t region_budget = 0;
  std::uint32_t point_budget = 0;

 private:
  core::IfcSchema schema_;
  TessellationQuality quality_;
};

// The parent profile of a derived or mirrored profile.
[[nodiscard]] Result<core::DecodedEntity> derived_parent(const core::DecodedEntity& profile,
                                                         core::EntityDecoder& decoder);

// Refuses sweeps of several rings that would place more than 131072 ring vertices.
[[nodiscard]] Result<void> check_sweep_vertices(std::size_t count, bool several, std::uint32_t id);

}  // namespace korvo::geometry
