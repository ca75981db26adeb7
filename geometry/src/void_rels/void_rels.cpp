/*
 * Builds the map from a host element to its openings out of relation records, hands the openings
 * down the aggregation, and sorts the lists. A record that does not decode, is too short or lacks
 * a needed reference is skipped, so the rest still count.
 */
#include <algorithm>

#include "korvo/geometry/relationship_indexes.hpp"
#include "void_rels/read_relation.hpp"

namespace korvo::geometry::void_rels {

VoidIndex resolve_void_index(std::span<const RelationSpan> void_spans, std::span<const RelationSpan> aggregate_spans,
                             core::EntityDecoder& decoder) {
  VoidIndex voids;
  for (const auto& span : void_spans) {
    const auto rel = relations::read_relation(decoder, span.id, span.start, span.end);
    if (!rel || rel->size() < 6) continue;
    const auto host = rel->get(4)->as_entity_ref();
    const auto opening = rel->get(5)->as_entity_ref();
    if (host && opening) voids[*host].push_back(*opening);
  }
  // Aggregate records are decoded only when some host has an opening to hand down.
  if (!aggregate_spans.empty() && !voids.empty()) {
    void_index::propagate_voids_via_aggregates(voids, fold_aggregate_rels(aggregate_spans, decoder));
  }
  // Sorting comes last because the propagation appends to these lists.
  for (auto& [host, openings] : voids) {
    if (openings.size() > 1) std::sort(openings.begin(), openings.end());
  }
  return voids;
}

AggregateMap fold_aggregate_rels(std::span<const RelationSpan> aggregate_spans, core::EntityDecoder& decoder) {
  AggregateMap aggregates;
  for (const auto& span : aggregate_spans) {
    const auto rel = relations::read_relation(decoder, span.id, span.start, span.end);
    if (!rel || rel->size() < 5) continue;
    const auto whole = rel->get(4)->as_entity_ref();
    if (!whole) continue;
    auto parts = rel->get_refs(5);
    if (!parts) continue;
    // Several relations may name the same whole; their parts are joined in span order.
    auto& list = aggregates[*whole];
    list.insert(list.end(), parts->begin(), parts->end());
  }
  return aggregates;
}

}  // namespace korvo::geometry::void_rels
