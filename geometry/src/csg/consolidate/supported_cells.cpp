/*
 * Decides which needle triangles, and which two-triangle folds, sit in surroundings regular enough
 * to be recorded as supported, and tests a mesh for needles outside that record.
 * find_with_policy() flattens the buckets into cells, links them through an edge map keyed by
 * exact vertex bits, then runs a needle pass and an optional fold pass that share one cache of
 * per-plane overlap results. has_uncertified_needle() later looks up triangles by the same exact
 * keys. The append functions add triangles to a mesh as separate vertices.
 */
#include "csg/consolidate/supported_cells.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>

#include "csg/consolidate/needle.hpp"
#include "korvo/geometry/robust_predicates.hpp"

namespace korvo::geometry::csg::consolidate::supported_cells {

VertexKey vertex_key(const P3& p) noexcept {
  VertexKey k;
  for (int a = 0; a < 3; ++a) k[a] = std::bit_cast<std::uint64_t>(p[a] == 0.0 ? 0.0 : p[a]);
  return k;
}

// The key follows corner order, so the same triangle started at another corner gets a different
// key. Lookups succeed only if the start corner and the exact coordinates are preserved.
CellKey cell_key(const Tri3& t) noexcept {
  CellKey k;
  for (int v = 0; v < 3; ++v) {
    const VertexKey vk = vertex_key(t[v]);
    for (int a = 0; a < 3; ++a) k[3 * v + a] = vk[a];
  }
  return k;
}

namespace {

// `tri` points into the bucket map, so cells must not outlive it or survive changes to its
// vectors.
struct Cell {
  PlaneKey plane;
  const PlaneTri* tri;
  std::array<VertexKey, 3> keys;
  bool needle;
};

// `forward` says whether the cell runs the edge from the smaller key to the larger. Two neighbours
// with consistent winding have opposite values.
struct Incidence {
  std::size_t cell;
  bool forward;
};

using EdgeKey = std::pair<VertexKey, VertexKey>;
using EdgeMap = std::map<EdgeKey, std::vector<Incidence>>;

EdgeKey edge_key(const VertexKey& a, const VertexKey& b) { return a < b ? EdgeKey{a, b} : EdgeKey{b, a}; }

bool finite_tri(const Tri3& t) noexcept {
  for (const P3& p : t) {
    for (const double c : p) {
      if (!std::isfinite(c)) return false;
    }
  }
  return true;
}

bool is_needle(const Tri3& t) noexcept { return tri_is_needle(t[0], t[1], t[2]); }

// Remembers the result per plane, because the pairwise test is quadratic and the same plane is
// reached from many cells. A plane without a bucket counts as overlapping.
class NonoverlapCache {
 public:
  explicit NonoverlapCache(const BucketMap& buckets) : buckets_(buckets) {}
  bool operator()(const PlaneKey& key) {
    const auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    const auto b = buckets_.find(key);
    const bool ok = b != buckets_.end() && nonoverlapping(b->second);
    cache_.emplace(key, ok);
    return ok;
  }

 private:
  const BucketMap& buckets_;
  std::map<PlaneKey, bool> cache_;
};

}  // namespace

// Tests that no two triangles overlap once projected along the dominant axis of the first normal.
// Touching along an edge or at a corner is allowed. Empty input, non-finite values and triangles
// that project to zero area return false, so callers may use the first triangle after a true
// result.
bool nonoverlapping(const std::vector<PlaneTri>& tris) {
  const std::size_t n = tris.size();
  // Caps the pairwise work: 91 triangles give 8190 and pass, 92 give 8372 and fail.
  if (n == 0 || n * (n - 1) >= 8194) return false;
  for (const PlaneTri& t : tris) {
    if (!finite_tri(t.vertices)) return false;
    for (const double c : t.normal) {
      if (!std::isfinite(c)) return false;
    }
  }
  const P3& nn = tris.front().normal;
  const double ax = std::fabs(nn[0]), ay = std::fabs(nn[1]), az = std::fabs(nn[2]);
  int u = 0, v = 1;
  if (ax >= ay && ax >= az) {
    u = 1;
    v = 2;
  } else if (ay >= az) {
    u = 2;
    v = 0;
  }
  std::vector<std::array<std::array<double, 2>, 3>> q(n);
  std::vector<int> sign(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) q[i][k] = {tris[i].vertices[k][u], tris[i].vertices[k][v]};
    const double o = robust::orient2d(q[i][0].data(), q[i][1].data(), q[i][2].data());
    if (o == 0) return false;
    sign[i] = o > 0 ? 1 : -1;
  }
  // Looks for an edge of `owner` with no corner of `other` strictly on its inner side. Corner
  // signs -1, 0, 0 against an owner sign of 1 separate the pair, which is how neighbours sharing
  // an edge pass. For two triangles, trying the edges of both is sufficient, hence the calls in
  // both orders below.
  auto separates = [&](std::size_t owner, std::size_t other) {
    for (int e = 0; e < 3; ++e) {
      const auto& a = q[owner][e];
      const auto& b = q[owner][(e + 1) % 3];
      bool all = true;
      for (int k = 0; k < 3 && all; ++k) {
        const double o = robust::orient2d(a.data(), b.data(), q[other][k].data());
        const int s = o > 0 ? 1 : (o < 0 ? -1 : 0);
        all = s != sign[owner];
      }
      if (all) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (!separates(i, j) && !separates(j, i)) return false;
    }
  }
  return true;
}

// Recognises two non-needle triangles that share an edge in opposite directions and are not
// coplanar. The quad returned starts at the shared edge's start, goes to b's far corner, then the
// edge's end, then a's far corner. Corners 0 and 2 are thus the fold edge, sides 0 and 1 belong to
// b, and sides 2 and 3 to a.
std::optional<std::array<VertexKey, 4>> healthy_fold_boundary(const PlaneTri& a, const PlaneTri& b) {
  for (const PlaneTri* t : {&a, &b}) {
    if (t->source_plane || is_needle(t->vertices) || !finite_tri(t->vertices)) return std::nullopt;
  }
  std::array<VertexKey, 3> ka, kb;
  for (int i = 0; i < 3; ++i) {
    ka[i] = vertex_key(a.vertices[i]);
    kb[i] = vertex_key(b.vertices[i]);
  }
  for (int i = 0; i < 3; ++i) {
    const VertexKey& s = ka[i];
    const VertexKey& e = ka[(i + 1) % 3];
    // (shared reversed edge in b, b's far vertex)
    const std::array<std::pair<std::pair<int, int>, int>, 3> tries{{{{1, 0}, 2}, {{2, 1}, 0}, {{0, 2}, 1}}};
    for (const auto& [edge, far] : tries) {
      if (!(s == kb[edge.first] && e == kb[edge.second])) continue;
      const double o = robust::orient3d(a.vertices[0].data(), a.vertices[1].data(), a.vertices[2].data(),
                                        b.vertices[far].data());
      if (o == 0) continue;
      return std::array<VertexKey, 4>{ka[i], kb[far], ka[(i + 1) % 3], ka[(i + 2) % 3]};
    }
  }
  return std::nullopt;
}

// Returns an empty result early when there is neither a needle nor, under `fold_policy`, a
// candidate fold, which avoids building the edge map.
Supported find_with_policy(const BucketMap& buckets, bool fold_policy, bool allow_multi_cell) {
  bool any_needle = false;
  for (const auto& [k, tris] : buckets) {
    for (const PlaneTri& t : tris) {
      if (is_needle(t.vertices)) {
        any_needle = true;
        break;
      }
    }
    if (any_needle) break;
  }
  if (!any_needle) {
    if (!fold_policy) return {};
    bool fold = false;
    for (const auto& [k, tris] : buckets) {
      if (tris.size() == 2 && healthy_fold_boundary(tris[0], tris[1])) {
        fold = true;
        break;
      }
    }
    if (!fold) return {};
  }

  std::vector<Cell> cells;
  for (const auto& [k, tris] : buckets) {
    for (const PlaneTri& t : tris) {
      cells.push_back({k, &t, {vertex_key(t.vertices[0]), vertex_key(t.vertices[1]), vertex_key(t.vertices[2])},
                       is_needle(t.vertices)});
    }
  }
  EdgeMap edges;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    for (int e = 0; e < 3; ++e) {
      const VertexKey& p = cells[c].keys[e];
      const VertexKey& q = cells[c].keys[(e + 1) % 3];
      edges[edge_key(p, q)].push_back({c, p < q});
    }
  }
  Supported out;
  NonoverlapCache nonoverlap(buckets);

  if (any_needle) {
    std::vector<bool> visited(cells.size(), false);
    for (std::size_t start = 0; start < cells.size(); ++start) {
      if (!cells[start].needle || visited[start]) continue;
      // Grows a group of needles across shared edges. Plain neighbours are recorded but not
      // entered. After a failed check the walk goes on, so the whole group is marked visited and
      // refused together instead of being retried from another needle.
      std::vector<std::size_t> stack{start}, component;
      visited[start] = true;
      std::set<PlaneKey> touched;
      bool consistent = true, touches_plain = false;
      while (!stack.empty()) {
        const std::size_t c = stack.back();
        stack.pop_back();
        component.push_back(c);
        touched.insert(cells[c].plane);
        for (int e = 0; e < 3; ++e) {
          const VertexKey& p = cells[c].keys[e];
          const VertexKey& q = cells[c].keys[(e + 1) % 3];
          const auto it = edges.find(edge_key(p, q));
          // An edge is usable only if exactly two cells meet there and they are different cells;
          // borders, edges with three or more uses and zero-length edges spoil the group.
          if (it == edges.end() || p == q || it->second.size() != 2 ||
              (it->second[0].cell == c && it->second[1].cell == c)) {
            consistent = false;
            continue;
          }
          const Incidence& nb = it->second[0].cell != c ? it->second[0] : it->second[1];
          const Cell& n = cells[nb.cell];
          touched.insert(n.plane);
          if (nb.forward == (p < q)) consistent = false;
          if (n.needle) {
            const P3* far = nullptr;
            for (int k = 0; k < 3; ++k) {
              if (n.keys[k] != p && n.keys[k] != q) {
                far = &n.tri->vertices[k];
                break;
              }
            }
            const Tri3& ct = cells[c].tri->vertices;
            // The neighbouring needle's far corner must lie strictly on the positive side of this
            // cell's plane, so coplanar needles fail. Each needle pair is tested from both cells,
            // since both are popped.
            if (far == nullptr || !finite_tri(ct) || !std::isfinite((*far)[0]) || !std::isfinite((*far)[1]) ||
                !std::isfinite((*far)[2]) ||
                !(robust::orient3d(ct[0].data(), ct[1].data(), ct[2].data(), far->data()) > 0)) {
              consistent = false;
            }
            if (!visited[nb.cell]) {
              visited[nb.cell] = true;
              stack.push_back(nb.cell);
            }
          } else {
            touches_plain = true;
          }
        }
      }
      if (!consistent || !touches_plain || !(allow_multi_cell || component.size() == 1)) continue;
      bool ok = true;
      // `touched` also holds the planes of plain neighbours, so an overlap next to the group
      // refuses it, although only the needles' own planes are added to the result.
      for (const PlaneKey& k : touched) {
        if (!nonoverlap(k)) {
          ok = false;
          break;
        }
      }
      if (!ok) continue;
      if (component.size() >= 2) out.multi_cell = true;
      for (const std::size_t c : component) {
        out.cells.insert(cell_key(cells[c].tri->vertices));
        out.planes.insert(cells[c].plane);
      }
    }
  }

  if (fold_policy) {
    bool clean = true;
    // One edge with more than two uses, or with two uses in the same direction, turns off fold
    // detection for the whole input. Border edges with a single use are accepted.
    for (const auto& [k, inc] : edges) {
      if (inc.size() == 1) continue;
      if (inc.size() != 2 || inc[0].forward == inc[1].forward) {
        clean = false;
        break;
      }
    }
    for (std::size_t a = 0; clean && a + 1 < cells.size(); ++a) {
      const Cell& ca = cells[a];
      // Cells were appended bucket by bucket, so the two triangles of a two-triangle bucket are
      // adjacent in the list.
      const Cell& cb = cells[a + 1];
      if (ca.plane != cb.plane || buckets.at(ca.plane).size() != 2) continue;
      const auto quad = healthy_fold_boundary(*ca.tri, *cb.tri);
      if (!quad) continue;
      const auto fold_it = edges.find(edge_key((*quad)[0], (*quad)[2]));
      if (fold_it == edges.end() || fold_it->second.size() != 2) continue;
      const auto& fi = fold_it->second;
      const bool has_a = fi[0].cell == a || fi[1].cell == a;
      const bool has_b = fi[0].cell == a + 1 || fi[1].cell == a + 1;
      if (!has_a || !has_b) continue;
      std::array<std::size_t, 4> nbs{};
      bool ok = true;
      for (int d = 0; d < 4 && ok; ++d) {
        const VertexKey& s = (*quad)[d];
        const VertexKey& e = (*quad)[(d + 1) % 4];
        const std::size_t owner = d < 2 ? a + 1 : a;
        const auto it = edges.find(edge_key(s, e));
        if (it == edges.end() || it->second.size() != 2 || s == e) {
          ok = false;
          break;
        }
        const auto& inc = it->second;
        const int owned = (inc[0].cell == owner) + (inc[1].cell == owner);
        if (owned != 1) {
          ok = false;
          break;
        }
        const Incidence& other = inc[0].cell == owner ? inc[1] : inc[0];
        const bool quad_forward = s < e;
        const Cell& n = cells[other.cell];
        // Across each side of the quad there must be a plain cell from another plane, running the
        // side in the opposite direction.
        if (other.forward == quad_forward || n.needle || other.cell == a || other.cell == a + 1 || n.plane == ca.plane) {
          ok = false;
          break;
        }
        nbs[d] = other.cell;
      }
      if (!ok) continue;
      for (int i = 0; i < 4 && ok; ++i) {
        for (int j = i + 1; j < 4; ++j) ok = ok && nbs[i] != nbs[j];
      }
      if (!ok) continue;
      bool adjacent_same = false;
      // At least two consecutive sides must border the same plane, counting the last and first as
      // consecutive. Planes P, P, Q, R qualify; P, Q, P, R do not.
      for (int d = 0; d < 4; ++d) adjacent_same = adjacent_same || cells[nbs[d]].plane == cells[nbs[(d + 1) % 4]].plane;
      if (!adjacent_same) continue;
      if (!nonoverlap(ca.plane)) continue;
      for (int d = 0; d < 4 && ok; ++d) ok = nonoverlap(cells[nbs[d]].plane);
      if (!ok) continue;
      out.fold_planes.push_back(ca.plane);
      for (int d = 0; d < 4; ++d) out.fold_neighbour_planes.push_back(cells[nbs[d]].plane);
    }
    for (const PlaneKey& k : out.fold_planes) out.planes.insert(k);
    for (const PlaneKey& k : out.fold_neighbour_planes) out.planes.insert(k);
  }
  return out;
}

// Answers true for anything it cannot verify: array sizes that are not multiples of three, an
// index out of range or a non-finite position. A mesh without indices has no needle and gives
// false.
bool has_uncertified_needle(const Mesh& mesh, const Supported& supported) {
  if (mesh.positions.size() % 3 != 0 || mesh.indices.size() % 3 != 0) return true;
  if (mesh.indices.size() < 3) return false;
  const std::size_t vc = mesh.vertex_count();
  for (std::size_t t = 0; t < mesh.indices.size(); t += 3) {
    Tri3 tri;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t i = mesh.indices[t + static_cast<std::size_t>(k)];
      if (i >= vc) return true;
      const float* p = &mesh.positions[3 * std::size_t{i}];
      tri[k] = {p[0], p[1], p[2]};
      for (const double c : tri[k]) {
        if (!std::isfinite(c)) return true;
      }
    }
    if (is_needle(tri) && !supported.cells.contains(cell_key(tri))) return true;
  }
  return false;
}

void append(Mesh& mesh, const Tri3& t, const P3& normal) {
  const auto base = static_cast<std::uint32_t>(mesh.vertex_count());
  for (const P3& p : t) mesh.add_vertex({p[0], p[1], p[2]}, {normal[0], normal[1], normal[2]});
  mesh.indices.insert(mesh.indices.end(), {base, base + 1, base + 2});
}

// Unrolls an indexed mesh into separate triangles. The first corner's normal is used for all three
// corners, so smooth shading becomes flat; without normals, (0,0,1) is written.
void append_mesh(Mesh& mesh, const Mesh& source) {
  const bool normals = source.has_normals();
  for (std::size_t t = 0; t + 3 <= source.indices.size(); t += 3) {
    Tri3 tri;
    for (int k = 0; k < 3; ++k) {
      const float* p = &source.positions[3 * std::size_t{source.indices[t + static_cast<std::size_t>(k)]}];
      tri[k] = {p[0], p[1], p[2]};
    }
    P3 n{0, 0, 1};
    if (normals) {
      const float* q = &source.normals[3 * std::size_t{source.indices[t]}];
      n = {q[0], q[1], q[2]};
    }
    append(mesh, tri, n);
  }
}

}  // namespace korvo::geometry::csg::consolidate::supported_cells
