// The processing pipeline's one entry for whole models: `process` takes the bytes of an IFC STEP
// file, a request and a sink, meshes the model, hands its output to the sink batch by batch on the
// calling thread, and returns the result.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvo/core/entity_index.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/core/ifc_type.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/router/diagnostics.hpp"
#include "korvo/geometry/texture_attachment.hpp"
#include "korvo/processing/georeferencing.hpp"
#include "korvo/processing/mesh_frame.hpp"
#include "korvo/processing/quick_metadata.hpp"
#include "korvo/processing/style.hpp"

namespace korvo::processing {

using IdSet = core::IdHashSet;

struct ProcessingRequest {
  static constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();

  // When present only the product jobs whose express id is in the set are meshed (an empty set
  // meshes nothing).
  std::shared_ptr<const IdSet> filter_ids;
  // An entity index built earlier over the same bytes; the scan then builds none of its own.
  std::shared_ptr<const core::HashEntityIndex> prebuilt_index;
  // When set, the driver stops before the next pass.
  std::shared_ptr<std::atomic<bool>> cancel;
  // When set, called before every pass after the first, from the calling thread, to give back the
  // content's resident pages: a pass reads only its products' records, and the scan has read them
  // all. In the last pass it is also called by the pool threads after each job, at the same time as
  // other jobs read the content, since the run peaks at that pass's end. It must leave the bytes as
  // they are and be safe to call from several threads, as dropping the pages of a read-only file
  // mapping is (core::MappedFile::drop_resident_pages); never for content in ordinary memory.
  std::function<void()> drop_content_pages;
  // Jobs of the first pass and most meshes in one of its batches; 0 counts as 1.
  std::size_t batch_size = 128;
  // Jobs of every later pass and most meshes in one of its batches (at least the batch size).
  std::size_t pass_size = 2048;
  bool prioritize = false;               // order the jobs by type priority
  std::uint8_t tessellation_quality = 2;  // 0 to 4
  // 0 off; 1 every door and window left out and no opening cut; any other value: opaque fillings
  // left out and their openings kept uncut.
  std::uint8_t opening_filter = 0;
  bool space_properties = false;     // space and zone property values as mesh attributes
  bool presentation_layers = false;  // presentation layer names on the meshes
  bool quick_bootstrap = false;      // the quick spatial tree through on_bootstrap
  bool finishes = false;             // surface finishes through on_finishes
  bool skip_openings = false;        // no host has its openings cut
  bool material_layers = false;      // layered walls and slabs split into their layers
  bool keep_meshes = false;          // every emitted mesh also collected into the result
  bool instancing = false;           // repeated mapped geometry recorded as instances

  // The request with the given index attached (a previously attached one released).
  [[nodiscard]] ProcessingRequest index(std::shared_ptr<const core::HashEntityIndex> shared) && {
    prebuilt_index = std::move(shared);
    return std::move(*this);
  }
};

// An optional value kept on the heap: the record that holds it carries one pointer, so a large
// value that most records lack costs them nothing. Copies are deep; otherwise it reads like
// std::optional.
template <class T>
class HeldOptional {
 public:
  HeldOptional() noexcept = default;
  // Implicit, as std::optional's are.
  HeldOptional(std::nullopt_t) noexcept {}                          // NOLINT: implicit on purpose
  HeldOptional(const T& value) : p_(std::make_unique<T>(value)) {}  // NOLINT: implicit on purpose
  HeldOptional(T&& value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  HeldOptional(const std::optional<T>& value)                             // NOLINT: implicit on purpose
      : p_(value ? std::make_unique<T>(*value) : nullptr) {}
  HeldOptional(std::optional<T>&& value)  // NOLINT: implicit on purpose
      : p_(value ? std::make_unique<T>(std::move(*value)) : nullptr) {}
  HeldOptional(const HeldOptional& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  HeldOptional(HeldOptional&&) noexcept = default;
  HeldOptional& operator=(const HeldOptional& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  HeldOptional& operator=(HeldOptional&&) noexcept = default;
  ~HeldOptional() = default;

  [[nodiscard]] bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  [[nodiscard]] T& operator*() noexcept { return *p_; }
  [[nodiscard]] const T& operator*() const noexcept { return *p_; }
  [[nodiscard]] T* operator->() noexcept { return p_.get(); }
  [[nodiscard]] const T* operator->() const noexcept { return p_.get(); }
  void reset() noexcept { p_.reset(); }
  template <class... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }
  friend bool operator==(const HeldOptional& a, const HeldOptional& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  friend bool operator==(const HeldOptional& a, std::nullopt_t) noexcept { return !a.has_value(); }
  // A held value compared with a plain one, as std::optional compares.
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, HeldOptional> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
             requires(const T& t, const U& u) { t == u; })
  friend bool operator==(const HeldOptional& a, const U& b) {
    return a.has_value() && *a == b;
  }

 private:
  std::unique_ptr<T> p_;
};

// An optional value on the heap that records with the same value may share: the record carries one
// pointer, and a copy shares the value instead of copying it (the count is atomic, so records that
// share it may live on different threads). The value cannot be changed through a record, only
// replaced; otherwise it reads like std::optional.
template <class T>
class SharedOptional {
 public:
  SharedOptional() noexcept = default;
  // Implicit, as std::optional's are.
  SharedOptional(std::nullopt_t) noexcept {}                            // NOLINT: implicit on purpose
  SharedOptional(const T& value) : p_(new Block{{1}, value}) {}          // NOLINT: implicit on purpose
  SharedOptional(T&& value) : p_(new Block{{1}, std::move(value)}) {}   // NOLINT: implicit on purpose
  SharedOptional(const std::optional<T>& value)                         // NOLINT: implicit on purpose
      : p_(value ? new Block{{1}, *value} : nullptr) {}
  SharedOptional(std::optional<T>&& value)  // NOLINT: implicit on purpose
      : p_(value ? new Block{{1}, std::move(*value)} : nullptr) {}
  SharedOptional(const SharedOptional& other) noexcept : p_(other.p_) { retain(); }
  SharedOptional(SharedOptional&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  SharedOptional& operator=(const SharedOptional& other) noexcept {
    SharedOptional(other).swap(*this);
    return *this;
  }
  SharedOptional& operator=(SharedOptional&& other) noexcept {
    SharedOptional(std::move(other)).swap(*this);
    return *this;
  }
  ~SharedOptional() { release(); }

  [[nodiscard]] bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  [[nodiscard]] const T& operator*() const noexcept { return p_->value; }
  [[nodiscard]] const T* operator->() const noexcept { return &p_->value; }
  template <class U>
  [[nodiscard]] T value_or(U&& fallback) const {
    return p_ != nullptr ? p_->value : static_cast<T>(std::forward<U>(fallback));
  }
  // A copy of the value as a plain optional, for records that own theirs.
  [[nodiscard]] std::optional<T> to_optional() const { return p_ != nullptr ? std::optional<T>(p_->value) : std::nullopt; }
  void reset() noexcept { SharedOptional().swap(*this); }
  template <class... Args>
  const T& emplace(Args&&... args) {
    SharedOptional(T(std::forward<Args>(args)...)).swap(*this);
    return p_->value;
  }
  void swap(SharedOptional& other) noexcept { std::swap(p_, other.p_); }
  // Whether the two hold the very same value (not merely equal ones).
  [[nodiscard]] bool shares_with(const SharedOptional& other) const noexcept { return p_ != nullptr && p_ == other.p_; }

  friend bool operator==(const SharedOptional& a, const SharedOptional& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || a.p_ == b.p_ || *a == *b);
  }
  friend bool operator==(const SharedOptional& a, std::nullopt_t) noexcept { return !a.has_value(); }
  // Compared with a plain optional as two optionals compare: two empty ones are equal.
  friend bool operator==(const SharedOptional& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  // A held value compared with a plain one, as std::optional compares. The record's side is
  // deduced, not converted to: otherwise comparing any two types that name this one (iterators of a
  // map of them) would ask whether a T compares with them, which asks this operator again.
  template <class S, class U>
    requires(std::is_same_v<S, SharedOptional> && !std::is_same_v<std::remove_cvref_t<U>, SharedOptional> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>> &&
             requires(const T& t, const U& u) { t == u; })
  friend bool operator==(const S& a, const U& b) {
    return a.has_value() && *a == b;
  }

 private:
  struct Block {
    std::atomic<std::size_t> refs;
    T value;
  };
  void retain() noexcept {
    if (p_ != nullptr) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (p_ != nullptr && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
    p_ = nullptr;
  }

  Block* p_ = nullptr;
};

// The type name a mesh carries (upper case, as STEP spells it), in one pointer. The name of a known
// type is kept once for the process and shared by every mesh of that type; any other name is kept
// once per copy made from text and shared by the copies of it. It cannot be changed, only replaced;
// otherwise it reads like the std::string it stands for.
class TypeName {
 public:
  TypeName() noexcept = default;
  // Implicit, as a std::string member's assignments from text were.
  TypeName(std::string_view text);                                     // NOLINT: implicit on purpose
  TypeName(const std::string& text) : TypeName(std::string_view(text)) {}  // NOLINT: implicit on purpose
  TypeName(const char* text) : TypeName(std::string_view(text)) {}         // NOLINT: implicit on purpose
  // The type's canonical name (an Unknown's name as read).
  [[nodiscard]] static TypeName of(const core::IfcType& type);
  TypeName(const TypeName& other) noexcept : p_(other.p_) { retain(); }
  TypeName(TypeName&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  TypeName& operator=(const TypeName& other) noexcept {
    TypeName(other).swap(*this);
    return *this;
  }
  TypeName& operator=(TypeName&& other) noexcept {
    TypeName(std::move(other)).swap(*this);
    return *this;
  }
  ~TypeName() { release(); }

  [[nodiscard]] const std::string& str() const noexcept;
  operator const std::string&() const noexcept { return str(); }  // NOLINT: implicit on purpose
  [[nodiscard]] bool empty() const noexcept { return str().empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return str().size(); }
  [[nodiscard]] const char* data() const noexcept { return str().data(); }
  [[nodiscard]] const char* c_str() const noexcept { return str().c_str(); }
  void swap(TypeName& other) noexcept { std::swap(p_, other.p_); }
  // Whether the two hold the very same text (not merely equal texts).
  [[nodiscard]] bool shares_with(const TypeName& other) const noexcept { return p_ != nullptr && p_ == other.p_; }

  friend bool operator==(const TypeName& a, const TypeName& b) noexcept { return a.p_ == b.p_ || a.str() == b.str(); }
  friend bool operator==(const TypeName& a, std::string_view b) noexcept { return a.str() == b; }
  friend bool operator==(const TypeName& a, const std::string& b) noexcept { return a.str() == b; }
  friend bool operator==(const TypeName& a, const char* b) noexcept { return a.str() == b; }
  friend std::strong_ordering operator<=>(const TypeName& a, const TypeName& b) noexcept { return a.str() <=> b.str(); }

 private:
  struct Block {
    std::atomic<std::size_t> refs;
    bool for_good;  // a known type's, never released
    std::string text;
  };
  void retain() const noexcept {
    if (p_ != nullptr && !p_->for_good) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;
  explicit TypeName(Block* p) noexcept : p_(p) {}

  Block* p_ = nullptr;
};

std::ostream& operator<<(std::ostream& out, const TypeName& name);

// One output mesh of one product. Positions, normals and indices are relative to `origin`.
// A large model keeps tens of thousands of these records until its run ends, so members that few
// meshes have are held on the heap (one pointer each), and the small ones share a word.
struct MeshData {
  std::uint32_t express_id = 0;  // the product's (for type geometry, the type object's)
  // 0 by default; 2 marks meshes that exports leave out; 3 material-layer parts.
  std::uint8_t role = 0;
  TypeName ifc_type;
  // Shared by the meshes of one product: one copy of each text per product, not per mesh.
  SharedOptional<std::string> global_id;
  SharedOptional<std::string> name;
  SharedOptional<std::string> layer;
  std::vector<float> positions;
  std::vector<float> normals;
  std::vector<std::uint32_t> indices;
  std::array<double, 3> origin{0.0, 0.0, 0.0};
  HeldOptional<std::vector<float>> uvs;
  HeldOptional<geometry::TextureAttachment> texture;
  Rgba color;
  // Attribute pairs (space and zone properties), shared between meshes and products that have the
  // same ones.
  std::shared_ptr<const std::map<std::string, std::string>> attributes;
  // Shared with the product's other meshes when they are placed alike.
  SharedOptional<geometry::RowMajorMatrix4> transform;
  // The instancing frame block of the kernel mesh: its rep key and mapped-source mark make the mesh
  // an instancing template.
  HeldOptional<geometry::InstanceSource> frame;
  // Shared between meshes with the same name (a handful of names over a whole model).
  SharedOptional<std::string> source_name;
  std::optional<std::uint32_t> geometry_item_id;
  std::optional<std::uint32_t> material_id;

  [[nodiscard]] std::size_t vertex_count() const noexcept { return positions.size() / 3; }
  [[nodiscard]] std::size_t triangle_count() const noexcept { return indices.size() / 3; }
};

// One placed copy of a template mesh.
struct InstanceRecord {
  std::array<float, 16> matrix{};  // row-major; template placement to occurrence placement, less the shift
  Rgba color;
  unsigned __int128 rep_key = 0;  // low 32 bits: the mapped source id
  std::optional<std::uint32_t> geometry_item_id;
  std::string ifc_type;
  std::optional<std::string> global_id;
  std::optional<std::string> name;
  std::optional<std::string> layer;
  std::uint32_t express_id = 0;
  std::uint32_t template_express_id = 0;
};

struct ModelMetadata {
  std::optional<double> length_unit_scale;  // metres per unit; none when the unit is unusable
  std::optional<Georeferencing> georeferencing;
  std::string schema_version = "IFC4";
  std::optional<std::uint32_t> unusable_length_unit;
  std::array<double, 3> origin_shift{0.0, 0.0, 0.0};
  bool has_rtc_offset = false;
  std::size_t total_entities = 0;
  std::size_t geometry_entities = 0;
  MeshFrame mesh_frame;
};

struct ProcessingStats {
  // Collated at the end of the run; none when nothing worth keeping was reported.
  std::optional<geometry::router::diagnostics::GeometryDiagnostics> diagnostics;
  std::uint64_t mesh_count = 0;
  std::uint64_t vertex_count = 0;
  std::uint64_t triangle_count = 0;
  std::uint64_t entity_scan_time_ms = 0;
  std::uint64_t lookup_time_ms = 0;
  std::uint64_t preprocess_time_ms = 0;
  std::uint64_t parse_time_ms = 0;
  std::uint64_t geometry_time_ms = 0;
  std::uint64_t total_time_ms = 0;
  std::uint64_t total_csg_failures = 0;
  std::uint64_t products_with_csg_failures = 0;
  std::uint64_t backstop_count = 0;
  std::uint64_t refused_jobs = 0;
  std::uint64_t refused_records = 0;
  std::uint64_t point_cache_hits = 0;
  std::uint64_t point_cache_misses = 0;
  std::uint8_t mesh_coordinate_space = 2;  // the mesh frame's code
  // Space and zone properties left out once the run's budget of property map bytes was spent.
  std::uint64_t omitted_properties = 0;
};

struct ProcessingResult {
  ModelMetadata metadata;
  std::vector<MeshData> meshes;  // only with keep_meshes
  std::vector<InstanceRecord> instances;
  std::optional<std::vector<double>> site_placement;      // 16 values, column by column
  std::optional<std::vector<double>> building_placement;  // 16 values, column by column
  ProcessingStats stats;
};

using ColorUpdate = std::pair<std::uint32_t, Rgba>;

// The receiver of a run's output. Called only on the thread that called `process`; it never fails
// and never calls back into the pipeline. It keeps copies of what it needs: the lists it is given
// are released after each call.
class ProcessingSink {
 public:
  virtual ~ProcessingSink() = default;
  // Whether the per-product geometry audit is wanted.
  virtual bool product_geometry_audit() { return false; }
  // Type objects whose records the full decoder rejects: their type geometry is omitted.
  virtual void on_omitted_type_records(std::span<const std::uint32_t> /*ids*/) {}
  virtual void on_bootstrap(const QuickMetadataBootstrap& /*bootstrap*/) {}
  // The run's frame, and the matrix (row by row) from native model coordinates into it.
  virtual void on_frame(const MeshFrame& /*frame*/, const std::array<double, 16>& /*native_to_baked*/) {}
  // One batch, with the number of product jobs processed so far and the total number of jobs.
  virtual void on_batch(std::span<const MeshData> batch, std::size_t processed, std::size_t total) = 0;
  // New colours of products already emitted.
  virtual void on_color_update(std::span<const ColorUpdate> /*updates*/) {}
  // One finish per mesh of the batch that follows, in order.
  virtual void on_finishes(std::span<const std::optional<SpecularMaterial>> /*finishes*/) {}
};

// A sink made of one closure for the batches; every other operation keeps its default.
class OnBatch final : public ProcessingSink {
 public:
  using Fn = std::function<void(std::span<const MeshData>, std::size_t, std::size_t)>;
  explicit OnBatch(Fn fn) : fn_(std::move(fn)) {}
  void on_batch(std::span<const MeshData> batch, std::size_t processed, std::size_t total) override {
    fn_(batch, processed, total);
  }

 private:
  Fn fn_;
};

// Meshes the whole model. Never fails: what goes wrong inside a product shows in the statistics
// and diagnostics, and the product's meshes are missing.
[[nodiscard]] ProcessingResult process(std::string_view content, ProcessingRequest request, ProcessingSink& sink);

}  // namespace korvo::processing
