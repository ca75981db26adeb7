// The box fast path: axis-aligned box openings cut out of an axis-aligned box host on a grid laid
// through every box plane. Cells inside an opening are empty, the rest solid, and the faces
// between solid and empty (or outside) cells form the result: closed by construction, exact on the
// 2^-16 grid, and without any mesh boolean.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/router/diagnostics.hpp"

namespace korvo::geometry::rect_fast {

using RectFastStats = router::diagnostics::RectFastStats;
// Counter positions in RectFastStats.
enum Counter : std::size_t {
  kFired = 0,
  kOpeningsCut,
  kDeferHostNotBox,
  kDeferNotThrough,
  kDeferOffFace,
  kDeferNearEdge,
  kDeferNoOpenings,
  kDeferTooManyOpenings,
};

struct Box {
  Vec3d lo{0.0, 0.0, 0.0};
  Vec3d hi{0.0, 0.0, 0.0};
};

// The cut host and, for each given box in order, whether it took part in the cut (false: it lay
// outside the host or only touched it).
struct Subtracted {
  Mesh mesh;
  std::vector<bool> retained;
};

// Boxes in the coordinates of the host's stored positions. Adds to exactly one counter of `stats`
// per call (or to fired and openingsCut) and answers no mesh when it defers.
[[nodiscard]] std::optional<Subtracted> subtract_rect_openings(const Mesh& host, std::span<const Box> boxes,
                                                               RectFastStats& stats);
// The faces between solid and empty cells of the grid through the axis values.
[[nodiscard]] Mesh build_cellular(const std::array<std::vector<double>, 3>& axes, std::span<const Box> boxes);
// Coplanar faces merged when that keeps a strictly closed mesh strictly closed.
[[nodiscard]] Mesh consolidate_keeping_closed(Mesh mesh);

}  // namespace korvo::geometry::rect_fast
