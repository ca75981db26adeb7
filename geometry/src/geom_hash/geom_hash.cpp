/*
 * Turns grid vertices and planes into 64-bit hashes, and sets up and reads back the bounds that a
 * hasher gathers. Both hashes cast their integers to unsigned words and run them through the same
 * folding step, with different start values so that the two kinds follow separate sequences. The
 * bounds start inverted and infinite, so the first coordinate replaces them, and the box stays
 * absent until each axis holds a finite range.
 */
#include "korvo/geometry/geom_hash.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace korvo::geometry::geom_hash {
namespace {

constexpr std::uint64_t kPhi = 0x9E3779B97F4A7C15ULL;

// The state is mixed after each word, so position matters: (1, 2, 3) and (3, 2, 1) take different
// paths.
template <std::size_t N>
std::uint64_t fold(std::uint64_t start, const std::uint64_t (&words)[N]) noexcept {
  std::uint64_t h = start;
  for (std::uint64_t w : words) h = mix(h ^ (w * kPhi));
  return mix(h);
}

}  // namespace

// Each step is reversible on 64 bits, so distinct inputs never collide here; 0 maps to 0.
std::uint64_t mix(std::uint64_t z) noexcept {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ULL;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return z;
}

std::uint64_t vertex_hash(const GridVertex& v) noexcept {
  const std::uint64_t words[3] = {static_cast<std::uint64_t>(v[0]), static_cast<std::uint64_t>(v[1]),
                                  static_cast<std::uint64_t>(v[2])};
  return fold(0x27D4EB2F, words);
}

std::uint64_t plane_hash(unsigned __int128 a, unsigned __int128 b, unsigned __int128 c,
                         unsigned __int128 d) noexcept {
  auto lo = [](unsigned __int128 v) { return static_cast<std::uint64_t>(v); };
  auto hi = [](unsigned __int128 v) { return static_cast<std::uint64_t>(v >> 64); };
  // Each 128-bit value is split into two words so that its upper half, including the sign bits,
  // also affects the hash.
  const std::uint64_t words[8] = {lo(a), hi(a), lo(b), hi(b), lo(c), hi(c), lo(d), hi(d)};
  return fold(0x5BD1E995, words);
}

std::size_t GridVertexHash::operator()(const GridVertex& v) const noexcept {
  // FxHash-style word mixing: cheap, and the grid coordinates are already well spread.
  constexpr std::uint64_t kSeed = 0x517cc1b727220a95ULL;
  std::uint64_t h = 0;
  for (std::int64_t c : v) h = (std::rotl(h, 5) ^ static_cast<std::uint64_t>(c)) * kSeed;
  return static_cast<std::size_t>(h);
}

// The floor on quantum caps scale_ at about 1e6 and also replaces a NaN quantum, since fmax
// returns the other operand. A quantum of 0.5 gives scale 2, so coordinate 1.25 becomes 2.5 and
// snaps to 3.
GeometryHasher::GeometryHasher(double quantum, const std::array<double, 3>& shift)
    : bounds_min_{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                  std::numeric_limits<double>::infinity()},
      bounds_max_{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                  -std::numeric_limits<double>::infinity()},
      scale_(1.0 / std::fmax(quantum, 1e-6)),
      shift_(shift) {}

std::optional<std::pair<std::array<double, 3>, std::array<double, 3>>> GeometryHasher::world_aabb() const {
  for (int axis = 0; axis < 3; ++axis) {
    if (!std::isfinite(bounds_min_[axis]) || !std::isfinite(bounds_max_[axis]) ||
        !(bounds_min_[axis] <= bounds_max_[axis])) {
      return std::nullopt;
    }
  }
  return std::pair{bounds_min_, bounds_max_};
}

}  // namespace korvo::geometry::geom_hash
