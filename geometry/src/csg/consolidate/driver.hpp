// The consolidation driver: every plane of a boolean result redrawn as clean planar regions,
// never making a closed result open. Plane buckets, supported cells, plans, the candidate ladder
// and the raw-or-consolidated choice, then alternative consolidations under other switches and
// the recovery from the source triangles.
#pragma once

#include <array>
#include <vector>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::csg::consolidate {

struct Switches {
  bool support_needle_cells = true;
  bool fold_policy = true;
  bool check_scaled_degeneracy = false;
  bool allow_multi_cell = true;
};

// Alternative consolidations of one input, computed at most once per switch key
// (support_needle_cells, fold_policy, allow_multi_cell) under one outermost call.
class SubResults {
 public:
  [[nodiscard]] Mesh run(const Mesh& mesh, const Switches& switches, double unit_scale);

 private:
  std::vector<std::pair<std::array<bool, 3>, Mesh>> entries_;
};

struct Consolidated {
  Mesh mesh;
  bool from_source = false;
};

[[nodiscard]] Consolidated consolidate_with_outcome(Mesh input, const Switches& switches, double unit_scale,
                                                    const Mesh* source, SubResults& sub_results);

// The same with a fresh cache, never answering a strictly closed input open: an open
// consolidation gives way to the planes rebuilt from their exact vertices, or to the input.
[[nodiscard]] Consolidated consolidate_keeping_closure(Mesh input, const Switches& switches, double unit_scale,
                                                       const Mesh* source);

}  // namespace korvo::geometry::csg::consolidate
