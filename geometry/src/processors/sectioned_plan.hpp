// Horizontal sectioned solids: cross-section profiles placed at positions along a directrix
// (usually an alignment) and lofted between them, with stations interpolated where the alignment
// turns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/profile.hpp"
#include "processors/sectioned.hpp"
#include "profiles/profile_processor.hpp"
#include "router/processor.hpp"

namespace korvo::geometry::processors {

// One station's profiles in 2D, and their rings placed in 3D (outer ring first, then the holes).
using CrossSection = std::vector<Profile2D>;
using PlacedSection = std::vector<std::vector<std::vector<Point3>>>;

struct SectionedPlan {
  std::vector<CrossSection> sections;       // per station, interpolated stations included
  std::vector<PlacedSection> placed_sections;
  std::vector<sectioned::SectionFrame> frames;

  // Caps at both ends, walls between stations of the same topology, a closing and an opening cap
  // where the topology changes.
  [[nodiscard]] Result<Mesh> evaluate() const;
};

namespace sectioned {

// A cross-section, shared by the stations that use the same profile, and its position.
struct Station {
  std::shared_ptr<const CrossSection> section;
  PositionAlongDirectrix position;
};

// The region without holes of fewer than 3 points; none when its outer ring has fewer than 3.
[[nodiscard]] std::optional<Profile2D> clean_region(const Profile2D& region);
// Both sections have as many profiles, outer points, holes and hole points.
[[nodiscard]] bool same_topology(const CrossSection& a, const CrossSection& b);
// Point by point (1 - t)·a + t·b; the sections must share their topology.
[[nodiscard]] CrossSection interpolate_section(const CrossSection& a, const CrossSection& b, double t);
[[nodiscard]] PlacedSection place_section(const CrossSection& section, const SectionFrame& frame);

namespace plan {
[[nodiscard]] Result<SectionedPlan> lower(const core::DecodedEntity& entity, core::EntityDecoder& decoder,
                                          TessellationQuality quality, ProfileProcessor& profiles);
}  // namespace plan

// Orders the stations, counts and checks the ring vertices, expands the interpolated stations and
// places every section in its frame.
[[nodiscard]] Result<SectionedPlan> sample(std::vector<Station> stations, const AlignmentCurve* curve,
                                           const ArcLengthMap* map, bool fixed_axis_vertical,
                                           TessellationQuality quality, std::uint32_t entity_id);

}  // namespace sectioned

class SectionedSolidHorizontalProcessor final : public GeometryProcessor {
 public:
  explicit SectionedSolidHorizontalProcessor(core::IfcSchema schema) : profiles_(std::move(schema)) {}

  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  // Declines, reading nothing, when an offset is given.
  [[nodiscard]] LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality quality, std::optional<Vector3> rebase) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;

 private:
  ProfileProcessor profiles_;
};

}  // namespace korvo::geometry::processors
