// The grid closure audit and the needle test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "csg/consolidate/needle.hpp"
#include "exact_topology/exact_topology.hpp"
#include "exact_topology/kernel_grid.hpp"
#include "kernel/wide_int.hpp"
#include "mesh_test_util.hpp"

namespace {

using namespace korvo::geometry;
using exact_topology::kernel_grid::analyze;
using exact_topology::kernel_grid::GridDefect;
using korvo::geometry::test::make_mesh;
using korvo::geometry::test::tetrahedron;
using korvo::geometry::test::unit_cube;

TEST(KernelGrid, UnitCubeVolumeAndBounds) {
  const auto r = analyze(unit_cube(), true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(kernel::to_decimal(r->six_volume), std::to_string(6LL * 65536 * 65536 * 65536));
  EXPECT_EQ(r->min, (std::array<std::int64_t, 3>{0, 0, 0}));
  EXPECT_EQ(r->max, (std::array<std::int64_t, 3>{65536, 65536, 65536}));

  const auto plain = analyze(unit_cube(), false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->six_volume.is_zero());
  EXPECT_EQ(plain->min[0], std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(plain->max[2], std::numeric_limits<std::int64_t>::min());

  // Reversed faces stay closed; the volume changes sign.
  Mesh reversed = unit_cube();
  test::reverse_all(reversed);
  const auto rr = analyze(reversed, true);
  ASSERT_TRUE(rr.has_value());
  EXPECT_EQ(rr->six_volume, r->six_volume.negated());

  // Far from the origin the volume stays exact: a cube of side 2^-2 at 2^20.
  const auto far = analyze(unit_cube(0.25F, {1048576.0F, -1048576.0F, 1048576.0F}), true);
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(kernel::to_decimal(far->six_volume), std::to_string(6LL * 16384 * 16384 * 16384));
}

TEST(KernelGrid, Defects) {
  Mesh open = tetrahedron();
  open.indices.resize(9);
  Mesh flipped_one = tetrahedron();
  std::swap(flipped_one.indices[1], flipped_one.indices[2]);
  Mesh bad_index = tetrahedron();
  bad_index.indices[0] = 4;
  Mesh stray = tetrahedron();
  stray.positions.push_back(0);
  Mesh short_indices = tetrahedron();
  short_indices.indices.pop_back();
  Mesh nan = tetrahedron();
  nan.positions[3] = NAN;
  Mesh huge = tetrahedron();  // 2^47 snaps to 2^63, outside the grid
  huge.positions[3] = 140737488355328.0F;
  Mesh crack = tetrahedron();  // a corner 1e-7 away snaps onto the same grid point: a flat face
  crack.positions[3] = 1e-7F;
  crack.positions[4] = 0;
  Mesh flat_closed = make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 1});
  Mesh zero_edge = tetrahedron();
  zero_edge.positions[3] = 0;  // corner 1 onto corner 0
  // The degenerate second triangle is met before the open edges of the first can be.
  Mesh degenerate_late = make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 2, 2}}, {0, 1, 2, 3, 3, 3});

  struct Case {
    const char* name;
    const Mesh& mesh;
    bool with_volume;
    GridDefect defect;
  };
  const Mesh empty;
  const Case cases[] = {
      {"no indices", empty, true, GridDefect::NoIndices},
      {"index count", short_indices, false, GridDefect::Malformed},
      {"stray position value", stray, false, GridDefect::Malformed},
      {"index equal to the vertex count", bad_index, false, GridDefect::Malformed},
      {"NaN corner", nan, false, GridDefect::Malformed},
      {"coordinate 2^47", huge, false, GridDefect::Malformed},
      {"corner snapped onto another", crack, false, GridDefect::Degenerate},
      {"zero-length edge", zero_edge, false, GridDefect::Degenerate},
      {"degenerate before open", degenerate_late, false, GridDefect::Degenerate},
      {"one face flipped", flipped_one, false, GridDefect::RepeatedDirection},
      {"open", open, false, GridDefect::UnpairedEdge},
      {"flat closed with volume", flat_closed, true, GridDefect::ZeroVolume},
  };
  for (const auto& c : cases) {
    const auto r = analyze(c.mesh, c.with_volume);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.defect) << c.name << ": " << exact_topology::kernel_grid::to_string(r.error());
  }
  EXPECT_TRUE(analyze(flat_closed, false).has_value());
}

// Both audits identify corners by where they are, not by their vertex index: a triangle soup is
// as closed as its welded mesh, corners that snap onto one grid point are one corner for the grid
// audit (but not for the exact one), and vertices no triangle uses are never read.
TEST(KernelGrid, CornersByPositionNotByIndex) {
  const auto soup = [](const Mesh& m) {
    Mesh out;
    for (const std::uint32_t i : m.indices) {
      out.positions.insert(out.positions.end(), m.positions.begin() + 3 * i, m.positions.begin() + 3 * i + 3);
      out.indices.push_back(static_cast<std::uint32_t>(out.indices.size()));
    }
    return out;
  };
  const Mesh cube_soup = soup(unit_cube());
  Mesh nudged = cube_soup;  // one copy of the corner (1, 1, 1) moved by less than half a grid step
  for (std::size_t i = 0; i + 2 < nudged.positions.size(); i += 3) {
    if (nudged.positions[i] == 1 && nudged.positions[i + 1] == 1 && nudged.positions[i + 2] == 1) {
      nudged.positions[i] = 1.000001F;
      break;
    }
  }
  Mesh signed_zero = cube_soup;  // one copy of the origin written as -0
  signed_zero.positions[0] = -0.0F;
  Mesh unused_nan = unit_cube();
  unused_nan.positions.insert(unused_nan.positions.end(), {NAN, INFINITY, 1e30F});
  Mesh split_edge = cube_soup;  // two copies of one corner apart by a grid step: open
  split_edge.positions[0] = 1.0F / 65536.0F;

  struct Case {
    const char* name;
    const Mesh& mesh;
    bool grid_closed;
    bool strict_closed;
  };
  const Case cases[] = {
      {"soup", cube_soup, true, true},
      {"corner nudged within a grid step", nudged, true, false},
      {"-0 beside +0", signed_zero, true, true},
      {"unused non-finite vertex", unused_nan, true, true},
      {"corner copies a grid step apart", split_edge, false, false},
  };
  const std::string cube_volume = std::to_string(6LL * 65536 * 65536 * 65536);
  for (const Case& c : cases) {
    const auto r = analyze(c.mesh, true);
    EXPECT_EQ(r.has_value(), c.grid_closed) << c.name;
    if (r && c.grid_closed) {
      EXPECT_EQ(kernel::to_decimal(r->six_volume), cube_volume) << c.name;
      EXPECT_EQ(r->max, (std::array<std::int64_t, 3>{65536, 65536, 65536})) << c.name;
    }
    EXPECT_EQ(exact_topology::strict_closed_mesh(c.mesh), c.strict_closed) << c.name;
  }
}

TEST(KernelGrid, GridRangeEdges) {
  std::int64_t g = 0;
  EXPECT_TRUE(exact_topology::kernel_grid::snap(-140737488355328.0F, g));  // -2^47 is -2^63 exactly
  EXPECT_EQ(g, std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(exact_topology::kernel_grid::snap(140737488355328.0F, g));
  EXPECT_FALSE(exact_topology::kernel_grid::snap(INFINITY, g));
  // Halves round away from zero.
  EXPECT_TRUE(exact_topology::kernel_grid::snap(-1.5F / 65536.0F, g));
  EXPECT_EQ(g, -2);
  EXPECT_TRUE(exact_topology::kernel_grid::snap(2.5F / 65536.0F, g));
  EXPECT_EQ(g, 3);

  // A tetrahedron spanning the whole grid: the volume needs far more than 128 bits.
  const float lo = -140737488355328.0F, hi = 140737480000000.0F;
  Mesh wide = make_mesh({{lo, lo, lo}, {hi, lo, lo}, {lo, hi, lo}, {lo, lo, hi}},
                        {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3});
  const auto r = analyze(wide, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->six_volume.sign(), 1);
  EXPECT_FALSE(r->six_volume.fits_i128());
}

TEST(KernelGrid, DecimalText) {
  using kernel::Int256;
  EXPECT_EQ(kernel::to_decimal(Int256{}), "0");
  EXPECT_EQ(kernel::to_decimal(Int256::from_i64(-42)), "-42");
  EXPECT_EQ(kernel::to_decimal(Int256::from_i128(static_cast<__int128>(10'000'000'000'000'000'000ULL))),
            "10000000000000000000");
  // -2^255, the most negative value.
  Int256 most_negative;
  most_negative.limbs[3] = std::uint64_t{1} << 63;
  EXPECT_EQ(kernel::to_decimal(most_negative),
            "-57896044618658097711785492504343953926634992332820282019728792003956564819968");
  EXPECT_FALSE(kernel::checked_add(most_negative, Int256::from_i64(-1)).has_value());
  EXPECT_EQ(kernel::mul_i64(Int256::from_i128(__int128{1} << 100), -8).value(),
            Int256::from_i128(-(__int128{1} << 103)));
}

TEST(Needle, Cases) {
  using P = std::array<double, 3>;
  struct Case {
    const char* name;
    P a, b, c;
    bool needle;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double below = std::nextafter(std::ldexp(1.0, -13), 0.0);
  const Case cases[] = {
      {"healthy", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, false},
      {"two equal corners", {0, 0, 0}, {1, 0, 0}, {0, 0, 0}, true},
      {"all corners equal", {3, 3, 3}, {3, 3, 3}, {3, 3, 3}, true},
      {"shortest exactly 2^-13 of a unit longest", {0, 0, 0}, {1, 0, 0}, {1, std::ldexp(1.0, -13), 0}, false},
      {"shortest just below 2^-13", {0, 0, 0}, {1, 0, 0}, {1, below, 0}, true},
      // Longest 1.9 keeps exponent 0: the same threshold.
      {"longest 1.9, shortest 1.5 * 2^-13", {0, 0, 0}, {1.9, 0, 0}, {1.9, 1.5 * std::ldexp(1.0, -13), 0}, false},
      {"the same shape at 2^40", {0, 0, 0}, {std::ldexp(1.9, 40), 0, 0}, {std::ldexp(1.9, 40), std::ldexp(1.5, 27), 0}, false},
      {"below the threshold at 2^40", {0, 0, 0}, {std::ldexp(1.9, 40), 0, 0}, {std::ldexp(1.9, 40), std::ldexp(1.9, 26), 0}, true},
      {"infinite corner", {0, 0, 0}, {inf, 0, 0}, {0, 1, 0}, true},
      {"NaN corner", {0, 0, 0}, {1, 0, 0}, {0, NAN, 0}, true},
      {"tiny but well shaped", {0, 0, 0}, {1e-150, 0, 0}, {0, 1e-150, 0}, false},
      {"edges whose squares underflow", {0, 0, 0}, {5e-324, 0, 0}, {0, 5e-324, 0}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(csg::consolidate::tri_is_needle(c.a, c.b, c.c), c.needle) << c.name;
}

}  // namespace
