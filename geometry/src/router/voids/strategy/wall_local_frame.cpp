// The last rung: the cut in a wall-local frame. Walls that run at an angle to the model axes are
// turned into a frame of their own, where their openings become axis boxes; the direct stage then
// tries the box fast path and the boolean tail, and the finish records what became of the host.
#include <algorithm>
#include <cmath>
#include <span>

#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/csg/clipping.hpp"
#include "korvo/geometry/facet_weld.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "rect_fast/rect_fast.hpp"
#include "router/voids/aabb_clip.hpp"
#include "router/voids/frame_snap.hpp"
#include "router/voids/geom/local_frame.hpp"
#include "router/voids/malformed_opening_repair.hpp"
#include "router/voids/post.hpp"
#include "router/voids/strategy/exact/tail.hpp"
#include "router/voids/strategy/strategies.hpp"
#include "router/voids/synthesis/merge.hpp"
#include "router/voids/switches.hpp"
#include "router/voids/vec.hpp"

namespace korvo::geometry::router::voids::strategy::wall_local_frame {

using namespace vec;
using program::openings::HostBounds;
using diagnostics::OpeningOutcomeKind;

// A frame of three unit axes (along, up, depth) about an origin.
struct WallFrame {
  Vec3d along{1, 0, 0}, up{0, 0, 1}, depth{0, 1, 0};
  Vec3d origin{0, 0, 0};
};

namespace {

Vec3d to_frame(const WallFrame& f, const Vec3d& p) {
  const Vec3d q = sub(p, f.origin);
  return {dot(f.along, q), dot(f.up, q), dot(f.depth, q)};
}
Vec3d dir_to_frame(const WallFrame& f, const Vec3d& d) { return {dot(f.along, d), dot(f.up, d), dot(f.depth, d)}; }
Vec3d from_frame(const WallFrame& f, const Vec3d& q) {
  return add(f.origin, add(add(scale(f.along, q[0]), scale(f.up, q[1])), scale(f.depth, q[2])));
}
Vec3d dir_from_frame(const WallFrame& f, const Vec3d& q) {
  return add(add(scale(f.along, q[0]), scale(f.up, q[1])), scale(f.depth, q[2]));
}

// The mesh's model positions carried into the frame (origin zero), normals turned with them.
Mesh mesh_to_frame(const Mesh& m, const WallFrame& f) {
  Mesh out;
  out.indices = m.indices;
  const std::size_t n = m.vertex_count();
  out.positions.reserve(3 * n);
  for (std::size_t v = 0; v < n; ++v) {
    const Vec3d q = to_frame(f, model_at(m, v));
    for (double c : q) out.positions.push_back(static_cast<float>(c));
  }
  if (m.has_normals()) {
    out.normals.reserve(3 * n);
    for (std::size_t v = 0; v < n; ++v) {
      const Vec3d d = dir_to_frame(f, {m.normals[3 * v], m.normals[3 * v + 1], m.normals[3 * v + 2]});
      for (double c : d) out.normals.push_back(static_cast<float>(c));
    }
  }
  return out;
}

// Back into model coordinates relative to `origin`.
Mesh mesh_from_frame(const Mesh& m, const WallFrame& f, const Vec3d& origin) {
  Mesh out;
  out.indices = m.indices;
  out.origin = origin;
  const std::size_t n = m.vertex_count();
  out.positions.reserve(3 * n);
  for (std::size_t v = 0; v < n; ++v) {
    const Vec3d p = sub(from_frame(f, model_at(m, v)), origin);
    for (double c : p) out.positions.push_back(static_cast<float>(c));
  }
  if (m.has_normals()) {
    out.normals.reserve(3 * n);
    for (std::size_t v = 0; v < n; ++v) {
      const Vec3d d = dir_from_frame(f, {m.normals[3 * v], m.normals[3 * v + 1], m.normals[3 * v + 2]});
      for (double c : d) out.normals.push_back(static_cast<float>(c));
    }
  }
  return out;
}

std::optional<Vec3d> direction_of(const CutterKind& c) {
  if (const auto* f = std::get_if<FramedBox>(&c.value)) return f->frame.depth;
  if (const auto* b = c.bounds()) return b->depth;
  return std::nullopt;
}

double largest_abs(const Vec3d& v) { return std::max({std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2])}); }

// The frame of the first skewed horizontal opening direction.
std::optional<WallFrame> frame_from_directions(const std::vector<CutterKind>& merged) {
  for (const CutterKind& c : merged) {
    const auto d = direction_of(c);
    if (!d) continue;
    if (std::fabs((*d)[2]) > 0.2 || largest_abs(*d) > kAxisAlignedCos) continue;
    const double l = norm(*d);
    if (!(l > kZeroLength)) return std::nullopt;
    const Vec3d n = scale(*d, 1.0 / l);
    Vec3d along = cross({0, 0, 1}, n);
    const double la = norm(along);
    if (!(la > kZeroLength)) return std::nullopt;
    along = scale(along, 1.0 / la);
    Vec3d up = cross(n, along);
    const double lu = norm(up);
    if (!(lu > kZeroLength)) return std::nullopt;
    return WallFrame{along, scale(up, 1.0 / lu), n, {0, 0, 0}};
  }
  return std::nullopt;
}

// A wall's frame: from the openings' own directions, else from openings whose depth runs
// vertically, else from the host's faces. Never with an axis box among the cutters: such a host
// is cut where it stands.
std::optional<WallFrame> choose_frame(const Mesh& host, const std::vector<CutterKind>& merged) {
  for (const CutterKind& c : merged)
    if (c.kind() == CutterKind::Kind::AxisBox) return std::nullopt;
  if (auto frame = frame_from_directions(merged)) return frame;
  auto wall = router::voids::local_frame::vertical_depth_wall_frame(host, merged);
  if (!wall) wall = router::voids::local_frame::host_thickness_wall_frame(host, merged);
  if (!wall) return std::nullopt;
  return WallFrame{wall->along, wall->up, wall->depth, {0, 0, 0}};
}

OpeningBounds frame_box(const Mesh& m, const WallFrame& f) {
  OpeningBounds b{{HUGE_VAL, HUGE_VAL, HUGE_VAL}, {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL}, std::nullopt};
  for (std::size_t v = 0; v < m.vertex_count(); ++v) {
    const Vec3d q = to_frame(f, model_at(m, v));
    for (std::size_t a = 0; a < 3; ++a) {
      if (std::isnan(q[a])) continue;
      b.min[a] = std::min(b.min[a], q[a]);
      b.max[a] = std::max(b.max[a], q[a]);
    }
  }
  return b;
}

std::optional<VoidContext> openings_in_frame(const VoidContext& context, const WallFrame& f) {
  VoidContext out;
  const std::array<Vec3d, 3> axes{f.along, f.up, f.depth};
  for (const CutterKind& c : context.merged) {
    if (c.kind() == CutterKind::Kind::AxisBox) return std::nullopt;
    const Mesh& m = *c.mesh();
    OpeningBounds box = frame_box(m, f);
    if (!std::isfinite(box.min[0]) || !std::isfinite(box.max[0])) return std::nullopt;
    if (const auto* fb = std::get_if<FramedBox>(&c.value)) {
      const Vec3d d = dir_to_frame(f, fb->frame.depth);
      if (fb->frame.is_axis_aligned_in(axes)) {
        box.depth = fb->frame.hinted && std::fabs(d[2]) < 0.98 ? d : Vec3d{0, 0, 1};
        out.cutters.push_back(CutterKind::axis_box(box, c.openings));
      } else {
        box.depth = d;
        out.cutters.push_back(CutterKind::mesh_cutter(box, mesh_to_frame(m, f), c.openings));
      }
    } else {
      const auto& mc = std::get<MeshCutter>(c.value);
      box.depth = mc.bounds.depth ? dir_to_frame(f, *mc.bounds.depth) : Vec3d{0, 0, 1};
      out.cutters.push_back(CutterKind::mesh_cutter(box, mesh_to_frame(m, f), c.openings));
    }
  }
  out.merged = synthesis::merge_rectangular_openings(out.cutters);
  return out;
}

std::pair<Vec3d, Vec3d> stored_bounds(const Mesh& m) {
  const auto [lo, hi] = m.bounds();
  return {{lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}};
}

}  // namespace

}  // namespace korvo::geometry::router::voids::strategy::wall_local_frame

namespace korvo::geometry::program::openings {

namespace wlf = router::voids::strategy::wall_local_frame;
namespace exact = router::voids::strategy::exact;
using router::diagnostics::OpeningOutcomeKind;

namespace {

// The rect-fast rung inside the last one: every merged cutter must be an axis box.
std::optional<Mesh> try_rect_fast(Execution& execution, const Mesh& host, const VoidContext& context,
                                  std::uint32_t host_id, const HostBounds& bounds, std::uint64_t triangles_before) {
  if (!router::voids::switches::rect_fast_enabled()) return std::nullopt;
  auto [hlo, hhi] = wlf::stored_bounds(host);
  if (host.positions.empty()) hlo = hhi = {0, 0, 0};
  std::vector<rect_fast::Box> boxes;
  for (const CutterKind& c : context.merged) {
    const auto* axis = std::get_if<router::voids::AxisBox>(&c.value);
    if (axis == nullptr) return std::nullopt;
    if (axis->bounds.depth) {
      const auto [lo, hi] = router::voids::aabb_clip::extend_opening_along_direction(axis->bounds.min, axis->bounds.max,
                                                                                     hlo, hhi, *axis->bounds.depth);
      boxes.push_back({lo, hi});
    } else {
      boxes.push_back({axis->bounds.min, axis->bounds.max});
    }
  }
  rect_fast::RectFastStats stats{};
  auto cut = rect_fast::subtract_rect_openings(host, boxes, stats);
  execution.effects().push({host_id, RectFastCounters{stats}});
  if (!cut) return std::nullopt;
  Mesh mesh = rect_fast::consolidate_keeping_closed(std::move(cut->mesh));
  std::vector<std::uint32_t> cut_ids, missed_ids;
  for (std::size_t i = 0; i < context.merged.size(); ++i) {
    auto& ids = cut->retained[i] ? cut_ids : missed_ids;
    ids.insert(ids.end(), context.merged[i].openings.begin(), context.merged[i].openings.end());
  }
  execution.record_outcomes(host_id, cut_ids, OpeningOutcomeKind::Cut, "rect_fast");
  execution.record_outcomes(host_id, missed_ids, OpeningOutcomeKind::MissesHost, "");
  execution.record_host_cut_effect(host_id, triangles_before, mesh.indices.size() / 3, context.axis_box_count(),
                                   bounds);
  return mesh;
}

// The tolerance that decides which frame coordinates are meant to be one plane: 2^-21 of the
// host's magnitude (a few 32-bit ulps there), never above 0.1 mm.
double snap_tolerance(const HostBounds& bounds) {
  float largest = 1.0F;
  for (float b : bounds) largest = std::fmax(largest, std::fabs(b));
  return std::min(static_cast<double>(largest) * 0x1p-21, 1e-4);
}

// True when the host's own positions do not span the ladder's bounds: the ladder moved its origin,
// so the framed result is judged the way it will be emitted.
bool rebased_host(const Mesh& host, const HostBounds& bounds) {
  std::array<float, 6> own{};
  if (!host.positions.empty()) {
    const auto [lo, hi] = host.bounds();
    own = {lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]};
  }
  for (std::size_t i = 0; i < 6; ++i)
    if (!(own[i] == bounds[i])) return true;
  return false;
}

std::size_t sliver_count(const Mesh& m) { return mesh_check::triangle_shape(m).first; }

// The frame stage: one cut in the frame, audited; when it came out open, or with slivers beside
// openings that only touch the host's faces, one more cut on host and cutters snapped onto shared
// frame planes. The retry replaces the first result only when it encloses the same volume (0.1 %),
// has fewer slivers where they were counted and passes the same closure audit; otherwise the first
// result stands with the effects it recorded.
Mesh cut_in_wall_frame(Execution& execution, const Mesh& host, const wlf::WallFrame& frame,
                       const VoidContext& framed_context, std::uint32_t host_id, const HostBounds& bounds) {
  namespace snap = router::voids::frame_snap;
  const double tol = snap_tolerance(bounds);
  Mesh framed_host = wlf::mesh_to_frame(host, frame);
  const auto [box_lo, box_hi] = wlf::stored_bounds(framed_host);
  const std::vector<std::size_t> touching = snap::touching_openings(framed_context.cutters, box_lo, box_hi, tol);
  const std::size_t snapshot = execution.effects().size();
  const bool rebased = rebased_host(host, bounds);
  Mesh r1 = execution.cut_in_frame(std::move(framed_host), framed_context, host_id, bounds, false);
  Mesh back1 = wlf::mesh_from_frame(r1, frame, host.origin);
  const bool closed1 = rebased ? snap::closed_as_emitted(back1) : snap::closed_and_consistently_wound(r1);
  std::optional<std::size_t> slivers1;
  if (closed1 && !touching.empty()) slivers1 = sliver_count(r1);
  if (r1.positions.empty() || (closed1 && (touching.empty() || *slivers1 == 0))) return back1;

  const double volume1 = snap::enclosed_volume(r1);
  EffectSet saved = execution.effects().split_off(snapshot);
  Mesh snapped_host = wlf::mesh_to_frame(host, frame);
  VoidContext snapped;
  snapped.cutters = framed_context.cutters;
  std::optional<std::span<const std::size_t>> restriction;
  if (slivers1) restriction = std::span<const std::size_t>(touching);
  snap::snap_to_frame_planes(snapped_host, snapped.cutters, restriction, tol);
  snapped.merged = router::voids::synthesis::merge_rectangular_openings(snapped.cutters);
  Mesh r2 = execution.cut_in_frame(std::move(snapped_host), snapped, host_id, bounds, false);
  const double volume2 = snap::enclosed_volume(r2);
  bool accept = snap::volumes_agree(volume1, volume2);
  if (accept && slivers1) accept = sliver_count(r2) < *slivers1;
  std::optional<Mesh> back2;
  if (accept && rebased) {
    back2 = wlf::mesh_from_frame(r2, frame, host.origin);
    accept = snap::closed_as_emitted(*back2);
  } else if (accept) {
    accept = snap::closed_and_consistently_wound(r2);
    if (accept) back2 = wlf::mesh_from_frame(r2, frame, host.origin);
  }
  if (accept) return std::move(*back2);
  execution.effects().truncate(snapshot);
  execution.effects().append(std::move(saved));
  return back1;
}

}  // namespace

Mesh Execution::cut_in_frame(Mesh host, const VoidContext& context, std::uint32_t host_id, const HostBounds& bounds,
                             bool frame_stage) {
  if (context.cutters.empty()) return host;
  const std::uint64_t triangles_before = host.indices.size() / 3;
  if (frame_stage && !context.merged.empty()) {
    if (auto frame = wlf::choose_frame(host, context.merged)) {
      const auto [lo, hi] = host.bounds();
      for (std::size_t a = 0; a < 3; ++a)
        frame->origin[a] = static_cast<double>((lo[a] + hi[a]) * 0.5F) + host.origin[a];
      if (auto framed_context = wlf::openings_in_frame(context, *frame))
        return cut_in_wall_frame(*this, host, *frame, *framed_context, host_id, bounds);
    }
  }
  Mesh welded = facet_weld::weld_near_coplanar_facets(host);
  if (auto fast = try_rect_fast(*this, welded, context, host_id, bounds, triangles_before)) {
    fast->origin = welded.origin;
    return std::move(*fast);
  }
  Mesh working = std::move(welded);
  // Many openings on few triangles: the exact tail gets enough triangles to carry them.
  if (const std::size_t n = context.merged.size(); n >= 8) {
    const std::size_t t = std::max<std::size_t>(1, working.triangle_count());
    const std::uint32_t levels = t >= 4 * n ? 0 : (4 * t < n ? 2 : 1);
    if (levels != 0) working = working.subdivided(levels);
  }
  bool finite = true;
  for (float c : working.positions) finite = finite && std::isfinite(c);
  if (working.positions.empty() || !finite || working.indices.size() < 12) {
    record_outcomes(host_id, context.opening_ids(), OpeningOutcomeKind::Refused, "", "open host");
    return working;
  }
  csg::ClippingProcessor processor(1.0);
  processor.set_epsilon(1e-6);
  FailureCapture capture(*this, processor, host_id);
  const auto [work_lo, work_hi] = wlf::stored_bounds(working);
  const std::vector<CutterKind> prepared = exact::prepare_cutters(context.merged, work_lo, work_hi);
  // Malformed mesh cutters stay out of the tail: the finish re-cuts them as boxes.
  std::vector<std::uint32_t> recut;
  for (const CutterKind& c : context.merged)
    if (const auto* m = std::get_if<router::voids::MeshCutter>(&c.value))
      if (router::voids::malformed_opening_repair::opening_obb_if_malformed(m->mesh))
        recut.insert(recut.end(), c.openings.begin(), c.openings.end());
  const Mesh before = working.clone();
  auto tail = exact::run(*this, std::move(working), prepared, processor, host_id);
  capture.release();
  router::voids::post::FinishInputs inputs;
  inputs.execution = this;
  inputs.context = &context;
  inputs.host_before = &before;
  inputs.triangles_before = triangles_before;
  inputs.bounds = bounds;
  inputs.work_lo = work_lo;
  inputs.work_hi = work_hi;
  inputs.host_id = host_id;
  inputs.host_changed = tail.host_changed;
  Mesh cut = router::voids::post::finish(std::move(tail.host), inputs);
  record_outcomes(host_id, recut, OpeningOutcomeKind::Cut, "recut");
  return cut;
}

}  // namespace korvo::geometry::program::openings
