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

// The cutters whose boxes reach the host's box, and the ids of those that do not. Openings beside
// the host cannot be cut by any rung; keeping them from the prism driver keeps its pairwise work to
// the openings that matter.
std::pair<VoidContext, std::vector<std::uint32_t>> within_reach(const Mesh& host, const VoidContext& context) {
  VoidContext near;
  std::vector<std::uint32_t> far;
  if (host.positions.empty()) return {context.clone(), far};
  const auto [lo, hi] = host.bounds();
  for (const CutterKind& c : context.merged) {
    Vec3d clo, chi;
    if (const auto* b = c.bounds()) {
      clo = b->min;
      chi = b->max;
    } else {
      const auto [mlo, mhi] = c.mesh()->bounds();
      for (std::size_t a = 0; a < 3; ++a) {
        clo[a] = static_cast<double>(mlo[a]) + c.mesh()->origin[a];
        chi[a] = static_cast<double>(mhi[a]) + c.mesh()->origin[a];
      }
    }
    bool reaches = true;
    for (std::size_t a = 0; a < 3; ++a) {
      // A margin of 1 % of the host's extent (at least 1e-3) keeps openings that only touch it.
      const double h0 = static_cast<double>(lo[a]) + host.origin[a], h1 = static_cast<double>(hi[a]) + host.origin[a];
      const double m = std::max(0.01 * (h1 - h0), 1e-3);
      reaches = reaches && !(clo[a] > h1 + m) && !(chi[a] < h0 - m);
    }
    if (reaches) {
      near.merged.push_back(c);
    } else {
      far.insert(far.end(), c.openings.begin(), c.openings.end());
    }
  }
  if (far.empty()) return {context.clone(), far};
  near.cutters = near.merged;
  return {std::move(near), std::move(far)};
}

}  // namespace

std::optional<StrategyCut> try_cut(Execution& execution, const Mesh& host, const VoidContext& full,
                                   std::uint32_t host_id) {
  if (!switches::prism_enabled()) return std::nullopt;
  auto [context, beside] = within_reach(host, full);
  if (context.merged.empty()) return std::nullopt;
  const auto bounds = program::openings::host_bounds(host);
  const std::uint64_t before = host.indices.size() / 3;
  auto cut = execution.try_prism_cut(host, context, host_id);
  if (!cut) return std::nullopt;
  std::sort(beside.begin(), beside.end());
  beside.erase(std::unique(beside.begin(), beside.end()), beside.end());
  execution.record_outcomes(host_id, beside, router::diagnostics::OpeningOutcomeKind::MissesHost, "");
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
