// The binary arrangement: a host soup cut against one cutter, or against several cutter components
// laid end to end, every piece of both over one table of exact vertices.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kernel/arrangement/mod.hpp"
#include "kernel/fixed/lambda.hpp"
#include "kernel/interval.hpp"
#include "kernel/near_band.hpp"

namespace korvo::geometry::kernel::arrangement {

struct Arrangement {
  std::vector<ImplicitPoint> vertices;
  std::vector<std::uint32_t> vertex_order;
  std::vector<std::optional<fixed::CachedLambda>> vertex_lambdas;
  std::vector<interval::IntervalLambda> vertex_intervals;
  std::vector<VidTri> host_pieces;
  std::vector<VidTri> cutter_pieces;
  std::vector<std::uint32_t> cutter_piece_component;
  std::vector<near_band::NearBand> component_scales;
  std::vector<std::uint8_t> host_piece_contact;
  std::vector<std::uint8_t> cutter_piece_contact;
  // Constraint pieces left missing (1 for refused input); failed() when not zero. A budget trip
  // does not show here: callers test budget::tripped.
  std::uint64_t failures = 0;
  // Filled lazily by readers.
  std::vector<std::optional<Point3>> vertex_f64_cache;
  Stats stats;

  [[nodiscard]] bool failed() const noexcept { return failures > 0; }
};

namespace binary {
[[nodiscard]] Arrangement arrange(std::span<const Triangle3> a, std::span<const Triangle3> b);
[[nodiscard]] Arrangement arrange_components(std::span<const Triangle3> a, std::span<const Soup> components);
// component_of: per triangle of b its component; bands: per component its band with a.
[[nodiscard]] Arrangement arrange_scoped(std::span<const Triangle3> a, std::span<const Triangle3> b,
                                         std::span<const std::uint32_t> component_of,
                                         std::vector<near_band::NearBand> bands);
}  // namespace binary

// A point's f64 coordinates: an explicit point's own, else from its cached fixed-point lambda, else
// from its fixed-point lambdas, else the exact rational point rounded per coordinate.
[[nodiscard]] Point3 point_f64(const ImplicitPoint& p, const std::optional<fixed::CachedLambda>& lambda);
// A vertex's f64 coordinates: the cache, else point_f64.
[[nodiscard]] Point3 to_f64_pt(Arrangement& arr, std::uint32_t v);

}  // namespace korvo::geometry::kernel::arrangement
