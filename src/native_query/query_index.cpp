// Building the property query index: a keyword scan, a parallel decode of the candidate sets, the
// assembly in file order and the attachment of sets to the type objects that list them.

#include "native_query/query_index.hpp"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/shard_scan.hpp"
#include "korvo/processing/parallel_scan.hpp"
#include "korvo/core/unicode.hpp"

namespace ostrel::native_query {

using korvo::core::AttributeValue;
using korvo::core::DecodedEntity;
using korvo::core::EntityDecoder;
using korvo::core::EntityScanner;
using native_model::NativeModel;
using namespace ostrel::model_data;

namespace {

struct Candidate {
  std::uint32_t id;
  bool is_quantity;
};

struct TypeEntry {
  std::uint32_t type_id;
  std::vector<std::uint32_t> set_ids;
};

// What the keyword scan collects.
struct ScanResult {
  std::vector<Candidate> candidates;
  std::vector<TypeEntry> types;
  FlatMap<std::uint32_t> first_relation;
  FlatMap<std::uint32_t> elements_of;               // set id -> position in set_elements
  std::vector<std::vector<std::uint32_t>> set_elements;
};

// A single reference as one id, a list's references in order (repeats kept), else nothing.
std::vector<std::uint32_t> refs_of(const AttributeValue* value) {
  std::vector<std::uint32_t> ids;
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

// What the keyword scan makes of one record, decided (and decoded where needed) on its own.
struct ScanEvent {
  enum class Kind : std::uint8_t { Candidate, Type, Relation };
  ScanEvent(Kind k, std::uint32_t record_id, bool quantity = false) : kind(k), id(record_id), is_quantity(quantity) {}
  Kind kind = Kind::Candidate;
  std::uint32_t id = 0;
  bool is_quantity = false;
  bool usable = false;                 // a relationship that decoded with more than 5 attributes
  std::vector<std::uint32_t> first;   // a type's set ids; a relationship's related objects
  std::vector<std::uint32_t> second;  // a relationship's definitions
};

std::optional<ScanEvent> read_record(const EntityDecoder& decoder, const korvo::core::ScannedRecord& record) {
  const std::string_view keyword = record.keyword;
  if (keyword == "IFCPROPERTYSET") return ScanEvent{ScanEvent::Kind::Candidate, record.id, false};
  if (keyword == "IFCELEMENTQUANTITY") return ScanEvent{ScanEvent::Kind::Candidate, record.id, true};
  if (keyword.size() < 4) return std::nullopt;
  if (keyword.ends_with("TYPE") && !keyword.starts_with("IFCREL")) {
    const auto entity = decoder.decode_at_uncached(record.start, record.end);
    if (!entity || entity->size() <= 5) return std::nullopt;
    const auto* list = entity->get(5)->as_list();
    if (list == nullptr) return std::nullopt;
    ScanEvent event{ScanEvent::Kind::Type, record.id};
    FlatSet seen;
    for (const auto& item : *list) {
      if (const auto id = item.as_entity_ref(); id && seen.insert(*id)) event.first.push_back(*id);
    }
    if (event.first.empty()) return std::nullopt;
    return event;
  }
  if (keyword != "IFCRELDEFINESBYPROPERTIES") return std::nullopt;
  // Every such record counts for the ordinals, also one that does not decode.
  ScanEvent event{ScanEvent::Kind::Relation, record.id};
  const auto entity = decoder.decode_at_uncached(record.start, record.end);
  if (entity && entity->size() > 5) {
    event.usable = true;
    event.first = refs_of(entity->get(4));
    event.second = refs_of(entity->get(5));
  }
  return event;
}

// Applies the events in file order.
class ScanCollector {
 public:
  explicit ScanCollector(std::uint64_t file_bytes) : extra_pairs_(extra_pair_budget(file_bytes)) {}

  void apply(ScanEvent&& event) {
    switch (event.kind) {
      case ScanEvent::Kind::Candidate:
        out_.candidates.push_back({event.id, event.is_quantity});
        return;
      case ScanEvent::Kind::Type:
        out_.types.push_back({event.id, std::move(event.first)});
        return;
      case ScanEvent::Kind::Relation:
        break;
    }
    ++ordinal_;
    if (!event.usable) return;
    const auto& related = event.first;
    const auto& definitions = event.second;
    for (std::size_t i = 0; i < definitions.size(); ++i) {
      // Definitions after the first copy the related objects again; they share a budget linear in
      // the file so that one record cannot make the index grow with the square of its size.
      if (i > 0) {
        if (extra_pairs_ < related.size()) break;
        extra_pairs_ -= related.size();
      }
      const std::uint32_t set_id = definitions[i];
      out_.first_relation.try_emplace(set_id, ordinal_);
      auto [position, fresh] =
          out_.elements_of.try_emplace(set_id, static_cast<std::uint32_t>(out_.set_elements.size()));
      if (fresh) out_.set_elements.emplace_back();
      auto& elements = out_.set_elements[*position];
      for (const std::uint32_t object : related) {
        if (related_seen_.insert(pair_key(set_id, object))) elements.push_back(object);
      }
    }
  }

  [[nodiscard]] ScanResult finish() && { return std::move(out_); }

 private:
  ScanResult out_;
  FlatSet related_seen_;  // (set id, object id) already in set_elements
  std::uint32_t ordinal_ = 0;
  std::uint64_t extra_pairs_;
};

// The keyword scan. A large file is cut into shards scanned at once (their records stitched into
// the serial scan's), and its records are read in parallel blocks; the events are applied in file
// order either way.
ScanResult scan(std::string_view bytes, std::uint64_t parallel_from) {
  ScanCollector collector(bytes.size());
  const std::size_t threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  const std::size_t shards =
      korvo::core::shard_count(bytes.size(), threads, korvo::core::kShardMinBytes, parallel_from);
  if (shards <= 1 && bytes.size() < parallel_from) {
    const EntityDecoder decoder(bytes);
    EntityScanner scanner(bytes);
    while (const auto record = scanner.next_entity()) {
      if (auto event = read_record(decoder, *record)) collector.apply(std::move(*event));
    }
    return std::move(collector).finish();
  }
  const auto stitched = korvo::core::sharded_scan(bytes, std::max<std::size_t>(shards, 2),
                                                  korvo::processing::parallel_scan::pool_parallel_for);
  std::vector<korvo::core::ChunkEntry> records;
  records.reserve(stitched.size());
  stitched.for_each([&](const korvo::core::ChunkEntry& e) { records.push_back(e); });
  constexpr std::size_t kBlock = 4096;
  std::vector<std::vector<ScanEvent>> blocks((records.size() + kBlock - 1) / kBlock);
  korvo::processing::parallel_scan::pool_parallel_for(blocks.size(), [&](std::size_t b) {
    const EntityDecoder decoder(bytes);
    const std::size_t end = std::min(records.size(), (b + 1) * kBlock);
    for (std::size_t i = b * kBlock; i < end; ++i) {
      const auto& entry = records[i];
      korvo::core::ScannedRecord record{entry.id, {}, entry.start, entry.end};
      if (const auto plain = native_model::plain_record_keyword(bytes.substr(entry.start, entry.end - entry.start))) {
        record.keyword = *plain;
      } else {
        // The scanner started at a record's '#' reads it as the whole-file scan does; the view ends
        // with the record, so that no lookahead of the scanner runs on into the rest of the file.
        EntityScanner at(bytes.substr(0, entry.end), entry.start);
        const auto scanned = at.next_entity();
        if (!scanned || scanned->start != entry.start) continue;
        record = *scanned;
      }
      if (auto event = read_record(decoder, record)) blocks[b].push_back(std::move(*event));
    }
  });
  for (auto& block : blocks) {
    for (auto& event : block) collector.apply(std::move(event));
  }
  return std::move(collector).finish();
}

const JsVal& attribute(const JsArray& attributes, std::size_t i) {
  static const JsVal kNull;
  return i < attributes.size() ? attributes[i] : kNull;
}

std::string string_or_empty(const JsVal& v) {
  const std::string* s = v.string();
  return s != nullptr ? *s : std::string();
}

// What one work piece keeps across its candidates: records by id, and members already rendered
// (a member listed by many sets, or many times by one, is decoded and rendered once).
struct PieceCache {
  JsRecordCache records;
  FlatMap<std::shared_ptr<const DecodedMember>> members;  // (member id, is quantity); null: skipped
};

std::shared_ptr<const DecodedMember> decode_member(const NativeModel& model, EntityDecoder& decoder,
                                                   std::uint32_t member_id, bool is_quantity, PieceCache& cache) {
  const JsRecord* member = cache.records.get(model, decoder, member_id);
  if (member == nullptr) return nullptr;
  const std::string* name = attribute(member->attributes, 0).string();
  if (name == nullptr || name->empty()) return nullptr;
  auto out = std::make_shared<DecodedMember>();
  out->name = *name;
  out->lower_name = korvo::core::unicode::to_lower(*name);
  if (is_quantity) {
    if (member->keyword == "IFCPHYSICALCOMPLEXQUANTITY") return nullptr;
    const double* v = attribute(member->attributes, 3).number();
    const double value = v != nullptr ? *v : 0.0;
    if (!std::isfinite(value)) return nullptr;
    out->text = js_number(value);
    out->value = value;
    out->number = value;
    return out;
  }
  if (member->keyword == "IFCCOMPLEXPROPERTY") {
    ComplexBudget budget;
    out->value = complex_value(model, decoder, member->attributes, 0, budget, cache.records);
  } else {
    out->value = parse_property_value(member->keyword, member->attributes);
  }
  if (const bool* b = out->value.boolean()) {
    out->text = *b ? "true" : "false";
  } else if (!out->value.is_null()) {
    out->text = js_string(out->value);
  }
  return out;
}

// Decodes one candidate set with the work piece's decoder.
std::optional<DecodedSet> decode_set(const NativeModel& model, EntityDecoder& decoder, const Candidate& candidate,
                                     PieceCache& cache) {
  const JsRecord* record = cache.records.get(model, decoder, candidate.id);
  if (record == nullptr) return std::nullopt;
  DecodedSet set;
  set.name = string_or_empty(attribute(record->attributes, 2));
  set.global_id = string_or_empty(attribute(record->attributes, 0));
  const JsArray* items = attribute(record->attributes, candidate.is_quantity ? 5 : 4).array();
  if (items == nullptr) return set;
  for (const JsVal& item : *items) {
    const double* number = item.number();
    if (number == nullptr) continue;
    const std::uint32_t member_id = id_of_number(*number);
    auto [slot, fresh] = cache.members.try_emplace((std::uint64_t{member_id} << 1) | (candidate.is_quantity ? 1 : 0));
    if (fresh) *slot = decode_member(model, decoder, member_id, candidate.is_quantity, cache);
    if (*slot) set.members.push_back(*slot);
  }
  return set;
}

std::vector<std::optional<DecodedSet>> decode_candidates(const NativeModel& model,
                                                         const std::vector<Candidate>& candidates) {
  std::vector<std::optional<DecodedSet>> results(candidates.size());
  // Blocks of at least 64 sets, about four per thread: each block's decoder and piece cache are
  // shared by its sets, which often name the same property records. The loop runs on the
  // pipeline's pool, which also serves the sanitizer builds.
  const std::size_t threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t block = std::max<std::size_t>(64, (candidates.size() + 4 * threads - 1) / (4 * threads));
  korvo::processing::parallel_scan::pool_parallel_for(
      (candidates.size() + block - 1) / block, [&](std::size_t b) {
        EntityDecoder decoder = model.any_decoder();
        PieceCache cache;
        const std::size_t end = std::min(candidates.size(), (b + 1) * block);
        for (std::size_t i = b * block; i < end; ++i) results[i] = decode_set(model, decoder, candidates[i], cache);
      });
  return results;
}

void attach_type_sets(QueryIndex& index, const std::vector<TypeEntry>& types,
                      const FlatMap<std::uint32_t>& first_relation, const std::vector<std::string>& set_keys,
                      const std::vector<bool>& has_members) {
  FlatMap<std::size_t> position_of;
  for (std::size_t i = 0; i < index.sets.size(); ++i) *position_of.try_emplace(index.sets[i].id).first = i;
  FlatSet type_ids;
  for (const auto& entry : types) type_ids.insert(entry.type_id);

  // Property sets that relationship records give to type objects, and which (set, type) pairs
  // are already in a set's elements.
  IdHashMap<std::vector<std::size_t>> related_sets;
  FlatSet in_elements;
  for (std::size_t pos = 0; pos < index.sets.size(); ++pos) {
    if (index.sets[pos].is_quantity) continue;
    for (const std::uint32_t element : index.sets[pos].elements) {
      if (!type_ids.contains(element)) continue;
      related_sets[element].push_back(pos);
      in_elements.insert(pair_key(static_cast<std::uint32_t>(pos), element));
    }
  }

  FlatSet detached;  // (set position, type id)
  for (const auto& [type_id, set_ids] : types) {
    std::uint32_t k = 0;
    std::unordered_set<std::string_view, TextHash, TextEq> own_keys;
    FlatSet own_ids;
    for (const std::uint32_t set_id : set_ids) own_ids.insert(set_id);
    for (const std::uint32_t set_id : set_ids) {
      const std::size_t* found = position_of.find(set_id);
      if (found == nullptr) continue;
      const std::size_t pos = *found;
      SetInfo& set = index.sets[pos];
      if (set.is_quantity) continue;
      index.type_set_order[pair_key(set_id, type_id)] = k;
      if (in_elements.insert(pair_key(static_cast<std::uint32_t>(pos), type_id))) {
        set.elements.push_back(type_id);
      }
      if (has_members[pos]) own_keys.insert(set_keys[pos]);
      ++k;
    }

    auto related = related_sets.find(type_id);
    if (related == related_sets.end()) continue;
    std::vector<std::size_t> candidates = std::move(related->second);
    related_sets.erase(related);
    const auto rank = [&](std::size_t pos) {
      const std::uint32_t* ordinal = first_relation.find(index.sets[pos].id);
      return ordinal == nullptr ? UINT32_MAX : *ordinal;
    };
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
    std::unordered_set<std::string_view, TextHash, TextEq> seen_keys;
    for (const std::size_t pos : candidates) {
      const std::string_view key = set_keys[pos];
      if (own_ids.contains(index.sets[pos].id) || !has_members[pos] || key == std::string_view("\0", 1)) continue;
      if (own_keys.contains(key) || !seen_keys.insert(key).second) {
        detached.insert(pair_key(static_cast<std::uint32_t>(pos), type_id));
      }
    }
  }

  if (detached.empty()) return;
  for (std::size_t pos = 0; pos < index.sets.size(); ++pos) {
    auto& elements = index.sets[pos].elements;
    std::erase_if(elements, [&](std::uint32_t element) {
      return type_ids.contains(element) && detached.contains(pair_key(static_cast<std::uint32_t>(pos), element));
    });
  }
}

}  // namespace

QueryIndex build_index(const NativeModel& model, std::uint64_t parallel_scan_from) {
  ScanResult scanned = scan(model.bytes(), parallel_scan_from);
  auto decoded = decode_candidates(model, scanned.candidates);

  QueryIndex index;
  std::vector<std::string> set_keys;
  std::vector<bool> has_members;
  std::size_t set_count = 0;
  std::size_t member_count = 0;
  for (const auto& set : decoded) {
    if (!set) continue;
    ++set_count;
    member_count += set->members.size();
  }
  index.sets.reserve(set_count);
  index.members.reserve(member_count);
  set_keys.reserve(set_count);
  FlatMap<std::vector<std::size_t>*> name_lists;  // member record -> its by_name list
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (!decoded[i]) continue;
    DecodedSet& set = *decoded[i];
    const Candidate& candidate = scanned.candidates[i];
    set_keys.push_back(set.name + std::string(1, '\0') + set.global_id);
    has_members.push_back(!set.members.empty());
    std::vector<std::uint32_t> elements;
    if (const std::uint32_t* found = scanned.elements_of.find(candidate.id)) {
      // Taken out: a later set with the same id gets none.
      elements = std::move(scanned.set_elements[*found]);
      scanned.set_elements[*found].clear();
    }
    const std::size_t position = index.sets.size();
    index.sets.push_back({set.name, std::move(elements), candidate.id, candidate.is_quantity});
    for (auto& member : set.members) {
      // One name lookup per distinct member, however many sets list it.
      auto [list, fresh] = name_lists.try_emplace(reinterpret_cast<std::uintptr_t>(member.get()));
      if (fresh) *list = &index.by_name[member->lower_name];
      (*list)->push_back(index.members.size());
      index.members.push_back({std::move(member), position});
    }
  }
  if (!scanned.types.empty()) attach_type_sets(index, scanned.types, scanned.first_relation, set_keys, has_members);
  return index;
}

std::shared_ptr<const QueryIndex> index_for(const NativeModel& model) {
  return model.query_index_cell().get_or_init(
      [&] { return std::make_shared<const QueryIndex>(build_index(model)); });
}

std::vector<std::size_t> matching_members(const QueryIndex& index, std::string_view name) {
  if (name.empty()) {
    std::vector<std::size_t> all(index.members.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return all;
  }
  auto found = index.by_name.find(korvo::core::unicode::to_lower(name));
  if (found == index.by_name.end()) return {};
  return found->second;
}

}  // namespace ostrel::native_query
