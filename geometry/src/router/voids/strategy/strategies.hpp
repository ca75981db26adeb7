// The rungs of the cut ladder before the cut in a wall-local frame. Each declines (no value) or
// answers the cut host with the openings it left to the rest of the ladder.
#pragma once

#include <cstdint>
#include <optional>

#include "program/openings/execution.hpp"

namespace korvo::geometry::router::voids::strategy {

using program::openings::Execution;
using program::openings::StrategyCut;
using program::openings::VoidContext;

namespace param_rect {
[[nodiscard]] std::optional<StrategyCut> try_cut(Execution& execution, const Mesh& host, const VoidContext& context,
                                                 std::uint32_t host_id);
}
namespace bool2d {
[[nodiscard]] std::optional<StrategyCut> try_cut(Execution& execution, const Mesh& host, const VoidContext& context,
                                                 std::uint32_t host_id);
// The staged cut's closure audit: open edges of host and result on the 1e-4 grid.
[[nodiscard]] bool staged_audit_accepts(std::size_t host_defects, std::size_t result_defects);
}
namespace prism {
[[nodiscard]] std::optional<StrategyCut> try_cut(Execution& execution, const Mesh& host, const VoidContext& context,
                                                 std::uint32_t host_id);
}

}  // namespace korvo::geometry::router::voids::strategy
