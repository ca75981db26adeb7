#include "processor/scan.hpp"

#include <algorithm>

#include "discovery.hpp"
#include "korvo/core/compatibility.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/core/schema_helpers.hpp"
#include "korvo/core/step_record.hpp"
#include "korvo/processing/georeferencing.hpp"
#include "korvo/processing/parallel_scan.hpp"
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

void IndexBuilder::insert(std::uint32_t id, std::uint64_t start, std::uint64_t end) {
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
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return a.id != b.id ? a.id < b.id : a.start < b.start; });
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

// Whether records of this keyword become product jobs: a geometry-bearing type, or a spatial
// container without a representation of its own that has one in this record.
bool becomes_job(std::string_view keyword, std::string_view record, bool& has_geometry) {
  const core::UppercaseName upper = core::normalise_uppercase(keyword);
  const auto& table = core::classifications();
  core::TypeClassification c;
  if (const auto it = table.find(upper.view()); it != table.end()) {
    c = it->second;
  } else {
    c.has_geometry = core::compute_has_geometry(upper.view());
    c.is_representationless_spatial_container =
        !c.has_geometry && core::compute_is_representationless_spatial_container(upper.view());
  }
  has_geometry = c.has_geometry;
  if (c.has_geometry) return true;
  return c.is_representationless_spatial_container && core::nth_attribute_is_present(record, 6);
}

}  // namespace

ScanOutput scan_entities(std::string_view content, const ProcessingRequest& request, core::EntityDecoder& decoder,
                         IndexBuilder* builder, bool build_inline) {
  using parallel_scan::ScanClass;
  ScanOutput out;
  out.jobs.reserve(2000);
  if (request.quick_bootstrap) out.quick.emplace();
  core::IdHashSet used_sources;
  core::IdHashSet used_types;
  std::vector<RawTypePlan> raw_plans;

  core::EntityScanner scanner(content);
  while (const auto r = scanner.next_entity()) {
    ++out.records;
    const std::string_view keyword = r->keyword;
    const std::string_view text = content.substr(r->start, r->end - r->start);
    if (auto type = georeferencing::georeferencing_candidate_type(keyword)) {
      out.georef_candidates.push_back({r->id, std::move(*type)});
    }
    if (build_inline && builder != nullptr) builder->insert(r->id, r->start, r->end);
    if (out.quick) out.quick->observe(content, r->id, keyword, r->start, r->end);

    const prepass::RecordSpan span{r->start, r->id, r->end};
    const ScanClass cls = parallel_scan::classify(keyword);
    switch (cls) {
      case ScanClass::Site:
        if (!out.first_site) out.first_site = prepass::DeferredSpan{r->start, r->end};
        break;
      case ScanClass::Project:
        if (!out.first_project) out.first_project = r->id;
        break;
      case ScanClass::Building:
        if (!out.first_building) out.first_building = prepass::DeferredSpan{r->start, r->end};
        break;
      case ScanClass::MappedItem:
        break;
      case ScanClass::StyledItem: out.prepass.styled_items.push_back(span); continue;
      case ScanClass::IndexedColourMap: out.prepass.indexed_colour_maps.push_back(span); continue;
      case ScanClass::MaterialDefinitionRepresentation:
        out.prepass.material_definition_representations.push_back(span);
        continue;
      case ScanClass::RelAssociatesMaterial: out.prepass.rel_associates_material.push_back(span); continue;
      case ScanClass::RelVoidsElement: out.prepass.rel_voids_element.push_back(span); break;
      case ScanClass::RelFillsElement: out.prepass.rel_fills_element.push_back(span); break;
      case ScanClass::RelAggregates: out.prepass.rel_aggregates.push_back(span); break;
      case ScanClass::RelDefinesByType:
        out.prepass.rel_defines_by_type.push_back(span);
        break;
      case ScanClass::RelDefinesByProperties:
        if (request.space_properties) out.property_definitions.push_back({r->start, r->end});
        continue;
      case ScanClass::PresentationLayerAssignment:
        if (request.presentation_layers) {
          if (const auto assignment = decoder.decode_at(r->start, r->end)) {
            color_layer::collect_presentation_layer_assignments(out.layer_names, *assignment);
          }
        }
        continue;
      case ScanClass::PropertySet:
      case ScanClass::Property: continue;
      case ScanClass::MaterialLayerSet:
      case ScanClass::Other: break;
    }

    // Classify.
    bool has_geometry = false;
    if (becomes_job(keyword, text, has_geometry)) {
      core::IfcType type = core::ifc_type_from_keyword(keyword);
      if (type.is_known()) {
        if (out.quick && has_geometry) out.quick->note_element(r->id, keyword);
        out.jobs.push_back(EntityJob::product(std::move(type), r->id, r->start, r->end));
      }
    } else if (auto type_object = core::type_product_ifc_type(keyword)) {
      std::vector<std::uint32_t> maps = discovery::record_refs_at(text, 6);
      if (!maps.empty()) raw_plans.push_back(RawTypePlan{r->id, r->start, r->end, std::move(*type_object), std::move(maps)});
    }

    if (cls == ScanClass::MappedItem) {
      if (const auto source = discovery::record_ref_at(text, 0)) {
        used_sources.insert(*source);
        if (request.instancing) {
          auto [it, fresh] = out.mapped_source_counts.try_emplace(*source, 0, r->id);
          ++it->second.first;
          it->second.second = std::min(it->second.second, r->id);
        }
      }
    } else if (cls == ScanClass::RelDefinesByType) {
      if (const auto relating = discovery::record_ref_at(text, 5)) used_types.insert(*relating);
    }
  }
  core::report_scan_diagnostics(scanner.oversized_starts().size(), !scanner.malformed_starts().empty());

  // Type geometry: the maps of types no element is typed by and that no mapped item uses, kept only
  // when the type's record decodes in full.
  std::vector<TypeGeometryPlan> plans;
  std::vector<std::uint32_t> omitted;
  for (RawTypePlan& raw : raw_plans) {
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

}  // namespace korvo::processing::scan
