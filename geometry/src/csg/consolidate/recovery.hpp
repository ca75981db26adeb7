// Recovery from the source triangles: when the chosen candidate fails the exact grid audit, plans
// whose triangles were not exactly coplanar are split into coplanar groups and planned again; the
// new candidate is taken only if its exact volume and box equal those of a closed reference.
#pragma once

#include <optional>

#include "csg/consolidate/plan_records.hpp"
#include "csg/consolidate/supported_cells.hpp"
#include "exact_topology/kernel_grid.hpp"

namespace korvo::geometry::csg::consolidate::recovery {

struct Recovered {
  Mesh mesh;
  bool from_source = false;
};

[[nodiscard]] Recovered retry_closed_input(const Mesh& input, Mesh chosen, const BucketMap& buckets, plans::Planned planned,
                                           const supported_cells::Supported& supported, double unit_scale,
                                           const Mesh* source);

[[nodiscard]] Recovered retry_from_source(Mesh chosen, const BucketMap& buckets, plans::Planned planned,
                                          const exact_topology::kernel_grid::GridAnalysis& reference,
                                          const supported_cells::Supported& supported, double unit_scale);

namespace prism_source {
struct Prepared {
  exact_topology::kernel_grid::GridAnalysis analysis;
  plans::Planned planned;
  BucketMap buckets;
};
[[nodiscard]] std::optional<Prepared> prepare(const Mesh& input, const Mesh& source, const BucketMap& buckets,
                                              const supported_cells::Supported& supported, double unit_scale);
}  // namespace prism_source

}  // namespace korvo::geometry::csg::consolidate::recovery
