// The first scan of the entity store: the project id, the relationship edge groups and the lookup
// maps from objects to their property sets, quantity sets, classifications, materials and
// documents.

#include <algorithm>

#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "native_store/native_store.hpp"
#include "native_store/relationship_collector.hpp"

namespace ostrel::native_store {

using korvo::core::AttributeValue;
using korvo::core::DecodedEntity;
using korvo::core::EntityDecoder;
using korvo::core::EntityScanner;
using namespace ostrel::model_data;

// Turns relationship records into edge groups and object lookup maps. A keyword is first mapped to
// a role; project and set records are merely noted by id, while relationship records are decoded
// and handed to the collector, which appends edges at once. Property and material associations are
// also held back until finish, because the sets they name may come later in the file and materials
// are ordered by relationship id. So finish must run last, after all records have been fed in. The
// kind table supplies attribute positions and codes for the relationships that need no rule of
// their own.
const std::vector<RelationshipKind>& relationship_kinds() {
  // Built once on first use and kept for the rest of the program, so pointers to its rows, as held
  // in RelationKeyword, stay valid.
  static const std::vector<RelationshipKind> kinds = [] {
    // Columns are keyword, relating index, related index, kind and optional second kind, with
    // indexes counted from 0. IFCRELAGGREGATES thus reads its one side from attribute 4, its many
    // side from attribute 5 and records kind 2.
    std::vector<RelationshipKind> rows = {
        {"IFCRELADHERESTOELEMENT", 4, 5, 5, std::nullopt},
        {"IFCRELAGGREGATES", 4, 5, 2, std::nullopt},
        {"IFCRELASSIGNSTASKS", 6, 4, 67, std::nullopt},
        {"IFCRELASSIGNSTOACTOR", 6, 4, 63, std::nullopt},
        {"IFCRELASSIGNSTOCONTROL", 6, 4, 66, std::nullopt},
        {"IFCRELASSIGNSTOGROUP", 6, 4, 60, std::nullopt},
        {"IFCRELASSIGNSTOGROUPBYFACTOR", 6, 4, 60, 62},
        {"IFCRELASSIGNSTOPROCESS", 6, 4, 65, std::nullopt},
        {"IFCRELASSIGNSTOPRODUCT", 6, 4, 61, std::nullopt},
        {"IFCRELASSIGNSTOPROJECTORDER", 6, 4, 68, std::nullopt},
        {"IFCRELASSIGNSTORESOURCE", 6, 4, 64, std::nullopt},
        {"IFCRELASSOCIATESAPPLIEDVALUE", 5, 4, 35, std::nullopt},
        {"IFCRELASSOCIATESAPPROVAL", 5, 4, 33, std::nullopt},
        {"IFCRELASSOCIATESCONSTRAINT", 6, 4, 32, std::nullopt},
        {"IFCRELASSOCIATESLIBRARY", 5, 4, 34, std::nullopt},
        {"IFCRELASSOCIATESPROFILEDEF", 5, 4, 36, std::nullopt},
        {"IFCRELASSOCIATESPROFILEPROPERTIES", 5, 4, 37, std::nullopt},
        {"IFCRELCONNECTSELEMENTS", 5, 6, 43, std::nullopt},
        {"IFCRELCONNECTSPATHELEMENTS", 5, 6, 40, std::nullopt},
        {"IFCRELCONNECTSPORTS", 4, 5, 45, std::nullopt},
        {"IFCRELCONNECTSPORTTOELEMENT", 4, 5, 44, std::nullopt},
        {"IFCRELCONNECTSSTRUCTURALACTIVITY", 4, 5, 51, std::nullopt},
        {"IFCRELCONNECTSSTRUCTURALELEMENT", 4, 5, 54, std::nullopt},
        {"IFCRELCONNECTSSTRUCTURALMEMBER", 4, 5, 52, std::nullopt},
        {"IFCRELCONNECTSWITHECCENTRICITY", 4, 5, 53, std::nullopt},
        {"IFCRELCONNECTSWITHREALIZINGELEMENTS", 5, 6, 55, std::nullopt},
        {"IFCRELCONTAINEDINSPATIALSTRUCTURE", 5, 4, 1, std::nullopt},
        {"IFCRELCOVERSBLDGELEMENTS", 4, 5, 47, std::nullopt},
        {"IFCRELCOVERSSPACES", 4, 5, 48, std::nullopt},
        {"IFCRELDECLARES", 4, 5, 80, std::nullopt},
        {"IFCRELDEFINESBYOBJECT", 5, 4, 12, std::nullopt},
        {"IFCRELDEFINESBYTEMPLATE", 5, 4, 13, std::nullopt},
        {"IFCRELDEFINESBYTYPE", 5, 4, 11, std::nullopt},
        {"IFCRELFILLSELEMENT", 4, 5, 41, std::nullopt},
        {"IFCRELFLOWCONTROLELEMENTS", 5, 4, 91, std::nullopt},
        {"IFCRELINTERACTIONREQUIREMENTS", 8, 7, 56, std::nullopt},
        {"IFCRELINTERFERESELEMENTS", 4, 5, 46, std::nullopt},
        {"IFCRELNESTS", 4, 5, 2, 3},
        {"IFCRELOCCUPIESSPACES", 6, 4, 71, std::nullopt},
        {"IFCRELOVERRIDESPROPERTIES", 5, 4, 14, std::nullopt},
        {"IFCRELPOSITIONS", 4, 5, 90, std::nullopt},
        {"IFCRELPROJECTSELEMENT", 4, 5, 4, std::nullopt},
        {"IFCRELREFERENCEDINSPATIALSTRUCTURE", 5, 4, 70, std::nullopt},
        {"IFCRELSCHEDULESCOSTITEMS", 6, 4, 69, std::nullopt},
        {"IFCRELSEQUENCE", 4, 5, 92, std::nullopt},
        {"IFCRELSERVICESBUILDINGS", 4, 5, 49, std::nullopt},
        {"IFCRELSPACEBOUNDARY", 4, 5, 50, std::nullopt},
        {"IFCRELSPACEBOUNDARY1STLEVEL", 4, 5, 57, std::nullopt},
        {"IFCRELSPACEBOUNDARY2NDLEVEL", 4, 5, 58, std::nullopt},
        {"IFCRELVOIDSELEMENT", 4, 5, 42, std::nullopt},
    };
    // find_relationship_kind searches by halves, so it depends on this order; rows may be added
    // above in any place.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.keyword < b.keyword; });
    return rows;
  }();
  return kinds;
}

const RelationshipKind* find_relationship_kind(std::string_view keyword) {
  const auto& rows = relationship_kinds();
  // For an absent keyword the search lands on the next greater row or on the end, hence the
  // equality test before a row is returned.
  auto it = std::lower_bound(rows.begin(), rows.end(), keyword,
                             [](const RelationshipKind& row, std::string_view k) { return row.keyword < k; });
  if (it == rows.end() || it->keyword != keyword) return nullptr;
  return &*it;
}

// ---- maps

std::vector<std::uint32_t>& IdListMap::list(std::uint32_t key) {
  // The size before insertion is the position the new key is about to take. Both vectors must grow
  // together here, or later positions would point at the wrong list.
  auto [position, inserted] = position_.try_emplace(key, static_cast<std::uint32_t>(keys_.size()));
  if (inserted) {
    keys_.push_back(key);
    lists_.emplace_back();
  }
  // The reference lasts only until another new key is added, since that may move the lists;
  // callers append at once.
  return lists_[*position];
}

void IdListMap::push_unique(std::uint32_t key, std::uint32_t value) {
  // Only values added through this method are remembered in members_. Mixing it with push on one
  // map would let a value added by push be appended again here.
  if (!members_.insert(pair_key(key, value))) return;
  list(key).push_back(value);
}

void IdListMap::push(std::uint32_t key, std::uint32_t value) { list(key).push_back(value); }

const std::vector<std::uint32_t>* IdListMap::find(std::uint32_t key) const {
  const std::uint32_t* position = position_.find(key);
  // Null means that the object was never given an id; a list that exists has at least one, as both
  // callers of list append right away.
  return position == nullptr ? nullptr : &lists_[*position];
}

void EdgeMap::append(const EdgeKey& key, const std::vector<std::uint32_t>& related) {
  const auto new_index = static_cast<std::uint32_t>(groups_.size());
  // The chain is keyed without the kind, so groups differing only in kind hang off one entry. For
  // a nesting record 90 with relating id 12, kind 3 opens the first group and kind 2 is linked
  // behind it.
  auto [first, inserted] = first_.try_emplace(pair_key(key.relationship, key.relating), new_index);
  std::uint32_t at = *first;
  if (!inserted) {
    // The chain holds one group per kind (a few at most) of this relationship and relating id.
    while (groups_[at].key.kind != key.kind && groups_[at].next != UINT32_MAX) at = groups_[at].next;
    // The walk stopped either at the matching kind or at the tail. In the second case the tail is
    // linked to the index that the push below will fill.
    if (groups_[at].key.kind != key.kind) {
      groups_[at].next = new_index;
      at = new_index;
    }
  }
  // True for a new chain and for a new kind in an old chain alike. Groups are addressed by index
  // throughout because this push may move them.
  if (at == new_index) groups_.push_back({key, {}, UINT32_MAX});
  auto& ids = groups_[at].related;
  // Repeated ids are kept, and a later append with an equal key extends the same group.
  ids.insert(ids.end(), related.begin(), related.end());
}

std::vector<const EdgeGroup*> EdgeMap::sorted() const {
  std::vector<const EdgeGroup*> out;
  out.reserve(groups_.size());
  for (const auto& g : groups_) out.push_back(&g);
  // The three comparisons cover the whole key and append keeps one group per key, so no two groups
  // compare equal. The returned pointers hold until the next append.
  std::stable_sort(out.begin(), out.end(), [](const EdgeGroup* a, const EdgeGroup* b) {
    if (a->key.relationship != b->key.relationship) return a->key.relationship < b->key.relationship;
    if (a->key.kind != b->key.kind) return a->key.kind < b->key.kind;
    return a->key.relating < b->key.relating;
  });
  return out;
}

// ---- the rules

namespace {

// A single reference as one id, the references among a list's items, else nothing.
std::vector<std::uint32_t> id_list(const DecodedEntity& entity, std::size_t index) {
  std::vector<std::uint32_t> ids;
  const AttributeValue* value = entity.get(index);
  // An attribute beyond the record's end, one of another type and a list without references all
  // give an empty result, which take treats as nothing to record.
  if (value == nullptr) return ids;
  if (const auto single = value->as_entity_ref()) {
    ids.push_back(*single);
  } else if (const auto* items = value->as_list()) {
    for (const auto& item : *items) {
      if (const auto id = item.as_entity_ref()) ids.push_back(*id);
    }
  }
  return ids;
}

}  // namespace

RelationKeyword relation_keyword(std::string_view keyword) {
  if (keyword == "IFCPROJECT") return {RelationRole::Project};
  if (keyword == "IFCPROPERTYSET") return {RelationRole::PropertySet};
  if (keyword == "IFCELEMENTQUANTITY") return {RelationRole::QuantitySet};
  // Turns away most keywords cheaply before the string comparisons and the table search.
  if (keyword.size() < 6 || !keyword.starts_with("IFCREL")) return {};
  // These four have no row in the table, because their rules also feed the lookup maps.
  if (keyword == "IFCRELDEFINESBYPROPERTIES") return {RelationRole::DefinesByProperties};
  if (keyword == "IFCRELASSOCIATESMATERIAL") return {RelationRole::AssociatesMaterial};
  if (keyword == "IFCRELASSOCIATESCLASSIFICATION") return {RelationRole::AssociatesClassification};
  if (keyword == "IFCRELASSOCIATESDOCUMENT") return {RelationRole::AssociatesDocument};
  if (const RelationshipKind* row = find_relationship_kind(keyword)) return {RelationRole::Table, row};
  return {};
}

// The budget is set once from the file size and shared by all records, not renewed for each.
RelationshipCollector::RelationshipCollector(std::uint64_t file_bytes)
    : extra_pairs_(model_data::extra_pair_budget(file_bytes)) {}

void RelationshipCollector::note(const RelationKeyword& role, std::uint32_t id) {
  switch (role.role) {
    case RelationRole::Project:
      // The first project record decides the id; later ones are ignored.
      if (!project_seen_) {
        project_seen_ = true;
        out_.project_id = id;
      }
      break;
    case RelationRole::PropertySet:
      // Only the id is kept. Whether a definition points to a property set or a quantity set is
      // settled in finish, as the set may follow the relationship in the file.
      property_sets_.insert(id);
      break;
    case RelationRole::QuantitySet:
      quantity_sets_.insert(id);
      break;
    default:
      break;
  }
}

void RelationshipCollector::take(const RelationKeyword& role, const DecodedEntity& entity, std::uint32_t rel) {
  if (role.role == RelationRole::Table) {
    const RelationshipKind* row = role.row;
    const AttributeValue* relating = entity.get(row->relating);
    const auto relating_id = relating != nullptr ? relating->as_entity_ref() : std::nullopt;
    // The relating side must be a single reference here; a list or a missing value drops the whole
    // record.
    if (!relating_id) return;
    const auto related = id_list(entity, row->related);
    if (related.empty()) return;
    // Two kinds give two groups with the same ids: IFCRELNESTS records its related ids under 3 and
    // then under 2.
    if (row->second_kind) out_.edges.append({*relating_id, *row->second_kind, rel}, related);
    out_.edges.append({*relating_id, row->kind, rel}, related);
    return;
  }
  // The association roles share one layout, with the objects in attribute 4 and what is attached
  // to them in 5.
  auto related = id_list(entity, 4);
  auto relating = id_list(entity, 5);
  if (related.empty() || relating.empty()) return;
  switch (role.role) {
    case RelationRole::DefinesByProperties:
      // Every further definition of one record copies all its related ids again; a record naming
      // thousands of definitions for thousands of objects would grow the payload with the square
      // of its size. Beyond the first definition, the copies share a budget linear in the file.
      for (std::size_t i = 0; i < relating.size(); ++i) {
        if (i > 0) {
          // With 100 related ids, three definitions and a budget of 150, the second copy leaves 50
          // and the third is refused. Since every copy in a record costs the same, nothing after
          // it could fit either. Shortening the list keeps the lookup maps in line with the edges.
          if (extra_pairs_ < related.size()) {
            relating.resize(i);
            break;
          }
          extra_pairs_ -= related.size();
        }
        out_.edges.append({relating[i], kKindDefinesByProperties, rel}, related);
      }
      // The moves must stay after the loop, which still reads both lists.
      definitions_.push_back({std::move(relating), std::move(related)});
      break;
    case RelationRole::AssociatesMaterial:
      out_.edges.append({relating.front(), kKindAssociatesMaterial, rel}, related);
      // Held back so that finish can order the associations by relationship id; only the first
      // relating reference is used.
      materials_.push_back({rel, relating.front(), std::move(related)});
      break;
    case RelationRole::AssociatesClassification:
    case RelationRole::AssociatesDocument: {
      const bool classification = role.role == RelationRole::AssociatesClassification;
      out_.edges.append(
          {relating.front(), classification ? kKindAssociatesClassification : kKindAssociatesDocument, rel}, related);
      IdListMap& map = classification ? out_.maps.classifications : out_.maps.documents;
      // Filled right away, so an object's ids follow file order, with repeats dropped.
      for (const std::uint32_t o : related) map.push_unique(o, relating.front());
      break;
    }
    default:
      break;
  }
}

RelationshipScan RelationshipCollector::finish() && {
  for (const auto& definition : definitions_) {
    for (const std::uint32_t p : definition.relating) {
      // An id noted as both kinds counts as a property set. One that is neither gets no map entry,
      // though its edges remain.
      IdListMap* map = property_sets_.contains(p)   ? &out_.maps.property_sets
                       : quantity_sets_.contains(p) ? &out_.maps.quantity_sets
                                                    : nullptr;
      if (map == nullptr) continue;
      for (const std::uint32_t o : definition.related) map->push_unique(o, p);
    }
  }
  // If record 300 precedes record 200 in the file, an object in both still lists the material of
  // 200 first. Records with equal ids keep file order.
  std::stable_sort(materials_.begin(), materials_.end(),
                   [](const auto& a, const auto& b) { return a.relationship < b.relationship; });
  for (const auto& association : materials_) {
    // Uses push, so a material reaching an object twice is listed twice.
    for (const std::uint32_t o : association.related) out_.maps.materials.push(o, association.material);
  }
  // Gives the result away, which is why finish can be called only on a collector that is being
  // given up.
  return std::move(out_);
}

RelationshipScan relationship_edges(std::string_view bytes) {
  RelationshipCollector collector(bytes.size());
  const EntityDecoder decoder(bytes);
  EntityScanner scanner(bytes);
  while (const auto record = scanner.next_entity()) {
    const RelationKeyword role = relation_keyword(record->keyword);
    if (role.role == RelationRole::None) continue;
    // Project and set records need only their id, so the cost of decoding them is avoided.
    if (!role.decoded()) {
      collector.note(role, record->id);
      continue;
    }
    // Decoded without the decoder's cache: nothing here is asked for twice.
    const auto entity = decoder.decode_at_uncached(record->start, record->end);
    // A record that cannot be decoded is skipped and the scan continues.
    if (entity) collector.take(role, *entity, record->id);
  }
  return std::move(collector).finish();
}

}  // namespace ostrel::native_store
