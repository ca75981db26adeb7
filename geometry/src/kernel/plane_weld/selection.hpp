// The plane weld's choice of the host face a cutter corner moves onto, the admission of a lifted
// point, finite support in the projection, and the source axes that keep axis-aligned cutter faces
// axis-aligned when their corners move. Tolerances scale with the operands' extents E: a
// displacement D is within the weld tolerance when |D| <= 2^-13 or |D|^2 <= 2^-22 (|Dx| Ex + |Dy| Ey
// + |Dz| Ez).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvo/geometry/flat_hash_map.hpp"
#include "kernel/broadphase/bvh.hpp"
#include "kernel/near_band.hpp"
#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::plane_weld {

using Extents = std::array<double, 3>;
using near_band::VertexSet;

// The largest absolute coordinate per axis over both soups (NaN ignored), from 0.
[[nodiscard]] Extents scale_extents(std::span<const Triangle3> a, std::span<const Triangle3> b) noexcept;
[[nodiscard]] bool within_weld_tolerance(const Point3& d, const Extents& e) noexcept;
[[nodiscard]] bool is_vertex(const VertexSet& set, const Point3& p) noexcept;

namespace selection {

// A host triangle prepared for the weld: its unnormalised normal, |n|^2 and the squared half width
// of its band, max(V^2, |n|^2 2^-26) / |n|^2 with V = 2^-22 (|nx| Ex + |ny| Ey + |nz| Ez).
struct Face {
  Triangle3 tri;
  Point3 normal;
  double norm_sq;
  double band_sq;

  // None unless |n|^2 is finite and positive.
  [[nodiscard]] static std::optional<Face> make(const Triangle3& t, const Extents& e) noexcept;
  // n . (q - v0).
  [[nodiscard]] double plane_value(const Point3& q) const noexcept;
  // q - (a / |n|^2) n.
  [[nodiscard]] Point3 foot(const Point3& q, double a) const noexcept;
  // Whether the lifted point is near enough the foot of p: within the band, or a host vertex within
  // the weld tolerance.
  [[nodiscard]] bool admits(const Point3& p, const Point3& lifted, const Extents& e, const VertexSet& host,
                            double a) const noexcept;
};

// The host faces in host order, degenerate triangles left out.
[[nodiscard]] std::vector<Face> faces_of(std::span<const Triangle3> host, const Extents& e);

struct Selected {
  std::size_t face;  // index into the face list
  double plane_value;
};
// The host faces with a hierarchy over their boxes: a point can only be welded onto faces within
// twice the largest band of it, so the scans below visit those alone, in ascending face order.
class FaceIndex {
 public:
  FaceIndex(std::span<const Triangle3> host, const Extents& e);
  [[nodiscard]] std::span<const Face> faces() const noexcept { return faces_; }
  // The faces whose box, widened by twice the largest band, holds p; ascending.
  [[nodiscard]] const std::vector<std::uint32_t>& near(const Point3& p) const;

 private:
  std::vector<Face> faces_;
  broadphase::Bvh bvh_;
  double radius_ = 0.0;
  mutable std::vector<std::uint32_t> scratch_;
};

// The face a point is welded onto: the nearest whose band holds it (not exactly on its plane),
// replaced by a nearer alternative face containing the point's projection when the lift onto the
// nearest drifts within its band yet lands without finite support.
[[nodiscard]] std::optional<Selected> select(const Point3& p, const FaceIndex& index, const Extents& e,
                                             const VertexSet& host);

// The face contains p's projection, or another face does whose corners lie exactly on its plane.
[[nodiscard]] bool projected_finite_support(const Point3& p, const Face& face, const FaceIndex& index);

}  // namespace selection

// Axis flags (1 x, 2 y, 4 z) per cutter corner: the axes on which an axis-aligned, sound cutter
// triangle at that corner keeps its corners level.
class SourceAxes {
 public:
  [[nodiscard]] static SourceAxes make(std::span<const Triangle3> cutter);
  // The target with every flagged coordinate that the face's plane lets stay at its source value
  // put back, when that stays on the 2^-36 grid and exactly on the face's plane; none otherwise.
  [[nodiscard]] std::optional<Point3> candidate(const Point3& source, const Point3& target,
                                                const selection::Face& face, const VertexSet& host) const;
  [[nodiscard]] std::uint8_t flags(const Point3& corner) const noexcept;

 private:
  detail::FlatHashMap<near_band::VertexKey, std::uint8_t, near_band::VertexKeyHash> flags_;
};

}  // namespace korvo::geometry::kernel::plane_weld
