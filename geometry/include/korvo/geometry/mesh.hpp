// The triangle mesh of the geometry engine, its sub-mesh collections, and the cleanup of
// degenerate and thin triangles.
//
// A Mesh is owned by value and moved from step to step; copies are deep. Its arrays are read
// defensively by every operation here:
//   - the vertex count is floor(positions / 3); trailing values that do not complete a triple are
//     ignored, and the triangle count is floor(indices / 3);
//   - indices are not guaranteed to be in range: every read through an index checks it first;
//   - normals count as present only when normals.size() == positions.size().
// None of these operations reports an error: bad data is skipped, removed or left alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "korvo/geometry/texture_attachment.hpp"

namespace korvo::geometry {

using Vec3d = std::array<double, 3>;
using Vec3f = std::array<float, 3>;
using RowMajorMatrix4 = std::array<double, 16>;  // element (r, c) at 4r + c; acts on column vectors

// One supporting plane of a triangle, as the exact boolean engine tags its output: n . p = offset.
struct PlaneTag {
  Vec3d normal{0.0, 0.0, 0.0};  // unit length
  double offset = 0.0;
  // Float comparison of the four values: a NaN never compares equal.
  friend bool operator==(const PlaneTag&, const PlaneTag&) = default;
};

// The placement record of a mesh that is an occurrence of a mapped representation meant for
// instancing. The router fills it; the processing pipeline moves it into its output record.
struct InstanceSource {
  RowMajorMatrix4 base_transform{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  unsigned __int128 representation_hash = 0;
  std::optional<RowMajorMatrix4> first_factor;
  std::optional<RowMajorMatrix4> second_factor;
  bool instanceable = false;
  friend bool operator==(const InstanceSource&, const InstanceSource&) = default;
};

struct SharedArrays;

struct Mesh {
  std::vector<float> positions;        // x, y, z per vertex, relative to `origin`
  std::vector<float> normals;          // x, y, z per vertex; usable only when as long as positions
  std::vector<std::uint32_t> indices;  // three per triangle
  Vec3d origin{0.0, 0.0, 0.0};         // model-space point = origin + position (in double)
  std::optional<std::vector<PlaneTag>> plane_tags;  // one per triangle, in triangle order
  std::optional<InstanceSource> instance_source;
  std::optional<RowMajorMatrix4> world_transform;  // the placement the router applied
  std::optional<std::array<float, 6>> local_bounds;  // min x, y, z, max x, y, z in the own frame
  bool rtc_rebased = false;  // positions already relative to the run's relative-to-centre offset
  bool placed = false;       // welded and placed by the router

  // An empty mesh with room for n vertices (3n position and normal values) and m indices.
  [[nodiscard]] static Mesh with_capacity(std::size_t vertex_count, std::size_t index_count);

  [[nodiscard]] std::size_t vertex_count() const noexcept { return positions.size() / 3; }
  [[nodiscard]] std::size_t triangle_count() const noexcept { return indices.size() / 3; }
  [[nodiscard]] bool is_empty() const noexcept { return positions.empty(); }
  [[nodiscard]] bool has_normals() const noexcept { return normals.size() == positions.size(); }

  // Appends one vertex, both triples rounded to single precision; no origin is subtracted.
  void add_vertex(const Vec3d& position, const Vec3d& normal);

  // Appends `other`, rebasing its positions onto this mesh's origin (in double precision). An
  // empty receiver takes the other's origin. Clears `placed`; `rtc_rebased` is set when either
  // had it; this mesh's optional blocks are kept and the other's are not carried over. Indices are
  // offset by this mesh's vertex count before the merge. A stray trailing position value of the
  // receiver is trimmed first so that appended vertices stay aligned.
  void merge(const Mesh& other);

  // (minimum, maximum) of the complete position triples in the mesh's own coordinates, NaN
  // ignored. All zeros for an empty mesh; the +-3.4028235e38 seeds when there is no whole vertex.
  [[nodiscard]] std::pair<Vec3f, Vec3f> bounds() const;

  // Removes triangles naming a vertex that does not exist, and trailing indices.
  void validate_indices();

  // A new mesh, each level splitting every triangle into four at shared edge midpoints. After one
  // level or more the result has no plane tags, no instance source and is not placed; zero levels
  // give a plain copy.
  [[nodiscard]] Mesh subdivided(std::uint32_t levels) const;

  // Keeps the triangles whose corners all lie in [lo - tolerance, hi + tolerance] and compacts the
  // vertices; returns the number of triangles removed. When none or all are kept, nothing changes
  // and 0 is returned.
  std::size_t clip_triangles_to_aabb(const Vec3f& lo, const Vec3f& hi, float tolerance);

  // A deep copy of every field.
  [[nodiscard]] Mesh clone() const { return *this; }

  // ---- Degenerate and thin-triangle cleanup ----

  // Degenerate: an index out of range, two bit-identical corners, or longest / shortest edge above
  // 100000 (a needle). A flat triangle with three long edges is not degenerate by this test.
  [[nodiscard]] bool is_degenerate_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) const;
  // True when cleanup is needed: index count not a multiple of 3, an index out of range, or a
  // triangle whose height above its longest edge is below 2^-16 (or whose longest edge is 0).
  [[nodiscard]] bool needs_degenerate_cleanup() const;
  // Removes degenerate triangles (and trailing indices).
  void drop_degenerate_triangles();
  // The same, unless the mesh is strictly closed: a closed solid keeps even its needles.
  void drop_degenerate_triangles_unless_closed();

  // Thin-triangle removal modes.
  static constexpr std::uint8_t kThinRemoveOnly = 0;      // remove; no repair
  static constexpr std::uint8_t kThinRepairAll = 1;       // remove and repair every T-junction left
  static constexpr std::uint8_t kThinRepairCollinear = 2;  // repair only exactly collinear slivers
  // The height threshold every caller passes: 2^-16 mesh units.
  static constexpr double kThinHeight = 1.52587890625e-05;

  // Removes triangles whose height above their longest edge is below `min_height` (and invalid or
  // zero-length ones), then, in modes 1 and 2, splits the neighbours across the removed slivers'
  // long edges so that no T-junction is left. May append vertices and drop the plane tags.
  void drop_thin_triangles_inner(std::uint8_t mode, double min_height);
};

// A part of a product that must stay apart from the others, with the geometry item (or material)
// that produced it.
struct SubMesh {
  Mesh mesh;
  std::optional<std::vector<float>> uvs;  // two texture coordinates per vertex
  std::optional<TextureAttachment> texture;
  std::uint32_t item_id = 0;

  // Set by the router when it placed the mesh from a weld it oriented outward once for the
  // representation, with a placement that keeps orientation (rigid or uniformly scaled, not
  // mirrored): orienting the mesh again would flip nothing. The mark names the arrays it was set
  // for, so it lapses when they are replaced (a copy, a cut, a merge).
  struct OutwardMark {
    const float* positions = nullptr;
    const std::uint32_t* indices = nullptr;
    std::size_t position_count = 0;
    std::size_t index_count = 0;
    friend bool operator==(const OutwardMark&, const OutwardMark&) = default;
  };
  std::optional<OutwardMark> outward;

  // Set with the mark: the triangles the degenerate backstop drops from these arrays, decided
  // without a closure audit from the representation's audit, done once for it (see placement).
  // It holds only while the mark does.
  std::shared_ptr<const std::vector<std::uint32_t>> known_degenerate;

  // While set, the mesh's three arrays are empty and these stand for them (see shared_arrays.hpp):
  // a sub-mesh of a shared item on its way to being placed.
  std::shared_ptr<const SharedArrays> shared;

  void mark_outward() noexcept { outward = mark_of(mesh); }
  [[nodiscard]] bool known_outward() const noexcept { return outward && *outward == mark_of(mesh); }
  [[nodiscard]] std::shared_ptr<const std::vector<std::uint32_t>> degenerate_if_known() const noexcept {
    return known_outward() ? known_degenerate : nullptr;
  }

 private:
  static OutwardMark mark_of(const Mesh& m) noexcept {
    return {m.positions.data(), m.indices.data(), m.positions.size(), m.indices.size()};
  }
};

struct SubMeshCollection {
  // What the ids of the sub-meshes name.
  static constexpr std::uint8_t kGeometryItemIds = 0;
  static constexpr std::uint8_t kMaterialIds = 1;

  std::vector<SubMesh> sub_meshes;  // in insertion order
  std::uint8_t id_kind = kGeometryItemIds;

  // Appends an untextured part; an empty mesh is dropped.
  void add(std::uint32_t item_id, Mesh mesh);
  // Appends a textured part; an empty mesh is dropped together with its coordinates and texture.
  void add_textured(std::uint32_t item_id, Mesh mesh, std::vector<float> uvs, TextureAttachment texture);

  [[nodiscard]] std::size_t size() const noexcept { return sub_meshes.size(); }
  [[nodiscard]] bool empty() const noexcept { return sub_meshes.empty(); }
  [[nodiscard]] auto begin() noexcept { return sub_meshes.begin(); }
  [[nodiscard]] auto end() noexcept { return sub_meshes.end(); }
  [[nodiscard]] auto begin() const noexcept { return sub_meshes.begin(); }
  [[nodiscard]] auto end() const noexcept { return sub_meshes.end(); }
};

// True only when the three corners are exactly collinear in space (orient2d is zero in all three
// coordinate planes); false for any non-finite coordinate.
[[nodiscard]] bool exact_collinear(const Vec3d& p0, const Vec3d& p1, const Vec3d& p2);

}  // namespace korvo::geometry
