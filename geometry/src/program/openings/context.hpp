// What the opening program hands to the cut ladder for one host: its cutters, the merged cutters,
// the parametric rectangles of host and openings, and the prepared 2D cut.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "korvo/geometry/math.hpp"
#include "korvo/geometry/profile.hpp"
#include "router/voids/cutter.hpp"

namespace korvo::geometry::program::openings {

using router::voids::CutterKind;
using router::voids::OpeningBounds;
using router::voids::OpeningFrame;

// A box in its own frame: three unit axes, the centre and the half-extents along the axes.
struct RectParam {
  std::array<Vec3d, 3> axes{};
  Vec3d centre{0.0, 0.0, 0.0};
  Vec3d half{0.0, 0.0, 0.0};
  std::uint32_t opening = 0;  // the opening it describes (0 for a host)
};

struct VoidContext;

// The 2D path's prepared cut: the host's profile and the opening footprints in profile
// coordinates, the extrusion, the placement into host mesh coordinates, and what it leaves to the
// rest of the ladder.
struct Bool2dCut {
  Profile2D profile;
  std::vector<std::vector<Point2>> footprints;
  double depth = 0.0;
  double direction_sign = 1.0;
  std::array<double, 16> transform{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // columns
  std::unique_ptr<VoidContext> rest;
  std::vector<std::uint32_t> openings;  // the ids of the openings whose footprints it cuts

  [[nodiscard]] Bool2dCut clone() const;
};

struct VoidContext {
  std::vector<CutterKind> cutters;  // every opening's cutters in classification order
  std::vector<CutterKind> merged;   // the same after touching or overlapping boxes were joined
  std::optional<std::pair<std::vector<RectParam>, RectParam>> rect;  // openings', host's
  std::optional<Bool2dCut> bool2d;

  [[nodiscard]] VoidContext clone() const;
  // The number of axis-box cutters in the merged list.
  [[nodiscard]] std::uint64_t axis_box_count() const noexcept;
  // Every opening id of the merged list, ascending, each once.
  [[nodiscard]] std::vector<std::uint32_t> opening_ids() const;
};

}  // namespace korvo::geometry::program::openings
