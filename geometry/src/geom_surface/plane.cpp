/*
 * Reduces a grid triangle to an integer plane and a weight g, then hashes the plane and multiplies
 * by g. Coplanar triangles share the reduced plane, so their weights add up under one hash,
 * however the face is cut into triangles. Negative numbers live as two's-complement patterns in
 * unsigned 128-bit values, which makes overflow wrap in a defined way.
 */
#include "geom_surface/plane.hpp"

namespace korvo::geometry::geom_surface {
namespace {

constexpr u128 widen(std::int64_t v) noexcept { return static_cast<u128>(static_cast<__int128>(v)); }
constexpr bool negative(u128 v) noexcept { return (v >> 127) != 0; }
constexpr u128 magnitude(u128 v) noexcept { return negative(v) ? u128{0} - v : v; }

constexpr u128 gcd(u128 x, u128 y) noexcept {
  // A zero operand yields the other one, so zero normal components are harmless; plane_of has
  // already excluded three zeros.
  while (y != 0) {
    const u128 r = x % y;
    x = y;
    y = r;
  }
  return x;
}

// Exact division of a two's-complement value by a positive magnitude, keeping its sign.
constexpr u128 divide(u128 v, u128 g) noexcept {
  const u128 q = magnitude(v) / g;
  return negative(v) ? u128{0} - q : q;
}

}  // namespace

std::optional<PlaneTerm> plane_of(const geom_hash::GridVertex& a, const geom_hash::GridVertex& b,
                                  const geom_hash::GridVertex& c) noexcept {
  const u128 ux = widen(b[0]) - widen(a[0]), uy = widen(b[1]) - widen(a[1]), uz = widen(b[2]) - widen(a[2]);
  const u128 vx = widen(c[0]) - widen(a[0]), vy = widen(c[1]) - widen(a[1]), vz = widen(c[2]) - widen(a[2]);
  u128 nx = uy * vz - uz * vy;
  u128 ny = uz * vx - ux * vz;
  u128 nz = ux * vy - uy * vx;
  if (nx == 0 && ny == 0 && nz == 0) return std::nullopt;

  // For (0,0,0), (0,2,0), (2,0,0) the normal is (0,0,-4): g is 4, and the reduced normal (0,0,-1)
  // is flipped to (0,0,1) below.
  const u128 g = gcd(gcd(magnitude(nx), magnitude(ny)), magnitude(nz));
  nx = divide(nx, g);
  ny = divide(ny, g);
  nz = divide(nz, g);
  const u128 first = nx != 0 ? nx : (ny != 0 ? ny : nz);
  if (negative(first)) {
    nx = u128{0} - nx;
    ny = u128{0} - ny;
    nz = u128{0} - nz;
  }
  // Computed after the flip so that d carries the same sign as the final normal.
  const u128 d = nx * widen(a[0]) + ny * widen(a[1]) + nz * widen(a[2]);
  return PlaneTerm{nx, ny, nz, d, g};
}

std::uint64_t surface_contribution(const PlaneTerm& plane) noexcept {
  return geom_hash::plane_hash(plane.a, plane.b, plane.c, plane.d) * static_cast<std::uint64_t>(plane.g);
}

}  // namespace korvo::geometry::geom_surface
