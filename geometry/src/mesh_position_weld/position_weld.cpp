// The position weld: one vertex per grid cell of the tolerance.
#include <array>
#include <cmath>

#include "korvo/geometry/mesh_weld.hpp"
#include "korvo/geometry/numeric.hpp"
#include "korvo/geometry/flat_hash_map.hpp"

namespace korvo::geometry::mesh_position_weld {

namespace {

using CellKey = std::array<std::int64_t, 3>;
}  // namespace

// Merges the vertices that round to the same grid cell and rebuilds the triangles on the
// survivors. The first vertex met in a cell gives the position, and also the normal unless
// average_normals is set. Cells are fixed, so closeness alone does not decide: with tolerance 0.1,
// 0.04 and -0.04 share cell 0, but 0.06 falls in cell 1.
Mesh weld_impl(const Mesh& mesh, bool average_normals, float tolerance) {
  if (mesh.positions.size() < 3) return Mesh{};
  const std::size_t n = mesh.vertex_count();
  // Normals of any other length are ignored and the result has none.
  const bool has_normals = mesh.normals.size() == mesh.positions.size();
  // Scale and products in single precision, as the keys are defined.
  const float scale = 1.0F / std::fmax(tolerance, 1.1754944e-38F);

  detail::FlatHashMap<CellKey, std::uint32_t, detail::SeededKeyHash> cells;
  cells.reserve(n);
  std::vector<std::uint32_t> remap(n);
  Mesh out;
  out.positions.reserve(3 * n);
  if (has_normals) out.normals.reserve(3 * n);
  std::vector<double> acc;
  if (average_normals) acc.reserve(3 * n);

  for (std::size_t i = 0; i < n; ++i) {
    const float* p = &mesh.positions[3 * i];
    const CellKey key{saturate_to_i64(std::round(p[0] * scale)), saturate_to_i64(std::round(p[1] * scale)),
                      saturate_to_i64(std::round(p[2] * scale))};
    const float nrm[3] = {has_normals ? mesh.normals[3 * i] : 0.0F, has_normals ? mesh.normals[3 * i + 1] : 0.0F,
                          has_normals ? mesh.normals[3 * i + 2] : 0.0F};
    // The index this vertex gets if its cell is new; otherwise slot holds the index given earlier.
    const auto next = static_cast<std::uint32_t>(out.positions.size() / 3);
    auto [slot, fresh] = cells.try_emplace(key, next);
    remap[i] = *slot;
    if (!fresh) {
      if (average_normals) {
        for (int k = 0; k < 3; ++k) acc[3 * std::size_t{*slot} + k] += nrm[k];
      }
      continue;
    }
    out.positions.insert(out.positions.end(), p, p + 3);
    if (has_normals) out.normals.insert(out.normals.end(), nrm, nrm + 3);
    // Grows in step with out.positions, so that acc[3 * v] belongs to output vertex v.
    if (average_normals) acc.insert(acc.end(), {double(nrm[0]), double(nrm[1]), double(nrm[2])});
  }

  if (average_normals && has_normals) {
    for (std::size_t v = 0; v < out.normals.size() / 3; ++v) {
      const double* a = &acc[3 * v];
      const double sq = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
      // Sums that cancel out, such as those of two opposite normals, have no direction and become
      // +Z, as do NaN sums. Normals (1, 0, 0) and (0, 1, 0) give about (0.707, 0.707, 0).
      if (sq > 1e-24) {
        const double inv = 1.0 / std::sqrt(sq);
        for (int k = 0; k < 3; ++k) out.normals[3 * v + k] = static_cast<float>(a[k] * inv);
      } else {
        out.normals[3 * v] = 0.0F;
        out.normals[3 * v + 1] = 0.0F;
        out.normals[3 * v + 2] = 1.0F;
      }
    }
  }

  out.indices.reserve(mesh.indices.size());
  // An incomplete last triple is ignored, and triangles naming a vertex that does not exist are
  // left out.
  const std::size_t whole = mesh.indices.size() / 3 * 3;
  for (std::size_t t = 0; t < whole; t += 3) {
    const std::uint32_t a = mesh.indices[t], b = mesh.indices[t + 1], c = mesh.indices[t + 2];
    if (a >= n || b >= n || c >= n) continue;
    const std::uint32_t ra = remap[a], rb = remap[b], rc = remap[c];
    // A triangle with two corners in one cell has collapsed to a line or point. Its vertices stay
    // in the output even if nothing else uses them.
    if (ra == rb || rb == rc || ra == rc) continue;
    out.indices.insert(out.indices.end(), {ra, rb, rc});
  }

  out.origin = mesh.origin;
  out.world_transform = mesh.world_transform;
  out.local_bounds = mesh.local_bounds;
  out.rtc_rebased = mesh.rtc_rebased;
  return out;
}

}  // namespace korvo::geometry::mesh_position_weld
