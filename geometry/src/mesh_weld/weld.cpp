// The index weld and its per-thread scratch.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/csg/clipping.hpp"
#include "korvo/geometry/mesh_orient.hpp"
#include "korvo/geometry/mesh_weld.hpp"
#include "korvo/geometry/numeric.hpp"
#include "korvo/geometry/flat_hash_map.hpp"
#include "mesh/shared_memo.hpp"

namespace korvo::geometry::mesh_weld {

namespace {

// Position bits, then quantised normal and texture coordinates.
using WeldKey = std::array<std::uint32_t, 8>;

// Seeded: the positions come from the file.
struct WeldKeyHash {
  std::uint64_t seed = detail::key_hash_seed();
  std::size_t operator()(const WeldKey& k) const noexcept {
    std::uint64_t h = seed;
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
  scratch.map.prepare(r);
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
    w.positions.resize(3 * n);
    w.normals.resize(3 * n);
    if (uvs) w.uvs.emplace(2 * n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t at = 3 * std::size_t{scratch.first[k]};
      for (std::size_t c = 0; c < 3; ++c) {
        w.positions[3 * k + c] = positions[at + c];
        w.normals[3 * k + c] = normals[at + c];
      }
      if (uvs) {
        (*w.uvs)[2 * k] = (*uvs)[2 * std::size_t{scratch.first[k]}];
        (*w.uvs)[2 * k + 1] = (*uvs)[2 * std::size_t{scratch.first[k]} + 1];
      }
    }
    w.indices.resize(indices.size());
    for (std::size_t k = 0; k < indices.size(); ++k) w.indices[k] = scratch.remap[indices[k]];
    out = std::move(w);
  }
  WELD_SCRATCH = std::move(scratch);
  return out;
}

// Immutable once kept, but for the verdict and the finish, found by the first thread that asks and
// remembered under the entry's own lock.
struct KeptWeld {
  std::optional<WeldedArrays> input;   // only when nothing merged: the weld's arrays are then these
  std::optional<WeldedArrays> result;  // none: nothing merged
  mutable std::mutex mutex;
  mutable std::optional<bool> outward;               // see kept_weld_outward; unknown until asked
  mutable std::shared_ptr<const WeldFinish> finish;  // see kept_weld_finish; unknown until asked
};

namespace {

// Recent welds of large meshes, kept once for the process (see shared_memo.hpp). Bounded by entry
// count (per thread that welds) and bytes; the oldest entry makes room.
constexpr std::size_t kMemoMinVertices = 512;
constexpr std::size_t kMemoEntriesPerThread = 4;
constexpr std::size_t kMemoMaxBytes = std::size_t{24} << 20;

// What the memo keeps: the input that lookups are compared with, beside the weld they take. A lookup
// holds the weld alone, so that where something merged, the copy of the input goes as soon as the
// memo lets go of the entry, while the weld lives on with what took it (a shared item's arrays, for
// the whole run).
struct MemoEntry {
  std::shared_ptr<const KeptWeld> weld;
  std::optional<WeldedArrays> input;  // when something merged; else the weld's own
  [[nodiscard]] const WeldedArrays& arrays() const { return input ? *input : *weld->input; }
};

detail::SharedMemo<MemoEntry>& weld_memo() {
  static detail::SharedMemo<MemoEntry> memo(kMemoEntriesPerThread, kMemoMaxBytes);
  return memo;
}

template <class T>
bool same_bits(std::span<const T> a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

std::size_t payload(const WeldedArrays& w) {
  return (w.positions.size() + w.normals.size() + (w.uvs ? w.uvs->size() : 0)) * sizeof(float) +
         w.indices.size() * sizeof(std::uint32_t);
}

// Looks the arrays up among the kept welds, or welds them and keeps the result when it is large
// enough to be worth keeping and small enough to fit.
WeldLookup memo_weld(std::span<const float> positions, std::span<const float> normals,
                     std::optional<std::span<const float>> uvs, std::span<const std::uint32_t> indices) {
  WeldLookup out;
  if (positions.size() / 3 < kMemoMinVertices) {
    out.owned = weld_indexed(positions, normals, uvs, indices);
    return out;
  }
  const auto expose = [&out](std::shared_ptr<const KeptWeld> e) {
    if (e->result) out.kept = &*e->result;
    out.entry = std::move(e);
  };
  std::uint64_t print = detail::fingerprint_fold(uvs ? 1 : 0, indices);
  print = detail::fingerprint_fold(print, positions);
  print = detail::fingerprint_fold(print, normals);
  if (uvs) print = detail::fingerprint_fold(print, *uvs);
  const auto same = [&](const MemoEntry& e) {
    const WeldedArrays& in = e.arrays();
    return uvs.has_value() == in.uvs.has_value() && same_bits(indices, in.indices) && same_bits(positions, in.positions) &&
           same_bits(normals, in.normals) && (!uvs || same_bits(*uvs, *in.uvs));
  };
  detail::SharedMemo<MemoEntry>& memo = weld_memo();
  if (auto found = memo.find(print, same)) {
    expose(found->weld);
    return out;
  }
  auto result = weld_indexed(positions, normals, uvs, indices);
  const std::size_t bytes = (positions.size() + normals.size() + (uvs ? uvs->size() : 0)) * sizeof(float) +
                            indices.size() * sizeof(std::uint32_t) + (result ? payload(*result) : 0);
  if (bytes > kMemoMaxBytes / 2) {
    out.owned = std::move(result);
    return out;
  }
  WeldedArrays input;
  input.positions.assign(positions.begin(), positions.end());
  input.normals.assign(normals.begin(), normals.end());
  if (uvs) input.uvs.emplace(uvs->begin(), uvs->end());
  input.indices.assign(indices.begin(), indices.end());
  auto e = std::make_shared<KeptWeld>();
  auto kept = std::make_shared<MemoEntry>();
  if (result) {
    kept->input = std::move(input);
  } else {
    e->input = std::move(input);
  }
  e->result = std::move(result);
  kept->weld = std::move(e);
  expose(memo.keep(std::move(kept), print, bytes, same)->weld);
  return out;
}

}  // namespace

void release_weld_scratch() { WELD_SCRATCH.reset(); }

bool kept_weld_outward(const WeldLookup& found) {
  if (found.kept == nullptr || found.entry == nullptr) return false;
  const KeptWeld& e = *found.entry;
  std::lock_guard lock(e.mutex);
  if (!e.outward) {
    Mesh probe;
    probe.positions = found.kept->positions;
    probe.indices = found.kept->indices;
    // Only closed, consistently wound components keep their verdict under a placement: the signed
    // volume of an open one depends on where it lies.
    const OrientVerdict verdict = orient_mesh_outward_verdict(probe);
    e.outward = !verdict.flipped && verdict.all_closed && verdict.all_consistent && verdict.components > 0;
  }
  return *e.outward;
}

WeldFinish finish_of(std::span<const float> positions, std::span<const std::uint32_t> indices) {
  WeldFinish finish;
  Mesh probe;
  probe.positions.assign(positions.begin(), positions.end());
  probe.indices.assign(indices.begin(), indices.end());
  if (orient_mesh_outward_verdict(probe).flipped) {
    csg::calculate_normals(probe);
    finish.normals = std::move(probe.normals);
    finish.indices = probe.indices;
  }
  // What Mesh::drop_degenerate_triangles_unless_closed looks at, on the oriented mesh.
  const std::size_t whole = probe.indices.size() / 3 * 3;
  for (std::size_t t = 0; t < whole; t += 3) {
    if (probe.is_degenerate_triangle(probe.indices[t], probe.indices[t + 1], probe.indices[t + 2])) {
      finish.degenerate.push_back(static_cast<std::uint32_t>(t / 3));
    }
  }
  finish.closed = exact_topology::strict_closed_mesh(probe);
  return finish;
}

std::shared_ptr<const WeldFinish> kept_weld_finish(const WeldLookup& found) {
  if (found.entry == nullptr) return nullptr;
  const KeptWeld& e = *found.entry;
  const WeldedArrays& arrays = e.result ? *e.result : *e.input;
  if (arrays.indices.size() % 3 != 0 || arrays.indices.empty()) return nullptr;
  // Held while the finish is found: a thread asking meanwhile waits for it rather than finding it
  // again beside.
  std::lock_guard lock(e.mutex);
  if (!e.finish) e.finish = std::make_shared<const WeldFinish>(finish_of(arrays.positions, arrays.indices));
  return e.finish;
}

WeldLookup weld_lookup(Mesh& mesh, const std::optional<std::vector<float>>& uvs) {
  if (mesh.normals.size() != mesh.positions.size() && mesh.positions.size() >= 3) area_weighted_normals(mesh);
  std::optional<std::span<const float>> uv_span;
  if (uvs) uv_span = std::span<const float>(*uvs);
  return memo_weld(mesh.positions, mesh.normals, uv_span, mesh.indices);
}

std::optional<std::vector<float>> weld(Mesh& mesh, std::optional<std::vector<float>> uvs) {
  WeldLookup found = weld_lookup(mesh, uvs);
  if (found.kept != nullptr) {
    mesh.positions = found.kept->positions;
    mesh.normals = found.kept->normals;
    mesh.indices = found.kept->indices;
    return found.kept->uvs;
  }
  if (!found.owned) return uvs;
  mesh.positions = std::move(found.owned->positions);
  mesh.normals = std::move(found.owned->normals);
  mesh.indices = std::move(found.owned->indices);
  return std::move(found.owned->uvs);
}

}  // namespace korvo::geometry::mesh_weld
