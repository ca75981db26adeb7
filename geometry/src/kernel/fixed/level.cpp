#include "kernel/fixed/level.hpp"

namespace korvo::geometry::kernel::fixed {

// The fixed-point instances are not built yet: every question goes on to the rational level.

Sign orient2d_2i(const ImplicitPoint&, const ImplicitPoint&, const Point3&, std::uint8_t) noexcept {
  return Sign::Undecided;
}

Sign orient2d_3i(const ImplicitPoint&, const ImplicitPoint&, const ImplicitPoint&, std::uint8_t) noexcept {
  return Sign::Undecided;
}

Sign indirect_orient2d(const ImplicitPoint&, const Point3&, const Point3&, std::uint8_t) noexcept {
  return Sign::Undecided;
}

Sign indirect_orient3d(const ImplicitPoint&, const Point3&, const Point3&, const Point3&) noexcept {
  return Sign::Undecided;
}

Sign cmp_lex(const ImplicitPoint&, const ImplicitPoint&) noexcept { return Sign::Undecided; }

Sign cmp_along(const ImplicitPoint&, const ImplicitPoint&, const Point3&) noexcept { return Sign::Undecided; }

std::optional<CachedLambda> cached_lambda(const ImplicitPoint&) noexcept { return std::nullopt; }

Sign cmp_lex_from_lam(const CachedLambda&, const CachedLambda&) noexcept { return Sign::Undecided; }

Sign orient2d_from_lam(const CachedLambda&, const CachedLambda&, const CachedLambda&, std::uint8_t) noexcept {
  return Sign::Undecided;
}

}  // namespace korvo::geometry::kernel::fixed
