// Relative-to-centre offset detection: where a model's products lie (sampled once per file, before
// the product jobs), and the per-item probes that tell whether an item's own coordinates are far
// from the origin, so that it can be meshed relative to an offset in its element's frame.
#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/model_bounds.hpp"
#include "korvo/core/schema_helpers.hpp"
#include "korvo/core/step_record.hpp"
#include "korvo/geometry/representation.hpp"
#include "korvo/geometry/representation_walk.hpp"
#include "korvo/geometry/router/router.hpp"
#include "processors/surface.hpp"
#include "router/decode_util.hpp"
#include "router/mapped.hpp"

namespace korvo::geometry {

namespace {

using core::DecodedEntity;
using core::EntityDecoder;
using Kind = core::IfcType::Kind;

// Limits the accepted samples, not the records read; products that give no sample do not use it
// up.
constexpr std::size_t kMaxSamples = 50;

// Takes metres. One axis beyond the limit is enough, and exactly 1000 is still near. NaN compares
// false and would count as near, so the sampling code checks for finite values separately.
bool is_far(const Vec3d& v) noexcept {
  return std::abs(v[0]) > 1000.0 || std::abs(v[1]) > 1000.0 || std::abs(v[2]) > 1000.0;
}
bool all_finite(const Vec3d& v) noexcept { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }
Vec3d scaled(const Vec3d& v, double s) noexcept { return {v[0] * s, v[1] * s, v[2] * s}; }

// A decoded entity by reference attribute; none when it is no reference or does not decode.
std::optional<DecodedEntity> referenced(const DecodedEntity& entity, std::size_t index, EntityDecoder& decoder) {
  // Handles both a missing attribute and one that is not a reference as "none", so callers need no
  // size check of their own.
  const core::AttributeValue* value = entity.get(index);
  if (value == nullptr) return std::nullopt;
  const auto id = value->as_entity_ref();
  if (!id) return std::nullopt;
  auto decoded = decoder.decode_by_id(*id);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// The first element of attribute `index` when it is a non-empty list whose first element is a
// reference.
std::optional<std::uint32_t> first_listed_ref(const DecodedEntity& entity, std::size_t index) {
  const core::AttributeValue* value = entity.get(index);
  if (value == nullptr) return std::nullopt;
  const auto* list = value->as_list();
  if (list == nullptr || list->empty()) return std::nullopt;
  return list->front().as_entity_ref();
}

std::optional<Vec3d> to_vec(const std::optional<std::array<double, 3>>& p) {
  if (!p) return std::nullopt;
  return Vec3d{(*p)[0], (*p)[1], (*p)[2]};
}

// The coordinates of an IFCCARTESIANPOINT read from its record text.
std::optional<Vec3d> raw_cartesian_point(EntityDecoder& decoder, std::uint32_t id) {
  const auto text = decode_util::record_text(decoder, id);
  if (!text) return std::nullopt;
  const auto record = core::StepRecord::parse(*text);
  // The keyword test lets callers pass any item id: something other than a cartesian point gives
  // none, and they go on to decode it.
  if (!record || !record->keyword_is("IFCCARTESIANPOINT")) return std::nullopt;
  return to_vec(record->point_at());
}

// Whether a record's attribute n is present: neither empty, '$' nor '*'.
bool attribute_present(std::string_view record, std::size_t n) {
  auto items = core::StepListItems::of_record(record);
  if (!items) return false;
  // Steps over the attributes before n; a record that ends earlier counts as not having the
  // attribute.
  for (std::size_t k = 0; k < n; ++k) {
    if (!items->next()) return false;
  }
  const auto item = items->next();
  return item && !item->empty() && item->front() != '$' && item->front() != '*';
}

// Whether a record of this keyword may stand for a product with a position: a type with geometry,
// or a spatial container that has a representation after all.
bool keep_record(std::string_view keyword, std::string_view record) {
  const core::TypeClassification c = core::classify_keyword(keyword);
  if (c.has_geometry) return true;
  // Index 6 is the product's Representation, counted from zero. A container such as a storey is
  // kept only if that attribute is filled in.
  return c.is_representationless_spatial_container && attribute_present(record, 6);
}

// The 3x3 part of a column-major matrix applied to v.
Vec3d linear_apply(const Matrix4& m, const Vec3d& v) {
  // Transforms v as a direction, so the matrix translation stays out; the caller adds it
  // separately in metres.
  const Vector3 r = m.transform_vector({v[0], v[1], v[2]});
  return {r.x, r.y, r.z};
}

// The first vertex under a mapped item, through the walk's nested mapping transforms.
class FirstVertex final : public representation::WalkVisitor {
 public:
  std::optional<Vec3d> vertex;
  bool failed = false;

  representation::WalkFlow shape_rep(const DecodedEntity&) override { return representation::WalkFlow::Continue; }
  representation::WalkFlow item(const DecodedEntity& item, const representation::WalkContext&,
                                EntityDecoder& decoder) override {
    // The text probe is the cheap path for plain points; other kinds go through item_first_vertex.
    // An item without a vertex lets the walk go on to the next one.
    std::optional<Vec3d> found = raw_cartesian_point(decoder, item.id);
    if (!found) found = GeometryRouter::item_first_vertex(item, decoder);
    if (!found) return representation::WalkFlow::Continue;
    // The top of the stack holds the product of the mappings entered so far, so the vertex comes
    // out in the coordinates of the outermost mapped item's representation.
    const Point3 placed = transforms_.back().transform_point({(*found)[0], (*found)[1], (*found)[2]});
    vertex = Vec3d{placed.x, placed.y, placed.z};
    return representation::WalkFlow::Stop;
  }
  void refused(const DecodedEntity&, representation::WalkRefusal, const representation::WalkContext&) override {}
  representation::WalkFlow enter_map(const representation::MappedLevel& level, const representation::WalkContext&,
                                     EntityDecoder& decoder) override {
    auto local = representation::mapped_item_local_transform(level.item, level.map, decoder);
    if (!local) {
      // The failure flag makes the caller drop the result. The current transform is still pushed,
      // so that a matching leave_map removes this entry and not an outer one.
      failed = true;
      transforms_.push_back(transforms_.back());
      return representation::WalkFlow::Stop;
    }
    // The outer transform stands on the left, so the inner mapping is applied to the point first.
    // A mapping without a transform repeats the current one to keep the stack depth equal to the
    // nesting depth.
    transforms_.push_back(*local ? transforms_.back() * **local : transforms_.back());
    return representation::WalkFlow::Continue;
  }
  void leave_map(const representation::MappedLevel&) override {
    // Keeps the identity at the bottom, since item and enter_map read the top without a check.
    if (transforms_.size() > 1) transforms_.pop_back();
  }

 private:
  // Starts with the identity, so that items outside a mapping are passed through unchanged.
  std::vector<Matrix4> transforms_{Matrix4::identity()};
};

}  // namespace

std::optional<std::pair<bool, Vec3d>> GeometryRouter::detect_rtc_offset_for_file(std::string_view content,
                                                                                 EntityDecoder& decoder) {
  // Sampled products take priority over the placement scan. A near model gives a zero anchor, so
  // the pair is then false with a zero offset, and the scan below does not run.
  if (const auto anchor = detect_rtc_anchor_for_file(content, decoder)) {
    return std::pair{is_far(*anchor), *anchor};
  }
  const double scale = unit_scale();
  // Reached only when no product gave a sample. The returned bounds are still in file units, hence
  // the scaling of both corners before the test in metres.
  const auto bounds = core::model_bounds::scan_placement_bounds(content, scale);
  // Neither samples nor placements: the empty answer means "nothing known", as distinct from the
  // pair that says "near".
  if (bounds.count == 0) return std::nullopt;
  const Vec3d lo = scaled(bounds.min, scale);
  const Vec3d hi = scaled(bounds.max, scale);
  // One far corner is enough to ask for an offset, even if the other lies near the origin.
  if (!is_far(lo) && !is_far(hi)) return std::pair{false, Vec3d{0.0, 0.0, 0.0}};
  Vec3d centre;
  // The centre is taken in file units and then scaled. With x from 2000000 to 2010000 and scale
  // 0.001 it is 2005.
  for (std::size_t a = 0; a < 3; ++a) centre[a] = ((bounds.min[a] + bounds.max[a]) * 0.5) * scale;
  return std::pair{true, centre};
}

// Collects up to 50 product positions in file order and takes the median of each axis on its own,
// so a few stray products do not move the offset. The result need not be the position of an actual
// product. None means no product could be sampled, while a zero vector means the model lies near
// the origin.
std::optional<Vec3d> GeometryRouter::detect_rtc_anchor_for_file(std::string_view content, EntityDecoder& decoder) {
  std::array<std::vector<double>, 3> axes;
  core::EntityScanner scanner(content);
  std::size_t samples = 0;
  while (samples < kMaxSamples) {
    const auto record = scanner.next_entity();
    if (!record) break;
    if (record->keyword.empty()) continue;
    const std::string_view text = content.substr(record->start, record->end - record->start);
    // Filters on the raw keyword and text before decoding, so the bulk of geometry and property
    // records costs little.
    if (!keep_record(record->keyword, text)) continue;
    auto entity = decoder.decode_at_with_id(record->id, record->start, record->end);
    // A record that fails to decode or gives no position is skipped and does not end the
    // detection.
    if (!entity) continue;
    const auto sample = sample_element_translation(*entity, decoder);
    if (!sample) continue;
    for (std::size_t a = 0; a < 3; ++a) axes[a].push_back((*sample)[a]);
    ++samples;
  }
  if (samples == 0) return std::nullopt;
  Vec3d median;
  for (std::size_t a = 0; a < 3; ++a) {
    sort_doubles_nan_last(axes[a]);
    // For an even count this is the upper of the two middle values: 4 samples read index 2. With x
    // values 5, 500000 and 500010 it reads index 1, so the median is 500000 and the stray 5 has no
    // influence.
    median[a] = axes[a][samples / 2];
  }
  if (!is_far(median)) return Vec3d{0.0, 0.0, 0.0};
  return median;
}

std::optional<Vec3d> GeometryRouter::sample_element_translation(const DecodedEntity& product, EntityDecoder& decoder) {
  // The attribute at index 6 is read through a pointer that is not tested below, so this size
  // check has to come first.
  if (product.size() <= 6) return std::nullopt;
  const core::AttributeValue* representation = product.get(6);
  if (representation->is_null() || representation->is_derived()) return std::nullopt;
  if (representation::is_drawing_camera_annotation(product)) return std::nullopt;
  // A placement that cannot be resolved drops the product from the sample, whereas an absent
  // placement counts as the identity.
  auto placement = placement_in_frame(product, decoder);
  if (!placement) return std::nullopt;
  const Matrix4 matrix = placement->value_or(Matrix4::identity());
  const double scale = unit_scale();
  // The fourth column is the translation, still in file units until it is scaled below.
  const Vector3 o = matrix.column3(3);
  Vec3d t{o.x, o.y, o.z};
  if (scale != 1.0) t = scaled(t, scale);
  if (!all_finite(t)) return std::nullopt;
  // A far placement settles the question, so the geometry is not opened for it.
  if (is_far(t)) return t;
  // A placement near the origin proves little, because some models put the large coordinates into
  // the geometry itself. The first vertex then decides.
  if (const auto vertex = sample_first_geometry_vertex(product, decoder)) {
    // Vertex and translation are scaled separately and added in metres: with the identity, vertex
    // 5000000 at scale 0.001 and translation 2 give 5002.
    const Vec3d r = linear_apply(matrix, scaled(*vertex, scale));
    const Vec3d placed{r[0] + t[0], r[1] + t[1], r[2] + t[2]};
    if (all_finite(placed)) return placed;
  }
  // Geometry whose first vertex cannot be probed, such as an extrusion, still counts with its
  // placement as long as there is a body. Products without one must not pull the median towards
  // the origin.
  if (element_has_body_representation(product, decoder)) return t;
  return std::nullopt;
}

// Tries the items of the meshed representations in order and returns the first vertex found, in
// file units and before the product's placement. Items that cannot be read are passed over.
std::optional<Vec3d> GeometryRouter::sample_first_geometry_vertex(const DecodedEntity& product, EntityDecoder& decoder) {
  auto shape = representation::product_shape_with_type_check(product, decoder, true);
  if (!shape || !*shape) return std::nullopt;
  const auto representations = representation::meshed_representations(product, (*shape)->representations);
  for (const DecodedEntity& rep : representations) {
    const core::AttributeValue* items = rep.get(3);
    const auto* list = items != nullptr ? items->as_list() : nullptr;
    if (list == nullptr) continue;
    for (const core::AttributeValue& value : *list) {
      const auto id = value.as_entity_ref();
      if (!id) continue;
      // Tried before decoding, so that a bare point needs only its record text.
      if (auto raw = raw_cartesian_point(decoder, *id)) return raw;
      auto item = decoder.decode_by_id(*id);
      if (!item) continue;
      std::optional<Vec3d> found;
      const Kind kind = item->ifc_type.kind();
      if (kind == Kind::IfcFace) {
        // A bare face counts only if the router would mesh it for this product. Otherwise
        // item_first_vertex answers none, as it has no case for IfcFace.
        found = router::mapped::member_face_selected(*this, item->ifc_type, product.ifc_type)
                    ? face_first_vertex(*item, decoder)
                    : item_first_vertex(*item, decoder);
      } else if (kind == Kind::IfcMappedItem) {
        FirstVertex visitor;
        representation::RepresentationWalk{}.mapped_item(*item, decoder, visitor);
        // A mapping whose transform failed would put the vertex in the wrong place, so the item
        // gives no vertex and the search goes on.
        if (!visitor.failed) found = visitor.vertex;
      } else {
        found = item_first_vertex(*item, decoder);
      }
      if (found) return found;
    }
  }
  return std::nullopt;
}

bool GeometryRouter::element_has_body_representation(const DecodedEntity& product, EntityDecoder& decoder) {
  auto shape = representation::product_shape_with_type_check(product, decoder, true);
  if (!shape || !*shape) return false;
  const auto& reps = (*shape)->representations;
  // One admitted body representation is enough. The test reads the representations only and does
  // not try to mesh their items.
  return std::any_of(reps.begin(), reps.end(), [&](const DecodedEntity& rep) {
    return representation::admits(representation::Select::Body, product, rep, false);
  });
}

// Follows the first reference at each level down to a coordinate and does not search further if
// that one fails. Kinds without a case, among them swept solids and mapped items, answer none, and
// the caller decides what that means.
std::optional<Vec3d> GeometryRouter::item_first_vertex(const DecodedEntity& item, EntityDecoder& decoder) {
  switch (item.ifc_type.kind()) {
    case Kind::IfcAdvancedBrep:
    case Kind::IfcAdvancedBrepWithVoids:
    case Kind::IfcFacetedBrep:
    case Kind::IfcFacetedBrepWithVoids: return brep_first_vertex(item, decoder);
    case Kind::IfcPolygonalFaceSet:
    case Kind::IfcTriangulatedFaceSet:
    case Kind::IfcTriangulatedIrregularNetwork: return tessellated_first_vertex(item, decoder);
    case Kind::IfcAdvancedFace:
    case Kind::IfcFaceSurface: return face_first_vertex(item, decoder);
    case Kind::IfcCartesianPoint: return raw_cartesian_point(decoder, item.id);
    case Kind::IfcFaceBasedSurfaceModel:
    case Kind::IfcShellBasedSurfaceModel: {
      // Both surface models list their face sets or shells in attribute 0, and both kinds of
      // member list faces first, so one path serves the two.
      const auto shell_id = first_listed_ref(item, 0);
      if (!shell_id) return std::nullopt;
      auto shell = decoder.decode_by_id(*shell_id);
      if (!shell) return std::nullopt;
      return shell_first_vertex(*shell, decoder);
    }
    default: return std::nullopt;
  }
}

std::optional<Vec3d> GeometryRouter::brep_first_vertex(const DecodedEntity& brep, EntityDecoder& decoder) {
  // Attribute 0 of a brep is its outer shell; voids come later and are not needed for a probe.
  auto shell = referenced(brep, 0, decoder);
  if (!shell) return std::nullopt;
  return shell_first_vertex(*shell, decoder);
}

std::optional<Vec3d> GeometryRouter::shell_first_vertex(const DecodedEntity& shell, EntityDecoder& decoder) {
  const auto face_id = first_listed_ref(shell, 0);
  if (!face_id) return std::nullopt;
  auto face = decoder.decode_by_id(*face_id);
  if (!face) return std::nullopt;
  return face_first_vertex(*face, decoder);
}

// Goes from the face to its first bound, then to the loop of that bound. A poly loop gives its
// first point; an edge loop gives a vertex of its first edge.
std::optional<Vec3d> GeometryRouter::face_first_vertex(const DecodedEntity& face, EntityDecoder& decoder) {
  const auto bound_id = first_listed_ref(face, 0);
  if (!bound_id) return std::nullopt;
  auto bound = decoder.decode_by_id(*bound_id);
  if (!bound || bound->size() == 0) return std::nullopt;
  const auto loop_id = bound->get(0)->as_entity_ref();
  if (!loop_id) return std::nullopt;
  // Coordinates already cached for the loop save decoding it; an absent or empty cache entry falls
  // through to the decoder.
  if (const auto cached = decoder.get_polyloop_coords_cached(*loop_id); cached && !cached->empty()) {
    return to_vec(cached->front());
  }
  auto loop = decoder.decode_by_id(*loop_id);
  if (!loop) return std::nullopt;
  if (loop->ifc_type.kind() == Kind::IfcPolyLoop) {
    const auto point_id = first_listed_ref(*loop, 0);
    if (!point_id) return std::nullopt;
    return to_vec(decoder.point3_fast(*point_id));
  }
  // Other loop kinds, such as a vertex loop, give no vertex.
  if (loop->ifc_type.kind() != Kind::IfcEdgeLoop) return std::nullopt;
  const auto edge_id = first_listed_ref(*loop, 0);
  if (!edge_id) return std::nullopt;
  auto oriented = decoder.decode_by_id(*edge_id);
  // Index 2 of the oriented edge is the underlying edge, whose attribute 0 is its start vertex.
  // The orientation is not read, since either end shows equally well whether the face lies far
  // away.
  if (!oriented || oriented->size() < 3) return std::nullopt;
  auto edge = referenced(*oriented, 2, decoder);
  if (!edge) return std::nullopt;
  auto vertex = referenced(*edge, 0, decoder);
  if (!vertex || vertex->size() == 0) return std::nullopt;
  const auto point_id = vertex->get(0)->as_entity_ref();
  if (!point_id) return std::nullopt;
  auto point = decoder.point3(*point_id);
  if (!point) return std::nullopt;
  return to_vec(*point);
}

// Attribute 0 of the face set refers to the point list, whose own attribute 0 holds the rows of
// coordinates. Only the first row is read, and it must have three numbers. No face index is
// followed, so the point need not be used by a face.
std::optional<Vec3d> GeometryRouter::tessellated_first_vertex(const DecodedEntity& face_set, EntityDecoder& decoder) {
  auto list = referenced(face_set, 0, decoder);
  if (!list || list->size() == 0) return std::nullopt;
  const auto* coordinates = list->get(0)->as_list();
  if (coordinates == nullptr || coordinates->empty()) return std::nullopt;
  const auto* first = coordinates->front().as_list();
  if (first == nullptr || first->size() < 3) return std::nullopt;
  Vec3d v;
  for (std::size_t a = 0; a < 3; ++a) {
    const auto number = (*first)[a].as_float();
    if (!number) return std::nullopt;
    v[a] = *number;
  }
  return v;
}

// A wider probe than item_first_vertex: it also covers B-spline surfaces, linear extrusion
// surfaces and bare faces, and it answers in metres, ready for is_far.
std::optional<Vec3d> GeometryRouter::representation_item_first_vertex_meters(const DecodedEntity& item,
                                                                             EntityDecoder& decoder) {
  std::optional<Vec3d> vertex;
  switch (item.ifc_type.kind()) {
    case Kind::IfcAdvancedBrep:
    case Kind::IfcAdvancedBrepWithVoids:
    case Kind::IfcFacetedBrep:
    case Kind::IfcFacetedBrepWithVoids: vertex = brep_first_vertex(item, decoder); break;
    case Kind::IfcPolygonalFaceSet:
    case Kind::IfcTriangulatedFaceSet:
    case Kind::IfcTriangulatedIrregularNetwork: vertex = tessellated_first_vertex(item, decoder); break;
    case Kind::IfcBSplineSurfaceWithKnots:
    case Kind::IfcRationalBSplineSurfaceWithKnots: {
      // Index 2 is the grid of control points. The first point of the first row is taken; it
      // indicates the region of the surface and need not lie on it.
      if (item.size() <= 2) break;
      const auto* rows = item.get(2)->as_list();
      if (rows == nullptr || rows->empty()) break;
      const auto* row = rows->front().as_list();
      if (row == nullptr || row->empty()) break;
      const auto id = row->front().as_entity_ref();
      if (!id) break;
      if (auto point = decoder.point3(*id)) vertex = to_vec(*point);
      break;
    }
    case Kind::IfcAdvancedFace:
    case Kind::IfcFace:
    case Kind::IfcFaceSurface: vertex = face_first_vertex(item, decoder); break;
    case Kind::IfcSurfaceOfLinearExtrusion: {
      if (const auto p = processors::SurfaceOfLinearExtrusionProcessor::first_vertex(item, decoder)) {
        vertex = Vec3d{p->x, p->y, p->z};
      }
      break;
    }
    case Kind::IfcFaceBasedSurfaceModel:
    case Kind::IfcShellBasedSurfaceModel: vertex = item_first_vertex(item, decoder); break;
    default: break;
  }
  if (!vertex) return std::nullopt;
  // The probes above answer in file units, so the scale is applied once, here.
  return scaled(*vertex, unit_scale());
}

// Decides whether one item should be meshed relative to an offset. An empty answer means its own
// coordinates are used as they are; an error comes only from resolving the element's placement.
Result<std::optional<Vec3d>> GeometryRouter::raw_item_element_offset(const DecodedEntity& item,
                                                                     const DecodedEntity& element,
                                                                     EntityDecoder& decoder) {
  using Answer = std::optional<Vec3d>;
  const Vec3d& offset = rtc_offset();
  // Without a model offset there is nothing to move by, and inside a cut frame the item is left in
  // that frame.
  if (current_cut_frame() || (offset[0] == 0.0 && offset[1] == 0.0 && offset[2] == 0.0)) return Answer{};
  // Skips items that would not be meshed at all. Asking for the processor creates the built-in one
  // on first use, so this test can fill a registry slot.
  const bool meshable = (!length_unit_refused() && processor(item.ifc_type) != nullptr) ||
                        router::mapped::member_face_selected(*this, item.ifc_type, element.ifc_type);
  if (!meshable) return Answer{};
  const auto vertex = representation_item_first_vertex_meters(item, decoder);
  // Tests the item's own coordinates before the placement. An item at 5 m in an element placed at
  // 500000 m stays as it is, because the placement carries the distance.
  if (!vertex || !is_far(*vertex)) return Answer{};
  return element_frame_rtc(element, decoder);
}

// Expresses the model offset in the element's axes by solving m * r = offset with the 3x3 part
// only; the placement's translation plays no role.
Result<std::optional<Vec3d>> GeometryRouter::element_frame_rtc(const DecodedEntity& element, EntityDecoder& decoder) {
  using Answer = std::optional<Vec3d>;
  auto placement = placement_in_frame(element, decoder);
  // Passes the placement error on, unlike the sampling above, where a failed placement only loses
  // a sample.
  if (!placement) return std::unexpected(Error(std::move(placement.error())));
  const Matrix4 m = placement->value_or(Matrix4::identity());
  // The inverse of the 3x3 linear part by cofactors.
  const double a = m(0, 0), b = m(0, 1), c = m(0, 2);
  const double d = m(1, 0), e = m(1, 1), f = m(1, 2);
  const double g = m(2, 0), h = m(2, 1), i = m(2, 2);
  const double c00 = e * i - f * h, c01 = f * g - d * i, c02 = d * h - e * g;
  const double det = a * c00 + b * c01 + c * c02;
  // A singular matrix has no inverse, and dividing by zero below would give infinities or NaN. The
  // element then gets no offset.
  if (det == 0.0) return Answer{};
  // In a cut frame the offset counts as zero, so a regular matrix gives a zero vector and not an
  // empty answer.
  const Vec3d o = current_cut_frame() ? Vec3d{0.0, 0.0, 0.0} : rtc_offset();
  // The transposed cofactors divided by the determinant, stored row by row. The full inverse is
  // needed, since a transpose would be right only for a pure rotation.
  const std::array<double, 9> inverse{c00 / det, (c * h - b * i) / det, (b * f - c * e) / det,
                                      c01 / det, (a * i - c * g) / det, (c * d - a * f) / det,
                                      c02 / det, (b * g - a * h) / det, (a * e - b * d) / det};
  Vec3d r;
  for (std::size_t row = 0; row < 3; ++row) {
    // For a placement turned 90 degrees about z, with rows (0, -1, 0), (1, 0, 0) and (0, 0, 1),
    // the offset (5000, 2000, 0) becomes (2000, -5000, 0).
    r[row] = (inverse[3 * row] * o[0] + inverse[3 * row + 1] * o[1]) + inverse[3 * row + 2] * o[2];
  }
  return Answer(r);
}

}  // namespace korvo::geometry
