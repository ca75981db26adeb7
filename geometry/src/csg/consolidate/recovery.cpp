/*
 * Tries to replace a consolidated mesh that fails grid analysis by one whose plane buckets are
 * split into separated groups. retry_closed_input decides whether a retry applies and picks the
 * reference solid: the input itself or, where that is degenerate, a copy with its thin triangles
 * dropped by prism_source::prepare. retry_from_source then plans the groups, emits a candidate and
 * accepts it only if it matches the reference. On failure the chosen mesh is handed back unchanged
 * with false.
 */
#include "csg/consolidate/recovery.hpp"

#include <algorithm>

#include "csg/consolidate/candidates.hpp"
#include "csg/consolidate/plans.hpp"
#include "csg/consolidate/preservation.hpp"
#include "korvo/geometry/robust_predicates.hpp"

namespace korvo::geometry::csg::consolidate::recovery {

namespace kg = exact_topology::kernel_grid;

namespace {

// Needs a non-empty group, whose first triangle gives the plane. The comparison with zero has no
// tolerance, so a corner slightly off that plane refuses the group.
bool group_coplanar(const std::vector<std::size_t>& group, const std::vector<PlaneTri>& tris) {
  const Tri3& f = tris[group.front()].vertices;
  for (std::size_t k = 1; k < group.size(); ++k) {
    for (const P3& p : tris[group[k]].vertices) {
      if (robust::orient3d(f[0].data(), f[1].data(), f[2].data(), p.data()) != 0.0) return false;
    }
  }
  return true;
}

using TriKey = std::array<supported_cells::VertexKey, 3>;
// Sorting makes two buckets comparable whatever the order of their triangles. The corner order
// within a triangle still counts, and so do repeated triangles.
std::vector<TriKey> sorted_keys(const std::vector<PlaneTri>& tris) {
  std::vector<TriKey> out;
  out.reserve(tris.size());
  for (const PlaneTri& t : tris) {
    out.push_back({supported_cells::vertex_key(t.vertices[0]), supported_cells::vertex_key(t.vertices[1]),
                   supported_cells::vertex_key(t.vertices[2])});
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Recovered retry_from_source(Mesh chosen, const BucketMap& buckets, plans::Planned planned, const kg::GridAnalysis& reference,
                            const supported_cells::Supported& supported, double unit_scale) {
  // New ids start above the largest in use. With ids 1 to 5, splitting plan 3 into groups starting
  // at triangles 0 and 2 keeps 3 for the first and gives 6 to the second.
  std::uint32_t next_id = 1;
  for (const auto& p : planned.plans) next_id = std::max(next_id, p.id + 1);
  std::vector<conform::PlanBucket> fresh;
  bool split = false;
  auto bucket = buckets.begin();
  // Plans and buckets are walked in step, so plan i must belong to the i-th bucket in map order.
  for (std::size_t i = 0; i < planned.plans.size() && bucket != buckets.end(); ++i, ++bucket) {
    conform::PlanBucket& plan = planned.plans[i];
    auto retry = std::move(plan.retry_geometry);
    // A moved-from optional still holds a value, so it has to be cleared explicitly.
    plan.retry_geometry.reset();
    const auto& tris = bucket->second;
    std::optional<plan::Groups> groups;
    if (retry) groups = plan::disjoint::separated_groups(retry->first_triangle, retry->other_triangles);
    bool usable = groups.has_value();
    if (usable) {
      for (const auto& g : *groups) {
        bool in_range = !g.empty();
        for (const std::size_t ix : g) in_range = in_range && ix < tris.size();
        // The range check must come first, as group_coplanar indexes tris without checking. One
        // bad group rejects the whole split, and the bucket stays a single plan.
        if (!in_range || !group_coplanar(g, tris)) {
          usable = false;
          break;
        }
      }
    }
    if (!usable) {
      plan.reset_for_retry();
      fresh.push_back(std::move(plan));
      continue;
    }
    split = true;
    for (const auto& g : *groups) {
      const std::uint32_t id = g.front() == 0 ? plan.id : next_id++;
      fresh.push_back(plan::plan_one(plan::append_groups(g, tris), false, id, true, unit_scale, retry->area));
    }
  }
  if (!split) return {std::move(chosen), false};
  planned.plans = std::move(fresh);
  auto candidate = candidates::emit(planned, buckets, supported);
  if (!candidate) return {std::move(chosen), false};
  const auto analysis = kg::analyze(*candidate, true);
  // Volume and bounds must equal the reference exactly, while open edges are compared with the
  // chosen mesh, the one being replaced.
  if (analysis && analysis->six_volume == reference.six_volume && analysis->min == reference.min &&
      analysis->max == reference.max && preservation::public_weld_closed(*candidate) &&
      !preservation::signed_boundary_worse(*candidate, chosen) &&
      !supported_cells::has_uncertified_needle(*candidate, supported)) {
    return {std::move(*candidate), true};
  }
  return {std::move(chosen), false};
}

Recovered retry_closed_input(const Mesh& input, Mesh chosen, const BucketMap& buckets, plans::Planned planned,
                             const supported_cells::Supported& supported, double unit_scale, const Mesh* source) {
  const bool any_retry = std::any_of(planned.plans.begin(), planned.plans.end(),
                                     [](const auto& p) { return p.retry_geometry.has_value(); });
  if (!any_retry) return {std::move(chosen), false};
  // A chosen mesh that passes analysis needs no recovery.
  if (kg::analyze(chosen, false)) return {std::move(chosen), false};
  const auto reference = kg::analyze(input, true);
  if (reference) {
    return retry_from_source(std::move(chosen), buckets, std::move(planned), *reference, supported, unit_scale);
  }
  if (reference.error() == kg::GridDefect::Degenerate && source != nullptr) {
    if (auto prepared = prism_source::prepare(input, *source, buckets, supported, unit_scale)) {
      return retry_from_source(std::move(chosen), prepared->buckets, std::move(prepared->planned), prepared->analysis,
                               supported, unit_scale);
    }
  }
  return {std::move(chosen), false};
}

namespace prism_source {

std::optional<Prepared> prepare(const Mesh& input, const Mesh& source, const BucketMap& buckets,
                                const supported_cells::Supported& supported, double unit_scale) {
  if (input.plane_tags || source.needs_degenerate_cleanup()) return std::nullopt;
  Mesh copy = input.clone();
  const std::size_t before = copy.indices.size();
  copy.drop_thin_triangles_inner(0, 0x1p-16);
  // If nothing was dropped, the copy would only repeat the analysis that already failed for the
  // input.
  if (copy.indices.size() == before) return std::nullopt;
  auto analysis = kg::analyze(copy, true);
  if (!analysis) return std::nullopt;
  BucketMap fresh = buckets::build(copy);
  const auto merged = plane_merge::merge_rounding_split_buckets(fresh);
  // The supported planes were found on the original buckets, so they carry over only if each still
  // has the same triangles after the drop.
  for (const PlaneKey& k : supported.planes) {
    const auto a = buckets.find(k);
    const auto b = fresh.find(k);
    if (a == buckets.end() || b == fresh.end() || sorted_keys(a->second) != sorted_keys(b->second)) return std::nullopt;
  }
  // The plans are built from fresh before it is moved into the result.
  Prepared out{*analysis, plans::build(fresh, merged, supported, unit_scale), {}};
  out.buckets = std::move(fresh);
  return out;
}

}  // namespace prism_source

}  // namespace korvo::geometry::csg::consolidate::recovery
