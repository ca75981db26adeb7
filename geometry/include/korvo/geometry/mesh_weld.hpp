// Vertex welds.
//
// The index weld (`mesh_weld::weld`) merges vertices that are exactly the same point (bit for bit)
// and carry practically the same normal and texture coordinates (to 1/1000), so creases stay
// sharp; it supplies area-weighted normals to a mesh without them. It never removes or reorders
// triangles. Its working memory lives in a per-thread slot and is reused from call to call; the
// last few welds of large meshes are kept with their inputs, once for the process whatever thread
// welded them, so that the same arrays welded again (one representation placed by many products)
// take the kept result.
//
// The position weld (`mesh_position_weld::weld_impl`) merges all vertices that fall into one cell
// of a grid of the given tolerance, whatever their normals, and drops triangles that collapse.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry {

namespace mesh_weld {

struct WeldedArrays {
  std::vector<float> positions;
  std::vector<float> normals;
  std::optional<std::vector<float>> uvs;
  std::vector<std::uint32_t> indices;
};

// Welds `mesh` in place (computing area-weighted normals first when it has none) and returns the
// texture coordinates matching the welded vertices; `uvs` comes back unchanged when nothing
// merged or the arrays do not fit together.
std::optional<std::vector<float>> weld(Mesh& mesh, std::optional<std::vector<float>> uvs = std::nullopt);

// The weld of a mesh's arrays without copying a result the process keeps: `kept` points into a
// kept weld that `entry` holds alive for as long as the lookup lives (whichever thread kept it, and
// even when it is evicted meanwhile); `owned` is a result made for this call alone. Neither is set when nothing merges (or the arrays do not fit
// together): the mesh's own arrays are then the weld.
// What orienting a weld's arrays outward and the degenerate-triangle backstop make of them, found
// once per kept weld in the arrays' own frame. Placing with a placement that keeps orientation
// (rigid or uniformly scaled, not mirrored) changes neither outcome, so each placed copy takes it
// as it is instead of orienting and auditing its own arrays again.
struct WeldFinish {
  // The winding after orienting, when orienting reversed a triangle (else the weld's own), with
  // the area-weighted normals of that winding.
  std::optional<std::vector<std::uint32_t>> indices;
  std::optional<std::vector<float>> normals;
  // The ascending numbers of the degenerate triangles of that winding, and whether it is strictly
  // closed (then the backstop keeps them).
  std::vector<std::uint32_t> degenerate;
  bool closed = false;
};

// A weld the process keeps: its result (its input, when nothing merged) and what is found of them on
// first demand.
struct KeptWeld;

struct WeldLookup {
  const WeldedArrays* kept = nullptr;
  std::optional<WeldedArrays> owned;
  // With a kept entry, merged or not: the entry, which remembers the outward verdict of `kept` and
  // the finish of the arrays the weld gives (the kept result, or the kept input when nothing merged).
  std::shared_ptr<const KeptWeld> entry;
  [[nodiscard]] const WeldedArrays* arrays() const noexcept { return kept != nullptr ? kept : owned ? &*owned : nullptr; }
};
// Computes area-weighted normals first when the mesh has none (the only change made to `mesh`),
// then finds the weld of its arrays as `weld` would apply it.
[[nodiscard]] WeldLookup weld_lookup(Mesh& mesh, const std::optional<std::vector<float>>& uvs);

// Gives back the working memory this thread keeps between welds (its table grows to the largest
// mesh it welded, up to some megabytes); the next weld on the thread allocates afresh.
void release_weld_scratch();

// Whether the kept weld's arrays are closed, consistently wound and outward already (orienting them
// flips no triangle); found once per kept weld and remembered with it. False without a kept weld.
[[nodiscard]] bool kept_weld_outward(const WeldLookup& found);

// The finish of the kept entry's arrays (see WeldFinish), found on the first call and remembered
// with the entry; none without a kept entry or when the index count is not a multiple of 3.
[[nodiscard]] std::shared_ptr<const WeldFinish> kept_weld_finish(const WeldLookup& found);

// The finish of the arrays themselves, as `kept_weld_finish` finds it.
[[nodiscard]] WeldFinish finish_of(std::span<const float> positions, std::span<const std::uint32_t> indices);

// The core of `weld`: none when no two vertices merge, or when the input is unusable (normals not
// as long as positions, fewer than 3 position values, texture coordinates not 2 per vertex, an
// index out of range). Merged vertices keep the first vertex's values; indices are remapped.
[[nodiscard]] std::optional<WeldedArrays> weld_indexed(std::span<const float> positions, std::span<const float> normals,
                                                       std::optional<std::span<const float>> uvs,
                                                       std::span<const std::uint32_t> indices);

}  // namespace mesh_weld

namespace mesh_position_weld {

// A new mesh whose vertices are merged per grid cell of size `tolerance` (the first vertex in a
// cell keeps its exact position); normals averaged when `average_normals`, else the first one's;
// triangles with an index out of range or two merged corners dropped. Keeps origin, world
// transform, local bounds and rtc_rebased; no plane tags, no instance source, not placed. Fewer
// than 3 position values give an empty mesh with origin (0, 0, 0).
[[nodiscard]] Mesh weld_impl(const Mesh& mesh, bool average_normals, float tolerance);

}  // namespace mesh_position_weld

}  // namespace korvo::geometry
