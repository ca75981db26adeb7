#include "processor/scan.hpp"

#include <algorithm>
#include <unordered_map>

#include "discovery.hpp"
#include "korvo/core/compatibility.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/shard_scan.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/core/schema_helpers.hpp"
#include "korvo/core/step_record.hpp"
#include "korvo/geometry/texture_index.hpp"
#include "korvo/processing/georeferencing.hpp"
#include "korvo/processing/parallel_scan.hpp"
#include "pool.hpp"
#include "style/colours.hpp"

namespace korvo::processing::scan {

ProcessingIndex ProcessingIndex::from_hash(std::shared_ptr<const core::HashEntityIndex> map) {
  return ProcessingIndex(Hash{std::move(map), std::make_shared<core::GridAxisIndex>()});
}

void ProcessingIndex::install(core::EntityDecoder& decoder) const {
  if (const auto* hash = std::get_if<Hash>(&v_)) {
    decoder.set_entity_index(hash->map);
    decoder.set_grid_axis_index(hash->grid_axis);
  } else if (const auto* columnar = std::get_if<std::shared_ptr<const core::ColumnarEntityIndex>>(&v_)) {
    decoder.set_columnar_index(*columnar);
  } else {
    decoder.set_dense_index(std::get<std::shared_ptr<const core::DenseEntityIndex>>(v_));
  }
}

core::EntityDecoder ProcessingIndex::decoder(std::string_view content) const {
  core::EntityDecoder d(content);
  install(d);
  return d;
}

IndexBuilder IndexBuilder::hash(std::size_t capacity) { return IndexBuilder(core::HashEntityIndex(capacity)); }

IndexBuilder IndexBuilder::compact(std::size_t row_budget) {
  Compact c;
  c.budget = row_budget;
  return IndexBuilder(std::move(c));
}

IndexBuilder IndexBuilder::for_length(std::uint64_t length) {
  if (length >= kCompactFrom && length < kCompactBelow) return compact(static_cast<std::size_t>(length / 50));
  return hash(static_cast<std::size_t>(std::min<std::uint64_t>(length / 50, std::uint64_t{1} << 32)));
}

void IndexBuilder::adopt(ProcessingIndex index) { v_ = std::move(index); }

void IndexBuilder::insert(std::uint32_t id, std::uint64_t start, std::uint64_t end) {
  if (std::holds_alternative<ProcessingIndex>(v_)) return;
  if (auto* map = std::get_if<core::HashEntityIndex>(&v_)) {
    map->insert_or_assign(id, core::ByteSpan{start, end});
    return;
  }
  Compact& c = std::get<Compact>(v_);
  if (c.rows >= c.budget) {
    // Too many short records for the budget: every row moves into the hash form.
    core::HashEntityIndex map(c.rows + 1);
    for (const auto& page : c.pages) {
      for (const Row& r : page) map.insert_or_assign(r.id, core::ByteSpan{r.start, std::uint64_t{r.start} + r.length});
    }
    map.insert_or_assign(id, core::ByteSpan{start, end});
    v_ = std::move(map);
    return;
  }
  if (c.pages.empty() || c.pages.back().size() == kPageRows) {
    c.pages.emplace_back();
    c.pages.back().reserve(kPageRows);
  }
  c.pages.back().push_back(Row{id, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start)});
  ++c.rows;
}

ProcessingIndex IndexBuilder::finish() && {
  if (auto* built = std::get_if<ProcessingIndex>(&v_)) return std::move(*built);
  if (auto* map = std::get_if<core::HashEntityIndex>(&v_)) {
    return ProcessingIndex::from_hash(std::make_shared<const core::HashEntityIndex>(std::move(*map)));
  }
  Compact& c = std::get<Compact>(v_);
  std::vector<Row> rows;
  rows.reserve(c.rows);
  for (auto& page : c.pages) {
    rows.insert(rows.end(), page.begin(), page.end());
    std::vector<Row>().swap(page);
  }
  // Files nearly always number their records in order: then the rows are sorted already.
  const auto before = [](const Row& a, const Row& b) { return a.id != b.id ? a.id < b.id : a.start < b.start; };
  if (!std::is_sorted(rows.begin(), rows.end(), before)) std::sort(rows.begin(), rows.end(), before);
  return finish_rows(std::move(rows));
}

ProcessingIndex IndexBuilder::finish_rows(std::vector<Row> rows) {
  std::vector<std::uint32_t> ids, starts, lengths;
  ids.reserve(rows.size());
  starts.reserve(rows.size());
  lengths.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i + 1 < rows.size() && rows[i + 1].id == rows[i].id) continue;  // the later record wins
    ids.push_back(rows[i].id);
    starts.push_back(rows[i].start);
    lengths.push_back(rows[i].length);
  }
  std::vector<Row>().swap(rows);
  if (auto dense = core::DenseEntityIndex::try_from_columns(ids, starts, lengths)) {
    return ProcessingIndex(std::make_shared<const core::DenseEntityIndex>(std::move(*dense)));
  }
  auto columnar =
      core::ColumnarEntityIndex::from_owned_columns(std::move(ids), std::move(starts), std::move(lengths));
  return ProcessingIndex(std::make_shared<const core::ColumnarEntityIndex>(std::move(*columnar)));
}

namespace {

struct RawTypePlan {
  std::uint32_t id;
  std::uint64_t start, end;
  core::IfcType type;
  std::vector<std::uint32_t> maps;
};

// What a record's keyword alone tells the scan. A model has a few hundred keywords at most against
// millions of records, and looking each record's keyword up in five tables (its class, georeferencing,
// texture maps, the classification of products, type objects) cost the scan more than finding the
// records: each stretch of records works the facts out once per keyword it meets.
struct KeywordFacts {
  parallel_scan::ScanClass cls = parallel_scan::ScanClass::Other;
  std::optional<core::IfcType> georef;
  bool texture_map = false;
  bool has_geometry = false;
  bool container = false;  // a spatial container that is a job when it has a representation
  core::IfcType job_type;  // the product's type, when the record becomes a job
  std::optional<core::IfcType> type_object;

  explicit KeywordFacts(std::string_view keyword)
      : cls(parallel_scan::classify(keyword)),
        georef(georeferencing::georeferencing_candidate_type(keyword)),
        texture_map(geometry::texture::is_texture_map_keyword(keyword)) {
    const core::TypeClassification c = core::classify_keyword(keyword);
    has_geometry = c.has_geometry;
    container = c.is_representationless_spatial_container;
    if (has_geometry || container) job_type = core::ifc_type_from_keyword(keyword);
    if (!has_geometry) type_object = core::type_product_ifc_type(keyword);
  }

  // Whether a record of this keyword becomes a product job: a geometry-bearing type, or a spatial
  // container without a representation of its own that has one in this record.
  [[nodiscard]] bool becomes_job(std::string_view record) const {
    return has_geometry || (container && core::nth_attribute_is_present(record, 6));
  }
};

// The facts of the keywords met so far, keyed by the keyword's bytes in the file (which outlive
// the scan). The last keyword is checked first: records of one keyword often come in runs.
class KeywordMemo {
 public:
  KeywordMemo() = default;
  // A move keeps the table's nodes, and so the last one found.
  KeywordMemo(KeywordMemo&&) noexcept = default;
  KeywordMemo& operator=(KeywordMemo&&) noexcept = default;
  KeywordMemo(const KeywordMemo&) = delete;
  KeywordMemo& operator=(const KeywordMemo&) = delete;

  const KeywordFacts& of(std::string_view keyword) {
    if (last_ != nullptr && last_key_ == keyword) return *last_;
    if (facts_.size() >= kMaxKeywords) {
      // No model has this many keywords: a file made of invented ones (perhaps chosen to collide
      // in the table's hash) gets the facts worked out per record, as without the memo, so the
      // table neither grows with the file nor walks long chains.
      scratch_.emplace(keyword);
      return *scratch_;
    }
    auto it = facts_.find(keyword);
    if (it == facts_.end()) it = facts_.emplace(keyword, KeywordFacts(keyword)).first;
    last_key_ = it->first;
    last_ = &it->second;
    return *last_;
  }

 private:
  static constexpr std::size_t kMaxKeywords = 1024;
  std::unordered_map<std::string_view, KeywordFacts, core::FxStringHash> facts_;  // stable addresses
  std::optional<KeywordFacts> scratch_;  // past kMaxKeywords; never remembered as the last one
  std::string_view last_key_;
  const KeywordFacts* last_ = nullptr;
};

// What the scan gathers from a stretch of records, everything in file order. A serial scan fills
// one; a sharded scan fills one per shard and joins them in shard order, which gives the serial
// scan's lists. Nothing here touches a decoder: the layer assignments are decoded afterwards, in
// file order, by the caller's decoder.
struct Collected {
  std::uint64_t records = 0;
  std::vector<EntityJob> jobs;
  prepass::PrepassSpans prepass;
  std::vector<properties::SpanOfRecord> property_definitions;
  std::vector<properties::SpanOfRecord> layer_assignments;
  std::optional<prepass::DeferredSpan> first_site;
  std::optional<prepass::DeferredSpan> first_building;
  std::optional<std::uint32_t> first_project;
  std::vector<core::GeoRefCandidate> georef_candidates;
  std::vector<RawTypePlan> raw_plans;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> mapped_uses;  // (mapping source, mapped item), in order
  std::vector<std::uint32_t> used_types;
  std::vector<geometry::texture::TextureMapRecord> texture_maps;
  KeywordMemo keywords;

  void add(std::string_view content, const ProcessingRequest& request, const core::ScannedRecord& r,
           quick::QuickCollector* quick) {
    using parallel_scan::ScanClass;
    ++records;
    const std::string_view keyword = r.keyword;
    const std::string_view text = content.substr(r.start, r.end - r.start);
    const KeywordFacts& facts = keywords.of(keyword);
    if (facts.georef) georef_candidates.push_back({r.id, *facts.georef});
    if (quick != nullptr) quick->observe(content, r.id, keyword, r.start, r.end);
    if (facts.texture_map) texture_maps.push_back({r.id, r.start, r.end});

    const prepass::RecordSpan span{r.start, r.id, r.end};
    const ScanClass cls = facts.cls;
    switch (cls) {
      case ScanClass::Site:
        if (!first_site) first_site = prepass::DeferredSpan{r.start, r.end};
        break;
      case ScanClass::Project:
        if (!first_project) first_project = r.id;
        break;
      case ScanClass::Building:
        if (!first_building) first_building = prepass::DeferredSpan{r.start, r.end};
        break;
      case ScanClass::MappedItem:
        break;
      case ScanClass::StyledItem: prepass.styled_items.push_back(span); return;
      case ScanClass::IndexedColourMap: prepass.indexed_colour_maps.push_back(span); return;
      case ScanClass::MaterialDefinitionRepresentation:
        prepass.material_definition_representations.push_back(span);
        return;
      case ScanClass::RelAssociatesMaterial: prepass.rel_associates_material.push_back(span); return;
      case ScanClass::RelVoidsElement: prepass.rel_voids_element.push_back(span); break;
      case ScanClass::RelFillsElement: prepass.rel_fills_element.push_back(span); break;
      case ScanClass::RelAggregates: prepass.rel_aggregates.push_back(span); break;
      case ScanClass::RelDefinesByType:
        prepass.rel_defines_by_type.push_back(span);
        break;
      case ScanClass::RelDefinesByProperties:
        if (request.space_properties) property_definitions.push_back({r.start, r.end});
        return;
      case ScanClass::PresentationLayerAssignment:
        if (request.presentation_layers) layer_assignments.push_back({r.start, r.end});
        return;
      case ScanClass::PropertySet:
      case ScanClass::Property: return;
      case ScanClass::MaterialLayerSet:
      case ScanClass::Other: break;
    }

    // Classify.
    if (facts.becomes_job(text)) {
      if (facts.job_type.is_known()) {
        if (quick != nullptr && facts.has_geometry) quick->note_element(r.id, keyword);
        jobs.push_back(EntityJob::product(facts.job_type, r.id, r.start, r.end));
      }
    } else if (facts.type_object) {
      std::vector<std::uint32_t> maps = discovery::record_refs_at(text, 6);
      if (!maps.empty()) raw_plans.push_back(RawTypePlan{r.id, r.start, r.end, *facts.type_object, std::move(maps)});
    }

    if (cls == ScanClass::MappedItem) {
      if (const auto source = discovery::record_ref_at(text, 0)) mapped_uses.emplace_back(*source, r.id);
    } else if (cls == ScanClass::RelDefinesByType) {
      if (const auto relating = discovery::record_ref_at(text, 5)) used_types.push_back(*relating);
    }
  }

  // What `parts` gathered, one after the other, into this empty one, the lists side by side. Every
  // list is allocated once, at its final length: growing it part by part would move the records
  // again at each growth and write them into fresh pages each time, which on a loaded machine costs
  // more than the moves.
  void join_all(std::span<Collected* const> parts) {
    const auto gather = [&](auto list) {
      auto& into = list(*this);
      std::size_t total = 0;
      for (Collected* part : parts) total += list(*part).size();
      into.reserve(total);
      for (Collected* part : parts) {
        auto& from = list(*part);
        into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
      }
    };
    for (Collected* part : parts) {
      records += part->records;
      if (!first_site) first_site = part->first_site;
      if (!first_building) first_building = part->first_building;
      if (!first_project) first_project = part->first_project;
    }
    // The lists are independent of one another: each is joined by a task of its own.
    const std::function<void()> lists[] = {
        [&] { gather([](Collected& c) -> auto& { return c.jobs; }); },
        [&] { gather([](Collected& c) -> auto& { return c.prepass.styled_items; }); },
        [&] { gather([](Collected& c) -> auto& { return c.prepass.indexed_colour_maps; }); },
        [&] { gather([](Collected& c) -> auto& { return c.prepass.material_definition_representations; }); },
        [&] { gather([](Collected& c) -> auto& { return c.prepass.rel_associates_material; }); },
        [&] { gather([](Collected& c) -> auto& { return c.prepass.rel_voids_element; }); },
        [&] { gather([](Collected& c) -> auto& { return c.prepass.rel_fills_element; }); },
        [&] { gather([](Collected& c) -> auto& { return c.prepass.rel_aggregates; }); },
        [&] { gather([](Collected& c) -> auto& { return c.prepass.rel_defines_by_type; }); },
        [&] { gather([](Collected& c) -> auto& { return c.property_definitions; }); },
        [&] { gather([](Collected& c) -> auto& { return c.layer_assignments; }); },
        [&] { gather([](Collected& c) -> auto& { return c.georef_candidates; }); },
        [&] { gather([](Collected& c) -> auto& { return c.raw_plans; }); },
        [&] { gather([](Collected& c) -> auto& { return c.mapped_uses; }); },
        [&] { gather([](Collected& c) -> auto& { return c.used_types; }); },
        [&] { gather([](Collected& c) -> auto& { return c.texture_maps; }); },
    };
    pool::for_each_index(std::size(lists), [&](std::size_t i) { lists[i](); });
  }
};

// The scan's output from everything gathered: layer assignments decoded in file order, the
// mapped-source uses counted, and the geometry of type objects no element uses planned.
ScanOutput finish_scan(Collected all, const ProcessingRequest& request, core::EntityDecoder& decoder,
                       std::optional<quick::QuickCollector> quick) {
  ScanOutput out;
  out.records = all.records;
  out.jobs = std::move(all.jobs);
  if (out.jobs.capacity() < 2000) out.jobs.reserve(2000);
  out.prepass = std::move(all.prepass);
  out.property_definitions = std::move(all.property_definitions);
  out.first_site = all.first_site;
  out.first_building = all.first_building;
  out.first_project = all.first_project;
  out.georef_candidates = std::move(all.georef_candidates);
  out.texture_maps = std::move(all.texture_maps);
  out.quick = std::move(quick);
  for (const properties::SpanOfRecord& span : all.layer_assignments) {
    if (const auto assignment = decoder.decode_at(span.start, span.end)) {
      color_layer::collect_presentation_layer_assignments(out.layer_names, *assignment);
    }
  }
  core::IdHashSet used_sources;
  for (const auto& [source, item] : all.mapped_uses) {
    used_sources.insert(source);
    if (request.instancing) {
      auto [it, fresh] = out.mapped_source_counts.try_emplace(source, 0, item);
      ++it->second.first;
      it->second.second = std::min(it->second.second, item);
    }
  }
  core::IdHashSet used_types(all.used_types.begin(), all.used_types.end());

  // Type geometry: the maps of types no element is typed by and that no mapped item uses, kept only
  // when the type's record decodes in full.
  std::vector<TypeGeometryPlan> plans;
  std::vector<std::uint32_t> omitted;
  for (RawTypePlan& raw : all.raw_plans) {
    TypeGeometryPlan plan{raw.id, raw.start, raw.end, std::move(raw.type), {}};
    if (!used_types.contains(raw.id)) {
      for (const std::uint32_t map : raw.maps) {
        if (!used_sources.contains(map)) plan.maps.emplace_back(map, std::uint8_t{1});
      }
    }
    if (!plan.maps.empty() && !decoder.decode_at_uncached(plan.start, plan.end)) {
      omitted.push_back(plan.id);
      continue;
    }
    plans.push_back(std::move(plan));
  }
  out.omitted_type_records = discovery::type_admission::distinct(std::move(omitted));
  for (const TypeGeometryPlan& plan : plans) {
    for (const auto& [map, flag] : plan.maps) {
      out.jobs.push_back(EntityJob::type_geometry(plan.type, plan.id, plan.start, plan.end, map));
    }
  }
  return out;
}

// One shard of a sharded scan: the records that start in its byte range, as index columns (offsets
// fit 32 bits: sharded files are under 4 GiB), what they give the scan, and where its scanner
// stopped.
struct Shard {
  std::vector<std::uint32_t> ids, starts, lengths;
  Collected gathered;
  bool reached_end = false;
  std::uint64_t boundary = 0;
  std::vector<std::uint64_t> oversized;  // starts of records skipped for an id above 32 bits
  std::vector<std::uint64_t> malformed;  // starts of records dropped as unterminated
};

void add_record(Shard& shard, std::string_view content, const ProcessingRequest& request,
                const core::ScannedRecord& r) {
  shard.ids.push_back(r.id);
  shard.starts.push_back(static_cast<std::uint32_t>(r.start));
  shard.lengths.push_back(static_cast<std::uint32_t>(r.end - r.start));
  shard.gathered.add(content, request, r, nullptr);
}

Shard scan_shard(std::string_view content, const ProcessingRequest& request, const core::ShardRange& range) {
  Shard shard;
  // Room for about one record per 40 bytes: fresh memory is written once, and pages that are never
  // written are never touched.
  const auto hint = static_cast<std::size_t>((range.end - range.start) / 40 + 64);
  shard.ids.reserve(hint);
  shard.starts.reserve(hint);
  shard.lengths.reserve(hint);
  core::EntityScanner scanner =
      range.start == 0 ? core::EntityScanner(content) : core::EntityScanner(content, range.start);
  while (const auto r = scanner.next_entity()) {
    if (r->start >= range.end) {
      shard.reached_end = true;
      shard.boundary = r->start;
      break;
    }
    add_record(shard, content, request, *r);
  }
  shard.oversized = scanner.oversized_starts();
  shard.malformed = scanner.malformed_starts();
  return shard;
}

std::size_t count_from(const std::vector<std::uint64_t>& starts, std::uint64_t w) {
  return static_cast<std::size_t>(starts.end() - std::lower_bound(starts.begin(), starts.end(), w));
}

// The records of the serial scan, in file order, as pieces of the shards: a shard trusted from one
// of its records on (the one at which the previous shard's scan stopped: from there the two scans
// agree, while the records before it may be fragments, such as look-alikes inside a quoted
// string), or a range scanned again, serially, because the shard's records do not line up with
// that record. The stitching rules of the sharded index build.
struct Piece {
  std::size_t shard = 0;
  std::size_t first = 0;
  std::optional<Shard> rescanned;
};
struct Stitched {
  std::vector<Piece> pieces;
  std::size_t oversized = 0;
  std::size_t malformed = 0;
};

Stitched stitch(std::string_view content, const ProcessingRequest& request, const std::vector<Shard>& shards,
                std::span<const core::ShardRange> ranges) {
  Stitched out;
  out.pieces.push_back({0, 0, std::nullopt});
  out.oversized = shards[0].oversized.size();
  out.malformed = shards[0].malformed.size();
  if (!shards[0].reached_end) return out;
  std::uint64_t w = shards[0].boundary;
  for (std::size_t k = 1; k < shards.size(); ++k) {
    const Shard& shard = shards[k];
    const auto at = std::lower_bound(shard.starts.begin(), shard.starts.end(), w,
                                     [](std::uint32_t s, std::uint64_t v) { return std::uint64_t{s} < v; });
    if (at != shard.starts.end() && *at == w) {
      out.pieces.push_back({k, static_cast<std::size_t>(at - shard.starts.begin()), std::nullopt});
      out.oversized += count_from(shard.oversized, w);
      out.malformed += count_from(shard.malformed, w);
      if (!shard.reached_end) return out;
      w = shard.boundary;
      continue;
    }
    Shard again;
    core::EntityScanner scanner(content, std::min<std::uint64_t>(w, content.size()));
    bool ended = false;
    while (const auto r = scanner.next_entity()) {
      if (r->start >= ranges[k].end) {
        ended = true;
        w = r->start;
        break;
      }
      add_record(again, content, request, *r);
    }
    out.oversized += scanner.oversized_starts().size();
    out.malformed += scanner.malformed_starts().size();
    out.pieces.push_back({k, 0, std::move(again)});
    if (!ended) return out;
  }
  return out;
}

// A piece's records as index columns.
core::ColumnRun columns_of(const Piece& piece, const std::vector<Shard>& shards) {
  const Shard& s = piece.rescanned ? *piece.rescanned : shards[piece.shard];
  const std::size_t n = s.ids.size() - piece.first;
  return {std::span<const std::uint32_t>(s.ids).subspan(piece.first, n),
          std::span<const std::uint32_t>(s.starts).subspan(piece.first, n),
          std::span<const std::uint32_t>(s.lengths).subspan(piece.first, n)};
}

// A piece's records as rows, for the hash form's insert.
struct RowRun {
  struct Row {
    std::uint32_t id, start, length;
  };
  struct Iterator {
    const RowRun* run;
    std::size_t i;
    Row operator*() const { return (*run)[i]; }
    Iterator& operator++() {
      ++i;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return i != o.i; }
  };
  core::ColumnRun columns;
  [[nodiscard]] std::size_t size() const noexcept { return columns.ids.size(); }
  Row operator[](std::size_t i) const { return {columns.ids[i], columns.starts[i], columns.lengths[i]}; }
  [[nodiscard]] Iterator begin() const { return {this, 0}; }
  [[nodiscard]] Iterator end() const { return {this, size()}; }
};

// The records as compact rows sorted by (id, start), sorted side by side: slices sorted at the same
// time, then merged pairwise, a round at a time. Starts differ, so the order is the one any sort
// gives.
std::vector<IndexBuilder::Row> sorted_rows(std::span<const core::ColumnRun> runs, std::size_t total) {
  using Row = IndexBuilder::Row;
  std::vector<Row> rows(total);
  std::vector<std::size_t> offsets(runs.size() + 1, 0);
  for (std::size_t k = 0; k < runs.size(); ++k) offsets[k + 1] = offsets[k] + runs[k].ids.size();
  pool::for_each_index(runs.size(), [&](std::size_t k) {
    const core::ColumnRun& run = runs[k];
    for (std::size_t i = 0; i < run.ids.size(); ++i) rows[offsets[k] + i] = Row{run.ids[i], run.starts[i], run.lengths[i]};
  });
  const auto before = [](const Row& a, const Row& b) { return a.id != b.id ? a.id < b.id : a.start < b.start; };
  const std::size_t slices = std::max<std::size_t>(1, std::min<std::size_t>(4 * pool::thread_count(), total / 4096));
  std::vector<std::size_t> cut(slices + 1);
  for (std::size_t i = 0; i <= slices; ++i) cut[i] = total * i / slices;
  pool::for_each_index(slices, [&](std::size_t i) {
    std::sort(rows.begin() + static_cast<std::ptrdiff_t>(cut[i]), rows.begin() + static_cast<std::ptrdiff_t>(cut[i + 1]),
              before);
  });
  std::vector<Row> other(total);
  for (std::size_t width = 1; width < slices; width *= 2) {
    const std::size_t pairs = (slices + 2 * width - 1) / (2 * width);
    pool::for_each_index(pairs, [&](std::size_t p) {
      const std::size_t lo = cut[2 * width * p];
      const std::size_t mid = cut[std::min(slices, 2 * width * p + width)];
      const std::size_t hi = cut[std::min(slices, 2 * width * (p + 1))];
      std::merge(rows.begin() + static_cast<std::ptrdiff_t>(lo), rows.begin() + static_cast<std::ptrdiff_t>(mid),
                 rows.begin() + static_cast<std::ptrdiff_t>(mid), rows.begin() + static_cast<std::ptrdiff_t>(hi),
                 other.begin() + static_cast<std::ptrdiff_t>(lo), before);
    });
    rows.swap(other);
  }
  return rows;
}

// The dense index of records whose ids are out of file order (copies of a model renumbered, records
// written as they were edited), as the compact form's sort would give it: of equal ids the record
// that starts later. Each id's slot takes the largest start among its records, side by side; the
// slots then become ascending columns, block by block, for the dense index. None when the ids are
// not dense enough, before anything large is made when even distinct ids could not be.
std::optional<ProcessingIndex> dense_of_unordered(std::span<const core::ColumnRun> runs, std::size_t total) {
  constexpr std::size_t kGrain = std::size_t{1} << 16;
  struct Task {
    std::size_t run, begin, end;
  };
  std::vector<Task> tasks;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (std::size_t b = 0; b < runs[r].ids.size(); b += kGrain) {
      tasks.push_back({r, b, std::min(runs[r].ids.size(), b + kGrain)});
    }
  }
  if (tasks.empty()) return std::nullopt;
  std::vector<std::uint32_t> task_max(tasks.size(), 0);
  pool::for_each_index(tasks.size(), [&](std::size_t t) {
    const auto ids = runs[tasks[t].run].ids.subspan(tasks[t].begin, tasks[t].end - tasks[t].begin);
    task_max[t] = *std::max_element(ids.begin(), ids.end());
  });
  const std::uint64_t max_id = *std::max_element(task_max.begin(), task_max.end());
  const std::uint64_t words = (max_id + 64) / 64;
  const auto dense_enough = [&](std::uint64_t n) { return 8 * (max_id + 1 + words) <= 12 * n; };
  if (!dense_enough(total)) return std::nullopt;

  // Arrays of fresh pages are left unwritten when made and first touched by the tasks that fill
  // them, so that the faults of their pages are taken side by side.
  const auto fresh = [](std::uint64_t n) { return std::unique_ptr<std::uint32_t[]>(new std::uint32_t[n]); };
  const std::size_t slots = static_cast<std::size_t>(max_id + 1);
  constexpr std::size_t kSlotsPerTask = std::size_t{1} << 18;
  const std::size_t slot_tasks = (slots + kSlotsPerTask - 1) / kSlotsPerTask;
  // Each id's slot holds its winning record as one word, start + 1 above its length (0: no record):
  // records start apart, so the largest word is the record that starts last, and one atomic
  // maximum per record settles both its start and its length, with no mark of presence beside.
  // Starts are below 4 GiB - 1 here (the compact form's files are shorter than 4 GiB).
  auto slot = std::unique_ptr<std::uint64_t[]>(new std::uint64_t[slots]);
  pool::for_each_index(slot_tasks, [&](std::size_t b) {
    std::fill(slot.get() + b * kSlotsPerTask, slot.get() + std::min(slots, (b + 1) * kSlotsPerTask), std::uint64_t{0});
  });
  // (The builtins rather than std::atomic_ref, which the fuzzing build's standard library lacks.)
  pool::for_each_index(tasks.size(), [&](std::size_t t) {
    const core::ColumnRun& run = runs[tasks[t].run];
    for (std::size_t i = tasks[t].begin; i < tasks[t].end; ++i) {
      const std::uint64_t word = (std::uint64_t{run.starts[i]} + 1) << 32 | run.lengths[i];
      std::uint64_t* at = &slot[run.ids[i]];
      std::uint64_t seen = __atomic_load_n(at, __ATOMIC_RELAXED);
      while (seen < word && !__atomic_compare_exchange_n(at, &seen, word, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
      }
    }
  });
  // The ids present, counted per block of slots, then written as ascending columns block by block.
  std::vector<std::size_t> offset(slot_tasks + 1, 0);
  pool::for_each_index(slot_tasks, [&](std::size_t b) {
    const std::size_t end = std::min(slots, (b + 1) * kSlotsPerTask);
    std::size_t n = 0;
    for (std::size_t id = b * kSlotsPerTask; id < end; ++id) n += slot[id] != 0 ? 1 : 0;
    offset[b + 1] = n;
  });
  for (std::size_t b = 0; b < slot_tasks; ++b) offset[b + 1] += offset[b];
  const std::uint64_t distinct = offset[slot_tasks];
  if (!dense_enough(distinct)) return std::nullopt;
  auto ids = fresh(distinct), starts = fresh(distinct), lengths = fresh(distinct);
  pool::for_each_index(slot_tasks, [&](std::size_t b) {
    const std::size_t end = std::min(slots, (b + 1) * kSlotsPerTask);
    std::size_t k = offset[b];
    for (std::size_t id = b * kSlotsPerTask; id < end; ++id) {
      const std::uint64_t word = slot[id];
      if (word == 0) continue;
      ids[k] = static_cast<std::uint32_t>(id);
      starts[k] = static_cast<std::uint32_t>((word >> 32) - 1);
      lengths[k] = static_cast<std::uint32_t>(word);
      ++k;
    }
  });
  slot.reset();
  std::vector<core::ColumnRun> columns;
  for (std::size_t b = 0; b < slot_tasks; ++b) {
    const std::size_t n = offset[b + 1] - offset[b];
    if (n == 0) continue;
    columns.push_back({std::span<const std::uint32_t>(ids.get() + offset[b], n),
                       std::span<const std::uint32_t>(starts.get() + offset[b], n),
                       std::span<const std::uint32_t>(lengths.get() + offset[b], n)});
  }
  auto dense = core::DenseEntityIndex::try_from_runs(columns, parallel_scan::pool_parallel_for);
  if (!dense) return std::nullopt;
  return ProcessingIndex(std::make_shared<const core::DenseEntityIndex>(std::move(*dense)));
}

// The index a builder for a file of `length` bytes would have made of these records: the hash
// form, or the compact form's dense or columnar index (the hash form when the records outgrow its
// row budget of one per 50 bytes). Filled on the pool.
ProcessingIndex index_of_pieces(std::uint64_t length, std::span<const core::ColumnRun> runs) {
  std::size_t total = 0;
  for (const core::ColumnRun& run : runs) total += run.ids.size();
  const bool compact_form = length >= IndexBuilder::kCompactFrom && length < IndexBuilder::kCompactBelow;
  if (!compact_form || total > static_cast<std::size_t>(length / 50)) {
    const std::size_t capacity =
        compact_form ? total : static_cast<std::size_t>(std::min<std::uint64_t>(length / 50, std::uint64_t{1} << 32));
    core::HashEntityIndex map(capacity);
    std::vector<RowRun> rows;
    rows.reserve(runs.size());
    for (const core::ColumnRun& run : runs) rows.push_back(RowRun{run});
    map.insert_runs(
        std::span<const RowRun>(rows),
        [](const RowRun::Row& r) {
          return std::pair{r.id, core::ByteSpan{r.start, std::uint64_t{r.start} + r.length}};
        },
        4 * pool::thread_count(), parallel_scan::pool_parallel_for);
    return ProcessingIndex::from_hash(std::make_shared<const core::HashEntityIndex>(std::move(map)));
  }
  // Ids strictly ascending in file order (as files nearly always have them): the records are
  // already in the compact form's order, with no id repeated, and the dense index is filled from
  // the pieces side by side.
  bool ascending = true;
  std::optional<std::uint32_t> last;
  for (const core::ColumnRun& run : runs) {
    for (const std::uint32_t id : run.ids) {
      if (last && id <= *last) {
        ascending = false;
        break;
      }
      last = id;
    }
    if (!ascending) break;
  }
  if (ascending) {
    if (auto dense = core::DenseEntityIndex::try_from_runs(runs, parallel_scan::pool_parallel_for)) {
      return ProcessingIndex(std::make_shared<const core::DenseEntityIndex>(std::move(*dense)));
    }
    std::vector<std::uint32_t> ids, starts, lengths;
    ids.reserve(total);
    starts.reserve(total);
    lengths.reserve(total);
    for (const core::ColumnRun& run : runs) {
      ids.insert(ids.end(), run.ids.begin(), run.ids.end());
      starts.insert(starts.end(), run.starts.begin(), run.starts.end());
      lengths.insert(lengths.end(), run.lengths.begin(), run.lengths.end());
    }
    auto columnar = core::ColumnarEntityIndex::from_owned_columns(std::move(ids), std::move(starts), std::move(lengths));
    return ProcessingIndex(std::make_shared<const core::ColumnarEntityIndex>(std::move(*columnar)));
  }
  // Ids out of order: dense ids are put straight into their slots; only a sparse index is sorted.
  if (auto dense = dense_of_unordered(runs, total)) return std::move(*dense);
  return IndexBuilder::finish_rows(sorted_rows(runs, total));
}

// The records of a piece that begins after its shard's first record, gathered anew.
Collected collect_from(std::string_view content, const ProcessingRequest& request, const Shard& shard,
                       std::size_t first) {
  Collected c;
  if (first >= shard.starts.size()) return c;
  core::EntityScanner scanner(content, shard.starts[first]);
  for (std::size_t i = first; i < shard.starts.size(); ++i) {
    const auto r = scanner.next_entity();
    if (!r) break;
    c.add(content, request, *r, nullptr);
  }
  return c;
}

}  // namespace

ScanOutput scan_entities(std::string_view content, const ProcessingRequest& request, core::EntityDecoder& decoder,
                         IndexBuilder* builder, bool build_inline) {
  std::optional<quick::QuickCollector> quick;
  if (request.quick_bootstrap) quick.emplace();
  // Files of 8 MiB and more are scanned in shards at the same time, up to 4 GiB (the shards keep
  // 32-bit offsets); the quick collector watches the records in order, so a run that asks for it
  // scans serially. A few shards per thread: with one each, the whole scan waits for the slowest
  // thread, which on a busy machine is one the system has put aside for a while.
  const std::size_t threads = pool::thread_count();
  const std::size_t shards = quick || content.size() >= IndexBuilder::kCompactBelow
                                 ? 1
                                 : core::shard_count(content.size(), threads > 1 ? 4 * threads : 1);
  if (shards < 2) {
    Collected all;
    core::EntityScanner scanner(content);
    while (const auto r = scanner.next_entity()) {
      if (build_inline && builder != nullptr) builder->insert(r->id, r->start, r->end);
      all.add(content, request, *r, quick ? &*quick : nullptr);
    }
    core::report_scan_diagnostics(scanner.oversized_starts().size(), !scanner.malformed_starts().empty());
    return finish_scan(std::move(all), request, decoder, std::move(quick));
  }

  // Each shard gathers what its records give while it scans them; the stitching then tells which of
  // them the serial scan would have seen. A piece that starts after its shard's first record (rare:
  // the shard began on a fragment) is gathered again from where it starts.
  const auto ranges = core::shard_ranges(content.size(), shards);
  std::vector<Shard> scanned(ranges.size());
  pool::for_each_index(ranges.size(), [&](std::size_t k) { scanned[k] = scan_shard(content, request, ranges[k]); });
  Stitched stitched = stitch(content, request, scanned, ranges);
  pool::for_each_index(stitched.pieces.size(), [&](std::size_t i) {
    const Piece& piece = stitched.pieces[i];
    if (!piece.rescanned && piece.first != 0) {
      scanned[piece.shard].gathered = collect_from(content, request, scanned[piece.shard], piece.first);
    }
  });
  core::report_scan_diagnostics(stitched.oversized, stitched.malformed != 0);
  // The index is filled on the pool while the calling thread joins what the shards gathered and
  // finishes the scan: the index reads only the shards' columns, the join only what they gathered,
  // and the finish decodes through the caller's decoder, which has no index yet.
  const bool want_index = build_inline && builder != nullptr;
  std::vector<core::ColumnRun> runs;
  if (want_index) {
    runs.reserve(stitched.pieces.size());
    for (const Piece& piece : stitched.pieces) runs.push_back(columns_of(piece, scanned));
  }
  std::optional<ProcessingIndex> built;
  ScanOutput out;
  pool::run_beside(
      [&] {
        if (!want_index) return;
        built.emplace(index_of_pieces(content.size(), runs));
      },
      [] {},
      [&] {
        std::vector<Collected*> parts;
        parts.reserve(stitched.pieces.size());
        for (Piece& piece : stitched.pieces) {
          parts.push_back(piece.rescanned ? &piece.rescanned->gathered : &scanned[piece.shard].gathered);
        }
        Collected all;
        all.join_all(parts);
        out = finish_scan(std::move(all), request, decoder, std::move(quick));
      });
  if (built) builder->adopt(std::move(*built));
  // The shards' columns and lists go with the output, for the caller to release once the first
  // meshes are out: freeing them here, blocks of a few hundred kilobytes each given back to the
  // system one by one, held up the first batch by a tenth of a second and more on a busy machine.
  struct Leftovers {
    std::vector<Shard> shards;
    Stitched stitched;
  };
  out.scratch = std::make_shared<Leftovers>(Leftovers{std::move(scanned), std::move(stitched)});
  return out;
}

}  // namespace korvo::processing::scan
