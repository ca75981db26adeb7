// The export ledger: edits that were due and carried out, counted once per entity.
#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log {

void Ledger::nominate(std::uint32_t id, Kind kind) {
  nominated_[index(kind)].insert(id);
  // Set edits are nominated when they are already carried out; the others are carried out by
  // the rewrite that nominates them.
  if (kind != Kind::PropertySets && kind != Kind::QuantitySets) recorded_[index(kind)].insert(id);
}

std::size_t Ledger::modified_count() const {
  core::IdHashSet modified;
  for (std::size_t k = 0; k < std::size(nominated_); ++k) {
    if (recorded_[k].empty()) continue;
    for (const std::uint32_t id : nominated_[k]) {
      if (recorded_[k].contains(id)) modified.insert(id);
    }
  }
  return modified.size();
}

void Nominees::nominate_delivered(Ledger& ledger, std::uint32_t id, const Delivery& delivery) const {
  if (delivery.attributes_changed && first_nominees.contains(id)) ledger.nominate(id, Kind::NamedAttributes);
}

}  // namespace korvo::exports::step_log
