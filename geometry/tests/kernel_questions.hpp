// Questions for the predicate ladder, built from a stream of bytes: values of every kind the
// levels treat differently (both grids, off-grid, the conversion bounds, signed zeros, subnormals,
// 1e300, NaN, infinities) and constructions that sit exactly on a degeneracy (a point through a grid
// point, on a plane, collinear in a projection), one unit in the last place off it, or degenerate
// (D = 0). The oracle test draws the bytes at random, the fuzz target takes them from its input.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "kernel/implicit_point.hpp"
#include "kernel/ladder_trace.hpp"

namespace korvo::geometry::kernel::questions {

// Reads bytes one at a time; past the end it answers zeros.
class ByteSource {
 public:
  explicit ByteSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  [[nodiscard]] std::uint8_t byte() noexcept { return pos_ < bytes_.size() ? bytes_[pos_++] : 0; }
  [[nodiscard]] std::uint64_t u64() noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
  [[nodiscard]] bool exhausted() const noexcept { return pos_ >= bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

using ladder_trace::Op;

struct Question {
  Op op = Op::Orient3d;
  std::array<ImplicitPoint, 4> p{};  // the points in argument order (3 for orient2d, 2 for comparisons)
  std::uint8_t axis = 2;
  Point3 w{};  // the direction of cmp_along
};

// The largest coordinate each grid accepts, and the first it refuses.
inline constexpr double kBound16 = 137329101562500.0;             // 9e18 / 2^16, refused
inline constexpr double kBound36 = 130967237.055301666259765625;  // 9e18 / 2^36, refused

template <class Source>
class Builder {
 public:
  explicit Builder(Source& src) : src_(src) {}

  // One coordinate value of the kind the next byte picks.
  double value() {
    const std::uint8_t kind = src_.byte();
    const auto small = static_cast<std::int64_t>(static_cast<std::int16_t>(src_.byte() << 8 | src_.byte()));
    switch (kind % 16) {
      case 0:
      case 1:
      case 2:
        return static_cast<double>(small) / 4;  // on both grids, small
      case 3:
        return static_cast<double>(small) * 0x1p-16;
      case 4:
        return static_cast<double>(small) * 0x1p-36 + static_cast<double>(small >> 4);  // 2^36 grid only
      case 5:
        return static_cast<double>(small) / 3;  // off both grids (mostly)
      case 6: {
        const double b = (src_.byte() & 1) != 0 ? kBound16 : kBound36;
        const double v = (small & 1) != 0 ? b : std::nextafter(b, 0.0);
        return (small & 2) != 0 ? -v : v;
      }
      case 7:
        return (small & 1) != 0 ? -0.0 : 0.0;
      case 8:
        return std::numeric_limits<double>::denorm_min() * static_cast<double>(small);
      case 9:
        return (small & 1) != 0 ? -1e300 : 1e300;
      case 10: {
        constexpr double kInf = std::numeric_limits<double>::infinity();
        const double specials[3] = {std::numeric_limits<double>::quiet_NaN(), kInf, -kInf};
        return specials[static_cast<std::size_t>(small & 0x7fff) % 3];
      }
      case 11:
        return static_cast<double>(small) * 1024.0 + static_cast<double>(src_.byte()) * 0x1p-16;  // medium
      case 12:
        return std::ldexp(static_cast<double>(small), static_cast<int>(src_.byte() % 80) - 40);
      default:
        return static_cast<double>(small % 16);  // tiny integers: many coincidences
    }
  }

  Point3 point() { return {value(), value(), value()}; }

  // A finite point on a grid: mostly small multiples of 1/4; sometimes large (the 256-bit instances
  // overflow), or on the 2^-36 grid only, small or large.
  Point3 grid_point() {
    const std::uint8_t mode = src_.byte();
    double scale = 1.0, unit = 0.25;
    switch (mode % 8) {
      case 0:
        scale = 0x1p30;
        break;
      case 1:
        unit = 0x1p-30;
        break;
      case 2:
        scale = 0x1p19, unit = 0x1p-30;
        break;
      default:
        break;
    }
    const auto v = [&] {
      return static_cast<double>(static_cast<std::int8_t>(src_.byte())) * scale +
             static_cast<double>(src_.byte() % 4) * unit;
    };
    return {v(), v(), v()};
  }

  // One unit in the last place off, on one coordinate, when the next byte asks for it.
  Point3 maybe_nudge(Point3 p) {
    const std::uint8_t b = src_.byte();
    if (b % 4 == 0) {
      double& c = p[b / 4 % 3];
      c = std::nextafter(c, (b & 128) != 0 ? HUGE_VAL : -HUGE_VAL);
    }
    return p;
  }

  // An implicit point of a construction the next byte picks. `x` is the point that the exact
  // constructions pass through.
  ImplicitPoint implicit(const Point3& x) {
    const std::uint8_t kind = src_.byte();
    switch (kind % 10) {
      case 0:
        return ImplicitPoint::make_explicit(maybe_nudge(x));
      case 1: {
        // A line through x meeting a plane through x: the point is x.
        const Point3 p = grid_point(), r = grid_point(), s = grid_point();
        const Point3 q{2 * x[0] - p[0], 2 * x[1] - p[1], 2 * x[2] - p[2]};
        return ImplicitPoint::make_lpi(p, maybe_nudge(q), x, r, s);
      }
      case 2: {
        // A line through x meeting a plane elsewhere.
        const Point3 d = grid_point();
        const Point3 q{x[0] + d[0], x[1] + d[1], x[2] + d[2]};
        return ImplicitPoint::make_lpi(x, q, grid_point(), grid_point(), maybe_nudge(grid_point()));
      }
      case 3: {
        // A line parallel to its plane: D = 0.
        const Point3 r = grid_point(), s = grid_point(), t = grid_point();
        const Point3 q{x[0] + s[0] - r[0], x[1] + s[1] - r[1], x[2] + s[2] - r[2]};
        return ImplicitPoint::make_lpi(x, q, r, s, t);
      }
      case 4: {
        // Three planes through x.
        std::array<Point3, 9> pts;
        for (int k = 0; k < 3; ++k) {
          pts[static_cast<std::size_t>(3 * k)] = x;
          pts[static_cast<std::size_t>(3 * k + 1)] = grid_point();
          pts[static_cast<std::size_t>(3 * k + 2)] = maybe_nudge(grid_point());
        }
        return ImplicitPoint::make_tpi(pts);
      }
      case 5: {
        // Two parallel planes (or a plane given twice): D = 0.
        std::array<Point3, 9> pts;
        const Point3 a = grid_point(), b = grid_point(), shift = grid_point();
        pts[0] = x, pts[1] = a, pts[2] = b;
        for (int k = 0; k < 3; ++k) {
          pts[3][static_cast<std::size_t>(k)] = x[static_cast<std::size_t>(k)] + shift[static_cast<std::size_t>(k)];
          pts[4][static_cast<std::size_t>(k)] = a[static_cast<std::size_t>(k)] + shift[static_cast<std::size_t>(k)];
          pts[5][static_cast<std::size_t>(k)] = b[static_cast<std::size_t>(k)] + shift[static_cast<std::size_t>(k)];
        }
        pts[6] = grid_point(), pts[7] = grid_point(), pts[8] = grid_point();
        return ImplicitPoint::make_tpi(pts);
      }
      case 6:
        return ImplicitPoint::make_lpi(point(), point(), point(), point(), point());
      case 7: {
        std::array<Point3, 9> pts;
        for (auto& p : pts) p = (src_.byte() & 3) == 0 ? point() : grid_point();
        return ImplicitPoint::make_tpi(pts);
      }
      case 8:
        return ImplicitPoint::make_explicit(point());
      default:
        return ImplicitPoint::make_lpi(grid_point(), grid_point(), grid_point(), grid_point(), grid_point());
    }
  }

  // An explicit point near the construction: x, on a line through x, or anywhere.
  Point3 explicit_near(const Point3& x, const Point3& d, int k) {
    const std::uint8_t b = src_.byte();
    if (b % 3 == 0) return maybe_nudge(grid_point());
    const double f = static_cast<double>(k);
    return maybe_nudge(Point3{x[0] + f * d[0], x[1] + f * d[1], x[2] + f * d[2]});
  }

  Question question() {
    Question q;
    q.op = static_cast<Op>(src_.byte() % 5);
    q.axis = static_cast<std::uint8_t>(src_.byte() % 4);  // 3 counts as 2
    const Point3 x = (src_.byte() & 7) == 0 ? point() : grid_point();
    const Point3 d = grid_point(), e = grid_point();
    switch (q.op) {
      case Op::Orient3d: {
        // The tested point first; the plane through x (or near it).
        const std::uint8_t mix = src_.byte();
        q.p[0] = implicit(x);
        q.p[1] = ImplicitPoint::make_explicit(explicit_near(x, d, 1));
        q.p[2] = ImplicitPoint::make_explicit(explicit_near(x, e, 1));
        q.p[3] = ImplicitPoint::make_explicit(explicit_near(x, d, -2));
        if (mix % 5 == 0) q.p[1 + mix / 5 % 3] = implicit(x);  // an implicit point among b, c, d
        break;
      }
      case Op::Orient2d:
      case Op::Orient2dAny: {
        // Collinear through x along d, or nearly, in every mix of kinds.
        const std::uint8_t mask = src_.byte();
        for (int k = 0; k < 3; ++k) {
          const Point3 at = explicit_near(x, d, k);
          q.p[static_cast<std::size_t>(k)] =
              (mask >> k & 1) != 0 ? implicit(at) : ImplicitPoint::make_explicit(at);
        }
        break;
      }
      case Op::CmpLex:
      case Op::CmpAlong:
        q.p[0] = implicit(x);
        q.p[1] = (src_.byte() & 1) != 0 ? implicit(x) : ImplicitPoint::make_explicit(explicit_near(x, d, 0));
        q.w = (src_.byte() % 4) != 0 ? grid_point() : point();
        break;
    }
    return q;
  }

 private:
  Source& src_;
};

}  // namespace korvo::geometry::kernel::questions
