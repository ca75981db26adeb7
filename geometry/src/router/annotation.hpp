// Annotation fill areas as flat meshes. Reading fill areas is not built yet: every fill is refused
// with "not supported yet: annotation fills", which the product program counts as an unsupported
// IfcAnnotationFillArea.
#pragma once

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/program/replies.hpp"

namespace korvo::geometry::program::detail {
// The rings of one admitted fill area.
struct AnnotationRings {};
}  // namespace korvo::geometry::program::detail

namespace korvo::geometry::router::annotation {

[[nodiscard]] Result<program::Opaque<program::detail::AnnotationRings>> admit_fill(const core::DecodedEntity& item,
                                                                                   core::EntityDecoder& decoder);
[[nodiscard]] Result<Mesh> evaluate(const program::detail::AnnotationRings& rings, double unit_scale);

}  // namespace korvo::geometry::router::annotation
