// The adaptive predicates must agree in sign with exact rational evaluation on every input; the
// sweep leans on near-degenerate configurations, where the floating-point filter fails and the
// adaptive stages must decide.
#include "korvo/geometry/robust_predicates.hpp"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

namespace rp = korvo::geometry::robust;
using P2 = std::array<double, 2>;
using P3 = std::array<double, 3>;

int exact_sign(const mpq_class& q) { return sgn(q); }

int exact_orient2d(const P2& a, const P2& b, const P2& c) {
  const mpq_class acx = mpq_class(a[0]) - c[0], bcx = mpq_class(b[0]) - c[0];
  const mpq_class acy = mpq_class(a[1]) - c[1], bcy = mpq_class(b[1]) - c[1];
  return exact_sign(acx * bcy - acy * bcx);
}

int exact_orient3d(const P3& a, const P3& b, const P3& c, const P3& d) {
  const mpq_class adx = mpq_class(a[0]) - d[0], bdx = mpq_class(b[0]) - d[0], cdx = mpq_class(c[0]) - d[0];
  const mpq_class ady = mpq_class(a[1]) - d[1], bdy = mpq_class(b[1]) - d[1], cdy = mpq_class(c[1]) - d[1];
  const mpq_class adz = mpq_class(a[2]) - d[2], bdz = mpq_class(b[2]) - d[2], cdz = mpq_class(c[2]) - d[2];
  return exact_sign(adz * (bdx * cdy - cdx * bdy) + bdz * (cdx * ady - adx * cdy) + cdz * (adx * bdy - bdx * ady));
}

int exact_incircle(const P2& a, const P2& b, const P2& c, const P2& d) {
  const mpq_class adx = mpq_class(a[0]) - d[0], bdx = mpq_class(b[0]) - d[0], cdx = mpq_class(c[0]) - d[0];
  const mpq_class ady = mpq_class(a[1]) - d[1], bdy = mpq_class(b[1]) - d[1], cdy = mpq_class(c[1]) - d[1];
  const mpq_class alift = adx * adx + ady * ady, blift = bdx * bdx + bdy * bdy, clift = cdx * cdx + cdy * cdy;
  return exact_sign(alift * (bdx * cdy - cdx * bdy) + blift * (cdx * ady - adx * cdy) + clift * (adx * bdy - bdx * ady));
}

// The permanent of the in-circle filter, as callers of incircle_adapt compute it.
double incircle_permanent(const P2& a, const P2& b, const P2& c, const P2& d) {
  const double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
  const double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
  const double alift = adx * adx + ady * ady, blift = bdx * bdx + bdy * bdy, clift = cdx * cdx + cdy * cdy;
  return (std::fabs(bdx * cdy) + std::fabs(cdx * bdy)) * alift + (std::fabs(cdx * ady) + std::fabs(adx * cdy)) * blift +
         (std::fabs(adx * bdy) + std::fabs(bdx * ady)) * clift;
}

double nudge(double v, int ulps) {
  while (ulps > 0) {
    v = std::nextafter(v, INFINITY);
    --ulps;
  }
  while (ulps < 0) {
    v = std::nextafter(v, -INFINITY);
    ++ulps;
  }
  return v;
}

struct Gen {
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}
  double uni(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
  int ulps() { return std::uniform_int_distribution<int>(-3, 3)(rng); }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  // A coordinate scale and a shift; shifts make the differences inexact, which is what reaches the
  // later adaptive stages.
  double scale() {
    static constexpr double kScales[] = {1e-6, 1e-3, 1.0, 7.0, 1e3, 1e6};
    return kScales[pick(6)];
  }
  // A value of random magnitude: differences between such values are rarely exact, which is what
  // drives the predicates into their last adaptive stage.
  double wide() {
    const double v = uni(1.0, 2.0) * std::ldexp(1.0, pick(60) - 30);
    return pick(2) ? v : -v;
  }
  double shift() {
    static constexpr double kShifts[] = {0.0, 0.0, 0.75, -1.3, 1e3 + 0.1, 1e6 + 0.37};
    return kShifts[pick(6)];
  }
};

constexpr int kCases = 40000;

TEST(RobustPredicates, Orient2dMatchesExactSignOnNearCollinearSweep) {
  Gen g(0x5eed0001);
  int zeros = 0;
  for (int i = 0; i < kCases; ++i) {
    const double s = g.scale(), off = g.shift();
    P2 a{g.uni(-s, s) + off, g.uni(-s, s) + off};
    P2 b{g.uni(-s, s) + off, g.uni(-s, s) + off};
    P2 c;
    switch (i % 6) {
      case 0:  // uniform
        c = {g.uni(-s, s) + off, g.uni(-s, s) + off};
        break;
      case 4:
      case 5: {  // on the line y = x (or y = -x) with coordinates of mixed magnitude, maybe nudged
        const double sx = g.pick(2) ? 1.0 : -1.0;
        const double u = g.wide(), v = g.wide(), w = g.wide();
        a = {u, sx * u};
        b = {v, sx * v};
        c = {w, sx * w};
        if (i % 12 == 5) c[g.pick(2)] = nudge(c[0], g.pick(2) ? 1 : -1);
        break;
      }
      case 1:  // on the line, rounded, then nudged by a few ulps
      case 2: {
        const double t = g.uni(-2.0, 3.0);
        c = {nudge(a[0] + t * (b[0] - a[0]), g.ulps()), nudge(a[1] + t * (b[1] - a[1]), g.ulps())};
        break;
      }
      default: {  // exactly collinear small integers, shifted by an exactly representable offset
        const double px = g.pick(64) - 32, py = g.pick(64) - 32, bx = g.pick(1024), by = g.pick(1024);
        const double m = g.pick(16) - 8, n = g.pick(16) - 8;
        a = {bx, by};
        b = {bx + m * px, by + m * py};
        c = {bx + n * px, by + n * py};
        break;
      }
    }
    const int want = exact_orient2d(a, b, c);
    zeros += want == 0;
    ASSERT_EQ(rp::sign_of(rp::orient2d(a.data(), b.data(), c.data())), want)
        << "case " << i << " a=(" << a[0] << "," << a[1] << ") b=(" << b[0] << "," << b[1] << ") c=(" << c[0]
        << "," << c[1] << ")";
    // Cyclic permutations keep the sign; swapping two points flips it.
    ASSERT_EQ(rp::sign_of(rp::orient2d(b.data(), c.data(), a.data())), want);
    ASSERT_EQ(rp::sign_of(rp::orient2d(b.data(), a.data(), c.data())), -want);
  }
  EXPECT_GT(zeros, kCases / 8);  // the sweep does reach exact degeneracy
}

TEST(RobustPredicates, Orient3dMatchesExactSignOnNearCoplanarSweep) {
  Gen g(0x5eed0002);
  int zeros = 0;
  for (int i = 0; i < kCases; ++i) {
    const double s = g.scale(), off = g.shift();
    auto rnd = [&] { return P3{g.uni(-s, s) + off, g.uni(-s, s) + off, g.uni(-s, s) + off}; };
    P3 a = rnd(), b = rnd(), c = rnd(), d;
    switch (i % 6) {
      case 0:
        d = rnd();
        break;
      case 4:
      case 5: {  // on a coordinate-diagonal plane (z = x, y = z or x = y) with mixed magnitudes
        const int k0 = g.pick(3), k1 = (k0 + 1) % 3, k2 = (k0 + 2) % 3;
        P3* pts[4] = {&a, &b, &c, &d};
        for (auto* p : pts) {
          (*p)[k0] = g.wide();
          (*p)[k1] = g.wide();
          (*p)[k2] = (*p)[k0];
        }
        if (i % 12 == 5) d[g.pick(3)] = nudge(d[g.pick(3)], g.pick(2) ? 1 : -1);
        break;
      }
      case 1:
      case 2: {
        const double u = g.uni(-1.0, 2.0), v = g.uni(-1.0, 2.0);
        for (int k = 0; k < 3; ++k) d[k] = nudge(a[k] + u * (b[k] - a[k]) + v * (c[k] - a[k]), g.ulps());
        break;
      }
      default: {  // integer points on an integer plane
        const double bx = g.pick(512), by = g.pick(512), bz = g.pick(512);
        const double e1[3] = {double(g.pick(9) - 4), double(g.pick(9) - 4), double(g.pick(9) - 4)};
        const double e2[3] = {double(g.pick(9) - 4), double(g.pick(9) - 4), double(g.pick(9) - 4)};
        const double w[4][2] = {{0, 0}, {double(g.pick(7)), double(g.pick(7))}, {double(g.pick(7)), -3},
                                {-2, double(g.pick(7))}};
        P3* pts[4] = {&a, &b, &c, &d};
        for (int p = 0; p < 4; ++p)
          for (int k = 0; k < 3; ++k) (*pts[p])[k] = (k == 0 ? bx : k == 1 ? by : bz) + w[p][0] * e1[k] + w[p][1] * e2[k];
        break;
      }
    }
    const int want = exact_orient3d(a, b, c, d);
    zeros += want == 0;
    ASSERT_EQ(rp::sign_of(rp::orient3d(a.data(), b.data(), c.data(), d.data())), want) << "case " << i;
    ASSERT_EQ(rp::sign_of(rp::orient3d(b.data(), a.data(), c.data(), d.data())), -want) << "case " << i;
  }
  EXPECT_GT(zeros, kCases / 8);
}

TEST(RobustPredicates, IncircleMatchesExactSignOnNearCocircularSweep) {
  Gen g(0x5eed0003);
  int zeros = 0;
  for (int i = 0; i < kCases; ++i) {
    const double s = g.scale(), off = g.shift();
    P2 a, b, c, d;
    switch (i % 7) {
      case 5:
      case 6: {  // four of the eight mirror points (+-u, +-v), (+-v, +-u): exactly cocircular about the
                 // origin, with inexact differences; sometimes nudged by one ulp
        const double u = g.wide(), v = g.wide() * (g.pick(3) == 0 ? 1.0 : 1e-3);
        const P2 mirror[8] = {{u, v}, {v, u}, {-u, v}, {-v, u}, {u, -v}, {v, -u}, {-u, -v}, {-v, -u}};
        P2* pts[4] = {&a, &b, &c, &d};
        for (auto* p : pts) *p = mirror[g.pick(8)];
        if (i % 14 == 6) d[g.pick(2)] = nudge(d[g.pick(2)], g.pick(2) ? 1 : -1);
        break;
      }
      case 0:
        a = {g.uni(-s, s) + off, g.uni(-s, s) + off};
        b = {g.uni(-s, s) + off, g.uni(-s, s) + off};
        c = {g.uni(-s, s) + off, g.uni(-s, s) + off};
        d = {g.uni(-s, s) + off, g.uni(-s, s) + off};
        break;
      case 1:
      case 2: {  // rounded points of one circle, d nudged
        const double cx = g.uni(-s, s) + off, cy = g.uni(-s, s) + off, r = s * g.uni(0.01, 1.0);
        auto on = [&](double t) { return P2{cx + r * std::cos(t), cy + r * std::sin(t)}; };
        a = on(g.uni(0, 6.28));
        b = on(g.uni(0, 6.28));
        c = on(g.uni(0, 6.28));
        d = on(g.uni(0, 6.28));
        d = {nudge(d[0], g.ulps()), nudge(d[1], g.ulps())};
        break;
      }
      case 3: {  // exactly cocircular: Pythagorean points of radius 5k around an integer centre
        static constexpr int kPts[12][2] = {{5, 0}, {4, 3}, {3, 4}, {0, 5}, {-3, 4}, {-4, 3},
                                            {-5, 0}, {-4, -3}, {0, -5}, {3, -4}, {4, -3}, {-3, -4}};
        const double k = 1 + g.pick(50), cx = g.pick(2000) - 1000, cy = g.pick(2000) - 1000;
        P2* pts[4] = {&a, &b, &c, &d};
        for (auto* p : pts) {
          const int j = g.pick(12);
          *p = {cx + k * kPts[j][0], cy + k * kPts[j][1]};
        }
        break;
      }
      default: {  // d equal to a corner, or on a tiny triangle's circle far away
        a = {g.uni(-s, s) + off, g.uni(-s, s) + off};
        b = {g.uni(-s, s) + off, g.uni(-s, s) + off};
        c = {g.uni(-s, s) + off, g.uni(-s, s) + off};
        d = (g.pick(2) == 0) ? b : P2{nudge(c[0], g.ulps()), nudge(c[1], g.ulps())};
        break;
      }
    }
    const int want = exact_incircle(a, b, c, d);
    zeros += want == 0;
    ASSERT_EQ(rp::sign_of(rp::incircle(a.data(), b.data(), c.data(), d.data())), want) << "case " << i;
    // Entering the adaptive stages directly with the filter's permanent decides the same sign.
    ASSERT_EQ(rp::sign_of(rp::incircle_adapt(a.data(), b.data(), c.data(), d.data(),
                                             incircle_permanent(a, b, c, d))),
              want)
        << "case " << i;
  }
  EXPECT_GT(zeros, kCases / 10);
}

TEST(RobustPredicates, SmallFixedCases) {
  // Cocircular square, d on a corner, d far outside a tiny triangle.
  EXPECT_EQ(rp::incircle(0, 0, 2, 0, 2, 2, 0, 2), 0.0);
  EXPECT_EQ(rp::incircle(0, 0, 1, 0, 0, 1, 1, 0), 0.0);
  EXPECT_LT(rp::incircle(0, 0, 1e-9, 0, 0, 1e-9, 1e3, 1e3), 0.0);
  EXPECT_GT(rp::incircle(0, 0, 1, 0, 0, 1, 0.25, 0.25), 0.0);
  // Counter-clockwise is positive.
  EXPECT_GT(rp::orient2d(0, 0, 1, 0, 0, 1), 0.0);
  EXPECT_LT(rp::orient2d(0, 0, 0, 1, 1, 0), 0.0);
  EXPECT_EQ(rp::orient2d(0, 0, 1, 1, 2, 2), 0.0);
  // The published orient3d convention: d below the counter-clockwise plane a, b, c is positive.
  const double a[3] = {0, 0, 0}, b[3] = {1, 0, 0}, c[3] = {0, 1, 0}, below[3] = {0, 0, -1}, on[3] = {5, 7, 0};
  EXPECT_GT(rp::orient3d(a, b, c, below), 0.0);
  EXPECT_EQ(rp::orient3d(a, b, c, on), 0.0);
  // A classic near-miss: points that a naive evaluation gets wrong.
  const double q[2] = {12.0, 12.0}, r[2] = {24.0, 24.0};
  for (int i = 0; i < 256; ++i) {
    const double x[2] = {nudge(0.5, i % 16), nudge(0.5, i / 16)};
    const int want = exact_orient2d({x[0], x[1]}, {q[0], q[1]}, {r[0], r[1]});
    EXPECT_EQ(rp::sign_of(rp::orient2d(x, q, r)), want);
  }
}

// An expansion is valid when its components are non-zero (unless it is the single 0),
// nonoverlapping and sorted by increasing magnitude.
void expect_valid_expansion(int len, const double* e) {
  ASSERT_GE(len, 1);
  if (len == 1) return;
  for (int i = 0; i < len; ++i) ASSERT_NE(e[i], 0.0);
  for (int i = 1; i < len; ++i) {
    ASSERT_LT(std::fabs(e[i - 1]), std::fabs(e[i]));
    // Nonoverlapping: the lowest set bit of e[i] lies above the highest set bit of e[i-1].
    int ea, eb;
    std::frexp(e[i - 1], &ea);
    const double mb = std::frexp(e[i], &eb);
    auto mant = static_cast<std::uint64_t>(std::fabs(std::ldexp(mb, 53)));
    const int lowest_b = __builtin_ctzll(mant) + eb - 53;
    ASSERT_GT(lowest_b, ea - 1);
  }
}

mpq_class value_of(int len, const double* e) {
  mpq_class s = 0;
  for (int i = 0; i < len; ++i) s += e[i];
  return s;
}

TEST(RobustPredicates, ExpansionPrimitivesAreExactAndEliminateZeros) {
  Gen g(0x5eed0004);
  for (int i = 0; i < 4000; ++i) {
    // Build two expansions as exact differences of products, the way the predicates do.
    double e[4], f[4];
    double x1, x0, y1, y0;
    const double m = std::ldexp(1.0, g.pick(60) - 30);
    rp::two_product(g.uni(-1, 1) * m, g.uni(-1, 1), x1, x0);
    rp::two_product(g.uni(-1, 1) * m, g.uni(-1, 1), y1, y0);
    rp::two_two_diff(x1, x0, y1, y0, e[3], e[2], e[1], e[0]);
    rp::two_product(g.uni(-1, 1), g.uni(-1, 1) * m, x1, x0);
    rp::two_two_diff(x1, x0, x1, x0, f[3], f[2], f[1], f[0]);  // exactly zero
    if (i % 2 == 0) rp::two_two_sum(x1, x0, y1, y0, f[3], f[2], f[1], f[0]);

    double ez[4];
    int elen = 0;
    for (double v : e)
      if (v != 0.0) ez[elen++] = v;
    if (elen == 0) ez[elen++] = 0.0;

    double h[8];
    const int hlen = rp::fast_expansion_sum_zeroelim(elen, ez, 4, f, h);
    expect_valid_expansion(hlen, h);
    ASSERT_EQ(value_of(hlen, h), value_of(4, e) + value_of(4, f));

    const double b = g.uni(-1e3, 1e3) * (i % 7 == 0 ? 0.0 : 1.0);
    double s[8];
    const int slen = rp::scale_expansion_zeroelim(elen, ez, b, s);
    expect_valid_expansion(slen, s);
    ASSERT_EQ(value_of(slen, s), value_of(4, e) * mpq_class(b));
  }
}

TEST(RobustPredicates, TwoTermPrimitivesAreExact) {
  Gen g(0x5eed0005);
  for (int i = 0; i < 2000; ++i) {
    const double a = g.uni(-1, 1) * std::ldexp(1.0, g.pick(80) - 40);
    const double b = g.uni(-1, 1) * std::ldexp(1.0, g.pick(80) - 40);
    double x, y;
    rp::two_sum(a, b, x, y);
    ASSERT_EQ(mpq_class(x) + y, mpq_class(a) + b);
    rp::two_diff(a, b, x, y);
    ASSERT_EQ(mpq_class(x) + y, mpq_class(a) - b);
    rp::two_product(a, b, x, y);
    ASSERT_EQ(mpq_class(x) + y, mpq_class(a) * b);
    rp::square(a, x, y);
    ASSERT_EQ(mpq_class(x) + y, mpq_class(a) * a);
    double e[4];
    rp::two_one_product(x, y, b, e[3], e[2], e[1], e[0]);
    ASSERT_EQ(value_of(4, e), (mpq_class(a) * a) * b);
  }
  EXPECT_EQ(rp::kSplitter, 134217729.0);
}

}  // namespace
