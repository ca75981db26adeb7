/*
 * Turns the geometry of one element into finished mesh records. plan_element decides whether there
 * is anything to build and whether it comes from the type's maps or the element itself. The
 * assemble functions see to normals and colours and wrap each non-empty mesh in a Body; emit_body
 * then settles between texture, indexed palette and plain colour, and build_mesh_data drops
 * degenerate triangles, welds and fills the record. Sub-meshes without vertices may become
 * instance occurrences instead. Recent names and placements are kept per thread between calls.
 */
#include "element/assembly.hpp"

#include <array>
#include <cmath>
#include <cstring>

#include "element/degenerate.hpp"
#include "element/element_color.hpp"
#include "korvo/geometry/csg/clipping.hpp"
#include "korvo/geometry/instancing.hpp"
#include "korvo/geometry/mesh_orient.hpp"
#include "korvo/geometry/mesh_weld.hpp"
#include "korvo/geometry/representation.hpp"
#include "processor/site_local.hpp"

namespace korvo::processing::element {
namespace {

using core::IfcType;

// A model's meshes carry few distinct names (a handful of glazing and frame names) and each
// product's meshes mostly one placement, yet every record held its own copy of both until the run
// ended: on the 07 railway file 28,892 records held 6 names and 9,478 placements in some 8 MB. The
// last few values made on this thread are handed out again when a new record has the same one, bit
// for bit for placements (so -0 and 0, or two NaNs, stay apart as they are).
template <class T, std::size_t N>
class RecentValues {
 public:
  SharedOptional<T> share(std::optional<T> value, bool (*same)(const T&, const T&)) {
    if (!value) return std::nullopt;
    for (const SharedOptional<T>& r : recent_) {
      if (r && same(*r, *value)) return r;
    }
    SharedOptional<T> made(std::move(*value));
    // The slot made longest ago is overwritten, and a hit does not renew its slot. With N = 2 the
    // sequence A, B, A, C puts C over A, so a further A is made anew.
    recent_[next_] = made;
    next_ = (next_ + 1) % N;
    return made;
  }

 private:
  std::array<SharedOptional<T>, N> recent_;
  std::size_t next_ = 0;
};

SharedOptional<geometry::RowMajorMatrix4> shared_transform(std::optional<geometry::RowMajorMatrix4> m) {
  // One ring per thread needs no lock; equal values made on two threads are not shared.
  thread_local RecentValues<geometry::RowMajorMatrix4, 2> recent;
  return recent.share(std::move(m), [](const geometry::RowMajorMatrix4& a, const geometry::RowMajorMatrix4& b) {
    // sizeof a covers the numbers only while the matrix type stores them inline, as std::array
    // does. With heap storage this would compare the wrong number of bytes.
    return std::memcmp(a.data(), b.data(), sizeof a) == 0;
  });
}

SharedOptional<std::string> shared_name(std::optional<std::string> name) {
  thread_local RecentValues<std::string, 8> recent;
  return recent.share(std::move(name), [](const std::string& a, const std::string& b) { return a == b; });
}

void normals_if_needed(geometry::Mesh& mesh) {
  // Both arrays hold three floats per vertex, so equal sizes mean one normal for each vertex.
  if (mesh.normals.size() != mesh.positions.size()) geometry::csg::calculate_normals(mesh);
}

// The upper 3x3 of a column-major site matrix is the identity within 1e-9.
bool upper_identity(const std::vector<double>& m) {
  if (m.size() < 16) return false;
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) {
      const double expected = r == c ? 1.0 : 0.0;
      // Written as a negated <= so that a NaN fails the test. The shift in elements 12 to 14 is
      // not looked at, so a frame that only moves the model still passes.
      if (!(std::abs(m[static_cast<std::size_t>(4 * c + r)] - expected) <= 1e-9)) return false;
    }
  }
  return true;
}

// Removes the triangles with the given ascending numbers; the others keep their order. The kept
// triangles go into an array of their exact size: a mesh is kept to the end of the run, and the
// room of the dropped triangles would stay with it.
void drop_known_triangles(std::vector<std::uint32_t>& indices, const std::vector<std::uint32_t>& triangles) {
  if (triangles.empty()) return;
  const std::size_t first = std::size_t{triangles.front()};
  // Runs twice, first to count and then to copy, and must choose the same triangles both times.
  // The numbers must be strictly ascending: with {1, 1, 3} the second 1 would never match and
  // triangle 3 would stay.
  const auto walk = [&](auto&& keep) {
    std::size_t next = 0;
    for (std::size_t t = first; 3 * t + 2 < indices.size(); ++t) {
      if (next < triangles.size() && triangles[next] == t) {
        ++next;
        continue;
      }
      keep(t);
    }
  };
  // Triangles before the first listed one are taken over as a block. With 15 indices and {1, 3},
  // kept starts at 3 and the walk adds triangles 2 and 4, which makes 9. The min covers a first
  // number past the end of the list.
  std::size_t kept = std::min(3 * first, indices.size());
  walk([&](std::size_t) { kept += 3; });
  if (kept == indices.size()) return;
  std::vector<std::uint32_t> out;
  out.reserve(kept);
  out.insert(out.end(), indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(std::min(3 * first, indices.size())));
  walk([&](std::size_t t) {
    out.push_back(indices[3 * t]);
    out.push_back(indices[3 * t + 1]);
    out.push_back(indices[3 * t + 2]);
  });
  indices.swap(out);
}

}  // namespace

ElementInfo info_of(const ElementMeshJob& job) { return ElementInfo{&job.ifc_type, job.metadata, job.express_id}; }

MeshData build_mesh_data(const ElementInfo& info, geometry::Mesh mesh, const Rgba& colour,
                         std::optional<std::string> source_name, TaggedId tag, std::uint8_t role,
                         const std::vector<double>* site_frame, std::optional<std::vector<float>> uvs,
                         const std::vector<std::uint32_t>* known_degenerate) {
  if (degenerate::backstop_enabled()) {
    const std::size_t before = mesh.indices.size();
    if (known_degenerate != nullptr) {
      // The known numbers count triangles in the mesh as it arrived, so they have to be applied
      // before anything else changes the index list.
      drop_known_triangles(mesh.indices, *known_degenerate);
    } else {
      mesh.drop_degenerate_triangles_unless_closed();
    }
    // The min keeps the unsigned subtraction from wrapping. Nine indices fewer count as three
    // triangles.
    const std::size_t removed = before - std::min(before, mesh.indices.size());
    if (removed > 2) degenerate::add_dropped(removed / 3);
  }
  // Texture coordinates match vertices by position in their array, so they go through the weld
  // with the mesh. A mesh with an instance source, or one marked as placed, keeps its vertices as
  // they came.
  if (!mesh.instance_source && !mesh.placed) uvs = geometry::mesh_weld::weld(mesh, std::move(uvs));

  MeshData out;
  // The record carries the mesh's placement when there is no site frame or when the frame leaves
  // the axes alone; under any other frame it stays empty.
  const bool keep_transform = site_frame == nullptr || upper_identity(*site_frame);
  if (keep_transform) out.transform = shared_transform(mesh.world_transform);
  out.frame = std::move(mesh.instance_source);
  mesh.instance_source.reset();
  out.ifc_type = TypeName::of(*info.type);
  out.express_id = info.id;
  out.color = colour;
  // An id of 0 stands for none, and the record then gets neither a geometry item id nor a material
  // id.
  if (tag.value != 0) {
    if (tag.tag == 1) out.geometry_item_id = tag.value;
    if (tag.tag == 2) out.material_id = tag.value;
  }
  out.role = role;
  out.source_name = shared_name(std::move(source_name));
  if (info.metadata != nullptr) {
    out.global_id = info.metadata->global_id;
    out.name = info.metadata->name;
    out.layer = info.metadata->layer;
    out.attributes = info.metadata->attributes;
  }
  out.uvs = std::move(uvs);
  out.positions = std::move(mesh.positions);
  out.normals = std::move(mesh.normals);
  out.indices = std::move(mesh.indices);
  out.origin = mesh.origin;
  // Comes last because it works on the filled record, after the mesh's arrays and origin have been
  // handed over.
  if (site_frame != nullptr) site_local::convert_mesh_to_site_local(out, std::span<const double>(*site_frame));
  return out;
}

Plan plan_element(const ElementMeshJob& job, const OwnedMeshProductionData& extras, core::EntityDecoder& decoder,
                  geometry::GeometryRouter& router) {
  Plan plan;
  const core::DecodedEntity& entity = *job.entity;
  const core::AttributeValue* representation = entity.get(6);
  const bool has_representation =
      representation != nullptr && !representation->is_null() && !representation->is_derived();
  // Attribute 6, counted from zero, is the product's representation. Without one the plan is
  // returned as constructed, except for an alignment, which goes on.
  if (!has_representation && job.ifc_type != IfcType::IfcAlignment) return plan;
  plan.colour = job.colour_override.value_or(style::default_color_for_type(job.ifc_type));
  // Type maps take precedence, and openings and material layers are then not looked at.
  if (job.type_maps) {
    plan.kind = Plan::kTypeMaps;
    plan.maps = *job.type_maps;
    return plan;
  }
  plan.kind = Plan::kElement;
  if (extras.voids) {
    if (const auto it = extras.voids->find(job.express_id); it != extras.voids->end()) {
      for (const std::uint32_t opening : it->second) {
        // One opening that has to be subtracted settles the question, so the rest are not
        // examined.
        if (geometry::GeometryRouter::opening_requires_subtraction(opening, decoder)) {
          plan.plain = false;
          break;
        }
      }
    }
  }
  const auto& layers = router.material_layer_index();
  plan.layer_mode = layers && layers->is_sliceable(job.express_id) ? 3 : 0;
  return plan;
}

void emit_palette(std::vector<style::SplitPart> palette, const Body& body_template, const ElementInfo& info,
                  const std::vector<double>* site_frame, std::vector<MeshData>& out) {
  for (style::SplitPart& entry : palette) {
    normals_if_needed(entry.mesh);
    // The degenerate triangle numbers are not passed on: they count triangles of the unsplit mesh
    // and would hit the wrong ones in a part.
    out.push_back(build_mesh_data(info, std::move(entry.mesh), entry.color, std::nullopt, body_template.tag,
                                  body_template.role, site_frame, std::nullopt));
  }
}

void emit_body(Body body, const ElementInfo& info, const std::vector<double>* site_frame, std::vector<MeshData>& out) {
  const style::FullIndexedColourMap* entry = nullptr;
  if (body.indexed_map != nullptr) {
    if (const auto it = body.indexed_map->find(body.item_id); it != body.indexed_map->end()) entry = &it->second;
  }
  if (body.texture) {
    bool keep = true;
    if (body.body_kind == Body::kStyledSubMesh) {
      // Two texture numbers per vertex against three coordinates: 8 and 12 both give 4 vertices
      // and match. On a mismatch the texture is dropped and the body goes on to palette or plain
      // colour. Other body kinds keep their texture without this test.
      keep = body.uvs && body.uvs->size() / 2 == body.mesh.positions.size() / 3;
    }
    if (keep) {
      geometry::TextureAttachment texture = *body.texture;
      MeshData md = build_mesh_data(info, std::move(body.mesh), body.colour, std::move(body.source_name), body.tag,
                                    body.role, site_frame, std::move(body.uvs), body.known_degenerate.get());
      md.texture = texture;
      out.push_back(std::move(md));
      return;
    }
    body.texture.reset();
  }
  body.uvs.reset();
  if (entry != nullptr) {
    // When the split gives nothing, the body falls through and is emitted whole in its own colour.
    if (auto palette = style::split_mesh_by_indexed_colour(body.mesh, *entry)) {
      geometry::Mesh released = std::move(body.mesh);
      emit_palette(std::move(*palette), body, info, site_frame, out);
      return;
    }
  }
  normals_if_needed(body.mesh);
  out.push_back(build_mesh_data(info, std::move(body.mesh), body.colour, std::move(body.source_name), body.tag,
                                body.role, site_frame, std::nullopt, body.known_degenerate.get()));
}

Assembled assemble_sub_meshes(geometry::SubMeshCollection sub_meshes, const ElementMeshJob& job,
                              const Rgba& product_colour, std::uint8_t layer_mode,
                              const OwnedMeshProductionData& extras, core::EntityDecoder& decoder) {
  Assembled out;
  const ElementInfo info = info_of(job);
  const std::vector<double>* site = extras.site_local_frame.get();
  const style::MaterialColours* material = nullptr;
  if (extras.material_colours) {
    if (const auto it = extras.material_colours->find(job.express_id); it != extras.material_colours->end()) {
      material = &it->second;
    }
  }
  // Static, so that the reference below has an empty table to bind to when the run has no styles.
  static const prepass::GeometryStyles kNoStyles;
  const prepass::GeometryStyles& styles = extras.styles ? *extras.styles : kNoStyles;
  // Declared outside the loop so that the element's sub-meshes share one variable, which starts
  // from 0 again for the next element.
  std::uint32_t alternation = 0;
  const bool geometry_ids = sub_meshes.id_kind == geometry::SubMeshCollection::kGeometryItemIds;
  for (geometry::SubMesh& sub : sub_meshes.sub_meshes) {
    if (!sub.mesh.positions.empty()) {
      // A mesh the router placed from a representation it oriented once needs no second look, and
      // the backstop takes the triangles it found for that representation.
      auto known_degenerate = sub.degenerate_if_known();
      // A mesh already known to face outward skips the test. After a flip the old normals no
      // longer fit the winding, so they are recomputed even when their number is right.
      const bool flipped = !sub.known_outward() && geometry::orient_mesh_outward_verdict(sub.mesh).flipped;
      if (flipped || sub.mesh.normals.size() != sub.mesh.positions.size()) {
        geometry::csg::calculate_normals(sub.mesh);
      }
      auto presentation = presentation_source::color(job.ifc_type, sub.item_id, product_colour, material, alternation,
                                                     styles, decoder, presentation_source::Mode::Mesh);
      Body body;
      body.colour = presentation.color;
      body.indexed_map = extras.indexed_colours.get();
      body.item_id = sub.item_id;
      body.mesh = std::move(sub.mesh);
      body.tag = TaggedId{static_cast<std::uint8_t>(geometry_ids ? 1 : 2), sub.item_id};
      body.texture = std::move(sub.texture);
      body.uvs = std::move(sub.uvs);
      body.source_name = std::move(presentation.source_name);
      body.body_kind = Body::kStyledSubMesh;
      body.role = layer_mode;
      body.known_degenerate = std::move(known_degenerate);
      emit_body(std::move(body), info, site, out.meshes);
      continue;
    }
    // A sub-mesh with no vertices and no instanceable source leaves no trace in the output.
    if (sub.mesh.instance_source && sub.mesh.instance_source->instanceable) {
      instancing::RawInstanceOccurrence o;
      o.world = geometry::instancing::compose_instance_world_row_major(*sub.mesh.instance_source);
      o.color = presentation_source::color(job.ifc_type, sub.item_id, product_colour, material, alternation, styles,
                                           decoder, presentation_source::Mode::Occurrence)
                    .color;
      o.rep_key = sub.mesh.instance_source->representation_hash;
      // Only geometry item ids are written here; a material id is left out, whereas a mesh record
      // keeps it under tag 2.
      if (sub.item_id != 0 && geometry_ids) o.tagged_id = sub.item_id;
      if (job.metadata != nullptr) {
        o.global_id = job.metadata->global_id.to_optional();
        o.name = job.metadata->name.to_optional();
        o.layer = job.metadata->layer.to_optional();
      }
      o.ifc_type = std::string(job.ifc_type.as_str());
      o.express_id = job.express_id;
      out.occurrences.push_back(std::move(o));
    }
  }
  return out;
}

void assemble_map_parts(std::vector<geometry::TypePart> parts, std::uint32_t map_id, std::uint8_t map_flag,
                        const ElementMeshJob& job, const Rgba& product_colour, const OwnedMeshProductionData& extras,
                        core::EntityDecoder& decoder, std::vector<MeshData>& out) {
  std::optional<Rgba> map_colour;
  if (extras.styles) map_colour = element_color::resolve_color_for_representation_map(map_id, *extras.styles, decoder);
  // A colour found for the representation map wins over the product's colour, and applies to all
  // parts of the map.
  const Rgba colour = map_colour.value_or(product_colour);
  const ElementInfo info = info_of(job);
  for (geometry::TypePart& part : parts) {
    if (part.mesh.positions.empty()) continue;
    normals_if_needed(part.mesh);
    Body body;
    body.colour = colour;
    body.mesh = std::move(part.mesh);
    body.texture = std::move(part.texture);
    if (body.texture) body.uvs = std::move(part.uvs);
    body.body_kind = Body::kMapPart;
    body.role = map_flag;
    emit_body(std::move(body), info, extras.site_local_frame.get(), out);
  }
}

void assemble_parts(std::vector<geometry::Mesh> parts, const ElementMeshJob& job, const Rgba& product_colour,
                    const OwnedMeshProductionData& extras, core::EntityDecoder& decoder, std::vector<MeshData>& out) {
  const ElementInfo info = info_of(job);
  // The outer optional tells whether the search has been made, the inner one whether it found
  // anything. The element is thus searched at most once, even when the answer is none, and not at
  // all if every part is empty.
  std::optional<std::optional<std::pair<std::uint32_t, const style::FullIndexedColourMap*>>> indexed;
  for (geometry::Mesh& mesh : parts) {
    if (mesh.positions.empty()) continue;
    // Only a flip is dealt with here; missing normals are left to emit_body, which fills them in
    // for palette parts and plain bodies.
    if (geometry::orient_mesh_outward_verdict(mesh).flipped) geometry::csg::calculate_normals(mesh);
    Body body;
    body.colour = product_colour;
    if (extras.indexed_colours && !extras.indexed_colours->empty()) {
      if (!indexed) indexed = element_color::find_indexed_colour_for_element(*job.entity, *extras.indexed_colours, decoder);
      if (*indexed) {
        body.indexed_map = extras.indexed_colours.get();
        // emit_body looks the colour map up again by item id, so it needs the id under which the
        // search found it.
        body.item_id = (*indexed)->first;
      }
    }
    body.mesh = std::move(mesh);
    body.body_kind = Body::kElementPart;
    emit_body(std::move(body), info, extras.site_local_frame.get(), out);
  }
}

}  // namespace korvo::processing::element
