// The bounded GLB exporter: one IFC model as one binary glTF 2.0 file, built without holding the
// model's meshes.
//
// The model is meshed twice through the processing pipeline. The planning pass keeps one small record
// per mesh and decides everything about the file: which meshes share one glTF mesh, which occurrences
// of a mapped representation become instances, one material per colour, the node tree, every
// accessor with its bounds and every mesh's byte offset, the JSON text and the exact file size. The
// write pass meshes the model again and writes each planned mesh straight to its place in a buffer
// allocated once at the final size.
//
// Everything written is Y-up: Y maps the engine's Z-up (x, y, z) to (x, z, -y). Matrices are 4x4 f64
// row-major (element (r, c) at r*4 + c) unless said otherwise; glTF node matrices are column-major f32.
#pragma once

#include <sys/mman.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvo/core/entity_index.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/core/text_hash.hpp"
#include "korvo/processing/process.hpp"

namespace korvo::exports {

using Mat4 = std::array<double, 16>;  // row-major
using u128 = unsigned __int128;

// The allocator of a file buffer that is zero where nothing is written: its memory comes zeroed, and
// resizing default-initialises instead of writing zeros a second time. Small buffers come from
// calloc. A buffer of kMappedFrom bytes or more is mapped on its own, fresh (so zero without being
// cleared), starting on a 2 MiB boundary and advised to be backed by huge pages: a model's file runs
// to hundreds of megabytes, touched page by page while it is baked, and with 4 KiB pages the faults
// alone cost more than the writes. Starting on a page boundary, its bytes can also go to the disk
// straight from where they are, without a copy into an aligned block first. Elements a vector gives
// back by shrinking and takes again by growing keep what they held; the file buffers never shrink.
template <class T>
struct ZeroedAllocator {
  using value_type = T;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t kMappedFrom = kHugePage;

  ZeroedAllocator() noexcept = default;
  template <class U>
  ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] T* allocate(std::size_t n) {
    if (n > (std::numeric_limits<std::size_t>::max() - 2 * kHugePage) / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) >= kMappedFrom) return static_cast<T*>(map(mapped_size(n)));
    void* p = std::calloc(n == 0 ? 1 : n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) >= kMappedFrom) {
      (void)::munmap(p, mapped_size(n));
    } else {
      std::free(p);
    }
  }

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }

  template <class U>
  friend bool operator==(const ZeroedAllocator&, const ZeroedAllocator<U>&) noexcept {
    return true;
  }

 private:
  static std::size_t mapped_size(std::size_t n) noexcept { return (n * sizeof(T) + kHugePage - 1) / kHugePage * kHugePage; }
  // `size` bytes (a multiple of kHugePage) on a kHugePage boundary: a mapping one huge page larger,
  // its ends beside the boundaries given back.
  static void* map(std::size_t size) {
    void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto at = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t start = (at + kHugePage - 1) & ~(kHugePage - 1);
    if (start > at) (void)::munmap(raw, start - at);
    if (const std::uintptr_t tail = at + size + kHugePage - (start + size); tail > 0) {
      (void)::munmap(reinterpret_cast<void*>(start + size), tail);
    }
#if defined(MADV_HUGEPAGE)
    (void)::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(start);
  }
};

// The bytes of a GLB file.
using GlbBytes = std::vector<std::uint8_t, ZeroedAllocator<std::uint8_t>>;

// ---- options, filter, errors

struct GltfOptions {
  std::vector<std::uint32_t> hidden;              // express ids left out
  std::vector<std::string> hidden_types;          // element type names left out (exact match)
  std::optional<std::vector<std::uint32_t>> isolated;  // when present, only these ids
  std::optional<std::string> model_id;            // "modelId" in every node's extras
  std::uint64_t retain_budget = 0;                // bytes the planning pass may keep meshes in
  bool extras = true;
  bool lit = true;
  bool emissive = false;
  bool quantize = false;          // KHR_mesh_quantization
  bool material_layers = false;   // layered elements meshed per material layer
  bool textures = false;          // refused by this exporter
  bool element_nodes = false;     // nodes of one element grouped under an element node
  std::uint8_t quality = 2;       // tessellation quality, 0 to 4

  [[nodiscard]] GltfOptions with_hidden(std::vector<std::uint32_t> ids) && {
    hidden = std::move(ids);
    return std::move(*this);
  }
  [[nodiscard]] GltfOptions with_isolated(std::vector<std::uint32_t> ids) && {
    isolated = std::move(ids);
    return std::move(*this);
  }
};

class ElementFilter {
 public:
  ElementFilter(const std::vector<std::uint32_t>& hidden, const std::optional<std::vector<std::uint32_t>>& isolated,
                const std::vector<std::string>& hidden_types);
  [[nodiscard]] static ElementFilter from(const GltfOptions& options) {
    return ElementFilter(options.hidden, options.isolated, options.hidden_types);
  }
  // False for a hidden id, an id outside an isolated set (an empty one keeps nothing) or a hidden
  // type name.
  [[nodiscard]] bool keeps(std::uint32_t express_id, std::string_view type_name) const;

 private:
  core::IdHashSet hidden_;
  core::TextHashSet hidden_types_;
  std::optional<core::IdHashSet> isolated_;
};

class ExportError {
 public:
  enum class Code { NoRenderGeometry, TooLarge, SerializationFailed, MalformedMeshInput, UnsupportedOption,
                    IncompleteAppearance };

  [[nodiscard]] static ExportError no_render_geometry() { return ExportError(Code::NoRenderGeometry); }
  [[nodiscard]] static ExportError too_large(std::uint64_t bytes) {
    ExportError e(Code::TooLarge);
    e.size_ = bytes;
    return e;
  }
  [[nodiscard]] static ExportError serialization_failed(std::string what, std::string error) {
    ExportError e(Code::SerializationFailed);
    e.a_ = std::move(what);
    e.b_ = std::move(error);
    return e;
  }
  [[nodiscard]] static ExportError malformed_mesh_input(std::string detail) {
    ExportError e(Code::MalformedMeshInput);
    e.a_ = std::move(detail);
    return e;
  }
  [[nodiscard]] static ExportError unsupported_option(std::string option, std::string context) {
    ExportError e(Code::UnsupportedOption);
    e.a_ = std::move(option);
    e.b_ = std::move(context);
    return e;
  }
  [[nodiscard]] static ExportError incomplete_appearance(std::string detail) {
    ExportError e(Code::IncompleteAppearance);
    e.a_ = std::move(detail);
    return e;
  }

  [[nodiscard]] Code code() const noexcept { return code_; }
  [[nodiscard]] std::string_view code_name() const noexcept;
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  // "{code}: {message}".
  [[nodiscard]] std::string text() const;

 private:
  explicit ExportError(Code code) : code_(code) {}
  Code code_;
  std::uint64_t size_ = 0;
  std::string a_;
  std::string b_;
};

// ---- glTF document

// A JSON object with scalar members, written in the order given.
struct JsonObject {
  struct Member {
    std::string key;
    bool is_number = false;
    std::uint64_t number = 0;
    std::string text;
  };
  std::vector<Member> members;
};

namespace gltf {

struct Asset {
  std::string version = "2.0";
  std::string generator = "korvo";
  std::optional<JsonObject> extras;
};
struct Scene {
  std::vector<std::uint32_t> nodes;
};
struct Node {
  std::optional<std::string> name;
  std::optional<std::uint32_t> mesh;
  std::optional<std::vector<std::uint32_t>> children;
  std::optional<std::array<double, 3>> translation;
  std::optional<std::array<float, 4>> rotation;  // x y z w
  std::optional<std::array<double, 3>> scale;
  std::optional<std::array<float, 16>> matrix;   // column-major
  std::optional<JsonObject> extras;
};
struct Attributes {
  std::uint32_t position = 0;
  std::uint32_t normal = 0;
  std::optional<std::uint32_t> texcoord_0;
};
struct Primitive {
  Attributes attributes;
  std::uint32_t indices = 0;
  std::optional<std::uint32_t> material;
};
struct Mesh {
  std::vector<Primitive> primitives;
};
struct TextureInfo {
  std::uint32_t index = 0;
};
struct Pbr {
  std::array<float, 4> base_color_factor{1, 1, 1, 1};
  float metallic_factor = 0.0F;
  float roughness_factor = 1.0F;
  std::optional<TextureInfo> base_color_texture;
};
struct Material {
  Pbr pbr;
  std::optional<std::array<float, 3>> emissive_factor;
  bool unlit = false;  // "extensions": {"KHR_materials_unlit": {}}
  std::optional<std::string> alpha_mode;
  std::optional<float> alpha_cutoff;
  bool double_sided = true;
};
struct Accessor {
  std::uint32_t buffer_view = 0;
  std::uint64_t byte_offset = 0;
  std::uint32_t component_type = 0;
  std::uint64_t count = 0;
  std::string type;
  std::optional<bool> normalized;
  std::optional<std::array<float, 3>> min;
  std::optional<std::array<float, 3>> max;
};
struct BufferView {
  std::uint32_t buffer = 0;
  std::uint64_t byte_offset = 0;
  std::uint64_t byte_length = 0;
  std::optional<std::uint32_t> byte_stride;
  std::optional<std::uint32_t> target;
};
struct Buffer {
  std::uint64_t byte_length = 0;
  std::optional<std::string> uri;
};
struct Image {
  std::optional<std::string> uri;
  std::optional<std::uint32_t> buffer_view;
  std::optional<std::string> mime_type;
};
struct Texture {
  std::uint32_t sampler = 0;
  std::uint32_t source = 0;
};
struct Sampler {
  std::uint32_t mag_filter = 0;
  std::uint32_t min_filter = 0;
  std::uint32_t wrap_s = 0;
  std::uint32_t wrap_t = 0;
};
struct Textures {
  std::optional<std::vector<Image>> images;
  std::optional<std::vector<Sampler>> samplers;
  std::optional<std::vector<Texture>> textures;
};

struct Gltf {
  Asset asset;
  std::uint32_t scene = 0;
  std::vector<Scene> scenes;
  std::vector<Node> nodes;
  std::vector<Mesh> meshes;
  std::optional<std::vector<Material>> materials;
  std::vector<Accessor> accessors;
  std::vector<BufferView> buffer_views;
  std::vector<Buffer> buffers;
  std::optional<std::vector<std::string>> extensions_used;
  std::optional<std::vector<std::string>> extensions_required;
  Textures textures;
};

// Compact JSON: no white space, keys in the documented order, absent optionals left out, floats in
// their shortest round-trip form (integral values keep ".0"), non-finite numbers as null, texts made
// valid UTF-8.
[[nodiscard]] std::string serialize(const Gltf& document);
void append_float(std::string& out, double value);
void append_string(std::string& out, std::string_view text);

}  // namespace gltf

// Where and how one mesh is stored in the binary payload.
struct BakeSlot {
  static constexpr std::uint8_t kFloat = 2;
  static constexpr std::uint8_t kQuantized16 = 1;
  static constexpr std::uint8_t kQuantized32 = 0;
  static constexpr std::uint8_t kUnset = 255;

  std::uint64_t positions_offset = 0;
  std::uint64_t normals_offset = 0;
  std::uint64_t indices_offset = 0;
  std::array<double, 3> translation{0, 0, 0};
  std::array<double, 3> centre{0, 0, 0};
  std::array<double, 3> half_extent{1, 1, 1};
  std::uint8_t encoding = kUnset;
};

struct RegionBases {
  std::uint64_t positions = 0;
  std::uint64_t normals = 0;
  std::uint64_t indices = 0;
};

// q(v) = round(clamp(v, -1, 1) * 32767), half away from zero, as a normalised 16-bit value.
[[nodiscard]] std::int16_t quantize_unit(double v) noexcept;

// Writes one mesh (Y-up) at its slot's offsets in its slot's encoding. Writes that would leave the
// buffer are refused (false) and nothing is written.
bool bake_mesh(std::span<std::uint8_t> out, const RegionBases& bases, const BakeSlot& slot,
               std::span<const float> positions, std::span<const float> normals,
               std::span<const std::uint32_t> indices);

// The GLB container around a JSON text and a payload of the given size, the payload zero-filled:
// the file bytes and the offset at which the payload starts.
[[nodiscard]] std::pair<GlbBytes, std::uint64_t> glb_container(std::string_view json, std::uint64_t payload_size);
[[nodiscard]] std::uint64_t glb_total_size(std::uint64_t json_size, std::uint64_t payload_size) noexcept;

// ---- per-mesh helpers shared by both passes

struct YUpScratch {
  std::vector<float> positions;
  std::vector<float> normals;
  std::vector<std::uint32_t> indices;
  std::array<double, 3> origin{0, 0, 0};
};

namespace frame {
// Fills the scratch with the mesh in Y-up. Every normal comes out unit length: a zero or non-finite
// one becomes the face normal of the first non-degenerate triangle using its vertex, else (0, 1, 0).
void to_yup_into(YUpScratch& scratch, std::span<const float> positions, std::span<const float> normals,
                 std::span<const std::uint32_t> indices, const std::array<double, 3>& origin);
}  // namespace frame

// An RGBA colour made safe for glTF: channels clamped to 0..1, a NaN colour channel 0, a NaN alpha 1.
[[nodiscard]] std::array<float, 4> clean_colour(const std::array<float, 4>& rgba) noexcept;
// Each channel round(c * 100) clamped to 0..100 (non-finite 0), packed into four bytes.
[[nodiscard]] std::uint32_t quantized_colour(const std::array<float, 4>& rgba) noexcept;
// The content key of a mesh: its Y-up arrays and its quantised colour.
[[nodiscard]] u128 geom_color_key(std::span<const float> positions, std::span<const float> normals,
                                  std::span<const std::uint32_t> indices, const std::array<float, 4>& rgba);

// Whether a mesh of the pipeline takes part: the tests both passes run in the same order. On
// success the scratch holds the mesh in Y-up.
[[nodiscard]] bool accept_mesh(const processing::MeshData& mesh, const ElementFilter& filter, YUpScratch& scratch);

// One mesh of a pipeline batch as both passes need it: whether it was accepted and, when it was,
// its Y-up arrays, their bounds (relative to the origin) and its content key.
struct PreparedMesh {
  bool accepted = false;
  YUpScratch scratch;
  std::array<float, 3> min{0, 0, 0};
  std::array<float, 3> max{0, 0, 0};
  u128 key = 0;
};

// accept_mesh, the bounds and geom_color_key for every mesh of a batch, spread over the pool: out[i]
// answers for meshes[i]. `out` is grown to the batch size when needed and its arrays are reused from
// batch to batch; entries past the batch are left as they are.
void prepare_batch(std::span<const processing::MeshData> meshes, const ElementFilter& filter,
                   std::vector<PreparedMesh>& out);

// ---- node tree

// The run's model frame as the pipeline reported it.
struct ModelFrame {
  processing::MeshFrame frame;                     // W: output coordinates -> native
  Mat4 native_to_baked{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // B, row-major

  // W in row-major layout.
  [[nodiscard]] Mat4 world_row_major() const;
};

struct Emitted {
  bool has_translation = false;
  std::array<double, 3> translation{0, 0, 0};
  bool has_scale = false;
  std::array<double, 3> scale{1, 1, 1};
  std::array<float, 16> matrix{};
  std::uint8_t matrix_kind = 2;  // 0 matrix, 1 matrix over a quantised mesh, 2 no matrix
  std::array<double, 3> quant_centre{0, 0, 0};
  std::array<double, 3> quant_half{1, 1, 1};
  std::uint32_t mesh = 0;
};

namespace matrix {
// M = T(-centre) * Y * B * O * G^-1 * W^T * Z * T(g), column-major f32.
[[nodiscard]] std::array<float, 16> occurrence_node_matrix_composed(const Mat4& occurrence, const Mat4& group_inverse,
                                                                   const ModelFrame& frame,
                                                                   const std::array<double, 3>& group_origin,
                                                                   const std::array<double, 3>& centre);
// Whether a column-major node matrix splits into translation, rotation and scale (no shear).
[[nodiscard]] bool is_trs(const std::array<float, 16>& column_major) noexcept;
[[nodiscard]] Mat4 mul(const Mat4& a, const Mat4& b) noexcept;
[[nodiscard]] std::optional<Mat4> affine_inverse(const Mat4& m) noexcept;
}  // namespace matrix

struct SceneRoot {
  std::optional<std::array<double, 3>> translation;
  std::optional<std::array<float, 4>> rotation;
};
[[nodiscard]] SceneRoot scene_root(const std::array<double, 3>& centre, const ModelFrame& frame);

[[nodiscard]] std::optional<JsonObject> node_extras(bool extras, std::uint32_t express_id, std::string_view type_name,
                                                    const std::optional<std::string>& global_id,
                                                    const std::optional<std::string>& model_id);

// Appends the node(s) of one instance occurrence; returns the index of the node standing for it.
std::uint32_t push_occurrence_node(std::vector<gltf::Node>& nodes, std::uint32_t mesh,
                                   const std::array<float, 16>& matrix, std::uint8_t kind,
                                   const std::array<double, 3>& centre, const std::array<double, 3>& half,
                                   std::optional<JsonObject> extras);

namespace element_nodes {
class SceneNodes {
 public:
  explicit SceneNodes(bool grouped) : grouped_(grouped) {}
  void push(std::uint32_t node, std::uint32_t express_id, const std::optional<std::string>& global_id);
  // Appends the root or element nodes; the scene's node list.
  [[nodiscard]] std::vector<std::uint32_t> finish(std::vector<gltf::Node>& nodes, const SceneRoot& root);

 private:
  struct Group {
    std::optional<std::string> name;
    std::vector<std::uint32_t> nodes;
  };
  bool grouped_;
  std::vector<std::uint32_t> flat_;
  std::vector<Group> groups_;
  core::IdHashMap<std::vector<std::size_t>> by_id_;
};
}  // namespace element_nodes

// ---- planning pass

struct StreamedMeshMeta {
  std::shared_ptr<const std::string> type_name;
  std::array<float, 4> colour{1, 1, 1, 1};
  u128 key = 0;
  std::optional<std::string> global_id;
  BakeSlot slot;
  std::array<double, 3> origin{0, 0, 0};
  std::uint32_t express_id = 0;
  std::uint32_t vertex_count = 0;
  std::uint32_t index_count = 0;
  std::array<float, 3> min{0, 0, 0};
  std::array<float, 3> max{0, 0, 0};
};

// The meshes the planning pass keeps for the single pass, by content key: copies of the Y-up
// scratch packed one after another into large blocks. The single pass gives each block back as soon
// as every mesh baked from it is written, so that the kept meshes and the file being written never
// both stand at full size: a model's kept meshes are about as large as its file.
class KeptMeshes {
 public:
  static constexpr std::size_t kDefaultBlockBytes = std::size_t{64} << 20;

  struct View {
    std::span<const float> positions;
    std::span<const float> normals;
    std::span<const std::uint32_t> indices;
  };

  explicit KeptMeshes(std::size_t block_bytes = kDefaultBlockBytes) : block_bytes_(block_bytes) {}
  KeptMeshes(const KeptMeshes&) = delete;
  KeptMeshes& operator=(const KeptMeshes&) = delete;
  KeptMeshes(KeptMeshes&& other) noexcept;
  KeptMeshes& operator=(KeptMeshes&& other) noexcept;
  ~KeptMeshes();

  // Where the arrays of one kept mesh go: positions, normals and indices, each of the reserved size.
  struct Room {
    std::span<float> positions;
    std::span<float> normals;
    std::span<std::uint32_t> indices;
  };

  // Where new blocks of the usual size come from: by default fresh memory from
  // core::huge_pages::allocate; a source must hand out memory of that kind, of the size asked for.
  void set_block_source(std::function<std::byte*(std::size_t)> source) { source_ = std::move(source); }

  [[nodiscard]] bool contains(u128 key) const { return entries_.contains(key); }
  // Room for arrays of the given sizes under `key`, for the caller to fill before the meshes are
  // read; none when the key is kept already (it keeps its first arrays). Rooms of different keys
  // may be filled side by side.
  [[nodiscard]] std::optional<Room> reserve(u128 key, std::size_t positions, std::size_t normals,
                                            std::size_t indices);
  // Copies the arrays under `key`; a key kept already keeps its first arrays.
  void add(u128 key, std::span<const float> positions, std::span<const float> normals,
           std::span<const std::uint32_t> indices);
  // The arrays under `key`; none when the key was never kept or its block was released.
  [[nodiscard]] std::optional<View> find(u128 key) const;
  // The block that holds the arrays under `key`.
  [[nodiscard]] std::optional<std::size_t> block_of(u128 key) const;
  [[nodiscard]] std::size_t blocks() const { return blocks_.size(); }
  [[nodiscard]] std::size_t block_bytes() const { return block_bytes_; }
  // Gives a block's memory back; the meshes in it are not found any more.
  void release(std::size_t block) noexcept;

 private:
  struct Block {
    std::byte* data = nullptr;
    std::size_t size = 0;
    std::size_t used = 0;
  };
  struct Entry {
    std::size_t block = 0;
    std::size_t offset = 0;  // of the positions; the normals and the indices follow them
    std::size_t positions = 0;
    std::size_t normals = 0;
    std::size_t indices = 0;
  };
  struct KeyHash {
    std::size_t operator()(u128 v) const noexcept {
      return static_cast<std::size_t>(static_cast<std::uint64_t>(v) ^
                                      static_cast<std::uint64_t>(v >> 64) * 0x9E3779B97F4A7C15ULL);
    }
  };
  void free_all() noexcept;

  std::size_t block_bytes_;
  std::vector<Block> blocks_;
  std::unordered_map<u128, Entry, KeyHash> entries_;
  std::function<std::byte*(std::size_t)> source_;
};

struct GlbCounters {
  std::uint64_t meshes = 0;
  std::uint64_t vertices = 0;
  std::uint64_t triangles = 0;
  std::uint64_t materials = 0;
  std::uint64_t instanced_groups = 0;
};

struct BoundedGlbPlan {
  std::vector<StreamedMeshMeta> records;
  std::string json;
  std::uint64_t positions_region = 0;
  std::uint64_t normals_region = 0;
  std::uint64_t payload_size = 0;
  std::uint64_t total_size = 0;
  GlbCounters counters;
  std::optional<KeptMeshes> kept;
};

// The processing request both passes run.
[[nodiscard]] processing::ProcessingRequest glb_request(const GltfOptions& options,
                                                        std::shared_ptr<const core::HashEntityIndex> index);

// The retention budget of a whole-model export that wants one meshing pass: the kept meshes are about
// as large as the payload they become, and a payload of 4 GiB or more makes no GLB anyway. A model
// whose kept meshes pass it (or a planning pass without it) is meshed a second time by the write pass.
inline constexpr std::uint64_t kSinglePassRetainBudget = std::uint64_t{1} << 32;

// `kept_block_bytes` sizes the blocks the kept meshes are packed into (tests make them small).
[[nodiscard]] BoundedGlbPlan plan_bounded_glb(std::string_view bytes, const GltfOptions& options,
                                              std::shared_ptr<const core::HashEntityIndex> index,
                                              std::uint64_t retain_budget,
                                              std::size_t kept_block_bytes = KeptMeshes::kDefaultBlockBytes);

// ---- entry

struct GlbSizeProjection {
  std::uint64_t total_bytes = 0;
  std::uint64_t payload_bytes = 0;
  GlbCounters counters;
  bool fits = false;
};

struct GlbExport {
  GlbBytes bytes;
  GlbCounters counters;
};

// A failure of the exporter: one of its codes, or an internal consistency failure (the pipeline did
// not deliver the same meshes twice) with its message.
struct GlbFailure {
  std::optional<ExportError> error;
  std::string internal;  // set when `error` is absent

  [[nodiscard]] std::string text() const { return error ? error->text() : internal; }
};

// The projected file of one planning pass (retaining nothing); never fails.
[[nodiscard]] GlbSizeProjection project_glb_size(std::string_view bytes, const GltfOptions& options);
// The projection of a finished plan.
[[nodiscard]] GlbSizeProjection projection_of(const BoundedGlbPlan& plan);

[[nodiscard]] std::expected<GlbExport, GlbFailure> try_export_glb_streaming_bounded(std::string_view bytes,
                                                                                   const GltfOptions& options);
[[nodiscard]] std::expected<GlbExport, GlbFailure> try_export_glb_streaming_bounded_impl(
    std::string_view bytes, const GltfOptions& options, std::shared_ptr<const core::HashEntityIndex> index);

// The entry continued from a plan made by the caller (the planning pass is then not run again):
// the size checks, the container, and the single or write pass.
[[nodiscard]] std::expected<GlbExport, GlbFailure> export_planned_glb(std::string_view bytes, const GltfOptions& options,
                                                                      std::shared_ptr<const core::HashEntityIndex> index,
                                                                      BoundedGlbPlan plan);

}  // namespace korvo::exports
