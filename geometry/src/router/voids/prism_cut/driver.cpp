// The prismatic opening cut's entry on the ladder. It declines every host for now, so the rest of
// the ladder cuts.
#include "program/openings/execution.hpp"

namespace korvo::geometry::program::openings {

std::optional<StrategyCut> Execution::try_prism_cut(const Mesh& /*host*/, const VoidContext& /*context*/,
                                                    std::uint32_t /*host_id*/) {
  return std::nullopt;
}

}  // namespace korvo::geometry::program::openings
