// How many boolean failures a router holds for the product in progress.
#pragma once

#include <cstddef>

namespace korvo::geometry {
class GeometryRouter;
}

namespace korvo::geometry::router::diagnostics {

// The processors' lists, the recorded map and this thread's mapped-item list together. It grows
// when a step records a failure, so a step that leaves it larger recorded one.
[[nodiscard]] std::size_t held_bool_failure_count(GeometryRouter& router);

}  // namespace korvo::geometry::router::diagnostics
