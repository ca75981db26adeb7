// The fixed-point instance of 512-bit integers (8 limbs) on the 2^16 grid.
#include "kernel/fixed/instances.hpp"

namespace korvo::geometry::kernel::fixed {

template struct Instance<8, 16>;

}  // namespace korvo::geometry::kernel::fixed
