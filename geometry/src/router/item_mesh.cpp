/*
 * Meshes one representation item without a router. A fresh registry picks the handler for the
 * item's type, and the report gathers the mesh or error, the boolean failures and the refused
 * faces. mesh_representation_item is the same run with only the mesh kept.
 */
#include "korvo/geometry/item_mesh.hpp"

#include <fmt/format.h>

#include "korvo/geometry/advanced_face/bounds.hpp"
#include "router/registry.hpp"

namespace korvo::geometry {

namespace {

const core::IfcSchema& shared_schema() {
  static const core::IfcSchema schema;
  return schema;
}

}  // namespace

ItemMeshReport mesh_item_with_report(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     TessellationQuality quality) {
  // The refusal record outlives a call, so it is emptied first; otherwise the report could include
  // refusals left by an earlier item.
  advanced_face::bounds::clear_face_refused();
  const core::IfcSchema& schema = shared_schema();
  ProcessorRegistry registry;
  const ProcessorHandle* handle = registry.get(item.ifc_type, schema);
  ItemMeshReport report;
  if (handle == nullptr) {
    report.mesh = std::unexpected(
        Error::geometry(fmt::format("Unsupported representation type: {}", item.ifc_type.name())));
    return report;
  }
  report.mesh = (*handle)->process(item, decoder, schema, quality);
  report.bool_failures = (*handle)->take_bool_failures();
  report.refused_faces = advanced_face::bounds::take_face_refused();
  return report;
}

Result<Mesh> mesh_representation_item(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                      TessellationQuality quality) {
  return std::move(mesh_item_with_report(item, decoder, quality).mesh);
}

}  // namespace korvo::geometry
