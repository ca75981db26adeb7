// The entity scan: one pass over the DATA section that builds the entity index (unless one came
// with the request), makes one product job per record that can carry geometry, collects the spans
// of the relationship, style and material records the later phases read, notes the first site,
// building and project, counts mapped-source uses, collects georeferencing candidates, feeds the
// quick metadata collector and plans the geometry of type objects no element uses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "element/element_color.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_index.hpp"
#include "korvo/core/georef.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/texture_index.hpp"
#include "korvo/processing/process.hpp"
#include "prepass.hpp"
#include "processor/job.hpp"
#include "processor/properties.hpp"
#include "processor/quick_metadata.hpp"

namespace korvo::processing::scan {

// The run's shared index; every decoder of the run is made over it.
class ProcessingIndex {
 public:
  struct Hash {
    std::shared_ptr<const core::HashEntityIndex> map;
    std::shared_ptr<core::GridAxisIndex> grid_axis;
  };
  using Variant = std::variant<Hash, std::shared_ptr<const core::ColumnarEntityIndex>,
                               std::shared_ptr<const core::DenseEntityIndex>>;

  explicit ProcessingIndex(Variant v) : v_(std::move(v)) {}
  [[nodiscard]] static ProcessingIndex from_hash(std::shared_ptr<const core::HashEntityIndex> map);

  // A fresh decoder over the bytes that shares the index.
  [[nodiscard]] core::EntityDecoder decoder(std::string_view content) const;
  // Gives an existing decoder the index.
  void install(core::EntityDecoder& decoder) const;
  [[nodiscard]] const Variant& variant() const noexcept { return v_; }

 private:
  Variant v_;
};

// Builds the index while the scan runs: a hash map, or for files of 8 MiB to 4 GiB compact pages
// of (id, start, length) rows that turn into the hash form when the rows outgrow their budget. The
// hash form sized for one record per 50 bytes at three quarters load takes 20 bytes a slot, some
// 10 MB for a 19 MB file, where the dense form of its 227,000 ids takes 2 MB: and the index lives
// beside the meshes to the end of the run, at its peak.
class IndexBuilder {
 public:
  static constexpr std::size_t kPageRows = 4096;
  static constexpr std::uint64_t kCompactFrom = std::uint64_t{8} << 20;
  static constexpr std::uint64_t kCompactBelow = std::uint64_t{4} << 30;

  // The builder the driver chooses for a file of `length` bytes.
  [[nodiscard]] static IndexBuilder for_length(std::uint64_t length);
  [[nodiscard]] static IndexBuilder hash(std::size_t capacity);
  [[nodiscard]] static IndexBuilder compact(std::size_t row_budget);

  void insert(std::uint32_t id, std::uint64_t start, std::uint64_t end);
  // Takes an index built elsewhere from all the records (a sharded scan's); later inserts are
  // ignored and finish returns it.
  void adopt(ProcessingIndex index);
  [[nodiscard]] ProcessingIndex finish() &&;
  [[nodiscard]] bool is_compact() const noexcept { return std::holds_alternative<Compact>(v_); }

  // A compact row, and the compact form's finish of rows sorted by (id, start): the later of equal
  // ids kept, the dense index when the ids are dense enough, else the columnar one.
  struct Row {
    std::uint32_t id, start, length;
  };
  [[nodiscard]] static ProcessingIndex finish_rows(std::vector<Row> rows);

 private:
  struct Compact {
    std::vector<std::vector<Row>> pages;
    std::size_t rows = 0;
    std::size_t budget = 0;
  };
  using Variant = std::variant<core::HashEntityIndex, Compact, ProcessingIndex>;
  explicit IndexBuilder(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// A type object whose representation maps may become jobs of their own.
struct TypeGeometryPlan {
  std::uint32_t id = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  core::IfcType type;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> maps;  // (map id, flag)
};

struct ScanOutput {
  std::vector<EntityJob> jobs;
  prepass::PrepassSpans prepass;
  std::vector<properties::SpanOfRecord> property_definitions;
  color_layer::LayerNames layer_names;
  std::optional<prepass::DeferredSpan> first_site;
  std::optional<prepass::DeferredSpan> first_building;
  std::optional<std::uint32_t> first_project;
  std::vector<core::GeoRefCandidate> georef_candidates;
  // The texture map records, in file order: the texture index is built from them without searching
  // the whole file again before the first batch.
  std::vector<geometry::texture::TextureMapRecord> texture_maps;
  // Mapping source id -> (mapped items that use it, their smallest id); only with instancing.
  core::IdHashMap<std::pair<std::uint32_t, std::uint32_t>> mapped_source_counts;
  std::vector<std::uint32_t> omitted_type_records;  // ascending, distinct
  std::optional<quick::QuickCollector> quick;
  std::uint64_t records = 0;
  // What a sharded scan worked with (its columns and emptied lists), held until the caller lets it
  // go at a time when freeing it delays nothing.
  std::shared_ptr<const void> scratch;
};

// `builder` receives every record when `build_inline` is set. Files large enough for shards on the
// pool's threads are scanned in shards at the same time (unless the quick collector is asked for,
// which watches the records in order); the outcome is the serial scan's in every list, and a builder
// then adopts the index its form would have made.
[[nodiscard]] ScanOutput scan_entities(std::string_view content, const ProcessingRequest& request,
                                       core::EntityDecoder& decoder, IndexBuilder* builder, bool build_inline);

// The reply of a job whose production context refuses it.
[[nodiscard]] inline std::vector<MeshData> refused_by_context() { return {}; }

}  // namespace korvo::processing::scan
