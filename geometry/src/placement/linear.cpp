// Linear placements: a point at a distance along a basis curve (an alignment, usually), offset
// along the curve's local frame, optionally turned by its own axis and reference direction.
#include <algorithm>
#include <cmath>

#include "alignment/curve_cache.hpp"
#include "korvo/core/decoder.hpp"
#include "placement/grid_linear.hpp"

namespace korvo::geometry {

// Expresses axis and ref in the base b0, b1, b2, then makes X orthogonal to z and Y their cross
// product. The base must be orthonormal and the given directions of unit length, because
// orthogonal() subtracts z * (v . z) without dividing by the length of z, and z is returned as it
// is. Without axis or ref, b2 or b0 stands in.
std::optional<std::tuple<Vector3, Vector3, Vector3>> axis_projection::linear_placement_axes(
    Vector3 b0, Vector3 b1, Vector3 b2, std::optional<Vector3> axis, std::optional<Vector3> ref) noexcept {
  auto in_base = [&](Vector3 v) { return b0 * v.x + b1 * v.y + b2 * v.z; };
  const Vector3 z = axis ? in_base(*axis) : b2;
  const Vector3 x = ref ? in_base(*ref) : b0;
  auto orthogonal = [&z](Vector3 v) { return v - z * v.dot(z); };
  Vector3 X;
  const Vector3 xp = orthogonal(x);
  const double xl = xp.norm();
  // Fails when ref is parallel to z. With no axis and ref (0,0,1), both are b2, the projection
  // vanishes, and X falls back to b0.
  if (xl > 1e-12) {
    X = xp / xl;
  } else {
    // The base X axis, made orthogonal to z too: a placement matrix is never sheared.
    const Vector3 bp = orthogonal(b0);
    const double bl = bp.norm();
    // Reached when b0 is parallel to z as well. An axis of (1,0,0) without ref does this: z and x
    // are both b0, nothing is left to project, and local_frame reports an unusable orientation.
    if (!(bl > 1e-12)) return std::nullopt;
    X = bp / bl;
  }
  const Vector3 y = z.cross(X);
  const double yl = y.norm();
  if (!(yl > 1e-12)) return std::nullopt;
  return std::tuple{X, y / yl, z};
}

}  // namespace korvo::geometry

namespace korvo::geometry::placement::linear {

using core::AttributeValue;
using Kind = core::IfcType::Kind;

namespace {

PlacementError missing(core::EntityDecoder& decoder, std::uint32_t id, std::string_view what) {
  (void)decoder.refuse_malformed(id);
  return PlacementError::Missing{id, what};
}

// Attribute indices that depend on the schema version. An empty member means the placement is not
// read from that attribute.
struct Layout {
  std::optional<std::uint8_t> cartesian_position;
  std::optional<std::uint8_t> relative_placement;
};

// Attribute positions of IFCLINEARPLACEMENT; versions that do not declare it read as IFC4X3.
Layout layout_of(core::EntityDecoder& decoder) {
  const auto version = decoder.schema_version();
  // Only a schema that declares the entity may select another layout; an unknown version or one
  // without the entity falls through to the final return.
  if (version && version->attribute_names("IFCLINEARPLACEMENT")) {
    if (*version == core::SchemaVersion::Ifc4x1) return {3, std::nullopt};
    if (*version == core::SchemaVersion::Ifc4x2) return {4, std::nullopt};
  }
  // Position 2 for the Cartesian position and 1 for the relative placement. This is the one layout
  // that lets local_frame go on to the curve.
  return {2, 1};
}

// Also applied to tangents, so a single NaN or infinite component is enough to drop an evaluated
// frame.
bool finite_point(Point3 p) noexcept { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

}  // namespace

// The flag keeps an absent offset, which is a valid 0, apart from a value that is not a finite
// number. Callers must test it before using the second member, which is 0 in both cases.
std::pair<bool, double> optional_offset(const core::DecodedEntity& location, std::size_t index) {
  const AttributeValue* v = location.get(index);
  if (v == nullptr || v->is_null() || v->is_derived()) return {true, 0.0};
  const auto x = v->as_float();
  if (!x || !std::isfinite(*x)) return {false, 0.0};
  return {true, *x};
}

// An absent direction gives an empty optional and lets the caller keep its default axis; a present
// one comes back with unit length, as linear_placement_axes needs. A zero vector is refused rather
// than treated as absent.
PlacementResult<std::optional<Vector3>> read_linear_direction(const core::DecodedEntity& placement, std::size_t index,
                                                              core::EntityDecoder& decoder) {
  auto d = decoder.direction3_at(placement, index);
  if (!d) return std::unexpected(PlacementError(std::move(d.error())));
  if (!*d) return std::optional<Vector3>{};
  const Vector3 v = math::v3::unoverflowed({(**d)[0], (**d)[1], (**d)[2]});
  const double len = v.norm();
  if (!(len > 1e-12) || !std::isfinite(len)) {
    return std::unexpected(missing(decoder, placement.id, "a non-zero linear direction"));
  }
  return std::optional<Vector3>(v / len);
}

// An empty result means the curve offers no usable point, which local_frame turns into a refusal
// of the placement. On both paths a distance outside the curve is clamped to its ends and not
// extrapolated.
PlacementResult<std::optional<Basis>> sample_basis(const core::DecodedEntity& curve, core::EntityDecoder& decoder,
                                                   double s) {
  using Out = std::optional<Basis>;
  if (curve.ifc_type.kind() == Kind::IfcGradientCurve) {
    auto parsed = placement::sampled(alignment_cache::parsed(curve, decoder));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!*parsed || !(**parsed)->curve()) return Out{};
    const AlignmentCurve& alignment = *(**parsed)->curve();
    // DistanceAlong on a gradient curve is a horizontal station, as sectioned solids read it.
    const double station = std::min(std::max(s, 0.0), alignment.end_station());
    // The evaluated frame is passed on only if finite, since local_frame would otherwise carry a
    // NaN into the matrix.
    const AlignmentFrame frame = alignment.evaluate(station);
    if (!finite_point(frame.position) || !finite_point(frame.tangent)) return Out{};
    return Out(Basis{frame.position, frame.tangent});
  }
  auto sampled_curve = placement::sampled(alignment_cache::sampled(curve, decoder));
  if (!sampled_curve) return std::unexpected(std::move(sampled_curve.error()));
  if (!*sampled_curve) return Out{};
  const alignment_cache::SampledCurve& sample = ***sampled_curve;
  const std::vector<Point3>& p = sample.points;
  if (p.size() < 2 || !sample.admitted) return Out{};
  Point3 point;
  Vector3 tangent;
  if (s <= 0.0) {
    point = p[0];
    tangent = p[1] - p[0];
  } else {
    // The first segment (of at least 1e-12) whose running end reaches s.
    const auto reach = std::lower_bound(sample.ends.begin(), sample.ends.end(), s);
    if (reach != sample.ends.end()) {
      // Index k counts the kept segments, while segment[k] gives the index of the segment's first
      // point, so the two may differ. With ends {2, 5} and s = 3, k is 1, start is 2, the segment
      // length is 3 and t is 1/3. At s = 2 exactly, k is 0 and t is 1, so a vertex takes the
      // tangent of the segment that ends there.
      const std::size_t k = static_cast<std::size_t>(reach - sample.ends.begin());
      const std::size_t i = sample.segment[k];
      const double start = k == 0 ? 0.0 : sample.ends[k - 1];
      const Vector3 v = p[i + 1] - p[i];
      const double len = v.norm();
      // The clamp absorbs rounding between the stored running ends and the length recomputed here.
      const double t = std::clamp((s - start) / len, 0.0, 1.0);
      point = p[i] + v * t;
      tangent = v / len;
    } else {
      // Past the last running end the result stays at the final point, with the direction of the
      // last chord.
      point = p.back();
      tangent = p.back() - p[p.size() - 2];
    }
  }
  const double len = tangent.norm();
  // At the ends the chord is raw and may have no length; +X then stands in, so that no division by
  // zero occurs.
  tangent = len > 1e-12 ? tangent / len : Vector3{1.0, 0.0, 0.0};
  return Out(Basis{point, tangent});
}

// The Cartesian position, if given, decides the frame alone and the curve is not read. Otherwise
// the placement, its relative placement, the location and the basis curve are resolved in turn,
// and each refusal names the entity whose attribute could not be used.
PlacementResult<Matrix4> local_frame(const core::DecodedEntity& placement, core::EntityDecoder& decoder) {
  const Layout layout = layout_of(decoder);
  // 1. A Cartesian position places the object alone.
  if (layout.cartesian_position) {
    auto c = decoder.resolve_optional(placement, *layout.cartesian_position);
    if (!c) return std::unexpected(PlacementError(std::move(c.error())));
    if (*c) {
      auto axes = Axis2Placement::read_3d(**c, decoder);
      if (!axes) return std::unexpected(std::move(axes.error()));
      return axes->matrix();
    }
  }
  // 2-6. RelativePlacement, its Location and the distances along the curve.
  constexpr std::string_view kUnresolvable = "a resolvable CartesianPosition or RelativePlacement";
  if (!layout.relative_placement) return std::unexpected(missing(decoder, placement.id, kUnresolvable));
  auto relative = decoder.resolve_optional(placement, *layout.relative_placement);
  if (!relative) return std::unexpected(PlacementError(std::move(relative.error())));
  if (!*relative) return std::unexpected(missing(decoder, placement.id, kUnresolvable));
  const core::DecodedEntity& rp = **relative;
  if (rp.ifc_type.kind() != Kind::IfcAxis2PlacementLinear) {
    return std::unexpected(placement::unsupported(decoder, rp.id, rp.ifc_type));
  }
  auto location = decoder.resolve_optional(rp, 0);
  if (!location) return std::unexpected(PlacementError(std::move(location.error())));
  if (!*location) return std::unexpected(missing(decoder, rp.id, "Location"));
  const core::DecodedEntity& loc = **location;
  if (loc.ifc_type.kind() != Kind::IfcPointByDistanceExpression) {
    return std::unexpected(placement::unsupported(decoder, loc.id, loc.ifc_type));
  }
  // The distance is required, unlike the three offsets below, which read as 0 when absent.
  const auto along = loc.get_float(0);
  if (!along || !std::isfinite(*along)) return std::unexpected(missing(decoder, loc.id, "a readable DistanceAlong"));
  const auto [lateral_ok, lateral] = optional_offset(loc, 1);
  if (!lateral_ok) return std::unexpected(missing(decoder, loc.id, "a readable OffsetLateral"));
  const auto [vertical_ok, vertical] = optional_offset(loc, 2);
  if (!vertical_ok) return std::unexpected(missing(decoder, loc.id, "a readable OffsetVertical"));
  const auto [longitudinal_ok, longitudinal] = optional_offset(loc, 3);
  if (!longitudinal_ok) return std::unexpected(missing(decoder, loc.id, "a readable OffsetLongitudinal"));
  auto basis_curve = decoder.resolve_optional(loc, 4);
  if (!basis_curve) return std::unexpected(PlacementError(std::move(basis_curve.error())));
  if (!*basis_curve) return std::unexpected(missing(decoder, loc.id, "BasisCurve"));

  // 7-8. The point on the curve and its local basis: tangent, left, and up tilted with the grade.
  auto basis = sample_basis(**basis_curve, decoder, *along);
  if (!basis) return std::unexpected(std::move(basis.error()));
  if (!*basis) return std::unexpected(missing(decoder, placement.id, kUnresolvable));
  const Vector3 T = (*basis)->tangent;
  const Vector3 k{0.0, 0.0, 1.0};
  Vector3 t{1.0, 0.0, 0.0};
  Vector3 L{0.0, 1.0, 0.0};
  Vector3 V{0.0, 0.0, 1.0};
  // The tangent needs a horizontal part, because k x t vanishes for a vertical one; the default
  // world axes then stay in place. For T = (0.8, 0, 0.6), L is (0, 1, 0) and V is (-0.6, 0, 0.8),
  // so a vertical offset of 10 moves the origin by (-6, 0, 8).
  if ((T - k * T.dot(k)).norm() > 1e-9) {
    t = T / T.norm();
    const Vector3 l = k.cross(t);
    L = l / l.norm();
    const Vector3 v = t.cross(L);
    V = v / v.norm();
  }
  // 9-10. The placement's own orientation within that basis.
  auto axis = read_linear_direction(rp, 1, decoder);
  if (!axis) return std::unexpected(std::move(axis.error()));
  auto ref = read_linear_direction(rp, 2, decoder);
  if (!ref) return std::unexpected(std::move(ref.error()));
  // Without a direction of its own the placement takes over the curve basis unchanged.
  Vector3 X = t;
  Vector3 Y = L;
  Vector3 Z = V;
  if (*axis || *ref) {
    const auto axes = axis_projection::linear_placement_axes(t, L, V, *axis, *ref);
    if (!axes) return std::unexpected(missing(decoder, rp.id, "a usable linear orientation"));
    std::tie(X, Y, Z) = *axes;
  }
  // 11-12. Offsets always follow the curve's own basis.
  const Point3 origin = (*basis)->point + t * longitudinal + L * lateral + V * vertical;
  // The columns may be turned by the placement's own directions, but the origin was computed from
  // t, L and V, so a rotation does not move the point.
  return Matrix4::from_columns(X, Y, Z, origin);
}

}  // namespace korvo::geometry::placement::linear
