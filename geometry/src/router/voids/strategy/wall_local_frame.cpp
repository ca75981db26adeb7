// The last rung: the cut in a wall-local frame.
#include "router/voids/strategy/strategies.hpp"

namespace korvo::geometry::program::openings {

Mesh Execution::cut_in_frame(Mesh host, const VoidContext&, std::uint32_t, const HostBounds&, bool) { return host; }

}  // namespace korvo::geometry::program::openings
