// Annotation fill areas as flat meshes: one solid RGB fill style (or none) and closed polyline
// boundaries, read within fixed budgets, validated as a planar polygon with holes, triangulated
// and scaled to metres. Anything outside that narrow form is refused with a specific message, which
// the product program counts as an unsupported IfcAnnotationFillArea.
#pragma once

#include <cstdint>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/program/replies.hpp"

namespace korvo::geometry::program::detail {
// The rings of one admitted fill area: the outer boundary first, each without its closing point.
struct AnnotationRings {
  std::vector<std::vector<Point3>> rings;
};
}  // namespace korvo::geometry::program::detail

namespace korvo::geometry::router {

namespace annotation {
inline constexpr std::size_t kReferenceBudget = 512;
inline constexpr std::size_t kMaxReferences = 64;
inline constexpr std::size_t kMaxInnerBoundaries = 63;
inline constexpr std::size_t kVertexBudget = 2048;

[[nodiscard]] Result<program::Opaque<program::detail::AnnotationRings>> admit_fill(const core::DecodedEntity& item,
                                                                                   core::EntityDecoder& decoder);
// The rings read without the style part (also for tests).
[[nodiscard]] Result<program::detail::AnnotationRings> read_rings(const core::DecodedEntity& item,
                                                                  core::EntityDecoder& decoder);
[[nodiscard]] Result<Mesh> evaluate(const program::detail::AnnotationRings& rings, double unit_scale);
}  // namespace annotation

namespace annotation_style {
[[nodiscard]] Result<std::vector<std::uint32_t>> references(const core::DecodedEntity& entity, std::size_t index,
                                                            std::size_t& budget);
[[nodiscard]] Result<void> check_fill(const core::DecodedEntity& style, core::EntityDecoder& decoder,
                                      std::size_t& budget);
}  // namespace annotation_style

namespace annotation_polygon {
[[nodiscard]] Result<Mesh> triangulate(const std::vector<std::vector<Point3>>& rings);
[[nodiscard]] Result<void> validate(const std::vector<std::vector<Point2>>& rings);
[[nodiscard]] bool inside(const std::vector<Point2>& ring, const Point2& p);
[[nodiscard]] double orient(const Point2& a, const Point2& b, const Point2& c);
}  // namespace annotation_polygon

}  // namespace korvo::geometry::router
