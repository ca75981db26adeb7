#include "kernel/retriangulate/mesh2d.hpp"

#include <algorithm>
#include <cmath>

#include "kernel/fixed/level.hpp"
#include "kernel/fixed/materialize.hpp"
#include "kernel/predicates.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "kernel/fminmax.hpp"

namespace korvo::geometry::kernel::retriangulate {

Sign orient2d_v(const interner::Interner& in, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint8_t axis) {
  const auto& pts = in.points();
  if (in.is_explicit(a) && in.is_explicit(b) && in.is_explicit(c)) {
    // Asked only here, so that triples with an implicit corner pay nothing for it.
    const Point3 *wa = in.in_orient2d_window(a), *wb = in.in_orient2d_window(b), *wc = in.in_orient2d_window(c);
    if (wa && wb && wc) return predicates::orient2d_in_window(*wa, *wb, *wc, axis);
    // An explicit point's approximate position is its coordinates, and the approximations lie in
    // records a seventh the size of the points: read at random from a large mesh, they miss the
    // cache far less.
    const std::optional<Point3>&pa = in.approx(a), &pb = in.approx(b), &pc = in.approx(c);
    if (pa && pb && pc) return predicates::orient2d_explicit(*pa, *pb, *pc, axis);
    return predicates::orient2d(pts[a], pts[b], pts[c], axis);
  }
  // The balls decide what the interval lambdas would (both fail on the exact zeros, points on
  // a constraint mostly) at a tenth of their work; the cached fixed-point lambdas, which answer
  // the zeros, cost half what the interval lambdas do, so these come last, before the ladder.
  const auto& ball = in.balls();
  Sign s = interval::orient2d_balls(ball[a], ball[b], ball[c], axis);
  if (s != Sign::Undecided) return s;
  const auto& lam = in.lambdas();
  if (in.has_lambda(a) && in.has_lambda(b) && in.has_lambda(c)) {
    s = fixed::orient2d_from_lam(*lam[a], *lam[b], *lam[c], axis);
    if (s != Sign::Undecided) return s;
  }
  const auto& iv = in.intervals();
  s = interval::orient2d_from_lam_iv(iv[a], iv[b], iv[c], axis);
  if (s != Sign::Undecided) return s;
  return predicates::orient2d_any(pts[a], pts[b], pts[c], axis);
}

Sign approx_side(const std::array<double, 2>& p, const std::array<double, 2>& q, const std::array<double, 2>& w) noexcept {
  double big = 0.0;
  for (const auto* v : {&p, &q, &w}) {
    for (const double x : *v) {
      if (!std::isfinite(x)) return Sign::Undecided;
      big = std::max(big, std::fabs(x));  // finite here: no need for fmax's NaN rule (a libm call)
    }
  }
  if (big > 0x1p400) return Sign::Undecided;
  const double ax = q[0] - p[0], ay = q[1] - p[1], bx = w[0] - p[0], by = w[1] - p[1];
  const double l = ax * by, r = ay * bx;
  const double det = l - r;
  // Per difference: twice the position error, plus the rounding of the subtraction.
  const double e = 2 * (big * 1e-9 + 1e-6) + big * 0x1p-50;
  const double err = (e * (std::fabs(ax) + std::fabs(ay) + std::fabs(bx) + std::fabs(by)) + 2 * e * e +
                      (std::fabs(l) + std::fabs(r)) * 0x1p-50) *
                     1.0001;
  if (det > err) return Sign::Positive;
  if (det < -err) return Sign::Negative;
  return Sign::Undecided;
}


std::optional<Point3> approx_point(const ImplicitPoint& p) {
  if (p.is_explicit()) return p.coords();
  return fixed::materialize::point_to_f64(p);
}

Approx cached_projection(const Mesh2d& mesh, const interner::Interner& in, std::uint32_t v) {
  const std::optional<Point3>& p = in.approx(v);
  if (!p) return std::nullopt;
  const auto [i, j] = kept_axes(mesh.axis);
  return std::array<double, 2>{(*p)[i], (*p)[j]};
}

void compact(Mesh2d& mesh) {
  if (mesh.gone_count == 0) return;
  detail::MeshIndex* ix = mesh.index.p.get();
  const bool boxes = mesh.tri_boxes.size() == mesh.tris.size();
  const std::size_t n = mesh.tris.size();
  std::size_t from = 0;
  while (from < n && !mesh.gone[from]) ++from;
  std::size_t w = from;
  for (std::size_t i = from; i < n; ++i) {
    if (mesh.gone[i]) continue;
    mesh.tris[w] = mesh.tris[i];
    if (ix) ix->serial[w] = ix->serial[i];
    if (boxes) mesh.tri_boxes[w] = mesh.tri_boxes[i];
    ++w;
  }
  mesh.moved += w - from;
  mesh.tris.resize(w);
  if (ix) ix->serial.resize(w);
  if (boxes) mesh.tri_boxes.resize(w);
  mesh.gone.assign(ix ? w : 0, 0);
  mesh.gone_count = 0;
  if (ix) ix->reindex(from);
}

void replace_tris(Mesh2d& mesh, const std::vector<std::size_t>& drop, const std::vector<VidTri>& add) {
  detail::MeshIndex* ix = mesh.index.p.get();
  // Gaps are kept only beside an index (a copied mesh loses its index; its gaps close here).
  if (!ix) compact(mesh);
  const bool boxes = mesh.tri_boxes.size() == mesh.tris.size();
  for (const std::size_t i : drop) {
    if (ix) ix->unlink(ix->serial[i], mesh.tris[i]);
    if (mesh.uses_valid) {
      for (const std::uint32_t v : mesh.tris[i]) {
        if (--mesh.uses[v] == 0) --mesh.used_vertices;
      }
    }
  }
  if (mesh.uses_valid) {
    for (const VidTri& t : add) {
      for (const std::uint32_t v : t) {
        if (mesh.uses[v]++ == 0) ++mesh.used_vertices;
      }
    }
  }
  if (!boxes) mesh.tri_boxes.clear();
  if (ix) {
    // The dropped triangles become gaps; the searches skip them and ascending indices still follow
    // the order of the kept and new triangles, so every answer is the one the closed list gives.
    mesh.gone.resize(mesh.tris.size(), 0);
    for (const std::size_t i : drop) {
      if (!mesh.gone[i]) ++mesh.gone_count;
      mesh.gone[i] = 1;
    }
    mesh.tris.insert(mesh.tris.end(), add.begin(), add.end());
    mesh.gone.resize(mesh.tris.size(), 0);
    if (boxes) mesh.tri_boxes.resize(mesh.tris.size());
    for (std::size_t k = 0; k < add.size(); ++k) ix->serial.push_back(ix->next_serial++);
    mesh.moved += add.size();
    // Closing the gaps once they outnumber the live triangles costs at most one move per
    // triangle dropped since the last time.
    if (mesh.gone_count > live_count(mesh)) compact(mesh);
    const std::size_t first_new = mesh.tris.size() - add.size();
    ix->reindex(first_new);
    ix->link_new(mesh, first_new);
    return;
  }
  // Without an index the mesh is small (or its searches scan everything anyway): the kept
  // triangles after the first dropped one move down at once.
  const std::size_t n = mesh.tris.size();
  const std::size_t from = drop.empty() ? n : drop.front();
  std::size_t w = from;
  for (std::size_t d = 0; d < drop.size(); ++d) {
    const std::size_t i = drop[d];
    const std::size_t end = d + 1 < drop.size() ? drop[d + 1] : n;
    if (i + 1 < end) {
      const auto b = static_cast<std::ptrdiff_t>(i + 1), e = static_cast<std::ptrdiff_t>(end),
                 to = static_cast<std::ptrdiff_t>(w);
      std::copy(mesh.tris.begin() + b, mesh.tris.begin() + e, mesh.tris.begin() + to);
      if (boxes) std::copy(mesh.tri_boxes.begin() + b, mesh.tri_boxes.begin() + e, mesh.tri_boxes.begin() + to);
      w += end - (i + 1);
    }
  }
  mesh.moved += w - from + add.size();
  mesh.tris.resize(w);
  mesh.tris.insert(mesh.tris.end(), add.begin(), add.end());
  if (boxes) mesh.tri_boxes.resize(mesh.tris.size());
  for (std::size_t k = w; k < mesh.tri_boxes.size(); ++k) mesh.tri_boxes[k] = {};
}

const Mesh2d::TriBox& tri_box(Mesh2d& mesh, const interner::Interner& in, std::size_t m) {
  if (mesh.tri_boxes.size() != mesh.tris.size()) mesh.tri_boxes.assign(mesh.tris.size(), {});
  Mesh2d::TriBox& b = mesh.tri_boxes[m];
  const VidTri& t = mesh.tris[m];
  if (b.state != 0 && b.tri == t) return b;
  b.tri = t;
  b.state = 2;
  b.min[0] = b.min[1] = NAN;
  b.max[0] = b.max[1] = NAN;
  for (const std::uint32_t v : t) {
    const Approx p = cached_projection(mesh, in, v);
    if (!p) {
      b.state = 1;
      return b;
    }
    for (int k = 0; k < 2; ++k) {
      b.min[k] = fmin_inline(b.min[k], (*p)[k]);
      b.max[k] = fmax_inline(b.max[k], (*p)[k]);
    }
  }
  return b;
}

std::vector<std::uint32_t> vertex_set(Mesh2d& mesh) {
  std::vector<std::uint32_t> out;
  vertex_set_into(mesh, out);
  return out;
}

namespace {
void count_uses(Mesh2d& mesh) {
  if (mesh.uses_valid) return;
  mesh.uses.clear();
  for (std::size_t m = 0; m < mesh.tris.size(); ++m) {
    if (is_gone(mesh, m)) continue;
    for (const std::uint32_t v : mesh.tris[m]) ++mesh.uses[v];
  }
  mesh.used_vertices = mesh.uses.size();
  mesh.uses_valid = true;
}
}  // namespace

void vertex_set_into(Mesh2d& mesh, std::vector<std::uint32_t>& out) {
  count_uses(mesh);
  out.clear();
  out.reserve(mesh.used_vertices);
  for (const auto& [v, n] : mesh.uses) {
    if (n != 0) out.push_back(v);
  }
}

void charge_scan(Mesh2d& mesh, std::uint64_t n) {
  mesh.scanned += n;
  if (mesh.scanned >= 256) {
    (void)incidence_work::spend(mesh.scanned / 256);
    mesh.scanned %= 256;
  }
}

bool has_edge(const Mesh2d& mesh, std::uint32_t x, std::uint32_t y) {
  if (const detail::MeshIndex* ix = mesh.index.p.get()) return ix->has_edge(x, y);
  if (mesh.gone_count == 0) return has_edge(mesh.tris, x, y);
  for (std::size_t m = 0; m < mesh.tris.size(); ++m) {
    const VidTri& t = mesh.tris[m];
    if (!is_gone(mesh, m) && (t[0] == x || t[1] == x || t[2] == x) && (t[0] == y || t[1] == y || t[2] == y)) {
      return true;
    }
  }
  return false;
}

std::size_t vertex_count(Mesh2d& mesh) {
  count_uses(mesh);
  return mesh.used_vertices;
}

bool has_edge(const std::vector<VidTri>& tris, std::uint32_t x, std::uint32_t y) {
  for (const VidTri& t : tris) {
    const bool hx = t[0] == x || t[1] == x || t[2] == x;
    const bool hy = t[0] == y || t[1] == y || t[2] == y;
    if (hx && hy) return true;
  }
  return false;
}

}  // namespace korvo::geometry::kernel::retriangulate
