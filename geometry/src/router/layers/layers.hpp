// The geometric half of material-layer slicing: whether an element's body can be cut by layer
// planes, the merging of layers too thin to show, the interface planes between consecutive layers
// in the element's placement, and the cutting of the element's whole mesh into one sub-mesh per
// layer. Every obstacle is a decline (a skip code or a coarser slice), never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/program/layers.hpp"

namespace korvo::geometry {
class GeometryRouter;
}

namespace korvo::geometry::router::layers {

using program::Layer;
using program::LayerFrame;
using program::LayerPlane;
using program::LayerSkip;
using program::ReadyLayerPlanes;
using program::ReadyLayerSlice;

// Layers thinner than this (metres) are merged into a neighbour.
inline constexpr double kThinLayer = 0.002;

// Whether the item's solid lies in its element's frame without a rotation of its own: items without
// a position of their own, and swept solids whose Position has an identity 3x3 part within 1e-9.
// Boolean results are followed down their FirstOperand chains (a repeated id is false).
[[nodiscard]] bool item_has_identity_position(const core::DecodedEntity& item, core::EntityDecoder& decoder);

// The element's first body representation holds exactly one item, and that item has an identity
// position.
[[nodiscard]] bool element_is_single_unrotated_item(const core::DecodedEntity& element,
                                                    core::EntityDecoder& decoder);

// The layers with thicknesses in metres, each layer below 2 mm merged into a neighbour, thinnest
// first (ties: first in order). The first layer merges into the second, the last into the previous,
// any other into its thicker neighbour (the previous on a tie). O(n log n).
[[nodiscard]] std::vector<Layer> merge_thin_layers(std::span<const Layer> layers, double unit_scale);

// The interfaces between consecutive layers along the layer set direction, in the coordinates of a
// mesh whose origin is `mesh_origin`; none when the direction vanishes in the placement.
[[nodiscard]] std::optional<std::vector<LayerPlane>> evaluate_planes(const LayerFrame& frame,
                                                                     std::span<const Layer> layers,
                                                                     std::uint8_t direction, const Vec3d& mesh_origin,
                                                                     double sense, double offset);

// The element's placement as the planes need it, or skip code 4 when it cannot be resolved.
[[nodiscard]] std::variant<ReadyLayerPlanes, LayerSkip> admit_frame(program::LayerPlaneRequest request,
                                                                    const core::DecodedEntity& element,
                                                                    core::EntityDecoder& decoder,
                                                                    GeometryRouter& router);

// The planes of a ready request, or skip code 4 (direction vanishes) or 5 (no planes).
[[nodiscard]] std::variant<ReadyLayerSlice, LayerSkip> execute_planes(ReadyLayerPlanes ready);

// Cuts the mesh into one sub-mesh per non-empty layer piece, keyed by the layer's material id.
// Each interface costs two plane clips of the remainder; a failed clip gives the current layer all
// that is left.
[[nodiscard]] SubMeshCollection slice_mesh_into_layers(const Mesh& mesh, std::span<const Layer> layers,
                                                       std::span<const LayerPlane> planes);

// The router's outcome list of layer slicing: appends one (element id, label); takes them all.
void record_outcome(GeometryRouter& router, std::uint32_t element_id, std::string_view label);
[[nodiscard]] std::vector<std::pair<std::uint32_t, std::string_view>> take_outcomes(GeometryRouter& router);

}  // namespace korvo::geometry::router::layers
