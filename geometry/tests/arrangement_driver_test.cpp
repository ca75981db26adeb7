// Mixed segments and the arrangement drivers, with property checks on small solids.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "arrangement_fixtures.hpp"
#include "kernel/arrangement/binary.hpp"
#include "kernel/arrangement/mixed.hpp"
#include "kernel/arrangement/mod.hpp"
#include "kernel/coplanar.hpp"
#include "kernel/mesh_bridge.hpp"
#include "kernel/predicates.hpp"
#include "kernel/retriangulate/projection_axis.hpp"
#include "korvo/geometry/kernel/budget.hpp"

namespace korvo::geometry::kernel {
namespace {

using arrangement::RawSeg;
using testing::box;

// Tests the arrangement from the inside out: splitting segments that cross on one host triangle,
// building the constraints of several hosts, then arranging whole solids in pairs or in groups.
// Hand-made cases have counts that can be worked out on paper, and random solids are held to
// properties instead, such as balanced edges, unchanged volume and shared vertices. Checks on
// geometry are exact, so none of them needs a tolerance. The drivers draw on the calling thread's
// budget, which is why begin_op comes before the work: with a spent budget they stop early and
// return partial results.
ImplicitPoint ex(double x, double y, double z = 0) { return ImplicitPoint::make_explicit(x, y, z); }

// A right triangle in the plane z = 0 with legs of 8, roomy enough to hold the small segments used
// below.
const Triangle3 kHost{{{0, 0, 0}, {8, 0, 0}, {0, 8, 0}}};
// A cut segment on the host along y = c, carried by the plane y = c; and along x = c.
RawSeg along_y(double c, double x0, double x1) { return {ex(x0, c), ex(x1, c), {{{0, c, -1}, {1, c, 1}, {0, c, 1}}}}; }
// The support triangle stands upright on the host, so the two planes meet in exactly the line that
// carries the segment.
RawSeg along_x(double c, double y0, double y1) { return {ex(c, y0), ex(c, y1), {{{c, 0, -1}, {c, 0, 1}, {c, 1, 1}}}}; }

// Runs f with a fresh operation begun on this thread.
void begin_op() {
  // Cleared by hand next to begin(), so that incidence work from earlier tests on this thread
  // cannot trip the new operation.
  incidence_work::op() = 0;
  budget::begin();
}

TEST(Mixed, SplitCrossings) {
  struct Case {
    const char* name;
    std::vector<RawSeg> segs;
    std::size_t pieces;
  };
  const RawSeg diag{ex(1, 1), ex(3, 3), {{{0, 0, -1}, {1, 1, -1}, {0, 0, 1}}}};
  // Only a crossing inside both segments splits them. In the T junction one segment merely starts
  // on the other, so both stay whole, as does a collinear overlap. Three segments through (2, 2)
  // give two pieces each, 6 in all. In the comb the long one is cut at x = 1 to 5 into six, and
  // the five short ones give ten more. A segment of no length vanishes.
  const Case cases[] = {
      {"crossing inside both", {along_y(1, 1, 5), along_x(2, 0.5, 3)}, 4},
      {"shared endpoint", {along_y(1, 1, 5), along_x(1, 1, 3)}, 2},
      {"T junction", {along_y(1, 1, 5), along_x(2, 1, 3)}, 2},
      {"collinear overlap", {along_y(1, 1, 5), along_y(1, 3, 6)}, 2},
      {"three through one point", {along_y(2, 1, 3), along_x(2, 1, 3), diag}, 6},
      {"equal endpoints", {along_y(1, 2, 2)}, 0},
      {"reversed direction", {along_y(1, 5, 1)}, 1},
      // One segment crossed by five, listed before and after it: six pieces and two for each other.
      {"comb", {along_x(1, 0.5, 3), along_x(2, 0.5, 3), along_y(1, 0.5, 7), along_x(3, 0.5, 3), along_x(4, 0.5, 3),
                along_x(5, 0.5, 3)}, 16},
  };
  for (const Case& c : cases) {
    begin_op();
    const auto out = arrangement::split_crossings(kHost, 2, c.segs);
    EXPECT_EQ(out.size(), c.pieces) << c.name;
    // Pieces run strictly from the lower end to the higher, whichever way the input ran, and none
    // has zero length.
    for (const auto& s : out) EXPECT_EQ(arrangement::mixed::order(s.a, s.b), Sign::Negative) << c.name;
    // Each segment's pieces follow one another from its first end to its last, in its own plane.
    for (std::size_t i = 0, at = 0; i < c.segs.size(); ++i) {
      const RawSeg& seg = c.segs[i];
      // The input may run backwards, so its ends are put in the same order as the pieces before
      // comparing.
      const bool back = arrangement::mixed::order(seg.p, seg.q) == Sign::Positive;
      const ImplicitPoint& lo = back ? seg.q : seg.p;
      const ImplicitPoint& hi = back ? seg.p : seg.q;
      // A segment of no length left no pieces, so the cursor must stay where it is.
      if (arrangement::mixed::order(lo, hi) == Sign::Zero) continue;
      ASSERT_LT(at, out.size()) << c.name;
      EXPECT_EQ(arrangement::mixed::order(out[at].a, lo), Sign::Zero) << c.name << " segment " << i;
      // The cursor moves along until a piece ends at hi. The support check stops it from running
      // into the next segment's pieces, and the size check keeps out[at + 1] in range.
      for (; at + 1 < out.size() && out[at].support == seg.support &&
             arrangement::mixed::order(out[at].b, hi) != Sign::Zero;
           ++at) {
        EXPECT_EQ(arrangement::mixed::order(out[at].b, out[at + 1].a), Sign::Zero) << c.name << " segment " << i;
      }
      EXPECT_EQ(arrangement::mixed::order(out[at].b, hi), Sign::Zero) << c.name << " segment " << i;
      ++at;
    }
  }
}

TEST(Mixed, BuildAndPropagate) {
  begin_op();
  // The corners of the second host lie on one line, so it has no plane to work in, although it is
  // given a cut segment below.
  const std::vector<Triangle3> hosts{kHost, {{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}}};
  std::vector<std::vector<RawSeg>> cut{{along_y(1, 1, 5), along_x(2, 0.5, 3)}, {along_y(1, 1, 5)}};
  std::vector<std::vector<coplanar::SupportedClip>> clips(2);
  std::vector<ImplicitPoint> shared;
  // Plain mode: constraints are the split cut segments; a degenerate host gets none.
  const auto plain = arrangement::mixed::build(hosts, cut, clips, shared, false);
  ASSERT_EQ(plain.constraints.size(), 2u);
  // The two cut segments cross at (2, 1), inside both, which gives two pieces each.
  EXPECT_EQ(plain.constraints[0].size(), 4u);
  EXPECT_TRUE(plain.constraints[1].empty());
  EXPECT_TRUE(plain.supported.empty());
  EXPECT_TRUE(shared.empty());

  // Mixed mode: a supported segment along y = 2 crosses the cut segment along x = 2; a supported
  // segment whose support is the host's own plane is invalid and kept whole.
  clips[0].push_back({ex(1, 2), ex(4, 2), {{{1, 2, 0}, {4, 2, 0}, {1, 2, -1}}}});
  // This one also crosses x = 2, at (2, 2.5). Its support coincides with the host plane, so the
  // two planes define no line and no crossing point can be derived from them.
  clips[0].push_back({ex(1, 2.5), ex(4, 2.5), {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}});
  const auto mixed = arrangement::mixed::build(hosts, cut, clips, shared, true);
  ASSERT_EQ(mixed.constraints.size(), 2u);
  // Four pieces from the cut segments, one more because x = 2 is split again at y = 2, two from
  // the valid clip and the invalid one whole: 8.
  EXPECT_EQ(mixed.constraints[0].size(), 4u + 1u + 2u + 1u);  // x = 2 split once more
  // The four split cut pieces come first and the two clips follow, which is why the clips sit at 4
  // and 5 in the cache below.
  ASSERT_EQ(mixed.supported[0].size(), 6u);
  ASSERT_TRUE(mixed.validated[0]);
  EXPECT_FALSE(mixed.validated[1]);
  // Only the crossing of a cut piece with a supported segment is shared: (2, 2). The crossing of
  // the two cut segments at (2, 1) is not.
  ASSERT_EQ(shared.size(), 1u);
  const auto at = rational::point_of(shared[0]);
  EXPECT_EQ(rational::to_f64((*at)[0]), 2.0);
  EXPECT_EQ(rational::to_f64((*at)[1]), 2.0);
  const auto& cache = *mixed.validated[0];
  EXPECT_TRUE(cache[4] && cache[4]->valid);
  EXPECT_TRUE(cache[5] && !cache[5]->valid);

  // A second host gets the shared point when one of its valid segments passes through it.
  const std::vector<Triangle3> other{kHost};
  // The first segment starts exactly at the shared point (2, 2), so an end counts as lying on the
  // segment.
  std::vector<std::vector<RawSeg>> other_cut{{{ex(2, 2), ex(2, 5), {{{2, 0, -1}, {2, 0, 1}, {2, 1, 1}}}},
                                             along_y(3, 1, 2)}};
  std::vector<std::vector<coplanar::SupportedClip>> other_clips(1);
  std::vector<ImplicitPoint> unused;
  // This host's own points go into a separate list, so the one extra point expected below can only
  // come from shared.
  auto built = arrangement::mixed::build(other, other_cut, other_clips, unused, true);
  std::vector<std::vector<ImplicitPoint>> extra(1);
  arrangement::mixed::propagate(other, built, shared, extra);
  ASSERT_EQ(extra[0].size(), 1u);
}

TEST(ArrangeMany, AdmissionAndSimpleCases) {
  begin_op();
  const Soup a = box({0, 0, 0}, {1, 1, 1});
  {
    const auto r = arrangement::arrange_many(std::vector<Soup>{a});
    EXPECT_EQ(r.failures, 0u);
    EXPECT_EQ(r.tris[0].size(), 12u);
    // The 12 triangles have 36 corners, but equal points get one id, leaving the cube's 8.
    EXPECT_EQ(r.interner.size(), 8u);
  }
  {
    Soup edge = a;
    // The bound on coordinates is inclusive: 2^128 itself passes, and the next double above it is
    // refused.
    edge[0][0][0] = 0x1p128;
    EXPECT_EQ(arrangement::arrange_many(std::vector<Soup>{edge}).failures, 0u);
    for (const double bad : {std::nextafter(0x1p128, 1e300), double(INFINITY), double(NAN)}) {
      edge[0][0][0] = bad;
      const auto r = arrangement::arrange_many(std::vector<Soup>{a, edge});
      EXPECT_EQ(r.failures, 1u);
      ASSERT_EQ(r.tris.size(), 2u);
      // One bad operand refuses the whole arrangement: the sound cube comes back empty too, though
      // there is still one list per operand.
      EXPECT_TRUE(r.tris[0].empty());
    }
  }
  {
    // Disjoint operands keep their triangles; touching corners share a vertex id.
    const Soup b = box({2, 2, 2}, {3, 3, 3});
    const Soup c = box({1, 1, 1}, {2, 1.5, 1.5});
    const auto r = arrangement::arrange_many(std::vector<Soup>{a, b});
    EXPECT_EQ(r.tris[0].size(), 12u);
    EXPECT_EQ(r.tris[1].size(), 12u);
    EXPECT_EQ(r.interner.size(), 16u);
    const auto t = arrangement::arrange_many(std::vector<Soup>{a, c});
    // The boxes touch only at (1, 1, 1), so 8 + 8 corners give 15 ids.
    EXPECT_EQ(t.interner.size(), 15u);
    EXPECT_EQ(t.failures, 0u);
  }
}

TEST(ArrangeBinary, CasesOfContact) {
  begin_op();
  const Soup cube = box({0, 0, 0}, {1, 1, 1});
  {
    const auto r = arrangement::binary::arrange(cube, box({5, 5, 5}, {6, 6, 6}));
    EXPECT_EQ(r.stats.candidate_pairs, 0u);
    // Without candidates both operands pass through uncut, 12 triangles each, and no piece is
    // marked as contact.
    EXPECT_EQ(r.host_pieces.size(), 12u);
    EXPECT_EQ(r.cutter_pieces.size(), 12u);
    EXPECT_FALSE(r.failed());
    for (const auto c : r.host_piece_contact) EXPECT_EQ(c, 0);
  }
  {
    // A box standing on the cube's top face across its diagonal: coplanar contact on both sides.
    const auto r = arrangement::binary::arrange(cube, box({0.25, 0.125, 1}, {0.75, 0.5, 2}));
    EXPECT_GT(r.stats.coplanar_pairs, 0u);
    EXPECT_EQ(r.stats.banded_pairs, 0u);
    EXPECT_FALSE(r.failed());
    EXPECT_TRUE(std::count(r.host_piece_contact.begin(), r.host_piece_contact.end(), 1) > 0);
    EXPECT_TRUE(std::count(r.cutter_piece_contact.begin(), r.cutter_piece_contact.end(), 1) > 0);
    EXPECT_TRUE(testing::edges_balance(r.host_pieces));
    EXPECT_TRUE(testing::edges_balance(r.cutter_pieces));
  }
  {
    Soup far = cube;
    // Above the bound of 2^128, about 3.4e38, so the call fails before the broad phase and
    // produces no vertices.
    far[3][1][2] = 1e39;
    const auto r = arrangement::binary::arrange(far, cube);
    EXPECT_TRUE(r.failed());
    EXPECT_TRUE(r.vertices.empty());
    EXPECT_EQ(r.stats.candidate_pairs, 0u);
  }
  {
    const std::vector<Soup> comps{box({0.25, 0.25, -1}, {0.5, 0.5, 2}), box({0.6, 0.6, -1}, {0.8, 0.8, 2})};
    const auto r = arrangement::binary::arrange_components(cube, comps);
    // Component numbers run parallel to the cutter pieces, so each piece can be traced back to the
    // solid it came from.
    ASSERT_EQ(r.cutter_piece_component.size(), r.cutter_pieces.size());
    EXPECT_EQ(r.component_scales.size(), 2u);
    EXPECT_TRUE(std::count(r.cutter_piece_component.begin(), r.cutter_piece_component.end(), 1u) > 0);
    EXPECT_TRUE(std::count(r.cutter_piece_component.begin(), r.cutter_piece_component.end(), 0u) > 0);
    EXPECT_FALSE(r.failed());
  }
  // Counters belong to a thread, so the budget can be spent here without disturbing the one that
  // runs the test.
  std::thread([&] {
    begin_op();
    budget::count() = budget::op_cap();
    const auto r = arrangement::binary::arrange(cube, box({0.25, 0.25, -1}, {0.5, 0.5, 2}));
    // The box does pierce the cube. Zero pairs shows that a budget spent beforehand stops the call
    // ahead of the search.
    EXPECT_EQ(r.stats.candidate_pairs, 0u);
    EXPECT_TRUE(budget::tripped());
  }).join();
}

TEST(ArrangeBinary, BoxThroughCubeGivesClosedPiecesOfTheRightVolume) {
  begin_op();
  const Soup cube = box({0, 0, 0}, {1, 1, 1});
  const Soup through = box({0.25, 0.25, -0.5}, {0.75, 0.75, 1.5});
  const auto r = arrangement::binary::arrange(cube, through);
  EXPECT_FALSE(r.failed());
  EXPECT_FALSE(budget::tripped());
  // Proves that the cube was really cut; otherwise the balance and volume checks would hold
  // trivially.
  EXPECT_GT(r.host_pieces.size(), 12u);
  EXPECT_TRUE(testing::edges_balance(r.host_pieces));
  EXPECT_TRUE(testing::edges_balance(r.cutter_pieces));
  // Cutting only subdivides the surfaces, so the volumes stay: six times 1 for the cube, and six
  // times 0.5 * 0.5 * 2 = 0.5 for the box.
  EXPECT_EQ(testing::volume6(r.host_pieces, r.vertices), 6);
  EXPECT_EQ(testing::volume6(r.cutter_pieces, r.vertices), 3);
}

TEST(ArrangeBinary, ChannelWindingAroundAnUntouchedTriangleStillTiles) {
  // Four cutters crossing one host triangle: one constraint's channel winds around a triangle it
  // does not cross, which must be rebuilt with the channel rather than left overlapping it.
  begin_op();
  const Soup host{{{{-3.625, -3.25, -1.625}, {0.25, 3.125, -0.5}, {-1.0, 3.625, -1.875}}}};
  const Soup cutters{{{{3.375, -1.875, 3.25}, {-3.875, 1.875, 2.125}, {-3.375, 3.875, -3.75}}},
                   {{{-2.625, -0.75, 3.0}, {-1.25, 1.625, -1.25}, {-0.75, 1.25, -3.875}}},
                   {{{2.25, 2.75, -2.125}, {-0.875, 2.0, -1.375}, {-3.25, -3.125, 2.875}}},
                   {{{1.25, 2.5, 3.625}, {-2.5, -0.75, -2.125}, {1.25, 3.75, -0.875}}}};
  const auto r = arrangement::binary::arrange(host, cutters);
  // A tripped budget would leave the host partly cut, and the sums below would then say nothing
  // about the tiling.
  ASSERT_FALSE(budget::tripped());
  // Twice the signed area of the triangle's shadow on the xy plane, 9.90625 for the host. The
  // explicit return type matters: GMP's arithmetic yields lazy expressions that refer to their
  // operands, and those die with the lambda.
  const auto area = [&](const Triangle3& t) -> mpq_class {
    const auto u = rational::sub3(*rational::vec(t[1]), *rational::vec(t[0]));
    const auto v = rational::sub3(*rational::vec(t[2]), *rational::vec(t[0]));
    return u[0] * v[1] - u[1] * v[0];
  };
  mpq_class pieces = 0;
  for (const VidTri& t : r.host_pieces) {
    const auto a = *rational::point_of(r.vertices[t[0]]), b = *rational::point_of(r.vertices[t[1]]),
               c = *rational::point_of(r.vertices[t[2]]);
    const mpq_class z = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    // Every piece must face the same way as the host and have some area, or pieces of opposite
    // sign could cancel in the sum.
    EXPECT_GT(sgn(z) * sgn(area(host[0])), 0);
    pieces += z;
  }
  // With all signs equal, an overlapping piece would push the total above the host's area and a
  // gap would leave it below.
  EXPECT_EQ(pieces, area(host[0]));
}

// Random solids on a coarse dyadic grid (coincidences everywhere) and f32-rounded turned boxes.
Soup random_solid(std::mt19937& rng, bool turned) {
  // Quarters from 0 to 2: so few positions that shared planes, edges and corners are common.
  std::uniform_int_distribution<int> g(0, 8);
  auto q = [&] { return g(rng) / 4.0; };
  if (turned) {
    const double ang = std::uniform_real_distribution<double>(0, 1.5)(rng);
    const double c = std::cos(ang), s = std::sin(ang);
    Soup b = box({-0.6, -0.4, -0.5}, {0.6, 0.4, 0.5});
    const Point3 o{q(), q(), q()};
    for (Triangle3& t : b) {
      for (Point3& p : t) {
        // A turn about z followed by a shift, computed in full before p is overwritten, since x
        // and y each need both old values.
        const Point3 r{c * p[0] - s * p[1] + o[0], s * p[0] + c * p[1] + o[1], p[2] + o[2]};
        // Corners are rounded one by one, so faces may end up slightly off plane. A corner shared
        // by several triangles rounds the same way in each, which keeps the solid closed.
        for (int k = 0; k < 3; ++k) p[k] = mesh_bridge::snap(static_cast<float>(r[k]));
      }
    }
    return b;
  }
  switch (g(rng) % 3) {
    case 0: {
      Point3 lo{q(), q(), q()}, hi{q(), q(), q()};
      // Sorts the two corners per axis and gives a flat side a thickness of 0.25, so the box
      // always has volume.
      for (int k = 0; k < 3; ++k) {
        if (lo[k] > hi[k]) std::swap(lo[k], hi[k]);
        if (lo[k] == hi[k]) hi[k] += 0.25;
      }
      return box(lo, hi);
    }
    case 1:
      // Draws again until the four points are not in one plane. A zero determinant of the three
      // edge vectors means no volume.
      for (;;) {
        const Point3 p0{q(), q(), q()}, p1{q(), q(), q()}, p2{q(), q(), q()}, p3{q(), q(), q()};
        const Point3 u{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]}, v{p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]},
            w{p3[0] - p0[0], p3[1] - p0[1], p3[2] - p0[2]};
        if (testing::det3(u, v, w) != 0) return testing::tetra(p0, p1, p2, p3);
      }
    default:
      return testing::octahedron({q(), q(), q()}, 0.25 * (1 + g(rng) % 4));
  }
}

// Vertices of one operand's pieces that lie on the other operand must be vertices of its pieces.
void expect_conforming_vertices(const std::vector<ImplicitPoint>& pts, const std::vector<VidTri>& mine,
                                const Soup& other, const std::vector<VidTri>& theirs) {
  // Vertex ids are common to both operands, so a flag per id tells whether the other side already
  // uses the point.
  std::vector<char> used_theirs(pts.size());
  for (const VidTri& t : theirs) {
    for (const auto v : t) used_theirs[v] = 1;
  }
  std::vector<char> seen(pts.size());
  for (const VidTri& t : mine) {
    for (const auto v : t) {
      // Handles a vertex once, however many pieces share it, and passes over those the other
      // operand has as well.
      if (seen[v]++ || used_theirs[v]) continue;
      for (const Triangle3& o : other) {
        const auto [axis, s] = retriangulate::projection_axis(o[0], o[1], o[2]);
        // A triangle without a usable projection is skipped, as the containment test needs an
        // axis.
        if (axis == retriangulate::kNoAxis) continue;
        // The point must first lie exactly in the triangle's plane. Only then does the test in
        // projection decide whether it is inside.
        const bool on = predicates::orient3d(pts[v], ImplicitPoint::make_explicit(o[0]), ImplicitPoint::make_explicit(o[1]),
                                             ImplicitPoint::make_explicit(o[2])) == Sign::Zero &&
                        coplanar::point_in_tri(pts[v], o, axis, s);
        EXPECT_FALSE(on) << "vertex " << v << " lies on the other operand but is not one of its piece vertices";
        // One missing vertex is enough to fail, so the search ends there instead of flooding the
        // log.
        if (on) return;
      }
    }
  }
}

TEST(ArrangeProperties, RandomSolidsArrangeConformingly) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 60; ++round) {
    // Rounds 3, 7, 11 and so on use turned boxes, 15 of the 60.
    const bool turned = round % 4 == 3;
    const Soup a = random_solid(rng, turned), b = random_solid(rng, turned);
    // Each arrangement gets a budget of its own, so a trip in one cannot be blamed on the work of
    // those before it.
    begin_op();
    const auto r = arrangement::binary::arrange(a, b);
    ASSERT_FALSE(budget::tripped()) << round;
    EXPECT_EQ(r.failures, 0u) << round;
    EXPECT_TRUE(testing::edges_balance(r.host_pieces)) << round;
    EXPECT_TRUE(testing::edges_balance(r.cutter_pieces)) << round;
    // Volume and shared vertices are checked only in rounds without banded pairs; balanced edges
    // are required in all of them.
    if (r.stats.banded_pairs == 0) {
      EXPECT_EQ(testing::volume6(r.host_pieces, r.vertices), testing::volume6(a)) << round;
      EXPECT_EQ(testing::volume6(r.cutter_pieces, r.vertices), testing::volume6(b)) << round;
      expect_conforming_vertices(r.vertices, r.host_pieces, b, r.cutter_pieces);
      expect_conforming_vertices(r.vertices, r.cutter_pieces, a, r.host_pieces);
    }
    begin_op();
    const auto again = arrangement::binary::arrange(a, b);
    // The same input must give the same pieces in the same order with the same vertex ids.
    EXPECT_EQ(again.host_pieces, r.host_pieces);
    EXPECT_EQ(again.cutter_pieces, r.cutter_pieces);

    // Three operands at once.
    const Soup c = random_solid(rng, turned);
    begin_op();
    const auto many = arrangement::arrange_many(std::vector<Soup>{a, b, c});
    ASSERT_FALSE(budget::tripped());
    EXPECT_EQ(many.failures, 0u) << round;
    for (const auto& tris : many.tris) EXPECT_TRUE(testing::edges_balance(tris)) << round;
  }
}

TEST(MeshBridge, SoupsOnTheGridFacingOutward) {
  Mesh m;
  m.positions = {0.1f, 0, 0, 1, 0, 0, 0, 1, 0, NAN, 0, 0};
  // Only the first triple survives: the second names vertex 7 of four, the third uses the NaN
  // vertex, and the last two indices do not fill a triangle.
  m.indices = {0, 1, 2, 0, 1, 7, 0, 2, 3, 2, 1};
  const Soup s = mesh_bridge::mesh_to_tris(m);
  ASSERT_EQ(s.size(), 1u);
  // 0.1 * 65536 is about 6553.6, which rounds to 6554, so the corner moves to the nearest step of
  // 1/65536.
  EXPECT_EQ(s[0][0][0], 6554.0 / 65536.0);
  Soup inward = box({0, 0, 0}, {1, 1, 1});
  // Swapping two corners turns each triangle over, so the cube faces inward, and turning it back
  // must restore the very same corner order.
  for (Triangle3& t : inward) std::swap(t[1], t[2]);
  EXPECT_EQ(mesh_bridge::orient_outward(inward), box({0, 0, 0}, {1, 1, 1}));
  EXPECT_TRUE(mesh_bridge::orient_outward({}).empty());
  // The same triangle facing both ways encloses nothing. With zero volume there is no outside to
  // choose, so the soup is returned as it came.
  const Soup flat{{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}}};
  EXPECT_EQ(mesh_bridge::orient_outward(flat), flat);
}

}  // namespace
}  // namespace korvo::geometry::kernel
