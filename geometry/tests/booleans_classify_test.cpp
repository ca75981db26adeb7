// Parity rays, the inside test, the surface tests and the plane comparison of the classification.
#include <gtest/gtest.h>

#include "booleans_fixtures.hpp"
#include "kernel/arrangement/classify.hpp"
#include "kernel/arrangement/surface.hpp"

namespace korvo::geometry::kernel::arrangement {
namespace {

using testing::box;

TEST(CoincidentPlanes, FortyFiveDegrees) {
  struct Case {
    Point3 a, b;
    bool want;
  };
  const Case cases[] = {
      {{0, 0, 1}, {0, 0, -5}, true},
      {{1, 0, 0}, {0, 1, 0}, false},
      {{1, 1, 0}, {1, 0, 0}, true},
      {{0, 0, 0}, {0, 0, 0}, true},
      {{1e300, 0, 0}, {1e-300, 1e-301, 0}, true},
      {{NAN, 0, 0}, {1, 0, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coincident::coincident_planes(c.a, c.b), c.want) << c.a[0] << "," << c.b[0];
  }
}

TEST(RayParity, HitMissAndTouch) {
  using ray_parity::Crossing;
  const Triangle3 t{{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}};
  struct Case {
    const char* name;
    Point3 p, q;
    Crossing want;
  };
  const Case cases[] = {
      {"through the inside", {0.5, 0.5, -1}, {0.5, 0.5, 1}, Crossing::Hit},
      {"beside it", {3, 3, -1}, {3, 3, 1}, Crossing::Miss},
      {"through an edge", {1, 0, -1}, {1, 0, 1}, Crossing::Touch},
      {"through a corner", {0, 0, -1}, {0, 0, 1}, Crossing::Touch},
      {"starting on it", {0.5, 0.5, 0}, {0.5, 0.5, 1}, Crossing::Touch},
      {"ending on its plane outside", {3, 3, -1}, {3, 3, 0}, Crossing::Miss},
      {"both ends on one side", {0.5, 0.5, 1}, {0.5, 0.5, 2}, Crossing::Miss},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ray_parity::seg_tri(c.p, c.q, t), c.want);
    EXPECT_EQ(ray_parity::exact_seg_hits_tri(c.p, c.q, t), c.want == Crossing::Hit);
  }
}

TEST(BComponents, InsideAndClosed) {
  {
    classify::BComponents none({});
    EXPECT_FALSE(none.inside({0, 0, 0}));
    EXPECT_TRUE(none.all_closed());
    EXPECT_EQ(none.band(), 0x1p-11);
  }
  const std::vector<Soup> comps{box({0, 0, 0}, {1, 1, 1}), Soup{}, box({0.5, 0.5, 0.5}, {2, 2, 2})};
  classify::BComponents set(comps);
  EXPECT_FALSE(set.all_closed());  // the empty component is not strictly closed
  struct Case {
    Point3 p;
    bool in;
  };
  const Case cases[] = {
      {{0.25, 0.25, 0.25}, true},   // first box
      {{1.5, 1.5, 1.5}, true},      // second box
      {{0.75, 0.75, 0.75}, true},   // both
      {{3, 3, 3}, false},           // beyond along the ray
      {{-1, -1, -1}, false},        // before, the ray passes through both
      {{0.1, 0.1, 5}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(set.inside(c.p), c.in) << c.p[0];
  // A ray from a point aimed exactly at a box corner along the first direction touches, and the
  // retry along the next direction still decides.
  const Point3& d = ray_parity::kDirs[0];
  const Point3 corner{1, 1, 1};
  const Point3 p{corner[0] - 0.5 * d[0], corner[1] - 0.5 * d[1], corner[2] - 0.5 * d[2]};
  const std::vector<Soup> one{box({0, 0, 0}, {1, 1, 1})};
  classify::BComponents single(one);
  bool want = p[0] < 1 && p[1] < 1 && p[2] < 1 && p[0] > 0 && p[1] > 0 && p[2] > 0;
  EXPECT_EQ(single.inside(p), want);
  EXPECT_EQ(single.unresolved(), 0u);
}

TEST(Surface, AdjacencyAndOnSurface) {
  // Two triangles of a square, and a third triangle on their diagonal (edge used three times).
  const Soup square{{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}}, {{{0, 0, 0}, {1, 1, 0}, {0, 1, 0}}}};
  auto adj = surface::AdjacentFaces::build(square);
  EXPECT_EQ(adj.neighbour[0][2], 1u);
  EXPECT_EQ(adj.neighbour[1][0], 0u);
  EXPECT_EQ(adj.neighbour[0][0], broadphase::kNone);
  Soup three = square;
  three.push_back({{{0, 0, 0}, {1, 1, 0}, {0, 0, 1}}});
  adj = surface::AdjacentFaces::build(three);
  EXPECT_EQ(adj.neighbour[0][2], broadphase::kNone);

  // A point on the shared diagonal is on the surface of both (closed tests).
  EXPECT_TRUE(surface::on_surface_tri({0.5, 0.5, 0}, square[0]));
  EXPECT_TRUE(surface::on_surface_tri({0.5, 0.5, 0}, square[1]));
  EXPECT_FALSE(surface::on_surface_tri({0.5, 0.5, 1e-30}, square[0]));

  // 45-degree test: perpendicular normals fail, a zero normal passes.
  EXPECT_FALSE(surface::passes_45({1, 0, 0}, {0, 0, 1}));
  EXPECT_TRUE(surface::passes_45({0, 0, 0}, {0, 0, 1}));
}

TEST(Surface, SharedPatchStraddlesADiagonal) {
  // A piece straddling the diagonal of a square made of two triangles, in the same plane.
  const Soup square{{{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}}}, {{{0, 0, 0}, {2, 2, 0}, {0, 2, 0}}}};
  const Soup concave{{{{0, 0, 0}, {2, 0, 0}, {0.5, 0.5, 0}}}, {{{0, 0, 0}, {0.5, 0.5, 0}, {0, 2, 0}}}};
  surface::Piece piece;
  piece.tri = {{{0.875, 0.5, 0}, {1.5, 1.25, 0}, {0.75, 1.25, 0}}};
  for (int k = 0; k < 3; ++k) piece.verts[k] = ImplicitPoint::make_explicit(piece.tri[k]);
  for (int k = 0; k < 3; ++k) piece.m[k] = (piece.tri[0][k] + piece.tri[1][k] + piece.tri[2][k]) / 3;
  piece.n = surface::tri_normal(piece.tri);
  const surface::Scale e{2, 2, 1};
  surface::AdjacencyCell adj;
  // The centroid lies in the first triangle; the piece crosses into the second.
  const auto found = surface::near_shared_patch(piece, square, 0, e, adj);
  ASSERT_TRUE(found);
  EXPECT_GT(surface::dot3(*found, piece.n), 0.0);
  // Parallel plane outside every band: rejected.
  surface::Piece lifted = piece;
  for (auto& c : lifted.tri) c[2] = 0.5;
  for (int k = 0; k < 3; ++k) lifted.verts[k] = ImplicitPoint::make_explicit(lifted.tri[k]);
  lifted.m[2] = 0.5;
  surface::AdjacencyCell adj2;
  EXPECT_FALSE(surface::near_shared_patch(lifted, square, 0, e, adj2));
  surface::AdjacencyCell adj3;
  EXPECT_FALSE(surface::near_shared_patch(piece, concave, 0, e, adj3));
}

}  // namespace
}  // namespace korvo::geometry::kernel::arrangement
