// The public consolidation entries of the clipping facade.
#include <optional>

#include "csg/consolidate/buckets.hpp"
#include "csg/consolidate/candidates.hpp"
#include "csg/consolidate/driver.hpp"
#include "csg/consolidate/plans.hpp"
#include "csg/consolidate/source_boundary.hpp"
#include "csg/consolidate/supported_cells.hpp"
#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/csg/clipping.hpp"

namespace korvo::geometry::csg {

namespace {

// The planes of a strictly closed mesh redrawn from their own exact vertices: planes meet vertex
// for vertex, so the result is strictly closed whenever it is built at all.
std::optional<Mesh> exact_rebuild(const Mesh& mesh, double unit_scale) {
  using namespace consolidate;
  BucketMap buckets = buckets::build(mesh);
  const auto merged = plane_merge::merge_rounding_split_buckets(buckets);
  const supported_cells::Supported none;
  const plans::Planned planned = plans::build(buckets, merged, none, unit_scale);
  auto rebuilt = source_boundary::build(planned.plans, buckets);
  if (!rebuilt) return std::nullopt;
  const std::size_t indices = rebuilt->indices.size();
  auto done = complete_conformed_candidate(std::move(*rebuilt), true, true);
  if (!done || done->indices.size() != indices || !exact_topology::strict_closed_mesh(*done) ||
      supported_cells::has_uncertified_needle(*done, none)) {
    return std::nullopt;
  }
  done->origin = mesh.origin;
  done->instance_source = mesh.instance_source;
  done->world_transform = mesh.world_transform;
  done->rtc_rebased = mesh.rtc_rebased;
  return done;
}

}  // namespace

namespace consolidate {

// A strictly closed input is never returned open: when the consolidation is not strictly closed,
// the planes are rebuilt from their exact vertices, and when that fails too the input comes back
// as it was.
Consolidated consolidate_keeping_closure(Mesh mesh, const Switches& switches, double unit_scale, const Mesh* source) {
  const bool closed = exact_topology::strict_closed_mesh(mesh);
  Mesh kept = closed ? mesh.clone() : Mesh{};
  SubResults sub_results;
  Consolidated out = consolidate_with_outcome(std::move(mesh), switches, unit_scale, source, sub_results);
  if (closed && !exact_topology::strict_closed_mesh(out.mesh)) {
    if (auto rebuilt = exact_rebuild(kept, unit_scale)) return {std::move(*rebuilt), false};
    return {std::move(kept), false};
  }
  return out;
}

}  // namespace consolidate

namespace {

// Consolidates with the entries' switches.
consolidate::Consolidated run(Mesh mesh, double unit_scale, const Mesh* source) {
  return consolidate::consolidate_keeping_closure(std::move(mesh), consolidate::Switches{true, true, false, true},
                                                  unit_scale, source);
}

}  // namespace

Mesh consolidate_coplanar_with_unit_scale(Mesh mesh, double unit_scale) {
  return run(std::move(mesh), unit_scale, nullptr).mesh;
}

PrismConsolidation consolidate_prism_cut(Mesh mesh, const Mesh& prism_source) {
  auto out = run(std::move(mesh), 1.0, &prism_source);
  return {std::move(out.mesh), out.from_source};
}

}  // namespace korvo::geometry::csg
