/*
 * Reads solids that are extruded rectangles as oriented boxes with unit axes, a centre and half
 * lengths, taken from the entity attributes without meshing. A product's placement and body items
 * go to rect_param_from_item, which reads the profile as a Rect2d, sends its directions through
 * the combined matrix and converts the result from file units to the router's scaled and offset
 * frame. share_frame and reconcile then test finished boxes against a host's axes and against mesh
 * volumes, and hand the list back unchanged or give no answer.
 */
#include "router/voids/probe/rectangular.hpp"

#include <cmath>

#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/placement.hpp"
#include "korvo/geometry/representation.hpp"
#include "korvo/geometry/router/router.hpp"
#include "korvo/geometry/solid_unwrap.hpp"
#include "router/voids/geom/frame_rotate.hpp"
#include "router/voids/vec.hpp"

namespace korvo::geometry::router::voids::probe {

using core::DecodedEntity;
using core::EntityDecoder;
using core::IfcType;

namespace {

bool absent(const core::AttributeValue* v) { return v == nullptr || v->is_null() || v->is_derived(); }

}  // namespace

// Gives the same empty result for an attribute that is no reference and for a reference that
// cannot be decoded. A caller that must tell an omitted attribute from a broken one has to test it
// first, as solid_position does.
std::optional<DecodedEntity> decode_ref(const DecodedEntity& e, std::size_t i, EntityDecoder& decoder) {
  const core::AttributeValue* v = e.get(i);
  const auto id = v != nullptr ? v->as_entity_ref() : std::nullopt;
  if (!id) return std::nullopt;
  auto entity = decoder.decode_by_id(*id);
  if (!entity) return std::nullopt;
  return std::move(*entity);
}

std::optional<Matrix4> product_placement(GeometryRouter& router, const DecodedEntity& product,
                                         EntityDecoder& decoder) {
  auto placement = router.placement_in_frame(product, decoder);
  if (!placement) return std::nullopt;
  // An error has already returned above; a product that merely has no placement gets the identity.
  return placement->value_or(Matrix4::identity());
}

std::optional<Matrix4> solid_position(const DecodedEntity& solid, EntityDecoder& decoder) {
  // An omitted position means the identity, whereas one that is present but unreadable makes the
  // function fail.
  if (absent(solid.get(1))) return Matrix4::identity();
  auto entity = decode_ref(solid, 1, decoder);
  if (!entity) return std::nullopt;
  auto read = Axis2Placement::read_3d(*entity, decoder);
  if (!read) return std::nullopt;
  return read->matrix();
}

std::optional<std::vector<DecodedEntity>> body_representation_items(const DecodedEntity& product,
                                                                    EntityDecoder& decoder) {
  auto shape = representation::product_shape_with_type_check(product, decoder, true);
  if (!shape || !*shape) return std::nullopt;
  const auto& reps = (*shape)->representations;
  // Worked out over the whole list before the loop, because the choice for each representation
  // depends on whether any of them is a direct body.
  const bool has_body = representation::has_direct_body(product, reps);
  std::vector<DecodedEntity> items;
  for (const DecodedEntity& rep : reps) {
    if (!representation::admits(representation::Select::Meshed, product, rep, has_body)) continue;
    if (rep.ifc_type != IfcType::IfcShapeRepresentation) continue;
    const auto type = representation::effective_element_rep_type(product, rep);
    if (!type || !representation::is_body_representation(*type)) continue;
    auto rep_items = representation::rep_items(rep, decoder);
    // Unreadable items skip this representation only; the others still count.
    if (!rep_items) continue;
    items.insert(items.end(), std::make_move_iterator(rep_items->begin()), std::make_move_iterator(rep_items->end()));
  }
  // On success the list has at least one item, so callers may compare its size with 1 and take the
  // front.
  if (items.empty()) return std::nullopt;
  return items;
}

namespace rectangular {

using namespace vec;

std::optional<std::pair<Vector2, Vector2>> rect_profile_position(const DecodedEntity& profile,
                                                                 EntityDecoder& decoder) {
  if (profile.size() < 3 || profile.get(2)->is_null()) return std::pair{Vector2{0.0, 0.0}, Vector2{1.0, 0.0}};
  auto placement = decode_ref(profile, 2, decoder);
  if (!placement || placement->ifc_type != IfcType::IfcAxis2Placement2D) return std::nullopt;
  auto read = Axis2Placement::read_2d(*placement, decoder);
  if (!read) return std::nullopt;
  Vector2 x{1.0, 0.0};
  if (read->ref_direction) {
    const double l = std::hypot(read->ref_direction->x, read->ref_direction->y);
    // A reference direction too short to normalise leaves the default x axis. Otherwise (3, 4) has
    // l = 5 and becomes (0.6, 0.8).
    if (l > 1e-12) x = {read->ref_direction->x / l, read->ref_direction->y / l};
  }
  return std::pair{Vector2{read->location.x, read->location.y}, x};
}

std::optional<Rect2d> read_rect_profile_2d(const DecodedEntity& profile, EntityDecoder& decoder) {
  if (profile.ifc_type == IfcType::IfcRectangleProfileDef) {
    const auto x = profile.get_float(3);
    const auto y = profile.get_float(4);
    if (!x || !y) return std::nullopt;
    const auto position = rect_profile_position(profile, decoder);
    if (!position) return std::nullopt;
    return Rect2d{position->first, position->second, *x, *y};
  }
  if (profile.ifc_type != IfcType::IfcArbitraryClosedProfileDef || profile.size() <= 2) return std::nullopt;
  auto curve = decode_ref(profile, 2, decoder);
  if (!curve || curve->ifc_type != IfcType::IfcPolyline || curve->size() < 1) return std::nullopt;
  auto points = decoder.resolve_ref_list(*curve->get(0));
  if (!points) return std::nullopt;
  std::vector<Vector2> p;
  p.reserve(points->size());
  for (const DecodedEntity& point : *points) {
    const core::AttributeValue* coords = point.get(0);
    const auto* list = coords != nullptr ? coords->as_list() : nullptr;
    if (list == nullptr || list->size() < 2) return std::nullopt;
    const auto x = (*list)[0].as_float();
    const auto y = (*list)[1].as_float();
    if (!x || !y) return std::nullopt;
    p.push_back({*x, *y});
  }
  if (p.size() < 2) return std::nullopt;
  // A polyline may close by repeating its first point, so five points with equal ends become the
  // four corners required below.
  if (std::fabs(p.front().x - p.back().x) < 1e-9 && std::fabs(p.front().y - p.back().y) < 1e-9) p.pop_back();
  if (p.size() != 4) return std::nullopt;
  const Vector2 e0 = p[1] - p[0], e1 = p[2] - p[1], e2 = p[3] - p[2];
  const double l0 = std::hypot(e0.x, e0.y), l1 = std::hypot(e1.x, e1.y), l2 = std::hypot(e2.x, e2.y);
  // Both lengths are divisors further on, so edges of almost no length are refused here.
  if (!(l0 > 1e-9) || !(l1 > 1e-9)) return std::nullopt;
  // This is the cosine of the angle between the first two edges; 0.01 allows about 0.57 degrees
  // away from a right angle.
  if (!(std::fabs(e0.x * e1.x + e0.y * e1.y) / (l0 * l1) <= 0.01)) return std::nullopt;
  if (!(std::fabs(l2 - l0) <= 0.01 * l0 + 1e-6)) return std::nullopt;
  const Vector2 centre{(p[0].x + p[1].x + p[2].x + p[3].x) / 4.0, (p[0].y + p[1].y + p[2].y + p[3].y) / 4.0};
  // The x direction follows the first edge, so x_dim is that edge's length and y_dim the second's.
  // Corners (0,0), (4,0), (4,2), (0,2) give centre (2,1), direction (1,0) and sizes 4 and 2.
  return Rect2d{centre, {e0.x / l0, e0.y / l0}, l0, l1};
}

std::optional<RectParam> rect_param_from_item(const GeometryRouter& router, const DecodedEntity& item,
                                              const Matrix4& placement, EntityDecoder& decoder) {
  std::optional<Matrix4> mapping = Matrix4::identity();
  auto unwrapped = representation::unwrap_solid(item, mapping, false, false, decoder);
  if (!unwrapped || !*unwrapped || !(*unwrapped)->transform) return std::nullopt;
  const DecodedEntity& solid = (*unwrapped)->solid;
  auto profile = decode_ref(solid, 0, decoder);
  if (!profile) return std::nullopt;
  const auto rect = read_rect_profile_2d(*profile, decoder);
  if (!rect) return std::nullopt;
  const auto depth = solid.get_float(3);
  if (!depth) return std::nullopt;
  for (double v : {rect->x_dim, rect->y_dim, *depth})
    if (!std::isfinite(v) || !(v > 0.0)) return std::nullopt;
  const auto position = solid_position(solid, decoder);
  if (!position) return std::nullopt;
  if (solid.size() <= 2) return std::nullopt;
  auto direction_entity = decode_ref(solid, 2, decoder);
  const auto stored = direction_entity ? decoder.direction3_of(*direction_entity) : std::nullopt;
  if (!stored) return std::nullopt;
  const Vec3d d{(*stored)[0], (*stored)[1], (*stored)[2]};
  const double dl = norm(d);
  if (!(dl > 1e-12)) return std::nullopt;
  // Made unit length so that the depth alone sets how far the extrusion goes, and the length of
  // the mapped axis below is purely the matrix's scale.
  const Vec3d du = scale(d, 1.0 / dl);
  const Matrix4 m = placement * *(*unwrapped)->transform * *position;
  const auto turn = [&](const Vec3d& v) {
    const Vector3 t = m.transform_vector({v[0], v[1], v[2]});
    return Vec3d{t.x, t.y, t.z};
  };
  // The second axis is the first turned by 90 degrees in the profile plane: (0.6, 0.8) gives
  // (-0.8, 0.6).
  std::array<Vec3d, 3> axes{turn({rect->x_dir.x, rect->x_dir.y, 0.0}), turn({-rect->x_dir.y, rect->x_dir.x, 0.0}),
                            turn(du)};
  std::array<double, 3> lengths{};
  for (std::size_t i = 0; i < 3; ++i) {
    // The length before normalising is the scale the matrix applies along this axis; it is kept
    // because the half sizes need it.
    lengths[i] = norm(axes[i]);
    if (!(lengths[i] > 1e-9)) return std::nullopt;
    axes[i] = scale(axes[i], 1.0 / lengths[i]);
  }
  // A slanted extrusion or a shearing matrix does not give a box. Direction (0, 1, 1) under a
  // plain rotation has a dot product of about 0.707 with one profile axis and is refused.
  if (!(std::fabs(dot(axes[0], axes[1])) <= 1e-6) || !(std::fabs(dot(axes[0], axes[2])) <= 1e-6) ||
      !(std::fabs(dot(axes[1], axes[2])) <= 1e-6))
    return std::nullopt;
  // Rounding in a pure rotation would otherwise leak into the half sizes.
  for (double& l : lengths)
    if (std::fabs(l - 1.0) < 1e-9) l = 1.0;
  const double h = *depth / 2.0;
  // The box centre lies half the depth along the extrusion from the rectangle's centre: depth 3
  // along (0, 0, -1) puts it at z = -1.5 in the solid's coordinates.
  const Point3 c = m.transform_point({rect->centre.x + h * du[0], rect->centre.y + h * du[1], h * du[2]});
  const double unit = router.unit_scale();
  const Vec3d offset = router.world_frame().offset;
  RectParam out;
  out.axes = axes;
  // The offset is subtracted after scaling, so it must be in scaled units. It shifts the centre
  // only, never the half sizes.
  out.centre = {c.x * unit - offset[0], c.y * unit - offset[1], c.z * unit - offset[2]};
  out.half = {rect->x_dim / 2.0 * lengths[0] * unit, rect->y_dim / 2.0 * lengths[1] * unit, h * lengths[2] * unit};
  // Finite inputs can still overflow, or a half size shrink to zero, in the products above, so the
  // results are checked again.
  for (double v : out.centre)
    if (!std::isfinite(v)) return std::nullopt;
  for (double v : out.half)
    if (!std::isfinite(v) || !(v > 0.0)) return std::nullopt;
  return out;
}

std::optional<RectParam> parametric_rect_probe(GeometryRouter& router, const DecodedEntity& product,
                                               EntityDecoder& decoder) {
  const auto placement = product_placement(router, product, decoder);
  if (!placement) return std::nullopt;
  const auto items = body_representation_items(product, decoder);
  if (!items || items->size() != 1) return std::nullopt;
  return rect_param_from_item(router, items->front(), *placement, decoder);
}

std::optional<std::vector<RectParam>> parametric_rect_probe_all(GeometryRouter& router, const DecodedEntity& product,
                                                                EntityDecoder& decoder) {
  const auto placement = product_placement(router, product, decoder);
  if (!placement) return std::nullopt;
  const auto items = body_representation_items(product, decoder);
  if (!items) return std::nullopt;
  std::vector<RectParam> out;
  out.reserve(items->size());
  for (const DecodedEntity& item : *items) {
    auto param = rect_param_from_item(router, item, *placement, decoder);
    // All or nothing: a partial list would pass for the full set of the product's boxes.
    if (!param) return std::nullopt;
    out.push_back(*param);
  }
  return out;
}

// Row i of m holds box axis i measured along the three host axes. A quarter turn about a shared z
// gives rows (0,1,0), (-1,0,0), (0,0,1), which is a signed permutation; a 45 degree turn gives
// entries near 0.707 and is not. One box that does not fit rejects the list, and an empty list
// passes.
std::optional<std::vector<RectParam>> share_frame(const std::array<Vec3d, 3>& host_axes,
                                                  std::vector<RectParam> boxes) {
  for (const RectParam& b : boxes) {
    std::array<Vec3d, 3> m{};
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) m[i][j] = dot(b.axes[i], host_axes[j]);
    if (!geom::frame_rotate::signed_permutation_map(m, 0.001)) return std::nullopt;
  }
  return boxes;
}

std::optional<std::vector<RectParam>> reconcile(std::vector<RectParam> boxes, const std::vector<Mesh>& meshes) {
  if (meshes.empty() || boxes.empty()) return std::nullopt;
  double mesh_volume = 0.0;
  for (const Mesh& m : meshes) {
    // The volume is taken about the middle of the mesh's own bounds, which keeps the terms small
    // when the mesh lies far from the origin.
    Vec3d centre{0.0, 0.0, 0.0};
    if (!m.positions.empty()) {
      const auto [lo, hi] = m.bounds();
      for (std::size_t a = 0; a < 3; ++a)
        centre[a] = (static_cast<double>(lo[a]) + static_cast<double>(hi[a])) * 0.5;
    }
    // The absolute value is taken per mesh, so meshes of opposite winding add up instead of
    // cancelling.
    mesh_volume += std::fabs(mesh_check::signed_volume_about(m, centre));
  }
  // Rejects a total near zero, or NaN, before it becomes the divisor.
  if (!(mesh_volume >= 1e-9)) return std::nullopt;
  double box_volume = 0.0;
  // Half sizes give the factor 2 x 2 x 2 = 8: halves of 2, 1 and 0.5 make a volume of 8.
  for (const RectParam& b : boxes) box_volume += 8.0 * b.half[0] * b.half[1] * b.half[2];
  const double ratio = box_volume / mesh_volume;
  // Totals are compared, not single pairs of box and mesh. Boxes of 8 against meshes of 8.1 give
  // 0.988 and pass; against 7.5 they give 1.067 and fail.
  if (!(ratio >= 0.97 && ratio < 1.03)) return std::nullopt;
  return boxes;
}

}  // namespace rectangular
}  // namespace korvo::geometry::router::voids::probe
