/*
 * Works out which way an opening runs and which two axes span its face, from a given depth alone
 * or from the triangles of its mesh. Inference merges facet normals into direction clusters
 * weighted by area, picks one cluster as the depth and builds the laterals from the others; with
 * too few clusters the hint takes over through from_depth. The box test reuses the same facets
 * unweighted.
 */
#include "router/voids/geom/opening_frame.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "router/voids/vec.hpp"

namespace korvo::geometry::router::voids {

using namespace vec;

namespace {

// Largest absolute component, NaN components ignored.
double largest_abs(const Vec3d& v) noexcept {
  double m = 0.0;
  for (double c : v)
    if (!std::isnan(c)) m = std::max(m, std::fabs(c));
  return m;
}

// Crosses a unit depth with a helper axis to get two unit laterals. The helper changes from z to y
// once |z| reaches 0.9, because a near-vertical depth crossed with z has almost no length. For d =
// (0, 1, 0) the result is (-1, 0, 0) and (0, 0, 1).
std::optional<std::pair<Vec3d, Vec3d>> laterals_for(const Vec3d& d) {
  const Vec3d up = std::fabs(d[2]) < 0.9 ? Vec3d{0.0, 0.0, 1.0} : Vec3d{0.0, 1.0, 0.0};
  Vec3d first = cross(up, d);
  const double l1 = norm(first);
  if (!(l1 > kZeroLength)) return std::nullopt;
  first = scale(first, 1.0 / l1);
  Vec3d second = cross(d, first);
  const double l2 = norm(second);
  if (!(l2 > kZeroLength)) return std::nullopt;
  return std::pair{first, scale(second, 1.0 / l2)};
}

}  // namespace

std::optional<OpeningFrame> OpeningFrame::from_depth(const Vec3d& direction) {
  const double n = norm(direction);
  if (!(n > kZeroLength)) return std::nullopt;
  const Vec3d d = scale(direction, 1.0 / n);
  const auto lat = laterals_for(d);
  if (!lat) return std::nullopt;
  return OpeningFrame{d, lat->first, lat->second, true};
}

bool OpeningFrame::is_axis_aligned() const noexcept {
  return largest_abs(depth) > kAxisAlignedCos && largest_abs(first_lateral) > kAxisAlignedCos &&
         largest_abs(second_lateral) > kAxisAlignedCos;
}

// Signs and order do not matter; the entries of axes must be unit vectors, as the dot product is
// compared as a cosine.
bool OpeningFrame::is_axis_aligned_in(const std::array<Vec3d, 3>& axes) const noexcept {
  for (const Vec3d& a : {depth, first_lateral, second_lateral}) {
    double best = 0.0;
    for (const Vec3d& b : axes) {
      const double d = std::fabs(dot(a, b));
      if (!std::isnan(d)) best = std::max(best, d);
    }
    if (!(best > kAxisAlignedCos)) return false;
  }
  return true;
}

namespace geom::opening_frame {

std::vector<Facet> mesh_facets(const Mesh& mesh, bool weighted) {
  std::vector<Facet> out;
  const std::size_t nv = mesh.vertex_count();
  const std::size_t nt = mesh.triangle_count();
  out.reserve(nt);
  for (std::size_t t = 0; t < nt; ++t) {
    const std::uint32_t a = mesh.indices[3 * t], b = mesh.indices[3 * t + 1], c = mesh.indices[3 * t + 2];
    if (a >= nv || b >= nv || c >= nv) continue;
    const Vec3d p0 = at(mesh, a);
    const Vec3d n = cross(sub(at(mesh, b), p0), sub(at(mesh, c), p0));
    const double l = norm(n);
    // The cross product's length is twice the triangle's area, so a right angle with legs 1 and 2
    // gives 2. The negated test also drops a NaN length.
    if (!(l > kZeroLength)) continue;
    out.push_back({scale(n, 1.0 / l), weighted ? l : 0.0, p0});
  }
  return out;
}

std::optional<OpeningFrame> infer_opening_frame(const Mesh& mesh, const std::optional<Vec3d>& hint) {
  struct Cluster {
    Vec3d dir;
    double weight;
  };
  std::vector<Cluster> clusters;
  for (const Facet& f : mesh_facets(mesh, true)) {
    bool found = false;
    for (Cluster& c : clusters) {
      // Above 0.98, about 11.5 degrees, the facet joins the first cluster that matches. Opposite
      // sides share a cluster, so the facet is flipped to the cluster's sense first; otherwise the
      // two would cancel in the weighted sum.
      const double d = dot(f.normal, c.dir);
      if (!(std::fabs(d) > 0.98)) continue;
      found = true;
      const Vec3d n = d < 0.0 ? neg(f.normal) : f.normal;
      const Vec3d sum = add(scale(c.dir, c.weight), scale(n, f.weight));
      const double l = norm(sum);
      if (l > kZeroLength) {
        c.dir = scale(sum, 1.0 / l);
        c.weight += f.weight;
      }
      break;
    }
    if (!found) clusters.push_back({f.normal, f.weight});
  }
  if (clusters.size() < 3) {
    if (hint) return OpeningFrame::from_depth(*hint);
    return std::nullopt;
  }
  std::size_t chosen = 0;
  const double hint_len = hint ? norm(*hint) : 0.0;
  if (hint && hint_len > kZeroLength) {
    const Vec3d e = scale(*hint, 1.0 / hint_len);
    double best = -1.0;
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      const double v = std::fabs(dot(clusters[i].dir, e));
      if (v >= best) {  // later clusters win ties
        best = v;
        chosen = i;
      }
    }
  } else {
    const std::size_t nv = mesh.vertex_count();
    if (nv == 0) return std::nullopt;
    bool any = false;
    double best = 0.0;
    // Without a usable hint the thinnest direction wins: an opening of 1.0 by 0.3 by 2.1 takes the
    // one with extent 0.3. The strict comparison leaves ties with the earliest cluster, unlike the
    // hinted branch.
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
      for (std::size_t v = 0; v < nv; ++v) {
        const double p = dot(at(mesh, v), clusters[i].dir);
        if (std::isnan(p)) continue;
        lo = std::min(lo, p);
        hi = std::max(hi, p);
      }
      if (!std::isfinite(lo)) continue;
      const double extent = hi - lo;
      // Total order of doubles: a NaN extent sorts last.
      const auto key = [](double x) { return std::isnan(x) ? std::numeric_limits<double>::infinity() : x; };
      if (!any || key(extent) < key(best)) {
        any = true;
        best = extent;
        chosen = i;
      }
    }
    if (!any) return std::nullopt;
  }
  Vec3d d = clusters[chosen].dir;
  if (hint && dot(d, *hint) < 0.0) d = neg(d);
  std::vector<Vec3d> candidates;
  // Laterals may only come from directions more than about 75 degrees away from the depth, which
  // leaves out slanted faces.
  for (std::size_t i = 0; i < clusters.size(); ++i)
    if (i != chosen && std::fabs(dot(clusters[i].dir, d)) < 0.25) candidates.push_back(clusters[i].dir);
  OpeningFrame frame;
  frame.depth = d;
  frame.hinted = hint.has_value();
  if (candidates.size() > 1) {
    const Vec3d w0 = candidates[0];
    // Removing the part along the depth makes the first lateral perpendicular to it even where the
    // facets are not. The second is the cross product turned towards the second candidate, so the
    // frame can be left-handed.
    Vec3d first = sub(w0, scale(d, dot(w0, d)));
    const double l1 = norm(first);
    if (!(l1 > kZeroLength)) return std::nullopt;
    first = scale(first, 1.0 / l1);
    Vec3d second = cross(d, first);
    const double l2 = norm(second);
    if (!(l2 > kZeroLength)) return std::nullopt;
    second = scale(second, 1.0 / l2);
    if (dot(second, candidates[1]) < 0.0) second = neg(second);
    frame.first_lateral = first;
    frame.second_lateral = second;
  } else {
    const auto lat = laterals_for(d);
    if (!lat) return std::nullopt;
    frame.first_lateral = lat->first;
    frame.second_lateral = lat->second;
  }
  return frame;
}

bool is_rectangular_box_mesh(const Mesh& mesh) {
  const auto facets = mesh_facets(mesh, false);
  if (facets.empty()) return false;
  std::vector<Vec3d> classes;
  std::vector<std::vector<double>> offsets;
  for (const Facet& f : facets) {
    std::size_t k = classes.size();
    for (std::size_t i = 0; i < classes.size(); ++i)
      if (std::fabs(dot(f.normal, classes[i])) > 0.98) {
        k = i;
        break;
      }
    if (k == classes.size()) {
      if (classes.size() == 3) return false;
      classes.push_back(f.normal);
      offsets.emplace_back();
    }
    // Measured along the class direction rather than the facet's own normal, so that opposite
    // sides land on one axis. A box from x = 0 to x = 2 gives 0 and 2, or 0 and -2 when the first
    // normal pointed to -x. Coplanar triangles share an offset, so a finely split face still
    // passes.
    const double off = dot(classes[k], f.first);
    auto& kept = offsets[k];
    const bool known = std::any_of(kept.begin(), kept.end(), [&](double o) { return std::fabs(o - off) < 0.001; });
    if (!known) {
      if (kept.size() == 2) return false;
      kept.push_back(off);
    }
  }
  if (classes.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = i + 1; j < 3; ++j)
      if (!(std::fabs(dot(classes[i], classes[j])) <= 0.02)) return false;
  return std::all_of(offsets.begin(), offsets.end(), [](const auto& o) { return o.size() == 2; });
}

// Expects unit normals, since 0.999 is the cosine of about 2.6 degrees. Missing entries are
// skipped, and a 66th distinct direction discards the whole result instead of shortening the list.
std::optional<std::vector<Vec3d>> cluster_prism_directions(const std::vector<std::optional<Vec3d>>& normals) {
  std::vector<Vec3d> clusters;
  for (const auto& n : normals) {
    if (!n) continue;
    const bool joined =
        std::any_of(clusters.begin(), clusters.end(), [&](const Vec3d& c) { return std::fabs(dot(c, *n)) > 0.999; });
    if (joined) continue;
    if (clusters.size() == 65) return std::nullopt;
    clusters.push_back(*n);
  }
  return clusters;
}

}  // namespace geom::opening_frame
}  // namespace korvo::geometry::router::voids
