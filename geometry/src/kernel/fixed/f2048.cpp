// The fixed-point instance of 2048-bit integers (32 limbs) on the 2^36 grid.
#include "kernel/fixed/instances.hpp"

namespace korvo::geometry::kernel::fixed {

template struct Instance<32, 36>;

}  // namespace korvo::geometry::kernel::fixed
