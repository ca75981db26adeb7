// Walking a placement chain from a start placement towards its root, one link at a time, without
// evaluating any frame. The resolvers in chain.cpp multiply the links' frames afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/ifc_type.hpp"
#include "korvo/geometry/placement.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::placement {

// Where a grid placement keeps its attributes in the file's schema version, and its
// PlacementLocation when that is an IFCVIRTUALGRIDINTERSECTION.
struct GridPlacementData {
  std::optional<std::uint8_t> rel_to_index;  // PlacementRelTo: IFC4X2 and later only
  std::uint8_t location_index = 0;
  std::uint8_t ref_direction_index = 1;
  std::optional<core::DecodedEntity> location;
};

namespace chain_walk {

// One link of a walked chain.
struct Frame {
  core::DecodedEntity placement;
  std::optional<std::uint32_t> via_grid_axis;  // the grid axis through which a grid link found its parent
  std::optional<GridPlacementData> grid;       // for Grid links
  FrameKind kind = FrameKind::Local;
};

struct Climb {
  // A record of a type the walk cannot read; set, the walk stopped there.
  std::optional<std::pair<std::uint32_t, core::IfcType>> unsupported;
  // From the start (first) towards the root (last).
  boost::container::small_vector<Frame, 8> frames;
  // The cached world matrix where the walk stopped early, else the identity.
  Matrix4 base;
};

// Walks from `start` towards the root. With use_cache, a cached world matrix ends the walk (for
// the start itself only when skip_first is false). A repeated placement id is refused and fails
// with CyclicChain; decoder errors fail with Core.
[[nodiscard]] PlacementResult<Climb> climb(const core::DecodedEntity& start, core::EntityDecoder& decoder,
                                           bool use_cache, bool skip_first);

}  // namespace chain_walk

namespace chain_detail {

// climb without the cache; an unsupported record is refused and fails with UnsupportedRecord.
[[nodiscard]] PlacementResult<chain_walk::Climb> full_climb(const core::DecodedEntity& start,
                                                            core::EntityDecoder& decoder);

// The local frame of one link.
[[nodiscard]] PlacementResult<Matrix4> frame_matrix(const chain_walk::Frame& frame, core::EntityDecoder& decoder);

}  // namespace chain_detail
}  // namespace korvo::geometry::placement
