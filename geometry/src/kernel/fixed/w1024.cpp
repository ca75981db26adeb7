// The fixed-point instance of 1024-bit integers (16 limbs) on the 2^16 grid.
#include "kernel/fixed/instances.hpp"

namespace korvo::geometry::kernel::fixed {

template struct Instance<16, 16>;

}  // namespace korvo::geometry::kernel::fixed
