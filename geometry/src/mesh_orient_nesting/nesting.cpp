/*
 * Turns whole closed shells so that bodies end with positive signed volume and cavities with
 * negative. The entry point applies the plain volume rule unless there are shells of both signs;
 * then a nesting test picks the cavities, first by bounding boxes and then by winding numbers.
 * That test is metered, and when its budget runs out the plain rule decides for all shells. The
 * spans are only read; the result is the toggled entries of flip.
 */
#include "mesh_orient_nesting/nesting.hpp"

#include <cmath>
#include <limits>
#include <optional>

namespace korvo::geometry::mesh_orient_nesting {

namespace {

// The budget of cavities, 67,108,864 units, where a unit is about one box comparison or one solid
// angle.
constexpr std::uint64_t kWorkLimit = std::uint64_t{1} << 26;
constexpr double kFourPi = 12.566370614359172;
// A point enclosed by a shell has a winding number near 1 in magnitude, one outside near 0 and one
// on a smooth part of the surface near 0.5, so a shell that merely touches another is not taken as
// inside it.
constexpr double kInsideWinding = 0.75;

struct Box {
  Point lo, hi;
};

void toggle(const ClosedSpan& s, std::span<const std::uint32_t> order, std::vector<std::uint8_t>& flip) {
  for (std::size_t k = s.start; k < s.end; ++k) flip[order[k]] ^= 1;
}

void outward_rule(std::span<const ClosedSpan> spans, std::span<const std::uint32_t> order,
                  std::vector<std::uint8_t>& flip) {
  for (const auto& s : spans) {
    if (s.volume6 < 0.0) toggle(s, order, flip);
  }
}

double norm(const Point& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
double dot(const Point& a, const Point& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Solid angle of a triangle seen from p (Van Oosterom and Strackee).
double solid_angle(const Triangle& t, const Point& p) {
  const Point a{t[0][0] - p[0], t[0][1] - p[1], t[0][2] - p[2]};
  const Point b{t[1][0] - p[0], t[1][1] - p[1], t[1][2] - p[2]};
  const Point c{t[2][0] - p[0], t[2][1] - p[1], t[2][2] - p[2]};
  const Point bc{b[1] * c[2] - b[2] * c[1], b[2] * c[0] - b[0] * c[2], b[0] * c[1] - b[1] * c[0]};
  const double la = norm(a), lb = norm(b), lc = norm(c);
  // The sign follows the winding of t. atan2 rather than a quotient keeps the right quadrant when
  // the denominator turns negative, which happens for angles above pi.
  return 2.0 * std::atan2(dot(a, bc), la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la);
}

// The cavity flags of all spans, or none when the work limit was exceeded.
std::optional<std::vector<bool>> cavities(std::span<const ClosedSpan> spans, std::span<const std::uint32_t> order,
                                          const FaceTriangle& triangle) {
  std::vector<Box> boxes(spans.size());
  constexpr double kMax = std::numeric_limits<double>::max();
  for (std::size_t i = 0; i < spans.size(); ++i) {
    // Starts inverted, so an empty span keeps lo above hi and cannot contain another shell's box.
    Box b{{kMax, kMax, kMax}, {-kMax, -kMax, -kMax}};
    for (std::size_t k = spans[i].start; k < spans[i].end; ++k) {
      for (const Point& p : triangle(order[k])) {
        for (int d = 0; d < 3; ++d) {
          b.lo[d] = std::fmin(b.lo[d], p[d]);
          b.hi[d] = std::fmax(b.hi[d], p[d]);
        }
      }
    }
    boxes[i] = b;
  }

  std::vector<bool> cavity(spans.size(), false);
  std::uint64_t work = 0;
  // Saturates instead of wrapping, so that once over the limit the total stays over it.
  auto charge = [&](std::uint64_t units) {
    work = (work > std::numeric_limits<std::uint64_t>::max() - units) ? std::numeric_limits<std::uint64_t>::max()
                                                                        : work + units;
    return work <= kWorkLimit;
  };

  for (std::size_t i = 0; i < spans.size(); ++i) {
    const ClosedSpan& si = spans[i];
    const std::size_t n = si.end - si.start;
    // Such a shell keeps its false flag and falls under the plain volume rule.
    if (n == 0 || si.sign == 0) continue;
    std::vector<std::size_t> candidates;
    for (std::size_t j = 0; j < spans.size(); ++j) {
      if (j == i) continue;
      bool contains = true;
      for (int d = 0; d < 3; ++d) {
        contains = contains && boxes[j].lo[d] <= boxes[i].lo[d] && boxes[i].hi[d] <= boxes[j].hi[d];
      }
      if (contains) candidates.push_back(j);
    }
    if (!charge(spans.size())) return std::nullopt;
    // A cavity needs an innermost container of the opposite sign, so without a candidate of that
    // sign the costly winding test can be left out.
    bool opposite = false;
    for (std::size_t j : candidates) opposite = opposite || spans[j].sign == -si.sign;
    if (!opposite) continue;

    // Eight corners spread over the shell's faces: with n = 100 the offsets are 0, 12, 25, 37, 50,
    // 62, 75 and 87. With fewer than eight faces some repeat.
    Point samples[8];
    for (std::size_t m = 0; m < 8; ++m) {
      const Triangle t = triangle(order[si.start + m * n / 8]);
      samples[m] = t[m % 3];
    }
    std::size_t containers = 0;
    std::optional<std::size_t> innermost;
    for (std::size_t j : candidates) {
      const ClosedSpan& sj = spans[j];
      if (!charge(8 * std::uint64_t{sj.end - sj.start})) return std::nullopt;
      bool inside = true;
      for (const Point& p : samples) {
        double w = 0.0;
        for (std::size_t k = sj.start; k < sj.end; ++k) w += solid_angle(triangle(order[k]), p);
        // Written as a negation so that a NaN winding counts as outside.
        if (!(std::fabs(w / kFourPi) > kInsideWinding)) {
          inside = false;
          break;
        }
      }
      if (!inside) continue;
      ++containers;
      if (!innermost || std::fabs(sj.volume6) < std::fabs(spans[*innermost].volume6)) innermost = j;
    }
    // One container makes a cavity, two make a body inside a cavity. An odd count also guarantees
    // that innermost is set before it is dereferenced.
    cavity[i] = containers % 2 == 1 && spans[*innermost].sign == -si.sign;
  }
  return cavity;
}

}  // namespace

void face_closed_components(std::span<const ClosedSpan> spans, std::span<const std::uint32_t> face_order,
                            std::vector<std::uint8_t>& flip, const FaceTriangle& triangle) {
  bool positive = false, negative = false;
  for (const auto& s : spans) {
    positive = positive || s.sign == 1;
    negative = negative || s.sign == -1;
  }
  if (spans.size() < 2 || !positive || !negative) {
    outward_rule(spans, face_order, flip);
    return;
  }
  const auto cav = cavities(spans, face_order, triangle);
  if (!cav) {
    outward_rule(spans, face_order, flip);
    return;
  }
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if ((*cav)[i] ? spans[i].volume6 > 0.0 : spans[i].volume6 < 0.0) toggle(spans[i], face_order, flip);
  }
}

}  // namespace korvo::geometry::mesh_orient_nesting
