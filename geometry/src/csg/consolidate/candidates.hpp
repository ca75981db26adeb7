// Candidate emission and choice: a ladder of consolidated candidates of rising cost, each taken
// only when it passes the closure tests, then the raw-or-consolidated choice.
#pragma once

#include <cstddef>
#include <optional>

#include "csg/consolidate/plan_records.hpp"
#include "csg/consolidate/supported_cells.hpp"

namespace korvo::geometry::csg::consolidate {

namespace candidates {
[[nodiscard]] std::optional<Mesh> emit(plans::Planned& planned, const BucketMap& buckets,
                                       const supported_cells::Supported& supported);
[[nodiscard]] Mesh prefer_raw_if_cleaner(const Mesh& raw, Mesh consolidated, const BucketMap& buckets,
                                         const supported_cells::Supported& supported);
}  // namespace candidates

[[nodiscard]] std::optional<Mesh> complete_conformed_candidate(Mesh mesh, bool emitted, bool exact);
// Undirected edges whose use balance is not zero, vertices keyed by their exact float patterns.
[[nodiscard]] std::size_t count_open_boundary_edges_exact(const Mesh& mesh);
// Triangles whose shortest edge is above 1e-6 and whose longest is more than 50 times it.
[[nodiscard]] std::size_t count_spike_triangles(const Mesh& mesh);

}  // namespace korvo::geometry::csg::consolidate
