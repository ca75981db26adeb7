/*
 * Finds a frame (along, up, depth) for a wall that stands at an angle to the model axes, either
 * from the host's largest vertical faces or from the lateral axes of a framed cutter. The two
 * searches exclude each other: one requires that no cutter carries a depth direction, the other
 * that all of them carry a nearly vertical one. Both pass a candidate depth through
 * wall_frame_from_depth and accept it only when the host is slender in the resulting frame.
 */
#include "router/voids/geom/local_frame.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "router/voids/vec.hpp"

namespace korvo::geometry::router::voids::local_frame {

using namespace vec;

namespace {

// Largest z component of a unit vector that still counts as horizontal, about 11.5 degrees of
// tilt.
constexpr double kHorizontalLimit = 0.2;
// Cosine of about 11.5 degrees.
constexpr double kNearParallel = 0.98;
constexpr double kSlenderness = 4.0;

double largest_abs(const Vec3d& v) { return std::max({std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2])}); }

// Smallest and largest projection on `axis`, NaN ignored; none without a vertex.
std::optional<std::pair<double, double>> projection_range(const Mesh& mesh, const Vec3d& axis) {
  const std::size_t n = mesh.vertex_count();
  if (n == 0) return std::nullopt;
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  for (std::size_t v = 0; v < n; ++v) {
    const double s = dot(at(mesh, v), axis);
    if (std::isnan(s)) continue;
    lo = std::min(lo, s);
    hi = std::max(hi, s);
  }
  // If every projection was NaN the pair is (infinity, -infinity); extent_along_axis catches this
  // by testing the first value.
  return std::pair{lo, hi};
}

// Long and high enough for its thickness along the frame's axes.
bool slender(const Mesh& host, const WallFrame& f) {
  const auto length = extent_along_axis(host, f.along);
  const auto height = extent_along_axis(host, f.up);
  const auto thickness = extent_along_axis(host, f.depth);
  if (!length || !height || !thickness) return false;
  // A thickness of 0.25 needs a length and a height of at least 1. A flat host is refused, since
  // zero thickness would satisfy both ratios.
  return *thickness > kZeroLength && *length >= kSlenderness * *thickness && *height >= kSlenderness * *thickness;
}

std::optional<Vec3d> carried_direction(const CutterKind& c) {
  if (const auto* framed = std::get_if<FramedBox>(&c.value)) {
    // A framed box always has some depth axis, so it counts as carried only when it was made from
    // a given direction.
    if (framed->frame.hinted) return framed->frame.depth;
    return std::nullopt;
  }
  return c.bounds()->depth;
}

}  // namespace

std::optional<WallFrame> wall_frame_from_depth(const Vec3d& d) {
  const double l = norm(d);
  // Written as a negated comparison so that a NaN length is refused too.
  if (!(l > kZeroLength)) return std::nullopt;
  const Vec3d n = scale(d, 1.0 / l);
  if (std::fabs(n[2]) > kHorizontalLimit) return std::nullopt;
  // The depth's horizontal part turned a quarter about Z. For n = (1,0,0) this gives along =
  // (0,1,0) and up = (0,0,1). The order of the cross product below makes the frame right-handed
  // with up pointing upward.
  Vec3d along{-n[1], n[0], 0.0};
  const double la = norm(along);
  if (!(la > kZeroLength)) return std::nullopt;
  along = scale(along, 1.0 / la);
  const Vec3d up = cross(n, along);
  const double lu = norm(up);
  if (!(lu > kZeroLength)) return std::nullopt;
  return WallFrame{along, scale(up, 1.0 / lu), n};
}

std::optional<double> extent_along_axis(const Mesh& mesh, const Vec3d& axis) {
  const auto range = projection_range(mesh, axis);
  if (!range || !std::isfinite(range->first)) return std::nullopt;
  return range->second - range->first;
}

std::optional<WallFrame> host_thickness_wall_frame(const Mesh& host, std::span<const CutterKind> cutters) {
  if (cutters.empty()) return std::nullopt;
  for (const CutterKind& c : cutters)
    if (carried_direction(c)) return std::nullopt;
  struct Cluster {
    Vec3d normal;
    double weight;
  };
  // One cluster per face direction; opposite faces of the wall fall into one, oriented like the
  // first triangle that opened it.
  std::vector<Cluster> clusters;
  const std::size_t n = host.vertex_count();
  for (std::size_t t = 0; t + 2 < host.indices.size(); t += 3) {
    const std::uint32_t i0 = host.indices[t], i1 = host.indices[t + 1], i2 = host.indices[t + 2];
    if (i0 >= n || i1 >= n || i2 >= n) continue;
    const Vec3d p0 = at(host, i0);
    const Vec3d c = cross(sub(at(host, i1), p0), sub(at(host, i2), p0));
    // Twice the triangle's area; the factor is common to all triangles and does not affect which
    // cluster weighs most.
    const double w = norm(c);
    if (!(w > kZeroLength)) continue;
    const Vec3d normal = scale(c, 1.0 / w);
    if (std::fabs(normal[2]) > kHorizontalLimit) continue;
    const auto found = std::find_if(clusters.begin(), clusters.end(), [&](const Cluster& k) {
      return std::fabs(dot(normal, k.normal)) > kNearParallel;
    });
    if (found == clusters.end()) {
      clusters.push_back({normal, w});
      continue;
    }
    // Turned to the cluster's side before adding, since the normals of two equal opposite faces
    // would otherwise cancel to zero.
    const double s = dot(normal, found->normal) < 0.0 ? -1.0 : 1.0;
    // An area-weighted mean that shifts as triangles join, so a large face pulls the direction
    // more than a sliver does.
    const Vec3d sum = add(scale(normal, s * w), scale(found->normal, found->weight));
    const double ls = norm(sum);
    if (!(ls > kZeroLength)) continue;
    found->normal = scale(sum, 1.0 / ls);
    found->weight += w;
  }
  if (clusters.empty()) return std::nullopt;
  const Cluster* best = &clusters.front();
  for (const Cluster& k : clusters)
    if (k.weight > best->weight) best = &k;
  // Only the heaviest direction is tried: if it lies within a degree of a model axis there is no
  // frame, even when another cluster is oblique.
  if (largest_abs(best->normal) > kAxisAlignedCos) return std::nullopt;
  const auto frame = wall_frame_from_depth(best->normal);
  if (!frame || !slender(host, *frame)) return std::nullopt;
  return frame;
}

std::optional<WallFrame> vertical_depth_wall_frame(const Mesh& host, std::span<const CutterKind> cutters) {
  if (cutters.empty()) return std::nullopt;
  for (const CutterKind& c : cutters) {
    const auto d = carried_direction(c);
    if (!d) return std::nullopt;
    const double l = norm(*d);
    // Divided by the length because a carried direction need not be a unit vector: (0, 0, -2)
    // gives 1 and passes, as the sign is ignored.
    if (!(l > kZeroLength) || !(std::fabs((*d)[2]) / l >= kNearParallel)) return std::nullopt;
  }
  const OpeningFrame* frame = nullptr;
  for (const CutterKind& c : cutters) {
    const auto* framed = std::get_if<FramedBox>(&c.value);
    // The first framed box with both laterals nearly horizontal supplies the candidates; later
    // ones are not consulted.
    if (framed != nullptr && std::fabs(framed->frame.first_lateral[2]) <= kHorizontalLimit &&
        std::fabs(framed->frame.second_lateral[2]) <= kHorizontalLimit) {
      frame = &framed->frame;
      break;
    }
  }
  if (frame == nullptr) return std::nullopt;
  const auto first = extent_along_axis(host, frame->first_lateral);
  const auto second = extent_along_axis(host, frame->second_lateral);
  if (!first || !second) return std::nullopt;
  // The lateral along which the host is shorter is taken as the wall's thickness: extents of 6 and
  // 0.3 choose the second lateral, and a tie keeps the first.
  const Vec3d depth = *second < *first ? frame->second_lateral : frame->first_lateral;
  if (largest_abs(depth) > kAxisAlignedCos) return std::nullopt;
  const auto wall = wall_frame_from_depth(depth);
  if (!wall || !slender(host, *wall)) return std::nullopt;
  return wall;
}

}  // namespace korvo::geometry::router::voids::local_frame
