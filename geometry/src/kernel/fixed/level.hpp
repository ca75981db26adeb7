// The fixed-point level of the predicate ladder: one dispatcher per predicate that asks the seven
// fixed-point instances in ladder order (w256, w512, w1024 on the 2^16 grid, then f256, f512,
// f1024, f2048 on the 2^36 grid) and returns the first decided answer; 255 when all seven gave up
// (a coordinate off both grids or too large, or every width overflowed), upon which the caller asks
// the rational level. Nothing allocates.
#pragma once

#include <cstdint>
#include <optional>

#include "kernel/fixed/lambda.hpp"
#include "kernel/implicit_point.hpp"
#include "kernel/sign.hpp"

namespace korvo::geometry::kernel::fixed {

// orient2d(a, b, c) about the axis, c explicit.
[[nodiscard]] Sign orient2d_2i(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& c,
                               std::uint8_t axis) noexcept;
// orient2d(a, b, c) about the axis.
[[nodiscard]] Sign orient2d_3i(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c,
                               std::uint8_t axis) noexcept;
// orient2d(p, a, b) about the axis, a and b explicit.
[[nodiscard]] Sign indirect_orient2d(const ImplicitPoint& p, const Point3& a, const Point3& b,
                                     std::uint8_t axis) noexcept;
// orient3d(p, a, b, c), a, b and c explicit.
[[nodiscard]] Sign indirect_orient3d(const ImplicitPoint& p, const Point3& a, const Point3& b,
                                     const Point3& c) noexcept;
// The sign of a - b in lexicographic order (x, then y, then z).
[[nodiscard]] Sign cmp_lex(const ImplicitPoint& a, const ImplicitPoint& b) noexcept;
// The sign of (a - b) . d.
[[nodiscard]] Sign cmp_along(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& d) noexcept;

// ---- Cached lambdas ----

// The lambda the engine keeps per interned point: the 512-bit lambda on the 2^16 grid, else the
// 2^36 one moved to the 2^16 grid (D times 2^20); made positive and reduced to D = 1 when D divides
// every numerator. None when neither instance has a lambda, the move overflows, or D is zero.
[[nodiscard]] std::optional<CachedLambda> cached_lambda(const ImplicitPoint& p) noexcept;
// cmp_lex of the points of two cached lambdas, or 255.
[[nodiscard]] Sign cmp_lex_from_lam(const CachedLambda& la, const CachedLambda& lb) noexcept;
// orient2d of the points of three cached lambdas about the axis, or 255.
[[nodiscard]] Sign orient2d_from_lam(const CachedLambda& la, const CachedLambda& lb, const CachedLambda& lc,
                                     std::uint8_t axis) noexcept;

}  // namespace korvo::geometry::kernel::fixed
