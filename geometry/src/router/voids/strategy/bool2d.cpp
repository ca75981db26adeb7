// The 2D profile rung.
#include "router/voids/strategy/strategies.hpp"

namespace korvo::geometry::router::voids::strategy::bool2d {

std::optional<StrategyCut> try_cut(Execution&, const Mesh&, const VoidContext& context, std::uint32_t) {
  if (!context.bool2d) return std::nullopt;
  return std::nullopt;
}

}  // namespace korvo::geometry::router::voids::strategy::bool2d
