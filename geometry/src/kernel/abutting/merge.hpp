// Cutters that abut face to face are merged before a subtraction: a difference keeps every cutter
// piece inside the host, so touching faces subtracted as separate components would stay inside
// the result. Each group of facing cutters becomes their exact union, made after the facing planes
// are welded together and accepted only when it is closed and keeps the members' volume.
#pragma once

#include <vector>

#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::abutting {

// The cutters after merging, a merged group in the place of its lowest member. The trial unions
// share one budget allowance, which is given back afterwards; when it runs out the remaining groups
// stay unmerged.
[[nodiscard]] std::vector<Soup> merge_abutting_components(std::vector<Soup> cutters);

}  // namespace korvo::geometry::kernel::abutting
