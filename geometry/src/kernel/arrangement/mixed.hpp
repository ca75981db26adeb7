// Non-crossing constraint segments for every cut triangle: cut segments (crossings with other
// triangles) are split at their proper crossings with each other; in mixed mode (some coplanar
// contact anywhere) cut and supported segments (clipped coplanar edges) are split against each
// other too, after each segment's geometry is validated, and the crossing points are shared with
// every other triangle whose segments pass through them. Crossing points are the common point of
// three planes: host, first support, second support.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kernel/coplanar.hpp"
#include "kernel/implicit_point.hpp"
#include "kernel/interval.hpp"
#include "kernel/retriangulate/mesh2d.hpp"
#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::arrangement {

// A crossing segment on one triangle and the other triangle, whose plane carries it.
struct RawSeg {
  ImplicitPoint p;
  ImplicitPoint q;
  Triangle3 support;
};

namespace mixed {

struct Supported {
  ImplicitPoint a;
  ImplicitPoint b;
  Triangle3 support;
};

struct Validated {
  interval::IntervalLambda a;
  interval::IntervalLambda b;
  bool valid = false;
};
using ValidationCache = std::vector<std::optional<Validated>>;

// Per host triangle, in host order; hosts that the budget did not reach have no entry.
struct Built {
  std::vector<std::vector<retriangulate::Constraint>> constraints;
  std::vector<std::vector<Supported>> supported;          // mixed mode only
  std::vector<std::optional<ValidationCache>> validated;  // mixed mode only
};

// Spends one exact evaluation unless the budget is tripped; whether it still has room after.
[[nodiscard]] bool charge();
[[nodiscard]] bool finite(const ImplicitPoint& p);
// Whether the point's exact denominator is not zero, the interval denominator deciding first.
[[nodiscard]] bool defined(const ImplicitPoint& p, double dlo, double dhi);
[[nodiscard]] bool on_plane(const ImplicitPoint& p, const Triangle3& t);
// The counted exact lexicographic comparison of the sorts here.
[[nodiscard]] Sign order(const ImplicitPoint& a, const ImplicitPoint& b);
// Sorts the points, removes repeats; whether the budget still has room.
[[nodiscard]] bool canonical(std::vector<ImplicitPoint>& pts);
// Absent only when the budget had no room.
[[nodiscard]] std::optional<Validated> validate_one(const Triangle3& host, const Supported& s);

[[nodiscard]] Built build(std::span<const Triangle3> hosts, std::span<const std::vector<RawSeg>> cut,
                          std::span<const std::vector<coplanar::SupportedClip>> supported,
                          std::vector<ImplicitPoint>& shared, bool mixed_mode);
// Adds to each host's extra points the shared points on its plane and on one of its valid
// segments.
void propagate(std::span<const Triangle3> hosts, Built& built, std::span<const ImplicitPoint> shared,
               std::span<std::vector<ImplicitPoint>> extra);

}  // namespace mixed

// The cut segments of one host (projection axis `axis`) split at their proper crossings, each
// piece in ascending lexicographic order with its segment's support.
[[nodiscard]] std::vector<mixed::Supported> split_crossings(const Triangle3& host, std::uint8_t axis,
                                                            std::span<const RawSeg> segs);

}  // namespace korvo::geometry::kernel::arrangement
