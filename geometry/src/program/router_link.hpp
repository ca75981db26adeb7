// The router services the program's controls use, gathered so that the controls read as the steps
// they take.
#pragma once

#include "korvo/geometry/program/protocol.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::program::link {

// The (id, generation) of the router's execution owner.
[[nodiscard]] OwnerPair router_owner(const GeometryRouter& router) noexcept;
// The (id, generation) of the decoder's execution owner.
[[nodiscard]] OwnerPair decoder_owner(const core::EntityDecoder& decoder) noexcept;

}  // namespace korvo::geometry::program::link
