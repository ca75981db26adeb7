#include "korvo/geometry/item_mesh.hpp"

#include <fmt/format.h>

#include "processors/extrusion.hpp"

namespace korvo::geometry {

namespace {

const core::IfcSchema& shared_schema() {
  static const core::IfcSchema schema;
  return schema;
}

}  // namespace

Result<Mesh> mesh_representation_item(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                      TessellationQuality quality) {
  const core::IfcSchema& schema = shared_schema();
  if (item.ifc_type.kind() == core::IfcType::Kind::IfcExtrudedAreaSolid) {
    processors::ExtrudedAreaSolidProcessor processor(schema);
    return processor.process(item, decoder, schema, quality);
  }
  return std::unexpected(Error::geometry(fmt::format("Unsupported representation type: {}", item.ifc_type.name())));
}

}  // namespace korvo::geometry
