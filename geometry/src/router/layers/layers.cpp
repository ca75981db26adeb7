/*
 * Cuts an element's mesh into pieces by material layer. admit_frame fetches the placement and
 * scales its translation, execute_planes turns it and the thicknesses into the planes between
 * layers, and slice_mesh_into_layers clips the mesh plane by plane. The first two steps can end in
 * a skip reason instead. Plane evaluation sums thicknesses without scaling them, so it needs them
 * already scaled, as merge_thin_layers returns them. Outcomes collect in the router's state until
 * they are taken.
 */
#include "router/layers/layers.hpp"

#include <cmath>
#include <queue>

#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/csg/clipping.hpp"
#include "korvo/geometry/placement.hpp"
#include "korvo/geometry/router/router.hpp"
#include "korvo/geometry/representation.hpp"
#include "router/state.hpp"

namespace korvo::geometry::router::layers {

namespace {

using core::IfcType;
using Kind = core::IfcType::Kind;

bool is_boolean_result(const IfcType& t) {
  return t.kind() == Kind::IfcBooleanResult || t.kind() == Kind::IfcBooleanClippingResult;
}

}  // namespace

// Follows the first operand of nested booleans down to a solid and judges that solid alone.
// Face-based kinds have no position of their own and pass; swept solids pass when their position
// does not rotate. Other kinds, and references that cannot be read, answer false.
bool item_has_identity_position(const core::DecodedEntity& start, core::EntityDecoder& decoder) {
  core::DecodedEntity item = start;
  core::IdHashSet met;
  while (is_boolean_result(item.ifc_type)) {
    // A record met twice means that the operands form a loop, which would otherwise keep this walk
    // going forever.
    if (!met.insert(item.id).second) return false;
    const core::AttributeValue* first = item.get(1);
    const auto ref = first ? first->as_entity_ref() : std::nullopt;
    if (!ref) return false;
    auto next = decoder.decode_by_id(*ref);
    if (!next) return false;
    item = std::move(*next);
  }
  switch (item.ifc_type.kind()) {
    case Kind::IfcAdvancedBrep:
    case Kind::IfcAdvancedBrepWithVoids:
    case Kind::IfcFacetedBrep:
    case Kind::IfcFacetedBrepWithVoids:
    case Kind::IfcPolygonalFaceSet:
    case Kind::IfcTriangulatedFaceSet:
    case Kind::IfcFaceBasedSurfaceModel:
    case Kind::IfcShellBasedSurfaceModel:
    case Kind::IfcTriangulatedIrregularNetwork:
      return true;
    case Kind::IfcExtrudedAreaSolid:
    case Kind::IfcFixedReferenceSweptAreaSolid:
    case Kind::IfcRevolvedAreaSolid:
    case Kind::IfcSurfaceCurveSweptAreaSolid: {
      const core::AttributeValue* position = item.get(1);
      // A position left out means no rotation.
      if (position == nullptr || position->is_null() || position->is_derived()) return true;
      const auto ref = position->as_entity_ref();
      if (!ref) return false;
      auto entity = decoder.decode_by_id(*ref);
      if (!entity) return false;
      auto placement = Axis2Placement::read_3d(*entity, decoder);
      if (!placement) return false;
      const Matrix4 m = placement->matrix();
      for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t r = 0; r < 3; ++r) {
          const double expected = r == c ? 1.0 : 0.0;
          // Only the 3 by 3 rotation part is compared, so a solid that is merely shifted still
          // passes. Writing the test as a negated <= makes NaN fail too.
          if (!(std::abs(m(r, c) - expected) <= 1e-9)) return false;
        }
      }
      return true;
    }
    default:
      return false;
  }
}

// The first admitted body representation decides: it must hold exactly one item, and later
// representations are not looked at. Whatever cannot be read answers false.
bool element_is_single_unrotated_item(const core::DecodedEntity& element, core::EntityDecoder& decoder) {
  auto shape = representation::product_shape_with_type_check(element, decoder, true);
  if (!shape || !*shape) return false;
  for (const core::DecodedEntity& rep : (*shape)->representations) {
    if (!representation::admits(representation::Select::Body, element, rep, false)) continue;
    const core::AttributeValue* items = rep.get(3);
    const auto* list = items ? items->as_list() : nullptr;
    if (list == nullptr || list->size() != 1) return false;
    const auto ref = (*list)[0].as_entity_ref();
    if (!ref) return false;
    auto item = decoder.decode_by_id(*ref);
    if (!item) return false;
    return item_has_identity_position(*item, decoder);
  }
  return false;
}

// Scales the thicknesses, then folds each thin layer into a neighbour, thinnest first. The
// receiving layer keeps its material and the total thickness is preserved. If only the middle of
// 5, 1, 8 is thin, it joins the 8 as the thicker neighbour and leaves 5, 9. A last remaining layer
// stays even when thin.
std::vector<Layer> merge_thin_layers(std::span<const Layer> input, double unit_scale) {
  std::vector<Layer> layers(input.begin(), input.end());
  for (Layer& layer : layers) layer.thickness *= unit_scale;
  const std::size_t n = layers.size();
  if (n <= 1) return layers;

  // A linked list over the layers in set order, and a heap of the thin ones by (thickness, order).
  // A layer that grows is pushed again; entries whose thickness is out of date are skipped.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> prev(n);
  std::vector<std::size_t> next(n);
  std::vector<bool> removed(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    prev[i] = i == 0 ? kNone : i - 1;
    next[i] = i + 1 == n ? kNone : i + 1;
  }
  using Entry = std::pair<double, std::size_t>;
  // std::greater puts the smallest entry on top; equal thicknesses are taken in set order.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> thin;
  for (std::size_t i = 0; i < n; ++i) {
    if (layers[i].thickness < kThinLayer) thin.emplace(layers[i].thickness, i);
  }
  std::size_t left = n;
  while (left > 1 && !thin.empty()) {
    const auto [thickness, i] = thin.top();
    thin.pop();
    if (removed[i] || thickness != layers[i].thickness) continue;
    std::size_t into = kNone;
    if (prev[i] == kNone) {
      into = next[i];
    } else if (next[i] == kNone) {
      into = prev[i];
    } else {
      // Between equally thick neighbours the previous one receives the layer.
      into = layers[next[i]].thickness > layers[prev[i]].thickness ? next[i] : prev[i];
    }
    layers[into].thickness += layers[i].thickness;
    // The receiver may still be thin after growing. Its old entry no longer matches its thickness,
    // so it needs a new one to be considered again.
    if (layers[into].thickness < kThinLayer) thin.emplace(layers[into].thickness, into);
    removed[i] = true;
    if (prev[i] != kNone) next[prev[i]] = next[i];
    if (next[i] != kNone) prev[next[i]] = prev[i];
    --left;
  }
  std::vector<Layer> out;
  out.reserve(left);
  for (std::size_t i = 0; i < n; ++i) {
    if (!removed[i]) out.push_back(layers[i]);
  }
  return out;
}

// Gives one plane for each boundary between layers, so n layers yield n - 1 planes and fewer than
// two yield an empty list. No value means that the layer direction could not be turned into a
// normal.
std::optional<std::vector<LayerPlane>> evaluate_planes(const LayerFrame& frame, std::span<const Layer> layers,
                                                       std::uint8_t direction, const Vec3d& mesh_origin, double sense,
                                                       double offset) {
  const Vector3 d = direction == 0 ? Vector3{1, 0, 0} : direction == 1 ? Vector3{0, 1, 0} : Vector3{0, 0, 1};
  const Vector3 u = frame.placement.transform_vector(d);
  const double length = u.norm();
  // Catches an axis that the placement collapses to almost nothing, and through the negation a NaN
  // length as well.
  if (!(length > 1e-12)) return std::nullopt;
  Vector3 n = (u * sense) / length;
  // The second division removes any size that `sense` brought in, so only its sign affects the
  // normal.
  n = n / n.norm();
  const double o = offset * frame.unit_scale;
  std::vector<LayerPlane> planes;
  if (layers.size() < 2) return planes;
  planes.reserve(layers.size() - 1);
  double h = 0.0;
  for (std::size_t i = 0; i + 1 < layers.size(); ++i) {
    h += layers[i].thickness;
    // Thicknesses add up along the sense and the offset shifts the start. With 0.1, 0.2 and 0.05,
    // a sense of -1 and a scaled offset of 0.3, the planes lie at 0.2 and 0; the last layer adds
    // none.
    const double t = sense * h + o;
    const Vector3 p = d * t;
    Vector3 placed = frame.placement.transform_point(p);
    const double w = ((frame.placement.m[3] * p.x + frame.placement.m[7] * p.y) + frame.placement.m[11] * p.z) +
                     frame.placement.m[15];
    // For an affine placement w is 1 and this changes nothing. A zero w is passed over to avoid
    // dividing by zero.
    if (w != 0.0) placed = placed / w;
    // Mesh positions are relative to the world offset and the mesh's own origin, so both are taken
    // off to bring the point into the coordinates that are clipped.
    const Vector3 point = placed - frame.rtc_offset - Vector3{mesh_origin[0], mesh_origin[1], mesh_origin[2]};
    planes.push_back(LayerPlane{point, n});
  }
  return planes;
}

std::variant<ReadyLayerSlice, LayerSkip> execute_planes(ReadyLayerPlanes ready) {
  const auto& request = ready.request;
  // The planes are computed while the request still owns its mesh and layers; both are moved out
  // only in the final return.
  auto planes = evaluate_planes(ready.frame, request.layers.layers, request.layers.usage.direction,
                                request.mesh.origin, request.layers.usage.sense, request.layers.usage.offset);
  if (!planes) return LayerSkip::PlacementUnresolved;
  if (planes->empty()) return LayerSkip::NoInterfacePlanes;
  return ReadyLayerSlice{std::move(ready.request.mesh), std::move(ready.request.layers.layers), std::move(*planes)};
}

}  // namespace korvo::geometry::router::layers

namespace korvo::geometry::router::layers {

std::variant<ReadyLayerPlanes, LayerSkip> admit_frame(program::LayerPlaneRequest request,
                                                      const core::DecodedEntity& element, core::EntityDecoder& decoder,
                                                      GeometryRouter& router) {
  auto placement = router.get_placement_transform_from_element(element, decoder);
  if (!placement) return LayerSkip::PlacementUnresolved;
  const double scale = router.unit_scale();
  Matrix4 matrix = *placement;
  // Entries 12 to 14 are the translation. They are in file units, so 2500 at a scale of 0.001
  // becomes 2.5, while the rotation has no unit and is left alone.
  matrix.m[12] *= scale;
  matrix.m[13] *= scale;
  matrix.m[14] *= scale;
  const Vec3d offset = router.world_frame().offset;
  return ReadyLayerPlanes{LayerFrame{matrix, scale, Vector3{offset[0], offset[1], offset[2]}}, std::move(request)};
}

// Planes must be in layer order, because each cut works on what the earlier cuts left over. The
// input mesh is cloned and stays unchanged.
SubMeshCollection slice_mesh_into_layers(const Mesh& mesh, std::span<const Layer> layers,
                                         std::span<const LayerPlane> planes) {
  csg::ClippingProcessor clipper(1.0);
  clipper.set_epsilon(1e-6);
  SubMeshCollection out;
  out.id_kind = SubMeshCollection::kMaterialIds;
  Mesh remainder = mesh.clone();
  // Plane clips answer positions relative to the input's origin and leave the origin behind.
  const auto clip = [&](const Mesh& input, const Vector3& point, const Vector3& normal) {
    Mesh piece = clipper.clip_mesh(input, csg::Plane{{point.x, point.y, point.z}, {normal.x, normal.y, normal.z}});
    piece.origin = input.origin;
    return piece;
  };
  for (std::size_t i = 0; i < layers.size(); ++i) {
    Mesh piece;
    if (i < planes.size() && i + 1 != layers.size()) {
      // The piece and the rest are cut from the same remainder by the same plane with opposite
      // normals, so they meet at the cut. The remainder may be replaced only after both clips.
      Vector3 reversed = -planes[i].normal;
      reversed = reversed / reversed.norm();
      piece = clip(remainder, planes[i].point, reversed);
      Mesh rest = clip(remainder, planes[i].point, planes[i].normal);
      remainder = std::move(rest);
    } else {
      // The last layer, or one without a plane, takes all that is left without a cut. Layers after
      // it find an empty remainder and add nothing.
      piece = std::move(remainder);
      remainder = Mesh{};
      remainder.origin = mesh.origin;
    }
    // Empty pieces are dropped, so the collection can hold fewer entries than there are layers.
    if (piece.vertex_count() > 0) out.add(layers[i].material, std::move(piece));
  }
  (void)clipper.take_failures();
  return out;
}

// Entries are appended, so an element can appear more than once. Outcomes are handed out as string
// views, so the label's text must outlive them, as a literal does.
void record_outcome(GeometryRouter& router, std::uint32_t element_id, std::string_view label) {
  router.state().layer_outcomes.emplace_back(element_id, label);
}

// Hands over the list and leaves an empty one, so a second call returns only what was recorded in
// between.
std::vector<std::pair<std::uint32_t, std::string_view>> take_outcomes(GeometryRouter& router) {
  return std::exchange(router.state().layer_outcomes, {});
}

}  // namespace korvo::geometry::router::layers

namespace korvo::geometry::program {

std::vector<std::pair<std::uint32_t, std::string_view>> take_layer_outcomes(GeometryRouter& router) {
  return router::layers::take_outcomes(router);
}

}  // namespace korvo::geometry::program
