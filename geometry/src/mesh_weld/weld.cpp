// The index weld and its per-thread scratch.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "korvo/geometry/mesh_weld.hpp"
#include "korvo/geometry/numeric.hpp"
#include "korvo/geometry/flat_hash_map.hpp"

namespace korvo::geometry::mesh_weld {

namespace {

// Position bits, then quantised normal and texture coordinates.
using WeldKey = std::array<std::uint32_t, 8>;

struct WeldKeyHash {
  std::size_t operator()(const WeldKey& k) const noexcept {
    std::uint64_t h = 0;
    for (std::uint32_t w : k) h = detail::mix64(h ^ w);
    return static_cast<std::size_t>(h);
  }
};

// c * 1000 in single precision, rounded half away from zero, saturated to i32 (NaN 0).
std::uint32_t quantise(float c) { return static_cast<std::uint32_t>(round_to_i32(c * 1000.0F)); }

struct WeldScratch {
  detail::FlatHashMap<WeldKey, std::uint32_t, WeldKeyHash> map;
  std::vector<std::uint32_t> remap;
  std::vector<std::uint32_t> first;
};

// One scratch per thread, taken out for the duration of a weld and put back afterwards.
thread_local std::optional<WeldScratch> WELD_SCRATCH;

void area_weighted_normals(Mesh& m) {
  const std::size_t vc = m.vertex_count();
  std::vector<double> acc(3 * vc, 0.0);
  const std::size_t whole = m.indices.size() / 3 * 3;
  for (std::size_t t = 0; t < whole; t += 3) {
    const std::uint32_t a = m.indices[t], b = m.indices[t + 1], c = m.indices[t + 2];
    if (a >= vc || b >= vc || c >= vc) continue;
    const float* pa = &m.positions[3 * std::size_t{a}];
    const float* pb = &m.positions[3 * std::size_t{b}];
    const float* pc = &m.positions[3 * std::size_t{c}];
    const double ux = double(pb[0]) - pa[0], uy = double(pb[1]) - pa[1], uz = double(pb[2]) - pa[2];
    const double vx = double(pc[0]) - pa[0], vy = double(pc[1]) - pa[1], vz = double(pc[2]) - pa[2];
    const double e[3] = {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
    for (std::uint32_t v : {a, b, c}) {
      for (int k = 0; k < 3; ++k) acc[3 * std::size_t{v} + k] += e[k];
    }
  }
  m.normals.assign(m.positions.size(), 0.0F);
  for (std::size_t v = 0; v < vc; ++v) {
    const double* n = &acc[3 * v];
    const double l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (l <= 1e-6) {
      m.normals[3 * v] = 0.0F;
      m.normals[3 * v + 1] = 0.0F;
      m.normals[3 * v + 2] = 1.0F;
    } else {
      for (int k = 0; k < 3; ++k) m.normals[3 * v + k] = static_cast<float>(n[k] / l);
    }
  }
}

}  // namespace

std::optional<WeldedArrays> weld_indexed(std::span<const float> positions, std::span<const float> normals,
                                         std::optional<std::span<const float>> uvs,
                                         std::span<const std::uint32_t> indices) {
  const std::size_t r = positions.size() / 3;
  if (positions.size() != normals.size() || positions.size() <= 2) return std::nullopt;
  if (uvs && uvs->size() != 2 * r) return std::nullopt;
  for (std::uint32_t i : indices) {
    if (i >= r) return std::nullopt;
  }

  WeldScratch scratch = WELD_SCRATCH ? std::move(*WELD_SCRATCH) : WeldScratch{};
  WELD_SCRATCH.reset();
  // Shrink a map that grew far beyond what this mesh needs; otherwise reuse its room.
  if (scratch.map.capacity() > 4 * std::max<std::size_t>(r, 64)) {
    scratch.map.reset(r);
  } else {
    scratch.map.clear();
    scratch.map.reserve(r);
  }
  scratch.remap.assign(r, 0);
  scratch.first.clear();

  for (std::size_t j = 0; j < r; ++j) {
    WeldKey key;
    std::memcpy(key.data(), &positions[3 * j], 12);
    key[3] = quantise(normals[3 * j]);
    key[4] = quantise(normals[3 * j + 1]);
    key[5] = quantise(normals[3 * j + 2]);
    key[6] = uvs ? quantise((*uvs)[2 * j]) : 0;
    key[7] = uvs ? quantise((*uvs)[2 * j + 1]) : 0;
    const auto next = static_cast<std::uint32_t>(scratch.first.size());
    auto [slot, fresh] = scratch.map.try_emplace(key, next);
    if (fresh) scratch.first.push_back(static_cast<std::uint32_t>(j));
    scratch.remap[j] = *slot;
  }

  std::optional<WeldedArrays> out;
  if (scratch.first.size() != r) {
    WeldedArrays w;
    const std::size_t n = scratch.first.size();
    w.positions.reserve(3 * n);
    w.normals.reserve(3 * n);
    if (uvs) w.uvs.emplace().reserve(2 * n);
    for (std::uint32_t j : scratch.first) {
      const std::size_t at = 3 * std::size_t{j};
      w.positions.insert(w.positions.end(), positions.begin() + static_cast<std::ptrdiff_t>(at),
                         positions.begin() + static_cast<std::ptrdiff_t>(at + 3));
      w.normals.insert(w.normals.end(), normals.begin() + static_cast<std::ptrdiff_t>(at),
                       normals.begin() + static_cast<std::ptrdiff_t>(at + 3));
      if (uvs) {
        w.uvs->push_back((*uvs)[2 * std::size_t{j}]);
        w.uvs->push_back((*uvs)[2 * std::size_t{j} + 1]);
      }
    }
    w.indices.reserve(indices.size());
    for (std::uint32_t i : indices) w.indices.push_back(scratch.remap[i]);
    out = std::move(w);
  }
  WELD_SCRATCH = std::move(scratch);
  return out;
}

std::optional<std::vector<float>> weld(Mesh& mesh, std::optional<std::vector<float>> uvs) {
  if (mesh.normals.size() != mesh.positions.size() && mesh.positions.size() >= 3) area_weighted_normals(mesh);
  std::optional<std::span<const float>> uv_span;
  if (uvs) uv_span = std::span<const float>(*uvs);
  auto welded = weld_indexed(mesh.positions, mesh.normals, uv_span, mesh.indices);
  if (!welded) return uvs;
  mesh.positions = std::move(welded->positions);
  mesh.normals = std::move(welded->normals);
  mesh.indices = std::move(welded->indices);
  return std::move(welded->uvs);
}

}  // namespace korvo::geometry::mesh_weld
