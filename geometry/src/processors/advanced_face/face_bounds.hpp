// The bounds of one face turned into planar regions: which loop is outer, each bound's
// orientation, and, for faces with several outer bounds, which loops nest in which by a
// containment test in the face's plane.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/tessellation.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::advanced_face::bounds {

using Ring = std::vector<Point3>;

struct FaceBounds {
  std::optional<Ring> outer;  // absent when the face had no usable loop
  std::vector<Ring> holes;
};

struct LoopRecord {
  bool outer = false;
  Ring ring;
};

// The regions of a face whose attribute 0 is its bound list. A bound that does not resolve, or a
// loop whose points do not read, refuses the face (its type noted) with an error.
[[nodiscard]] Result<std::vector<FaceBounds>> face_regions(const core::DecodedEntity& face, core::EntityDecoder& decoder,
                                                           TessellationQuality quality);

// The choice of regions from loops already read (the second stage of face_regions).
[[nodiscard]] std::vector<FaceBounds> choose_regions(std::vector<LoopRecord> loops);

// Pair tests of the several-outer-bounds procedure past which it declines to the single-region
// rule: far above real faces, far below what hangs a job.
inline constexpr std::size_t kMaxContainmentWork = 50'000'000;

// Several outer-flagged loops split into regions with holes; none when the procedure declines.
[[nodiscard]] std::optional<std::vector<FaceBounds>> outer_bound_regions(const std::vector<LoopRecord>& loops);

// The ring's area in its own plane; 0 for an empty ring.
[[nodiscard]] double projected_area(const Ring& ring);
// A point inside a 2D ring (not empty): the middle of the first crossing pair of a scan line.
[[nodiscard]] Point2 interior_point_2d(const std::vector<Point2>& ring);

}  // namespace korvo::geometry::advanced_face::bounds
