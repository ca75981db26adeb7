// The fixed-point instance of 256-bit integers (4 limbs) on the 2^16 grid.
#include "kernel/fixed/instances.hpp"

namespace korvo::geometry::kernel::fixed {

template struct Instance<4, 16>;

}  // namespace korvo::geometry::kernel::fixed
