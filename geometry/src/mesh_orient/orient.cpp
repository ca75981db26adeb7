// Outward orientation: weld, edge incidence, consistent winding per component, signed volume,
// shell nesting, then apply the flips.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "kernel/signed_volume.hpp"
#include "korvo/geometry/mesh_orient.hpp"
#include "korvo/geometry/numeric.hpp"
#include "korvo/geometry/flat_hash_map.hpp"
#include "mesh_orient_adjacency/adjacency.hpp"
#include "mesh_orient_nesting/nesting.hpp"

namespace korvo::geometry {

namespace {

using mesh_orient_adjacency::kNoPartner;
using mesh_orient_nesting::ClosedSpan;

constexpr double kWeldScale = 100000.0;  // weld grid 1e-5
constexpr std::uint32_t kUnset = 0xffffffffU;

// Compared member by member: std::array's == goes through a memcmp call for every probe.
struct WeldKey {
  std::int64_t x, y, z;
  friend bool operator==(const WeldKey& a, const WeldKey& b) noexcept {
    return a.x == b.x && a.y == b.y && a.z == b.z;
  }
};
// Seeded: the positions come from the file.
struct WeldKeyHash {
  std::uint64_t seed = detail::key_hash_seed();
  std::size_t operator()(const WeldKey& k) const noexcept {
    std::uint64_t h = seed;
    for (std::int64_t v : {k.x, k.y, k.z}) h = detail::mix64(h ^ static_cast<std::uint64_t>(v));
    return static_cast<std::size_t>(h);
  }
};

// The weld table: open addressing over slots that hold a welded id plus one (0: empty), the keys
// kept once in welded order beside it.
struct WeldTable {
  std::vector<std::uint32_t> slots;
  std::vector<WeldKey> keys;
  WeldKeyHash hash;

  void prepare(std::size_t n) {
    std::size_t size = 16;
    while (size / 4 * 3 < n) size *= 2;
    slots.assign(size, 0);
    keys.clear();
  }
  [[nodiscard]] std::size_t mask() const noexcept { return slots.size() - 1; }
  // The id of the key with hash h, a new one (the next in order) when it is not there yet.
  std::pair<std::uint32_t, bool> find_or_add(const WeldKey& key, std::uint64_t h) {
    for (std::size_t i = h & mask();; i = (i + 1) & mask()) {
      const std::uint32_t at = slots[i];
      if (at == 0) {
        const auto id = static_cast<std::uint32_t>(keys.size());
        slots[i] = id + 1;
        keys.push_back(key);
        return {id, true};
      }
      if (keys[at - 1] == key) return {at - 1, false};
    }
  }
};

struct OrientScratch {
  WeldTable weld;
  std::vector<WeldKey> vertex_key;        // per vertex
  std::vector<std::uint64_t> vertex_hash;  // per vertex
  std::vector<std::uint32_t> vertex_id;    // per vertex, its welded id once known
  std::vector<std::uint32_t> corner_id;    // welded id per corner
  std::vector<std::array<double, 3>> welded;
  mesh_orient_adjacency::EdgeIncidence incidence;
  std::vector<std::uint8_t> flip;
  std::vector<std::uint8_t> visited;
  std::vector<std::uint32_t> stack;
  std::vector<std::uint32_t> component;
  std::vector<std::uint32_t> face_order;
  std::vector<ClosedSpan> spans;

  // Storage is kept for the next mesh on this thread, unless it served a large one: every pool
  // thread keeps its own, so what stays is bounded (some 20 MB a thread at the bound).
  void release_if_large(std::size_t vertices, std::size_t faces) {
    if (vertices <= kKeptVertices && faces <= kKeptVertices) return;
    *this = OrientScratch{};
  }
  static constexpr std::size_t kKeptVertices = std::size_t{1} << 18;
};

thread_local std::optional<OrientScratch> ORIENT_SCRATCH;

// The triangles of a list of faces in welded positions and current winding.
struct FaceTriangles {
  const OrientScratch* s;
  const std::uint32_t* first;
  const std::uint32_t* last;

  struct Iter {
    const OrientScratch* s;
    const std::uint32_t* at;
    kernel::Triangle3 operator*() const {
      const std::size_t t = *at;
      const std::uint32_t a = s->corner_id[3 * t];
      std::uint32_t b = s->corner_id[3 * t + 1], c = s->corner_id[3 * t + 2];
      if (s->flip[t]) std::swap(b, c);
      return {s->welded[a], s->welded[b], s->welded[c]};
    }
    Iter& operator++() {
      ++at;
      return *this;
    }
    bool operator!=(const Iter& o) const { return at != o.at; }
  };
  [[nodiscard]] Iter begin() const { return {s, first}; }
  [[nodiscard]] Iter end() const { return {s, last}; }
};

}  // namespace

void release_orient_scratch() { ORIENT_SCRATCH.reset(); }

OrientVerdict orient_mesh_outward_verdict(Mesh& mesh) {
  const std::size_t n_idx = mesh.indices.size();
  const std::size_t vc = mesh.vertex_count();
  if (n_idx < 6 || mesh.positions.size() % 3 != 0) return {};
  for (std::uint32_t i : mesh.indices) {
    if (i >= vc) return {};
  }
  const std::size_t faces = n_idx / 3;

  OrientScratch s = ORIENT_SCRATCH ? std::move(*ORIENT_SCRATCH) : OrientScratch{};
  ORIENT_SCRATCH.reset();

  // 1. Weld on the 1e-5 grid; ids in order of first appearance along the index list. The keys and
  // hashes of all vertices come first, in a pass whose steps do not wait on each other; the table
  // is then probed in index order, each probe's slot fetched a few corners ahead.
  s.vertex_key.resize(vc);
  s.vertex_hash.resize(vc);
  for (std::size_t v = 0; v < vc; ++v) {
    const float* p = &mesh.positions[3 * v];
    const WeldKey key{round_to_i64(double(p[0]) * kWeldScale), round_to_i64(double(p[1]) * kWeldScale),
                      round_to_i64(double(p[2]) * kWeldScale)};
    s.vertex_key[v] = key;
    s.vertex_hash[v] = s.weld.hash(key);
  }
  const std::size_t corners = 3 * faces;
  s.weld.prepare(std::min(vc, corners));
  s.welded.clear();
  s.vertex_id.assign(vc, kUnset);
  s.corner_id.resize(corners);
  constexpr std::size_t kAhead = 8;
  const std::size_t mask = s.weld.mask();
  for (std::size_t c = 0; c < corners; ++c) {
    if (c + kAhead < corners) __builtin_prefetch(&s.weld.slots[s.vertex_hash[mesh.indices[c + kAhead]] & mask]);
    const std::uint32_t v = mesh.indices[c];
    if (s.vertex_id[v] == kUnset) {
      const WeldKey& key = s.vertex_key[v];
      const auto [id, fresh] = s.weld.find_or_add(key, s.vertex_hash[v]);
      if (fresh) {
        s.welded.push_back({double(key.x) / kWeldScale, double(key.y) / kWeldScale, double(key.z) / kWeldScale});
      }
      s.vertex_id[v] = id;
    }
    s.corner_id[c] = s.vertex_id[v];
  }

  // 2. Incidence: partners across manifold edges.
  s.incidence.build(s.corner_id, faces, s.welded.size());

  // 3. Components with a consistent winding.
  s.flip.assign(faces, 0);
  s.visited.assign(faces, 0);
  s.stack.clear();
  s.face_order.clear();
  s.spans.clear();
  OrientVerdict verdict;
  verdict.all_closed = true;
  verdict.all_consistent = true;
  for (std::size_t start = 0; start < faces; ++start) {
    if (s.visited[start]) continue;
    s.visited[start] = 1;
    s.stack.push_back(static_cast<std::uint32_t>(start));
    s.component.clear();
    bool closed = true, consistent = true, any_flipped = false;
    while (!s.stack.empty()) {
      const std::uint32_t t = s.stack.back();
      s.stack.pop_back();
      s.component.push_back(t);
      std::uint32_t cur[3] = {s.corner_id[3 * std::size_t{t}], s.corner_id[3 * std::size_t{t} + 1],
                              s.corner_id[3 * std::size_t{t} + 2]};
      if (s.flip[t]) std::swap(cur[1], cur[2]);
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t from = cur[k], to = cur[(k + 1) % 3];
        if (from == to) continue;
        const std::uint32_t h = 3 * t + static_cast<std::uint32_t>(s.flip[t] ? 2 - k : k);
        const std::uint32_t p = s.incidence.partner[h];
        if (p == kNoPartner) {
          closed = false;
          continue;
        }
        const std::uint32_t g = p / 3;
        if (g == t) continue;
        // g must be flipped when its stored side runs the same way as t's current side.
        const bool need = s.corner_id[p] == from;
        if (s.visited[g]) {
          if (s.flip[g] != need) consistent = false;
        } else {
          s.visited[g] = 1;
          s.flip[g] = need;
          any_flipped = any_flipped || need;
          s.stack.push_back(g);
        }
      }
    }
    ++verdict.components;
    verdict.all_closed = verdict.all_closed && closed;
    verdict.all_consistent = verdict.all_consistent && consistent;

    if (closed && consistent) {
      ClosedSpan span;
      span.start = s.face_order.size();
      span.end = span.start + s.component.size();
      span.volume6 = kernel::signed_volume6_of(
          FaceTriangles{&s, s.component.data(), s.component.data() + s.component.size()});
      span.sign = (any_flipped || span.volume6 == 0.0) ? 0 : (span.volume6 > 0.0 ? 1 : -1);
      s.face_order.insert(s.face_order.end(), s.component.begin(), s.component.end());
      s.spans.push_back(span);
    } else {
      for (std::uint32_t t : s.component) s.flip[t] = 0;
    }
  }

  // 4. Nesting: bodies outward, cavities inward.
  const OrientScratch* sp = &s;
  mesh_orient_nesting::face_closed_components(
      s.spans, s.face_order, s.flip, [sp](std::uint32_t face) -> mesh_orient_nesting::Triangle {
        const std::uint32_t one = face;
        return *FaceTriangles::Iter{sp, &one};
      });

  // 5. Apply.
  for (std::size_t t = 0; t < faces; ++t) {
    if (s.flip[t]) {
      std::swap(mesh.indices[3 * t + 1], mesh.indices[3 * t + 2]);
      verdict.flipped = true;
    }
  }
  s.release_if_large(vc, faces);
  ORIENT_SCRATCH = std::move(s);
  return verdict;
}

}  // namespace korvo::geometry
