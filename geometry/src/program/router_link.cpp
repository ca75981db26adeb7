/*
 * Reads the id and generation of an execution owner from a router or decoder, so that the program
 * can compare owners before and after a step.
 */
#include "program/router_link.hpp"

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/router/router.hpp"

namespace korvo::geometry::program::link {

OwnerPair router_owner(const GeometryRouter& router) noexcept {
  return OwnerPair{router.execution_owner().id(), router.execution_owner().generation()};
}

OwnerPair decoder_owner(const core::EntityDecoder& decoder) noexcept {
  return OwnerPair{decoder.owner().id(), decoder.owner().generation()};
}

}  // namespace korvo::geometry::program::link
