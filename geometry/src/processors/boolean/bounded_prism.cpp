/*
 * Builds the prism that stands for a polygonally bounded half-space when it is subtracted from a
 * host. Lowering reads the position frame and the 2D boundary; the mesh step then needs the host
 * and the base plane, because the boundary is projected onto that plane and extruded into the
 * material until it passes the host's box. The base ring, top ring and contour travel together and
 * must keep matching indices up to the final triangulation. Two further tests judge a cut from
 * outside: whether the host lies clear of the material, and whether the volume removed stays
 * within a bound.
 */
#include "processors/boolean/bounded_prism.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/placement.hpp"
#include "processors/boolean/boolean.hpp"
#include "profiles/profile_cap.hpp"
#include "profiles/profile_processor.hpp"
#include "router/decode_util.hpp"

namespace korvo::geometry::processors {

namespace {

using diagnostics::BoolFailureKind;

double dot(const Vec3d& a, const Vec3d& b) noexcept { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
double length(const Vec3d& a) noexcept { return std::sqrt(dot(a, a)); }
Vec3d scaled(const Vec3d& a, double s) noexcept { return {a[0] * s, a[1] * s, a[2] * s}; }
Vec3d plus(const Vec3d& a, const Vec3d& b) noexcept { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3d minus(const Vec3d& a, const Vec3d& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3d cross(const Vec3d& a, const Vec3d& b) noexcept {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3d unit_of(const Vector3& v) noexcept {
  const double n = v.norm();
  return {v.x / n, v.y / n, v.z / n};
}

// The host's box in single precision (NaN skipped; all zeros without positions).
struct HostBox {
  std::array<float, 3> lo{0.0F, 0.0F, 0.0F};
  std::array<float, 3> hi{0.0F, 0.0F, 0.0F};

  explicit HostBox(const Mesh& host) {
    if (host.positions.empty()) return;
    const auto [l, h] = host.bounds();
    lo = l;
    hi = h;
  }
  // hypot(hypot(dx, dy), dz), the differences taken in single precision.
  [[nodiscard]] double diagonal() const {
    const float dx = hi[0] - lo[0];
    const float dy = hi[1] - lo[1];
    const float dz = hi[2] - lo[2];
    return std::hypot(std::hypot(double(dx), double(dy)), double(dz));
  }
};

}  // namespace

// Has three outcomes: an error for a boundary that cannot be used, an empty optional when the
// vertex cap is exceeded (already recorded, so the caller just leaves the host uncut), or the ring
// of points without a repeated closing point. The points are coordinates in the half-space's
// position frame, and z is dropped.
Result<std::optional<std::vector<Point2>>> bounded_half_space_contour(BooleanClippingProcessor& processor,
                                                                      const core::DecodedEntity& half_space,
                                                                      core::EntityDecoder& decoder,
                                                                      TessellationQuality quality) {
  using Answer = std::optional<std::vector<Point2>>;
  if (half_space.size() < 4) return std::unexpected(Error::geometry("PolygonalBoundedHalfSpace missing PolygonalBoundary"));
  const auto curve_id = half_space.get(3)->as_entity_ref();
  if (!curve_id) return std::unexpected(Error::geometry("Failed to resolve PolygonalBoundary"));
  auto curve = decode_util::decode_if_present(decoder, *curve_id);
  if (!curve) return std::unexpected(Error(std::move(curve.error())));
  if (!*curve) return std::unexpected(Error::geometry("Failed to resolve PolygonalBoundary"));

  ProfileProcessor profiles(processor.schema_tables());
  profiles.prepare(quality);
  auto sampled = profiles.get_curve_points_with_depth(**curve, decoder, 0);
  if (!sampled) return std::unexpected(std::move(sampled.error()));
  std::vector<Point2> points;
  points.reserve(sampled->size());
  for (const Point3& p : *sampled) points.push_back({p.x, p.y});
  // The ring is closed implicitly by wrapping indices, so a repeated end point would add an edge
  // of almost no length. A square given as five points becomes four here, and the cap and the
  // minimum of three then count distinct corners.
  if (points.size() >= 2 && std::abs(points.front().x - points.back().x) < 1e-9 &&
      std::abs(points.front().y - points.back().y) < 1e-9) {
    points.pop_back();
  }
  // This comes before the crossing test below, which compares pairs of edges and so grows with the
  // square of the count.
  if (points.size() > kBoundedHalfSpaceVertexCap) {
    processor.record_failure(
        BoolOp::Difference,
        BoolFailureReason::with_text(
            BoolFailureKind::KernelError,
            fmt::format("IfcPolygonalBoundedHalfSpace boundary has {} vertices, over the {} cap; host left uncut",
                        points.size(), kBoundedHalfSpaceVertexCap)));
    return Answer{};
  }
  if (points.size() < 3) {
    return std::unexpected(Error::geometry("PolygonalBoundary must contain at least 3 distinct points"));
  }
  // Polylines skip the crossing test; other curve types are refused when their sampled ring
  // crosses itself. Consecutive equal points are dropped from the tested copy alone, since they
  // would make edges of zero length; the returned ring keeps them.
  if ((*curve)->ifc_type != core::IfcType::IfcPolyline) {
    std::vector<Point2> q;
    q.reserve(points.size());
    for (const Point2& p : points) {
      if (q.empty() || !(q.back() == p)) q.push_back(p);
    }
    const std::size_t m = q.size();
    for (std::size_t i = 0; i < m; ++i) {
      // Starting at i + 2 skips the next edge, which shares a corner with edge i, and the check
      // below skips the last edge against the first for the same reason. With four edges, just the
      // pairs 0 and 2, and 1 and 3, are tested.
      for (std::size_t j = i + 2; j < m; ++j) {
        if ((j + 1) % m == i) continue;
        if (math::geom2d::segments_intersect(q[i], q[(i + 1) % m], q[j], q[(j + 1) % m])) {
          return std::unexpected(Error::geometry("PolygonalBoundary crosses itself"));
        }
      }
    }
  }
  return Answer(std::move(points));
}

// The position is read before the boundary, so a bad position is an error even when the boundary
// would have been over the cap. An empty optional from the contour is passed on as it is.
Result<std::optional<BoundedPrismPlan>> BoundedPrismPlan::lower(BooleanClippingProcessor& processor,
                                                                const core::DecodedEntity& half_space,
                                                                core::EntityDecoder& decoder,
                                                                TessellationQuality quality) {
  if (half_space.size() < 3) return std::unexpected(Error::geometry("PolygonalBoundedHalfSpace missing Position"));
  const auto position_id = half_space.get(2)->as_entity_ref();
  if (!position_id) return std::unexpected(Error::geometry("Failed to resolve bounded half-space Position"));
  auto position = decode_util::decode_if_present(decoder, *position_id);
  if (!position) return std::unexpected(Error(std::move(position.error())));
  if (!*position) return std::unexpected(Error::geometry("Failed to resolve bounded half-space Position"));
  auto placement = Axis2Placement::read_3d(**position, decoder);
  if (!placement) return std::unexpected(Error(std::move(placement.error())));
  const Matrix4 frame = placement->matrix();

  BoundedPrismPlan plan;
  // Column 3 of the frame is its origin and columns 0 to 2 are its axes, scaled to unit length so
  // that boundary coordinates measure true lengths along them.
  const Vector3 o = frame.column3(3);
  plan.origin = {o.x, o.y, o.z};
  plan.x_axis = unit_of(frame.column3(0));
  plan.y_axis = unit_of(frame.column3(1));
  plan.z_axis = unit_of(frame.column3(2));

  auto contour = bounded_half_space_contour(processor, half_space, decoder, quality);
  if (!contour) return std::unexpected(std::move(contour.error()));
  if (!*contour) return std::optional<BoundedPrismPlan>{};
  plan.boundary = std::move(**contour);
  return std::optional<BoundedPrismPlan>(std::move(plan));
}

// Expects a base plane with a nonzero normal, which need not have unit length: its scale cancels
// out of the projection and is divided out of m.
Result<Mesh> BoundedPrismPlan::build_mesh(const Mesh& host, const HalfSpacePlan& base_plane) const {
  const Vec3d& p = base_plane.point;
  const Vec3d& n = base_plane.normal;
  // The material direction, and the extrusion direction that points into it.
  Vec3d m = base_plane.agreement ? scaled(n, -1.0) : n;
  m = scaled(m, 1.0 / length(m));
  // The prism runs along the position's z axis, not along the plane normal; only the sign comes
  // from the material side. With agreement true and both normal and z axis pointing up, m points
  // down and so does d.
  const Vec3d d = dot(m, z_axis) >= 0.0 ? z_axis : scaled(z_axis, -1.0);

  const std::size_t count = boundary.size();
  std::vector<Vec3d> base;
  base.reserve(count);
  const double s = dot(n, z_axis);
  for (const Point2& b : boundary) {
    const Vec3d lifted = plus(plus(origin, scaled(x_axis, b.x)), scaled(y_axis, b.y));
    if (std::abs(s) > 1e-9) {
      // Slides the point along the z axis until it meets the base plane. With the plane at z = 5,
      // a vertical axis and the point at z = 2, t is 3. When the axis is parallel to the plane
      // there is no such meeting point, and the point stays in the position's own plane.
      const double t = dot(minus(p, lifted), n) / s;
      base.push_back(plus(lifted, scaled(z_axis, t)));
    } else {
      base.push_back(lifted);
    }
  }

  const HostBox box(host);
  const double diagonal = box.diagonal();
  Vec3d centroid{0.0, 0.0, 0.0};
  for (const Vec3d& b : base) centroid = plus(centroid, b);
  if (count > 0) centroid = scaled(centroid, 1.0 / double(count));
  // The depth must carry the far cap past the host, or the subtraction would leave a slab behind.
  // It starts at the box diagonal and grows to the farthest box corner measured along d. For a
  // unit cube at the origin, a level base at z = 5 and d pointing down, the diagonal is 1.73, the
  // lowest corners give 5, and the added margin makes it 6, so the far cap lies at z = -1.
  double depth = std::max(0.0, diagonal);
  for (std::size_t corner = 0; corner < 8; ++corner) {
    const Vec3d c{double((corner & 1U) ? box.hi[0] : box.lo[0]), double((corner & 2U) ? box.hi[1] : box.lo[1]),
                  double((corner & 4U) ? box.hi[2] : box.lo[2])};
    depth = std::max(depth, dot(minus(c, centroid), d));
  }
  depth += 1.0;

  std::vector<Vec3d> top;
  top.reserve(count);
  // Each point moves by the same vector, so the far cap keeps the tilt of the base.
  for (const Vec3d& b : base) top.push_back(plus(b, scaled(d, depth)));

  // Newell normal of the base ring; wind both rings counter-clockwise about d.
  Vec3d newell{0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < count; ++i) {
    const Vec3d& a = base[i];
    const Vec3d& b = base[(i + 1) % count];
    newell[0] += (a[1] - b[1]) * (a[2] + b[2]);
    newell[1] += (a[2] - b[2]) * (a[0] + b[0]);
    newell[2] += (a[0] - b[0]) * (a[1] + b[1]);
  }
  const double newell_length = length(newell);
  // A ring with almost no area has no usable normal, so +z stands in for it and the winding test
  // below still has a direction.
  const Vec3d unit_newell = newell_length > 1e-12 ? scaled(newell, 1.0 / newell_length) : Vec3d{0.0, 0.0, 1.0};
  std::vector<Point2> contour = boundary;
  // All three lists are reversed together because index i must name the same corner in each of
  // them.
  if (dot(d, unit_newell) < 0.0) {
    std::reverse(base.begin(), base.end());
    std::reverse(top.begin(), top.end());
    std::reverse(contour.begin(), contour.end());
  }
  return build_tilted_prism_mesh(contour, base, top);
}

// Triangulates the contour once in 2D and carries those triangles to both rings by corner index,
// then joins the rings with two triangles per side. The rings must wind counter-clockwise about
// the direction from base to top; otherwise the faces point inwards.
Result<Mesh> build_tilted_prism_mesh(const std::vector<Point2>& contour, const std::vector<Vec3d>& base,
                                     const std::vector<Vec3d>& top) {
  if (base.size() != contour.size() || top.size() != contour.size()) {
    return std::unexpected(Error::geometry("Polygonal bounded half-space cap arrays must match contour length"));
  }
  auto cap = profile_generic::triangulate_rings(contour, {});
  if (!cap) return std::unexpected(std::move(cap.error()));

  const std::size_t n = contour.size();
  // Every triangulation point to the nearest contour point (the lower index on a tie).
  std::vector<std::size_t> nearest(cap->points.size(), 0);
  for (std::size_t i = 0; i < cap->points.size(); ++i) {
    const Point2& q = cap->points[i];
    // The triangulation has its own point list, so its indices cannot be used on the rings
    // directly. A point still at its contour position is matched at once; others are searched for.
    if (i < n && contour[i] == q) {
      nearest[i] = i;
      continue;
    }
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < n; ++k) {
      const double dd = (contour[k] - q).norm_squared();
      if (dd < best) {
        best = dd;
        nearest[i] = k;
      }
    }
  }
  // Twice the signed area of the contour: positive when it winds counter-clockwise, negative when
  // clockwise.
  double area2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Point2& a = contour[i];
    const Point2& b = contour[(i + 1) % n];
    area2 += a.x * b.y - b.x * a.y;
  }
  bool flip = false;
  for (std::size_t t = 0; t + 2 < cap->indices.size(); t += 3) {
    const Point2& a = cap->points[cap->indices[t]];
    const Point2& b = cap->points[cap->indices[t + 1]];
    const Point2& c = cap->points[cap->indices[t + 2]];
    const double turn = (b - a).perp_dot(c - a);
    if (turn != 0.0) {
      // The first triangle with area decides for the whole cap. A clockwise unit square has area2
      // = -2; if its first triangle turns by +1, the signs differ and the cap triangles are
      // flipped to follow the ring's order.
      flip = (turn > 0.0) != (area2 > 0.0);
      break;
    }
  }

  // Two caps and two triangles per side: a square has 2 cap triangles, so 4 + 8 = 12 triangles and
  // 36 vertices.
  const std::size_t triangles = 2 * (cap->indices.size() / 3) + 2 * n;
  Mesh mesh = Mesh::with_capacity(3 * triangles, 3 * triangles);
  // Every triangle gets three vertices of its own, so normals stay flat and are not shared across
  // the prism's edges.
  const auto add = [&mesh](const Vec3d& a, const Vec3d& b, const Vec3d& c) {
    const auto base_index = static_cast<std::uint32_t>(mesh.vertex_count());
    const std::size_t first = mesh.positions.size();
    for (const Vec3d* v : {&a, &b, &c}) {
      for (std::size_t k = 0; k < 3; ++k) mesh.positions.push_back(static_cast<float>((*v)[k]));
    }
    // The normal from the stored single-precision corners.
    Vec3d corner[3];
    for (std::size_t j = 0; j < 3; ++j) {
      for (std::size_t k = 0; k < 3; ++k) corner[j][k] = double(mesh.positions[first + 3 * j + k]);
    }
    Vec3d normal = cross(minus(corner[1], corner[0]), minus(corner[2], corner[0]));
    const double len = length(normal);
    // The length is twice the triangle's area, so a sliver or collapsed triangle takes +z instead
    // of a division by nearly zero.
    normal = len > 1e-6 ? scaled(normal, 1.0 / len) : Vec3d{0.0, 0.0, 1.0};
    for (std::size_t j = 0; j < 3; ++j) {
      for (std::size_t k = 0; k < 3; ++k) mesh.normals.push_back(static_cast<float>(normal[k]));
    }
    mesh.indices.insert(mesh.indices.end(), {base_index, base_index + 1, base_index + 2});
  };
  for (std::size_t t = 0; t + 2 < cap->indices.size(); t += 3) {
    std::size_t k0 = nearest[cap->indices[t]];
    const std::size_t k1 = nearest[cap->indices[t + 1]];
    std::size_t k2 = nearest[cap->indices[t + 2]];
    if (flip) std::swap(k0, k2);
    // The base triangle is written in reverse so that it faces away from the top. For a ring
    // counter-clockwise about +z, corners 0, 1, 2 become 2, 1, 0 and the normal points down.
    add(base[k2], base[k1], base[k0]);
    add(top[k0], top[k1], top[k2]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = (i + 1) % n;
    add(base[i], base[j], top[j]);
    add(base[i], top[j], top[i]);
  }
  return mesh;
}

// True when no host vertex lies deeper than the tolerance on the material side of the plane; the
// polygon is not considered. With the plane at z = 3, an upward normal and agreement true, the
// material is below, so a host from z = 3 to 10 passes. A normal of almost no length or a host
// without positions gives false.
bool polygonal_prism::host_stays_on_kept_side(const Mesh& host, const Vec3d& point, const Vec3d& normal,
                                              bool agreement) {
  const double len = length(normal);
  if (!(len > 1e-12) || host.positions.empty()) return false;
  Vec3d into = scaled(normal, 1.0 / len);
  if (agreement) into = scaled(into, -1.0);
  if (host.positions.size() < 3) return true;
  const double tolerance = 1e-6 * std::max(1.0, HostBox(host).diagonal());
  for (std::size_t i = 0; i + 2 < host.positions.size(); i += 3) {
    const Vec3d v{host.positions[i], host.positions[i + 1], host.positions[i + 2]};
    // The negated comparison makes a NaN coordinate fail the test instead of passing it.
    if (!(dot(minus(v, point), into) <= tolerance)) return false;
  }
  return true;
}

bool polygonal_removal::RemovalBound::allows(const Mesh& mesh) const {
  const double volume = mesh_check::volume::signed_volume_about(mesh, centre);
  if (!enabled) return false;
  // The absolute value makes the winding of the mesh irrelevant. With a base volume of 10 and a
  // limit of 2, a mesh of volume 9 has lost 1 and is allowed, 7 has lost 3 and is not, and 10.5 is
  // refused because a cut cannot add volume. A bound that is not enabled allows nothing.
  const double removed = base_volume - std::abs(volume);
  return std::isfinite(limit) && removed <= limit && (removed == 0.0 || (std::isfinite(removed) && removed > 0.0));
}

}  // namespace korvo::geometry::processors
