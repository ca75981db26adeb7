// The controls of a geometry program. Each is a state machine that names the next step it needs
// (stage), has it carried out with the router and the decoder (execute) and absorbs the result
// (accept); the root controls also drive themselves to their end in one call (run). A control never
// calls the engine in the middle of a step of its own accord, so a caller can put resource checks
// and cancellation between any two steps.
//
// Nesting lives inside the controls: a product runs item, cache and mapping children; a mapping
// runs item and cache children level by level; a void control runs its host's product control; a
// layer control runs a void control; a styled control runs a layer, product or void control.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/program/outputs.hpp"
#include "korvo/geometry/program/protocol.hpp"
#include "korvo/geometry/program/replies.hpp"
#include "korvo/geometry/texture_map.hpp"

namespace korvo::geometry::program {

// What a control's direct run answers: done, or the first protocol refusal.
using RunAnswer = std::expected<void, ProgramError>;

// ---- Item control (kind 0) ----

// Turns one representation item into one mesh: processor lookup and lowering, plan evaluation and
// every boolean operand step are separate protocol steps.
class ItemControl {
 public:
  // Ready with the automatic source. `frame_origin` is the frame the item is meshed in; a member
  // face is meshed by the structural member face processor whatever its type.
  ItemControl(core::DecodedEntity item, Vec3d frame_origin, bool member_face);

  [[nodiscard]] StageAnswer stage() const;
  [[nodiscard]] std::expected<ItemStep, ProgramError> execute(GeometryRouter& router, core::EntityDecoder& decoder);
  // Records the item's reports in the router's diagnostics when the step is Done.
  void accept(ItemStep step, GeometryRouter& router);

  [[nodiscard]] bool finished() const noexcept;
  // The Done result, once (later calls give nothing).
  [[nodiscard]] std::optional<Result<Mesh>> take_result();
  // The same, with a shared mesh's hit left as it came: the mesh's fields, and the arrays that stand
  // for its own (see shared_arrays.hpp); none otherwise.
  [[nodiscard]] std::optional<std::pair<Result<Mesh>, std::shared_ptr<const SharedArrays>>> take_shared_result();
  [[nodiscard]] const core::DecodedEntity& item() const noexcept { return item_; }
  [[nodiscard]] const std::optional<ItemStep>& step() const noexcept { return step_; }

  // Lets the item's finished mesh come from, and go to, the router's shared item meshes: for the
  // items of mapped representations, which many products mesh alike.
  void share_mesh() noexcept { share_ = true; }

  // A shared-mesh miss on its way: what the item's clean finish is checked against and kept with.
  struct SharedMiss {
    std::size_t refused_before = 0;  // the decoder's refused ids when the item started
    std::optional<Vec3d> first_vertex;
    bool first_vertex_read = false;
  };

 private:
  std::optional<ItemStep> step_;  // empty while the step is out in an execute
  core::DecodedEntity item_;
  Vec3d origin_{0.0, 0.0, 0.0};
  bool member_face_ = false;
  bool share_ = false;
  std::optional<SharedMiss> miss_;
};

// ---- Item cache control (kind 1) ----

// Meshes one item through the router's item-mesh caches: lookup, an item control on a miss, the
// local deduplicating cache, publication under the content signature.
class CacheControl {
 public:
  CacheControl(core::DecodedEntity item, Vec3d frame_origin, bool member_face);

  [[nodiscard]] StageAnswer stage() const;
  [[nodiscard]] std::expected<CacheReply, ProgramError> execute(GeometryRouter& router, core::EntityDecoder& decoder);
  void accept(CacheReply reply, GeometryRouter& router);

  [[nodiscard]] bool finished() const noexcept;
  [[nodiscard]] std::optional<Result<Mesh>> take_result();
  [[nodiscard]] const core::DecodedEntity& item() const noexcept { return item_; }

  struct Lookup {};
  struct Running {
    ItemControl item;
  };
  struct Publish {
    Mesh mesh;
  };
  struct Done {
    std::optional<Result<Mesh>> result;  // empty once taken
  };
  struct PublishTaken {};
  struct AcceptTaken {};
  using State = std::variant<Lookup, Running, Publish, Done, PublishTaken, AcceptTaken>;
  [[nodiscard]] const State& state() const noexcept { return state_; }

  // The item control of a miss may use the router's shared item meshes (ItemControl::share_mesh).
  void share_mesh() noexcept { share_ = true; }

 private:
  State state_;
  core::DecodedEntity item_;
  Vec3d origin_{0.0, 0.0, 0.0};
  bool member_face_ = false;
  bool share_ = false;
  std::optional<router::ItemCacheAdmission> admission_;  // of a miss, carried to the publication
};

// ---- Mapping control (kind 2) ----

namespace detail {
struct MappingState;
void opaque_delete(MappingState* p) noexcept;
}  // namespace detail

// Expands one IFCMAPPEDITEM (plain or styled) or one IFCREPRESENTATIONMAP of a product's type,
// depth first on an explicit stack of levels, under the logical budget.
class MappingControl {
 public:
  enum class Mode : std::uint8_t { Plain = 0, Styled = 1, TypeMap = 2 };

  // Plain: the mapped item's placed parts.
  [[nodiscard]] static MappingControl plain(core::DecodedEntity mapped_item);
  // Styled: continues the product's sub-mesh collection with the item (a mapped item, a textured
  // face set, or any other item meshed through an item control in the given frame).
  [[nodiscard]] static MappingControl styled(core::DecodedEntity item, SubMeshCollection so_far,
                                             std::uint8_t template_flag, const texture::TextureIndex* textured_items,
                                             Vec3d rtc_offset);
  // Type map: the type parts of one representation map of the product's type.
  [[nodiscard]] static MappingControl type_map(core::DecodedEntity representation_map, core::DecodedEntity product,
                                               const texture::TextureIndex* textured_items);

  MappingControl(MappingControl&&) noexcept;
  MappingControl& operator=(MappingControl&&) noexcept;
  ~MappingControl();

  [[nodiscard]] StageAnswer stage() const;
  [[nodiscard]] std::expected<MappingValue, std::unique_ptr<MappingFailure>> execute(GeometryRouter& router,
                                                                                     core::EntityDecoder& decoder);
  void accept(MappingValue value, GeometryRouter& router);

  [[nodiscard]] bool finished() const noexcept;
  [[nodiscard]] std::optional<Result<MappingOutput>> take_result();
  [[nodiscard]] Mode mode() const noexcept;

  // A styled root item's error: absorbed (nothing) when the router judges it recoverable, the item
  // then counted as unsupported; otherwise the error back.
  [[nodiscard]] static std::optional<Error> drop_styled_root(const core::DecodedEntity& item, Error error,
                                                             GeometryRouter& router);

 private:
  explicit MappingControl(Opaque<detail::MappingState> state) noexcept;
  Opaque<detail::MappingState> state_;
};

// ---- Product control (kind 3) ----

namespace detail {
struct ProductState;
void opaque_delete(ProductState* p) noexcept;
}  // namespace detail

// Turns one product into its output: admits its representations, runs one child per item, merges,
// finishes and places the meshes.
class ProductControl {
 public:
  // Styled link modes.
  static constexpr std::uint8_t kLinkOpenings = 0;
  static constexpr std::uint8_t kLinkTextured = 1;
  static constexpr std::uint8_t kLinkTopLevel = 2;
  // Opening flags.
  static constexpr std::uint8_t kNoOpenings = 0;
  static constexpr std::uint8_t kWithOpenings = 2;

  ProductControl(core::DecodedEntity product, std::uint8_t opening_flags, const texture::TextureIndex* link_map,
                 std::uint8_t link_mode);
  ProductControl(ProductControl&&) noexcept;
  ProductControl& operator=(ProductControl&&) noexcept;
  ~ProductControl();

  [[nodiscard]] StageAnswer stage() const;
  [[nodiscard]] std::expected<ProductReply, ProgramError> execute(GeometryRouter& router, core::EntityDecoder& decoder);
  void accept(ProductReply reply, GeometryRouter& router);
  [[nodiscard]] RunAnswer run(GeometryRouter& router, core::EntityDecoder& decoder);

  [[nodiscard]] bool finished() const noexcept;
  [[nodiscard]] std::optional<Result<ProductOutput>> take_result();
  [[nodiscard]] const core::DecodedEntity& product() const noexcept;

 private:
  Opaque<detail::ProductState> state_;
};

// ---- Void control (kind 4) ----

namespace detail {
struct VoidState;
void opaque_delete(VoidState* p) noexcept;
}  // namespace detail

// A host product and its openings: drives the host's product control, then cuts the openings.
class VoidControl {
 public:
  VoidControl(ProductControl host, std::vector<std::uint32_t> openings);
  // A control whose host geometry is already complete (for example sliced layers).
  [[nodiscard]] static VoidControl hosts_complete(core::DecodedEntity product, std::vector<std::uint32_t> openings,
                                                  Result<ProductOutput> host);
  VoidControl(VoidControl&&) noexcept;
  VoidControl& operator=(VoidControl&&) noexcept;
  ~VoidControl();

  [[nodiscard]] StageAnswer stage() const;
  [[nodiscard]] std::expected<VoidReply, ProgramError> execute(GeometryRouter& router, core::EntityDecoder& decoder);
  void accept(VoidReply reply, GeometryRouter& router);
  [[nodiscard]] RunAnswer run(GeometryRouter& router, core::EntityDecoder& decoder);

  [[nodiscard]] bool finished() const noexcept;
  [[nodiscard]] std::optional<Result<ProductOutput>> take_result();

 private:
  VoidControl() = default;
  Opaque<detail::VoidState> state_;
};

// ---- Layer control (kind 5) ----

namespace detail {
struct LayerState;
void opaque_delete(LayerState* p) noexcept;
}  // namespace detail

// What a finished layer control yields.
struct LayerOutcome {
  struct Declined {};
  std::variant<std::vector<SubMesh>, Declined, Error> value;
};

// Slices a layered wall or slab into one sub-mesh per material layer, or declines.
class LayerControl {
 public:
  LayerControl(core::DecodedEntity element, std::optional<std::vector<std::uint32_t>> openings);
  LayerControl(LayerControl&&) noexcept;
  LayerControl& operator=(LayerControl&&) noexcept;
  ~LayerControl();

  [[nodiscard]] StageAnswer stage() const;
  [[nodiscard]] std::expected<LayerReply, ProgramError> execute(GeometryRouter& router, core::EntityDecoder& decoder);
  void accept(LayerReply reply, GeometryRouter& router);
  [[nodiscard]] RunAnswer run(GeometryRouter& router, core::EntityDecoder& decoder);

  [[nodiscard]] bool finished() const noexcept;
  [[nodiscard]] std::optional<LayerOutcome> take_outcome();

 private:
  Opaque<detail::LayerState> state_;
};

// ---- Styled control (kind 6) ----

namespace detail {
struct StyledState;
void opaque_delete(StyledState* p) noexcept;
}  // namespace detail

// Meshes one product into styled sub-meshes: layer slicing first, then the product item by item (and
// its openings cut).
class StyledControl {
 public:
  // The textured entry: no openings; the texture lookup only when it is not empty.
  [[nodiscard]] static StyledControl textured(core::DecodedEntity product, const texture::TextureIndex* textures);
  // The openings entry, with the product's openings (possibly none).
  [[nodiscard]] static StyledControl with_openings(core::DecodedEntity product, std::vector<std::uint32_t> openings);
  StyledControl(StyledControl&&) noexcept;
  StyledControl& operator=(StyledControl&&) noexcept;
  ~StyledControl();

  [[nodiscard]] StageAnswer stage() const;
  [[nodiscard]] std::expected<StyledReply, ProgramError> execute(GeometryRouter& router, core::EntityDecoder& decoder);
  void accept(StyledReply reply, GeometryRouter& router);
  [[nodiscard]] RunAnswer run(GeometryRouter& router, core::EntityDecoder& decoder);

  [[nodiscard]] bool finished() const noexcept;
  [[nodiscard]] std::optional<Result<std::vector<SubMesh>>> take_result();

 private:
  explicit StyledControl(Opaque<detail::StyledState> state) noexcept;
  Opaque<detail::StyledState> state_;
};

}  // namespace korvo::geometry::program
