/*
 * Subtracts a list of cutters from a host mesh, sharing one boolean between several cutters where
 * possible. After a union pass over overlapping cutters, run plans batches of cutters whose boxes
 * stay apart, then walks the list in order. A batch is tried when its first member comes up; a
 * cutter still not consumed is cut alone, with a box clip as the last resort. Tail carries the
 * current host and the consumed flags through these steps, and cutters are extended again as the
 * host changes. Axis boxes should go through prepare_cutters first, because the single cut refuses
 * them.
 */
#include "router/voids/strategy/exact/tail.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "kernel/mesh_bridge.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/mesh_weld.hpp"
#include "router/voids/aabb_clip.hpp"
#include "router/voids/coaxial_union.hpp"
#include "router/voids/geom/parity.hpp"
#include "router/voids/malformed_opening_repair.hpp"
#include "router/voids/sweep.hpp"
#include "router/voids/synthesis/exit_cap.hpp"
#include "router/voids/vec.hpp"

namespace korvo::geometry::router::voids::strategy::exact {

using namespace vec;
using diagnostics::OpeningOutcomeKind;
using program::openings::Execution;

namespace {

Vec3d thinnest_axis(double ex, double ey, double ez) {
  if (std::min(ex, ey) > ez) return {0, 0, 1};
  if (ex > ey) return {0, 1, 0};
  return {1, 0, 0};
}

std::pair<Vec3d, Vec3d> bounds64(const Mesh& m) {
  if (m.positions.empty()) return {{0, 0, 0}, {0, 0, 0}};
  const auto [lo, hi] = m.bounds();
  return {{lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}};
}

}  // namespace

// Picks the axis on which the box sticks out of the host the most, adding both sides. With a host
// from 0 to 0.2 in y and a box from -0.1 to 0.3, y scores 0.2. Overhang up to 1e-6 is ignored, and
// on a tie the lower axis stays.
Vec3d infer_box_penetration_dir(const Vec3d& box_lo, const Vec3d& box_hi, const Vec3d& host_lo, const Vec3d& host_hi) {
  std::size_t best = 3;
  double largest = 1e-6;
  for (std::size_t a = 0; a < 3; ++a) {
    const double over = std::max(host_lo[a] - box_lo[a], 0.0) + std::max(box_hi[a] - host_hi[a], 0.0);
    if (over > largest) {
      largest = over;
      best = a;
    }
  }
  if (best < 3) {
    Vec3d d{0, 0, 0};
    d[best] = 1.0;
    return d;
  }
  // The box does not stick out anywhere, so its thinnest axis is used, with the same tie rules as
  // thinnest_axis.
  const double ex = std::fabs(box_hi[0] - box_lo[0]), ey = std::fabs(box_hi[1] - box_lo[1]),
               ez = std::fabs(box_hi[2] - box_lo[2]);
  if (ez < ex && ez < ey) return {0, 0, 1};
  if (ex > ey) return {0, 1, 0};
  return {1, 0, 0};
}

// A stated direction is returned as it is, without normalising; one of practically zero length
// counts as not stated.
Vec3d cutter_direction(const Mesh& cutter, const std::optional<Vec3d>& stated) {
  if (stated && norm(*stated) > 1e-12) return *stated;
  const auto [lo, hi] = bounds64(cutter);
  return thinnest_axis(std::fabs(hi[0] - lo[0]), std::fabs(hi[1] - lo[1]), std::fabs(hi[2] - lo[2]));
}

Mesh sequential_cutter(const Mesh& cutter, const std::optional<Vec3d>& stated, const Mesh& host) {
  return synthesis::extend_opening_mesh_through_host(cutter, host, cutter_direction(cutter, stated));
}

// Extends the cutter like sequential_cutter, then welds it and demands a closed surface. None
// means the cutter cannot join a batch; it can still be cut alone, where this test is not applied.
std::optional<Mesh> batch_cutter(const Mesh& cutter, const std::optional<Vec3d>& stated, const Mesh& host) {
  Mesh extended = synthesis::extend_opening_mesh_through_host(cutter, host, cutter_direction(cutter, stated));
  Mesh welded = mesh_position_weld::weld_impl(extended, true, 1e-6F);
  if (welded.indices.empty()) return std::nullopt;
  // The edge ledger is built on the welded mesh because it keys vertices by their bits: corners
  // that differ by a rounding error would otherwise look like open edges.
  const auto ledger = mesh_check::ledger::EdgeLedger::build(welded, mesh_check::ledger::LedgerKey::bits(),
                                                           mesh_check::ledger::CollapsePolicy::Stop);
  if (ledger.collapsed) return std::nullopt;
  // Each edge must run as often one way as the other. An edge shared by two consistently wound
  // triangles counts 1 and 1; an open rim counts 1 and 0 and is refused.
  for (const auto& [edge, counts] : ledger.edges)
    if (counts.forward != counts.backward) return std::nullopt;
  return welded;
}

namespace {

std::optional<Vec3d> stated_direction(const CutterKind& c) {
  if (const auto* f = std::get_if<FramedBox>(&c.value)) return f->frame.depth;
  if (const auto* m = std::get_if<MeshCutter>(&c.value)) return m->bounds.depth;
  return std::nullopt;
}

}  // namespace

// Tells whether welding left the triangles exactly as the one-by-one path would build them against
// this host. cut_batch hands the answer to the processor along with the meshes.
bool batch_cutters_match_sequential(const Mesh& host, const std::vector<CutterKind>& cutters,
                                    const std::vector<BatchEntry>& entries) {
  for (const BatchEntry& e : entries) {
    const CutterKind& c = cutters[e.index];
    if (c.kind() == CutterKind::Kind::AxisBox) return false;
    const Mesh rebuilt = sequential_cutter(*c.mesh(), stated_direction(c), host);
    if (kernel::mesh_bridge::mesh_to_tris(rebuilt) != kernel::mesh_bridge::mesh_to_tris(e.mesh)) return false;
  }
  return true;
}

// Within a group the indices ascend and no two boxes overlap. If boxes 0 and 1 overlap and box 2
// is clear of both, the groups are {0, 2} and {1}.
std::vector<std::vector<std::size_t>> first_fit_groups(const std::vector<std::pair<Vec3d, Vec3d>>& boxes) {
  // Candidates whose boxes overlap are found through a sweep along x over the boxes placed so far;
  // each candidate then joins the earliest group none of whose members it overlaps.
  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::size_t> group_of(boxes.size(), 0);
  std::vector<std::size_t> order(boxes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Overlap partners of each candidate among the earlier ones, from one sweep over all boxes.
  std::vector<std::vector<std::size_t>> earlier(boxes.size());
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // The index breaks ties, so boxes with equal starts are swept in the same order on every run.
    return boxes[a].first[0] < boxes[b].first[0] || (boxes[a].first[0] == boxes[b].first[0] && a < b);
  });
  // The comparisons are strict, so boxes that merely touch count as overlapping and end up in
  // different groups.
  const auto overlap = [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < 3; ++k)
      if (boxes[a].first[k] > boxes[b].second[k] || boxes[b].first[k] > boxes[a].second[k]) return false;
    return true;
  };
  std::vector<std::size_t> active;
  for (std::size_t k : order) {
    // Starts only grow along the sweep, so a box that ends before this one starts cannot meet a
    // later one either and can be dropped for good.
    std::erase_if(active, [&](std::size_t a) { return boxes[a].second[0] < boxes[k].first[0]; });
    // The sweep runs in x order but the grouping below runs in index order, so each pair is filed
    // under its larger index.
    for (std::size_t a : active)
      if (overlap(a, k)) earlier[std::max(a, k)].push_back(std::min(a, k));
    active.push_back(k);
  }
  for (std::size_t k = 0; k < boxes.size(); ++k) {
    std::vector<std::size_t> blocked;
    for (std::size_t a : earlier[k]) blocked.push_back(group_of[a]);
    std::sort(blocked.begin(), blocked.end());
    blocked.erase(std::unique(blocked.begin(), blocked.end()), blocked.end());
    // Finds the smallest group number missing from the sorted, duplicate-free list: blocked groups
    // 0, 1 and 3 give 2. If none is free, g equals the number of groups and a new one is opened.
    std::size_t g = 0;
    while (g < blocked.size() && blocked[g] == g) ++g;
    if (g == groups.size()) groups.emplace_back();
    groups[g].push_back(k);
    group_of[k] = g;
  }
  return groups;
}

// Turns axis boxes into mesh cutters and puts them ahead of the rest. Positions in the returned
// list therefore need not match those in merged, and later steps index the returned list.
std::vector<CutterKind> prepare_cutters(const std::vector<CutterKind>& merged, const Vec3d& host_lo,
                                        const Vec3d& host_hi) {
  std::vector<CutterKind> boxes, others;
  for (const CutterKind& c : merged) {
    if (const auto* axis = std::get_if<AxisBox>(&c.value)) {
      OpeningBounds b = axis->bounds;
      // A box with a stated depth is stretched through the host right here. Without one only the
      // direction is filled in, and the stretching is left to the step that builds the cutter.
      if (b.depth) {
        std::tie(b.min, b.max) = aabb_clip::extend_opening_along_direction(b.min, b.max, host_lo, host_hi, *b.depth);
      } else {
        b.depth = infer_box_penetration_dir(b.min, b.max, host_lo, host_hi);
      }
      boxes.push_back(CutterKind::mesh_cutter(b, synthesis::make_box_mesh(b.min, b.max), c.openings));
    } else if (const auto* mc = std::get_if<MeshCutter>(&c.value)) {
      // A malformed cutter is re-cut as a box by the finish instead.
      if (!malformed_opening_repair::opening_obb_if_malformed(mc->mesh)) others.push_back(c);
    } else {
      others.push_back(c);
    }
  }
  for (CutterKind& c : others) boxes.push_back(std::move(c));
  return boxes;
}

namespace {

std::string_view reason_of(csg::GroupReject r) {
  switch (r) {
    case csg::GroupReject::BudgetTripped: return "budget";
    case csg::GroupReject::EmptyHost: return "open host";
    default: return "boolean failure";
  }
}

// State of one run. consumed and batch_of are indexed like cutters, and each batch entry's index
// points into that same list.
struct Tail {
  Execution& execution;
  csg::ClippingProcessor& processor;
  std::uint32_t host_id;
  Mesh host;
  bool host_changed = false;
  Vec3d box_lo, box_hi;  // the host's box before the tail
  float volume_floor;
  const std::vector<CutterKind>* cutters = nullptr;
  std::vector<bool> consumed;
  std::vector<std::vector<BatchEntry>> batches;
  std::vector<std::size_t> batch_of;  // per cutter: its batch, or none (SIZE_MAX)

  // True when the given box spans the host's starting box on all three axes, falling short by at
  // most 3 % of the extent per side. For a host from 0 to 10, lo may be up to 0.3 and hi down to
  // 9.7. The 1e-9 keeps a small tolerance on a flat axis.
  bool inside_inset(const Vec3d& lo, const Vec3d& hi) const {
    for (std::size_t a = 0; a < 3; ++a) {
      const double e = 0.03 * std::max(std::fabs(box_hi[a] - box_lo[a]), 1e-9);
      if (!(lo[a] <= box_lo[a] + e && hi[a] >= box_hi[a] - e)) return false;
    }
    return true;
  }

  // Selects cutters fit for a shared boolean and groups them. A cutter passed over here is neither
  // consumed nor given an outcome; it keeps SIZE_MAX and is judged again by cut_single.
  void plan_groups() {
    const std::vector<CutterKind>& list = *cutters;
    batch_of.assign(list.size(), SIZE_MAX);
    Vec3f hlo{0, 0, 0}, hhi{0, 0, 0};
    if (!host.positions.empty()) std::tie(hlo, hhi) = host.bounds();
    std::vector<BatchEntry> cands;
    std::vector<std::pair<Vec3d, Vec3d>> boxes;
    for (std::size_t j = 0; j < list.size(); ++j) {
      const CutterKind& c = list[j];
      if (consumed[j] || c.kind() == CutterKind::Kind::AxisBox) continue;
      const Mesh* mesh = c.mesh();
      bool finite = mesh->vertex_count() >= 3;
      for (float x : mesh->positions) finite = finite && std::isfinite(x);
      if (!finite) continue;
      const auto [clo, chi] = mesh->bounds();
      bool apart = false;
      for (std::size_t a = 0; a < 3; ++a) apart = apart || hlo[a] > chi[a] || clo[a] > hhi[a];
      if (apart) continue;
      double volume = 1.0;
      for (std::size_t a = 0; a < 3; ++a) volume *= static_cast<double>(chi[a] - clo[a]);
      if (static_cast<double>(volume_floor) > volume) continue;
      auto batch_mesh = batch_cutter(*mesh, stated_direction(c), host);
      if (!batch_mesh) continue;
      auto [blo, bhi] = bounds64(*batch_mesh);
      // A cutter that spans the whole host is left to cut_single, which has the test for an
      // engulfed host.
      if (inside_inset(blo, bhi)) continue;
      // Padding by 0.001 on both sides makes boxes up to 0.002 apart count as overlapping, which
      // keeps near neighbours out of the same batch.
      for (std::size_t a = 0; a < 3; ++a) {
        blo[a] -= 0.001;
        bhi[a] += 0.001;
      }
      cands.push_back({j, std::move(*batch_mesh)});
      boxes.emplace_back(blo, bhi);
    }
    for (const auto& group : first_fit_groups(boxes)) {
      if (group.size() < 2) continue;
      std::vector<BatchEntry> batch;
      for (std::size_t k : group) {
        // The batch's number is noted before the batch is appended, so it equals the current size.
        // Moving the candidate is fine because first_fit_groups places each one in exactly one
        // group.
        batch_of[cands[k].index] = batches.size();
        batch.push_back(std::move(cands[k]));
      }
      batches.push_back(std::move(batch));
    }
  }

  // Each early return leaves the host and the consumed flags as they were, so the members then
  // fall back to being cut one at a time.
  void cut_batch(std::vector<BatchEntry> entries) {
    const std::vector<CutterKind>& list = *cutters;
    // The planned meshes were extended through the host as it stood at planning. Once the host has
    // changed they are rebuilt, and one cutter that fails drops the whole batch.
    if (host_changed) {
      for (BatchEntry& e : entries) {
        const CutterKind& c = list[e.index];
        if (c.kind() == CutterKind::Kind::AxisBox) return;
        auto rebuilt = batch_cutter(*c.mesh(), stated_direction(c), host);
        if (!rebuilt) return;
        e.mesh = std::move(*rebuilt);
      }
    }
    const std::size_t t = host.indices.size() / 3;
    const bool same = batch_cutters_match_sequential(host, list, entries);
    std::vector<const Mesh*> meshes;
    for (const BatchEntry& e : entries) meshes.push_back(&e.mesh);
    csg::SubtractOutcome result = processor.subtract_mesh_many_inner(host, meshes, same);
    // A result with under a quarter of the host's triangles, or under four, is taken as a failed
    // boolean. A host of 100 triangles needs 25 left; one of 12 needs 4.
    if (result.is_rejected() || result.mesh.positions.empty() ||
        result.mesh.indices.size() / 3 < std::max<std::size_t>(4, t / 4))
      return;
    host = std::move(result.mesh);
    host_changed = true;
    for (const BatchEntry& e : entries) {
      consumed[e.index] = true;
      outcome(list[e.index], OpeningOutcomeKind::Cut, "exact");
    }
  }

  void outcome(const CutterKind& c, OpeningOutcomeKind kind, std::string_view rung, std::string_view reason = {}) {
    execution.record_outcomes(host_id, c.openings, kind, rung, reason);
  }

  // False when the host was engulfed (the walk stops).
  bool cut_single(const CutterKind& c) {
    const Mesh* mesh = c.mesh();
    std::optional<Vec3d> stated;
    Vec3d fb_lo, fb_hi;
    // Besides the direction, this picks the box for the clip fallback: a framed box takes its
    // mesh's axis-aligned bounds, a mesh cutter its stored bounds.
    if (const auto* f = std::get_if<FramedBox>(&c.value)) {
      stated = f->frame.depth;
      std::tie(fb_lo, fb_hi) = bounds64(f->mesh);
    } else if (const auto* m = std::get_if<MeshCutter>(&c.value)) {
      stated = m->bounds.depth;
      fb_lo = m->bounds.min;
      fb_hi = m->bounds.max;
    } else {
      outcome(c, OpeningOutcomeKind::Refused, "", "boolean failure");
      return true;
    }
    Vec3f hlo{0, 0, 0}, hhi{0, 0, 0};
    if (!host.positions.empty()) std::tie(hlo, hhi) = host.bounds();
    // Coordinates must be finite before the bounds are compared, since comparisons with NaN are
    // false and would let the cutter slip past the tests below.
    bool finite = mesh->vertex_count() >= 3;
    for (float x : mesh->positions) finite = finite && std::isfinite(x);
    if (!finite) {
      outcome(c, OpeningOutcomeKind::Refused, "", "boolean failure");
      return true;
    }
    const auto [clo, chi] = mesh->bounds();
    for (std::size_t a = 0; a < 3; ++a)
      if (hlo[a] > chi[a] || clo[a] > hhi[a]) {
        outcome(c, OpeningOutcomeKind::MissesHost, "");
        return true;
      }
    if (volume_floor > (chi[0] - clo[0]) * (chi[1] - clo[1]) * (chi[2] - clo[2])) {
      outcome(c, OpeningOutcomeKind::Refused, "", "volume floor");
      return true;
    }
    // A cheap box test against the current host, with 3 % slack per side, decides whether the
    // parity test is worth running.
    bool covers = true;
    for (std::size_t a = 0; a < 3; ++a) {
      const float m = 0.03F * std::max(std::fabs(hhi[a] - hlo[a]), 1e-9F);
      covers = covers && clo[a] <= hlo[a] + m && chi[a] >= hhi[a] - m;
    }
    if (covers && geom::parity::opening_engulfs_host_solid(host, *mesh)) {
      host = Mesh{};
      host_changed = true;
      outcome(c, OpeningOutcomeKind::Cut, "exact");
      return false;
    }
    const std::size_t t = host.indices.size() / 3;
    const std::size_t floor = std::max<std::size_t>(4, t / 4);
    csg::SubtractOutcome result = processor.subtract_single(host, sequential_cutter(*mesh, stated, host), true);
    // Kind, reject and the rejected state are read now because the result is moved from just
    // below.
    const bool possibly_same = result.kind == csg::SubtractOutcome::Kind::Unconfirmed;
    const csg::GroupReject reject = result.reject;
    const bool refused = result.is_rejected();
    std::optional<Mesh> kept = sweep::mesh_to_keep(std::move(result), host);
    if (kept && !kept->positions.empty() && kept->indices.size() / 3 >= floor) {
      host = std::move(*kept);
      host_changed = true;
      outcome(c, OpeningOutcomeKind::Cut, "exact");
      return true;
    }
    // A kept mesh with too few triangles also arrives here and goes on to the box fallback with
    // this reason.
    std::string_view reason = "boolean failure";
    if (!kept) {
      if (possibly_same) {
        outcome(c, OpeningOutcomeKind::MissesHost, "");
        return true;
      }
      if (refused) {
        // An open host or a lack of overlap settles the outcome at once. A tripped budget, an
        // unchanged host or an invalid output goes on to the box fallback, carrying its reason
        // along.
        switch (reject) {
          case csg::GroupReject::EmptyHost:
            outcome(c, OpeningOutcomeKind::Refused, "", "open host");
            return true;
          case csg::GroupReject::NoOverlap:
            outcome(c, OpeningOutcomeKind::MissesHost, "");
            return true;
          case csg::GroupReject::BudgetTripped:
          case csg::GroupReject::Unchanged:
          case csg::GroupReject::InvalidOutput:
            reason = reason_of(reject);
            break;
          default:
            outcome(c, OpeningOutcomeKind::Refused, "", reason_of(reject));
            return true;
        }
      }
    }
    // The box fallback: the host surface inside the cutter's box, extended through the host, is
    // clipped away (no reveal faces: the void program's audit reports the open result).
    const Vec3d d = stated ? *stated
                           : thinnest_axis(std::fabs(box_hi[0] - box_lo[0]), std::fabs(box_hi[1] - box_lo[1]),
                                           std::fabs(box_hi[2] - box_lo[2]));
    // Extension is measured against the host's box from before the tail, so earlier cuts that
    // shrank the host do not shorten the reach.
    const auto [elo, ehi] = aabb_clip::extend_opening_along_direction(fb_lo, fb_hi, box_lo, box_hi, d);
    bool swallows = true;
    for (std::size_t a = 0; a < 3; ++a) {
      const double e = 0.03 * std::max(std::fabs(box_hi[a] - box_lo[a]), 1e-9);
      swallows = swallows && elo[a] <= box_lo[a] + e && ehi[a] >= box_hi[a] - e;
    }
    const bool unchanged_refusal = refused && reject == csg::GroupReject::Unchanged;
    // When the extended box spans the starting host, clipping could take everything away, so the
    // opening is settled without it. A refusal as unchanged counts as a miss, other cases as
    // refused.
    if (swallows && !kept) {
      outcome(c, unchanged_refusal ? OpeningOutcomeKind::MissesHost : OpeningOutcomeKind::Refused, "",
              unchanged_refusal ? "" : reason);
      return true;
    }
    if (geom::parity::opening_redundant_with_host(host, *mesh, d)) {
      outcome(c, OpeningOutcomeKind::MissesHost, "");
      return true;
    }
    Mesh clipped = aabb_clip::cut_rectangular_opening(host, elo, ehi);
    clipped.origin = host.origin;
    // t was counted before the boolean and the host has not been replaced since. An equal triangle
    // count is read as nothing clipped, and an empty result is not accepted either.
    if (!clipped.positions.empty() && clipped.indices.size() / 3 != t) {
      host = std::move(clipped);
      host_changed = true;
      outcome(c, OpeningOutcomeKind::Cut, "box_clip");
      return true;
    }
    outcome(c, unchanged_refusal ? OpeningOutcomeKind::MissesHost : OpeningOutcomeKind::Refused, "",
            unchanged_refusal ? "" : reason);
    return true;
  }
};

}  // namespace

TailResult run(Execution& execution, Mesh host, const std::vector<CutterKind>& cutters,
               csg::ClippingProcessor& processor, std::uint32_t host_id) {
  // The bounds are read before the host is moved into Tail.
  const auto [lo, hi] = bounds64(host);
  // The least cutter box volume depends on quality. A cutter of 0.05 by 0.05 by 0.03 has 0.000075,
  // which is below 1e-4 and refused at lower levels but passes at level 3 and up.
  const float floor = execution.quality().level() >= 3 ? 1e-9F : 1e-4F;
  Tail tail{execution, processor, host_id, std::move(host), false, lo, hi, floor, &cutters, {}, {}, {}};
  tail.cutters = &cutters;
  tail.consumed.assign(cutters.size(), false);
  tail.batch_of.assign(cutters.size(), SIZE_MAX);
  // Overlapping cutters first, one boolean per group; what the groups removed is cut.
  coaxial_union::coaxial_union_prepass(execution, tail.host, cutters, tail.consumed, tail.host_changed, processor);
  for (std::size_t j = 0; j < cutters.size(); ++j)
    if (tail.consumed[j]) tail.outcome(cutters[j], OpeningOutcomeKind::Cut, "exact");
  if (cutters.size() >= 2) tail.plan_groups();
  for (std::size_t j = 0; j < cutters.size(); ++j) {
    if (tail.consumed[j]) continue;
    if (const std::size_t b = tail.batch_of[j]; b != SIZE_MAX) {
      // The batch is taken out as it is tried. If it fails, its later members find an empty one
      // and go straight to cut_single instead of repeating the boolean.
      std::vector<BatchEntry> batch = std::exchange(tail.batches[b], {});
      if (batch.size() >= 2) tail.cut_batch(std::move(batch));
      if (tail.consumed[j]) continue;
    }
    if (!tail.cut_single(cutters[j])) {
      // The host is gone: the later openings meet no material.
      for (std::size_t k = j + 1; k < cutters.size(); ++k)
        if (!tail.consumed[k]) tail.outcome(cutters[k], OpeningOutcomeKind::MissesHost, "");
      break;
    }
  }
  return {std::move(tail.host), tail.host_changed};
}

}  // namespace korvo::geometry::router::voids::strategy::exact
