// The seven fixed-point instances, in ladder order:
//   w256 (4 limbs), w512 (8), w1024 (16) on the 2^16 grid,
//   f256 (4), f512 (8), f1024 (16), f2048 (32) on the 2^36 grid.
// Each namespace offers the family's operations at its width and grid; each is instantiated once,
// in its own source file.
#pragma once

#include "kernel/fixed/family.hpp"

namespace korvo::geometry::kernel::fixed {

extern template struct Instance<4, 16>;
extern template struct Instance<8, 16>;
extern template struct Instance<16, 16>;
extern template struct Instance<4, 36>;
extern template struct Instance<8, 36>;
extern template struct Instance<16, 36>;
extern template struct Instance<32, 36>;

// Names one instance's operations in its own namespace.
#define KORVO_FIXED_INSTANCE(NAME, LIMBS, GRID_EXP)                                  \
  namespace NAME {                                                                   \
  using Impl = Instance<LIMBS, GRID_EXP>;                                            \
  using Int = Impl::Int;                                                             \
  using Vec = Impl::Vec;                                                             \
  using Lambda = Impl::Lambda;                                                       \
  using Plane = Impl::Plane;                                                         \
  inline constexpr auto& vec = Impl::vec;                                            \
  inline constexpr auto& sub3 = Impl::sub3;                                          \
  inline constexpr auto& det3 = Impl::det3;                                          \
  inline constexpr auto& tpi_plane = Impl::tpi_plane;                                \
  inline constexpr auto& tpi_lambda = Impl::tpi_lambda;                              \
  inline constexpr auto& lambda_of = Impl::lambda_of;                                \
  inline constexpr auto& indirect_orient3d = Impl::indirect_orient3d;                \
  inline constexpr auto& indirect_orient2d = Impl::indirect_orient2d;                \
  inline constexpr auto& orient2d_2i = Impl::orient2d_2i;                            \
  inline constexpr auto& orient2d_3i = Impl::orient2d_3i;                            \
  inline constexpr auto& cmp_lex = Impl::cmp_lex;                                    \
  inline constexpr auto& cmp_along = Impl::cmp_along;                                \
  }

KORVO_FIXED_INSTANCE(w256, 4, 16)
KORVO_FIXED_INSTANCE(w512, 8, 16)
KORVO_FIXED_INSTANCE(w1024, 16, 16)
KORVO_FIXED_INSTANCE(f256, 4, 36)
KORVO_FIXED_INSTANCE(f512, 8, 36)
KORVO_FIXED_INSTANCE(f1024, 16, 36)
KORVO_FIXED_INSTANCE(f2048, 32, 36)

#undef KORVO_FIXED_INSTANCE

}  // namespace korvo::geometry::kernel::fixed
