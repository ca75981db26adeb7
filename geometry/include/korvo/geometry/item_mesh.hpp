// Meshing one representation item on its own, outside a product: for tools and tests that look at
// a single item. Products go through the geometry router.
#pragma once

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/tessellation.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry {

// The item's mesh in its representation's coordinate system (its own Position applied), in file
// length units, from the item processor of its type. A type without a processor here fails with
// "Geometry processing error: Unsupported representation type: {TypeName}".
[[nodiscard]] Result<Mesh> mesh_representation_item(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                    TessellationQuality quality);

}  // namespace korvo::geometry
