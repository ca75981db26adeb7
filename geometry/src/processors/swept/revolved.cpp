/*
 * Works in two stages: lower reads the item, validates it and fixes the segment count, and
 * evaluate turns that plan into a mesh without needing the decoder. process runs one after the
 * other, while lower_owned hands the plan over for later evaluation. The regions of a plan append
 * to one shared pair of buffers, so their indices are offset by the vertices already there. The
 * vertex limit is checked in lower, before emit_region reserves memory from the same counts.
 */
#include "processors/swept/revolved.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <variant>
#include <utility>

#include <fmt/format.h>

#include "extrusion/extrusion.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/geometry/placement.hpp"
#include "processors/swept/disk.hpp"
#include "processors/swept/limits.hpp"
#include "processors/tessellated/triangulated.hpp"
#include "profiles/profile_cap.hpp"
#include "program/constructor.hpp"

namespace korvo::geometry::processors {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// 2π × 0.995: 358.2 degrees and more sweep a whole turn.
constexpr double kFullTurn = 6.2517693806436885;

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::geometry(std::move(text))); }

// The text an error carries without its kind's prefix.
std::string own_text(const Error& error) {
  return std::visit(
      [&](const auto& v) -> std::string {
        if constexpr (requires { v.message; }) {
          return v.message;
        } else {
          return error.message();
        }
      },
      error.variant());
}

std::uint32_t saturating_count(double value) {
  // Written as a negation so that NaN also gives 0. The next test keeps the cast in range, since
  // converting a double too large for 32 bits is undefined.
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// Twice the signed area, negative for a clockwise ring. The square (0,0), (1,0), (1,1), (0,1)
// gives 0 + 1 + 1 + 0 = 2.
double shoelace(const std::vector<Point2>& ring) {
  double s = 0.0;
  for (std::size_t k = 0; k < ring.size(); ++k) {
    const Point2 a = ring[k];
    const Point2 b = ring[(k + 1) % ring.size()];
    s += a.x * b.y - b.x * a.y;
  }
  return s;
}

}  // namespace

Result<void> Revolution::emit_region(const Profile2D& region, std::vector<float>& positions,
                                     std::vector<std::uint32_t>& indices) const {
  struct RingRef {
    const std::vector<Point2>* points;
    bool hole;
    std::size_t offset;
  };
  // Offsets number the outer points first and then the kept holes. The cap triangulation gets the
  // same rings in the same order and its indices are used directly as such offsets, so both lists
  // must change together.
  std::vector<RingRef> rings{{&region.outer, false, 0}};
  std::vector<std::vector<Point2>> kept_holes;
  std::size_t total = region.outer.size();
  for (const auto& hole : region.holes) {
    if (hole.size() <= 2) continue;
    rings.push_back({&hole, true, total});
    kept_holes.push_back(hole);
    total += hole.size();
  }
  const std::size_t base = positions.size() / 3;
  // A partial sweep needs a ring at both ends, so 8 segments take 9 rings; a full turn ends on
  // ring 0 again, so 24 segments take 24.
  const std::size_t ring_count = full_turn ? segments : static_cast<std::size_t>(segments) + 1;
  positions.reserve(positions.size() + 3 * total * ring_count);

  const double sweep = full_turn ? kTwoPi : angle;
  const Vector3 d = axis_direction;
  const Point3 l = axis_origin;
  for (std::size_t j = 0; j < ring_count; ++j) {
    const double theta = static_cast<double>(j) * sweep / static_cast<double>(segments);
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    for (const RingRef& ring : rings) {
      for (const Point2& q : *ring.points) {
        // Splits the offset from the axis origin into a part along the unit axis, which stays, and
        // a perpendicular part, which turns. For the axis +y through the origin and the point (2,
        // 5), t is 5 and p is (2, 0, 0); a quarter turn gives (0, 5, -2).
        const Vector3 dv = Point3{q.x, q.y, 0.0} - l;
        const double t = d.dot(dv);
        const Vector3 p = dv - d * t;
        const Point3 v = ((l + d * t) + p * c) + d.cross(p) * s;
        positions.insert(positions.end(), {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)});
      }
    }
  }

  const double g = full_turn ? 1.0 : (std::isnan(angle) ? angle : std::copysign(1.0, angle));
  // Sums the signed distances of the outer points from the axis, negative to the right of its
  // direction. Together with the turning sense g this decides which winding faces outwards: with
  // axis +y, a profile at x > 0 and a positive angle, the product is negative and orientation is
  // false.
  double m = -0.0;
  for (const Point2& q : region.outer) m += d.x * (q.y - l.y) - d.y * (q.x - l.x);
  const bool orientation = g * m >= 0.0;

  const auto vertex = [&](std::size_t j, std::size_t k) { return static_cast<std::uint32_t>(base + j * total + k); };
  for (std::uint32_t step = 0; step < segments; ++step) {
    // In a full turn the modulo joins the last ring to the first: of 24 rings, step 23 links 23
    // and 0. In a partial sweep step + 1 stays below ring_count and nothing wraps.
    const std::size_t jj = step % ring_count;
    const std::size_t kk = (static_cast<std::size_t>(step) + 1) % ring_count;
    for (const RingRef& ring : rings) {
      const auto& pts = *ring.points;
      const double area = shoelace(pts);
      // Three conditions each reverse the winding: the ring bounds a hole, the profile lies on the
      // other side of the axis, or the points run clockwise. Two reversals cancel.
      const bool flip = ring.hole ^ orientation ^ (area < 0.0 || std::isnan(area));
      for (std::size_t w = 0; w < pts.size(); ++w) {
        const std::size_t n = (w + 1) % pts.size();
        // Edges shorter than 1e-10 get no quad, which covers a closing point that repeats the
        // first. Their vertices stay, so the numbering is unaffected.
        if ((pts[n] - pts[w]).norm_squared() < 1e-20) continue;
        const std::uint32_t a = vertex(jj, ring.offset + w);
        const std::uint32_t b = vertex(kk, ring.offset + w);
        const std::uint32_t c = vertex(kk, ring.offset + n);
        const std::uint32_t e = vertex(jj, ring.offset + n);
        if (flip) {
          indices.insert(indices.end(), {a, c, b, a, e, c});
        } else {
          indices.insert(indices.end(), {a, b, c, a, c, e});
        }
      }
    }
  }
  if (full_turn) return {};

  auto cap = profile_generic::triangulate_rings(region.outer, kept_holes);
  if (!cap) return fail(fmt::format("Revolved profile cap triangulation failed: {}", own_text(cap.error())));
  const std::size_t end_ring = segments;
  for (std::size_t t = 0; t + 2 < cap->indices.size(); t += 3) {
    std::size_t a = cap->indices[t], b = cap->indices[t + 1], c = cap->indices[t + 2];
    const Point2 pa = cap->points[a], pb = cap->points[b], pc = cap->points[c];
    const double cross = (pb - pa).perp_dot(pc - pa);
    // Makes the triangle counter-clockwise in the profile plane, so that orientation alone decides
    // the winding below. The two caps are wound oppositely because they face away from each other.
    if (cross < 0.0 || std::isnan(cross)) std::swap(b, c);
    const std::uint32_t sa = vertex(0, a), sb = vertex(0, b), sc = vertex(0, c);
    const std::uint32_t ea = vertex(end_ring, a), eb = vertex(end_ring, b), ec = vertex(end_ring, c);
    if (orientation) {
      indices.insert(indices.end(), {sa, sc, sb, ea, eb, ec});
    } else {
      indices.insert(indices.end(), {sa, sb, sc, ea, ec, eb});
    }
  }
  return {};
}

Result<Mesh> RevolvedPlan::evaluate() const {
  if (profiles.empty()) return Mesh{};
  Mesh mesh;
  for (const Profile2D& region : profiles) {
    if (auto emitted = revolution.emit_region(region, mesh.positions, mesh.indices); !emitted) {
      return std::unexpected(std::move(emitted.error()));
    }
  }
  extrusion_generic::apply_transform_generic(mesh, position);
  // Checked after the transform because Position changes the coordinates; a failure here discards
  // the whole mesh.
  if (auto admitted = swept::admit_positions(mesh); !admitted) return std::unexpected(std::move(admitted.error()));
  return build_flat_shaded_mesh(mesh.positions, mesh.indices);
}

Result<RevolvedPlan> RevolvedAreaSolidProcessor::lower(const core::DecodedEntity& entity, core::EntityDecoder& decoder,
                                                       TessellationQuality quality) {
  if (entity.size() == 0) return fail("RevolvedAreaSolid missing SweptArea");
  const auto area_id = entity.get(0)->as_entity_ref();
  if (!area_id) return fail("Failed to resolve SweptArea");
  auto area = decoder.decode_by_id(*area_id);
  if (!area) return std::unexpected(Error(std::move(area.error())));

  Matrix4 position = Matrix4::identity();
  if (const auto* attr = entity.get(1)) {
    if (const auto ref = attr->as_entity_ref()) {
      auto placement = decoder.decode_by_id(*ref);
      if (!placement) return std::unexpected(Error(std::move(placement.error())));
      auto axes = Axis2Placement::read_3d(*placement, decoder);
      if (!axes) return std::unexpected(Error(std::move(axes.error())));
      position = axes->matrix();
    }
  }
  if (entity.size() < 3) return fail("RevolvedAreaSolid missing Axis");
  const auto axis_id = entity.get(2)->as_entity_ref();
  if (!axis_id) return fail("Failed to resolve Axis");
  const auto angle_value = entity.get_float(3);
  if (!angle_value) return fail("RevolvedAreaSolid missing Angle");
  const double to_radians = decoder.plane_angle_to_radians();

  profiles_.prepare(quality);
  auto regions = profiles_.regions_with_depth(*area, decoder, 0, false);
  if (!regions) return std::unexpected(std::move(regions.error()));
  // An outline of fewer than 3 points encloses no area. With no region left the result is an empty
  // plan, not an error, and the axis entity is not decoded.
  std::erase_if(*regions, [](const Profile2D& r) { return r.outer.size() < 3; });
  if (regions->empty()) return RevolvedPlan{};

  auto axis_entity = decoder.decode_by_id(*axis_id);
  if (!axis_entity) return std::unexpected(Error(std::move(axis_entity.error())));
  auto axis = Axis1Placement::read(*axis_entity, decoder);
  if (!axis) return std::unexpected(Error(std::move(axis.error())));
  // Axis errors also pass the item's id to the decoder, which the failures above do not.
  auto refuse = [&](std::string_view what) {
    (void)decoder.refuse_malformed(entity.id);
    return fail(fmt::format("RevolvedAreaSolid Axis {}", what));
  };
  if (!axis->axis) return refuse("has no Direction (AxisDirectionInXY)");
  const Vector3 direction = math::v3::unoverflowed(*axis->axis);
  const double length = direction.norm();
  if (length <= 1e-12) return refuse("Direction has zero length");
  // Taken relative to the length, so the scale of the direction does not matter.
  if (std::fabs(direction.z) / length > 1e-9) return refuse("Direction does not lie in the XY plane (AxisDirectionInXY)");

  Revolution revolution;
  revolution.axis_origin = axis->location;
  revolution.axis_direction = direction / length;
  revolution.angle = *angle_value * to_radians;
  // The sign plays no part here: -359 degrees is a whole turn, while 358 degrees stays partial and
  // gets caps.
  revolution.full_turn = std::fabs(revolution.angle) >= kFullTurn;
  std::uint64_t rings = 0;
  if (revolution.full_turn) {
    revolution.segments = tessellation::scale_segments(24, 8, 96, quality);
    rings = revolution.segments;
  } else {
    // One segment per 15 degrees before scaling: 100 degrees gives 6.67, rounded up to 7.
    const std::uint32_t n = saturating_count(std::ceil(std::fabs(revolution.angle) / std::numbers::pi * 12.0));
    revolution.segments = tessellation::scale_segments(n, 8, 4096, quality);
    rings = std::uint64_t{revolution.segments} + 1;
  }

  // Holes too small to be emitted are counted as well, so the total is never below what
  // emit_region appends. An outline of 40 points over 25 rings is checked as 1000 vertices.
  std::uint64_t ring_points = 0;
  for (const Profile2D& region : *regions) {
    ring_points = sweep::plus(ring_points, region.outer.size());
    for (const auto& hole : region.holes) ring_points = sweep::plus(ring_points, hole.size());
  }
  const bool several = regions->size() > 1 || !regions->front().holes.empty();
  if (auto checked = sweep::check_ring_vertices(sweep::times(ring_points, rings), several, entity.id); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return RevolvedPlan{std::move(*regions), revolution, position};
}

Result<Mesh> RevolvedAreaSolidProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                 const core::IfcSchema&, TessellationQuality quality) {
  auto plan = lower(item, decoder, quality);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return plan->evaluate();
}

LowerOutcome RevolvedAreaSolidProcessor::lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                     TessellationQuality quality, std::optional<Vector3> rebase) {
  if (rebase) return std::optional<program::OwnedConstructor>{};
  // Cap triangulation and the position check have not run at this point; their errors appear only
  // when the plan is evaluated.
  auto plan = lower(item, decoder, quality);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<program::OwnedConstructor>{program::OwnedConstructor{std::move(*plan)}};
}

std::vector<core::IfcType> RevolvedAreaSolidProcessor::supported_types() const {
  return {core::IfcType::IfcRevolvedAreaSolid};
}

}  // namespace korvo::geometry::processors
