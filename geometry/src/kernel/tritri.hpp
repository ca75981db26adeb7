// How two triangles meet, exactly: along a segment, at one point, not at all, or in a common plane
// (exactly, or within a band sized by the operands' coordinate scale). Endpoints are implicit
// points (corners, or an edge's crossing with the other triangle's plane), never rounded, so two
// triangle pairs that share a crossing produce the identical point.
#pragma once

#include <array>
#include <optional>

#include "kernel/implicit_point.hpp"
#include "kernel/near_band.hpp"
#include "kernel/rational.hpp"
#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::tritri {

struct TriTriResult {
  enum class Kind : std::uint8_t { Segment, Disjoint, Coplanar, Point };
  Kind kind = Kind::Disjoint;
  ImplicitPoint p;
  ImplicitPoint q;
};

using near_band::NearBand;
using ExactVector = std::array<rational::Rational, 3>;

// Whether all corners of one triangle lie within the other's plane band: within
// max(2^-22 * sum |n_i| E_i / |n|, 2^-13) of the plane.
[[nodiscard]] bool near_coplanar(const Triangle3& a, const Triangle3& b, const NearBand& band);
// Where triangle t meets the plane of triangle p.
[[nodiscard]] TriTriResult plane_interval(const Triangle3& t, const Triangle3& p);
[[nodiscard]] std::optional<ExactVector> exact_vector(const Point3& p);
[[nodiscard]] ExactVector rational_normal(const ExactVector& e0, const ExactVector& e1, const ExactVector& e2);
[[nodiscard]] std::optional<ExactVector> exact_plane_normal(const Triangle3& t);
[[nodiscard]] bool parallel_normals(const ExactVector& n, const ExactVector& m);
// One exact evaluation, refused when the budget is tripped; true when it is still open after.
[[nodiscard]] bool charge_parallel_certificate();

[[nodiscard]] TriTriResult tri_tri_intersection_scoped(const Triangle3& a, const Triangle3& b, const NearBand& band);

}  // namespace korvo::geometry::kernel::tritri
