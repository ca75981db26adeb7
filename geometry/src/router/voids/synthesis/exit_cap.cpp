/*
 * Lengthens or shortens an opening cutter at its two ends so that its caps do not lie in the same
 * plane as host faces. The cutter is cleaned, its vertices are reconciled with the host's, and
 * only then is it measured in its opening frame, since the extents must describe the moved
 * vertices. Detection looks for host faces near each cap plane and probes for material just
 * beyond, giving one verdict per cap. The verdicts become signed shifts along the depth axis,
 * applied to the vertices near each cap. The box builder at the end is independent of this.
 */
#include "router/voids/synthesis/exit_cap.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "korvo/geometry/router/router.hpp"
#include "router/voids/geom/parity.hpp"
#include "router/voids/synthesis/host_vertices.hpp"
#include "router/voids/vec.hpp"

namespace korvo::geometry::router::voids::synthesis {

using namespace vec;

namespace {

Vec3d local_of(const OpeningFrame& f, const Vec3d& p) { return {dot(p, f.first_lateral), dot(p, f.second_lateral), dot(p, f.depth)}; }

// A second direction for the parity test. A ray that grazes an edge or corner can miscount its
// crossings, so detection accepts a point as inside only when both rays agree.
constexpr Vec3d kSecondRay{-0.4128897, 0.7341153, -0.5386621};

}  // namespace

std::optional<CutterFrame> CutterFrame::make(const Mesh& cutter, const Vec3d& depth) {
  const auto frame = OpeningFrame::from_depth(depth);
  if (!frame) return std::nullopt;
  // The box starts inverted, so the first usable vertex sets both ends. A cutter without vertices
  // leaves it infinite and is turned away by the finite check below, as is one with an infinite
  // coordinate; NaN values are merely skipped.
  CutterFrame out{{HUGE_VAL, HUGE_VAL, HUGE_VAL}, {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL}, *frame};
  for (std::size_t v = 0; v < cutter.vertex_count(); ++v) {
    const Vec3d q = local_of(*frame, at(cutter, v));
    for (std::size_t a = 0; a < 3; ++a) {
      if (std::isnan(q[a])) continue;
      out.min[a] = std::min(out.min[a], q[a]);
      out.max[a] = std::max(out.max[a], q[a]);
    }
  }
  for (std::size_t a = 0; a < 3; ++a)
    if (!std::isfinite(out.min[a]) || !std::isfinite(out.max[a])) return std::nullopt;
  return out;
}

namespace exit_cap {
namespace local {

double flush_band(const CutterFrame& f) {
  const OpeningFrame& a = f.frame;
  const Vec3d cmin = add(add(scale(a.first_lateral, f.min[0]), scale(a.second_lateral, f.min[1])), scale(a.depth, f.min[2]));
  const Vec3d cmax = add(add(scale(a.first_lateral, f.max[0]), scale(a.second_lateral, f.max[1])), scale(a.depth, f.max[2]));
  double m = 0.0;
  for (const Vec3d& c : {cmin, cmax})
    for (double x : c)
      if (!std::isnan(x)) m = std::max(m, std::fabs(x));
  // Float spacing grows with the coordinate, so the band does too. The fixed floor holds up to a
  // coordinate of about 152; at 1000 the band is 0.0004.
  return std::max(4e-7 * m, 0.00006103515625);
}

std::uint8_t contact(const CutterFrame& f, const std::array<Vec3d, 3>& tri, double plane, double flush) {
  std::array<Vec3d, 3> q{};
  for (std::size_t i = 0; i < 3; ++i) q[i] = local_of(f.frame, tri[i]);
  // Widens the rectangle by a thousandth of its size, at least 0.001, for the miss test only. The
  // clipping further down uses the exact extents, so a face that reaches just this rim clips to
  // nothing and yields 1, not 0.
  const double mu = 0.001 * std::max(f.max[0] - f.min[0], 1.0);
  const double mv = 0.001 * std::max(f.max[1] - f.min[1], 1.0);
  const std::array<double, 4> rect{f.min[0] - mu, f.max[0] + mu, f.min[1] - mv, f.max[1] + mv};
  bool finite = true;
  for (const Vec3d& p : q) finite = finite && std::isfinite(p[0]) && std::isfinite(p[1]);
  for (double r : rect) finite = finite && std::isfinite(r);
  if (finite) {
    // Separating axis test in the lateral plane: the rectangle's two directions and the normals of
    // the three triangle edges. If the projections are disjoint on one of them, the shapes do not
    // meet.
    const std::array<std::array<double, 2>, 5> axes{{{1, 0},
                                                     {0, 1},
                                                     {q[0][1] - q[1][1], q[1][0] - q[0][0]},
                                                     {q[1][1] - q[2][1], q[2][0] - q[1][0]},
                                                     {q[2][1] - q[0][1], q[0][0] - q[2][0]}}};
    for (const auto& ax : axes) {
      const auto proj = [&](double u, double v) { return u * ax[0] + v * ax[1]; };
      double tlo = HUGE_VAL, thi = -HUGE_VAL, rlo = HUGE_VAL, rhi = -HUGE_VAL;
      bool ok = true;
      for (const Vec3d& p : q) {
        const double s = proj(p[0], p[1]);
        ok = ok && std::isfinite(s);
        tlo = std::min(tlo, s);
        thi = std::max(thi, s);
      }
      for (double u : {rect[0], rect[1]})
        for (double v : {rect[2], rect[3]}) {
          const double s = proj(u, v);
          ok = ok && std::isfinite(s);
          rlo = std::min(rlo, s);
          rhi = std::max(rhi, s);
        }
      // A projection that overflowed proves nothing, so the search for a separating axis ends and
      // the clipping decides.
      if (!ok) break;
      if (tlo > rhi || rlo > thi) return 0;
    }
  }
  for (const Vec3d& p : q)
    for (double c : p)
      if (!std::isfinite(c)) return 2;
  // Sutherland-Hodgman against the cap's own rectangle.
  std::vector<Vec3d> poly(q.begin(), q.end());
  // Keeps the part of the polygon on one side of a bound. An emptied polygon passes through later
  // calls unchanged, because the loop does not run.
  const auto clip = [&](std::size_t axis, double bound, bool keep_above) {
    std::vector<Vec3d> out;
    const std::size_t n = poly.size();
    for (std::size_t i = 0; i < n; ++i) {
      const Vec3d& cur = poly[i];
      const Vec3d& next = poly[(i + 1) % n];
      const bool in_cur = keep_above ? cur[axis] >= bound : cur[axis] <= bound;
      const bool in_next = keep_above ? next[axis] >= bound : next[axis] <= bound;
      if (in_cur) out.push_back(cur);
      if (in_cur != in_next) {
        // The two ends lie on different sides here, so the divisor cannot be zero. From 0 to 4
        // with the bound at 1, t is 0.25.
        const double t = (bound - cur[axis]) / (next[axis] - cur[axis]);
        out.push_back(add(cur, scale(sub(next, cur), t)));
      }
    }
    poly = std::move(out);
  };
  clip(0, f.min[0], true);
  clip(0, f.max[0], false);
  clip(1, f.min[1], true);
  clip(1, f.max[1], false);
  if (poly.empty()) return 1;
  bool below = false, above = false;
  for (const Vec3d& p : poly) {
    // The two flags may come from different corners, so a polygon that crosses the plane counts as
    // meeting it. With the plane at 10 and a band of 0.0001, depths 9 and 11 give 2, while depths
    // all at 10.5 leave this flag false and give 1.
    below = below || p[2] - plane <= flush;
    above = above || plane - p[2] <= flush;
  }
  return below && above ? 2 : 1;
}

}  // namespace local

std::pair<CapAction, CapAction> detect(const Mesh& host, const CutterFrame& f, double band) {
  const double flush = local::flush_band(f);
  const double lo = f.min[2], hi = f.max[2];
  // How far a host face may lie from a cap plane and still belong to it: 0.005 for a depth of 5,
  // 0.001 for a depth of 1 or less.
  const double tol = 0.001 * std::max(hi - lo, 1.0);
  if (host.indices.size() < 3) return {};
  std::uint8_t low_contact = 0, high_contact = 0;
  bool low_touched = false, high_touched = false;
  double low_extreme = lo, high_extreme = hi;
  const std::size_t n = host.vertex_count();
  for (std::size_t t = 0; t + 2 < host.indices.size(); t += 3) {
    const std::uint32_t i = host.indices[t], j = host.indices[t + 1], k = host.indices[t + 2];
    if (i >= n || j >= n || k >= n) continue;
    const std::array<Vec3d, 3> tri{at(host, i), at(host, j), at(host, k)};
    const Vec3d nrm = cross(sub(tri[1], tri[0]), sub(tri[2], tri[0]));
    const double len = norm(nrm);
    if (!(len >= 1e-12)) continue;
    // Only faces within about 10 degrees of square to the depth axis count, whichever way they
    // point. The negated comparison also rejects NaN.
    if (!(std::fabs(dot(nrm, f.frame.depth)) / len >= 0.985)) continue;
    const double s = dot(tri[0], f.frame.depth);
    if (std::fabs(s - lo) <= tol) {
      low_touched = true;
      low_contact = std::max(low_contact, local::contact(f, tri, lo, flush));
      if (!std::isnan(s)) low_extreme = std::min(low_extreme, s);
    }
    if (std::fabs(s - hi) <= tol) {
      high_touched = true;
      high_contact = std::max(high_contact, local::contact(f, tri, hi, flush));
      if (!std::isnan(s)) high_extreme = std::max(high_extreme, s);
    }
  }
  if (!low_touched && !high_touched) return {};
  // The probe point: the centre of the host's lateral extents, clamped into the cap's rectangle.
  std::optional<std::pair<double, double>> probe;
  bool far = false;
  // Beyond 10000 units no probe point is set. The material check then reports nothing found, so a
  // touched cap is extended.
  for (float c : host.positions) far = far || std::fabs(c) > 10000.0F;
  if (!far) {
    Vec3d mn{HUGE_VAL, HUGE_VAL, HUGE_VAL}, mx{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (std::size_t v = 0; v < n; ++v) {
      const Vec3d q = local_of(f.frame, at(host, v));
      for (std::size_t a = 0; a < 3; ++a) {
        if (std::isnan(q[a])) continue;
        mn[a] = std::min(mn[a], q[a]);
        mx[a] = std::max(mx[a], q[a]);
      }
    }
    bool finite = true;
    for (std::size_t a = 0; a < 3; ++a) finite = finite && std::isfinite(mn[a]) && std::isfinite(mx[a]);
    if (finite)
      probe = std::pair{std::clamp((mn[0] + mx[0]) / 2, f.min[0], f.max[0]), std::clamp((mn[1] + mx[1]) / 2, f.min[1], f.max[1])};
  }
  // Looks for host material outward from the cap at p, with sigma giving the outward sign. 1 means
  // material at one of the larger steps, 2 only at the small flush step, and 255 none found or no
  // probe point.
  const auto material = [&](double p, double sigma) -> std::uint8_t {
    if (!probe) return 255;
    const auto point = [&](double delta) {
      return add(add(scale(f.frame.first_lateral, probe->first), scale(f.frame.second_lateral, probe->second)),
                 scale(f.frame.depth, p + sigma * delta));
    };
    const auto inside = [&](const Vec3d& x) {
      return geom::parity::parity_along(host, x, geom::parity::kProbeRay) && geom::parity::parity_along(host, x, kSecondRay);
    };
    for (double delta : {4.0 * tol, 0.5 * band, band})
      if (inside(point(delta))) return 1;
    return inside(point(flush)) ? 2 : 255;
  };
  const auto verdict = [&](bool touched, std::uint8_t contact_code, double p, double sigma, double extreme) {
    if (!touched) return CapAction{};
    const std::uint8_t code = material(p, sigma);
    if (code == 255) return CapAction{CapAction::Kind::Extend, extreme};
    // Material well beyond the cap (1) needs only a face that reaches the rectangle, whereas
    // material found just at the flush step (2) needs contact within the band. A face that misses
    // the cap (0) never causes a pull back.
    if (contact_code >= code) return CapAction{CapAction::Kind::Retract, 0.0};
    return CapAction{};
  };
  const CapAction low = verdict(low_touched, low_contact, lo, -1.0, low_extreme);
  const CapAction high = verdict(high_touched, high_contact, hi, 1.0, high_extreme);
  return {low, high};
}

}  // namespace exit_cap

Mesh extend_opening_mesh_through_host(const Mesh& opening, const Mesh& host, const Vec3d& direction) {
  Mesh cutter = GeometryRouter::remove_internal_membrane(opening, direction);
  // A zero or NaN direction has no axis to work along, so only the membrane removal takes effect.
  const double l = norm(direction);
  if (!(l >= 1e-12)) return cutter;
  const Vec3d d = scale(direction, 1.0 / l);
  host_vertices::reconcile_positions_with_host_vertices(cutter, host, d);
  const auto frame = CutterFrame::make(cutter, d);
  if (!frame) return cutter;
  const double lo = frame->min[2], hi = frame->max[2], depth = hi - lo;
  if (!(depth >= 1e-12)) return cutter;
  const double band = std::max(0.3 * depth, 0.01);
  const auto [low, high] = exit_cap::detect(host, *frame, band);
  if (low.kind == CapAction::Kind::None && high.kind == CapAction::Kind::None) return cutter;
  // Capped at a quarter of the depth, so that pulling back both caps cannot make them meet.
  const double e = std::min(0.25 * depth, 0.001 * std::max(depth, 1.0));
  const auto shift = [&](const CapAction& a, bool is_low) -> std::optional<double> {
    switch (a.kind) {
      // Reaches past the farthest flush face and then by the whole band. For a cutter from 0 to
      // 0.2 the band is 0.06, so a host face at 0.2005 gives the high cap a shift of 0.0605.
      case CapAction::Kind::Extend: return std::max(is_low ? lo - a.depth : a.depth - hi, 0.0) + band;
      case CapAction::Kind::Retract: return -e;
      case CapAction::Kind::None: return std::nullopt;
    }
    return std::nullopt;
  };
  const auto low_shift = shift(low, true), high_shift = shift(high, false);
  const double margin = std::max(0.25 * depth, 1e-6);
  // The frame's depth axis is d itself, so the cap zones are read along d.
  Mesh out = cutter;
  for (std::size_t v = 0; v < out.vertex_count(); ++v) {
    const Vec3d p = at(out, v);
    const double s = (d[0] * p[0] + d[1] * p[1]) + d[2] * p[2];
    std::optional<Vec3d> moved;
    // Vertices within a quarter of the depth count as part of the cap, and those between the zones
    // stay put. A positive shift moves outward at either end, hence the subtraction here and the
    // addition for the high cap.
    if (low_shift && s <= lo + margin) {
      moved = sub(p, scale(d, *low_shift));
    } else if (high_shift && s >= hi - margin) {
      moved = add(p, scale(d, *high_shift));
    }
    if (!moved) continue;
    for (std::size_t a = 0; a < 3; ++a) out.positions[3 * v + a] = static_cast<float>((*moved)[a]);
  }
  return out;
}

Mesh make_box_mesh(const Vec3d& lo, const Vec3d& hi) {
  const std::array<Vec3d, 8> c{{{lo[0], lo[1], lo[2]},
                                {hi[0], lo[1], lo[2]},
                                {hi[0], hi[1], lo[2]},
                                {lo[0], hi[1], lo[2]},
                                {lo[0], lo[1], hi[2]},
                                {hi[0], lo[1], hi[2]},
                                {hi[0], hi[1], hi[2]},
                                {lo[0], hi[1], hi[2]}}};
  struct Face {
    Vec3d normal;
    std::array<int, 4> corners;
  };
  // Corners run counter-clockwise seen from outside, matching the stated normal. This relies on lo
  // being below hi; swapping them on one axis would turn the winding against the normals.
  const std::array<Face, 6> faces{{{{0, 0, -1}, {0, 3, 2, 1}},
                                   {{0, 0, 1}, {4, 5, 6, 7}},
                                   {{0, -1, 0}, {0, 1, 5, 4}},
                                   {{0, 1, 0}, {2, 3, 7, 6}},
                                   {{-1, 0, 0}, {0, 4, 7, 3}},
                                   {{1, 0, 0}, {1, 2, 6, 5}}}};
  Mesh m = Mesh::with_capacity(24, 36);
  for (const Face& f : faces) {
    const auto base = static_cast<std::uint32_t>(m.vertex_count());
    for (int k : f.corners) m.add_vertex(c[static_cast<std::size_t>(k)], f.normal);
    // Splits the face along its first diagonal: the second face has base 4 and gives 4, 5, 6 and
    // 4, 6, 7.
    m.indices.insert(m.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
  }
  return m;
}

}  // namespace korvo::geometry::router::voids::synthesis
