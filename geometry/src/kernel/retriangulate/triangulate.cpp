#include <algorithm>
#include <cmath>
#include <set>

#include "kernel/retriangulate/detail.hpp"
#include "kernel/retriangulate/projection_axis.hpp"
#include "kernel/retriangulate/retriangulate.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "kernel/fminmax.hpp"
#include "kernel/scratch.hpp"

namespace korvo::geometry::kernel::retriangulate {

namespace detail {

bool on_segment(Mesh2d& mesh, const interner::Interner& in, std::uint32_t u, std::uint32_t v, bool budgeted,
                std::vector<std::uint32_t>& out) {
  out.clear();
  // The kept vertices are sorted by their exact points afterwards, so the scan order is free.
  std::optional<Box2> box;
  if (vertex_count(mesh) >= 33) {
    const Approx pu = cached_projection(mesh, in, u), pv = cached_projection(mesh, in, v);
    if (pu && pv) box = box_of({*pu, *pv});
  }
  // The index's kept answer, or the whole vertex set.
  Scratch<std::uint32_t> all;
  const std::vector<std::uint32_t>* ids = &*all;
  MeshIndex* ix = box ? index_of(mesh, in) : nullptr;
  if (ix && std::isfinite(box->min[0]) && std::isfinite(box->min[1]) && std::isfinite(box->max[0]) &&
      std::isfinite(box->max[1])) {
    // Every vertex the box test below keeps lies within twice its widest tolerance of the box.
    const double big = fmax_inline(fmax_inline(std::fabs(box->min[0]), std::fabs(box->max[0])),
                                 fmax_inline(std::fabs(box->min[1]), std::fabs(box->max[1])));
    const double d = 2 * (big * 1e-9 + 1e-6);
    std::uint64_t visited = 0;
    ids = &ix->verts_near(mesh, {{box->min[0] - d, box->min[1] - d}, {box->max[0] + d, box->max[1] + d}}, visited);
    charge_scan(mesh, visited);
  } else {
    vertex_set_into(mesh, *all);
    charge_scan(mesh, all->size());
  }
  for (const std::uint32_t w : *ids) {
    if (budgeted && budget::tripped()) {
      out.clear();
      return false;
    }
    if (w == u || w == v) continue;
    if (box) {
      if (const Approx pw = cached_projection(mesh, in, w)) {
        bool outside = false;
        for (int k = 0; k < 2; ++k) {
          const double d = std::fabs((*pw)[k]) * 1e-9 + 1e-6;
          if ((*pw)[k] < box->min[k] - d || (*pw)[k] > box->max[k] + d) outside = true;
        }
        if (outside) continue;
      }
    }
    if (orient2d_v(in, u, v, w, mesh.axis) != Sign::Zero) continue;
    const Sign s = cmp_lex_v(in, u, w);
    if (s == Sign::Zero || s != cmp_lex_v(in, w, v)) continue;
    out.push_back(w);
  }
  return true;
}

}  // namespace detail

namespace {
// True when the float positions show p strictly on the `outside` side of an edge of t.
bool certainly_outside(const Mesh2d& mesh, const interner::Interner& in, const VidTri& t,
                       const std::array<double, 2>& p, Sign outside) {
  std::array<double, 2> c[3];
  for (int k = 0; k < 3; ++k) {
    const Approx a = cached_projection(mesh, in, t[k]);
    if (!a) return false;
    c[k] = *a;
  }
  for (int e = 0; e < 3; ++e) {
    if (approx_side(c[e], c[(e + 1) % 3], p) == outside) return true;
  }
  return false;
}
}  // namespace

Canonical canonicalize(const RetriInput& input, interner::Interner& in) {
  Canonical c;
  in.reserve_more(3 + 2 * input.segs.size() + input.points.size());
  c.segs.reserve(input.segs.size());
  c.points.reserve(input.points.size());
  for (int k = 0; k < 3; ++k) c.corners[k] = in.intern(ImplicitPoint::make_explicit(input.tri[k]));
  for (const Constraint& s : input.segs) {
    const std::uint32_t u = in.intern(s.a), v = in.intern(s.b);
    if (u == v) continue;
    c.segs.push_back(cmp_lex_v(in, u, v) == Sign::Positive ? Pair{v, u} : Pair{u, v});
  }
  std::stable_sort(c.segs.begin(), c.segs.end(), [&](const Pair& p, const Pair& q) {
    const Sign f = cmp_lex_v(in, p.first, q.first);
    if (f != Sign::Zero) return f == Sign::Negative;
    return cmp_lex_v(in, p.second, q.second) == Sign::Negative;
  });
  c.segs.erase(std::unique(c.segs.begin(), c.segs.end()), c.segs.end());
  for (const ImplicitPoint& p : input.points) c.points.push_back(in.intern(p));
  detail::sort_lex(c.points, in);
  c.points.erase(std::unique(c.points.begin(), c.points.end()), c.points.end());
  return c;
}

namespace {

// Replaces the triangles `hit` (ascending) that hold p by the fan of their cavity's boundary
// around p: the directed edges whose reverse is not among them, in ascending (first, second)
// order, without the ones p lies on.
void split_at(Mesh2d& mesh, const interner::Interner& in, std::uint32_t p, const std::vector<std::size_t>& hit) {
  Scratch<std::uint64_t> edges;
  detail::directed_edges(mesh, hit, *edges);
  Scratch<VidTri> fresh;
  for (const std::uint64_t w : *edges) {
    if (std::binary_search(edges->begin(), edges->end(), detail::reverse_word(w))) continue;
    const std::uint32_t x = detail::word_from(w), y = detail::word_to(w);
    if (orient2d_v(in, x, y, p, mesh.axis) == Sign::Zero) continue;
    fresh->push_back({x, y, p});
  }
  replace_tris(mesh, hit, *fresh);
}

// The exact side of p against the edge a-b, from the float positions when they decide it.
Sign side_of(const Mesh2d& mesh, const interner::Interner& in, std::uint32_t a, std::uint32_t b, std::uint32_t p,
             const Approx& pp) {
  if (pp) {
    const Approx pa = cached_projection(mesh, in, a), pb = cached_projection(mesh, in, b);
    if (pa && pb) {
      const Sign s = approx_side(*pa, *pb, *pp);
      if (s != Sign::Undecided) return s;
    }
  }
  return orient2d_v(in, a, b, p, mesh.axis);
}

enum class Located { Unknown, Nothing, Found };

// The triangles that hold p, found by walking from a triangle at vertex `from` towards p, in a
// mesh that tiles the input triangle without overlaps (as the point insertions leave it). There
// each triangle holding p is one the scan of insert_point records, and no other is: p inside one
// triangle, or on an edge and held by its one or two triangles, or a vertex (no change), or
// outside every triangle once the walk leaves through a border edge (no change). Unknown when the
// walk meets anything else or runs long; the caller then scans.
Located walk_to(Mesh2d& mesh, const interner::Interner& in, std::uint32_t p, std::uint32_t from,
                std::vector<std::size_t>& hit) {
  detail::MeshIndex* ix = detail::index_of(mesh, in);
  if (!ix) return Located::Unknown;
  if (ix->has_vertex(p)) return Located::Nothing;
  const std::optional<std::size_t> start = ix->first_vertex_tri(from);
  if (!start) return Located::Unknown;
  const Sign outside = opposite(mesh.sign);
  const Approx pp = cached_projection(mesh, in, p);
  std::size_t m = *start;
  int entered = -1;  // the edge the walk came in through: p lies inside it
  std::uint32_t turn = 0x9e3779b9u;
  const std::size_t limit = live_count(mesh) + 16;
  for (std::size_t steps = 0;; ++steps) {
    if (steps > limit) {
      charge_scan(mesh, steps);
      return Located::Unknown;
    }
    const VidTri t = mesh.tris[m];
    // The other two edges in a changing order: a walk that always tried them in one order could
    // go round in circles in a mesh that is not Delaunay.
    turn = turn * 1664525u + 1013904223u;
    const int first = static_cast<int>(turn >> 31);
    int exit = -1;
    for (int k = 0; k < 3 && exit < 0; ++k) {
      const int e = (first + k) % 3;
      if (e == entered) continue;
      if (side_of(mesh, in, t[e], t[(e + 1) % 3], p, pp) == outside) exit = e;
    }
    if (exit < 0) {
      charge_scan(mesh, steps + 1);
      Sign o[3];
      int zeros = 0, edge = -1;
      for (int e = 0; e < 3; ++e) {
        o[e] = orient2d_v(in, t[e], t[(e + 1) % 3], p, mesh.axis);
        if (o[e] == outside) return Located::Unknown;
        if (o[e] == Sign::Zero) ++zeros, edge = e;
      }
      if (zeros >= 2) return Located::Unknown;
      hit.assign(1, m);
      if (zeros == 1) {
        const std::int64_t w = ix->across(t[edge], t[(edge + 1) % 3], m);
        if (w == detail::MeshIndex::kOdd) return Located::Unknown;
        if (w != detail::MeshIndex::kBorder) {
          const VidTri u = mesh.tris[static_cast<std::size_t>(w)];
          int wz = 0;
          for (int e = 0; e < 3; ++e) {
            const Sign s = orient2d_v(in, u[e], u[(e + 1) % 3], p, mesh.axis);
            if (s == outside) return Located::Unknown;
            wz += s == Sign::Zero;
          }
          if (wz != 1) return Located::Unknown;
          hit.push_back(static_cast<std::size_t>(w));
          std::sort(hit.begin(), hit.end());
        }
      }
      return Located::Found;
    }
    const std::uint32_t a = t[exit], b = t[(exit + 1) % 3];
    const std::int64_t w = ix->across(a, b, m);
    if (w == detail::MeshIndex::kOdd) {
      charge_scan(mesh, steps + 1);
      return Located::Unknown;
    }
    if (w == detail::MeshIndex::kBorder) {
      // p is strictly outside a border edge: outside the input triangle, which is convex.
      charge_scan(mesh, steps + 1);
      return Located::Nothing;
    }
    m = static_cast<std::size_t>(w);
    const VidTri& next = mesh.tris[m];
    entered = -1;
    for (int e = 0; e < 3; ++e) {
      if (next[e] == b && next[(e + 1) % 3] == a) entered = e;
    }
    if (entered < 0) {
      charge_scan(mesh, steps + 1);
      return Located::Unknown;
    }
  }
}

// The directed edges of the n triangles tri(k), ascending, as edge words into `all`; false when a
// triangle repeats a corner or an edge word repeats (retriangulate_audit::pocket_rebuild_valid).
template <class Tri>
bool sorted_words(std::size_t n, Tri&& tri, std::vector<std::uint64_t>& all) {
  all.clear();
  all.reserve(n * 3);
  for (std::size_t k = 0; k < n; ++k) {
    const VidTri& t = tri(k);
    if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) return false;
    for (int e = 0; e < 3; ++e) all.push_back(detail::edge_word(t[e], t[(e + 1) % 3]));
  }
  std::sort(all.begin(), all.end());
  return std::adjacent_find(all.begin(), all.end()) == all.end();
}

// The words of the sorted `all` whose reverse is not among them, in order, into `out`.
void border_of(const std::vector<std::uint64_t>& all, std::vector<std::uint64_t>& out) {
  out.clear();
  for (const std::uint64_t w : all) {
    if (!std::binary_search(all.begin(), all.end(), detail::reverse_word(w))) out.push_back(w);
  }
}

}  // namespace

bool keeps_tiling(const Mesh2d& mesh, const interner::Interner& in, const std::vector<std::size_t>& drop,
                  const std::vector<VidTri>& add, const std::vector<std::uint64_t>* drop_words) {
  // The added triangles' words are sorted once for the pocket check and their border.
  Scratch<std::uint64_t> add_words, old_words, old_border, new_border;
  if (!sorted_words(add.size(), [&](std::size_t k) -> const VidTri& { return add[k]; }, *add_words)) return false;
  // The dropped triangles' border (a word repeated among them stays repeated in it).
  if (!drop_words) {
    old_words->clear();
    old_words->reserve(drop.size() * 3);
    for (const std::size_t m : drop) {
      const VidTri& t = mesh.tris[m];
      for (int e = 0; e < 3; ++e) old_words->push_back(detail::edge_word(t[e], t[(e + 1) % 3]));
    }
    std::sort(old_words->begin(), old_words->end());
    drop_words = &*old_words;
  }
  border_of(*drop_words, *old_border);
  border_of(*add_words, *new_border);
  if (*old_border != *new_border) return false;
  for (const VidTri& t : add) {
    // The float positions decide most triangles; their sign is then the exact one.
    const Approx a = cached_projection(mesh, in, t[0]), b = cached_projection(mesh, in, t[1]),
                 c = cached_projection(mesh, in, t[2]);
    Sign s = a && b && c ? approx_side(*a, *b, *c) : Sign::Undecided;
    if (s == Sign::Undecided) s = orient2d_v(in, t[0], t[1], t[2], mesh.axis);
    if (s != mesh.sign) return false;
  }
  return true;
}

void insert_point_from(Mesh2d& mesh, const interner::Interner& in, std::uint32_t p, std::uint32_t from) {
  if (mesh.tiles && live_count(mesh) > 32) {
    Scratch<std::size_t> hit_lease;
    std::vector<std::size_t>& hit = *hit_lease;
    switch (walk_to(mesh, in, p, from, hit)) {
      case Located::Nothing:
        return;
      case Located::Found:
        split_at(mesh, in, p, hit);
        return;
      case Located::Unknown:
        break;
    }
  }
  insert_point(mesh, in, p);
}

void insert_point(Mesh2d& mesh, const interner::Interner& in, std::uint32_t p) {
  const std::size_t count = live_count(mesh);
  Approx pp;
  if (count > 32) pp = cached_projection(mesh, in, p);
  const double tx = pp ? std::fabs((*pp)[0]) * 1e-9 + 1e-6 : 0.0;
  const double ty = pp ? std::fabs((*pp)[1]) * 1e-9 + 1e-6 : 0.0;
  // The triangles to test, ascending: all of them, or those the index finds near p (the box test
  // below would reject every other one).
  const std::vector<std::size_t>* near = nullptr;
  bool all = true;
  if (pp && std::isfinite((*pp)[0]) && std::isfinite((*pp)[1])) {
    if (detail::MeshIndex* ix = detail::index_of(mesh, in)) {
      std::uint64_t visited = 0;
      near = &ix->tris_near(
          mesh, {{(*pp)[0] - 2 * tx, (*pp)[1] - 2 * ty}, {(*pp)[0] + 2 * tx, (*pp)[1] + 2 * ty}}, visited);
      charge_scan(mesh, visited);
      all = false;
    }
  }
  if (all) charge_scan(mesh, count);
  const Sign outside = opposite(mesh.sign);
  Scratch<std::size_t> hit_lease;
  std::vector<std::size_t>& hit = *hit_lease;
  const std::size_t steps = all ? mesh.tris.size() : near->size();
  for (std::size_t k = 0; k < steps; ++k) {
    const std::size_t m = all ? k : (*near)[k];
    if (all && is_gone(mesh, m)) continue;
    const VidTri t = mesh.tris[m];
    if (pp) {
      const Mesh2d::TriBox& bx = tri_box(mesh, in, m);
      if (bx.state == 2 && (bx.min[0] - tx > (*pp)[0] || (*pp)[0] > bx.max[0] + tx || bx.min[1] - ty > (*pp)[1] ||
                            (*pp)[1] > bx.max[1] + ty)) {
        continue;
      }
    }
    if (t[0] == p || t[1] == p || t[2] == p) return;
    // Sliver triangles pass the box test in numbers; a certain float side rules most of them out
    // without the exact predicates (an edge with p certainly outside skips the triangle exactly
    // as its exact sign would below).
    if (pp && certainly_outside(mesh, in, t, *pp, outside)) continue;
    const Sign o1 = orient2d_v(in, t[0], t[1], p, mesh.axis);
    if (o1 == outside) continue;
    const Sign o2 = orient2d_v(in, t[1], t[2], p, mesh.axis);
    if (o2 == outside) continue;
    const Sign o3 = orient2d_v(in, t[2], t[0], p, mesh.axis);
    if (o3 == outside) continue;
    if ((o1 == Sign::Zero) + (o2 == Sign::Zero) + (o3 == Sign::Zero) >= 2) return;
    hit.push_back(m);
  }
  if (hit.empty()) return;
  split_at(mesh, in, p, hit);
}

namespace {

// Where the point walks start. The vertices go in lexicographic order, so the one before is near
// in the first coordinate but may lie across the whole triangle in the second, and a walk from
// it crosses the long thin fans between: the steps grow like n^1.5. A coarse grid over the
// corners' box, about one cell per vertex, keeps the last vertex placed in each cell; a walk
// starts from the nearest of those in the first ring of cells around the point that holds any,
// or from the vertex before. Any vertex of the mesh is a sound start: the walk finds the same
// triangles from everywhere.
class StartGrid {
 public:
  StartGrid(const Mesh2d& mesh, const interner::Interner& in, const std::array<std::uint32_t, 3>& corners,
            std::size_t n) {
    if (n < 64) return;
    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (const std::uint32_t c : corners) {
      const Approx q = cached_projection(mesh, in, c);
      if (!q || !std::isfinite((*q)[0]) || !std::isfinite((*q)[1])) return;
      for (int k = 0; k < 2; ++k) lo[k] = fmin_inline(lo[k], (*q)[k]), hi[k] = fmax_inline(hi[k], (*q)[k]);
    }
    const double w = hi[0] - lo[0], h = hi[1] - lo[1];
    if (!(w > 0) || !(h > 0)) return;
    const double side = std::sqrt(w * h / static_cast<double>(n));
    if (!(side > 0)) return;
    const double cap = static_cast<double>(n);
    nx_ = static_cast<std::size_t>(std::clamp(std::ceil(w / side), 1.0, cap));
    ny_ = static_cast<std::size_t>(std::clamp(std::ceil(h / side), 1.0, cap));
    lo_ = {lo[0], lo[1]};
    scale_ = {static_cast<double>(nx_) / w, static_cast<double>(ny_) / h};
    cells_.assign(nx_ * ny_, kNone);
  }

  // The start for p's walk.
  std::uint32_t near(const Mesh2d& mesh, const interner::Interner& in, std::uint32_t p, std::uint32_t last) const {
    const auto c = cell(mesh, in, p);
    if (!c) return last;
    const Approx pp = cached_projection(mesh, in, p);
    const auto dist = [&](std::uint32_t v) {
      const Approx q = cached_projection(mesh, in, v);
      if (!q) return static_cast<double>(INFINITY);
      const double dx = (*q)[0] - (*pp)[0], dy = (*q)[1] - (*pp)[1];
      return dx * dx + dy * dy;
    };
    const auto [cx, cy] = *c;
    for (std::size_t r = 0; r <= kRings; ++r) {
      std::uint32_t best = kNone;
      double best_d = INFINITY;
      const std::size_t x0 = cx >= r ? cx - r : 0, x1 = std::min(nx_ - 1, cx + r);
      const std::size_t y0 = cy >= r ? cy - r : 0, y1 = std::min(ny_ - 1, cy + r);
      for (std::size_t y = y0; y <= y1; ++y) {
        for (std::size_t x = x0; x <= x1; ++x) {
          // Only the ring itself: the cells inside were looked at before.
          if (x != x0 && x != x1 && y != y0 && y != y1) continue;
          const std::uint32_t v = cells_[y * nx_ + x];
          if (v == kNone) continue;
          const double d = dist(v);
          if (best == kNone || d < best_d) best = v, best_d = d;
        }
      }
      if (best != kNone) return dist(last) < best_d ? last : best;
    }
    return last;
  }

  // Files v once it is a vertex of the mesh. The index is not built here: building it changes
  // how replaced triangles are kept, and so the triangles' order.
  void add(const Mesh2d& mesh, const interner::Interner& in, std::uint32_t v) {
    const auto c = cell(mesh, in, v);
    if (!c) return;
    const detail::MeshIndex* ix = mesh.index.p.get();
    if (!ix || !ix->has_vertex(v)) return;
    cells_[c->second * nx_ + c->first] = v;
  }

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  static constexpr std::size_t kRings = 2;

  std::optional<std::pair<std::size_t, std::size_t>> cell(const Mesh2d& mesh, const interner::Interner& in,
                                                          std::uint32_t v) const {
    if (cells_.empty()) return std::nullopt;
    const Approx q = cached_projection(mesh, in, v);
    if (!q) return std::nullopt;
    const double fx = ((*q)[0] - lo_[0]) * scale_[0], fy = ((*q)[1] - lo_[1]) * scale_[1];
    if (!std::isfinite(fx) || !std::isfinite(fy)) return std::nullopt;
    const auto clamp = [](double f, std::size_t n) {
      return static_cast<std::size_t>(std::clamp(f, 0.0, static_cast<double>(n - 1)));
    };
    return std::pair{clamp(fx, nx_), clamp(fy, ny_)};
  }

  std::size_t nx_ = 0, ny_ = 0;
  std::array<double, 2> lo_{}, scale_{};
  std::vector<std::uint32_t> cells_;
};

std::optional<Mesh2d> triangulate_gapped(const RetriInput& input, interner::Interner& in) {
  const auto [axis, sign] = projection_axis(input.tri[0], input.tri[1], input.tri[2]);
  if (axis == kNoAxis) return std::nullopt;
  Canonical canon = canonicalize(input, in);
  retriangulate_cleanup::drop_out_of_plane(canon, input.tri, in, axis);
  Mesh2d mesh;
  mesh.tris.push_back({canon.corners[0], canon.corners[1], canon.corners[2]});
  mesh.axis = axis;
  mesh.sign = sign;
  mesh.tiles = true;
  std::vector<std::uint32_t> verts;
  for (const auto& [u, v] : canon.segs) verts.insert(verts.end(), {u, v});
  verts.insert(verts.end(), canon.points.begin(), canon.points.end());
  std::sort(verts.begin(), verts.end());
  verts.erase(std::unique(verts.begin(), verts.end()), verts.end());
  std::erase_if(verts, [&](std::uint32_t v) {
    return v == canon.corners[0] || v == canon.corners[1] || v == canon.corners[2];
  });
  detail::sort_lex(verts, in);
  StartGrid starts(mesh, in, canon.corners, verts.size());
  std::optional<std::uint32_t> last;
  for (const std::uint32_t v : verts) {
    if (budget::tripped()) break;
    if (last) {
      insert_point_from(mesh, in, v, starts.near(mesh, in, v, *last));
    } else {
      insert_point(mesh, in, v);
    }
    starts.add(mesh, in, v);
    last = v;
  }
  const bool ok = passes::recover(mesh, in, canon.segs);
  if (budget::tripped()) return mesh;
  if (!ok) mesh.incomplete = true;
  if (!mesh.incomplete) return mesh;
  Scratch<std::uint32_t> chain_lease;
  std::vector<std::uint32_t>& chain = *chain_lease;
  for (const auto& [u, v] : canon.segs) {
    if (!retriangulate_audit::chain_into(mesh, in, u, v, chain)) return mesh;
    for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
      if (budget::tripped()) return mesh;
      if (!has_edge(mesh, chain[k], chain[k + 1])) {
        retriangulate_recover::recover_via_traversal(mesh, in, chain[k], chain[k + 1]);
      }
    }
  }
  for (const auto& [u, v] : canon.segs) {
    if (!retriangulate_audit::chain_into(mesh, in, u, v, chain)) return mesh;
    for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
      if (budget::tripped()) return mesh;
      if (!has_edge(mesh, chain[k], chain[k + 1])) ++mesh.missing;
    }
  }
  return mesh;
}

}  // namespace

std::optional<Mesh2d> triangulate(const RetriInput& input, interner::Interner& in) {
  std::optional<Mesh2d> mesh = triangulate_gapped(input, in);
  if (mesh) compact(*mesh);
  return mesh;
}

bool passes::recover(Mesh2d& mesh, const interner::Interner& in, const std::vector<Pair>& segs) {
  for (int pass = 0; pass < 4; ++pass) {
    if (budget::tripped()) return false;
    bool work = false;
    for (const auto& [a, b] : segs) {
      if (budget::tripped()) break;
      if (retriangulate_recover::constraints::enforce_constraint(mesh, in, a, b)) work = true;
    }
    if (!work) return true;
  }
  return false;
}

}  // namespace korvo::geometry::kernel::retriangulate

namespace korvo::geometry::kernel::retriangulate_cleanup {

void drop_out_of_plane(retriangulate::Canonical& canon, const Triangle3& tri, const interner::Interner& in,
                       std::uint8_t axis) {
  const auto [i, j] = kept_axes(axis);
  std::erase_if(canon.segs, [&](const retriangulate::Pair& s) {
    const auto &a = in.approx(s.first), &b = in.approx(s.second);
    return a && b && (*a)[i] == (*b)[i] && (*a)[j] == (*b)[j];
  });
  const Point3& c0 = tri[0];
  const double ux = tri[1][0] - c0[0], uy = tri[1][1] - c0[1], uz = tri[1][2] - c0[2];
  const double vx = tri[2][0] - c0[0], vy = tri[2][1] - c0[1], vz = tri[2][2] - c0[2];
  double n[3] = {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
  const double len2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
  if (len2 == 0.0) return;
  const double len = std::sqrt(len2);
  for (double& x : n) x /= len;
  double s = 0.0;
  for (const Point3& p : tri) {
    for (const double x : p) s = fmax_inline(s, std::fabs(x));
  }
  const double tol = fmax_inline(s * 0x1p-22, 0.001);
  auto off = [&](std::uint32_t v) {
    const auto& p = in.approx(v);
    if (!p) return false;
    const double d = std::fabs(((*p)[0] - c0[0]) * n[0] + ((*p)[1] - c0[1]) * n[1] + ((*p)[2] - c0[2]) * n[2]);
    return !(tol >= d);
  };
  std::erase_if(canon.segs, [&](const retriangulate::Pair& seg) { return off(seg.first) || off(seg.second); });
  std::erase_if(canon.points, off);
}

}  // namespace korvo::geometry::kernel::retriangulate_cleanup

namespace korvo::geometry::kernel::retriangulate_audit {

bool pocket_rebuild_valid(const std::vector<VidTri>& tris) {
  Scratch<std::uint64_t> edges_lease;
  std::vector<std::uint64_t>& edges = *edges_lease;
  edges.reserve(tris.size() * 3);
  for (const VidTri& t : tris) {
    if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) return false;
    for (int e = 0; e < 3; ++e) edges.push_back(retriangulate::detail::edge_word(t[e], t[(e + 1) % 3]));
  }
  std::sort(edges.begin(), edges.end());
  return std::adjacent_find(edges.begin(), edges.end()) == edges.end();
}

bool chain_into(retriangulate::Mesh2d& mesh, const interner::Interner& in, std::uint32_t u, std::uint32_t v,
                std::vector<std::uint32_t>& chain) {
  chain.clear();
  if (budget::tripped()) return false;
  Scratch<std::uint32_t> inner_lease;
  std::vector<std::uint32_t>& inner = *inner_lease;
  if (!retriangulate::detail::on_segment(mesh, in, u, v, true, inner) || budget::tripped()) return false;
  retriangulate::detail::sort_lex(inner, in);
  if (budget::tripped()) return false;
  if (retriangulate::cmp_lex_v(in, u, v) == Sign::Positive) std::reverse(inner.begin(), inner.end());
  chain.reserve(inner.size() + 2);
  chain.push_back(u);
  chain.insert(chain.end(), inner.begin(), inner.end());
  chain.push_back(v);
  return true;
}

std::optional<std::vector<std::uint32_t>> chain_of(retriangulate::Mesh2d& mesh, const interner::Interner& in,
                                                   std::uint32_t u, std::uint32_t v) {
  std::vector<std::uint32_t> chain;
  if (!chain_into(mesh, in, u, v, chain)) return std::nullopt;
  return chain;
}

}  // namespace korvo::geometry::kernel::retriangulate_audit
