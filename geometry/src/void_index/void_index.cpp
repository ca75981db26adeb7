/*
 * Hands the openings of a host down to the elements below it in the aggregation, adding to the
 * index in place. The hosts are listed before the walk because the walk inserts new keys into the
 * map it would otherwise be iterating.
 */
#include <algorithm>

#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/relationship_indexes.hpp"

namespace korvo::geometry::void_index {

void propagate_voids_via_aggregates(VoidIndex& voids, const AggregateMap& aggregates) {
  if (voids.empty() || aggregates.empty()) return;
  std::vector<std::uint32_t> hosts;
  hosts.reserve(voids.size());
  for (const auto& [host, openings] : voids) hosts.push_back(host);
  std::sort(hosts.begin(), hosts.end());  // the map's order differs from run to run

  core::IdHashSet visited;
  std::vector<std::uint32_t> stack;
  for (const std::uint32_t host : hosts) {
    // Taken by value, since voids[part] below may insert into the same map while this list is
    // being read.
    const std::vector<std::uint32_t> openings = voids[host];
    const auto parts = aggregates.find(host);
    if (openings.empty() || parts == aggregates.end()) continue;
    visited.clear();
    visited.insert(host);
    stack.assign(parts->second.begin(), parts->second.end());
    // Depth first over the aggregation; cycles end at visited elements.
    while (!stack.empty()) {
      const std::uint32_t part = stack.back();
      stack.pop_back();
      // A part reached through two parents can be on the stack twice; the second pop ends here.
      if (!visited.insert(part).second) continue;
      auto& list = voids[part];
      for (const std::uint32_t o : openings) {
        if (std::find(list.begin(), list.end(), o) == list.end()) list.push_back(o);
      }
      if (const auto sub = aggregates.find(part); sub != aggregates.end()) {
        for (const std::uint32_t s : sub->second) {
          if (!visited.contains(s)) stack.push_back(s);
        }
      }
    }
  }
}

}  // namespace korvo::geometry::void_index
