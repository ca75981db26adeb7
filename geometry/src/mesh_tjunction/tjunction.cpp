/*
 * Splits kept triangles at the apexes of dropped slivers that lie along their edges. The main
 * function groups the apexes by long edge, orders them, accepts those that connect to surviving
 * geometry and hands the accepted lists to Repair, which replaces each affected triangle by a fan.
 * Edges are matched by the exact bits of their end positions, so triangles with separate vertices
 * at one point still find each other. Sorting must come before acceptance and splitting, since
 * both rely on neighbours along the edge.
 */
#include "mesh_tjunction/tjunction.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "korvo/geometry/flat_hash_map.hpp"

namespace korvo::geometry::mesh_tjunction {

namespace {

// Position key: the three float bit patterns; equal keys are the same point (0.0 and -0.0 differ).
using PKey = std::array<std::uint32_t, 3>;
// The fixed order lets the two triangles beside an edge, which run along it in opposite
// directions, find the same entry.
struct EKey {
  PKey a, b;  // a <= b lexicographically
  friend bool operator==(const EKey&, const EKey&) = default;
};

// Seeded: the points come from the file, and a file must not be able to pile its edges into one
// bucket.
std::uint64_t hash_point(std::uint64_t h, const PKey& k) noexcept {
  for (std::uint32_t w : k) h = detail::mix64(h ^ w);
  return h;
}
struct PKeyHash {
  std::uint64_t seed = detail::key_hash_seed();
  std::size_t operator()(const PKey& k) const noexcept { return static_cast<std::size_t>(hash_point(seed, k)); }
};
struct EKeyHash {
  std::uint64_t seed = detail::key_hash_seed();
  std::size_t operator()(const EKey& k) const noexcept {
    return static_cast<std::size_t>(hash_point(hash_point(seed, k.a), k.b));
  }
};

EKey edge_key(const PKey& p, const PKey& q) { return p < q ? EKey{p, q} : EKey{q, p}; }

using V3 = std::array<double, 3>;
V3 sub(const V3& a, const V3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double len(const V3& a) { return std::sqrt(dot(a, a)); }
V3 cross(const V3& a, const V3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// An apex on a long edge. t is its projection along the edge, from 0 at vertex a, the end with the
// smaller key, to 1 at vertex b; a and b are the sliver's own vertices.
struct Apex {
  double t;
  PKey key;
  std::uint32_t a, b, apex;
  bool accepted;
};

struct LongEdge {
  std::vector<Apex> apexes;
  EKey key;
};

// State of the splitting pass. The lists in accepted run from the smaller end key to the larger.
// The mesh is held by reference because splitting may append vertices to it.
struct Repair {
  Mesh& mesh;
  double m;
  std::uint8_t mode;
  std::unordered_map<EKey, std::vector<Apex>, EKeyHash> accepted;

  PKey key_of(std::uint32_t v) const {
    PKey k;
    std::memcpy(k.data(), &mesh.positions[3 * std::size_t{v}], sizeof k);
    return k;
  }
  V3 pos(std::uint32_t v) const {
    const float* p = &mesh.positions[3 * std::size_t{v}];
    return {p[0], p[1], p[2]};
  }
  static V3 pos_of_key(const PKey& k) {
    float f[3];
    std::memcpy(f, k.data(), sizeof f);
    return {f[0], f[1], f[2]};
  }

  // Appends a vertex at the apex point with a normal interpolated along the split edge (s -> o).
  std::uint32_t add_vertex(const Apex& ap, std::uint32_t s, std::uint32_t o) {
    const std::size_t vc = mesh.vertex_count();
    // Cut to whole vertices first, so that the appended data really lands at index vc.
    mesh.positions.resize(3 * vc);
    mesh.normals.resize(3 * vc);
    float f[3];
    std::memcpy(f, ap.key.data(), sizeof f);
    // These pointers are used up before the inserts below, which may reallocate the normals.
    const float* ns = &mesh.normals[3 * std::size_t{s}];
    const float* no = &mesh.normals[3 * std::size_t{o}];
    V3 n{ns[0] + ap.t * (double(no[0]) - ns[0]), ns[1] + ap.t * (double(no[1]) - ns[1]),
         ns[2] + ap.t * (double(no[2]) - ns[2])};
    const double l = len(n);
    // Opposed normals can cancel, for instance (0, 0, 1) and (0, 0, -1) at t = 0.5; the normal of
    // s then stands in.
    if (l > 1e-12) {
      n = {n[0] / l, n[1] / l, n[2] / l};
    } else {
      n = {ns[0], ns[1], ns[2]};
    }
    mesh.positions.insert(mesh.positions.end(), f, f + 3);
    for (double c : n) mesh.normals.push_back(static_cast<float>(c));
    return static_cast<std::uint32_t>(vc);
  }

  // Writes tri, or the fan that replaces it, to out and returns whether this call split it. It
  // splits along the first edge that qualifies and leaves the other edges to the recursive calls,
  // which also split pieces along nested long edges. The depth limit bounds that recursion; at the
  // limit the triangle is written whole, so no surface is lost.
  bool emit(const std::array<std::uint32_t, 3>& tri, std::uint32_t depth, std::vector<std::uint32_t>& out) {
    if (depth > 3) {
      out.insert(out.end(), tri.begin(), tri.end());
      return false;
    }
    for (int e = 0; e < 3; ++e) {
      const std::uint32_t u = tri[e], v = tri[(e + 1) % 3], w = tri[(e + 2) % 3];
      const PKey ku = key_of(u), kv = key_of(v);
      const auto it = accepted.find(edge_key(ku, kv));
      if (it == accepted.end()) continue;
      // s is the end with the smaller key, matching a in Apex and t = 0, whichever way the
      // triangle runs.
      const bool reversed = kv < ku;
      const std::uint32_t s = reversed ? v : u;
      const std::uint32_t o = reversed ? u : v;
      const std::vector<Apex>& list = it->second;
      // Mode 2 adds no vertices, so the edge must use the very vertices of every sliver in the
      // list.
      if (mode == 2 && !std::all_of(list.begin(), list.end(), [&](const Apex& a) { return a.a == s && a.b == o; })) {
        continue;
      }
      std::vector<const Apex*> run;
      run.reserve(list.size());
      for (const Apex& a : list) run.push_back(&a);
      // The fan runs from u to v, so the list is turned round to keep the triangle's winding.
      if (reversed) std::reverse(run.begin(), run.end());

      const V3 pw = pos(w);
      if (mode == 2 && !(std::isfinite(pw[0]) && std::isfinite(pw[1]) && std::isfinite(pw[2]))) continue;

      // Every fan triangle must keep a height of at least m.
      std::vector<V3> pts;
      pts.reserve(run.size() + 2);
      pts.push_back(pos(u));
      for (const Apex* a : run) pts.push_back(pos_of_key(a->key));
      pts.push_back(pos(v));
      bool ok = true;
      for (std::size_t i = 0; i + 1 < pts.size() && ok; ++i) {
        const V3& q = pts[i];
        const V3& q2 = pts[i + 1];
        const double longest = std::fmax(std::fmax(len(sub(q2, q)), len(sub(pw, q2))), len(sub(q, pw)));
        // Twice the area over the longest side is the smallest height: sides 3, 4 and 5 give 12 /
        // 5 = 2.4. The negated tests also reject NaN. One low piece rejects the whole fan, and the
        // next edge is tried.
        if (!(longest > 0.0) || !(len(cross(sub(q2, q), sub(pw, q))) / longest >= m)) ok = false;
      }
      if (!ok) continue;

      const bool with_normals = mesh.normals.size() == mesh.positions.size();
      std::vector<std::uint32_t> fan;
      fan.reserve(run.size() + 2);
      fan.push_back(u);
      for (const Apex* a : run) {
        if (mode == 2) {
          fan.push_back(a->apex);
        } else if (with_normals && !(a->a == s && a->b == o)) {
          fan.push_back(add_vertex(*a, s, o));
        } else {
          fan.push_back(a->apex);
        }
      }
      fan.push_back(v);
      // Apexes x and y give (u, x, w), (x, y, w) and (y, v, w).
      for (std::size_t i = 0; i + 1 < fan.size(); ++i) emit({fan[i], fan[i + 1], w}, depth + 1, out);
      return true;
    }
    out.insert(out.end(), tri.begin(), tri.end());
    return false;
  }
};

}  // namespace

void split_across_dropped_slivers(Mesh& mesh, std::vector<std::uint32_t>& kept,
                                  std::span<const std::array<std::uint32_t, 3>> dropped, std::uint8_t mode, double m) {
  Repair r{mesh, m, mode, {}};

  // 1. Long edges and the apexes that lie on them.
  std::vector<LongEdge> edges;
  std::unordered_map<EKey, std::size_t, EKeyHash> edge_index;
  for (const auto& tri : dropped) {
    const V3 p[3] = {r.pos(tri[0]), r.pos(tri[1]), r.pos(tri[2])};
    // k is the corner where the longest side starts, and the apex is the corner opposite. On equal
    // lengths the earlier side wins.
    int k = len(sub(p[1], p[2])) > len(sub(p[0], p[1])) ? 1 : 0;
    if (len(sub(p[2], p[0])) > len(sub(p[(k + 1) % 3], p[k]))) k = 2;
    const std::uint32_t e0 = tri[k], e1 = tri[(k + 1) % 3], ap = tri[(k + 2) % 3];
    const V3 pa = p[(k + 2) % 3];
    // A fan piece between two points less than m apart would itself be lower than m.
    if (len(sub(pa, p[k])) < m || len(sub(pa, p[(k + 1) % 3])) < m) continue;
    const PKey k0 = r.key_of(e0), k1 = r.key_of(e1);
    const bool first_smaller = k0 < k1;
    const std::uint32_t a = first_smaller ? e0 : e1, b = first_smaller ? e1 : e0;
    const V3 A = r.pos(a), B = r.pos(b);
    const V3 ab = sub(B, A);
    // With A at 0, B at (4, 0, 0) and the apex at (1, 0.01, 0), t = 4 / 16 = 0.25. If A and B
    // coincide, t is not a number and fails the test below.
    const double t = dot(sub(pa, A), ab) / dot(ab, ab);
    if (!(t > 0.0 && t < 1.0)) continue;
    const EKey ek = edge_key(k0, k1);
    auto [it, fresh] = edge_index.try_emplace(ek, edges.size());
    if (fresh) edges.push_back(LongEdge{{}, ek});
    LongEdge& le = edges[it->second];
    const PKey akey = r.key_of(ap);
    // Several slivers can share an apex point; the first one's vertices are kept.
    if (std::any_of(le.apexes.begin(), le.apexes.end(), [&](const Apex& x) { return x.key == akey; })) continue;
    le.apexes.push_back(Apex{t, akey, a, b, ap, false});
  }

  // 2. Sort each edge's apexes along it: t in total order, then key.
  for (LongEdge& le : edges) {
    std::stable_sort(le.apexes.begin(), le.apexes.end(), [](const Apex& x, const Apex& y) {
      const auto tx = std::bit_cast<std::int64_t>(x.t), ty = std::bit_cast<std::int64_t>(y.t);
      // IEEE total order on the bit patterns (all t lie in (0, 1), so this is the numeric order).
      const auto ox = tx < 0 ? ~tx | std::int64_t{1} << 63 : tx;
      const auto oy = ty < 0 ? ~ty | std::int64_t{1} << 63 : ty;
      if (ox != oy) return ox < oy;
      return x.key < y.key;
    });
  }

  // 3. Vertices that lie on some chain (long edge end or apex).
  std::unordered_set<PKey, PKeyHash> chain_keys;
  // The points along the edge in order, with apex i at position i + 1.
  auto chain = [](const LongEdge& le) {
    std::vector<PKey> c;
    c.reserve(le.apexes.size() + 2);
    c.push_back(le.key.a);
    for (const Apex& a : le.apexes) c.push_back(a.key);
    c.push_back(le.key.b);
    return c;
  };
  for (const LongEdge& le : edges) {
    for (const PKey& k : chain(le)) chain_keys.insert(k);
  }
  const std::size_t vc = mesh.vertex_count();
  std::vector<bool> flag(vc, false);
  // Flagged by position, so that every vertex at a chain point counts, not just the sliver's own.
  // Indices in kept must be below vc, as flag is read unchecked.
  for (std::size_t v = 0; v < vc; ++v) flag[v] = chain_keys.count(r.key_of(static_cast<std::uint32_t>(v))) != 0;

  // 4. Edges of kept triangles between two chain vertices.
  std::unordered_set<EKey, EKeyHash> present;
  const std::size_t whole = kept.size() / 3 * 3;
  for (std::size_t t = 0; t < whole; t += 3) {
    for (int e = 0; e < 3; ++e) {
      const std::uint32_t p = kept[t + e], q = kept[t + (e + 1) % 3];
      // Step 5 only asks about edges between chain points, so others need not be stored.
      if (flag[p] && flag[q]) present.insert(edge_key(r.key_of(p), r.key_of(q)));
    }
  }

  // 5. Accept apexes attached to kept mesh edges, until nothing changes; an edge with an accepted
  // apex counts as present, so apexes of slivers nested along it become acceptable too.
  for (bool changed = true; changed;) {
    changed = false;
    for (LongEdge& le : edges) {
      if (le.apexes.empty()) continue;
      const std::vector<PKey> c = chain(le);
      bool any = false;
      for (std::size_t i = 0; i < le.apexes.size(); ++i) {
        Apex& ap = le.apexes[i];
        // An apex qualifies when the stretch to its neighbour on either side is a present edge.
        if (!ap.accepted &&
            (present.count(edge_key(c[i], c[i + 1])) != 0 || present.count(edge_key(c[i + 1], c[i + 2])) != 0)) {
          ap.accepted = true;
          changed = true;
        }
        any = any || ap.accepted;
      }
      if (any && present.insert(le.key).second) changed = true;
    }
  }

  // 6. The accepted apexes per long edge, in order.
  for (const LongEdge& le : edges) {
    std::vector<Apex> acc;
    for (const Apex& a : le.apexes) {
      if (a.accepted) acc.push_back(a);
    }
    if (!acc.empty()) r.accepted.emplace(le.key, std::move(acc));
  }
  // Nothing to split: kept stays exactly as it was passed in.
  if (r.accepted.empty()) return;

  // 8. Re-emit the kept triangles, splitting those along accepted long edges.
  std::vector<std::uint32_t> out;
  bool split_any = false;
  if (kept.size() >= 3) {
    out.reserve(kept.size() + 16);
    for (std::size_t t = 0; t < whole; t += 3) {
      const std::array<std::uint32_t, 3> tri{kept[t], kept[t + 1], kept[t + 2]};
      const int flagged = int(flag[tri[0]]) + int(flag[tri[1]]) + int(flag[tri[2]]);
      // A split needs an edge with both ends on a chain, so with fewer than two flagged corners
      // the lookups can be skipped.
      if (flagged < 2) {
        out.insert(out.end(), tri.begin(), tri.end());
      } else {
        // emit stands on the left of the || because it must run for each triangle; on the right it
        // would be skipped after the first split and triangles would be lost.
        split_any = r.emit(tri, 0, out) || split_any;
      }
    }
  }
  kept = std::move(out);
  // A split changes the number and positions of the triangles, so the old tags no longer line up
  // with them.
  if (split_any) mesh.plane_tags.reset();
}

}  // namespace korvo::geometry::mesh_tjunction
