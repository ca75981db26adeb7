// The union of two triangles across one edge, answered without Clipper's sweep: wherever the
// shortcut answers, it must be Clipper's own ring, point for point and from the same corner,
// or every plane it touches is emitted differently.
#include <gtest/gtest.h>

#include <clipper.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>

#include "csg/consolidate/plans.hpp"

namespace {

using korvo::geometry::csg::consolidate::plan::pair_union::IPoint;
using korvo::geometry::csg::consolidate::plan::pair_union::shared_edge_quad;
using Tri = std::array<IPoint, 3>;

// Clipper's answer for the two triangles in that order, as the plane union asks it; nothing
// unless it is one ring of four points.
std::optional<std::array<IPoint, 4>> clipper_ring(const Tri& a, const Tri& b) {
  ClipperLib::Paths paths(2);
  for (int k = 0; k < 2; ++k) {
    for (const IPoint& p : k == 0 ? a : b) paths[k].emplace_back(p[0], p[1]);
  }
  ClipperLib::Clipper clipper;
  clipper.AddPaths(paths, ClipperLib::ptSubject, true);
  ClipperLib::PolyTree tree;
  if (!clipper.Execute(ClipperLib::ctUnion, tree, ClipperLib::pftNonZero, ClipperLib::pftNonZero)) return std::nullopt;
  if (tree.Total() != 1) return std::nullopt;
  const ClipperLib::Path& ring = tree.GetFirst()->Contour;
  if (ring.size() != 4) return std::nullopt;
  std::array<IPoint, 4> out;
  for (int i = 0; i < 4; ++i) out[i] = {ring[i].X, ring[i].Y};
  return out;
}

Tri rotated(Tri t, int by) {
  std::rotate(t.begin(), t.begin() + by, t.end());
  return t;
}

TEST(PairUnion, AgreesWithClipperWheneverItAnswers) {
  // Corners on a coarse grid (ties in x and y, horizontal and vertical sides), on that grid with a
  // few units of noise (the near ties where Clipper's rounding moves a corner), and anywhere; at
  // the size the plane union scales to (2^51 to 2^52) and small. Each quad is offered as both
  // triangle orders and every starting corner, since Clipper's answer may depend on them.
  struct Regime {
    const char* name;
    std::int64_t range, step, noise;
  };
  const Regime regimes[] = {
      {"grid at full scale", 3, std::int64_t{1} << 50, 0},
      {"grid with noise", 3, std::int64_t{1} << 50, 3},
      {"grid with more noise", 4, std::int64_t{1} << 48, 100000},
      {"anywhere at full scale", 2000000, 1000000000, 0},
      {"anywhere, small", 1000000, 1, 0},
  };
  std::mt19937_64 rng(20261216);
  for (const Regime& r : regimes) {
    std::uniform_int_distribution<std::int64_t> grid(-r.range, r.range), noise(-r.noise, r.noise);
    int answered = 0;
    for (int it = 0; it < 4000; ++it) {
      std::array<IPoint, 4> p;
      for (IPoint& q : p) q = {grid(rng) * r.step + noise(rng), grid(rng) * r.step + noise(rng)};
      const Tri a{p[0], p[1], p[2]}, b{p[0], p[2], p[3]};
      for (int order = 0; order < 2; ++order) {
        for (int ra = 0; ra < 3; ++ra) {
          for (int rb = 0; rb < 3; ++rb) {
            const Tri first = rotated(order == 0 ? a : b, ra), second = rotated(order == 0 ? b : a, rb);
            const auto quick = shared_edge_quad(first, second);
            if (!quick) continue;
            ++answered;
            const auto slow = clipper_ring(first, second);
            ASSERT_TRUE(slow.has_value()) << r.name << " case " << it;
            ASSERT_EQ(*quick, *slow) << r.name << " case " << it << " order " << order << " rotations " << ra << rb;
          }
        }
      }
    }
    // The shortcut must answer often enough to be the common path, not only its own test.
    EXPECT_GT(answered, 1000) << r.name;
  }
}

TEST(PairUnion, DeclinesWhatItCannotAnswerLikeClipper) {
  constexpr std::int64_t s = std::int64_t{1} << 50;
  struct Case {
    const char* name;
    Tri a, b;
  };
  const Case cases[] = {
      // The two triangles of one rectangle, then the same with a corner moved a few units off the
      // others' height: the unit square's answer is certain, the near tie is not.
      {"corner a few units off another's height", {{{0, 0}, {s, 3}, {s, s}}}, {{{0, 0}, {s, s}, {0, s}}}},
      {"same side of the shared edge", {{{0, 0}, {s, 0}, {s, s}}}, {{{0, 0}, {2 * s, 0}, {s, s}}}},
      {"shared corner only", {{{0, 0}, {s, 0}, {s, s}}}, {{{0, 0}, {-s, s}, {-s, -s}}}},
      {"corner on the line of its neighbours", {{{0, 0}, {s, 0}, {s, s}}}, {{{0, 0}, {s, s}, {-s, -s + 2}}}},
      {"flat triangle", {{{0, 0}, {s, 0}, {2 * s, 0}}}, {{{0, 0}, {2 * s, 0}, {s, s}}}},
      {"both other corners beyond the shared edge's lower end", {{{0, 0}, {s, s}, {-s, -2 * s}}}, {{{s, s}, {0, 0}, {2 * s, -s}}}},
      {"coordinate past Clipper's range", {{{0, 0}, {std::int64_t{1} << 61, 0}, {s, s}}}, {{{0, 0}, {s, s}, {0, s}}}},
  };
  for (const Case& c : cases) EXPECT_FALSE(shared_edge_quad(c.a, c.b).has_value()) << c.name;
  // The rectangle itself is answered, from the lower end of the shared edge.
  const Tri lower{{{0, 0}, {s, 0}, {s, s}}}, upper{{{0, 0}, {s, s}, {0, s}}};
  const auto quad = shared_edge_quad(lower, upper);
  ASSERT_TRUE(quad.has_value());
  EXPECT_EQ(*quad, (std::array<IPoint, 4>{{{0, 0}, {s, 0}, {s, s}, {0, s}}}));
  EXPECT_EQ(quad, clipper_ring(lower, upper));
}

}  // namespace
