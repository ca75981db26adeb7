// Read-only questions about a host's or an opening's IFC entities that decide whether the
// parametric rectangle rung can run: the body items of a product and, for an item that is an
// extruded rectangle, its oriented box. Nothing is meshed; a case that is not recognised gives no
// answer rather than an error.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "program/openings/context.hpp"

namespace korvo::geometry {
class GeometryRouter;
}

namespace korvo::geometry::router::voids::probe {

using program::openings::RectParam;

// The entity attribute `i` of `e` refers to; none when it is not a reference or does not decode.
[[nodiscard]] std::optional<core::DecodedEntity> decode_ref(const core::DecodedEntity& e, std::size_t i,
                                                            core::EntityDecoder& decoder);
// The product's placement in the router's current frame (file units); identity without one, none
// on error.
[[nodiscard]] std::optional<Matrix4> product_placement(GeometryRouter& router, const core::DecodedEntity& product,
                                                       core::EntityDecoder& decoder);
// A swept solid's own Position (attribute 1): identity when absent, none when it does not read.
[[nodiscard]] std::optional<Matrix4> solid_position(const core::DecodedEntity& solid, core::EntityDecoder& decoder);

// The items of the product's body representations, in representation and item order; none when
// the product has no shape, the shape does not resolve, or no item is found.
[[nodiscard]] std::optional<std::vector<core::DecodedEntity>> body_representation_items(
    const core::DecodedEntity& product, core::EntityDecoder& decoder);

namespace rectangular {

// A rectangle in its profile plane: centre, unit x direction and the two dimensions.
struct Rect2d {
  Vector2 centre{0.0, 0.0};
  Vector2 x_dir{1.0, 0.0};
  double x_dim = 0.0;
  double y_dim = 0.0;
};

// The profile's Position as centre and unit x direction: (0, 0) and (1, 0) without one.
[[nodiscard]] std::optional<std::pair<Vector2, Vector2>> rect_profile_position(const core::DecodedEntity& profile,
                                                                               core::EntityDecoder& decoder);
// An IFCRECTANGLEPROFILEDEF, or an arbitrary closed profile whose outer curve is a four-point
// polyline with right angles and equal opposite sides (within 1 %).
[[nodiscard]] std::optional<Rect2d> read_rect_profile_2d(const core::DecodedEntity& profile,
                                                         core::EntityDecoder& decoder);

// The oriented box of an item that unwraps to an extruded rectangle, in the router's current frame
// (scaled to metres, less the router's offset); `placement` is the product's placement in file units.
[[nodiscard]] std::optional<RectParam> rect_param_from_item(const GeometryRouter& router,
                                                            const core::DecodedEntity& item,
                                                            const Matrix4& placement, core::EntityDecoder& decoder);

// The box of a product with exactly one body item.
[[nodiscard]] std::optional<RectParam> parametric_rect_probe(GeometryRouter& router, const core::DecodedEntity& product,
                                                             core::EntityDecoder& decoder);
// One box per body item; none as soon as one item is not an extruded rectangle.
[[nodiscard]] std::optional<std::vector<RectParam>> parametric_rect_probe_all(GeometryRouter& router,
                                                                              const core::DecodedEntity& product,
                                                                              core::EntityDecoder& decoder);

// The boxes when each one's axes are a signed permutation of the host's (within 0.001).
[[nodiscard]] std::optional<std::vector<RectParam>> share_frame(const std::array<Vec3d, 3>& host_axes,
                                                                std::vector<RectParam> boxes);
// The boxes when their volume is within 3 % of the meshes' enclosed volume.
[[nodiscard]] std::optional<std::vector<RectParam>> reconcile(std::vector<RectParam> boxes,
                                                              const std::vector<Mesh>& meshes);

}  // namespace rectangular
}  // namespace korvo::geometry::router::voids::probe
