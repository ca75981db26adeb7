#include "csg/consolidate/plans.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <clipper.hpp>

#include "csg/consolidate/ring_ops.hpp"
#include "csg/consolidate/supported_cells.hpp"
#include "korvo/geometry/robust_predicates.hpp"

namespace korvo::geometry::csg::consolidate {

namespace plan {

namespace {

P3 normalised(const P3& v) noexcept {
  const double l = std::sqrt(dot(v, v));
  return {v[0] / l, v[1] / l, v[2] / l};
}

double cross2(const P2& a, const P2& b, const P2& c) noexcept {
  return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

// Appends the outer rings of the tree's children with their direct holes, then recurses into the
// islands inside those holes.
void flatten(const ClipperLib::PolyNode& node, double inv_scale, std::vector<std::vector<Ring>>& shapes) {
  auto ring_of = [&](const ClipperLib::Path& path) {
    Ring r;
    r.reserve(path.size());
    for (const auto& p : path) r.push_back({static_cast<double>(p.X) * inv_scale, static_cast<double>(p.Y) * inv_scale});
    return r;
  };
  for (const ClipperLib::PolyNode* outer : node.Childs) {
    std::vector<Ring> shape{ring_of(outer->Contour)};
    for (const ClipperLib::PolyNode* hole : outer->Childs) shape.push_back(ring_of(hole->Contour));
    shapes.push_back(std::move(shape));
    for (const ClipperLib::PolyNode* hole : outer->Childs) flatten(*hole, inv_scale, shapes);
  }
}

// Clipper can answer a ring with a zero-width slit in it: an outer contour that runs in to a hole
// and back out along the same line, or two holes joined that way. The ring still encloses the
// right area, but the hole is no longer a hole of its shape and the triangulation fills it. Where
// collinear edges of one ring run over each other in opposite directions they cancel, and what is
// left of the ring is linked up again into loops. Answers false (and leaves `loops` alone) when the
// ring has no such overlap, which is every ring Clipper got right.
// Edges of a slit lie on one line and run in opposite directions. A small ring (nearly every ring
// a plane's union gives) without such a pair is answered at once, by exact products, before the
// reduced lines (a 128-bit gcd per edge) and their sort are made.
bool may_have_slit(const ClipperLib::Path& ring) {
  using Wide = __int128;
  constexpr std::size_t kPairwise = 16;
  // Coordinates of this size keep the products below within 128 bits.
  constexpr ClipperLib::cInt kReach = ClipperLib::cInt{1} << 60;
  if (ring.size() > kPairwise) return true;
  for (const auto& p : ring) {
    if (p.X >= kReach || p.X <= -kReach || p.Y >= kReach || p.Y <= -kReach) return true;
  }
  const std::size_t n = ring.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& a = ring[i];
    const auto& b = ring[(i + 1) % n];
    const Wide dx = Wide{b.X} - a.X, dy = Wide{b.Y} - a.Y;
    if (dx == 0 && dy == 0) continue;
    for (std::size_t j = i + 1; j < n; ++j) {
      const auto& c = ring[j];
      const auto& d = ring[(j + 1) % n];
      const Wide ex = Wide{d.X} - c.X, ey = Wide{d.Y} - c.Y;
      if (ex == 0 && ey == 0) continue;
      if (dx * ey - dy * ex != 0 || dx * ex + dy * ey >= 0) continue;
      if (dx * (Wide{c.Y} - a.Y) - dy * (Wide{c.X} - a.X) == 0) return true;
    }
  }
  return false;
}

bool cancel_slits(const ClipperLib::Path& ring, ClipperLib::Paths& loops) {
  using Wide = __int128;
  using ClipperLib::IntPoint;
  if (!may_have_slit(ring)) return false;
  struct Edge {
    IntPoint a, b;
  };
  struct OnLine {
    Wide line[3];  // reduced direction (dx, dy) with dx > 0 or dx = 0 < dy, then the offset
    Wide t0, t1;   // positions of the ends along that direction
    std::size_t edge;
  };
  std::vector<Edge> edges;
  edges.reserve(ring.size());
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const IntPoint& a = ring[i];
    const IntPoint& b = ring[(i + 1) % ring.size()];
    if (!(a == b)) edges.push_back({a, b});
  }
  auto gcd = [](Wide x, Wide y) {
    if (x < 0) x = -x;
    if (y < 0) y = -y;
    while (y != 0) {
      const Wide r = x % y;
      x = y;
      y = r;
    }
    return x;
  };
  std::vector<OnLine> on_line;
  on_line.reserve(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const Edge& e = edges[i];
    Wide dx = Wide{e.b.X} - e.a.X, dy = Wide{e.b.Y} - e.a.Y;
    const Wide g = gcd(dx, dy);
    dx /= g;
    dy /= g;
    if (dx < 0 || (dx == 0 && dy < 0)) {
      dx = -dx;
      dy = -dy;
    }
    on_line.push_back({{dx, dy, dy * e.a.X - dx * e.a.Y}, dx * e.a.X + dy * e.a.Y, dx * e.b.X + dy * e.b.Y, i});
  }
  auto same_line = [](const OnLine& x, const OnLine& y) {
    return x.line[0] == y.line[0] && x.line[1] == y.line[1] && x.line[2] == y.line[2];
  };
  std::sort(on_line.begin(), on_line.end(), [](const OnLine& x, const OnLine& y) {
    for (int k = 0; k < 3; ++k) {
      if (x.line[k] != y.line[k]) return x.line[k] < y.line[k];
    }
    return x.edge < y.edge;
  });
  std::vector<bool> replaced(edges.size(), false);
  std::vector<Edge> pieces;
  struct Event {
    Wide t;
    int net;    // change of the signed multiplicity (+1 per edge along the direction)
    int cover;  // change of the number of edges over the position
    IntPoint at;
  };
  std::vector<Event> events;
  for (std::size_t s = 0; s < on_line.size();) {
    std::size_t f = s + 1;
    while (f < on_line.size() && same_line(on_line[s], on_line[f])) ++f;
    bool forward = false, backward = false;
    for (std::size_t k = s; k < f; ++k) (on_line[k].t0 < on_line[k].t1 ? forward : backward) = true;
    if (forward && backward) {
      events.clear();
      for (std::size_t k = s; k < f; ++k) {
        const OnLine& o = on_line[k];
        const Edge& e = edges[o.edge];
        const int d = o.t0 < o.t1 ? 1 : -1;
        events.push_back({std::min(o.t0, o.t1), d, 1, d > 0 ? e.a : e.b});
        events.push_back({std::max(o.t0, o.t1), -d, -1, d > 0 ? e.b : e.a});
      }
      std::sort(events.begin(), events.end(), [](const Event& x, const Event& y) { return x.t < y.t; });
      // Merge the events at one position, then see whether any stretch is covered by more edges
      // than its net multiplicity: there edges of both directions overlap.
      std::size_t kept = 0;
      for (std::size_t k = 0; k < events.size(); ++k) {
        if (kept > 0 && events[kept - 1].t == events[k].t) {
          events[kept - 1].net += events[k].net;
          events[kept - 1].cover += events[k].cover;
        } else {
          events[kept++] = events[k];
        }
      }
      events.resize(kept);
      int net = 0, cover = 0;
      bool overlap = false;
      for (const Event& ev : events) {
        net += ev.net;
        cover += ev.cover;
        if (cover > std::abs(net)) overlap = true;
      }
      if (overlap) {
        for (std::size_t k = s; k < f; ++k) replaced[on_line[k].edge] = true;
        net = 0;
        for (std::size_t k = 0; k + 1 < events.size();) {
          net += events[k].net;
          if (net == 0) {
            ++k;
            continue;
          }
          // The longest stretch of this multiplicity becomes one edge (or several of it).
          std::size_t end = k + 1;
          int after = net + events[end].net;
          while (end + 1 < events.size() && after == net) {
            ++end;
            after += events[end].net;
          }
          for (int m = 0; m < std::abs(net); ++m) {
            pieces.push_back(net > 0 ? Edge{events[k].at, events[end].at} : Edge{events[end].at, events[k].at});
          }
          net = after - events[end].net;
          k = end;
        }
      }
    }
    s = f;
  }
  if (pieces.empty() && std::none_of(replaced.begin(), replaced.end(), [](bool r) { return r; })) return false;
  std::vector<Edge> all;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (!replaced[i]) all.push_back(edges[i]);
  }
  all.insert(all.end(), pieces.begin(), pieces.end());
  // Every point keeps as many edges in as out, so walking unused edges closes loops.
  std::vector<std::size_t> by_start(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) by_start[i] = i;
  auto point_less = [](const IntPoint& x, const IntPoint& y) { return x.X != y.X ? x.X < y.X : x.Y < y.Y; };
  std::sort(by_start.begin(), by_start.end(), [&](std::size_t x, std::size_t y) {
    if (!(all[x].a == all[y].a)) return point_less(all[x].a, all[y].a);
    return x < y;
  });
  std::vector<bool> used(all.size(), false);
  auto next_from = [&](const IntPoint& p) -> std::size_t {
    auto it = std::lower_bound(by_start.begin(), by_start.end(), p,
                               [&](std::size_t e, const IntPoint& q) { return point_less(all[e].a, q); });
    for (; it != by_start.end() && all[*it].a == p; ++it) {
      if (!used[*it]) return *it;
    }
    return all.size();
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (used[i]) continue;
    ClipperLib::Path loop;
    for (std::size_t at = i; at < all.size(); at = next_from(all[at].b)) {
      used[at] = true;
      loop.push_back(all[at].a);
    }
    if (loop.size() >= 3) loops.push_back(std::move(loop));
  }
  return true;
}

}  // namespace

namespace pair_union {

std::optional<std::array<IPoint, 4>> shared_edge_quad(const std::array<IPoint, 3>& a, const std::array<IPoint, 3>& b) {
  using Wide = __int128;
  // Clipper's sweep rounds each side's x at a scanline to the unit; a margin of 2^10 units keeps
  // every rounding far from changing an order.
  constexpr double kMargin = 1024.0;
  constexpr Wide kGap = 1024;
  constexpr std::int64_t kReach = std::int64_t{1} << 60;
  for (const auto* t : {&a, &b}) {
    for (const IPoint& p : *t) {
      if (p[0] >= kReach || p[0] <= -kReach || p[1] >= kReach || p[1] <= -kReach) return std::nullopt;
    }
  }
  // The shared edge: exactly two corners of a among those of b.
  int shared = 0;
  int ai[2] = {0, 0}, bj[2] = {0, 0};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (a[i] != b[j]) continue;
      if (shared == 2) return std::nullopt;
      ai[shared] = i;
      bj[shared] = j;
      ++shared;
    }
  }
  if (shared != 2 || ai[0] == ai[1] || bj[0] == bj[1]) return std::nullopt;
  // a runs u -> v -> x; b must run v -> u -> y, so that it lies on the other side.
  const int xa = 3 - ai[0] - ai[1], yb = 3 - bj[0] - bj[1];
  const IPoint& u = a[(xa + 1) % 3];
  const IPoint& v = a[(xa + 2) % 3];
  const IPoint& x = a[xa];
  const IPoint& y = b[yb];
  if (b[(yb + 1) % 3] != v || b[(yb + 2) % 3] != u) return std::nullopt;
  const std::array<IPoint, 4> quad{u, y, v, x};
  auto cross = [](const IPoint& o, const IPoint& p, const IPoint& q) {
    return (Wide{p[0]} - o[0]) * (Wide{q[1]} - o[1]) - (Wide{p[1]} - o[1]) * (Wide{q[0]} - o[0]);
  };
  // p at least the margin away from the line through o and q.
  auto far = [&](const IPoint& o, const IPoint& p, const IPoint& q) {
    const Wide c = cross(o, p, q);
    const double len = std::hypot(static_cast<double>(q[0] - o[0]), static_cast<double>(q[1] - o[1]));
    return std::fabs(static_cast<double>(c)) > kMargin * len;
  };
  if (cross(u, v, x) <= 0 || cross(v, u, y) <= 0) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    if (!far(quad[(i + 3) % 4], quad[i], quad[(i + 1) % 4])) return std::nullopt;
  }
  for (const std::array<IPoint, 3>* t : {&a, &b}) {
    for (int i = 0; i < 3; ++i) {
      if (!far((*t)[(i + 1) % 3], (*t)[i], (*t)[(i + 2) % 3])) return std::nullopt;
    }
  }
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      const Wide dy = Wide{quad[i][1]} - quad[j][1];
      if (dy != 0 && dy < kGap && dy > -kGap) return std::nullopt;
    }
  }
  const bool from_v = v[1] < u[1] || (v[1] == u[1] && v[0] > u[0]);
  const IPoint& top = from_v ? v : u;
  if (x[1] < top[1] && y[1] < top[1]) return std::nullopt;
  if (from_v) return std::array<IPoint, 4>{v, x, u, y};
  return quad;
}

}  // namespace pair_union

namespace {

// One Clipper and one tree per thread, cleared after each overlay: a plane's union is a run of
// small overlays, and a fresh Clipper grows its lists anew for each, about a quarter of a small
// overlay's time. After a large overlay they are made anew, so a thread does not keep a large
// plane's lists for the rest of its life.
struct Overlay {
  ClipperLib::Clipper clipper;
  ClipperLib::PolyTree tree;
};
constexpr std::size_t kKeptOverlayPaths = 4096;
thread_local std::unique_ptr<Overlay> t_overlay;

Overlay& overlay() {
  if (!t_overlay) t_overlay = std::make_unique<Overlay>();
  return *t_overlay;
}

// The non-zero union of the projected triangles, as shapes (outer ring, then holes); nothing
// when a coordinate is not finite.
std::optional<std::vector<std::vector<Ring>>> united(const std::vector<std::array<P2, 3>>& tris) {
  double largest = 0.0;
  for (const auto& t : tris) {
    for (const P2& p : t) {
      if (!std::isfinite(p[0]) || !std::isfinite(p[1])) return std::nullopt;
      largest = std::max({largest, std::fabs(p[0]), std::fabs(p[1])});
    }
  }
  std::vector<std::vector<Ring>> shapes;
  if (largest == 0.0) return shapes;
  // A power of two putting the largest |coordinate| in [2^51, 2^52): exact scaling, and room in
  // Clipper's 62-bit range.
  const int scale_exp = 51 - std::ilogb(largest);
  // Scaling by a power of two is exact; a product by it rounds as ldexp does, without the call,
  // wherever the power itself is a double.
  const bool by_product = scale_exp <= 1023;
  const double factor = by_product ? std::ldexp(1.0, scale_exp) : 0.0;
  auto scaled = [&](double v) {
    return static_cast<ClipperLib::cInt>(std::llround(by_product ? v * factor : std::ldexp(v, scale_exp)));
  };
  // Two triangles across one edge (most planes a cut leaves behind are a rectangle split in two):
  // their quad as Clipper would answer it, without its sweep, whenever that answer is certain.
  if (tris.size() == 2) {
    std::array<pair_union::IPoint, 3> t[2];
    for (int k = 0; k < 2; ++k) {
      for (int i = 0; i < 3; ++i) t[k][i] = {scaled(tris[k][i][0]), scaled(tris[k][i][1])};
    }
    if (const auto quad = pair_union::shared_edge_quad(t[0], t[1])) {
      const double inv_scale = std::ldexp(1.0, -scale_exp);
      Ring ring;
      ring.reserve(4);
      for (const auto& p : *quad) ring.push_back({static_cast<double>(p[0]) * inv_scale, static_cast<double>(p[1]) * inv_scale});
      shapes.push_back({std::move(ring)});
      return shapes;
    }
  }
  // One overlay of many small touching polygons costs Clipper time quadratic in their number, so
  // the union is built bottom-up: triangles near each other (in Morton order of their centroids)
  // are united in small groups, then the groups pairwise. Union is associative, and each partial
  // result winds once around what it covers (holes reversed), so the non-zero rule of the last
  // overlay still gives the union of everything.
  std::vector<std::pair<std::uint64_t, std::size_t>> order(tris.size());
  for (std::size_t i = 0; i < tris.size(); ++i) {
    std::uint64_t code = 0;
    const double cx = (tris[i][0][0] + tris[i][1][0] + tris[i][2][0]) / (3 * largest);
    const double cy = (tris[i][0][1] + tris[i][1][1] + tris[i][2][1]) / (3 * largest);
    const auto qx = static_cast<std::uint32_t>(std::clamp((cx + 1) * 32768.0, 0.0, 65535.0));
    const auto qy = static_cast<std::uint32_t>(std::clamp((cy + 1) * 32768.0, 0.0, 65535.0));
    for (int b = 0; b < 16; ++b) code |= (std::uint64_t{(qx >> b) & 1} << (2 * b)) | (std::uint64_t{(qy >> b) & 1} << (2 * b + 1));
    order[i] = {code, i};
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  constexpr std::size_t kGroup = 16;
  // Each triangle's path is made once, in its group, at its final size: the allocations of these
  // small paths were a good part of the plan's time.
  std::vector<ClipperLib::Paths> level;
  level.reserve((order.size() + kGroup - 1) / kGroup);
  for (std::size_t at = 0; at < order.size(); at += kGroup) {
    ClipperLib::Paths group;
    group.reserve(std::min(kGroup, order.size() - at));
    for (std::size_t k = at; k < std::min(order.size(), at + kGroup); ++k) {
      ClipperLib::Path& path = group.emplace_back();
      path.reserve(3);
      for (const P2& p : tris[order[k].second]) {
        path.emplace_back(scaled(p[0]), scaled(p[1]));
      }
    }
    level.push_back(std::move(group));
  }
  Overlay& o = overlay();
  ClipperLib::Clipper& clipper = o.clipper;
  ClipperLib::PolyTree& tree = o.tree;
  // Whatever way this returns, the Clipper lets go of its edges and the tree of its nodes, and
  // both are made anew after an overlay too large to keep the lists of.
  struct Release {
    Overlay& o;
    std::size_t paths = 0;
    ~Release() {
      o.clipper.Clear();
      o.tree.Clear();
      if (paths > kKeptOverlayPaths) t_overlay.reset();
    }
  } release{o, tris.size()};
  auto unite = [&clipper](const ClipperLib::Paths& a, const ClipperLib::Paths* b) {
    clipper.Clear();
    clipper.AddPaths(a, ClipperLib::ptSubject, true);
    if (b != nullptr && !b->empty()) clipper.AddPaths(*b, ClipperLib::ptClip, true);
    ClipperLib::Paths out;
    clipper.Execute(ClipperLib::ctUnion, out, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
    return out;
  };
  while (level.size() > 2) {
    std::vector<ClipperLib::Paths> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i < level.size(); i += 2) {
      next.push_back(i + 1 < level.size() ? unite(level[i], &level[i + 1]) : unite(level[i], nullptr));
    }
    level = std::move(next);
  }
  clipper.Clear();
  clipper.AddPaths(level[0], ClipperLib::ptSubject, true);
  if (level.size() > 1) clipper.AddPaths(level[1], ClipperLib::ptClip, true);
  tree.Clear();
  if (!clipper.Execute(ClipperLib::ctUnion, tree, ClipperLib::pftNonZero, ClipperLib::pftNonZero)) return shapes;
  // Rings with slits are replaced by their loops and the rings united once more, so that each
  // hole comes back as a hole of its shape; one more overlay has always sufficed, the bound keeps
  // a pathological case finite.
  for (int round = 0; round < 4; ++round) {
    ClipperLib::Paths rings;
    bool slit = false;
    for (const ClipperLib::PolyNode* n = tree.GetFirst(); n != nullptr; n = n->GetNext()) {
      if (cancel_slits(n->Contour, rings)) {
        slit = true;
      } else {
        rings.push_back(n->Contour);
      }
    }
    if (!slit) break;
    clipper.Clear();
    clipper.AddPaths(rings, ClipperLib::ptSubject, true);
    tree.Clear();
    if (!clipper.Execute(ClipperLib::ctUnion, tree, ClipperLib::pftNonZero, ClipperLib::pftNonZero)) return shapes;
  }
  flatten(tree, std::ldexp(1.0, -scale_exp), shapes);
  return shapes;
}

}  // namespace

void set_frame(conform::PlanBucket& plan, const P3& n, const P3& origin) {
  const double ax = std::fabs(n[0]), ay = std::fabs(n[1]), az = std::fabs(n[2]);
  P3 h{0, 0, 1};
  if (ax <= ay && ax <= az) {
    h = {1, 0, 0};
  } else if (ay <= az) {
    h = {0, 1, 0};
  }
  plan.normal = n;
  plan.origin = origin;
  plan.u_axis = normalised(cross(n, h));
  plan.v_axis = normalised(cross(n, plan.u_axis));
}

bool coplanar_with_first(const Tri3& first, const std::vector<const Tri3*>& others) {
  for (const Tri3* t : others) {
    for (const P3& p : *t) {
      if (robust::orient3d(first[0].data(), first[1].data(), first[2].data(), p.data()) != 0.0) return false;
    }
  }
  return true;
}

conform::PlanBucket plan_one(const std::vector<PlaneTri>& tris, bool merged, std::uint32_t id, bool retry,
                             double unit_scale, double given_area) {
  conform::PlanBucket plan;
  const PlaneTri& first = tris.front();
  P3 n = first.normal;
  if (merged && first.source_plane) n = {(*first.source_plane)[0], (*first.source_plane)[1], (*first.source_plane)[2]};
  set_frame(plan, n, first.vertices[0]);
  plan.id = id;
  if (tris.size() == 1 && !retry) {
    plan.triangles.push_back(first.vertices);
    return plan;
  }
  std::vector<std::array<P2, 3>> projected;
  projected.reserve(tris.size());
  double total = 0.0;
  for (const PlaneTri& t : tris) {
    std::array<P2, 3> q{plan.project(t.vertices[0]), plan.project(t.vertices[1]), plan.project(t.vertices[2])};
    const double c = cross2(q[0], q[1], q[2]);
    if (c < 0) std::swap(q[1], q[2]);
    total += std::fabs(c) / 2.0;
    projected.push_back(q);
  }
  const auto shapes = united(projected);
  if (!shapes || shapes->empty()) {
    for (const PlaneTri& t : tris) plan.triangles.push_back(t.vertices);
    return plan;
  }
  bool want_retry = false;
  if (!retry && shapes->size() >= 2 && !merged) {
    std::vector<const Tri3*> others;
    for (std::size_t i = 1; i < tris.size(); ++i) others.push_back(&tris[i].vertices);
    want_retry = !coplanar_with_first(first.vertices, others);
  }
  const auto clean = ring_ops::regions::clean_shapes(*shapes, retry ? given_area : total, unit_scale);
  for (const auto& s : clean) {
    conform::PlanRegion region;
    region.outer = s.outer;
    region.holes = s.holes;
    region.conformed_outer = s.outer;
    region.conformed_holes = s.holes;
    region.outer_welds = s.outer_welds;
    region.per_hole_welds = s.hole_welds;
    plan.regions.push_back(std::move(region));
  }
  if (want_retry) {
    plan::RetryGeometry g;
    g.first_triangle.push_back(Ring(projected[0].begin(), projected[0].end()));
    for (std::size_t i = 1; i < projected.size(); ++i) g.other_triangles.push_back(Ring(projected[i].begin(), projected[i].end()));
    g.area = total;
    plan.retry_geometry = std::move(g);
  }
  return plan;
}

namespace disjoint {

namespace {

std::int32_t q32(double t, double scale) noexcept {
  const double r = std::round(t * scale);
  if (std::isnan(r)) return 0;
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

}  // namespace

std::optional<Groups> separated_groups(const std::vector<Ring>& first_triangle, const std::vector<Ring>& other_triangles) {
  std::vector<const Ring*> rings;
  for (const Ring& r : first_triangle) rings.push_back(&r);
  for (const Ring& r : other_triangles) rings.push_back(&r);
  double lo[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  double hi[2] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (const Ring* r : rings) {
    if (r->empty()) return std::nullopt;
    for (const P2& p : *r) {
      if (!std::isfinite(p[0]) || !std::isfinite(p[1])) return std::nullopt;
      for (int a = 0; a < 2; ++a) {
        lo[a] = std::min(lo[a], p[a]);
        hi[a] = std::max(hi[a], p[a]);
      }
    }
  }
  if (rings.empty()) return std::nullopt;
  const double w = (hi[0] - lo[0]) / 2, h = (hi[1] - lo[1]) / 2;
  const double centre[2] = {lo[0] + w, lo[1] + h};
  const double e = std::isnan(h) ? w : std::max(w, h);
  double scale = 1.0;
  if (e != 0.0) {
    const double l = std::trunc(std::log2(e));
    int s = 0;
    if (!std::isnan(l)) s = static_cast<int>(std::clamp(l, -2147483648.0, 2147483647.0));
    scale = std::ldexp(1.0, 29 - s);
  }
  for (int axis = 0; axis < 2; ++axis) {
    struct Span {
      std::int32_t lo, hi;
      std::size_t ring;
    };
    std::vector<Span> spans;
    for (std::size_t i = 0; i < rings.size(); ++i) {
      std::int32_t a = std::numeric_limits<std::int32_t>::max(), b = std::numeric_limits<std::int32_t>::min();
      for (const P2& p : *rings[i]) {
        const std::int32_t v = q32(p[axis] - centre[axis], scale);
        a = std::min(a, v);
        b = std::max(b, v);
      }
      spans.push_back({a, b, i});
    }
    std::stable_sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) {
      return x.lo != y.lo ? x.lo < y.lo : x.ring < y.ring;
    });
    Groups groups;
    std::int32_t reach = 0;
    for (const Span& s : spans) {
      if (groups.empty() || s.lo > reach) {
        groups.push_back({s.ring});
        reach = s.hi;
      } else {
        groups.back().push_back(s.ring);
        reach = std::max(reach, s.hi);
      }
    }
    if (groups.size() < 2) continue;
    for (auto& g : groups) std::sort(g.begin(), g.end());
    std::stable_sort(groups.begin(), groups.end(), [](const auto& x, const auto& y) { return x.front() < y.front(); });
    return groups;
  }
  return std::nullopt;
}

}  // namespace disjoint

bool certified_groups(const Groups& groups, const std::vector<PlaneTri>& tris) {
  for (const auto& g : groups) {
    std::vector<const Tri3*> others;
    for (std::size_t k = 1; k < g.size(); ++k) others.push_back(&tris[g[k]].vertices);
    if (!coplanar_with_first(tris[g.front()].vertices, others)) return false;
  }
  return true;
}

std::vector<PlaneTri> append_groups(const std::vector<std::size_t>& group, const std::vector<PlaneTri>& tris) {
  std::vector<PlaneTri> out;
  out.reserve(group.size());
  for (const std::size_t i : group) out.push_back(tris[i]);
  return out;
}

}  // namespace plan

namespace plans {

Planned build(const BucketMap& buckets, const std::set<PlaneKey>& merged, const supported_cells::Supported& supported,
              double unit_scale) {
  Planned out;
  std::uint32_t id = 0;
  for (const auto& [key, tris] : buckets) {
    const std::uint32_t this_id = id++;
    if (tris.empty()) continue;
    if (supported.planes.contains(key)) {
      conform::PlanBucket plan;
      const PlaneTri& first = tris.front();
      P3 n = first.normal;
      if (merged.contains(key) && first.source_plane) {
        n = {(*first.source_plane)[0], (*first.source_plane)[1], (*first.source_plane)[2]};
      }
      plan::set_frame(plan, n, first.vertices[0]);
      plan.id = this_id;
      out.supported_ids.insert(this_id);
      for (const PlaneTri& t : tris) {
        if (!supported.cells.empty() && supported.cells.contains(supported_cells::cell_key(t.vertices))) {
          supported_cells::append(out.cell_mesh, t.vertices, n);
        }
        plan.triangles.push_back(t.vertices);
      }
      out.plans.push_back(std::move(plan));
      continue;
    }
    out.plans.push_back(plan::plan_one(tris, merged.contains(key), this_id, false, unit_scale, 0.0));
  }
  return out;
}

}  // namespace plans

}  // namespace korvo::geometry::csg::consolidate
