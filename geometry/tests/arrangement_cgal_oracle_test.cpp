// The arrangement's cut vertices against CGAL's corefinement (exact constructions) of the same
// pair: the vertices of each operand's pieces must be the vertices CGAL's refinement gives it.
// CGAL is a test oracle only.
#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/corefinement.h>
#include <CGAL/Surface_mesh.h>
#include <gtest/gtest.h>

#include <map>
#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "arrangement_fixtures.hpp"
#include "kernel/arrangement/binary.hpp"
#include "korvo/geometry/kernel/budget.hpp"

namespace korvo::geometry::kernel {
namespace {

using K = CGAL::Exact_predicates_exact_constructions_kernel;
using CMesh = CGAL::Surface_mesh<K::Point_3>;

CMesh to_cgal(const Soup& s) {
  CMesh m;
  std::map<Point3, CMesh::Vertex_index> ids;
  auto v = [&](const Point3& p) {
    auto [it, fresh] = ids.emplace(p, CMesh::Vertex_index());
    if (fresh) it->second = m.add_vertex(K::Point_3(p[0], p[1], p[2]));
    return it->second;
  };
  for (const Triangle3& t : s) m.add_face(v(t[0]), v(t[1]), v(t[2]));
  return m;
}

using Key = std::array<double, 3>;

std::set<Key> cgal_vertices(const CMesh& m) {
  std::set<Key> out;
  for (const auto v : m.vertices()) {
    const K::Point_3& p = m.point(v);
    out.insert({CGAL::to_double(p.x()), CGAL::to_double(p.y()), CGAL::to_double(p.z())});
  }
  return out;
}

std::set<Key> our_vertices(const std::vector<VidTri>& tris, const std::vector<ImplicitPoint>& pts) {
  std::set<Key> out;
  for (const VidTri& t : tris) {
    for (const std::uint32_t v : t) {
      const auto r = rational::point_of(pts[v]);
      out.insert({rational::to_f64((*r)[0]), rational::to_f64((*r)[1]), rational::to_f64((*r)[2])});
    }
  }
  return out;
}

// The same points up to the rounding of CGAL's conversion to doubles (which is not always to the
// nearest double): every point of each set has one of the other within 1e-9.
void expect_same(const std::set<Key>& ours, const std::set<Key>& theirs, int round) {
  EXPECT_EQ(ours.size(), theirs.size()) << "round " << round;
  auto near = [](const Key& p, const std::set<Key>& in) {
    return std::any_of(in.begin(), in.end(), [&](const Key& q) {
      return std::fabs(p[0] - q[0]) <= 1e-9 && std::fabs(p[1] - q[1]) <= 1e-9 && std::fabs(p[2] - q[2]) <= 1e-9;
    });
  };
  for (const Key& k : ours) {
    if (!near(k, theirs)) ADD_FAILURE() << "round " << round << " only ours: " << k[0] << ' ' << k[1] << ' ' << k[2];
  }
  for (const Key& k : theirs) {
    if (!near(k, ours)) ADD_FAILURE() << "round " << round << " only CGAL's: " << k[0] << ' ' << k[1] << ' ' << k[2];
  }
}

TEST(CgalOracle, CutVerticesMatchCorefinement) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> g(0, 16);
  auto q = [&] { return g(rng) / 8.0; };
  int compared = 0;
  for (int round = 0; round < 40; ++round) {
    Soup a, b;
    for (Soup* s : {&a, &b}) {
      for (;;) {
        const Point3 p0{q(), q(), q()}, p1{q(), q(), q()}, p2{q(), q(), q()}, p3{q(), q(), q()};
        const Point3 u{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]}, v{p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]},
            w{p3[0] - p0[0], p3[1] - p0[1], p3[2] - p0[2]};
        if (testing::det3(u, v, w) != 0) {
          *s = round % 2 ? testing::tetra(p0, p1, p2, p3) : testing::box({std::min(p0[0], p1[0]), std::min(p0[1], p1[1]), std::min(p0[2], p1[2])},
                                                                          {std::max(p0[0], p1[0]) + 0.125, std::max(p0[1], p1[1]) + 0.125, std::max(p0[2], p1[2]) + 0.125});
          break;
        }
      }
    }
    incidence_work::op() = 0;
    budget::begin();
    const auto r = arrangement::binary::arrange(a, b);
    ASSERT_EQ(r.failures, 0u);
    if (r.stats.coplanar_pairs != 0) continue;  // CGAL's treatment of shared faces differs in what it keeps
    CMesh ca = to_cgal(a), cb = to_cgal(b);
    CGAL::Polygon_mesh_processing::corefine(ca, cb);
    expect_same(our_vertices(r.host_pieces, r.vertices), cgal_vertices(ca), round);
    expect_same(our_vertices(r.cutter_pieces, r.vertices), cgal_vertices(cb), round);
    ++compared;
  }
  EXPECT_GT(compared, 5);
}

}  // namespace
}  // namespace korvo::geometry::kernel
