// Merging touching boxes, the ray parity tests, dropping faces outside the host and the post-cut
// finish's choices.
#include <gtest/gtest.h>

#include "korvo/geometry/csg/clipping.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "router/voids/synthesis/exit_cap.hpp"
#include "router/voids/strategy/exact/tail.hpp"
#include "router/voids/geom/parity.hpp"
#include "router/voids/post.hpp"
#include "router/voids/sweep.hpp"
#include "router/voids/synthesis/merge.hpp"
#include "voids_test_util.hpp"

namespace {

using namespace korvo::geometry;
using router::voids::CutterKind;
using router::voids::OpeningBounds;
namespace parity = router::voids::geom::parity;
namespace sweep = router::voids::sweep;
namespace synthesis = router::voids::synthesis;

// Unit box in y and z unless y1 says otherwise, so two of these differ only in x and share the
// other two extents. A different y1 is how a case breaks that match.
CutterKind box(double x0, double x1, std::optional<Vec3d> depth = std::nullopt, std::uint32_t id = 0,
               double y1 = 1.0) {
  return CutterKind::axis_box(OpeningBounds{{x0, 0, 0}, {x1, y1, 1}, depth}, {id});
}

TEST(MergeRectangular, Table) {
  struct Case {
    const char* name;
    std::vector<CutterKind> in;
    std::vector<std::pair<double, double>> x;  // surviving boxes' x extents, in order
  };
  const Vec3d up{0, 0, 1}, down{0, 0, -1}, east{1, 0, 0};
  // In the row of three, the first two boxes given do not touch each other; they join only through
  // the third, so one look at neighbours in the list is not enough. In the case with one shared
  // extent, y ends at 1 and at 2, and a joined box would cover space that neither opening has.
  const Case cases[] = {
      {"touching", {box(0, 1), box(1, 2)}, {{0, 2}}},
      {"apart", {box(0, 1), box(1.005, 2)}, {{0, 1}, {1.005, 2}}},
      {"three in a row", {box(2, 3), box(0, 1), box(1, 2)}, {{0, 3}}},
      {"opposite depths", {box(0, 1, up), box(1, 2, down)}, {{0, 2}}},
      {"crossing depths", {box(0, 1, up), box(1, 2, east)}, {{0, 1}, {1, 2}}},
      {"depth and none", {box(0, 1, up), box(1, 2)}, {{0, 1}, {1, 2}}},
      {"one shared extent only", {box(0, 1), box(1, 2, std::nullopt, 0, 2.0)}, {{0, 1}, {1, 2}}},
      {"overlapping", {box(0, 1.5), box(1, 2)}, {{0, 2}}},
  };
  for (const Case& c : cases) {
    const auto out = synthesis::merge_rectangular_openings(c.in);
    // Guards the indexing of the expected extents below.
    ASSERT_EQ(out.size(), c.x.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].bounds()->min[0], c.x[i].first) << c.name;
      EXPECT_EQ(out[i].bounds()->max[0], c.x[i].second) << c.name;
    }
  }
}

// The output is not in input order: boxes come first, then the mesh cutters in the order they had
// among themselves. Ids 3 and 1 join as {1, 3}, sorted, so code after the merge must match cutters
// by id and not by position.
TEST(MergeRectangular, KeepsIdsAndTheOtherCuttersAfterTheBoxes) {
  const Mesh m = test::box_mesh({5, 5, 5}, {6, 6, 6});
  std::vector<CutterKind> in{CutterKind::mesh_cutter(OpeningBounds{{5, 5, 5}, {6, 6, 6}, std::nullopt}, m, {7}),
                             box(0, 1, std::nullopt, 3), box(1, 2, std::nullopt, 1),
                             CutterKind::mesh_cutter(OpeningBounds{{8, 8, 8}, {9, 9, 9}, std::nullopt}, m, {9})};
  const auto out = synthesis::merge_rectangular_openings(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].openings, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(out[1].openings, (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(out[2].openings, (std::vector<std::uint32_t>{9}));
  // Boxes with NaN corners merge with nothing and stay in place.
  const auto nan = synthesis::merge_rectangular_openings({box(NAN, 1), box(1, 2)});
  EXPECT_EQ(nan.size(), 2u);
}

TEST(MergeRectangular, IdsOfBoxesMergedOverSeveralPassesComeOutSortedOnce) {
  // The first pass joins [1,2] into [2,3] (a repeated id), the second joins [0,1] in behind it.
  const auto two_passes = synthesis::merge_rectangular_openings(
      {box(2, 3, std::nullopt, 5), box(0, 1, std::nullopt, 9), box(1, 2, std::nullopt, 5)});
  ASSERT_EQ(two_passes.size(), 1u);
  EXPECT_EQ(two_passes[0].bounds()->min[0], 0.0);
  EXPECT_EQ(two_passes[0].bounds()->max[0], 3.0);
  // Three ids went in, 5, 9 and 5; the repeated one is dropped when the joined list is sorted.
  EXPECT_EQ(two_passes[0].openings, (std::vector<std::uint32_t>{5, 9}));
  // A long touching row given from its far end: one box carrying every id in order.
  std::vector<CutterKind> row;
  // Box i spans i - 1 to i and carries id i. Coming from the far end, each box touches the one
  // before it, so the ids are gathered in descending order and have to be sorted at the end.
  for (int i = 2000; i >= 1; --i) row.push_back(box(i - 1, i, std::nullopt, static_cast<std::uint32_t>(i)));
  const auto one = synthesis::merge_rectangular_openings(row);
  ASSERT_EQ(one.size(), 1u);
  std::vector<std::uint32_t> all(2000);
  for (std::uint32_t i = 0; i < 2000; ++i) all[i] = i + 1;
  EXPECT_EQ(one[0].openings, all);
  // A box that merges with nothing keeps its ids as given.
  CutterKind lone = box(10, 11, std::nullopt, 4);
  lone.openings = {4, 2, 4};
  const auto kept = synthesis::merge_rectangular_openings({lone, box(0, 1, std::nullopt, 1)});
  ASSERT_EQ(kept.size(), 2u);
  // Sorting and dropping repeats happen only to boxes that were joined, so the ids of a merged
  // list cannot be assumed sorted or unique.
  EXPECT_EQ(kept[0].openings, (std::vector<std::uint32_t>{4, 2, 4}));
}

// An odd number of crossings ahead of the origin means inside. The ray from x = -1 along x enters
// at 0 and leaves at 1, an even count, so outside. A face that the origin lies on, at distance
// zero, must not tip the count.
TEST(Parity, Rays) {
  const Mesh cube = test::box_mesh({0, 0, 0}, {1, 1, 1});
  EXPECT_TRUE(parity::parity_along(cube, {0.5, 0.5, 0.5}, parity::kProbeRay));
  EXPECT_FALSE(parity::parity_along(cube, {-1, 0.5, 0.5}, {0, 1, 0}));      // misses
  EXPECT_FALSE(parity::parity_along(cube, {-1, 0.5, 0.5}, {1, 0, 0}));      // two faces
  EXPECT_FALSE(parity::parity_along(cube, {0.0, 0.5, 0.5}, {-1, 0, 0}));    // origin on a face
  Mesh broken = cube;
  // This triangle names vertex 99, which the cube does not have. It is passed over, and the count
  // from the other triangles still holds.
  broken.indices.push_back(99);
  broken.indices.push_back(0);
  broken.indices.push_back(1);
  EXPECT_TRUE(parity::parity_along(broken, {0.5, 0.5, 0.5}, parity::kProbeRay));
  Mesh two;
  two.positions = cube.positions;
  // Two indices make no whole triangle, so there is nothing to cross and both tests answer false.
  two.indices = {0, 1};
  EXPECT_FALSE(parity::parity_along(two, {0.5, 0.5, 0.5}, parity::kProbeRay));
  EXPECT_FALSE(parity::axis_line_crosses_mesh(two, {0.5, 0.5, 0.5}, {1, 0, 0}));
}

TEST(Parity, EngulfAndRedundant) {
  const Mesh host = test::box_mesh({0, 0, 0}, {1, 1, 1});
  // Engulfing needs the whole host inside the opening. In the next case the opening stops at 0.99
  // in x and y, so the host's faces at 1 stick out by 0.01 and the answer is no.
  EXPECT_TRUE(parity::opening_engulfs_host_solid(host, test::box_mesh({-0.5, -0.5, -0.5}, {1.5, 1.5, 1.5})));
  EXPECT_FALSE(parity::opening_engulfs_host_solid(host, test::box_mesh({-0.99, -0.99, -0.99}, {0.99, 0.99, 1.5})));
  // An empty host has no point outside the opening, yet it must not count as engulfed.
  EXPECT_FALSE(parity::opening_engulfs_host_solid(Mesh{}, host));
  const Mesh wall = test::box_mesh({0, 0, 0}, {5, 0.2, 3});
  // The wall ends at y = 0.2 and this opening starts at 0.5, so it lies wholly beside the wall and
  // can remove nothing. The next one, from -0.5 to 0.7, passes through the wall along its
  // direction and has to be kept.
  EXPECT_TRUE(parity::opening_redundant_with_host(wall, test::box_mesh({1, 0.5, 1}, {2, 0.9, 2}), {1, 0, 0}));
  EXPECT_FALSE(parity::opening_redundant_with_host(wall, test::box_mesh({1, -0.5, 1}, {2, 0.7, 2}), {0, 1, 0}));
  // The same opening beside the wall, but a zero direction gives no line to test along, so the
  // opening is not called redundant.
  EXPECT_FALSE(parity::opening_redundant_with_host(wall, test::box_mesh({1, 0.5, 1}, {2, 0.9, 2}), {0, 0, 0}));
}

// The host box with one extra triangle at distance `gap` beyond its +x face.
Mesh with_stray_face(double gap) {
  Mesh m = test::box_mesh({0, 0, 0}, {1, 1, 1});
  // Has to be read before the new corners are appended; afterwards the count would include them
  // and the triangle would point past the end.
  const std::uint32_t base = static_cast<std::uint32_t>(m.vertex_count());
  for (const Vec3d& p : {Vec3d{1 + gap, 0.2, 0.2}, Vec3d{1 + gap, 0.8, 0.2}, Vec3d{1 + gap, 0.5, 0.8}})
    for (double c : p) m.positions.push_back(static_cast<float>(c));
  m.indices.insert(m.indices.end(), {base, base + 1, base + 2});
  return m;
}

// The box has 12 triangles, 36 indices, and the stray face makes 39, so the count tells whether it
// was dropped. Dropping relies on a host with a clear inside; where that is in doubt the mesh
// comes back as it was.
TEST(Sweep, DropFacesOutsideHost) {
  const Mesh host = test::box_mesh({0, 0, 0}, {1, 1, 1});
  EXPECT_EQ(sweep::drop_faces_outside_host(with_stray_face(0.5), host).indices.size(), 36u);  // dropped
  EXPECT_EQ(sweep::drop_faces_outside_host(with_stray_face(0.0005), host).indices.size(), 39u);  // on the surface
  Mesh open = host;
  // Takes the last triangle away. An open host has no reliable inside, so even a face half a unit
  // off stays.
  open.indices.resize(33);
  EXPECT_EQ(sweep::drop_faces_outside_host(with_stray_face(0.5), open).indices.size(), 39u);
  // Everything outside: nothing dropped.
  const Mesh far = test::box_mesh({5, 5, 5}, {6, 6, 6});
  // Dropping all 12 triangles would leave an empty mesh; the input is returned instead.
  EXPECT_EQ(sweep::drop_faces_outside_host(far, host).indices.size(), 36u);
  // Two overlapping shells: untouched.
  Mesh two = host;
  two.merge(test::box_mesh({0.5, 0.5, 0.5}, {1.5, 1.5, 1.5}));
  EXPECT_EQ(sweep::drop_faces_outside_host(with_stray_face(0.5), two).indices.size(), 39u);
  // With no surface to be near, the distance counts as exceeded. A point 0.0005 off the face does
  // not exceed it, which is why the stray face at that gap stayed above.
  EXPECT_TRUE(sweep::point_mesh_distance_exceeds(Mesh{}, {0, 0, 0}));
  EXPECT_FALSE(sweep::point_mesh_distance_exceeds(host, {1.0005, 0.5, 0.5}));
}

// A confirmed cut is kept even when its mesh equals the host. An unconfirmed one is kept only if
// it shows a change, here 13 triangles against 12. A rejected one has no mesh to offer.
TEST(Sweep, MeshToKeep) {
  const Mesh host = test::box_mesh({0, 0, 0}, {1, 1, 1});
  EXPECT_TRUE(sweep::mesh_to_keep(csg::SubtractOutcome::cut(host), host));
  EXPECT_FALSE(sweep::mesh_to_keep(csg::SubtractOutcome::unconfirmed(host), host));
  EXPECT_TRUE(sweep::mesh_to_keep(csg::SubtractOutcome::unconfirmed(with_stray_face(0.5)), host));
  EXPECT_FALSE(sweep::mesh_to_keep(csg::SubtractOutcome::rejected(csg::GroupReject::Unchanged), host));
}

TEST(PostFinish, Choices) {
  namespace post = router::voids::post;
  // The arguments are the refined mesh's count and worst ratio, then those of the mesh it would
  // replace, then the closure defects of each in the same order. Fewer bad triangles win only
  // while the worst ratio stays within 1.5 times the old one: 140 passes against 100, 200 does
  // not.
  EXPECT_FALSE(post::prefer_refined(3, 80, 3, 80, 0, 0));   // equal counts need a better worst ratio
  EXPECT_FALSE(post::prefer_refined(2, 200, 3, 100, 0, 0));  // 200 exceeds 1.5 x 100
  EXPECT_TRUE(post::prefer_refined(2, 140, 3, 100, 0, 0));
  EXPECT_FALSE(post::prefer_refined(2, 140, 3, 100, 1, 0));  // more closure defects
  // A thousandth of the argument, held between 0.005 and 0.01: 2 would give 0.002 and is raised, 8
  // gives 0.008, 50 would give 0.05 and is lowered.
  EXPECT_FLOAT_EQ(post::clip_tolerance(2), 0.005F);
  EXPECT_FLOAT_EQ(post::clip_tolerance(8), 0.008F);
  EXPECT_FLOAT_EQ(post::clip_tolerance(50), 0.01F);
}

}  // namespace

namespace {

namespace syn = korvo::geometry::router::voids::synthesis;
using syn::CapAction;

// Each end of the cutter is judged separately. An end flush with a host face, with the cutter on
// the inner side, is pushed out so that no two faces coincide. An end that touches the host from
// outside is drawn back. An end inside the material or clear of the slab is left alone.
TEST(ExitCaps, Verdicts) {
  // A slab 4 x 4 x 0.2 (z from 0 to 0.2); cutters along z.
  const Mesh slab = test::box_mesh({0, 0, 0}, {4, 4, 0.2});
  struct Case {
    const char* name;
    Mesh cutter;
    CapAction::Kind low, high;
  };
  // For the recess only the top may move: its floor at z = 0.1 lies inside the slab, and extending
  // it would deepen the recess or turn it into a hole.
  const Case cases[] = {
      {"through, flush with both faces", test::box_mesh({1, 1, 0}, {2, 2, 0.2}), CapAction::Kind::Extend,
       CapAction::Kind::Extend},
      {"recess from the top", test::box_mesh({1, 1, 0.1}, {2, 2, 0.2}), CapAction::Kind::None, CapAction::Kind::Extend},
      {"beyond both faces", test::box_mesh({1, 1, -1}, {2, 2, 1}), CapAction::Kind::None, CapAction::Kind::None},
      {"on the top face from outside", test::box_mesh({1, 1, 0.2}, {2, 2, 0.5}), CapAction::Kind::Retract,
       CapAction::Kind::None},
  };
  for (const Case& c : cases) {
    const auto frame = syn::CutterFrame::make(c.cutter, {0, 0, 1});
    ASSERT_TRUE(frame) << c.name;
    // The third component of the frame runs along the direction given to make, so this is the
    // cutter's length along its depth.
    const double depth = frame->max[2] - frame->min[2];
    // The last argument is 0.3 of the depth but at least 0.01: 0.06 for the flush cutter, 0.03 for
    // the recess.
    const auto [low, high] = syn::exit_cap::detect(slab, *frame, std::max(0.3 * depth, 0.01));
    EXPECT_EQ(low.kind, c.low) << c.name;
    EXPECT_EQ(high.kind, c.high) << c.name;
  }
  // Flush bands: 2^-14 near the origin, 4e-7 x 1000 far out.
  EXPECT_DOUBLE_EQ(syn::exit_cap::local::flush_band(*syn::CutterFrame::make(test::box_mesh({0, 0, 0}, {1, 1, 1}), {0, 0, 1})),
                   0.00006103515625);
  // The band follows the largest coordinate but has a floor. At 1 the product is 4e-7, far below
  // 2^-14, so the floor holds; at 1000 it is 4e-4 and takes over.
  EXPECT_NEAR(syn::exit_cap::local::flush_band(*syn::CutterFrame::make(test::box_mesh({999, 0, 0}, {1000, 1, 1}), {0, 0, 1})),
              4e-4, 1e-12);
}

TEST(ExitCaps, ExtensionThroughASlab) {
  const Mesh slab = test::box_mesh({0, 0, 0}, {4, 4, 0.2});
  // The depth is 0.2, so each flush end moves by 0.3 x 0.2 = 0.06, to -0.06 and 0.26. The
  // direction has length 2, which must not double the step.
  const Mesh through = syn::extend_opening_mesh_through_host(test::box_mesh({1, 1, 0}, {2, 2, 0.2}), slab, {0, 0, 2});
  const auto [lo, hi] = through.bounds();
  EXPECT_NEAR(lo[2], -0.06, 1e-6);
  EXPECT_NEAR(hi[2], 0.26, 1e-6);
  // This cutter only rests on the slab's top, so its lower end is lifted from 0.2 to 0.201 and no
  // longer shares a plane with it.
  const Mesh touching = syn::extend_opening_mesh_through_host(test::box_mesh({1, 1, 0.2}, {2, 2, 0.4}), slab, {0, 0, 1});
  EXPECT_NEAR(touching.bounds().first[2], 0.201, 1e-6);
  // A zero direction gives no axis to extend along; the top stays at 0.2.
  const Mesh zero = syn::extend_opening_mesh_through_host(test::box_mesh({1, 1, 0}, {2, 2, 0.2}), slab, {0, 0, 0});
  EXPECT_NEAR(zero.bounds().second[2], 0.2, 1e-6);
  const Mesh box = syn::make_box_mesh({0, 0, 0}, {1, 2, 3});
  // Four vertices for each of the six faces, none shared between faces, and two triangles per
  // face. The positive volume below also shows that the triangles wind outwards.
  EXPECT_EQ(box.vertex_count(), 24u);
  EXPECT_EQ(box.indices.size(), 36u);
  EXPECT_NEAR(korvo::geometry::mesh_check::signed_volume(box), 6.0, 1e-9);
}

}  // namespace

namespace {

namespace ex = korvo::geometry::router::voids::strategy::exact;

// A given depth is used as it is, without being brought to unit length, unless it is too short to
// be a direction. Otherwise the thinnest side of the cutter's bounds decides, and on a tie the
// earlier axis wins: 1 x 1 x 2 gives x.
TEST(ExactTail, DirectionRules) {
  struct Case {
    Vec3d lo, hi;
    Vec3d want;
  };
  const Case thinnest[] = {
      {{0, 0, 0}, {1, 1, 1}, {1, 0, 0}},  {{0, 0, 0}, {1, 1, 2}, {1, 0, 0}}, {{0, 0, 0}, {2, 1, 2}, {0, 1, 0}},
      {{0, 0, 0}, {1, 2, 2}, {1, 0, 0}},  {{0, 0, 0}, {2, 2, 1}, {0, 0, 1}},
  };
  for (const Case& c : thinnest)
    EXPECT_EQ(ex::cutter_direction(test::box_mesh(c.lo, c.hi), std::nullopt), c.want) << c.hi[0] << c.hi[1] << c.hi[2];
  EXPECT_EQ(ex::cutter_direction(Mesh{}, Vec3d{0, 0, 1e-12}), (Vec3d{1, 0, 0}));  // too short: the bounds rule
  EXPECT_EQ(ex::cutter_direction(Mesh{}, Vec3d{0, 0, 2}), (Vec3d{0, 0, 2}));
  // A box through the host's y sides: y; one inside the host: its thinnest axis.
  EXPECT_EQ(ex::infer_box_penetration_dir({1, -1, 1}, {2, 1, 2}, {0, 0, 0}, {5, 0.2, 3}), (Vec3d{0, 1, 0}));
  // Thickness 0.05 in y against 1 in x and z, so y again, but by the thinnest side and not by
  // passing through.
  EXPECT_EQ(ex::infer_box_penetration_dir({1, 0.05, 1}, {2, 0.1, 2}, {0, 0, 0}, {5, 0.2, 3}), (Vec3d{0, 1, 0}));
  // The box touches the host's side at y = 0 but ends well short of y = 5. Touching one side is
  // not passing through, so its thinnest side, 0.5 in z, decides.
  EXPECT_EQ(ex::infer_box_penetration_dir({1, 0, 1}, {2, 1, 1.5}, {0, 0, 0}, {5, 5, 5}), (Vec3d{0, 0, 1}));
}

// Whatever form the cutters had, they leave as meshes with the former boxes first, so opening 5,
// given first, comes out last.
TEST(ExactTail, PreparedCutters) {
  const Mesh m = test::box_mesh({1, -1, 1}, {2, 1, 2});
  std::vector<CutterKind> merged{CutterKind::mesh_cutter(OpeningBounds{{1, -1, 1}, {2, 1, 2}, Vec3d{0, 1, 0}}, m, {5}),
                                 CutterKind::axis_box(OpeningBounds{{1, 0, 1}, {2, 0.2, 2}, Vec3d{0, 1, 0}}, {3}),
                                 CutterKind::axis_box(OpeningBounds{{3, -1, 1}, {4, 1, 2}, std::nullopt}, {4})};
  const auto out = ex::prepare_cutters(merged, {0, 0, 0}, {5, 0.2, 3});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].openings, std::vector<std::uint32_t>{3});
  EXPECT_EQ(out[1].openings, std::vector<std::uint32_t>{4});
  EXPECT_EQ(out[2].openings, std::vector<std::uint32_t>{5});
  for (const CutterKind& c : out) EXPECT_EQ(c.kind(), CutterKind::Kind::MeshCutter);
  EXPECT_LT(out[0].bounds()->min[1], 0.0);  // extended through the wall
  // This box came without a depth. It spans y from -1 to 1 across a wall from 0 to 0.2, so the
  // direction is inferred as y.
  EXPECT_EQ(*out[1].bounds()->depth, (Vec3d{0, 1, 0}));
}

// The cutters are applied one after another, each to what the last one left. The engulfing cutter
// empties the host, so the second finds nothing to meet and is recorded as missing it, although it
// lay inside the original cube.
TEST(ExactTail, Walk) {
  using korvo::geometry::router::diagnostics::OpeningOutcomeKind;
  struct Case {
    const char* name;
    std::vector<CutterKind> cutters;
    std::uint8_t quality;
    std::vector<OpeningOutcomeKind> want;  // by opening id 1, 2, ...
    // Stands for two results at once: the host ends up empty, and it is reported as changed. No
    // case here changes the host without consuming it.
    bool consumed;
  };
  const Mesh host = test::box_mesh({0, 0, 0}, {1, 1, 1});
  const auto cutter = [](Vec3d lo, Vec3d hi, std::uint32_t id) {
    return CutterKind::mesh_cutter(OpeningBounds{lo, hi, std::nullopt}, test::box_mesh(lo, hi), {id});
  };
  // The cutter below the floor is a cube of side 0.01, with a volume of 1e-6. It is recorded as
  // refused, not as missing the host.
  const Case cases[] = {
      {"no cutters", {}, 2, {}, false},
      {"engulfing, then one more", {cutter({-1, -1, -1}, {2, 2, 2}, 1), cutter({0.2, 0.2, 0.2}, {0.4, 0.4, 0.4}, 2)}, 2,
       {OpeningOutcomeKind::Cut, OpeningOutcomeKind::MissesHost}, true},
      {"beside the host", {cutter({3, 3, 3}, {4, 4, 4}, 1)}, 2, {OpeningOutcomeKind::MissesHost}, false},
      {"below the volume floor", {cutter({0.2, 0.2, 0.2}, {0.21, 0.21, 0.21}, 1)}, 2, {OpeningOutcomeKind::Refused},
       false},
  };
  for (const Case& c : cases) {
    korvo::geometry::program::openings::Execution execution{korvo::geometry::TessellationQuality(c.quality)};
    korvo::geometry::csg::ClippingProcessor processor(1.0);
    auto result = ex::run(execution, host, c.cutters, processor, 9);
    EXPECT_EQ(result.host.indices.empty(), c.consumed) << c.name;
    EXPECT_EQ(result.host_changed, c.consumed) << c.name;
    std::vector<OpeningOutcomeKind> got;
    // Outcomes may be spread over several effects, so they are gathered in recorded order. That
    // matches the table because the cutters are given in order of their ids.
    for (const auto& e : execution.effects().effects())
      if (const auto* o = std::get_if<korvo::geometry::program::openings::Outcomes>(&e.payload))
        for (const auto& x : o->list) got.push_back(x.kind);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace

namespace {

// Each box goes into the first group in which it overlaps nothing, and opens a new group if there
// is none. In the fourth case box 1 meets box 0 and starts a second group, while box 2 still fits
// the first, so groups need not hold neighbouring indices.
TEST(ExactTail, BatchPlanning) {
  namespace ex = korvo::geometry::router::voids::strategy::exact;
  using Box = std::pair<Vec3d, Vec3d>;
  // Every side is padded by 0.001, so a gap has to exceed 0.002. Ends at 1 and 1.001 become 1.001
  // and 1.000 and overlap; 1 and 1.01 become 1.001 and 1.009 and stay clear.
  const auto b = [](double x0, double x1) { return Box{{x0 - 0.001, -0.001, -0.001}, {x1 + 0.001, 1.001, 1.001}}; };
  struct Case {
    const char* name;
    std::vector<Box> boxes;
    std::vector<std::vector<std::size_t>> groups;
  };
  const Case cases[] = {
      {"0.001 apart", {b(0, 1), b(1.001, 2)}, {{0}, {1}}},
      {"0.01 apart", {b(0, 1), b(1.01, 2)}, {{0, 1}}},
      {"three apart", {b(0, 1), b(2, 3), b(4, 5)}, {{0, 1, 2}}},
      {"the second overlaps the first", {b(0, 1), b(0.5, 1.5), b(4, 5)}, {{0, 2}, {1}}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ex::first_fit_groups(c.boxes), c.groups) << c.name;
  const Mesh host = test::box_mesh({0, 0, 0}, {5, 0.2, 3});
  EXPECT_TRUE(ex::batch_cutter(test::box_mesh({1, 0, 1}, {2, 0.2, 2}), Vec3d{0, 1, 0}, host));
  Mesh open = test::box_mesh({1, 0, 1}, {2, 0.2, 2});
  // Without its last triangle the cutter is no longer closed, and it is not accepted for a batch.
  open.indices.resize(33);
  EXPECT_FALSE(ex::batch_cutter(open, Vec3d{0, 1, 0}, host));
  // With no cutters the batch and the sequential result are both the untouched host, so they
  // agree.
  EXPECT_TRUE(ex::batch_cutters_match_sequential(host, {}, {}));
}

}  // namespace
