// The prism rung: the prismatic opening cut put into the ladder's shape.
#include "router/voids/strategy/strategies.hpp"
#include "router/voids/switches.hpp"

namespace korvo::geometry::router::voids::strategy::prism {

std::optional<StrategyCut> try_cut(Execution& execution, const Mesh& host, const VoidContext& context,
                                   std::uint32_t host_id) {
  if (!switches::prism_enabled()) return std::nullopt;
  const auto bounds = program::openings::host_bounds(host);
  const std::uint64_t before = host.indices.size() / 3;
  auto cut = execution.try_prism_cut(host, context, host_id);
  if (!cut) return std::nullopt;
  if (!cut->remaining)
    execution.record_host_cut_effect(host_id, before, cut->mesh.indices.size() / 3, context.axis_box_count(), bounds);
  return cut;
}

}  // namespace korvo::geometry::router::voids::strategy::prism
