// korvo-probe item FILE '#ID': meshes one representation item at tessellation level 2 (strict
// REALs off) and prints its vertex and triangle counts, whether it is closed (every edge paired,
// vertices keyed on the 1e-4 grid, since caps and walls share no vertex) and outward (signed
// volume above zero), its volume and bounding box, the face types refused and the boolean failures
// recorded on the way (when there are any), whether a B-spline curve hit its size caps; or the
// error text. Annotation fill areas are admitted and meshed as fills (a refusal is the error). A
// face set with a map in the file's texture index is meshed with its texture coordinates and
// prints its texture: the image's size or the reference's URL, and the number of UV pairs.
#include <charconv>
#include <cstdio>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "korvo/core/decoder.hpp"
#include "csg_figures.hpp"
#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/advanced_face/bspline.hpp"
#include "korvo/geometry/csg/clipping.hpp"
#include "korvo/geometry/item_mesh.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "mapped_file.hpp"
#include "probe.hpp"
#include "korvo/geometry/texture_index.hpp"
#include "processors/tessellated/triangulated.hpp"
#include "router/annotation.hpp"

namespace probe {

int cmd_item(std::span<const std::string_view> args) {
  if (args.size() != 2) {
    std::fputs("usage: korvo-probe item FILE '#ID'\n", stderr);
    return 2;
  }
  std::string_view id_text = args[1];
  if (!id_text.empty() && id_text.front() == '#') id_text.remove_prefix(1);
  std::uint32_t id = 0;
  const auto parsed = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  if (parsed.ec != std::errc() || parsed.ptr != id_text.data() + id_text.size()) {
    std::fprintf(stderr, "korvo-probe item: not an entity id: %.*s\n", int(args[1].size()), args[1].data());
    return 2;
  }
  const auto file = open_input("item", args[0]);
  if (!file) return 1;
  const std::string_view content = file->bytes();

  korvo::core::EntityDecoder decoder(content);
  nlohmann::json out{{"id", id}};
  auto entity = decoder.decode_by_id(id);
  if (!entity) {
    out["error"] = korvo::geometry::Error(entity.error()).message();
    std::puts(out.dump().c_str());
    return 1;
  }
  out["type"] = std::string(entity->ifc_type.name());
  (void)korvo::geometry::advanced_face::bspline::take_curve_capped();
  (void)korvo::geometry::csg::census::take_records();
  auto report = korvo::geometry::mesh_item_with_report(*entity, decoder, korvo::geometry::TessellationQuality(2));
  if (entity->ifc_type == korvo::core::IfcType::IfcAnnotationFillArea) {
    // Fill areas go through their admission (style and boundaries), then the flat mesh.
    namespace annotation = korvo::geometry::router::annotation;
    auto rings = annotation::admit_fill(*entity, decoder);
    report.mesh = rings ? annotation::evaluate(**rings, 1.0) : korvo::geometry::Result<korvo::geometry::Mesh>(
                                                                 std::unexpected(std::move(rings.error())));
  }
  const bool triangulated = entity->ifc_type == korvo::core::IfcType::IfcTriangulatedFaceSet ||
                            entity->ifc_type == korvo::core::IfcType::IfcTriangulatedIrregularNetwork;
  const auto textures = korvo::geometry::texture::build_texture_index(content, decoder);
  if (const auto* map = triangulated ? textures.find(id) : nullptr) {
    auto textured = korvo::geometry::processors::TriangulatedFaceSetProcessor::process_with_texture_rebased(
        *entity, decoder, *map, std::nullopt);
    if (textured) {
      const korvo::geometry::TextureAttachment attachment = map->attachment();
      nlohmann::json texture = nlohmann::json::object();
      if (const auto* image = attachment.image()) {
        texture = {{"kind", "image"}, {"width", image->width}, {"height", image->height}};
      } else if (const auto* reference = attachment.reference()) {
        texture = {{"kind", "reference"}, {"url", reference->url}};
      }
      texture["uvs"] = textured->uvs.size() / 2;
      out["texture"] = std::move(texture);
      report.mesh = std::move(textured->mesh);
    } else {
      report.mesh = std::unexpected(std::move(textured.error()));
    }
  }
  if (korvo::geometry::advanced_face::bspline::take_curve_capped()) out["curveCapped"] = true;
  if (!report.refused_faces.empty()) {
    nlohmann::json refused = nlohmann::json::array();
    for (const auto& type : report.refused_faces) refused.push_back(std::string(type.name()));
    out["refusedFaces"] = std::move(refused);
  }
  if (!report.bool_failures.empty()) {
    nlohmann::json failures = nlohmann::json::object();
    for (const auto& failure : report.bool_failures) {
      auto& count = failures[std::string(failure.reason.label())];
      count = count.is_null() ? 1 : count.get<int>() + 1;
    }
    out["failures"] = std::move(failures);
  }
  auto& mesh = report.mesh;
  if (!mesh) {
    out["error"] = mesh.error().message();
    std::puts(out.dump().c_str());
    return 1;
  }
  const double volume = korvo::geometry::mesh_check::signed_volume(*mesh);
  const auto [lo, hi] = mesh->bounds();
  out["vertices"] = mesh->vertex_count();
  out["triangles"] = mesh->indices.size() / 3;
  out["closed"] = korvo::geometry::mesh_check::ClosureVerdict::for_mesh(*mesh).closed();
  out["outward"] = volume > 0.0;
  out["volume"] = volume;
  out["bbox"] = {{"min", {lo[0], lo[1], lo[2]}}, {"max", {hi[0], hi[1], hi[2]}}};
  out["strictClosed"] = korvo::geometry::exact_topology::strict_closed_mesh(*mesh);
  out["grid"] = grid_json(*mesh);
  out["census"] = census_json(korvo::geometry::csg::census::counts());
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace probe
