// Audits of a cut made in a wall-local frame, and the snapping that repairs the usual cause of a
// bad one. In the frame, faces that should be coplanar (a window reveal and the wall face, two
// openings sharing a jamb) often differ by a few ulps after the rotation; the booleans then make
// slivers or leave seams. Snapping every coordinate of a near-equal run onto one shared value per
// frame axis makes such faces exactly coplanar.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "korvo/geometry/mesh.hpp"
#include "router/voids/cutter.hpp"

namespace korvo::geometry::router::voids::frame_snap {

// Ascending indices of the cutters that sit against the outside of the host's box: their boxes
// meet the host's box (within tol) on every axis, and on some axis a cutter face lies on the
// opposite host face. A framed box's box is its mesh's bounds.
[[nodiscard]] std::vector<std::size_t> touching_openings(std::span<const CutterKind> cutters, const Vec3d& host_min,
                                                         const Vec3d& host_max, double tol);

// A run of nearly equal coordinates [lo, hi] and the 32-bit-representable value it snaps to.
struct PlaneCluster {
  double lo = 0.0;
  double hi = 0.0;
  double value = 0.0;
};

// The plane clusters of one axis, ascending and disjoint.
class AxisClusters {
 public:
  // Finite values sorted; runs split where the gap exceeds tol; a run of two or more values whose
  // span is at most 4 tol becomes a cluster snapping to its median member.
  [[nodiscard]] static AxisClusters build(std::vector<double> values, double tol);

  // c moved onto the value of the cluster holding it, else unchanged.
  [[nodiscard]] double snap(double c) const noexcept;
  [[nodiscard]] const std::vector<PlaneCluster>& clusters() const noexcept { return clusters_; }

 private:
  std::vector<PlaneCluster> clusters_;
};

// Clusters host and cutter coordinates per axis and snaps host vertices, cutter mesh vertices and
// stored cutter corners onto them. Only cutters listed in `restriction` take part when it is
// given (indices past the list are ignored); the others are neither counted nor changed.
void snap_to_frame_planes(Mesh& host, std::vector<CutterKind>& cutters,
                          std::optional<std::span<const std::size_t>> restriction, double tol);

// Signed volume about the centre of the mesh's box: positive for a closed mesh wound outward,
// -0.0 without triangles. Triangles with an index past the positions are skipped.
[[nodiscard]] double enclosed_volume(const Mesh& mesh);

// Whether a retried cut's enclosed volume agrees with the first cut's: both finite and apart by at
// most 0.1 % of the larger magnitude. A volume that is not a finite number agrees with nothing.
[[nodiscard]] bool volumes_agree(double first, double retry);

// Closed after dropping thin triangles (height ratio 2^-16, no neighbour repair) on a copy, on
// the 1e-4 grid and then on the 1e-3 grid.
[[nodiscard]] bool closed_as_emitted(const Mesh& mesh);

// The same two grids on the mesh as it is.
[[nodiscard]] bool closed_and_consistently_wound(const Mesh& mesh);

}  // namespace korvo::geometry::router::voids::frame_snap
