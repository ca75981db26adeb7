// The merge plan of one model: its index and included records, the spatial containers and shared
// top records that collapse onto the first model's, the records that are the same objects as records
// already written, and the GlobalIds that clash.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <tbb/task_arena.h>

#include <fmt/format.h>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/guid.hpp"
#include "korvo/core/shard_scan.hpp"
#include "korvo/core/step_header.hpp"
#include "korvo/core/step_number.hpp"
#include "korvo/core/step_record.hpp"
#include "korvo/core/step_string.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/exports/merged.hpp"
#include "korvo/processing/parallel_scan.hpp"
#include "step/lexical.hpp"

namespace korvo::exports::merged {

// ---- index

ModelIndex ModelIndex::build(std::string_view bytes) {
  // The index keeps a view of `bytes`, not a copy, so the buffer must outlive it and whatever is
  // cut from it.
  ModelIndex index;
  index.bytes = bytes;
  // `start` tells the occurrences of a repeated id apart, so that a superseded record can be left
  // out at the end.
  struct Remembered {
    std::uint32_t id;
    std::uint64_t start;
    std::uint32_t type;
  };
  const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const core::StitchedScan scan =
      core::sharded_scan(bytes, core::shard_count(bytes.size(), threads), processing::parallel_scan::pool_parallel_for);
  const auto& runs = scan.runs();
  const std::size_t n = scan.size();

  // Each run's keywords, upper-cased and numbered by first appearance in the run, on the pool.
  struct RunTypes {
    std::vector<std::string> names;                           // by local number
    std::vector<std::uint32_t> of;                            // the local number of each entry
    std::vector<Remembered> remembered;                       // with local numbers
  };
  // One slot per run: each task writes only its own, so no lock is needed.
  std::vector<RunTypes> run_types(runs.size());
  processing::parallel_scan::pool_parallel_for(runs.size(), [&](std::size_t r) {
    RunTypes& mine = run_types[r];
    core::TextHashMap<std::uint32_t> numbers;
    std::string upper;
    std::uint32_t last = 0xFFFFFFFFu;  // the number of the previous record's keyword
    mine.of.reserve(runs[r].size());
    for (const core::ChunkEntry& e : runs[r]) {
      const std::string_view text = bytes.substr(e.start, e.end - e.start);
      const auto head = step_record_frame::record_head(text);
      // A record whose head cannot be read is given the empty keyword instead of being skipped,
      // which keeps `of` in step with the run's entries.
      const std::string_view keyword =
          head ? text.substr(head->keyword_start, head->keyword_end - head->keyword_start) : std::string_view();
      upper.assign(keyword);
      // Only ASCII letters are changed, independent of the locale.
      for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      // Records of one type often follow each other: the previous keyword is tried before the map.
      if (last == 0xFFFFFFFFu || mine.names[last] != upper) {
        auto it = numbers.find(upper);
        if (it == numbers.end()) {
          it = numbers.emplace(upper, static_cast<std::uint32_t>(mine.names.size())).first;
          mine.names.push_back(upper);
        }
        last = it->second;
      }
      mine.of.push_back(last);
      const std::string_view t = mine.names[last];
      if (t == "IFCPROJECT" || t == "IFCSITE" || t == "IFCBUILDING" || t == "IFCUNITASSIGNMENT" ||
          t == "IFCGEOMETRICREPRESENTATIONCONTEXT" || t == "IFCGEOMETRICREPRESENTATIONSUBCONTEXT") {
        mine.remembered.push_back({e.id, e.start, last});
      }
    }
  });
  // The runs' numbers joined into the index's, in file order of first appearance.
  core::TextHashMap<std::uint32_t> type_ids;
  std::vector<Remembered> remembered;
  for (RunTypes& mine : run_types) {
    // Maps local numbers to index numbers. If run 0 has names [A, B] and run 1 has [B, C], their
    // tables are [0, 1] and [1, 2]. Walking the runs in order, not on the pool, makes the
    // numbering independent of task timing.
    std::vector<std::uint32_t> global(mine.names.size());
    for (std::size_t l = 0; l < mine.names.size(); ++l) {
      auto it = type_ids.find(mine.names[l]);
      if (it == type_ids.end()) {
        it = type_ids.emplace(mine.names[l], static_cast<std::uint32_t>(index.type_names_.size())).first;
        index.type_names_.push_back(mine.names[l]);
      }
      global[l] = it->second;
    }
    for (std::uint32_t& type : mine.of) type = global[type];
    for (Remembered r : mine.remembered) {
      r.type = global[r.type];
      remembered.push_back(r);
    }
  }

  // The runs copied side by side, each to its place, with their largest ids.
  std::vector<std::size_t> first(runs.size() + 1, 0);
  // Running totals: runs of 3, 5 and 2 entries start at 0, 3 and 8, and the last value is 10. The
  // ranges do not overlap, so the tasks below can write to the shared vectors together.
  for (std::size_t r = 0; r < runs.size(); ++r) first[r + 1] = first[r] + runs[r].size();
  index.order.resize(n);
  index.order_spans.resize(n);
  index.types_.resize(n);
  std::vector<std::uint32_t> run_max(runs.size(), 0);
  processing::parallel_scan::pool_parallel_for(runs.size(), [&](std::size_t r) {
    std::size_t at = first[r];
    for (const core::ChunkEntry& e : runs[r]) {
      run_max[r] = std::max(run_max[r], e.id);
      index.order[at] = e.id;
      index.order_spans[at] = step_index::Span{e.start, e.end};
      ++at;
    }
    std::copy(run_types[r].of.begin(), run_types[r].of.end(), index.types_.begin() + static_cast<std::ptrdiff_t>(first[r]));
  });
  run_types.clear();
  // The positions by id; a later record of a repeated id wins.
  std::uint32_t max_id = 0;
  for (const std::uint32_t m : run_max) max_id = std::max(max_id, m);
  // A flat table by id is used while the ids are not too thinly spread. With 1000 records the
  // limit is 69536: a largest id of 69535 is still dense, 69536 goes to the sparse map. This
  // bounds the memory one huge id can cause.
  index.dense_ = n > 0 && std::uint64_t{max_id} < 4 * std::uint64_t{n} + 65536;
  // Fills the id-to-position table from `order` and notes each repeat. It may run a second time
  // after `order` has been compacted, so it starts from a fresh table both times.
  const auto place = [&] {
    const std::size_t count = index.order.size();
    if (index.dense_) {
      index.by_id_.assign(n > 0 ? std::size_t{max_id} + 1 : 0, kNone);
      for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t& at = index.by_id_[index.order[i]];
        // An id that occurs three times is noted twice, once for each repeat.
        if (at != kNone) index.duplicate_ids.push_back(index.order[i]);
        at = static_cast<std::uint32_t>(i);
      }
    } else {
      index.sparse_ = core::IdMap<std::uint32_t>();
      index.sparse_.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        if (index.sparse_.find(index.order[i]) != nullptr) index.duplicate_ids.push_back(index.order[i]);
        index.sparse_.insert_or_assign(index.order[i], static_cast<std::uint32_t>(i));
      }
    }
  };
  place();
  if (!index.duplicate_ids.empty()) {
    // Repeated ids, in the order their repeats occur; `order` keeps the last occurrence of each.
    std::vector<std::uint32_t> kept;
    std::vector<step_index::Span> kept_spans;
    std::vector<std::uint32_t> kept_types;
    kept.reserve(index.order.size());
    kept_spans.reserve(index.order.size());
    kept_types.reserve(index.order.size());
    for (std::size_t i = 0; i < index.order.size(); ++i) {
      // Only the position the table points to survives. For ids 5, 7, 5 the table holds 5 at 2 and
      // 7 at 1, so entry 0 goes and `order` becomes 7, 5. The three vectors must be filtered
      // together because they share positions.
      if (index.position_of(index.order[i]) != i) continue;
      kept.push_back(index.order[i]);
      kept_spans.push_back(index.order_spans[i]);
      kept_types.push_back(index.types_[i]);
    }
    index.order = std::move(kept);
    index.order_spans = std::move(kept_spans);
    index.types_ = std::move(kept_types);
    // The positions have shifted, so the table is built again. The list of repeats is set aside
    // first, since `place` writes to that field and finds no repeats in the compacted order.
    std::vector<std::uint32_t> duplicates = std::move(index.duplicate_ids);
    place();
    index.duplicate_ids = std::move(duplicates);
  }
  for (const Remembered& r : remembered) {
    const step_index::Span* s = index.span_of(r.id);
    // Skips a remembered record that a later one with the same id has replaced; otherwise the
    // counts and ids below would include records that `order` no longer holds.
    if (s == nullptr || s->start != r.start) continue;
    const std::string& t = index.type_names_[r.type];
    if (t == "IFCSITE") {
      ++index.site_count;
    } else if (t == "IFCBUILDING") {
      ++index.building_count;
    } else if (t == "IFCPROJECT") {
      index.project_ids.push_back(r.id);
    } else {
      // Reached by the unit assignment and the two context types; try_emplace keeps the first
      // surviving record of each in file order.
      index.first_of_type.try_emplace(t, r.id);
    }
  }
  return index;
}

std::optional<std::string_view> ModelIndex::line_bytes(std::uint32_t id) const noexcept {
  // Besides an unknown id, a span that is reversed or runs past the buffer gives none, so the
  // substr cannot throw or read a wrong length.
  const step_index::Span* s = span_of(id);
  if (s == nullptr || s->end > bytes.size() || s->start > s->end) return std::nullopt;
  return bytes.substr(s->start, s->end - s->start);
}

bool IncludedSet::contains(std::uint32_t id) const noexcept {
  // For a whole model membership is asked of the index; `extra_` adds at most one id that has no
  // record, the largest one referenced.
  if (whole_) return index_->has(id) || (extra_ && *extra_ == id);
  return ids_.contains(id);
}

// Without a selection the whole model is included; with one, the set is the selection and
// everything reachable from it by references. `refused` may be null; otherwise invalid references
// are added to its present value, which is not reset here.
IncludedSet resolve_included_impl(const ModelIndex& index, const std::optional<std::vector<std::uint32_t>>& included,
                                  std::uint64_t* refused) {
  IncludedSet set;
  const auto note_max = [&](std::uint32_t id) { set.max_ = set.max_ ? std::max(*set.max_, id) : id; };
  if (!included) {
    set.whole_ = true;
    // The set keeps a pointer, so the index must outlive it and stay at the same address.
    set.index_ = &index;
    for (const std::uint32_t id : index.order) note_max(id);
    // Every record's references, read in chunks on the pool: a largest id and a count.
    constexpr std::size_t kChunk = 4096;
    // Rounded up so that the last, partly filled chunk is counted: 10000 records make 3 chunks.
    const std::size_t chunks = (index.order.size() + kChunk - 1) / kChunk;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> found(chunks, {0, 0});  // (largest, refused)
    processing::parallel_scan::pool_parallel_for(chunks, [&](std::size_t c) {
      auto& [chunk_largest, chunk_refused] = found[c];
      const std::size_t end = std::min(index.order.size(), (c + 1) * kChunk);
      for (std::size_t i = c * kChunk; i < end; ++i) {
        const step_index::Span& span = index.order_spans[i];
        for (const RefSpan& s : step_text::ref_spans(index.bytes.substr(span.start, span.end - span.start))) {
          if (!s.valid) {
            ++chunk_refused;
            continue;
          }
          chunk_largest = std::max(chunk_largest, s.id);
        }
      }
    });
    std::uint32_t largest = 0;
    for (const auto& [chunk_largest, chunk_refused] : found) {
      largest = std::max(largest, chunk_largest);
      if (refused != nullptr) *refused += chunk_refused;
    }
    // Zero stands for no valid reference found. The largest reference counts towards `max_` even
    // when it has no record, so `max_` bounds the references as well as the record ids.
    if (largest != 0) {
      if (!index.has(largest)) set.extra_ = largest;
      note_max(largest);
    }
    return set;
  }
  // An explicit stack instead of recursion, so long reference chains cannot exhaust the call
  // stack.
  std::vector<std::uint32_t> stack(included->begin(), included->end());
  while (!stack.empty()) {
    const std::uint32_t id = stack.back();
    stack.pop_back();
    // An id is expanded only on its first insertion; this ends cycles and counts each record's
    // invalid references once.
    if (!set.ids_.insert(id).second) continue;
    note_max(id);
    const auto line = index.line_bytes(id);
    // An id without a record stays in the set and in `max_`, but leads no further.
    if (!line) continue;
    for (const RefSpan& s : step_text::ref_spans(*line)) {
      if (!s.valid) {
        if (refused != nullptr) ++*refused;
        continue;
      }
      if (!set.ids_.contains(s.id)) stack.push_back(s.id);
    }
  }
  return set;
}

// ---- spatial

namespace spatial {

// `index` counts from zero. None is returned when the record is too short or cannot be parsed, or
// when that attribute is not valid UTF-8; text after the wanted attribute is not examined.
std::optional<std::string_view> nth_attr(std::string_view record, std::size_t index) {
  const auto rec = core::StepRecord::parse(record);
  if (!rec) return std::nullopt;
  auto items = rec->items();
  std::size_t i = 0;
  while (const auto item = items.next()) {
    if (i == index) {
      if (!core::unicode::is_valid_utf8(*item)) return std::nullopt;
      return *item;
    }
    ++i;
  }
  return std::nullopt;
}

// Takes the third attribute, decoded and lower-cased, so names differing only in case or in their
// escapes compare equal. The lookup's maps and the searches in them both go through here and must
// stay alike.
std::optional<std::string> entity_name(std::string_view record) {
  const auto attr = nth_attr(record, 2);
  if (!attr) return std::nullopt;
  const auto decoded = core::decode_step_literal(*attr);
  if (!decoded) return std::nullopt;
  return core::unicode::to_lower(decoded->view());
}

// Reads the tenth attribute.
std::optional<double> storey_elevation(std::string_view record) {
  const auto attr = nth_attr(record, 9);
  if (!attr) return std::nullopt;
  const std::string_view t = lex::trim_ws(*attr);
  if (t.empty() || t == "$") return std::nullopt;
  const auto parsed = core::parse_step_numeric(t);
  // The number must use up the whole attribute; one followed by other text is refused rather than
  // cut short.
  if (!parsed || parsed->second != t.size()) return std::nullopt;
  return parsed->first;
}

// Collects the sites, buildings and storeys that later models are matched against. Among equal
// names of one kind the last id in `ids` wins, since the maps hold one id per name.
SpatialLookup SpatialLookup::build(const std::vector<std::uint32_t>& ids,
                                   const std::function<std::string_view(std::uint32_t)>& type_of,
                                   const std::function<std::optional<std::string_view>(std::uint32_t)>& text_of) {
  SpatialLookup lookup;
  for (const std::uint32_t id : ids) {
    const std::string_view type = type_of(id);
    const bool site = type == "IFCSITE", building = type == "IFCBUILDING", storey = type == "IFCBUILDINGSTOREY";
    if (!site && !building && !storey) continue;
    const auto bytes = text_of(id);
    // `text` may view into `storage`, so this must live as long as the loop body uses it.
    std::string storage;
    // Without bytes the text is empty: a site or building is still listed and can match as the
    // only one, but not by name.
    const std::string_view text = bytes ? core::unicode::to_utf8_lossy(*bytes, storage) : std::string_view();
    const auto name = entity_name(text);
    if (site) {
      lookup.sites.push_back(id);
      if (name) lookup.site_names.insert_or_assign(*name, id);
    } else if (building) {
      lookup.buildings.push_back(id);
      if (name) lookup.building_names.insert_or_assign(*name, id);
    } else {
      if (name) lookup.storey_names.insert_or_assign(*name, id);
      // A storey without a readable elevation can be found only by its name.
      if (const auto e = storey_elevation(text)) lookup.storeys.emplace_back(id, *e);
    }
  }
  return lookup;
}

namespace {

std::optional<std::uint32_t> by_name(const std::map<std::string, std::uint32_t, std::less<>>& names,
                                     std::string_view record, const core::IdHashSet& claimed) {
  const auto name = entity_name(record);
  if (!name) return std::nullopt;
  const auto it = names.find(*name);
  // A claimed id ends the search by name; another record of the same name is not tried, because
  // the map does not hold it.
  if (it == names.end() || claimed.contains(it->second)) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> single(const std::vector<std::uint32_t>& list, std::size_t model_count,
                                    const core::IdHashSet& claimed) {
  // Pairs records without comparing them, so it requires exactly one on each side and the lookup's
  // one not yet claimed.
  if (model_count != 1 || list.size() != 1 || claimed.contains(list.front())) return std::nullopt;
  return list.front();
}

// Mode 1 matches by name only, mode 0 only as the single one on both sides, and other values try
// the name first and then the single one.
std::optional<std::uint32_t> container(const std::map<std::string, std::uint32_t, std::less<>>& names,
                                       const std::vector<std::uint32_t>& list, std::string_view record,
                                       std::size_t model_count, const core::IdHashSet& claimed, std::uint8_t mode) {
  if (mode == 1) return by_name(names, record, claimed);
  if (mode == 0) return single(list, model_count, claimed);
  if (auto hit = by_name(names, record, claimed)) return hit;
  return single(list, model_count, claimed);
}

}  // namespace

std::optional<std::uint32_t> SpatialLookup::match_site(std::string_view record, std::size_t model_sites,
                                                       const core::IdHashSet& claimed, std::uint8_t mode) const {
  return container(site_names, sites, record, model_sites, claimed, mode);
}

std::optional<std::uint32_t> SpatialLookup::match_building(std::string_view record, std::size_t model_buildings,
                                                           const core::IdHashSet& claimed, std::uint8_t mode) const {
  return container(building_names, buildings, record, model_buildings, claimed, mode);
}

// The mode numbers differ from those of sites and buildings: here 0 is by name only and 1 by
// elevation only, while other values try the name and then the elevation. `scale` brings the
// record's elevation to the unit of the lookup's.
std::optional<std::uint32_t> SpatialLookup::match_storey(std::string_view record, const core::IdHashSet& claimed,
                                                         std::uint8_t mode, double scale) const {
  const auto by_elevation = [&]() -> std::optional<std::uint32_t> {
    const auto e = storey_elevation(record);
    if (!e) return std::nullopt;
    const double scaled = *e * scale;
    for (const auto& [id, t] : storeys) {
      if (claimed.contains(id)) continue;
      // The tolerance is one percent of the lookup's elevation but at least 0.5. At 3000 it is 30,
      // so 3020 matches and 3031 does not; at 3 it is 0.5, so 3.4 matches. The first unclaimed
      // storey within it is taken, not the nearest.
      if (std::abs(scaled - t) <= std::max(0.01 * std::abs(t), 0.5)) return id;
    }
    return std::nullopt;
  };
  if (mode == 0) return by_name(storey_names, record, claimed);
  if (mode == 1) return by_elevation();
  if (auto hit = by_name(storey_names, record, claimed)) return hit;
  return by_elevation();
}

}  // namespace spatial

// ---- GlobalIds

namespace guid {

// Derives the new id from the clashing one and the label, so equal input and equal answers from
// `taken_elsewhere` in the same call order give equal ids. The texts tried are G#label, then
// G#label#0, G#label#1 and so on until a result is free.
std::string GuidMinter::mint(std::string_view clashing, std::string_view label,
                             const std::function<bool(std::string_view)>& taken_elsewhere) {
  const auto taken = [&](const std::string& g) { return taken_elsewhere(g) || issued_.contains(g); };
  std::string candidate = core::guid::deterministic(fmt::format("{}#{}", clashing, label));
  for (std::uint64_t attempt = 0; taken(candidate); ++attempt) {
    candidate = core::guid::deterministic(fmt::format("{}#{}#{}", clashing, label, attempt));
  }
  // Remembered so that a later call on this minter cannot hand out the same id, even if the
  // caller's own sets do not know it yet.
  issued_.insert(candidate);
  return candidate;
}

std::string GuidMinter::mint(std::string_view clashing, std::string_view label, const core::TextViewFlatSet& taken_a,
                             const core::TextViewFlatSet& taken_b) {
  return mint(clashing, label, [&](std::string_view g) { return taken_a.contains(g) || taken_b.contains(g); });
}

}  // namespace guid

// ---- plan

namespace plan {

// Walks this model's records in file order, so an earlier record has first choice of a match. Each
// match goes into both `remap` and `drop`: references are to lead to the matched record and the
// record itself is left out. Records without a match are left alone.
void unify_spatial(const spatial::SpatialLookup& lookup, const ModelIndex& index, core::IdHashMap<std::uint32_t>& remap,
                   core::IdHashSet& drop, std::uint8_t site_mode, std::uint8_t building_mode, double scale,
                   std::uint8_t storey_mode) {
  // Ids already taken, one set per kind. They keep two records of this model from collapsing onto
  // the same container: of two sites with one name, the first gets the match and the second keeps
  // its own record.
  core::IdHashSet sites, buildings, storeys;
  for (const std::uint32_t id : index.order) {
    const std::string_view type = index.type_of(id);
    const bool site = type == "IFCSITE", building = type == "IFCBUILDING", storey = type == "IFCBUILDINGSTOREY";
    if (!site && !building && !storey) continue;
    const auto bytes = index.line_bytes(id);
    if (!bytes) continue;
    std::string storage;
    const std::string_view text = core::unicode::to_utf8_lossy(*bytes, storage);
    std::optional<std::uint32_t> match;
    core::IdHashSet* claimed = nullptr;
    if (site) {
      match = lookup.match_site(text, index.site_count, sites, site_mode);
      claimed = &sites;
    } else if (building) {
      match = lookup.match_building(text, index.building_count, buildings, building_mode);
      claimed = &buildings;
    } else {
      match = lookup.match_storey(text, storeys, storey_mode, scale);
      claimed = &storeys;
    }
    if (!match) continue;
    claimed->insert(*match);
    remap.insert_or_assign(id, *match);
    drop.insert(id);
  }
}

namespace {

bool same_scale(double s, double base) {
  // The exact comparison comes first because equal infinities would otherwise give a NaN
  // difference. The tolerance is relative: 0.001 and 0.0010000000005 count as the same, 0.001 and
  // 0.001000002 do not. NaN equals nothing.
  return s == base || (s == 0 && base == 0) || std::abs(s - base) <= 1e-6 * std::max(std::abs(s), std::abs(base));
}

}  // namespace

// The steps build on each other: step 3 skips what step 2 dropped, and step 4 needs the clashes of
// step 3. The registry is only read here, while the minter changes, so plans that share a context
// must not be built at the same time.
ModelPlan build_plan(const ModelIndex& index, bool is_first, bool shares_project, MergeContext& ctx) {
  ModelPlan plan;
  // The records with a GlobalId, in file order (each id once, as `order` holds it).
  std::vector<std::pair<std::uint32_t, std::string_view>> rooted;
  // 1. GlobalIds of rooted records. Whether a keyword is rooted is settled once per keyword (the
  //    index hands out one view per keyword).
  //    The records are read in chunks on the pool, each chunk with its own answers per keyword.
  {
    constexpr std::size_t kChunk = 4096;
    const std::size_t chunks = (index.order.size() + kChunk - 1) / kChunk;
    std::vector<std::vector<std::pair<std::uint32_t, std::string_view>>> found(chunks);
    processing::parallel_scan::pool_parallel_for(chunks, [&](std::size_t c) {
      std::unordered_map<const char*, bool> rooted_types;
      const std::size_t end = std::min(index.order.size(), (c + 1) * kChunk);
      for (std::size_t i = c * kChunk; i < end; ++i) {
        const std::uint32_t id = index.order[i];
        const std::string_view type = index.type_of(id);
        auto [known, fresh] = rooted_types.try_emplace(type.data(), false);
        if (fresh) known->second = rooted_type::is_rooted_type(type);
        if (!known->second) continue;
        const step_index::Span& span = index.order_spans[i];
        if (span.end > index.bytes.size() || span.start > span.end) continue;
        if (const auto g = core::guid::leading_global_id(index.bytes.substr(span.start, span.end - span.start))) {
          found[c].emplace_back(id, *g);
        }
      }
    });
    std::size_t total = 0;
    for (const auto& f : found) total += f.size();
    plan.guid_of.reserve(total);
    rooted.reserve(total);
    // Joining the chunks by number, not by when they finished, restores the file order the later
    // steps rely on.
    for (const auto& f : found) {
      for (const auto& [id, g] : f) plan.guid_of.insert_or_assign(id, g);
      rooted.insert(rooted.end(), f.begin(), f.end());
    }
  }
  // 2. Shared top records.
  if (!is_first && shares_project) {
    if (ctx.first_has_project) {
      // If the model has several projects, they all lead to the first model's one.
      for (const std::uint32_t p : index.project_ids) {
        plan.remap.insert_or_assign(p, ctx.first_project_id);
        plan.drop.insert(p);
      }
    }
    for (const std::string_view type :
         {"IFCUNITASSIGNMENT", "IFCGEOMETRICREPRESENTATIONCONTEXT", "IFCGEOMETRICREPRESENTATIONSUBCONTEXT"}) {
      const auto mine = index.first_of_type.find(type);
      const auto first = ctx.first_of_type.find(type);
      // Just the first record of each type in this model is redirected, and only when the context
      // has one of that type; further contexts of the model stay as its own records.
      if (mine == index.first_of_type.end() || first == ctx.first_of_type.end()) continue;
      plan.remap.insert_or_assign(mine->second, first->second);
      plan.drop.insert(mine->second);
    }
    unify_spatial(ctx.lookup, index, plan.remap, plan.drop, ctx.site_mode, ctx.building_mode, 1.0, ctx.storey_mode);
  }
  // 3. Identity by GlobalId. A record's outcome depends on the records before it with the same
  //    GlobalId only (the registry is not written here), so the records are split by a hash of
  //    their GlobalId and each part is walked in file order on the pool; the outcomes are then
  //    taken in file order.
  enum Outcome : std::uint8_t { kNone, kClash, kSame };
  std::vector<Outcome> outcome(rooted.size(), kNone);
  std::vector<std::uint32_t> same_as(rooted.size(), 0);
  {
    const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    // Small models stay in one part. Otherwise there are two parts per thread, at most 64: 8
    // threads give 16. The number must fit the eight bits of `part_of`.
    const std::size_t parts = rooted.size() < 4096 ? 1 : std::min<std::size_t>(64, 2 * threads);
    std::vector<std::uint8_t> part_of(rooted.size(), 0);
    if (parts > 1) {
      // One key for all chunks, so that equal GlobalIds hash alike and land in the same part;
      // split over two parts, a repeat would go unnoticed.
      const core::TextHashKey key = core::text_hash_key();
      constexpr std::size_t kChunk = 8192;
      processing::parallel_scan::pool_parallel_for((rooted.size() + kChunk - 1) / kChunk, [&](std::size_t c) {
        const std::size_t end = std::min(rooted.size(), (c + 1) * kChunk);
        for (std::size_t i = c * kChunk; i < end; ++i) {
          part_of[i] = static_cast<std::uint8_t>(core::fast_text_hash(rooted[i].second, key) % parts);
        }
      });
    }
    processing::parallel_scan::pool_parallel_for(parts, [&](std::size_t part) {
      core::TextViewFlatSet seen;
      seen.reserve(rooted.size() / parts + 16);
      for (std::size_t i = 0; i < rooted.size(); ++i) {
        if (part_of[i] != part) continue;
        const auto& [id, g] = rooted[i];
        // Checked before `seen`, so a dropped record does not use up its GlobalId. If #10, #20 and
        // #30 share one and #10 is dropped, #20 is compared with the registry and #30 is the
        // clash. `drop` is only read while the tasks run, which is why the outcomes are applied
        // afterwards.
        if (plan.drop.contains(id)) continue;
        if (!seen.insert(g)) {
          outcome[i] = kClash;
          continue;
        }
        const MergeContext::GlobalIdEntry* hit = ctx.registry.find(g);
        if (hit == nullptr) continue;
        const std::string_view type = index.type_of(id);
        // Relationships are not merged by GlobalId, as equal ids do not mean that they join the
        // same objects; a registered one is treated as a clash and stays a record of its own.
        const bool relationship = type.size() >= 6 && type.starts_with("IFCREL");
        // Records count as the same object only within a shared project and at the base scale.
        if (shares_project && same_scale(hit->scale, ctx.base_scale) && !relationship) {
          outcome[i] = kSame;
          same_as[i] = hit->merged_id;
        } else {
          outcome[i] = kClash;
        }
      }
    });
  }
  std::vector<std::uint32_t> clashes;
  for (std::size_t i = 0; i < rooted.size(); ++i) {
    if (outcome[i] == kNone) continue;
    const std::uint32_t id = rooted[i].first;
    if (outcome[i] == kSame) {
      plan.remap.insert_or_assign(id, same_as[i]);
      plan.drop.insert(id);
    } else {
      clashes.push_back(id);
    }
  }
  // 4. New GlobalIds for the clashes, in file order.
  if (!clashes.empty()) {
    // Holds the GlobalIds this model came with, including those of dropped records, so a new one
    // cannot coincide with an id that another of its records keeps.
    core::TextViewFlatSet own;
    own.reserve(plan.guid_of.size());
    plan.guid_of.for_each_unordered([&](std::uint32_t, std::string_view g) { own.insert(g); });
    std::vector<std::uint32_t> ordered;
    core::IdHashSet clash_set(clashes.begin(), clashes.end());
    for (const auto& [id, g] : rooted)
      if (clash_set.contains(id)) ordered.push_back(id);
    for (const std::uint32_t id : ordered) {
      // A registry entry blocks a candidate only if it is marked as written. Ids minted for
      // earlier clashes are not in either place; the minter checks those itself.
      const auto taken = [&](std::string_view g) {
        const MergeContext::GlobalIdEntry* e = ctx.registry.find(g);
        return (e != nullptr && e->written) || own.contains(g);
      };
      // The lookup finds an entry because `rooted` and `guid_of` were filled from the same pairs.
      // Minting runs serially in file order, since the minter's state makes each result depend on
      // the calls before it. `guid_of` keeps the old GlobalId; the new one is stored only in
      // `reminted`.
      plan.reminted.insert_or_assign(id, ctx.minter.mint(*plan.guid_of.find(id), ctx.label, taken));
    }
  }
  return plan;
}

}  // namespace plan

}  // namespace korvo::exports::merged
