/*
 * Cuts axis-aligned boxes out of a host mesh that is itself an axis-aligned box, or answers
 * nothing and bumps a counter giving the reason. The entry function first proves the host's shape
 * from its bounds and triangles, then clamps and snaps the openings to it and turns their sides
 * into sorted planes on each axis. Those planes and boxes go to the cell builder, which relies on
 * every box side being a grid plane. Merging coplanar faces is a separate last step that a caller
 * runs on the result.
 */
#include "rect_fast/rect_fast.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/csg/clipping.hpp"

namespace korvo::geometry::rect_fast {

namespace {

// Serves both as the snapping step and as the smallest length treated as real: a host must be
// thicker than this, and the plane tolerance never drops below it.
constexpr double kGrid = 1.0 / 65536.0;

// Both the product and the quotient are by a power of two, so only the rounding changes the value:
// 0.1 becomes 6553.6, then 6554, then 0.100006103515625.
double snap(double v) {
  const double r = std::round(v * 65536.0);  // halves away from zero
  return r / 65536.0;
}

// IEEE-754 total order for finite values and infinities; -0.0 before +0.0 but both snap equal.
bool total_less(double a, double b) {
  auto key = [](double x) {
    // A negative double has its sign bit set, and its raw bits grow with magnitude. Flipping the
    // other 63 bits reverses that, so -2.0 gets a smaller key than -1.0.
    auto bits = std::bit_cast<std::int64_t>(x);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
  };
  return key(a) < key(b);
}

// A NaN side of an opening gives way to the host's own bound, so the opening then reaches to the
// host's side there. The result is NaN only if both inputs are.
double max_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}
double min_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

}  // namespace

std::optional<Subtracted> subtract_rect_openings(const Mesh& host, std::span<const Box> boxes, RectFastStats& stats) {
  if (boxes.empty()) {
    ++stats[kDeferNoOpenings];
    return std::nullopt;
  }
  if (boxes.size() > 128) {
    ++stats[kDeferTooManyOpenings];
    return std::nullopt;
  }
  // A box needs at least two triangles on each of six faces, which is 12 triangles or 36 indices.
  if (host.indices.size() < 36) {
    ++stats[kDeferHostNotBox];
    return std::nullopt;
  }
  const std::size_t nv = host.vertex_count();
  Vec3d hmin{0, 0, 0}, hmax{0, 0, 0};
  if (nv > 0) {
    std::array<float, 3> lo{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::infinity()};
    std::array<float, 3> hi{-lo[0], -lo[1], -lo[2]};
    for (std::size_t v = 0; v < nv; ++v)
      for (std::size_t a = 0; a < 3; ++a) {
        const float c = host.positions[3 * v + a];
        if (std::isnan(c)) continue;
        lo[a] = std::min(lo[a], c);
        hi[a] = std::max(hi[a], c);
      }
    for (std::size_t a = 0; a < 3; ++a) {
      hmin[a] = lo[a];
      hmax[a] = hi[a];
    }
  }
  for (std::size_t a = 0; a < 3; ++a) {
    // Written as a negated comparison so that a NaN difference fails too. An axis with nothing but
    // NaN coordinates leaves lo at +inf and hi at -inf, and is turned away here.
    if (!(hmax[a] - hmin[a] > kGrid)) {
      ++stats[kDeferHostNotBox];
      return std::nullopt;
    }
  }
  // Every triangle must lie on one of the box's six faces.
  std::array<bool, 6> faces{};
  for (std::size_t t = 0; t + 2 < host.indices.size(); t += 3) {
    const std::uint32_t i[3] = {host.indices[t], host.indices[t + 1], host.indices[t + 2]};
    if (i[0] >= nv || i[1] >= nv || i[2] >= nv) {
      ++stats[kDeferHostNotBox];
      return std::nullopt;
    }
    Vec3d p[3];
    for (int k = 0; k < 3; ++k)
      for (std::size_t a = 0; a < 3; ++a) p[k][a] = host.positions[3 * i[k] + a];
    const Vec3d u{p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
    const Vec3d w{p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
    const Vec3d n{u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    const double len2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    // A triangle without area has no direction to test, so it neither marks a face nor
    // disqualifies the host.
    if (len2 == 0.0) continue;
    const double len = std::sqrt(len2);
    std::size_t axis = 3;
    // At most one component can exceed 0.999 of the length, so the search order does not affect
    // the result. A NaN normal matches no axis and defers.
    for (std::size_t a : {std::size_t{2}, std::size_t{1}, std::size_t{0}})
      if (std::fabs(n[a]) > 0.999 * len) {
        axis = a;
        break;
      }
    if (axis == 3) {
      ++stats[kDeferHostNotBox];
      return std::nullopt;
    }
    // All three corners must sit at the same extreme. On a host less than 0.0001 thick this first
    // test takes both sides, the far face stays unmarked and the call defers below.
    if (p[0][axis] <= hmin[axis] + 0.0001 && p[1][axis] <= hmin[axis] + 0.0001 && p[2][axis] <= hmin[axis] + 0.0001) {
      faces[2 * axis] = true;
    } else if (p[0][axis] >= hmax[axis] - 0.0001 && p[1][axis] >= hmax[axis] - 0.0001 &&
               p[2][axis] >= hmax[axis] - 0.0001) {
      faces[2 * axis + 1] = true;
    } else {
      ++stats[kDeferHostNotBox];
      return std::nullopt;
    }
  }
  if (!std::all_of(faces.begin(), faces.end(), [](bool f) { return f; })) {
    ++stats[kDeferHostNotBox];
    return std::nullopt;
  }
  double big = 0.0;
  for (std::size_t a = 0; a < 3; ++a) big = std::max({big, std::fabs(hmin[a]), std::fabs(hmax[a])});
  // The tolerance grows with the coordinates: up to a magnitude of 32 it is 2^-16, since 32 / 2^21
  // equals that, and at 1000 it is about 0.00048.
  const double tol = std::max(kGrid, std::ldexp(big, -21));
  Vec3d smin{}, smax{};
  for (std::size_t a = 0; a < 3; ++a) {
    smin[a] = snap(hmin[a]);
    smax[a] = snap(hmax[a]);
  }
  std::vector<Box> kept;
  std::vector<bool> retained(boxes.size(), false);
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    Box c;
    bool covers = true, thin = false;
    for (std::size_t a = 0; a < 3; ++a) {
      // Clamping before snapping keeps openings within the host: for a host spanning 0 to 10, a
      // box from -5 to 3 becomes 0 to 3, while one from 12 to 15 becomes 12 to 10 and counts as
      // thin.
      c.lo[a] = snap(max_nan(boxes[b].lo[a], hmin[a]));
      c.hi[a] = snap(min_nan(boxes[b].hi[a], hmax[a]));
      covers = covers && c.lo[a] <= smin[a] + tol && c.hi[a] >= smax[a] - tol;
      thin = thin || !(c.hi[a] - c.lo[a] > tol);
    }
    // One opening that reaches both ends of all three axes would leave no solid, so the whole call
    // defers, whatever the other boxes are.
    if (covers) {
      ++stats[kDeferOffFace];
      return std::nullopt;
    }
    if (thin) continue;
    kept.push_back(c);
    retained[b] = true;
  }
  if (kept.empty()) {
    ++stats[kDeferOffFace];
    return std::nullopt;
  }
  std::array<std::vector<double>, 3> axes;
  for (std::size_t a = 0; a < 3; ++a) {
    std::vector<double> values{smin[a], smax[a]};
    for (const Box& c : kept) {
      values.push_back(c.lo[a]);
      values.push_back(c.hi[a]);
    }
    for (double v : values)
      if (!std::isfinite(v)) {
        ++stats[kDeferNearEdge];
        return std::nullopt;
      }
    std::stable_sort(values.begin(), values.end(), total_less);
    auto& out = axes[a];
    out.push_back(values[0]);
    for (std::size_t i = 1; i < values.size(); ++i) {
      // Snapping makes sides that should coincide compare equal, and they share one plane.
      // Distinct planes closer than tol would give sliver cells, so they defer; at the smallest
      // tolerance, one grid step apart still defers and two steps pass.
      if (values[i] == out.back()) continue;
      if (values[i] - out.back() <= tol) {
        ++stats[kDeferNearEdge];
        return std::nullopt;
      }
      out.push_back(values[i]);
    }
    if (out.size() < 2) {
      ++stats[kDeferNearEdge];
      return std::nullopt;
    }
  }
  // k x nx x ny x nz, each factor at most 2 + 2 x 128: no overflow in 64 bits.
  std::uint64_t work = kept.size();
  for (const auto& v : axes) work *= v.size() - 1;
  // Bounds the centre tests made by build_cellular. With 64 openings sharing no plane, each axis
  // has 129 cells and the product is 64 x 129^3, about 137 million, which is over the limit of
  // about 33.5 million.
  if (work > (std::uint64_t{1} << 25)) {
    ++stats[kDeferTooManyOpenings];
    return std::nullopt;
  }
  Subtracted out{build_cellular(axes, kept), std::move(retained)};
  ++stats[kFired];
  stats[kOpeningsCut] += kept.size();
  return out;
}

Mesh build_cellular(const std::array<std::vector<double>, 3>& axes, std::span<const Box> boxes) {
  // Each axis needs at least two ascending values; an empty one would wrap the unsigned
  // subtraction.
  const std::size_t nx = axes[0].size() - 1, ny = axes[1].size() - 1, nz = axes[2].size() - 1;
  std::vector<std::uint8_t> solid(nx * ny * nz, 1);
  for (std::size_t i = 0; i < nx; ++i)
    for (std::size_t j = 0; j < ny; ++j)
      for (std::size_t k = 0; k < nz; ++k) {
        const Vec3d c{(axes[0][i] + axes[0][i + 1]) * 0.5, (axes[1][j] + axes[1][j + 1]) * 0.5,
                      (axes[2][k] + axes[2][k + 1]) * 0.5};
        // Testing the centre is enough because no box side runs through a cell when all sides are
        // among the axis values. Overlapping boxes need no special care, as the first hit empties
        // the cell.
        for (const Box& b : boxes)
          if (b.lo[0] < c[0] && c[0] < b.hi[0] && b.lo[1] < c[1] && c[1] < b.hi[1] && b.lo[2] < c[2] &&
              c[2] < b.hi[2]) {
            solid[(i * ny + j) * nz + k] = 0;
            break;
          }
      }
  Mesh mesh;
  const std::array<std::size_t, 3> n{nx, ny, nz};
  for (std::size_t i = 0; i < nx; ++i)
    for (std::size_t j = 0; j < ny; ++j)
      for (std::size_t k = 0; k < nz; ++k) {
        if (!solid[(i * ny + j) * nz + k]) continue;
        const std::array<std::size_t, 3> idx{i, j, k};
        for (std::size_t axis = 0; axis < 3; ++axis) {
          for (int side : {-1, 1}) {
            std::array<std::size_t, 3> nb = idx;
            bool outside = false;
            if (side < 0) {
              if (idx[axis] == 0) outside = true;
              else nb[axis] -= 1;
            } else {
              if (idx[axis] + 1 == n[axis]) outside = true;
              else nb[axis] += 1;
            }
            // A face is emitted from its solid cell only, so it appears once and its normal points
            // out of the solid.
            if (!outside && solid[(nb[0] * ny + nb[1]) * nz + nb[2]]) continue;
            const double plane = axes[axis][side < 0 ? idx[axis] : idx[axis] + 1];
            const std::size_t u = axis == 0 ? 1 : 0, w = axis == 2 ? 1 : 2;
            const double u0 = axes[u][idx[u]], u1 = axes[u][idx[u] + 1], w0 = axes[w][idx[w]], w1 = axes[w][idx[w] + 1];
            auto corner = [&](double cu, double cw) {
              Vec3d p{};
              p[axis] = plane;
              p[u] = cu;
              p[w] = cw;
              return p;
            };
            std::array<Vec3d, 4> c{corner(u0, w0), corner(u1, w0), corner(u1, w1), corner(u0, w1)};
            Vec3d normal{0, 0, 0};
            normal[axis] = side;
            // (c1 - c0) x (c2 - c0) points along +axis for (u, w) in ascending order when the
            // frame (axis, u, w) is right-handed; test it rather than reason about it.
            const Vec3d e1{c[1][0] - c[0][0], c[1][1] - c[0][1], c[1][2] - c[0][2]};
            const Vec3d e2{c[2][0] - c[0][0], c[2][1] - c[0][1], c[2][2] - c[0][2]};
            const Vec3d cr{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
            // For axis 1 the pair (u, w) is (x, z), and x cross z is -y, so the +y side is
            // swapped; for axes 0 and 2 it is the negative side. Swapping corners 1 and 3 reverses
            // the winding and keeps corner 0.
            if (cr[0] * normal[0] + cr[1] * normal[1] + cr[2] * normal[2] < 0.0) std::swap(c[1], c[3]);
            // Taken before the four corners are added. Quads do not share vertices, so each keeps
            // its own flat normal.
            const auto base = static_cast<std::uint32_t>(mesh.vertex_count());
            for (const Vec3d& p : c) mesh.add_vertex(p, normal);
            mesh.indices.insert(mesh.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
          }
        }
      }
  return mesh;
}

Mesh consolidate_keeping_closed(Mesh mesh) {
  if (exact_topology::strict_closed_mesh(mesh)) {
    // Works on a clone because the unmerged mesh is the fallback if merging breaks closedness. An
    // input that is not strictly closed has nothing to preserve and is merged directly.
    Mesh merged = csg::consolidate_coplanar_with_unit_scale(mesh.clone(), 1.0);
    if (exact_topology::strict_closed_mesh(merged)) return merged;
    return mesh;
  }
  return csg::consolidate_coplanar_with_unit_scale(std::move(mesh), 1.0);
}

}  // namespace korvo::geometry::rect_fast
