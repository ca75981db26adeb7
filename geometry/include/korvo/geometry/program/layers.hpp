// Material layers as the layer control slices them: the admitted layers of an element, the plane
// request with the element's frame, the interface planes and the skip codes of the slicing steps.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry {
class GeometryRouter;
}

namespace korvo::geometry::program {

// One layer: thickness (file units as read, metres after thin-layer merging) and the id of its
// material (0 when the layer names none).
struct Layer {
  double thickness = 0.0;
  std::uint32_t material = 0;
  friend bool operator==(const Layer&, const Layer&) = default;
};

// How the layer set lies in the element.
struct LayerUsage {
  double sense = 1.0;          // +1 POSITIVE, -1 NEGATIVE
  double offset = 0.0;         // from the reference line, file units
  std::uint8_t direction = 0;  // 0, 1, 2: the element's local x, y or z axis
  friend bool operator==(const LayerUsage&, const LayerUsage&) = default;
};

// Why a slicing step declines; the layer control records each as its outcome label.
enum class LayerSkip : std::uint8_t {
  FewerThanTwoLayers = 0,       // "skip:fewer-than-2-layers"
  NotSingleUnrotatedItem = 1,   // "skip:not-single-unrotated-item"
  ThinLayersCollapsed = 2,      // "skip:thin-layers-collapsed-to-1"
  EmptyBaseMesh = 3,            // "skip:empty-base-mesh"
  PlacementUnresolved = 4,      // "skip:placement-unresolved"
  NoInterfacePlanes = 5,        // "skip:no-interface-planes"
};

// The merged layers and the usage of an admitted element.
struct AdmittedLayers {
  std::vector<Layer> layers;
  LayerUsage usage;
};

// The element's placement as the planes need it: the placement with its translation in metres,
// the unit scale and the relative-to-centre offset the router subtracts (zero when it does not).
struct LayerFrame {
  Matrix4 placement;
  double unit_scale = 1.0;
  Vector3 rtc_offset;
};

// An interface between two consecutive layers, in the mesh's coordinates (relative to its origin).
struct LayerPlane {
  Vector3 point;
  Vector3 normal;  // unit length
};

struct LayerPlaneRequest {
  AdmittedLayers layers;
  Mesh mesh;  // the element's whole mesh
};

struct ReadyLayerPlanes {
  LayerFrame frame;
  LayerPlaneRequest request;
};

struct ReadyLayerSlice {
  Mesh mesh;
  std::vector<Layer> layers;
  std::vector<LayerPlane> planes;
};

// The outcome labels of material-layer slicing the router has recorded, (element id, label) in the
// order they were met; the router's list is left empty.
[[nodiscard]] std::vector<std::pair<std::uint32_t, std::string_view>> take_layer_outcomes(GeometryRouter& router);

}  // namespace korvo::geometry::program
