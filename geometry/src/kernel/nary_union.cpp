#include "kernel/nary_union.hpp"

namespace korvo::geometry::kernel::nary_union {

Mesh arrange(std::span<const Mesh>, bool) { return Mesh{}; }

}  // namespace korvo::geometry::kernel::nary_union
