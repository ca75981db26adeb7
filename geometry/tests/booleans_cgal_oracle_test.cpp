// The boolean drivers against CGAL's exact corefinement (CGAL only as a test oracle): random
// tetrahedra, octahedra and single-precision turned boxes, each pair through difference, union and
// intersection; where CGAL answers, the volumes agree.
#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/corefinement.h>
#include <CGAL/Polygon_mesh_processing/measure.h>
#include <CGAL/Polygon_mesh_processing/stitch_borders.h>
#include <CGAL/Surface_mesh.h>

#include <cmath>
#include <random>

#include "booleans_fixtures.hpp"
#include "kernel/arrangement/boolean.hpp"
#include "korvo/geometry/kernel/budget.hpp"

namespace korvo::geometry::kernel::arrangement {
namespace {

using EK = CGAL::Exact_predicates_exact_constructions_kernel;
using EMesh = CGAL::Surface_mesh<EK::Point_3>;
namespace PMP = CGAL::Polygon_mesh_processing;
using classify::Op;

// Checks the volumes of the boolean drivers against a second, exact computation. Seeded random
// pairs of solids, in three kinds taken in turn, go through boolean_with_conformity, and the same
// soups are turned into CGAL meshes whose corefined volume is the reference. Results that do not
// conform and pairs CGAL declines are skipped, so a final count makes sure enough comparisons were
// really made.
EMesh to_cgal(const Soup& s) {
  EMesh m;
  for (const Triangle3& t : s) {
    EMesh::Vertex_index v[3];
    for (int c = 0; c < 3; ++c) v[c] = m.add_vertex(EK::Point_3(t[c][0], t[c][1], t[c][2]));
    m.add_face(v[0], v[1], v[2]);
  }
  // Each triangle brought three vertices of its own, so nothing is connected until borders at
  // equal points are joined; corefinement needs the connected surface.
  PMP::stitch_borders(m);
  return m;
}

// CGAL's volume of a op b, or NaN when it declines.
double cgal_volume(const Soup& a, const Soup& b, Op op) {
  // Corefinement changes its input meshes, so both are built afresh for each call and not shared
  // between operations.
  EMesh ma = to_cgal(a), mb = to_cgal(b), out;
  bool ok = false;
  switch (op) {
    case Op::Difference: ok = PMP::corefine_and_compute_difference(ma, mb, out); break;
    case Op::Union: ok = PMP::corefine_and_compute_union(ma, mb, out); break;
    case Op::Intersection: ok = PMP::corefine_and_compute_intersection(ma, mb, out); break;
  }
  if (!ok) return NAN;
  return CGAL::to_double(PMP::volume(out));
}

Soup turned_box_f32(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1, 1), ang(0, 6.28);
  Soup b = testing::box({-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5});
  // The small term keeps the division defined if the three draws are all zero.
  const double x = u(rng), y = u(rng), z = u(rng), n = std::sqrt(x * x + y * y + z * z) + 1e-9;
  const double ax = x / n, ay = y / n, az = z / n, a = ang(rng), co = std::cos(a), si = std::sin(a), t = 1 - co;
  const double m[3][3] = {{t * ax * ax + co, t * ax * ay - si * az, t * ax * az + si * ay},
                          {t * ax * ay + si * az, t * ay * ay + co, t * ay * az - si * ax},
                          {t * ax * az - si * ay, t * ay * az + si * ax, t * az * az + co}};
  const Point3 c{u(rng) * 0.5, u(rng) * 0.5, u(rng) * 0.5};
  for (Triangle3& tri : b) {
    for (Point3& p : tri) {
      // The copy holds the unturned corner, since p is overwritten one coordinate at a time.
      const Point3 q = p;
      for (int r = 0; r < 3; ++r) {
        // Copies of one corner go through the same arithmetic and round alike, so the box stays
        // closed even though its faces may no longer be exactly flat.
        p[r] = static_cast<double>(static_cast<float>(c[r] + m[r][0] * q[0] + m[r][1] * q[1] + m[r][2] * q[2]));
      }
    }
  }
  return b;
}

TEST(BooleansCgalOracle, VolumesAgree) {
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> coord(-48, 48);
  const auto pt = [&] { return Point3{coord(rng) / 32.0, coord(rng) / 32.0, coord(rng) / 32.0}; };
  int compared = 0;
  for (int round = 0; round < 24; ++round) {
    Soup a, b;
    switch (round % 3) {
      case 0: a = testing::tetra(pt(), pt(), pt(), pt()); b = testing::tetra(pt(), pt(), pt(), pt()); break;
      case 1: a = testing::octahedron(pt(), 1.0); b = testing::tetra(pt(), pt(), pt(), pt()); break;
      default: a = turned_box_f32(rng); b = turned_box_f32(rng); break;
    }
    if (testing::volume(a) <= mpq_class(1, 1000) || testing::volume(b) <= mpq_class(1, 1000)) continue;
    for (const Op op : {Op::Difference, Op::Union, Op::Intersection}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " op " << static_cast<int>(op));
      incidence_work::op() = 0;
      budget::begin();
      const auto r = boolean::boolean_with_conformity(a, b, op);
      if (!r.conforming) continue;
      EXPECT_TRUE(testing::soup_closed(r.soup));
      const double ours = testing::volume(r.soup).get_d();
      EXPECT_GE(ours, -1e-12);
      const double theirs = cgal_volume(a, b, op);
      if (std::isnan(theirs)) continue;
      // The tolerance is absolute near zero and grows with the volume: 1e-9 for an empty result,
      // 4e-9 for a volume of 3.
      EXPECT_NEAR(ours, theirs, 1e-9 * (1 + std::fabs(theirs)));
      ++compared;
    }
  }
  // At most 24 * 3 = 72 comparisons are possible, and more than 40 must survive the skips.
  EXPECT_GT(compared, 40);
}

}  // namespace
}  // namespace korvo::geometry::kernel::arrangement
