// The prism rung: the prismatic opening cut put into the ladder's shape.
#include <algorithm>
#include <vector>

#include "router/voids/strategy/strategies.hpp"
#include "router/voids/switches.hpp"

namespace korvo::geometry::router::voids::strategy::prism {

namespace {

// The ids of the openings a context still has to cut, sorted and without repeats.
std::vector<std::uint32_t> opening_ids(const VoidContext& context) {
  std::vector<std::uint32_t> ids;
  for (const auto* list : {&context.cutters, &context.merged})
    for (const auto& c : *list) ids.insert(ids.end(), c.openings.begin(), c.openings.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

std::optional<StrategyCut> try_cut(Execution& execution, const Mesh& host, const VoidContext& context,
                                   std::uint32_t host_id) {
  if (!switches::prism_enabled()) return std::nullopt;
  const auto bounds = program::openings::host_bounds(host);
  const std::uint64_t before = host.indices.size() / 3;
  auto cut = execution.try_prism_cut(host, context, host_id);
  if (!cut) return std::nullopt;
  if (!cut->remaining)
    execution.record_host_cut_effect(host_id, before, cut->mesh.indices.size() / 3, context.axis_box_count(), bounds);
  // Every opening this rung took gets its outcome here; those it left go on down the ladder and
  // get theirs from the rung that takes them.
  const std::vector<std::uint32_t> all = opening_ids(context);
  const std::vector<std::uint32_t> left = cut->remaining ? opening_ids(*cut->remaining) : std::vector<std::uint32_t>{};
  std::vector<std::uint32_t> taken;
  std::set_difference(all.begin(), all.end(), left.begin(), left.end(), std::back_inserter(taken));
  execution.record_outcomes(host_id, taken, router::diagnostics::OpeningOutcomeKind::Cut, "prism");
  return cut;
}

}  // namespace korvo::geometry::router::voids::strategy::prism
