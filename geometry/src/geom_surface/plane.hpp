// The surface term of one grid triangle: the hash of its reduced supporting plane weighted by its
// doubled area in units of that plane's normal.
#pragma once

#include <cstdint>
#include <optional>

#include "korvo/geometry/geom_hash.hpp"

namespace korvo::geometry::geom_surface {

using u128 = unsigned __int128;

struct PlaneTerm {
  u128 a = 0, b = 0, c = 0;  // reduced normal, first non-zero component positive
  u128 d = 0;                // n · A
  u128 g = 0;                // gcd of the normal's magnitudes
};

// For grid vertices in ascending lexicographic order; absent when the triangle is degenerate.
// All arithmetic wraps in 128 bits: saturated grid coordinates give cross products beyond 128
// bits, and the fingerprint only needs the wrapped patterns to agree, never their true values.
[[nodiscard]] std::optional<PlaneTerm> plane_of(const geom_hash::GridVertex& a, const geom_hash::GridVertex& b,
                                                const geom_hash::GridVertex& c) noexcept;

// plane hash × low 64 bits of g, wrapping.
[[nodiscard]] std::uint64_t surface_contribution(const PlaneTerm& plane) noexcept;

}  // namespace korvo::geometry::geom_surface
