// The reply values of the program's controls, one family per control kind, and their payload
// codes. A reply is produced by a control's execute and absorbed by the same control's accept; the
// program compares the payload of the reply it produced with the payload of the reply it is handed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/diagnostics.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/program/boolean_machine.hpp"
#include "korvo/geometry/program/budget.hpp"
#include "korvo/geometry/program/layers.hpp"
#include "korvo/geometry/program/outputs.hpp"
#include "korvo/geometry/program/protocol.hpp"
#include "korvo/geometry/representation_walk.hpp"
#include "korvo/geometry/router/caches.hpp"
#include "korvo/geometry/router/router.hpp"

namespace korvo::geometry::program {

struct OwnedConstructor;  // the construction plans of the item processors
void opaque_delete(OwnedConstructor* p) noexcept;

// ---- Item (kind 0) ----

// The one step an item control holds; the reply of an execute carries the next one.
struct ItemStep {
  // Sources of an attempt, in order of preference.
  static constexpr std::uint8_t kAutomatic = 0;  // choose a frame, then lower the item
  static constexpr std::uint8_t kFramed = 1;     // process in the relative-to-centre frame at `origin`
  static constexpr std::uint8_t kLowering = 2;   // lower the item without a frame
  static constexpr std::uint8_t kDirect = 3;     // the processor's process

  struct Ready {
    std::uint8_t source = kAutomatic;
    Vec3d origin{0.0, 0.0, 0.0};
    diagnostics::ConstructionReports reports;
  };
  struct Planned {
    Opaque<OwnedConstructor> plan;
    diagnostics::ConstructionReports reports;
    double unit_scale = 1.0;
  };
  struct Boolean {
    std::unique_ptr<BooleanMachine> machine;
    diagnostics::ConstructionReports reports;
    std::size_t failure_mark = 0;  // the processor's failure count when the machine started
  };
  struct Done {
    Result<Mesh> result;
    diagnostics::ConstructionReports reports;
    // A shared mesh's hit: the result holds its fields, and these its arrays (see shared_arrays.hpp).
    std::shared_ptr<const SharedArrays> shared;
  };
  std::variant<Ready, Planned, Boolean, Done> value;
};

// ---- Item cache (kind 1) ----

struct CacheReply {
  // A cached mesh, a miss (the admission to publish under later) or an error.
  struct Lookup {
    Result<router::ItemCacheLookup> outcome;
  };
  struct Step {
    ItemStep step;
  };
  struct Published {
    Mesh mesh;
    bool has_signature = false;
    unsigned __int128 signature = 0;
  };
  std::variant<Lookup, Step, Published> value;

  [[nodiscard]] std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(value.index()); }
};

// The content signature of a mesh (two FxHash lanes over the counts, positions, normals and
// indices); none for a mesh without positions or one that carries the non-shareable block.
[[nodiscard]] std::optional<unsigned __int128> content_signature(const Mesh& mesh) noexcept;

// ---- Mapping (kind 2) ----

namespace detail {
struct LevelContent;  // a level's parts, the textured outputs or the styled output
void opaque_delete(LevelContent* p) noexcept;
}  // namespace detail

struct MappingValue {
  struct Occurrence {  // 0
    Result<MappedOccurrence> occurrence;
    LogicalBudget budget;
    std::uint32_t mapped_item = 0;
  };
  struct SharedItems {  // 1
    std::vector<core::DecodedEntity> items;
    LogicalBudget budget;
  };
  struct Item {  // 2
    ItemStep step;
  };
  struct Merged {  // 3
    Result<Opaque<detail::LevelContent>> content;
  };
  struct LevelParts {  // 4
    Result<std::vector<Mesh>> parts;
  };
  struct Placed {  // 5
    Result<std::vector<Mesh>> meshes;
    bool incomplete = false;
  };
  struct Cache {  // 6
    CacheReply reply;
  };
  struct Styled {  // 7
    Result<StyledSource> source;
    LogicalBudget budget;
    std::uint32_t mapped_item = 0;
  };
  struct PendingItems {  // 8
    Result<std::vector<core::DecodedEntity>> items;
    LogicalBudget budget;
  };
  struct TexturedFace {  // 9
    std::optional<TexturedMesh> face;
  };
  struct TypeMap {  // 10
    Result<std::pair<core::DecodedEntity, std::vector<core::DecodedEntity>>> map;
    LogicalBudget budget;
  };
  struct OriginFrame {  // 11
    Result<std::optional<Matrix4>> frame;
  };
  struct TypeParts {  // 12
    Result<std::vector<TypePart>> parts;
  };
  struct Baked {  // 13
    SubMeshCollection output;
  };
  struct Placeholders {  // 14
    SubMeshCollection output;
  };
  struct Refused {  // 19
    LogicalRefusal refusal;
    std::uint32_t mapped_item = 0;
    LogicalBudget budget;
  };
  std::variant<Occurrence, SharedItems, Item, Merged, LevelParts, Placed, Cache, Styled, PendingItems, TexturedFace,
               TypeMap, OriginFrame, TypeParts, Baked, Placeholders, Refused>
      value;

  // 0 to 14 in variant order, 19 for Refused.
  [[nodiscard]] std::uint8_t code() const noexcept;
};

// What the mapping control's execute returns instead of a reply.
struct MappingFailure {
  struct Refused {
    LogicalBudget budget;
    std::uint32_t mapped_item = 0;
    LogicalRefusal refusal;
  };
  std::variant<Refused, ProgramError> value;

  [[nodiscard]] static std::unique_ptr<MappingFailure> refused(std::uint32_t mapped_item, LogicalRefusal refusal,
                                                               LogicalBudget budget);
  [[nodiscard]] static std::unique_ptr<MappingFailure> from(ProgramError error);
  // A refusal becomes the Refused reply (with the product's identity attached when one is given); a
  // protocol error stays an error.
  [[nodiscard]] static std::expected<MappingValue, ProgramError> recover(std::unique_ptr<MappingFailure> failure,
                                                                         const core::DecodedEntity* product);
};

// ---- Product (kind 3) ----

namespace detail {
struct Prepared;         // a product's finished accumulator, ready to be placed
struct AnnotationRings;  // the admitted rings of an annotation fill area
void opaque_delete(Prepared* p) noexcept;
void opaque_delete(AnnotationRings* p) noexcept;
}  // namespace detail

// The admitted representations of a product with the binding they were admitted under.
struct AdmittedItems {
  std::vector<std::pair<core::DecodedEntity, std::vector<core::DecodedEntity>>> entries;
  std::optional<std::pair<core::DecodedEntity, representation::WalkRefusal>> budget_refusal;
  OwnerPair decoder_owner;
  OwnerPair router_owner;
};

struct ProductReply {
  struct AlignmentMesh {  // 0
    std::optional<Mesh> mesh;
  };
  struct Admitted {  // 1
    Result<AdmittedItems> items;
  };
  struct ItemList {  // 2
    Result<std::vector<core::DecodedEntity>> items;
  };
  struct Rings {  // 3
    Result<Opaque<detail::AnnotationRings>> rings;
  };
  struct AnnotationMesh {  // 4
    Result<Mesh> mesh;
    std::uint32_t item_id = 0;
  };
  struct ItemFrame {  // 5
    Result<std::optional<Vec3d>> offset;
  };
  struct TexturedFace {  // 6
    Result<std::optional<TexturedMesh>> face;
  };
  struct Cache {  // 16 + the cache reply's code
    CacheReply reply;
  };
  struct Mapping {  // 32 + the mapping value's code
    MappingValue value;
  };
  struct Merged {  // 9
    bool go_on = true;
  };
  struct PreparedOutput {  // 10
    Result<Opaque<detail::Prepared>> prepared;
  };
  struct Placement {  // 11
    Result<ResolvedPlacement> placement;
  };
  struct Output {  // 12
    Result<ProductOutput> output;
  };
  std::variant<AlignmentMesh, Admitted, ItemList, Rings, AnnotationMesh, ItemFrame, TexturedFace, Cache, Mapping,
               Merged, PreparedOutput, Placement, Output>
      value;

  [[nodiscard]] std::uint8_t code() const noexcept;
};

// ---- Void (kind 4) ----

namespace detail {
struct VoidOpenings;
struct VoidOutcome;
void opaque_delete(VoidOpenings* p) noexcept;
void opaque_delete(VoidOutcome* p) noexcept;
}  // namespace detail

struct VoidReply {
  struct Opening {  // 64: the host's openings analysed into the cutters of its parts
    Opaque<detail::VoidOpenings> analysis;
  };
  struct Outcome {  // 65: one part's cut with the effects and events it recorded
    Opaque<detail::VoidOutcome> outcome;
  };
  struct Kept {  // 66: a cut part cleaned for keeping
    Mesh mesh;
  };
  // The host's product control step answers with its own code.
  std::variant<ProductReply, Opening, Outcome, Kept> value;

  static constexpr std::uint8_t kOpeningTag = 64;
  static constexpr std::uint8_t kOutcomeTag = 65;
  static constexpr std::uint8_t kKeptTag = 66;
  [[nodiscard]] std::uint8_t tag() const noexcept {
    if (const auto* product = std::get_if<ProductReply>(&value)) return product->code();
    return static_cast<std::uint8_t>(kOpeningTag + value.index() - 1);
  }
};

// ---- Layer (kind 5) ----

struct LayerReply {
  struct Declined {};
  using Admission = std::variant<Declined, LayerSkip, AdmittedLayers>;
  struct Admit {  // 100
    Result<Admission> admission;
  };
  struct Host {  // the void reply's tag
    VoidReply reply;
  };
  struct Planes {  // 101
    std::variant<ReadyLayerPlanes, LayerSkip> planes;
  };
  struct Slice {  // 102
    std::variant<ReadyLayerSlice, LayerSkip> slice;
  };
  struct Sliced {  // 103
    SubMeshCollection sub_meshes;
  };
  struct Cleaned {  // 104
    SubMeshCollection sub_meshes;
  };
  std::variant<Admit, Host, Planes, Slice, Sliced, Cleaned> value;

  [[nodiscard]] std::uint8_t code() const noexcept;
};

// ---- Styled (kind 6) ----

struct StyledReply {
  std::variant<LayerReply, ProductReply, VoidReply> value;

  // High byte the family (0 layer, 1 product, 2 void), low byte the inner reply's code.
  [[nodiscard]] std::uint16_t tag() const noexcept;
};

// ---- Any control ----

struct ReplyValue {
  std::variant<ItemStep, CacheReply, MappingValue, ProductReply, VoidReply, LayerReply, StyledReply> value;

  [[nodiscard]] ControlKind kind() const noexcept { return static_cast<ControlKind>(value.index()); }
  [[nodiscard]] Payload tag() const noexcept;
};

}  // namespace korvo::geometry::program
