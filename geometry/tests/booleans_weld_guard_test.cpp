// The plane weld: host face selection, source axes, exact incidences and the guard, transversal
// rejection, and the promotion that puts them together.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "booleans_fixtures.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "korvo/geometry/robust_predicates.hpp"
#include "kernel/plane_weld/incidence.hpp"
#include "kernel/plane_weld/promotion.hpp"
#include "kernel/plane_weld/selection.hpp"
#include "kernel/plane_weld/transversal.hpp"

namespace korvo::geometry::kernel::plane_weld {
namespace {

using testing::box;

bool same_bits(const Soup& a, const Soup& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Triangle3)) == 0;
}

TEST(PlaneWeldSelection, FacesAndSelection) {
  const Extents e{4, 4, 4};
  EXPECT_FALSE(selection::Face::make({{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}}, e));
  EXPECT_FALSE(selection::Face::make({{{0, 0, 0}, {NAN, 0, 0}, {0, 1, 0}}}, e));
  const auto f = selection::Face::make({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, e);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->band_sq, 0x1p-26);  // the floor: a band of 2^-13

  // Two coincident faces at the same distance: the earlier wins; a point on a plane is not eligible.
  const Soup host{{{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}}, {{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}},
                  {{{0, 0, 1}, {2, 0, 1}, {0, 2, 1}}}};
  const VertexSet verts = near_band::exact_vertex_set(host);
  const selection::FaceIndex index(host, e);
  const auto s = selection::select({0.5, 0.5, 0x1p-15}, index, e, verts);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->face, 0u);
  EXPECT_EQ(s->plane_value, 4 * 0x1p-15);
  EXPECT_FALSE(selection::select({0.5, 0.5, 0}, index, e, verts));  // on planes 0 and 1, far from 2
  EXPECT_FALSE(selection::select({0.5, 0.5, 0.5}, index, e, verts));  // beyond every band
  const auto near_top = selection::select({0.5, 0.5, 1 - 0x1p-16}, index, e, verts);
  ASSERT_TRUE(near_top);
  EXPECT_EQ(near_top->face, 2u);
}

TEST(PlaneWeldSelection, SourceAxesKeepAxisAlignedFacesLevel) {
  // A cutter face level in z; the host face is a slope that is parallel to the x axis, so x may go
  // back to its source value while y and z follow the slope.
  const Soup cutter = box({0, 0, 0}, {1, 1, 1});
  const SourceAxes axes = SourceAxes::make(cutter);
  EXPECT_EQ(axes.flags({0, 0, 0}), 7);
  const Extents e{2, 2, 2};
  const auto face = selection::Face::make({{{-2, 0, 0}, {2, 0, 0}, {2, 1, 1}}}, e);
  ASSERT_TRUE(face);
  const VertexSet none;
  const auto c = axes.candidate({1, 1, 1}, {1.25, 1, 1}, *face, none);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (Point3{1, 1, 1}));
  // Nothing to put back: none.
  EXPECT_FALSE(axes.candidate({1, 1, 1}, {1, 0.75, 0.75}, *face, none));

  // A level triangle that is a needle once rounded to single precision gives no flags.
  const Soup needle{{{{0, 0, 0}, {1000, 0, 0}, {1000, 1e-9, 0}}}};
  EXPECT_EQ(SourceAxes::make(needle).flags({0, 0, 0}), 0);
}

TEST(PlaneWeldIncidence, ExactFaceIncidences) {
  const Soup host{{{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}}, {{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}},
                  {{{4, 0, 0}, {8, 0, 0}, {4, 4, 0}}}};
  const Soup cutter{{{{1, 1, 0}, {2, 1, 0}, {1, 2, 0}}},    // over the first two: records host 0 only
                    {{{4, 0, 0}, {4, -1, 0}, {5, -1, 0}}}};  // touches host 2 at a corner only
  const auto inc = ExactFaceIncidences::make(cutter, host);
  ASSERT_TRUE(inc.of({1, 1, 0}));
  EXPECT_EQ(*inc.of({1, 1, 0}), std::vector<std::uint32_t>{0});
  EXPECT_FALSE(inc.of({4, -1, 0}));
  EXPECT_TRUE(inc.admits({4, -1, 0}, {9, 9, 9}, host));
  EXPECT_TRUE(inc.admits({1, 1, 0}, {1.5, 1.5, 0}, host));
  EXPECT_FALSE(inc.admits({1, 1, 0}, {1, 1, 0x1p-16}, host));
}

TEST(PlaneWeldIncidence, EdgeIndexClosure) {
  struct Case {
    const char* name;
    Soup soup;
    bool closed;
  };
  Soup three = box({0, 0, 0}, {1, 1, 1});
  three.push_back(three[0]);
  Soup strip = box({0, 0, 0}, {1, 1, 1});
  strip.resize(4);
  Soup flat = box({0, 0, 0}, {1, 1, 1});
  flat.push_back({{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}});
  const Case cases[] = {
      {"box", box({0, 0, 0}, {1, 1, 1}), true},
      {"an edge used three times", three, false},
      {"open strip", strip, false},
      {"collapsed triangle", flat, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto edges = Edges::make(c.soup);
    ASSERT_TRUE(edges);
    EXPECT_EQ(edges->closed(), c.closed);
  }
  // Arrises: a box edge is one; the diagonal of a face is not.
  const auto edges = Edges::make(box({0, 0, 0}, {1, 1, 1}));
  ASSERT_TRUE(edges);
  EXPECT_TRUE(is_arris(*edges->find({0, 0, 0}, {1, 0, 0})));
  EXPECT_FALSE(is_arris(*edges->find({0, 0, 0}, {1, 1, 0})));
  EXPECT_TRUE(on_segment({0, 0, 0}, {2, 2, 2}, {1, 1, 1}));
  EXPECT_FALSE(on_segment({0, 0, 0}, {2, 2, 2}, {3, 3, 3}));
  EXPECT_FALSE(on_segment({0, 0, 0}, {2, 2, 2}, {1, 1, 1.5}));

  // The index stops when the incidence budget runs out.
  const budget::Counters saved = budget::save_counters();
  incidence_work::limit() = 10;
  incidence_work::op() = 0;
  EXPECT_FALSE(Edges::make(box({0, 0, 0}, {1, 1, 1})));
  budget::load_counters(saved);
}

TEST(PlaneWeldIncidence, GuardFloodsOverTheHost) {
  const Extents e{4, 4, 4};
  const Soup host = box({0, 0, 0}, {2, 2, 2});
  const auto faces = selection::faces_of(host, e);
  Guard guard(faces, host);
  // The two triangles of one face are joined; a face on the far side, outside every band, is not
  // reached through in-band faces.
  EXPECT_EQ(guard.separate(0, {1}), 0);
  EXPECT_EQ(guard.separate(0, {4}), 0);  // a side face at the bottom's edge: joined, though out of band
  EXPECT_EQ(guard.separate(0, {2}), 1);  // the top face is reached through no in-band face
  EXPECT_EQ(guard.closed_edge_incidence(), 1);
}

TEST(PlaneWeldTransversal, ContactsAndEscapes) {
  using transversal::ExactPoint;
  const auto q = [](double x, double y, double z) {
    return ExactPoint{*rational::from_f64(x), *rational::from_f64(y), *rational::from_f64(z)};
  };
  const transversal::ExactTri t{q(0, 0, -1), q(2, 0, 1), q(0, 2, 1)};
  const auto c = transversal::contact(t, 2, *rational::from_f64(0));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 2u);
  EXPECT_FALSE(transversal::contact({q(0, 0, 0), q(1, 0, 0), q(0, 1, 0)}, 2, *rational::from_f64(0)));  // in the plane
  const auto body = transversal::Body::make({1, 1, 1});
  ASSERT_TRUE(body);
  // A shift of 2^-14 stays within the floor of 2^-13; 2^-12 escapes.
  const std::vector<ExactPoint> seg{q(0, 0, 0), q(1, 0, 0)};
  EXPECT_FALSE(transversal::endpoint_escapes(q(0.5, 0x1p-14, 0), seg, *body));
  EXPECT_TRUE(transversal::endpoint_escapes(q(0.5, 0x1p-12, 0), seg, *body));
  EXPECT_TRUE(transversal::endpoint_escapes(q(-0x1p-12, 0, 0), seg, *body));  // beyond the end
  // Lifted proposals are never rejected here.
  WeldProposal w;
  w.lift_face = 0;
  const Soup cutter{{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}};
  const auto faces = selection::faces_of(cutter, {1, 1, 1});
  EXPECT_EQ(transversal::rejected_keys(cutter, std::vector<WeldProposal>{w}, {1, 1, 1}, faces).size(), 0u);
}

TEST(PlaneWeldPromotion, Cases) {
  const Soup host = box({0, 0, 0}, {4, 4, 1});
  struct Case {
    const char* name;
    Soup cutter;
    std::size_t moved;
    double bottom;  // the cutter's lowest z afterwards
  };
  const Case cases[] = {
      {"sliver gap above the top face", box({1, 1, 1 + 0x1p-15}, {2, 2, 3}), 4 * 3, 1.0},
      {"sliver overlap below the top face", box({1, 1, 1 - 0x1p-15}, {2, 2, 3}), 4 * 3, 1.0},
      {"beyond every band", box({1, 1, 1.5}, {2, 2, 3}), 0, 1.5},
      {"already in contact", box({1, 1, 1}, {2, 2, 3}), 0, 1.0},
  };
  for (const Case& c : cases) {
    for (const bool subtract : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (subtract ? " subtract" : " mutual"));
      Soup cutter = c.cutter;
      const std::size_t moved = subtract ? promotion::promote_subtract_cutter_onto_host_faces(cutter, host)
                                         : promotion::promote_cutter_verts_onto_host_faces(cutter, host);
      // Each bottom corner is used by several triangles; the count counts corners.
      if (c.moved == 0) {
        EXPECT_EQ(moved, 0u);
        EXPECT_TRUE(same_bits(cutter, c.cutter));
      } else {
        EXPECT_GT(moved, 0u);
      }
      double lo = 1e300;
      for (const auto& t : cutter) {
        for (const auto& p : t) lo = std::min(lo, p[2]);
      }
      EXPECT_EQ(lo, c.bottom);
    }
  }
  // A corner exactly on a host vertex never moves.
  Soup on_vertex{{{{4, 4, 1}, {5, 4, 1 + 0x1p-15}, {4, 5, 1 + 0x1p-15}}}};
  promotion::promote_cutter_verts_onto_host_faces(on_vertex, host);
  EXPECT_EQ(on_vertex[0][0], (Point3{4, 4, 1}));
  // Empty operands change nothing.
  Soup empty;
  EXPECT_EQ(promotion::promote_cutter_verts_onto_host_faces(empty, host), 0u);
  Soup cutter = box({1, 1, 1 + 0x1p-15}, {2, 2, 3});
  EXPECT_EQ(promotion::promote_cutter_verts_onto_host_faces(cutter, {}), 0u);
}

TEST(PlaneWeldPromotion, MutualPasses) {
  std::vector<Soup> one{box({0, 0, 0}, {1, 1, 1})};
  const Soup before = one[0];
  promotion::promote_operands_mutually(one);
  EXPECT_TRUE(same_bits(one[0], before));
  std::vector<Soup> ops{box({0, 0, 0}, {1, 1, 1}), box({1 + 0x1p-15, 0, 0}, {2, 1, 1}), box({5, 5, 5}, {6, 6, 6})};
  const Soup far = ops[2];
  promotion::promote_operands_mutually(ops);
  double lo = 1e300;
  for (const auto& t : ops[1]) {
    for (const auto& p : t) lo = std::min(lo, p[0]);
  }
  double hi = -1e300;
  for (const auto& t : ops[0]) {
    for (const auto& p : t) hi = std::max(hi, p[0]);
  }
  EXPECT_EQ(lo, hi);  // the two faces now share one plane
  EXPECT_TRUE(same_bits(ops[2], far));
}

TEST(PlaneWeldPromotion, AbandonedWhenTheIncidenceBudgetTrips) {
  const Soup host = box({0, 0, 0}, {4, 4, 1});
  Soup cutter = box({1, 1, 1 + 0x1p-15}, {2, 2, 3});
  const Soup before = cutter;
  const budget::Counters saved = budget::save_counters();
  incidence_work::limit() = 20;
  incidence_work::op() = 0;
  EXPECT_EQ(promotion::promote_subtract_cutter_onto_host_faces(cutter, host), 0u);
  EXPECT_TRUE(same_bits(cutter, before));
  budget::load_counters(saved);
}

}  // namespace
}  // namespace korvo::geometry::kernel::plane_weld
