// The merged output of a top-level product: one main mesh, one mesh of the meshes expressed
// relative to the router's offset (kept apart), and frame parts for meshes whose origin lies 1000
// or more from the main mesh's. A product's sub-mesh collection goes through the same finishing
// and placing.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "korvo/geometry/error.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/program/outputs.hpp"
#include "korvo/geometry/program/replies.hpp"
#include "korvo/geometry/router/frame_parts.hpp"
#include "korvo/geometry/router/router.hpp"

namespace korvo::geometry::program {

using Bounds6 = router::Bounds6;

// The optional blocks of a mesh ahead of its geometry.
struct MeshHeader {
  std::optional<InstanceSource> instance_source;
  std::optional<RowMajorMatrix4> world_transform;
};

struct Merged {
  std::optional<MeshHeader> header;
  Mesh main;
  Mesh alternate;
  std::uint64_t count = 0;
  router::FrameParts frame_parts;
  std::optional<Bounds6> main_bounds;
  std::optional<Bounds6> alternate_bounds;

  // True when every mesh was taken in; false when the execution budget refused a merge (the rest
  // of the list is dropped).
  [[nodiscard]] bool merge(std::vector<Mesh> meshes);
};

// The mesh's cached bounds, else the minimum and maximum of its positions (NaN ignored).
[[nodiscard]] Bounds6 mesh_bounds(const Mesh& mesh);

namespace detail {

struct Prepared {
  struct MergedOut {
    Mesh alternate;
    std::optional<Bounds6> alternate_bounds;
    Mesh main;
    router::FrameParts frame_parts;
    std::uint8_t flags = 0;
  };
  struct Single {
    Mesh mesh;
  };
  struct SubMeshes {
    SubMeshCollection sub_meshes;
  };
  std::variant<MergedOut, Single, SubMeshes> value;
};

}  // namespace detail

namespace merged {

// The thin-triangle mode of a flags byte: 0 gives 1, 1 gives 0, 2 gives 2.
[[nodiscard]] std::uint8_t thin_mode(std::uint8_t flags) noexcept;
// Finishes a merged accumulator (or the stop error).
[[nodiscard]] Result<Opaque<detail::Prepared>> finish(Merged merged, std::uint8_t flags);
// Finishes a sub-mesh collection: thin triangles dropped (mode 0 for textured parts).
[[nodiscard]] Opaque<detail::Prepared> finish(SubMeshCollection sub_meshes, std::uint8_t flags);

}  // namespace merged

// Places a prepared product with its placement.
[[nodiscard]] Result<ProductOutput> place(detail::Prepared prepared, const ResolvedPlacement& placement,
                                          GeometryRouter& router);

}  // namespace korvo::geometry::program
