// How each end cap of an opening cutter meets its host: an exit to push through a host face with
// open space beyond, a cap touching host material that goes on beyond it (pulled back a little), or
// neither. And the extension that acts on the verdicts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "router/voids/cutter.hpp"

namespace korvo::geometry::router::voids::synthesis {

// A cutter's extents in its opening frame: along the first lateral, the second lateral and the
// depth axis.
struct CutterFrame {
  Vec3d min{0.0, 0.0, 0.0};
  Vec3d max{0.0, 0.0, 0.0};
  OpeningFrame frame;

  [[nodiscard]] static std::optional<CutterFrame> make(const Mesh& cutter, const Vec3d& depth);
};

struct CapAction {
  enum class Kind : std::uint8_t { None, Extend, Retract };
  Kind kind = Kind::None;
  double depth = 0.0;  // Extend: the farthest flush host face
  friend bool operator==(const CapAction&, const CapAction&) = default;
};

namespace exit_cap {
namespace local {
// max(4e-7 x the largest corner coordinate, 2^-14).
[[nodiscard]] double flush_band(const CutterFrame& f);
// 0: the face misses the cap; 1: it reaches the cap's rectangle off its plane; 2: it meets the cap
// within the band (or a coordinate is not finite).
[[nodiscard]] std::uint8_t contact(const CutterFrame& f, const std::array<Vec3d, 3>& triangle, double plane,
                                   double flush);
}  // namespace local

// The verdicts for the low cap and the high cap.
[[nodiscard]] std::pair<CapAction, CapAction> detect(const Mesh& host, const CutterFrame& f, double band);
}  // namespace exit_cap

// The cutter with internal membranes removed, vertices reconciled with the host's, and its caps
// pushed through exits by max(0.3 x depth, 0.01) or pulled off touched faces.
[[nodiscard]] Mesh extend_opening_mesh_through_host(const Mesh& opening, const Mesh& host, const Vec3d& direction);
// The flat-shaded, outward box of 24 vertices and 36 indices.
[[nodiscard]] Mesh make_box_mesh(const Vec3d& lo, const Vec3d& hi);

}  // namespace korvo::geometry::router::voids::synthesis
