/*
 * Turns one face of the prism into the triangles of the opening's new surface. The dispatcher at
 * the end sends a level face or a side face to its own builder, which describes the region by a
 * flat outline and its lifted corners, adds breakpoints, and leaves the triangulation to cap_cdt.
 * Seams show where the host surface crosses the face; without them a single inside test can settle
 * a whole wall or end cap. Breakpoints are held per level, so the wall faces and the level face
 * meeting there draw on the same points.
 */
#include "router/voids/prism_cut/caps.hpp"

#include <algorithm>
#include <cmath>

#include "router/voids/prism_cut/cap_cdt.hpp"

namespace korvo::geometry::router::voids::prism_cut::caps {

std::vector<Point2> cap_plane_breakpoints(const frame::PrismFrame& f, std::size_t level) {
  std::vector<Point2> out;
  const frame::Ring* below = level >= 1 && level - 1 < f.rings.size() ? &f.rings[level - 1] : nullptr;
  const frame::Ring* above = level < f.rings.size() ? &f.rings[level] : nullptr;
  if (below != nullptr) out.insert(out.end(), below->begin(), below->end());
  if (above != nullptr) out.insert(out.end(), above->begin(), above->end());
  // The lowest and highest levels touch only one ring, so there are no crossings to look for.
  if (below == nullptr || above == nullptr) return out;
  constexpr double lo = -1e-12, hi = 1.000000000001;
  for (std::size_t i = 0; i < below->size(); ++i) {
    const Point2 a = (*below)[i];
    const Point2 h = (*below)[(i + 1) % below->size()] - a;
    for (std::size_t j = 0; j < above->size(); ++j) {
      const Point2 g = (*above)[j];
      const Point2 e = (*above)[(j + 1) % above->size()] - g;
      // Solves a + h * fa = g + e * gb with cross products. For a = (0,0), h = (2,0), g = (1,-1),
      // e = (0,2): den = 4, fa = 2/4 and gb = 2/4, so the edges cross at (1,0).
      const double den = h.x * e.y - h.y * e.x;
      if (std::fabs(den) < 1e-18) continue;
      const Point2 w = g - a;
      double fa = (w.x * e.y - w.y * e.x) / den;
      const double gb = (w.x * h.y - w.y * h.x) / den;
      // The negated form also drops NaN parameters.
      if (!(fa >= lo && fa <= hi && gb >= lo && gb <= hi)) continue;
      fa = std::clamp(fa, 0.0, 1.0);
      if (fa >= 1e-9 && fa <= 0.999999999) out.push_back(a + h * fa);
    }
  }
  return out;
}

namespace {

bool side_cap(const frame::PrismFrame& f, const frame::Face& face, std::span<const face::Seam> seams,
              std::span<const std::vector<Point2>> breakpoints, const extension::HostView& host,
              std::vector<ptri::PTri>& caps) {
  const frame::Ring& ring = f.rings[face.ring];
  const Point2 p = ring[face.edge];
  const Point2 q = ring[(face.edge + 1) % ring.size()];
  const double len = (q - p).norm();
  // An edge this short gets no wall and still counts as success; dividing by its length below
  // would be meaningless.
  if (len < 1e-9) return true;
  const Point2 dir = (q - p) / len;
  const double z_lo = f.levels[face.ring], z_hi = f.levels[face.ring + 1];
  const Point2 outline2[4] = {{0.0, z_lo}, {len, z_lo}, {len, z_hi}, {0.0, z_hi}};
  auto wall = [&](double s, double z) { return f.lift(s == 0.0 ? p : p + dir * s, z); };
  const Vector3 outline3[4] = {wall(0.0, z_lo), wall(len, z_lo), wall(len, z_hi), wall(0.0, z_hi)};
  // The edge direction turned a quarter clockwise: (1,0) gives (0,-1). On a counter-clockwise ring
  // that points outwards, so the negated normal faces into the opening.
  const Point2 m{dir.y, -dir.x};
  const Vector3 normal = -(f.u * m.x + f.v * m.y);

  const double eps = (f.corner_mag() + 1.0) * 1e-6;
  std::vector<cap_cdt::ExtraPoint> extra;
  // A wall spans two levels, and a breakpoint list also holds points of the neighbouring ring and
  // of other edges. Only those on this edge are taken: dir has unit length, so the cross product
  // is the distance from the edge's line.
  for (const std::size_t lv : {std::size_t{face.ring}, std::size_t{face.ring} + 1}) {
    const double z = f.levels[lv];
    for (const Point2& b : breakpoints[lv]) {
      const Point2 d = b - p;
      const double s = d.dot(dir);
      if (s >= 0.0 && s <= len && std::fabs(d.x * dir.y - d.y * dir.x) <= eps) {
        extra.push_back({{s, z}, f.lift(p + dir * s, z)});
      }
    }
  }
  // With no seam the host surface does not divide the wall, so its centre, halfway between
  // opposite corners, speaks for all of it.
  if (seams.empty()) {
    if (!host.point_inside((outline3[0] + outline3[2]) * 0.5)) return true;
    if (extra.empty()) {
      ptri::PTri a, b;
      a.p = {outline3[0], outline3[2], outline3[1]};
      b.p = {outline3[0], outline3[3], outline3[2]};
      a.n.fill(normal);
      b.n.fill(normal);
      caps.push_back(a);
      caps.push_back(b);
      return true;
    }
  }
  return cap_cdt::cap_cdt(f, outline2, outline3, {}, seams, extra, normal, true, outline2, host, caps);
}

bool level_cap(const frame::PrismFrame& f, const frame::Face& face, std::span<const face::Seam> seams,
               std::span<const std::vector<Point2>> breakpoints, const extension::HostView& host,
               std::vector<ptri::PTri>& caps) {
  const std::size_t i = face.level;
  std::vector<std::vector<Point2>> holes;
  if (i >= 1 && i - 1 < f.rings.size()) holes.push_back(f.rings[i - 1]);
  if (i < f.rings.size()) holes.push_back(f.rings[i]);
  double minx = INFINITY, miny = INFINITY, maxx = -INFINITY, maxy = -INFINITY;
  for (const auto& r : holes) {
    for (const Point2& pt : r) {
      minx = std::fmin(minx, pt.x);
      miny = std::fmin(miny, pt.y);
      maxx = std::fmax(maxx, pt.x);
      maxy = std::fmax(maxy, pt.y);
    }
  }
  // The margin keeps the rectangle clear of the rings: a span of 9 gives (9 + 1) * 0.001 = 0.01,
  // and the added 1 keeps it positive for tiny rings.
  const double g = (std::max(maxx - minx, maxy - miny) + 1.0) * 0.001;
  const double z = f.levels[i];
  const Point2 outline2[4] = {{minx - g, miny - g}, {maxx + g, miny - g}, {maxx + g, maxy + g}, {minx - g, maxy + g}};
  const Vector3 outline3[4] = {f.lift(outline2[0], z), f.lift(outline2[1], z), f.lift(outline2[2], z),
                               f.lift(outline2[3], z)};
  // An end level is bounded by one ring, so a single interior point decides for the whole cap.
  // Between two rings the region may fall into separate parts, so there is no such shortcut.
  if (seams.empty() && (i == 0 || i == f.rings.size())) {
    const std::size_t r = i == 0 ? 0 : f.rings.size() - 1;
    if (r >= f.interiors.size() || !host.point_inside(f.lift(f.interiors[r], z))) return true;
  }
  std::vector<cap_cdt::ExtraPoint> extra;
  extra.reserve(breakpoints[i].size());
  for (const Point2& b : breakpoints[i]) extra.push_back({b, f.lift(b, z)});
  return cap_cdt::cap_cdt_xor(f, outline2, outline3, holes, seams, extra, i, host, caps);
}

}  // namespace

bool build_face_cap(const frame::PrismFrame& f, const frame::Face& face, std::span<const face::Seam> seams,
                    std::span<const std::vector<Point2>> breakpoints, const extension::HostView& host,
                    std::vector<ptri::PTri>& caps) {
  return face.is_cap() ? level_cap(f, face, seams, breakpoints, host, caps)
                       : side_cap(f, face, seams, breakpoints, host, caps);
}

}  // namespace korvo::geometry::router::voids::prism_cut::caps
