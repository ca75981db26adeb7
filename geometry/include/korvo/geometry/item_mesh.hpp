// Meshing one representation item on its own, outside a product: for tools and tests that look at
// a single item. Products go through the geometry router.
#pragma once

#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/ifc_type.hpp"
#include "korvo/geometry/diagnostics.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/tessellation.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry {

// The item's mesh in its representation's coordinate system (its own Position applied), in file
// length units, from the processor the registry finds for its type. A type without a processor
// fails with "Geometry processing error: Unsupported representation type: {TypeName}".
[[nodiscard]] Result<Mesh> mesh_representation_item(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                    TessellationQuality quality);

// The same, with what the item's meshing noted on the way: the boolean failures its processor
// recorded and the face types it refused.
struct ItemMeshReport {
  Result<Mesh> mesh = Mesh{};
  std::vector<diagnostics::BoolFailure> bool_failures;
  std::vector<core::IfcType> refused_faces;
};
[[nodiscard]] ItemMeshReport mesh_item_with_report(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                   TessellationQuality quality);

}  // namespace korvo::geometry
