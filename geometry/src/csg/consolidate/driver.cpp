/*
 * Runs the whole consolidation: triangles are bucketed by plane, buckets become plans, plans
 * become a candidate mesh, and that mesh is checked against alternatives before a last recovery
 * step. The alternatives come from the same pipeline run again with other switches through a
 * result cache, so the main function re-enters itself. The checks for fold planes come before
 * those for supported cells, and both can return early. When there is too little to consolidate or
 * no candidate comes out, the input goes back unchanged.
 */
#include "csg/consolidate/driver.hpp"

#include <optional>
#include <set>

#include "csg/consolidate/buckets.hpp"
#include "csg/consolidate/candidates.hpp"
#include "csg/consolidate/emit.hpp"
#include "csg/consolidate/plans.hpp"
#include "csg/consolidate/preservation.hpp"
#include "csg/consolidate/recovery.hpp"
#include "csg/consolidate/ring_ops.hpp"
#include "csg/consolidate/supported_cells.hpp"
#include "exact_topology/exact_topology.hpp"

namespace korvo::geometry::csg::consolidate {

// The key holds three switches; the mesh, the unit scale and check_scaled_degeneracy are not in
// it, so one cache must serve a single input with those values fixed. Nested runs share the cache,
// and callers get clones, which they may move from without harming the stored entry.
Mesh SubResults::run(const Mesh& mesh, const Switches& switches, double unit_scale) {
  const std::array<bool, 3> key{switches.support_needle_cells, switches.fold_policy, switches.allow_multi_cell};
  for (const auto& [k, m] : entries_) {
    if (k == key) return m.clone();
  }
  Mesh result = consolidate_with_outcome(mesh.clone(), switches, unit_scale, nullptr, *this).mesh;
  entries_.emplace_back(key, result.clone());
  return result;
}

namespace {

bool strictly_closed(const Mesh& m) { return exact_topology::strict_closed_mesh(m); }

}  // namespace

Consolidated consolidate_with_outcome(Mesh input, const Switches& sw, double unit_scale, const Mesh* source,
                                      SubResults& sub_results) {
  // Fewer than two triangles leave nothing to merge.
  if (input.indices.size() < 6) return {std::move(input), false};
  const ring_ops::GuardScope guard_scope;

  BucketMap buckets = buckets::build(input);
  const auto merged = plane_merge::merge_rounding_split_buckets(buckets);
  supported_cells::Supported supported =
      supported_cells::find_with_policy(buckets, sw.fold_policy, sw.allow_multi_cell);
  // With needle cells off, only the fold planes and their neighbours stay supported.
  if (!sw.support_needle_cells) {
    supported.cells.clear();
    supported.planes.clear();
    for (const PlaneKey& k : supported.fold_planes) supported.planes.insert(k);
    for (const PlaneKey& k : supported.fold_neighbour_planes) supported.planes.insert(k);
  }
  plans::Planned planned = plans::build(buckets, merged, supported, unit_scale);
  auto candidate = candidates::emit(planned, buckets, supported);
  if (!candidate || candidate->positions.empty()) return {std::move(input), false};
  Mesh chosen = candidates::prefer_raw_if_cleaner(input, std::move(*candidate), buckets, supported);

  const Switches plain_switches{sw.support_needle_cells, false, sw.check_scaled_degeneracy, sw.allow_multi_cell};
  std::optional<Mesh> fallback;
  if (!supported.fold_planes.empty()) {
    // Step 9: every open edge of the choice must be covered by edges of the fold planes and their
    // neighbours. Each bucket is taken once.
    std::set<PlaneKey> keys(supported.fold_planes.begin(), supported.fold_planes.end());
    keys.insert(supported.fold_neighbour_planes.begin(), supported.fold_neighbour_planes.end());
    std::vector<preservation::Segment> segments;
    for (const PlaneKey& k : keys) {
      const auto it = buckets.find(k);
      if (it == buckets.end()) continue;
      for (const PlaneTri& t : it->second) {
        for (int e = 0; e < 3; ++e) segments.push_back({t.vertices[e], t.vertices[(e + 1) % 3]});
      }
    }
    bool covered = true;
    if (chosen.positions.size() >= 9 && chosen.indices.size() >= 3) {
      const preservation::SegmentIndex index(std::move(segments));
      for (const auto& [a, b] : conform::open_edges::open_edge_endpoints_at(chosen, 10000.0)) {
        // The endpoints are whole numbers on the 1e-4 grid: 12345 stands for 1.2345.
        const P3 pa{static_cast<double>(a[0]) / 10000.0, static_cast<double>(a[1]) / 10000.0,
                    static_cast<double>(a[2]) / 10000.0};
        const P3 pb{static_cast<double>(b[0]) / 10000.0, static_cast<double>(b[1]) / 10000.0,
                    static_cast<double>(b[2]) / 10000.0};
        if (!index.covers(pa, pb)) {
          covered = false;
          break;
        }
      }
    }
    // A plain run that closes under both tests wins at once. Otherwise it is kept, so that step 10
    // can weigh it against the choice without asking for it again.
    if (!covered) {
      Mesh plain = sub_results.run(input, plain_switches, unit_scale);
      if (strictly_closed(plain) && preservation::public_weld_closed(plain)) return {std::move(plain), false};
      fallback = std::move(plain);
    }

    // Step 10: closure repair.
    const bool chosen_strict = strictly_closed(chosen);
    const bool chosen_weld = preservation::public_weld_closed(chosen);
    if (!(chosen_strict && chosen_weld)) {
      if (!fallback) fallback = sub_results.run(input, plain_switches, unit_scale);
      const bool fallback_strict = strictly_closed(*fallback);
      // A strictly closed choice is never traded for a fallback that is not.
      const bool take = (!chosen_strict && fallback_strict) ||
                        (!chosen_weld && preservation::public_weld_closed(*fallback) && (fallback_strict || !chosen_strict));
      // Even a fallback that closes better is refused if it holds an uncertified needle, and the
      // choice then goes on to the later steps.
      if (take && !supported_cells::has_uncertified_needle(*fallback, supported)) return {std::move(*fallback), false};
      fallback.reset();
    }
  }

  if (!supported.cells.empty()) {
    // Step 11: the single-cell alternative. A strictly closed choice is only ever replaced by a
    // strictly closed alternative.
    const Switches single{supported.multi_cell, sw.fold_policy, sw.check_scaled_degeneracy, false};
    // With multi_cell set, the rerun keeps needle support but has allow_multi_cell off. Without
    // it, needle support is off, which empties the cells and keeps the rerun out of this step.
    Mesh alt = sub_results.run(input, single, unit_scale);
    const bool alt_strict = strictly_closed(alt);
    if (alt_strict) return {std::move(alt), false};
    const bool closed = strictly_closed(chosen);
    const bool needle = supported_cells::has_uncertified_needle(chosen, supported);
    const bool welded = preservation::public_weld_closed(chosen);
    bool take_alt = false;
    if (supported.multi_cell) {
      if (!(closed && welded)) {
        take_alt = true;
      } else if (sw.check_scaled_degeneracy) {
        Mesh scaled = chosen.clone();
        if (unit_scale != 1.0) {
          for (float& v : scaled.positions) v = static_cast<float>(v * unit_scale);
        }
        take_alt = scaled.needs_degenerate_cleanup();
      }
      take_alt = take_alt || needle;
    } else {
      // Without multi_cell, the choice gives way because of a needle, or because it fails a
      // closure test and the alternative either welds shut where the choice does not or compares
      // better on the signed boundary.
      take_alt = needle || (!(closed && welded) && ((!welded && preservation::public_weld_closed(alt)) ||
                                                   preservation::signed_boundary_worse(chosen, alt)));
    }
    // A strictly closed alternative has already been returned, so here the alternative can win
    // only over a choice that is not strictly closed either.
    if (take_alt && !(closed && !alt_strict)) return {std::move(alt), false};
  }

  // Step 12: recovery, carrying the input's origin and placement blocks.
  recovery::Recovered r = recovery::retry_closed_input(input, std::move(chosen), buckets, std::move(planned), supported,
                                                       unit_scale, source);
  // input can still be read here, because the earlier moves out of it all sit on return paths.
  r.mesh.origin = input.origin;
  r.mesh.instance_source = input.instance_source;
  r.mesh.world_transform = input.world_transform;
  r.mesh.rtc_rebased = input.rtc_rebased;
  // Only this return can report from_source as true.
  return {std::move(r.mesh), r.from_source};
}

}  // namespace korvo::geometry::csg::consolidate
