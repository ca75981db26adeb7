/*
 * Turns the grid analysis of a mesh and the counts of mesh booleans into small JSON objects.
 */
#include "csg_figures.hpp"

#include "exact_topology/kernel_grid.hpp"

namespace probe {

nlohmann::json grid_json(const korvo::geometry::Mesh& mesh) {
  namespace kg = korvo::geometry::exact_topology::kernel_grid;
  const auto grid = kg::analyze(mesh, true);
  // All three keys are present on success and on failure; the one that does not apply stays null.
  nlohmann::json out{{"closed", grid.has_value()}, {"defect", nullptr}, {"volume6", nullptr}};
  if (grid) {
    out["volume6"] = korvo::geometry::kernel::to_decimal(grid->six_volume);
  } else {
    out["defect"] = static_cast<int>(grid.error());
  }
  return out;
}

nlohmann::json census_json(const korvo::geometry::csg::census::Counts& c) {
  const auto& counts = c.per_kind;
  // Names match per_kind by position.
  return {{"subtract", counts[0]}, {"union", counts[1]}, {"intersection", counts[2]}, {"clip", counts[3]}};
}

}  // namespace probe
