// The fixed-point instance of 256-bit integers (4 limbs) on the 2^36 grid.
#include "kernel/fixed/instances.hpp"

namespace korvo::geometry::kernel::fixed {

template struct Instance<4, 36>;

}  // namespace korvo::geometry::kernel::fixed
