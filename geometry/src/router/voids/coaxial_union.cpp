/*
 * Cuts groups of overlapping openings from a host as one solid per group. prepass filters the
 * cutters, gives each an axis and a box, and has group_candidates join those whose boxes meet. For
 * a group with parallel axes, build_coaxial_prisms projects the cutters onto one plane, unites
 * them in 2D per depth slab and extrudes the shapes again; if that route fails, union3d::subtract
 * unites the meshes in 3D. Both routes end in admission::accept_cut, and the cutters covered are
 * marked in consumed. Groups run in turn, so a later one cuts the host left by earlier ones.
 */
#include "router/voids/coaxial_union.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "bool2d/bool2d.hpp"
#include "extrusion/extrusion.hpp"
#include "kernel/nary_union.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "program/openings/execution.hpp"
#include "router/voids/admission.hpp"
#include "router/voids/sweep.hpp"
#include "router/voids/switches.hpp"
#include "router/voids/synthesis/exit_cap.hpp"
#include "router/voids/vec.hpp"

namespace korvo::geometry::router::voids::coaxial_union {

using namespace vec;

namespace {

constexpr double kGrid = 1.52587890625e-05;  // 2^-16
constexpr double kParallel = 0.999999;
constexpr std::size_t kMaxBreakpoints = 9;
constexpr double kRemovalFactor = 1.02;
// Each box grows by this on every side, so cutters up to 0.002 apart can still share a group.
constexpr double kBoxGrowth = 0.001;

// For every box, the other boxes it overlaps (bounds inclusive on every axis), ascending. One
// sweep along the first axis finds the pairs, so boxes spread out cost about linear time; a box
// with a not-a-number bound overlaps nothing, as the comparisons say.
template <std::size_t K>
std::vector<std::vector<std::size_t>> overlap_lists(const std::vector<std::array<double, 2 * K>>& boxes) {
  std::vector<std::vector<std::size_t>> out(boxes.size());
  std::vector<std::size_t> order;
  order.reserve(boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    bool nan = false;
    for (double x : boxes[i]) nan = nan || std::isnan(x);
    if (!nan) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return boxes[a][0] < boxes[b][0]; });
  std::vector<std::size_t> active;
  for (std::size_t k : order) {
    // Boxes arrive by rising lower bound, so one that ends before this one starts cannot meet a
    // later box either.
    std::erase_if(active, [&](std::size_t a) { return boxes[a][K] < boxes[k][0]; });
    for (std::size_t a : active) {
      bool meet = true;
      for (std::size_t d = 1; d < K && meet; ++d) meet = boxes[k][d] <= boxes[a][K + d] && boxes[a][d] <= boxes[k][K + d];
      if (meet) {
        out[a].push_back(k);
        out[k].push_back(a);
      }
    }
    active.push_back(k);
  }
  for (auto& list : out) std::sort(list.begin(), list.end());
  return out;
}

std::array<double, 4> contour_box(const Contour& c, double grow) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // An empty contour's box is empty: lo above hi, so it overlaps nothing.
  std::array<double, 4> b{inf, inf, -inf, -inf};
  for (const Point2& p : c) {
    if (p.x < b[0]) b[0] = p.x;
    if (p.y < b[1]) b[1] = p.y;
    if (p.x > b[2]) b[2] = p.x;
    if (p.y > b[3]) b[3] = p.y;
  }
  if (c.empty()) return b;
  return {b[0] - grow, b[1] - grow, b[2] + grow, b[3] + grow};
}

double dist(const Point2& a, const Point2& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The IEEE total order of doubles as a signed integer order.
std::int64_t total_key(double x) {
  const auto k = std::bit_cast<std::int64_t>(x);
  // Flipping the lower 63 bits reverses the order among negatives: -0.0 becomes -1, just below
  // +0.0 at 0. Unlike a plain comparison, this also gives not-a-number a fixed place, so the sort
  // has a valid order for whatever it gets.
  return k < 0 ? k ^ INT64_MAX : k;
}

std::int64_t grid_index(double x) { return round_sat(x * 65536.0); }

// Bounds of the 32-bit positions widened to 64 bits; (0, 0, 0) twice without positions.
std::pair<Vec3d, Vec3d> bounds64(const Mesh& m) {
  if (m.positions.empty()) return {{0, 0, 0}, {0, 0, 0}};
  const auto [lo, hi] = m.bounds();
  return {{lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}};
}

double abs_volume_about_mid(const Mesh& m) {
  const auto [lo, hi] = bounds64(m);
  const Vec3d mid{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
  return std::fabs(mesh_check::signed_volume_about(m, mid));
}

std::optional<Vec3d> stated_direction(const CutterKind& c) {
  if (const auto* f = std::get_if<FramedBox>(&c.value)) return f->frame.depth;
  if (const auto* m = std::get_if<MeshCutter>(&c.value)) return m->bounds.depth;
  return std::nullopt;
}

// The union, with a closed consolidated answer or an empty mesh.
Mesh closed_union(std::span<const Mesh> meshes, bool mutual) {
  Mesh u = csg::consolidate_coplanar_with_unit_scale(kernel::nary_union::arrange(meshes, mutual), 1.0);
  // An open union has no well-defined inside to subtract, so callers get an empty mesh instead and
  // detect it by its missing indices.
  if (u.positions.empty() || u.indices.empty() || !mesh_check::directed_closed_exact(u)) return Mesh{};
  return u;
}

}  // namespace

bool enabled() { return switches::union_enabled(); }

// Builds a right-handed frame, u x v = n, with n along the axis. The helper h is the coordinate
// axis on which n has its smallest component, which keeps the cross product well away from zero:
// (0, 0, 1) picks h = (1, 0, 0) and gives u = (0, -1, 0), v = (1, 0, 0). A zero, tiny or
// not-a-number axis gives no frame.
std::optional<Frame> ortho_frame(const Vec3d& axis) {
  const double c = norm(axis);
  if (!(c > 1e-12)) return std::nullopt;
  const Vec3d n = scale(axis, 1.0 / c);
  const double ax = std::fabs(n[0]), ay = std::fabs(n[1]), az = std::fabs(n[2]);
  Vec3d h{1, 0, 0};
  if (az < std::min(ax, ay)) {
    h = {0, 0, 1};
  } else if (ay < ax) {
    h = {0, 1, 0};
  }
  const Vec3d w = cross(h, n);
  const double wl = norm(w);
  if (!(wl > 1e-12)) return std::nullopt;
  const Vec3d u = scale(w, 1.0 / wl);
  const Vec3d v = cross(n, u);
  for (const Vec3d* e : {&u, &v, &n})
    for (double x : *e)
      if (!std::isfinite(x)) return std::nullopt;
  return Frame{u, v, n};
}

// Treats the mesh as a prism along n: triangles facing along n are taken as its end caps and
// projected to (u, v), and the sides are left out. Both caps are kept, so the triangles overlap
// until the later 2D union merges them. Expects u, v and n to be unit vectors at right angles.
std::optional<Footprint> cutter_footprint(const Mesh& mesh, const Vec3d& u, const Vec3d& v, const Vec3d& n) {
  const std::size_t nv = mesh.vertex_count();
  if (nv < 3) return std::nullopt;
  Footprint fp;
  fp.depth_min = std::numeric_limits<double>::infinity();
  fp.depth_max = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < nv; ++i) {
    const Vec3d p = at(mesh, i);
    const double d = p[0] * n[0] + p[1] * n[1] + p[2] * n[2];
    if (std::isnan(d)) continue;
    fp.depth_min = std::min(fp.depth_min, d);
    fp.depth_max = std::max(fp.depth_max, d);
  }
  if (!std::isfinite(fp.depth_min) || !std::isfinite(fp.depth_max) || !(fp.depth_max - fp.depth_min > 1e-12))
    return std::nullopt;
  double area2 = 0.0;
  for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
    const std::uint32_t ia = mesh.indices[t], ib = mesh.indices[t + 1], ic = mesh.indices[t + 2];
    if (ia >= nv || ib >= nv || ic >= nv) continue;
    const Vec3d a = at(mesh, ia), b = at(mesh, ib), c = at(mesh, ic);
    const Vec3d nn = cross(sub(b, a), sub(c, a));
    const double len = norm(nn);
    if (!(len >= 1e-12)) continue;
    // 0.985 is the cosine of about 10 degrees, so slightly tilted caps still count; the absolute
    // value accepts both ends.
    if (!(std::fabs(dot(nn, n)) / len >= 0.985)) continue;
    Contour tri{{dot(a, u), dot(a, v)}, {dot(b, u), dot(b, v)}, {dot(c, u), dot(c, v)}};
    tri = bool2d::ensure_ccw(tri);
    area2 += std::fabs(bool2d::signed_area(tri));
    fp.triangles.push_back(std::move(tri));
  }
  if (fp.triangles.empty()) return std::nullopt;
  // The two caps cover the same outline, so their summed area is twice the footprint's.
  const double area = area2 / 2;
  if (!(area > 1e-12)) return std::nullopt;
  const double volume = std::fabs(mesh_check::signed_volume(mesh));
  const double expected = (fp.depth_max - fp.depth_min) * area;
  // Depth times area has to match the volume, as it does for a prism. A pyramid of base 1 and
  // height 1 has one cap, so it expects 0.5 against a volume of 0.333 and is refused.
  if (std::fabs(expected - volume) > 0.05 * std::max(expected, volume)) return std::nullopt;
  return fp;
}

namespace snap {

// Inserts into each edge the neighbouring contours' vertices that lie on it within tol, so that
// touching contours share the same points along a common edge. Candidates come from the snapshot,
// so a point inserted into one contour does not become a candidate for the next.
void close_t_junctions(std::vector<Contour>& contours, double tol) {
  const std::vector<Contour> snapshot = contours;
  std::vector<std::array<double, 4>> boxes;
  boxes.reserve(snapshot.size());
  for (const Contour& c : snapshot) boxes.push_back(contour_box(c, tol));
  const auto neighbours = overlap_lists<2>(boxes);
  struct Hit {
    double t;
    Point2 p;
  };
  std::vector<Point2> cands;
  std::vector<Hit> hits;
  for (std::size_t i = 0; i < contours.size(); ++i) {
    cands.clear();
    for (std::size_t j : neighbours[i])
      for (const Point2& p : snapshot[j]) cands.push_back(p);
    if (cands.empty()) continue;
    const Contour& src = snapshot[i];
    Contour out;
    out.reserve(src.size());
    for (std::size_t k = 0; k < src.size(); ++k) {
      const Point2 a = src[k], b = src[(k + 1) % src.size()];
      out.push_back(a);
      const double ex = b.x - a.x, ey = b.y - a.y;
      const double len2 = ex * ex + ey * ey;
      if (len2 == 0.0) continue;
      hits.clear();
      for (const Point2& c : cands) {
        if (!(dist(c, a) > tol) || !(dist(c, b) > tol)) continue;
        const double t = ((c.x - a.x) * ex + (c.y - a.y) * ey) / len2;
        if (!(t > 0.0 && t < 1.0)) continue;
        if (!(dist(c, Point2{a.x + t * ex, a.y + t * ey}) <= tol)) continue;
        hits.push_back({t, c});
      }
      // Insertion has to follow the edge's direction: on (0, 0) to (4, 0), hits at x = 3 and x = 1
      // are added as 1, then 3.
      std::stable_sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) { return x.t < y.t; });
      for (std::size_t h = 0; h < hits.size(); ++h) {
        // Triangles that share a vertex each supply it, so equal neighbours in the sorted list are
        // added once.
        if (h > 0 && hits[h].p.x == hits[h - 1].p.x && hits[h].p.y == hits[h - 1].p.y) continue;
        out.push_back(hits[h].p);
      }
    }
    contours[i] = std::move(out);
  }
}

// Moves each point onto an earlier contour: to the nearest vertex within tol or, without one, to
// the nearest edge point within tol. Contour 0 stays fixed, and each later contour follows ones
// that are already settled, so two contours cannot swap places by snapping to each other.
void snap_vertices(std::vector<Contour>& contours, double tol) {
  if (contours.size() < 2) return;
  // A point moves at most tol and only once, so contours that can meet now met within 2 tol on entry.
  std::vector<std::array<double, 4>> boxes;
  boxes.reserve(contours.size());
  for (const Contour& c : contours) boxes.push_back(contour_box(c, 2 * tol));
  const auto neighbours = overlap_lists<2>(boxes);
  for (std::size_t i = 1; i < contours.size(); ++i) {
    const auto& near = neighbours[i];
    const auto end = std::lower_bound(near.begin(), near.end(), i);
    if (near.begin() == end) continue;
    for (Point2& p : contours[i]) {
      std::optional<Point2> best;
      double best_d = 0.0;
      for (auto it = near.begin(); it != end; ++it)
        for (const Point2& q : contours[*it]) {
          const double d = dist(p, q);
          if (d <= tol && (!best || d < best_d)) {
            best = q;
            best_d = d;
          }
        }
      // A vertex wins even where an edge is nearer, since a shared vertex needs no extra point on
      // the neighbour's edge.
      if (!best) {
        for (auto it = near.begin(); it != end; ++it) {
          const Contour& c = contours[*it];
          for (std::size_t k = 0; k < c.size(); ++k) {
            const Point2 a = c[k], b = c[(k + 1) % c.size()];
            const double ex = b.x - a.x, ey = b.y - a.y;
            const double len2 = ex * ex + ey * ey;
            if (!(len2 > 0.0)) continue;
            const double t = std::clamp(((p.x - a.x) * ex + (p.y - a.y) * ey) / len2, 0.0, 1.0);
            const Point2 f{a.x + t * ex, a.y + t * ey};
            const double d = dist(p, f);
            if (d <= tol && (!best || d < best_d)) {
              best = f;
              best_d = d;
            }
          }
        }
      }
      if (best && (best->x != p.x || best->y != p.y)) p = *best;
    }
  }
}

}  // namespace snap

namespace union3d {

// Unites the members' extended meshes in 3D and subtracts the result in one step. It does not need
// the parallel axes or prism shapes that build_coaxial_prisms asks for, so it serves as the
// fallback. A false return tells the caller to leave the members unmarked.
bool subtract(Mesh& host, const std::vector<UnionCand>& cands, const std::vector<std::size_t>& members,
              csg::ClippingProcessor& processor) {
  std::vector<Mesh> extended;
  extended.reserve(members.size());
  for (std::size_t m : members)
    extended.push_back(synthesis::extend_opening_mesh_through_host(cands[m].mesh, host, cands[m].axis));
  Mesh u = closed_union(extended, true);
  if (u.indices.empty()) {
    // A second attempt without the mutual weld, unless the first one ran out of exact work.
    if (kernel::budget::tripped()) return false;
    u = closed_union(extended, false);
    if (u.indices.empty()) return false;
  }
  extended.clear();
  csg::SubtractOutcome result = processor.subtract_single(host, u, true);
  if (result.is_rejected()) return false;
  // An outcome other than Cut with the host's own triangle count is taken as nothing removed, so
  // the members are not reported as cut.
  if (result.kind != csg::SubtractOutcome::Kind::Cut && result.mesh.triangle_count() == host.triangle_count())
    return false;
  return admission::accept_cut(host, std::move(result.mesh), std::numeric_limits<double>::infinity());
}

}  // namespace union3d

// Rebuilds the group as prisms stacked along a common axis. Each member is reduced to a footprint,
// the sorted cap depths divide the axis into slabs, and in each slab the footprints that span it
// are united in 2D and extruded. Members reaching from 0 to 0.5 and from 0 to 0.25 give
// breakpoints 0, 0.25 and 0.5: the first slab holds both, the second only the deeper one. One
// member that does not fit ends the whole attempt with no value.
std::optional<CoaxialPrisms> build_coaxial_prisms(const Mesh& host, const std::vector<UnionCand>& cands,
                                                  const std::vector<std::size_t>& members) {
  if (members.empty()) return std::nullopt;
  const Vec3d first = cands[members.front()].axis;
  for (std::size_t m : members)
    if (!(std::fabs(dot(cands[m].axis, first)) >= kParallel)) return std::nullopt;
  const auto frame = ortho_frame(first);
  if (!frame) return std::nullopt;
  const Vec3d origin = cands[members.front()].mesh.origin;
  std::vector<Footprint> footprints;
  std::vector<double> volumes;
  for (std::size_t m : members) {
    // The prisms are built in the first member's coordinates; members placed elsewhere cannot share them.
    if (cands[m].mesh.origin != origin) return std::nullopt;
    const Mesh ext = synthesis::extend_opening_mesh_through_host(cands[m].mesh, host, frame->n);
    auto fp = cutter_footprint(ext, frame->u, frame->v, frame->n);
    if (!fp) return std::nullopt;
    footprints.push_back(std::move(*fp));
    volumes.push_back(abs_volume_about_mid(ext));
  }
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  std::vector<double> depths;
  for (const Footprint& f : footprints) {
    if (!std::isnan(f.depth_min)) lo = std::min(lo, f.depth_min);
    if (!std::isnan(f.depth_max)) hi = std::max(hi, f.depth_max);
    depths.push_back(f.depth_min);
    depths.push_back(f.depth_max);
  }
  if (!(std::isfinite(lo) && std::isfinite(hi) && hi - lo > 1e-12)) return std::nullopt;
  std::stable_sort(depths.begin(), depths.end(), [](double a, double b) { return total_key(a) < total_key(b); });
  std::vector<double> breaks;
  // Depths with the same grid index merge into the first of them, so caps that differ only by
  // rounding do not make a sliver slab.
  for (double d : depths)
    if (breaks.empty() || grid_index(d) != grid_index(breaks.back())) breaks.push_back(d);
  if (breaks.size() < 2 || breaks.size() > kMaxBreakpoints) return std::nullopt;
  // Different grid indices can still lie less than one step apart, when two depths fall just
  // either side of a cell boundary.
  for (std::size_t k = 0; k + 1 < breaks.size(); ++k)
    if (breaks[k + 1] - breaks[k] < kGrid) return std::nullopt;

  const Matrix4 to_model = Matrix4::from_columns({frame->u[0], frame->u[1], frame->u[2]},
                                                 {frame->v[0], frame->v[1], frame->v[2]},
                                                 {frame->n[0], frame->n[1], frame->n[2]}, {0, 0, 0});
  CoaxialPrisms out;
  out.breakpoints = breaks.size();
  std::vector<bool> used(members.size(), false);
  for (std::size_t k = 0; k + 1 < breaks.size(); ++k) {
    const double lo_k = breaks[k], hi_k = breaks[k + 1];
    const double t = hi_k - lo_k;
    if (!(t > 1e-12)) continue;
    const std::int64_t glo = grid_index(lo_k), ghi = grid_index(hi_k);
    std::vector<Contour> contours;
    for (std::size_t f = 0; f < footprints.size(); ++f) {
      // Compared by grid index, since a breakpoint may be another member's depth from the same
      // cell and differ slightly from this one's.
      if (grid_index(footprints[f].depth_min) > glo || grid_index(footprints[f].depth_max) < ghi) continue;
      used[f] = true;
      contours.insert(contours.end(), footprints[f].triangles.begin(), footprints[f].triangles.end());
    }
    if (contours.empty()) continue;
    // Snapping comes first because it moves points; a T-junction closed before that could open
    // again.
    if (contours.size() > 1) snap::snap_vertices(contours, kGrid);
    snap::close_t_junctions(contours, kGrid);
    for (const Profile2D& profile : bool2d::union_contours_to_shapes(contours)) {
      if (profile.outer.size() < 3 || !(std::fabs(bool2d::signed_area(profile.outer)) > 1e-10)) return std::nullopt;
      // Built in frame coordinates and placed at the slab's lower depth; to_model then turns u, v
      // and n into model directions.
      auto prism = extrusion::extrude_profile_watertight(profile, t, Matrix4::translation({0, 0, lo_k}));
      if (!prism) return std::nullopt;
      extrusion_generic::apply_transform_generic(*prism, to_model);
      prism->origin = origin;
      if (!mesh_check::directed_closed_exact(*prism)) return std::nullopt;
      out.prisms.push_back(std::move(*prism));
    }
  }
  if (out.prisms.empty()) return std::nullopt;
  double sum = 0.0;
  for (std::size_t f = 0; f < members.size(); ++f)
    if (used[f]) {
      // These are positions in members, not in cands or cutters. A member whose two depths share
      // one grid index spans no slab and stays out.
      out.used.push_back(f);
      sum += volumes[f];
    }
  // An overlap counts once for each member, so the sum is no less than the volume of the union:
  // two cutters of 0.5 allow 1.02 even where they overlap.
  out.removal_bound = kRemovalFactor * sum;
  return out;
}

// Joins candidates whose boxes meet, directly or through others: with pairs 0-2 and 2-3 among four
// candidates, the groups are {0, 2, 3} and {1}. Members ascend within a group, and groups are
// ordered by their first member. A candidate that meets no other forms a group of one.
std::vector<std::vector<std::size_t>> group_candidates(const std::vector<UnionCand>& cands) {
  std::vector<std::array<double, 6>> boxes;
  boxes.reserve(cands.size());
  for (const UnionCand& c : cands)
    boxes.push_back({c.box_min[0], c.box_min[1], c.box_min[2], c.box_max[0], c.box_max[1], c.box_max[2]});
  const auto neighbours = overlap_lists<3>(boxes);
  // Each component's root is its smallest member whatever order the pairs are joined in.
  std::vector<std::size_t> parent(cands.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  const auto find = [&](std::size_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  for (std::size_t a = 0; a < cands.size(); ++a)
    for (std::size_t b : neighbours[a]) {
      if (b <= a) continue;
      const std::size_t ra = find(a), rb = find(b);
      if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
    }
  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::size_t> group_of(cands.size(), SIZE_MAX);
  for (std::size_t i = 0; i < cands.size(); ++i) {
    const std::size_t r = find(i);
    if (group_of[r] == SIZE_MAX) {
      group_of[r] = groups.size();
      groups.emplace_back();
    }
    groups[group_of[r]].push_back(i);
  }
  return groups;
}

namespace {

// The group as prisms, subtracted in one step and admitted against the members' volume.
bool cut_with_prisms(Mesh& host, const CoaxialPrisms& built, csg::ClippingProcessor& processor) {
  csg::SubtractOutcome outcome;
  // Two breakpoints mean one slab, whose prisms are the separate shapes of one 2D union and can be
  // passed on as they are. With more slabs, prisms can touch at shared depths, so they are united
  // in 3D before the cut.
  if (built.breakpoints == 2) {
    std::vector<const Mesh*> ptrs;
    for (const Mesh& p : built.prisms) ptrs.push_back(&p);
    outcome = processor.subtract_mesh_many_inner(host, ptrs, false);
  } else {
    Mesh u = closed_union(built.prisms, true);
    if (u.indices.empty()) return false;
    outcome = processor.subtract_single(host, u, true);
  }
  auto kept = sweep::mesh_to_keep(std::move(outcome), host);
  if (!kept) return false;
  return admission::accept_cut(host, std::move(*kept), built.removal_bound);
}

}  // namespace

// Collects the usable cutters as candidates, groups them, and for each group of two or more tries
// the prisms first and then the 3D union. A group that fails both ways keeps its consumed flags
// clear, so the caller can still tell which cutters remain.
void prepass(unsigned quality_level, Mesh& host, const std::vector<CutterKind>& cutters, std::vector<bool>& consumed,
             bool& host_changed, csg::ClippingProcessor& processor, bool on) {
  if (!on || cutters.size() < 2) return;
  if (consumed.size() < cutters.size()) consumed.resize(cutters.size(), false);
  Vec3f hlo{0, 0, 0}, hhi{0, 0, 0};
  if (!host.positions.empty()) std::tie(hlo, hhi) = host.bounds();
  const double min_volume = quality_level >= 3 ? 1e-9 : 0.0001;
  std::vector<UnionCand> cands;
  for (std::size_t i = 0; i < cutters.size(); ++i) {
    if (i < consumed.size() && consumed[i]) continue;
    const CutterKind& c = cutters[i];
    const Mesh* mesh = c.kind() == CutterKind::Kind::AxisBox ? nullptr : c.mesh();
    if (mesh == nullptr || mesh->positions.empty() || mesh->vertex_count() < 3) continue;
    bool finite = true;
    for (float x : mesh->positions) finite = finite && std::isfinite(x);
    if (!finite) continue;
    const auto [clo, chi] = mesh->bounds();
    bool apart = false;
    for (std::size_t a = 0; a < 3; ++a) apart = apart || hlo[a] > chi[a] || clo[a] > hhi[a];
    if (apart) continue;
    double volume = 1.0;
    for (std::size_t a = 0; a < 3; ++a) volume *= static_cast<double>(chi[a] - clo[a]);
    // Tests the box, not the mesh: 0.1 x 0.1 x 0.005 is 0.00005, skipped below quality level 3 and
    // kept from 3 up. A flat cutter has 0 and is skipped at any level.
    if (min_volume > volume) continue;
    Vec3d axis;
    const auto stated = stated_direction(c);
    if (stated && norm(*stated) > 1e-12) {
      axis = *stated;
    } else {
      const float ex = std::fabs(chi[0] - clo[0]), ey = std::fabs(chi[1] - clo[1]), ez = std::fabs(chi[2] - clo[2]);
      // Without a stated direction the thinnest side of the box is taken: 1 x 0.2 x 2.1 gives the
      // y axis.
      axis = (ez < ex && ez < ey) ? Vec3d{0, 0, 1} : (ey < ex ? Vec3d{0, 1, 0} : Vec3d{1, 0, 0});
    }
    axis = scale(axis, 1.0 / norm(axis));
    // A direction whose length overflows to infinity scales to zero, which the 0.5 test catches.
    if (!std::isfinite(axis[0]) || !std::isfinite(axis[1]) || !std::isfinite(axis[2]) || !(norm(axis) >= 0.5)) continue;
    // Extended here only to measure the box. The candidate keeps the plain mesh, since each group
    // extends it again through the host as it then stands.
    const Mesh ext = synthesis::extend_opening_mesh_through_host(*mesh, host, axis);
    Vec3d blo{0, 0, 0}, bhi{0, 0, 0};
    if (!ext.positions.empty()) std::tie(blo, bhi) = bounds64(ext);
    for (std::size_t a = 0; a < 3; ++a) {
      blo[a] -= kBoxGrowth;
      bhi[a] += kBoxGrowth;
    }
    cands.push_back({*mesh, i, axis, blo, bhi});
  }
  if (cands.size() < 2) return;
  for (const auto& members : group_candidates(cands)) {
    if (members.size() < 2) continue;
    if (auto built = build_coaxial_prisms(host, cands, members); built && cut_with_prisms(host, *built, processor)) {
      // Only members that entered a slab are marked, and used holds positions in members, hence
      // the double lookup.
      for (std::size_t u : built->used) consumed[cands[members[u]].cutter] = true;
      host_changed = true;
      continue;
    }
    if (union3d::subtract(host, cands, members, processor)) {
      for (std::size_t m : members) consumed[cands[m].cutter] = true;
      host_changed = true;
    }
  }
}

// Takes only the quality level from the execution and leaves the on/off argument to its declared
// default.
void coaxial_union_prepass(const program::openings::Execution& execution, Mesh& host,
                           const std::vector<CutterKind>& cutters, std::vector<bool>& consumed, bool& host_changed,
                           csg::ClippingProcessor& processor) {
  prepass(execution.quality().level(), host, cutters, consumed, host_changed, processor);
}

}  // namespace korvo::geometry::router::voids::coaxial_union
