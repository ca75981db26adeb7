#pragma once
// Hole settling for the guarded ear clipping: duplicate holes are removed and overlapping
// holes refused, under a work budget, before the rings reach the triangulator.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "triangulation/ring_geom.hpp"

namespace korvo::geometry::triangulation {

struct RingBox {
  double min_x;
  double min_y;
  double max_x;
  double max_y;
};

// Box of the ring's points; an empty ring gives (+inf, +inf, -inf, -inf).
[[nodiscard]] RingBox ring_box(std::span<const RingPoint> ring);

// The segment from vertex i to vertex (i + 1) mod n; the ring must have vertices.
[[nodiscard]] std::pair<RingPoint, RingPoint> edge(std::span<const RingPoint> ring, std::size_t i);

// Key equal for two rings exactly when they list the same points in the same cyclic order,
// in either direction and from any start (-0.0 and +0.0 are the same coordinate).
[[nodiscard]] std::vector<std::uint64_t> canonical_key(std::span<const RingPoint> ring);

struct OverlapVerdict {
  bool overlap = false;
  std::size_t work = 0;
};

// Whether two rings overlap: their edges cross by more than a tolerance, or a vertex or edge
// midpoint of one lies inside the other away from its boundary. Rings that only touch do not.
// The work is counted as it is taken on; once it passes `allowance` the test stops, and the verdict's
// work (above the allowance) says so.
[[nodiscard]] OverlapVerdict rings_overlap(std::span<const RingPoint> a, const RingBox& box_a,
                                           std::span<const RingPoint> b, const RingBox& box_b,
                                           std::size_t allowance = SIZE_MAX);

// Whether a vertex or edge midpoint of S's candidate edges lies strictly inside T's box, inside
// T, and farther than `eps` from every edge of T. Adds 2 |T| to `work` per sample before testing
// it; stops with false once `work` passes `allowance`.
[[nodiscard]] bool interior_sample_inside(std::span<const RingPoint> s,
                                          std::span<const std::pair<RingPoint, RingPoint>> s_edges,
                                          std::span<const RingPoint> t, double eps, const RingBox& box_t,
                                          std::size_t& work, std::size_t allowance = SIZE_MAX);

// Prunes duplicate rings from `candidates` (positions into `rings`, first one kept, order kept)
// and refuses overlapping survivors. Fails with "profile holes overlap; refusing the cap (D3)"
// or, when the sweep's work passes `budget`, "profile holes exceed the overlap-check work budget".
[[nodiscard]] std::expected<void, std::string> settle_holes(std::span<const std::vector<RingPoint>> rings,
                                                            std::vector<std::size_t>& candidates,
                                                            std::size_t budget);

}  // namespace korvo::geometry::triangulation
