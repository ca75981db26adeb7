// The parametric rectangle rung.
#include "router/voids/strategy/strategies.hpp"

namespace korvo::geometry::router::voids::strategy::param_rect {

std::optional<StrategyCut> try_cut(Execution&, const Mesh&, const VoidContext& context, std::uint32_t) {
  if (!context.rect) return std::nullopt;
  return std::nullopt;
}

}  // namespace korvo::geometry::router::voids::strategy::param_rect
