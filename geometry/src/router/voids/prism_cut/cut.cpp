/*
 * Cuts one prism out of host triangles and closes the opening with new surface. Each triangle is
 * intersected with the planes of the prism's faces, which yields seams across it and split points
 * on its edges; from these it is divided into kept and removed pieces. Neighbouring triangles are
 * then made to agree on their shared edges, and the walls and caps are built last, because they
 * need the seams gathered from all triangles. Two entry points share this work: one returns the
 * whole host rebuilt, the other only the changes to a listed part. Both check volumes before they
 * return a result.
 */
#include "router/voids/prism_cut/cut.hpp"

#include <algorithm>
#include <cmath>
#include <bit>
#include <optional>

#include "router/voids/prism_cut/caps.hpp"
#include "router/voids/prism_cut/checks.hpp"
#include "router/voids/prism_cut/decompose.hpp"
#include "router/voids/prism_cut/extension.hpp"
#include "router/voids/prism_cut/face.hpp"
#include "router/voids/prism_cut/plane2.hpp"

namespace korvo::geometry::router::voids::prism_cut::cut {

namespace {

// The points x with n.dot(x) == d.
struct Plane {
  Vector3 n{};
  double d = 0.0;
};

// Rounding may keep t = 1 from giving back x2 exactly, so callers use the end point itself there.
Vector3 along(const Vector3& x1, const Vector3& x2, double t) { return x1 + (x2 - x1) * t; }

// The part of segment X1X2 on side face (r, j), or nothing.
bool side_seam(const frame::PrismFrame& f, const frame::Face& face, const Vector3& x1, const Vector3& x2, double len,
               Vector3& a, Vector3& b) {
  // Clips the parameter range [0, 1] of X1X2 first to the edge's length, then to the height
  // between the two levels. With len = 4 and x running from -2 to 6, pa = 2/8 and pb = 6/8, so the
  // middle half remains.
  const double z_lo = f.levels[face.ring], z_hi = f.levels[face.ring + 1];
  const Point2 c1 = face::face_coords(f, face, x1), c2 = face::face_coords(f, face, x2);
  double lo, hi;
  if (std::fabs(c2.x - c1.x) < 1e-15) {
    if (c1.x < 0.0 || c1.x > len) {
      // A segment of constant x outside the edge gets a reversed range, which the height step
      // below can only narrow further, so it ends in a refusal.
      lo = 1.0;
      hi = 0.0;
    } else {
      lo = 0.0;
      hi = 1.0;
    }
  } else {
    const double pa = (0.0 - c1.x) / (c2.x - c1.x);
    const double pb = (len - c1.x) / (c2.x - c1.x);
    lo = std::max(std::min(pa, pb), 0.0);
    hi = std::min(std::max(pa, pb), 1.0);
  }
  if (std::fabs(c2.y - c1.y) < 1e-15) {
    if (c1.y < z_lo || c1.y > z_hi || hi - lo <= 1e-12) return false;
  } else {
    const double pa = (z_lo - c1.y) / (c2.y - c1.y);
    const double pb = (z_hi - c1.y) / (c2.y - c1.y);
    lo = std::max(lo, std::min(pa, pb));
    hi = std::min(hi, std::max(pa, pb));
    // Refuses empty and point-like ranges, and NaN as well.
    if (!(hi - lo > 1e-12)) return false;
  }
  // Unclipped ends keep their exact bits, so the seam still ends on the very point found on the
  // triangle's edge.
  a = lo == 0.0 ? x1 : along(x1, x2, lo);
  b = hi == 1.0 ? x2 : along(x1, x2, hi);
  return true;
}

// The parts of segment X1X2 in the cap region of level i.
void cap_seams(const frame::PrismFrame& f, std::uint32_t face_index, std::size_t level, const Vector3& x1,
               const Vector3& x2, std::vector<decompose::TriSeam>& out) {
  // Cuts the segment at each ring crossing. Between two neighbouring parameters it cannot change
  // sides, so the midpoint can speak for the whole stretch.
  std::vector<double> ts{0.0, 1.0};
  const Point2 o = f.project(x1);
  const Point2 d = f.project(x2) - o;
  auto scan = [&](const frame::Ring& ring) {
    for (std::size_t k = 0; k < ring.size(); ++k) {
      const Point2 g = ring[k];
      const Point2 e = ring[(k + 1) % ring.size()] - g;
      const double den = d.x * e.y - d.y * e.x;
      if (std::fabs(den) < 1e-18) continue;
      const Point2 w = g - o;
      const double ta = (w.x * e.y - w.y * e.x) / den;
      const double tb = (w.x * d.y - w.y * d.x) / den;
      constexpr double lo = -1e-12, hi = 1.000000000001;
      if (ta >= lo && ta <= hi && tb >= lo && tb <= hi) ts.push_back(std::clamp(ta, 0.0, 1.0));
    }
  };
  if (level >= 1 && level - 1 < f.rings.size()) scan(f.rings[level - 1]);
  if (level < f.rings.size()) scan(f.rings[level]);
  // A total order keeps the sort well defined for any values, and puts -0.0 before 0.0.
  std::stable_sort(ts.begin(), ts.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  std::vector<double> kept;
  for (double t : ts) {
    // A crossing at a ring vertex is found on both edges that meet there; only the first of such
    // close values stays.
    if (!kept.empty() && std::fabs(t - kept.back()) <= 1e-12) continue;
    kept.push_back(t);
  }
  // For one ring spanning x from 0 to 4 and a segment from x = -1 to 7, the parameters are 0,
  // 0.125, 0.625 and 1. The midpoints lie at x = -0.5, 2 and 5.5, so only the middle stretch
  // becomes a seam.
  for (std::size_t k = 0; k + 1 < kept.size(); ++k) {
    const double t0 = kept[k], t1 = kept[k + 1];
    if (!(t1 - t0 >= 1e-12)) continue;
    const Point2 mid = o + d * (t0 + t1) * 0.5;
    if (!frame::cap_xor(f.rings, level, mid.x, mid.y)) continue;
    out.push_back({face_index, t0 == 0.0 ? x1 : along(x1, x2, t0), t1 == 1.0 ? x2 : along(x1, x2, t1)});
  }
}

}  // namespace

namespace {

// What the cut does to one host triangle of the part: removed whole, or re-triangulated from its
// seams and edge splits into kept and removed pieces.
struct Record {
  // Index into the part, not necessarily into the host.
  std::uint32_t at = 0;
  bool removed_whole = false;
  // The seams and splits stay after the first triangulation because match_edge_splits may run it
  // again with more splits. splits[k] belongs to the edge from p[k] to the next corner.
  std::vector<decompose::TriSeam> seams;
  std::array<std::vector<Vector3>, 3> splits;
  std::vector<ptri::PTri> kept;
  std::vector<ptri::PTri> removed;
};

using EdgeKey = std::array<std::uint64_t, 6>;

// The host edge from a to b, the same key from either side.
EdgeKey edge_key(const Vector3& a, const Vector3& b) {
  // Compares exact bits, without tolerance: two triangles share an edge only if its corners are
  // identical.
  const auto ka = bits_of(a), kb = bits_of(b);
  const auto& lo = ka <= kb ? ka : kb;
  const auto& hi = ka <= kb ? kb : ka;
  return {lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]};
}

double distance_to_segment(const Vector3& p, const Vector3& a, const Vector3& b) {
  const Vector3 d = b - a;
  const double l2 = d.norm_squared();
  // Clamping measures to the nearer end beyond the segment; a segment without length counts as its
  // point a.
  const double t = l2 > 0.0 ? std::clamp((p - a).dot(d) / l2, 0.0, 1.0) : 0.0;
  return (a + d * t - p).norm();
}

// The vertices that the pieces of a re-triangulated triangle put on its outline, other than its
// corners, each given to the nearest of the three edges (P0P1, P1P2, P2P0). The outline is where
// piece edges are used once: inside, every piece edge meets its twin.
std::array<std::vector<Vector3>, 3> outline_points(const ptri::PTri& t, const Record& r) {
  std::array<std::vector<Vector3>, 3> out;
  std::vector<EdgeKey> directed;
  // Unlike edge_key this keeps the direction, because two pieces wound alike run along their
  // common edge in opposite directions.
  auto key = [](const Vector3& a, const Vector3& b) {
    const auto ka = bits_of(a), kb = bits_of(b);
    return EdgeKey{ka[0], ka[1], ka[2], kb[0], kb[1], kb[2]};
  };
  for (const auto* list : {&r.kept, &r.removed}) {
    for (const ptri::PTri& piece : *list) {
      for (int k = 0; k < 3; ++k) directed.push_back(key(piece.p[k], piece.p[(k + 1) % 3]));
    }
  }
  // The twin lookup is a binary search and needs this order.
  std::sort(directed.begin(), directed.end());
  std::vector<std::array<std::uint64_t, 3>> seen;
  for (const EdgeKey& e : directed) {
    const EdgeKey twin{e[3], e[4], e[5], e[0], e[1], e[2]};
    if (std::binary_search(directed.begin(), directed.end(), twin)) continue;
    for (int end = 0; end < 2; ++end) {
      const std::array<std::uint64_t, 3> b{e[3 * end], e[3 * end + 1], e[3 * end + 2]};
      if (b == bits_of(t.p[0]) || b == bits_of(t.p[1]) || b == bits_of(t.p[2])) continue;
      seen.push_back(b);
    }
  }
  // An outline vertex normally ends one border edge and starts the next, so it turns up twice.
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  for (const auto& b : seen) {
    // The key words are the coordinates' own bits, so the point comes back exactly.
    const Vector3 p{std::bit_cast<double>(b[0]), std::bit_cast<double>(b[1]), std::bit_cast<double>(b[2])};
    int best = 0;
    double best_d = INFINITY;
    for (int k = 0; k < 3; ++k) {
      const double d = distance_to_segment(p, t.p[k], t.p[(k + 1) % 3]);
      if (d < best_d) {
        best_d = d;
        best = k;
      }
    }
    out[best].push_back(p);
  }
  return out;
}

// Whether a triangle has a plane to re-triangulate in (decompose_tri keeps the others whole).
bool has_plane(const ptri::PTri& t) {
  const Vector3 d1 = t.p[1] - t.p[0];
  const double l1 = d1.norm(), lc = d1.cross(t.p[2] - t.p[0]).norm();
  return std::isfinite(l1) && l1 >= 1e-12 && std::isfinite(lc) && lc >= 1e-12;
}

// Each triangle is re-triangulated on its own, so a point that one triangle puts on an edge (a
// seam end merged onto it, a crossing that only one side counts inside a face) may be missing
// from the triangle across that edge: a T-junction that opens the host. Every such point is
// added to the other triangle's splits of that edge and that triangle re-triangulated (a triangle
// the prism left alone is split and all its pieces kept), until both sides of every edge agree.
// False when they still disagree after a few rounds. A cut whose edges already agree is left as
// it is.
bool match_edge_splits(std::span<const ptri::PTri* const> part, const frame::PrismFrame& f,
                       std::span<const frame::Face> faces, std::vector<Record>& records) {
  constexpr int kRounds = 4;
  std::vector<std::array<std::vector<Vector3>, 3>> outline;
  outline.reserve(records.size());
  for (const Record& r : records) {
    // A triangle removed whole has no pieces and puts no points on its edges.
    outline.push_back(r.removed_whole ? std::array<std::vector<Vector3>, 3>{} : outline_points(*part[r.at], r));
  }
  std::vector<std::int64_t> record_of(part.size(), -1);
  for (std::size_t i = 0; i < records.size(); ++i) record_of[records[i].at] = static_cast<std::int64_t>(i);
  // Receives the seams of repeated triangulations. The walls are built from the lists that
  // cut_part filled in its first pass, which are not passed in here.
  std::vector<std::vector<face::Seam>> scratch(faces.size());
  for (int round = 0; round < kRounds; ++round) {
    // The outline points of every re-triangulated triangle, by host edge.
    WordsMap<6, std::uint32_t> edge_slot;
    std::vector<std::vector<std::pair<std::uint32_t, Vector3>>> on_edge;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const ptri::PTri& t = *part[records[i].at];
      for (int k = 0; k < 3; ++k) {
        if (outline[i][k].empty()) continue;
        auto [slot, fresh] = edge_slot.try_emplace(edge_key(t.p[k], t.p[(k + 1) % 3]),
                                                   static_cast<std::uint32_t>(on_edge.size()));
        if (fresh) on_edge.emplace_back();
        for (const Vector3& p : outline[i][k]) on_edge[*slot].emplace_back(records[i].at, p);
      }
    }
    if (on_edge.empty()) return true;
    // Triangles missing a point that the other side of one of their edges has.
    std::vector<std::pair<std::uint32_t, std::array<std::vector<Vector3>, 3>>> missing;
    for (std::uint32_t at = 0; at < part.size(); ++at) {
      const std::int64_t ri = record_of[at];
      // A triangle removed whole leaves nothing in the host, so it needs no matching points.
      // Triangles without a record are still checked.
      if (ri >= 0 && records[ri].removed_whole) continue;
      const ptri::PTri& t = *part[at];
      if (!has_plane(t)) continue;
      double mag = 0.0;
      for (const Vector3& p : t.p) mag = std::max({mag, std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
      // The tolerance follows the size of the coordinates: with a largest coordinate of 99 it is
      // 4e-9 * 100 = 4e-7.
      const double same = 4e-9 * (1.0 + mag);
      std::array<std::vector<Vector3>, 3> add;
      bool any = false;
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t* slot = edge_slot.find(edge_key(t.p[k], t.p[(k + 1) % 3]));
        if (slot == nullptr) continue;
        for (const auto& [from, p] : on_edge[*slot]) {
          if (from == at) continue;
          auto near = [&](const Vector3& q) { return (q - p).norm() <= same; };
          if (ri >= 0 && std::any_of(outline[ri][k].begin(), outline[ri][k].end(), near)) continue;
          // Several neighbours may offer the same point, and it must be added only once.
          if (std::any_of(add[k].begin(), add[k].end(), near)) continue;
          add[k].push_back(p);
          any = true;
        }
      }
      // Changes are collected first and applied after the scan, so all triangles of a round are
      // compared against the same state.
      if (any) missing.emplace_back(at, std::move(add));
    }
    if (missing.empty()) return true;
    for (auto& [at, add] : missing) {
      std::int64_t ri = record_of[at];
      const bool fresh = ri < 0;
      if (fresh) {
        ri = static_cast<std::int64_t>(records.size());
        records.emplace_back().at = at;
        outline.emplace_back();
        record_of[at] = ri;
      }
      // Taken only now, since adding a record above may move the whole vector.
      Record& r = records[ri];
      // Splits accumulate over the rounds, while the pieces are thrown away and rebuilt from the
      // full set.
      for (int k = 0; k < 3; ++k) r.splits[k].insert(r.splits[k].end(), add[k].begin(), add[k].end());
      r.kept.clear();
      r.removed.clear();
      if (!decompose::decompose_tri(*part[at], r.seams, r.splits, f, faces, {r.kept, r.removed, scratch})) return false;
      // A triangle without seams lies wholly on one side of the prism, the outer one, since the
      // cut kept it: all its pieces stay.
      if (r.seams.empty()) {
        r.kept.insert(r.kept.end(), r.removed.begin(), r.removed.end());
        r.removed.clear();
      }
      outline[ri] = outline_points(*part[at], r);
    }
    // New records were added at the end. cut_prism walks the host and the replaced list side by
    // side and relies on ascending indices, so the order is restored here. The outlines must move
    // along with their records, and record_of is rebuilt because its indices have changed.
    if (records.size() > 1) {
      // Back into part order.
      std::vector<std::size_t> order(records.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return records[a].at < records[b].at; });
      std::vector<Record> sorted;
      std::vector<std::array<std::vector<Vector3>, 3>> sorted_outline;
      sorted.reserve(records.size());
      sorted_outline.reserve(records.size());
      for (std::size_t i : order) {
        sorted.push_back(std::move(records[i]));
        sorted_outline.push_back(std::move(outline[i]));
      }
      records = std::move(sorted);
      outline = std::move(sorted_outline);
      for (std::size_t i = 0; i < records.size(); ++i) record_of[records[i].at] = static_cast<std::int64_t>(i);
    }
  }
  // Agreement is established only at the start of a round, so changes made in the last round also
  // end here.
  return false;
}

}  // namespace

namespace {

// Cuts the prism out of the given triangles (in host order) and builds its walls and caps. The
// triangles that the prism leaves alone are not listed; `view` is the whole host.
std::expected<LocalCut, CutFailure> cut_part(std::span<const ptri::PTri* const> part, bool host_empty,
                                             const frame::PrismFrame& f, const extension::HostView& view,
                                             CutStats* stats) {
  // Ring r fills the space between levels r and r + 1, so two rings need three levels.
  if (f.levels.size() < 2 || f.rings.size() + 1 != f.levels.size()) return std::unexpected(CutFailure::Unbuildable);
  const std::vector<frame::Face> faces = frame::list_faces(f);
  // Face indices are passed to the crossing cache as 16-bit numbers.
  if (faces.size() > 65535) return std::unexpected(CutFailure::Unbuildable);
  std::vector<Plane> planes(faces.size());
  std::vector<double> edge_len(faces.size(), 0.0);
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const frame::Face& face = faces[i];
    if (face.is_cap()) {
      planes[i] = {f.w, f.levels[face.level]};
      continue;
    }
    const frame::Ring& ring = f.rings[face.ring];
    const Point2 p = ring[face.edge], q = ring[(face.edge + 1) % ring.size()];
    const double len = (q - p).norm();
    if (len < 1e-9) return std::unexpected(CutFailure::Unbuildable);
    // The same quarter turn as for the wall normals in caps.cpp, scaled to unit length so that d
    // is a distance.
    const Point2 m{(q.y - p.y) / len, -(q.x - p.x) / len};
    planes[i] = {f.u * m.x + f.v * m.y, m.dot(p)};
    edge_len[i] = len;
  }
  // Comes after the prism has been checked, so a malformed prism is reported as unbuildable even
  // for an empty host.
  if (host_empty) return std::unexpected(CutFailure::NothingCut);

  // Serves all triangles of this part but only this prism, since its entries are requested by face
  // index.
  face::CrossingCache cache;
  LocalCut out;
  std::vector<std::vector<face::Seam>> face_seams(faces.size());
  bool touched = false;
  CutStats local;

  std::vector<decompose::TriSeam> seams;
  std::array<std::vector<Vector3>, 3> splits;
  std::vector<Record> records;
  const std::size_t last = f.levels.size() - 1;
  for (std::size_t at = 0; at < part.size(); ++at) {
    const ptri::PTri& t = *part[at];
    double h[3];
    for (int k = 0; k < 3; ++k) h[k] = f.w.dot(t.p[k]);
    // Strict comparisons: a triangle that only touches the prism's height range or its box is
    // still examined.
    if (f.levels[0] > std::fmax(std::fmax(h[0], h[1]), h[2]) || std::fmin(std::fmin(h[0], h[1]), h[2]) > f.levels[last]) {
      continue;
    }
    Point2 lo{INFINITY, INFINITY}, hi{-INFINITY, -INFINITY};
    for (const Vector3& p : t.p) {
      const Point2 q = f.project(p);
      lo = {std::fmin(lo.x, q.x), std::fmin(lo.y, q.y)};
      hi = {std::fmax(hi.x, q.x), std::fmax(hi.y, q.y)};
    }
    if (f.bbox_max.x < lo.x || f.bbox_max.y < lo.y || hi.x < f.bbox_min.x || hi.y < f.bbox_min.y) continue;
    ++local.examined;

    seams.clear();
    for (auto& s : splits) s.clear();
    for (std::size_t fi = 0; fi < faces.size(); ++fi) {
      const Plane& pl = planes[fi];
      bool above[3];
      // A corner exactly on the plane counts as below. Going round three corners the side changes
      // either not at all or twice, so there are two crossings or none. Distances 0, 2 and -1 give
      // false, true, false: edges 0 and 1 cross, the first at the corner on the plane.
      for (int k = 0; k < 3; ++k) above[k] = pl.d < pl.n.dot(t.p[k]);
      Vector3 x[2];
      int edge[2];
      int found = 0;
      for (int k = 0; k < 3; ++k) {
        if (above[k] == above[(k + 1) % 3]) continue;
        const Vector3 c = face::cached_crossing(cache, static_cast<std::uint16_t>(fi), pl.n, t.p[k], t.p[(k + 1) % 3], pl.d);
        if (found < 2) {
          x[found] = c;
          edge[found] = k;
        }
        ++found;
      }
      if (found != 2) continue;
      const frame::Face& face = faces[fi];
      if (!face.is_cap()) {
        const double z_lo = f.levels[face.ring], z_hi = f.levels[face.ring + 1];
        for (int k = 0; k < 2; ++k) {
          const Point2 c = face::face_coords(f, face, x[k]);
          // The plane extends beyond the face, so a crossing becomes a split only within the
          // face's own length and height.
          if (c.x >= 0.0 && c.x <= edge_len[fi] && c.y >= z_lo && c.y <= z_hi) splits[edge[k]].push_back(x[k]);
        }
        Vector3 a, b;
        if (side_seam(f, face, x[0], x[1], edge_len[fi], a, b)) seams.push_back({static_cast<std::uint32_t>(fi), a, b});
      } else {
        for (int k = 0; k < 2; ++k) {
          const Point2 c = f.project(x[k]);
          // A level counts only where exactly one of its neighbouring rings covers the point;
          // where both do, the opening runs straight through.
          if (frame::cap_xor(f.rings, face.level, c.x, c.y)) splits[edge[k]].push_back(x[k]);
        }
        cap_seams(f, static_cast<std::uint32_t>(fi), face.level, x[0], x[1], seams);
      }
    }

    // No face touches the triangle, so it lies wholly on one side and its centroid decides.
    // Outside the prism it gets no record and stays in the host as it is.
    if (seams.empty() && splits[0].empty() && splits[1].empty() && splits[2].empty()) {
      const Vector3 centroid = (t.p[0] + t.p[1] + t.p[2]) * (1.0 / 3.0);
      if (f.contains(centroid)) {
        Record& r = records.emplace_back();
        r.at = static_cast<std::uint32_t>(at);
        r.removed_whole = true;
        r.removed.push_back(t);
        touched = true;
        ++local.removed_whole;
      }
      continue;
    }
    ++local.retriangulated;
    Record& r = records.emplace_back();
    r.at = static_cast<std::uint32_t>(at);
    r.seams = seams;
    r.splits = splits;
    if (!decompose::decompose_tri(t, seams, splits, f, faces, {r.kept, r.removed, face_seams})) {
      return std::unexpected(CutFailure::Unbuildable);
    }
    touched = true;
  }
  // Filled in even when nothing was cut, but not when a triangulation above failed. Triangles
  // redone by match_edge_splits are not counted.
  if (stats != nullptr) *stats = local;
  if (!touched) return std::unexpected(CutFailure::NothingCut);
  // Must come before the pieces are copied out, since it can replace the pieces of a record and
  // add new records.
  if (!match_edge_splits(part, f, faces, records)) return std::unexpected(CutFailure::Unbuildable);
  for (const Record& r : records) {
    out.pieces.insert(out.pieces.end(), r.kept.begin(), r.kept.end());
    out.removed.insert(out.removed.end(), r.removed.begin(), r.removed.end());
    // Stores the running end in the shared piece list: records with 3, 0 and 2 kept pieces end at
    // 3, 3 and 5. A triangle removed whole thus has an empty range.
    out.replaced.push_back({r.at, static_cast<std::uint32_t>(out.pieces.size())});
  }

  std::vector<std::vector<Point2>> breakpoints;
  breakpoints.reserve(f.levels.size());
  for (std::size_t i = 0; i < f.levels.size(); ++i) breakpoints.push_back(caps::cap_plane_breakpoints(f, i));
  // Faces without seams are visited too, as one may lie entirely inside the host and need its full
  // surface.
  for (std::size_t fi = 0; fi < faces.size(); ++fi) {
    if (!caps::build_face_cap(f, faces[fi], face_seams[fi], breakpoints, view, out.caps)) {
      return std::unexpected(CutFailure::Unbuildable);
    }
  }
  return out;
}

// The replaced triangles of a part, in part order.
std::vector<ptri::PTri> replaced_triangles(std::span<const ptri::PTri* const> part, const LocalCut& cut) {
  std::vector<ptri::PTri> out;
  out.reserve(cut.replaced.size());
  for (const auto& r : cut.replaced) out.push_back(*part[r.at]);
  return out;
}

}  // namespace

// A view passed in must describe this same host, because its boxes set the reference point and
// tolerance of the volume check. Without one, boxes and view are built here, the boxes declared
// first so that they outlive the view.
std::expected<std::vector<ptri::PTri>, CutFailure> cut_prism(std::span<const ptri::PTri> host,
                                                             const frame::PrismFrame& f, CutStats* stats,
                                                             const extension::HostView* view) {
  std::vector<ptri::Aabb> own_boxes;
  std::optional<extension::HostView> own_view;
  if (view == nullptr) {
    own_boxes = ptri::boxes_of(host);
    view = &own_view.emplace(host, own_boxes);
  }
  const std::span<const ptri::Aabb> boxes = view->boxes();
  std::vector<const ptri::PTri*> part;
  part.reserve(host.size());
  for (const ptri::PTri& t : host) part.push_back(&t);
  auto cut = cut_part(part, host.empty(), f, *view, stats);
  if (!cut) return std::unexpected(cut.error());

  // The host in order with every replaced triangle swapped for its kept pieces.
  std::vector<ptri::PTri> kept;
  kept.reserve(host.size() + 16);
  std::size_t next = 0, from = 0;
  for (std::size_t i = 0; i < host.size(); ++i) {
    // Works in a single pass because the replaced entries ascend and their pieces lie one after
    // another; from marks where the next range starts.
    if (next < cut->replaced.size() && cut->replaced[next].at == i) {
      const std::uint32_t to = cut->replaced[next].pieces_end;
      kept.insert(kept.end(), cut->pieces.begin() + from, cut->pieces.begin() + to);
      from = to;
      ++next;
      continue;
    }
    kept.push_back(host[i]);
  }
  // Checked before the caps are added: they are new surface, not part of the host's triangles, and
  // would upset the balance of kept and removed.
  if (!checks::partition_consistent(host, kept, cut->removed, boxes)) return std::unexpected(CutFailure::Inconsistent);
  if (!checks::has_measurable_region(cut->removed, cut->caps)) return std::unexpected(CutFailure::NothingCut);
  kept.insert(kept.end(), cut->caps.begin(), cut->caps.end());
  return kept;
}

// The indices in the result refer to the part, and pieces, removed triangles and caps stay in
// separate lists. The view must cover the whole host, since the inside tests for the walls depend
// on it, and the measure must hold the whole host's box and its volume about the box's centre.
std::expected<LocalCut, CutFailure> cut_prism_part(std::span<const ptri::PTri* const> part,
                                                   const frame::PrismFrame& f, const extension::HostView& host,
                                                   const HostMeasure& measure, CutStats* stats) {
  auto cut = cut_part(part, host.size() == 0, f, host, stats);
  if (!cut) return std::unexpected(cut.error());
  // Only the replaced originals are weighed against their pieces, so the cost of the check follows
  // the size of the cut and not that of the host.
  const std::vector<ptri::PTri> before = replaced_triangles(part, *cut);
  if (!checks::partition_consistent_within(before, cut->pieces, cut->removed, measure.lo, measure.hi,
                                           measure.volume)) {
    return std::unexpected(CutFailure::Inconsistent);
  }
  if (!checks::has_measurable_region(cut->removed, cut->caps)) return std::unexpected(CutFailure::NothingCut);
  return std::move(*cut);
}

}  // namespace korvo::geometry::router::voids::prism_cut::cut
