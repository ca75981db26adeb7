#include "program/router_link.hpp"

#include "korvo/core/decoder.hpp"

namespace korvo::geometry::program::link {

OwnerPair router_owner(const GeometryRouter&) noexcept { return OwnerPair{}; }

OwnerPair decoder_owner(const core::EntityDecoder& decoder) noexcept {
  return OwnerPair{decoder.owner().id(), decoder.owner().generation()};
}

}  // namespace korvo::geometry::program::link
