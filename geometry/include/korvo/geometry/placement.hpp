// Axis placements, the placement error, and object placement chains.
//
// An IFC product's ObjectPlacement is the first link of a chain of IFCLOCALPLACEMENT,
// IFCGRIDPLACEMENT and IFCLINEARPLACEMENT records, each relative to its PlacementRelTo, up to a
// root without one. The chain functions walk such chains into Matrix4 world frames (parent·child)
// and share every world matrix they compute through the decoder's placement cache.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/error.hpp"
#include "korvo/core/ifc_type.hpp"
#include "korvo/core/resource_stop.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/resource.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry {

// The error of all placement reading. Every variant names the entity it concerns, except the two
// that carry an execution stop or a core error unchanged.
class PlacementError {
 public:
  // "placement chain is cyclic at #{id}"
  struct CyclicChain {
    std::uint32_t id = 0;
    friend bool operator==(const CyclicChain&, const CyclicChain&) = default;
  };
  // "#{id}: unsupported placement record {type}" (the type's mixed-case schema name)
  struct UnsupportedRecord {
    std::uint32_t id = 0;
    core::IfcType type;
    friend bool operator==(const UnsupportedRecord&, const UnsupportedRecord&) = default;
  };
  // "#{id}: missing {what}"
  struct Missing {
    std::uint32_t id = 0;
    std::string_view what;  // a static text such as "Location" or "RelativePlacement"
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  // "#{id}: {what}"
  struct Invalid {
    std::uint32_t id = 0;
    std::string_view what;  // a static text such as "placement frame is not invertible"
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  // The stop's own text.
  struct Stopped {
    core::ProgramStop stop;
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  // The core error's own text.
  struct Core {
    core::Error error;
    friend bool operator==(const Core&, const Core&) = default;
  };

  using Variant = std::variant<CyclicChain, UnsupportedRecord, Missing, Invalid, Stopped, Core>;

  PlacementError(CyclicChain v) : v_(v) {}                   // NOLINT: implicit by design
  PlacementError(UnsupportedRecord v) : v_(std::move(v)) {}  // NOLINT
  PlacementError(Missing v) : v_(v) {}                       // NOLINT
  PlacementError(Invalid v) : v_(v) {}                       // NOLINT
  PlacementError(Stopped v) : v_(std::move(v)) {}            // NOLINT
  PlacementError(Core v) : v_(std::move(v)) {}               // NOLINT
  PlacementError(core::Error e) : v_(Core{std::move(e)}) {}  // NOLINT

  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  [[nodiscard]] Variant& variant() noexcept { return v_; }
  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }
  template <class T>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<T>(v_);
  }

  // The display text (see each variant).
  [[nodiscard]] std::string message() const;

  friend bool operator==(const PlacementError&, const PlacementError&) = default;

 private:
  Variant v_;
};

template <class T>
using PlacementResult = std::expected<T, PlacementError>;

// IFCAXIS2PLACEMENT2D and IFCAXIS2PLACEMENT3D as read, nothing normalised.
struct Axis2Placement {
  Point3 location;                      // a 2D location has z = 0
  std::optional<Vector3> axis;          // always (0, 0, 1) for the 2D entity
  std::optional<Vector3> ref_direction;  // a 2D direction has z = 0
  bool is_2d = false;
  // Filler up to the size: some std::expected implementations keep their flag in the tail padding
  // of a trivially copyable value and overwrite it when the value is copied in whole.
  std::array<std::uint8_t, 7> reserved_{};

  // Either entity type; any other type is refused and gives UnsupportedRecord.
  [[nodiscard]] static PlacementResult<Axis2Placement> read(const core::DecodedEntity& entity,
                                                           core::EntityDecoder& decoder);
  [[nodiscard]] static PlacementResult<Axis2Placement> read_2d(const core::DecodedEntity& entity,
                                                              core::EntityDecoder& decoder);
  [[nodiscard]] static PlacementResult<Axis2Placement> read_3d(const core::DecodedEntity& entity,
                                                              core::EntityDecoder& decoder);
  [[nodiscard]] static PlacementResult<Axis2Placement> read_id(std::uint32_t id, core::EntityDecoder& decoder);

  // The orthonormal frame: columns X, Y, Z and the location. Axis and reference direction of
  // length at most 1e-9 fall back to Z = (0, 0, 1) and X = (1, 0, 0); a reference direction
  // parallel to the axis is replaced by a perpendicular one. A NaN length reaches the matrix.
  [[nodiscard]] Matrix4 matrix() const noexcept;
};

static_assert(sizeof(Axis2Placement) == 96, "Axis2Placement keeps no tail padding");

// IFCAXIS1PLACEMENT as read.
struct Axis1Placement {
  Point3 location;
  std::optional<Vector3> axis;

  [[nodiscard]] static PlacementResult<Axis1Placement> read(const core::DecodedEntity& entity,
                                                           core::EntityDecoder& decoder);
};

namespace placement {
// Records the id as refused in the decoder and returns UnsupportedRecord (id, type).
[[nodiscard]] PlacementError unsupported(core::EntityDecoder& decoder, std::uint32_t id, core::IfcType type);

// A curve sampler's result as placement code takes it. A pending stop of the current execution
// wins, whatever the sampler gave (Stopped). A stop or core error inside the result passes on
// (Stopped, Core). Any other geometry error means only that the curve is unusable: no value, and
// the caller reports its own, more specific error.
template <class T>
[[nodiscard]] PlacementResult<std::optional<T>> sampled(Result<T> input) {
  if (auto stop = resource::check_current()) return std::unexpected(PlacementError::Stopped{std::move(*stop)});
  if (input) return std::optional<T>(std::move(*input));
  if (const auto* stopped = input.error().template get_if<Error::ResourceStop>()) {
    return std::unexpected(PlacementError::Stopped{stopped->stop});
  }
  if (const auto* core = input.error().template get_if<Error::Core>()) {
    return std::unexpected(PlacementError::Core{core->error});
  }
  return std::optional<T>{};
}
}  // namespace placement

// The kind of one placement link.
enum class FrameKind : std::uint8_t {
  Local = 0,   // IFCLOCALPLACEMENT
  Linear = 1,  // IFCLINEARPLACEMENT
  Grid = 2,    // IFCGRIDPLACEMENT
};

namespace chain {

struct Link {
  std::uint32_t id = 0;
  FrameKind kind = FrameKind::Local;
  friend bool operator==(const Link&, const Link&) = default;
};

// The world matrix of a placement (parent·…·child), cached in the decoder for every link it
// multiplies; a chain already resolved up to some link costs one lookup there.
[[nodiscard]] PlacementResult<Matrix4> resolve_chain(const core::DecodedEntity& placement,
                                                     core::EntityDecoder& decoder);

// The object placement's matrix relative to the frame placement: inverse(frame world)·(object
// world), computed below their common ancestor only, without the cache.
[[nodiscard]] PlacementResult<Matrix4> resolve_chain_relative(const core::DecodedEntity& object,
                                                              const core::DecodedEntity& frame,
                                                              core::EntityDecoder& decoder);

// The world matrix of a product's ObjectPlacement (attribute 5); none without one.
[[nodiscard]] PlacementResult<std::optional<Matrix4>> resolve_object_placement(const core::DecodedEntity& product,
                                                                               core::EntityDecoder& decoder);

// The links from the placement (first) to the root (last).
[[nodiscard]] PlacementResult<std::vector<Link>> chain(const core::DecodedEntity& placement,
                                                       core::EntityDecoder& decoder);

}  // namespace chain
}  // namespace korvo::geometry
