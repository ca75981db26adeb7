// Opening frames, cutter kinds, malformed cutters, membranes and host-vertex reconciliation.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/router/router.hpp"
#include "mesh_test_util.hpp"
#include "router/voids/aabb_clip.hpp"
#include "router/voids/geom/opening_frame.hpp"
#include "router/voids/malformed_opening_repair.hpp"
#include "router/voids/synthesis/host_vertices.hpp"
#include "voids_test_util.hpp"

namespace {

using namespace korvo::geometry;
using namespace korvo::geometry::router::voids;
namespace of = korvo::geometry::router::voids::geom::opening_frame;
namespace mor = korvo::geometry::router::voids::malformed_opening_repair;
namespace hv = korvo::geometry::router::voids::synthesis::host_vertices;
using test::box_mesh;

// The default of 1e-12 suits values worked out in double from exact inputs. Callers comparing a
// box fitted to mesh vertices pass a looser 1e-9.
void expect_vec(const Vec3d& got, const Vec3d& want, double tol = 1e-12) {
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

// The expected triples are right-handed: first lateral x second lateral = depth, as in (1,0,0) x
// (0,1,0) = (0,0,1). The first row also shows that a depth of length 5 comes back with length 1.
TEST(OpeningFrame, FromDepth) {
  struct Case {
    Vec3d d, depth, first, second;
  };
  const Case cases[] = {
      {{0, 0, 5}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
      {{1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    const auto f = OpeningFrame::from_depth(c.d);
    ASSERT_TRUE(f);
    expect_vec(f->depth, c.depth);
    expect_vec(f->first_lateral, c.first);
    expect_vec(f->second_lateral, c.second);
    EXPECT_TRUE(f->hinted);
  }
  // A zero vector has no direction to normalise, so the result is empty and not a frame with
  // not-a-number axes.
  EXPECT_FALSE(OpeningFrame::from_depth({0, 0, 0}));
  // z of exactly 0.9 takes world Y as up (first lateral without a z part), just below takes Z.
  const double s = std::sqrt(1.0 - 0.81);
  // Both inputs take x = sqrt(1 - z^2), so they already have unit length and their z is itself the
  // value compared with 0.9. With Y as up the first lateral is perpendicular to world Y, hence the
  // check on component 1.
  const auto at = OpeningFrame::from_depth({s, 0, 0.9});
  ASSERT_TRUE(at);
  EXPECT_NEAR(at->first_lateral[1], 0.0, 1e-12);
  const auto below = OpeningFrame::from_depth({std::sqrt(1.0 - 0.8999 * 0.8999), 0, 0.8999});
  ASSERT_TRUE(below);
  // With Z as up and a depth in the x-z plane, a lateral perpendicular to both can run only along
  // y. Its z part is therefore zero and its y part close to 1 in size.
  EXPECT_NEAR(below->first_lateral[2], 0.0, 1e-12);
  EXPECT_GT(std::fabs(below->first_lateral[1]), 0.9);
}

// The frame is turned about z by a known angle, which brackets the tolerance: 0.5 degrees still
// counts as aligned, 2 degrees no longer does.
TEST(OpeningFrame, AxisAlignment) {
  for (const auto& [degrees, aligned] : {std::pair{0.5, true}, std::pair{2.0, false}}) {
    const double a = degrees * std::numbers::pi / 180.0;
    const OpeningFrame f{{std::cos(a), std::sin(a), 0}, {-std::sin(a), std::cos(a), 0}, {0, 0, 1}, false};
    EXPECT_EQ(f.is_axis_aligned(), aligned) << degrees;
    // The reference axes are passed in the order y, z, x, so the answer must not depend on which
    // frame axis pairs with which reference axis.
    EXPECT_EQ(f.is_axis_aligned_in({Vec3d{0, 1, 0}, Vec3d{0, 0, 1}, Vec3d{1, 0, 0}}), aligned) << degrees;
  }
}

TEST(OpeningFrame, RectangularBoxTest) {
  EXPECT_TRUE(of::is_rectangular_box_mesh(box_mesh({0, 0, 0}, {1, 2, 0.2})));
  // One face's two triangles 0.002 apart: a third offset in that class.
  Mesh split = box_mesh({0, 0, 0}, {1, 1, 1});
  // The three new corners become vertices 8 to 10, after the box's eight. Indices 33 to 35 are the
  // last of its twelve triangles, so this relies on box_mesh writing a triangle of the x = 1 face
  // last.
  split.positions.insert(split.positions.end(), {1.002F, 1, 0, 1.002F, 1, 1, 1.002F, 0, 1});
  split.indices[33] = 8;  // the x = 1 face's second triangle now lies at x = 1.002
  split.indices[34] = 9;
  split.indices[35] = 10;
  EXPECT_FALSE(of::is_rectangular_box_mesh(split));
  // A triangular prism: its sloped side opens a fourth class.
  const Mesh prism = test::make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}},
                                     {0, 2, 1, 3, 4, 5, 0, 1, 4, 0, 4, 3, 1, 2, 5, 1, 5, 4, 2, 0, 3, 2, 3, 5});
  EXPECT_FALSE(of::is_rectangular_box_mesh(prism));
  Mesh cylinder;
  // Each step adds a point at z = 0 and one at z = 1, so column i owns vertices 2i and 2i + 1.
  // There are no caps: the sixteen sides alone give eight directions up to sign, against three for
  // a box.
  for (int i = 0; i < 16; ++i) {
    const double a = 2 * std::numbers::pi * i / 16;
    for (float z : {0.0F, 1.0F})
      cylinder.positions.insert(cylinder.positions.end(),
                                {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), z});
  }
  for (std::uint32_t i = 0; i < 16; ++i) {
    // The wrap closes the ring: column 15 joins column 0, giving the triangles 30, 0, 1 and 30, 1,
    // 31.
    const std::uint32_t j = (i + 1) % 16;
    cylinder.indices.insert(cylinder.indices.end(), {2 * i, 2 * j, 2 * j + 1, 2 * i, 2 * j + 1, 2 * i + 1});
  }
  EXPECT_FALSE(of::is_rectangular_box_mesh(cylinder));
  EXPECT_FALSE(of::is_rectangular_box_mesh(Mesh{}));
}

TEST(OpeningFrame, Inference) {
  const auto f = of::infer_opening_frame(box_mesh({0, 0, 0}, {1.0, 2.0, 0.2}), std::nullopt);
  ASSERT_TRUE(f);
  // Without a hint the thinnest extent, 0.2 along z, becomes the depth. Its sign is left open
  // here, so the absolute value is compared.
  EXPECT_NEAR(std::fabs(f->depth[2]), 1.0, 1e-12);
  EXPECT_FALSE(f->hinted);
  const auto hinted = of::infer_opening_frame(box_mesh({0, 0, 0}, {1.0, 2.0, 0.2}), Vec3d{0, 0, -1});
  ASSERT_TRUE(hinted);
  // A hint fixes the sign as well: (0,0,-1) is kept and not flipped to the positive axis.
  expect_vec(hinted->depth, {0, 0, -1});
  EXPECT_TRUE(hinted->hinted);
  // A flat sheet has fewer than three directions.
  const Mesh sheet = test::make_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3});
  EXPECT_FALSE(of::infer_opening_frame(sheet, std::nullopt));
  // The same sheet that yields nothing by itself gets a frame once a hint is supplied, and the
  // hint of length 2 is normalised.
  const auto from_hint = of::infer_opening_frame(sheet, Vec3d{0, 0, 2});
  ASSERT_TRUE(from_hint);
  expect_vec(from_hint->depth, {0, 0, 1});
  // Equal extents: the first cluster met (the -z face) is the depth.
  const auto cube = of::infer_opening_frame(test::unit_cube(), std::nullopt);
  ASSERT_TRUE(cube);
  EXPECT_NEAR(std::fabs(cube->depth[2]), 1.0, 1e-12);
}

// Tests the limit on the number of clusters: 65 directions are accepted, 66 make the whole result
// empty. Neighbouring directions are 360 / 132 = 2.73 degrees apart, a cosine of about 0.9989,
// just under 0.999, so they do not merge. The angles stay below 180 degrees, so no two of the 66
// are opposites.
TEST(OpeningFrame, PrismDirectionClusters) {
  std::vector<std::optional<Vec3d>> normals;
  for (int i = 0; i < 66; ++i) {
    const double a = 2 * std::numbers::pi * i / 132;  // 66 directions, all more than 0.999 apart
    normals.push_back(Vec3d{std::cos(a), std::sin(a), 0});
    normals.push_back(std::nullopt);
    normals.push_back(Vec3d{-std::cos(a), -std::sin(a), 0});  // joins its opposite
  }
  // Every direction contributes three entries (itself, an empty one, its opposite), so 65 * 3
  // entries hold exactly 65 directions. The count of 65 below also shows that empty entries open
  // no cluster.
  const std::vector<std::optional<Vec3d>> first65(normals.begin(), normals.begin() + 65 * 3);
  const auto c65 = of::cluster_prism_directions(first65);
  ASSERT_TRUE(c65);
  EXPECT_EQ(c65->size(), 65u);
  EXPECT_FALSE(of::cluster_prism_directions(normals));
}

TEST(CutterKind, Translated) {
  const Mesh m = box_mesh({1, 2, 3}, {2, 3, 4}, {100, 0, 0});
  const auto frame = *OpeningFrame::from_depth({0, 0, 1});
  const CutterKind framed = CutterKind::framed_box(frame, m, {7});
  // The offset is subtracted, not added. The mesh origin takes the whole shift, 100 - 100 = 0,
  // while the stored positions keep their values and lose no float precision.
  const CutterKind moved = framed.translated({100, 0, 0});
  ASSERT_EQ(moved.kind(), CutterKind::Kind::FramedBox);
  expect_vec(std::get<FramedBox>(moved.value).frame.depth, frame.depth);
  EXPECT_EQ(moved.mesh()->origin, (Vec3d{0, 0, 0}));
  EXPECT_EQ(moved.mesh()->positions[0], 1.0F);
  EXPECT_EQ(moved.openings, std::vector<std::uint32_t>{7});
  const CutterKind axis = CutterKind::axis_box({{11, -1, -1}, {12, 1, 1}, Vec3d{1, 0, 0}});
  const CutterKind axis_moved = axis.translated({10, 0, 0});
  // A box without a mesh has no origin to shift, so its corners move themselves: 11 - 10 = 1 and
  // 12 - 10 = 2. The depth direction must survive the move.
  expect_vec(axis_moved.bounds()->min, {1, -1, -1});
  expect_vec(axis_moved.bounds()->max, {2, 1, 1});
  ASSERT_TRUE(axis_moved.bounds()->depth);
  // Both id lists are sorted; the union stays sorted and holds the shared 4 once.
  EXPECT_EQ(union_ids({1, 4, 9}, {2, 4}), (std::vector<std::uint32_t>{1, 2, 4, 9}));
}

// An opening part made of several solids comes apart only when two of them overlap inside; solids
// that lie apart or merely touch (a rebate slab against the hole's face) stay one part, as do open
// or single shells.
TEST(CutterKind, OverlappingShells) {
  const auto merged = [](std::initializer_list<Mesh> meshes) {
    Mesh m;
    for (const Mesh& x : meshes) m.merge(x);
    return m;
  };
  const Mesh hole = box_mesh({-0.5, -0.2, 1}, {0.5, 0.2, 2.2});
  Mesh open = box_mesh({-0.6, 0.05, 0.9}, {0.6, 0.15, 2.3});
  // Dropping the last three indices removes one triangle, so this solid overlaps the hole but is
  // no longer closed.
  open.indices.resize(open.indices.size() - 3);
  struct Case {
    const char* what;
    Mesh part;
    std::size_t shells;  // 0: the part stays whole
  };
  const std::vector<Case> cases = {
      {"one box", hole, 0},
      {"overlapping rebate", merged({hole, box_mesh({-0.6, 0.05, 0.9}, {0.6, 0.15, 2.3})}), 2},
      {"rebate touching the hole's face", merged({hole, box_mesh({-0.6, 0.2, 0.9}, {0.6, 0.3, 2.3})}), 0},
      {"two boxes apart", merged({hole, box_mesh({2, -0.2, 1}, {3, 0.2, 2.2})}), 0},
      {"overlapping but open", merged({hole, open}), 0},
      {"three, the last overlapping the first",
       merged({hole, box_mesh({2, -0.2, 1}, {3, 0.2, 2.2}), box_mesh({0, 0, 0}, {0.2, 0.1, 1.5})}), 3},
  };
  for (const Case& c : cases) {
    // A part that stays whole gives an empty list, not a list of one. Once two solids overlap, the
    // part splits into all its shells: in the last case the box standing apart is returned too,
    // which makes three.
    const std::vector<Mesh> shells = overlapping_shells(c.part);
    ASSERT_EQ(shells.size(), c.shells) << c.what;
    double volume = 0;
    std::size_t indices = 0;
    for (const Mesh& s : shells) {
      EXPECT_EQ(s.indices.size(), 36u) << c.what;
      volume += mesh_check::signed_volume(s);
      indices += s.indices.size();
    }
    if (!shells.empty()) {
      // Equal index counts show that no triangle was lost or doubled by the split. Signed volume
      // adds up over triangles, so the overlap counts twice on both sides: for the hole and its
      // rebate 0.48 + 0.168 = 0.648.
      EXPECT_EQ(indices, c.part.indices.size()) << c.what;
      EXPECT_NEAR(volume, mesh_check::signed_volume(c.part), 1e-9) << c.what;
    }
  }
}

TEST(MalformedOpening, ClosedManifoldAndBox) {
  Mesh cube = test::unit_cube();
  EXPECT_TRUE(mor::cutter_is_closed_manifold(cube));
  // Half the triangles wound the other way: still a closed two-manifold.
  Mesh mixed = cube;
  // Indices 0 to 17 are the first six of twelve triangles. Swapping two corners reverses a
  // triangle but keeps its edges, so the closedness test must count edges without regard to
  // direction.
  for (std::size_t t = 0; t < 18; t += 3) std::swap(mixed.indices[t + 1], mixed.indices[t + 2]);
  EXPECT_TRUE(mor::cutter_is_closed_manifold(mixed));
  EXPECT_FALSE(mor::opening_obb_if_malformed(cube));
  // A stray triangle to a vertex 100 units away: an edge used three times; the far vertex goes.
  Mesh stray = cube;
  stray.positions.insert(stray.positions.end(), {100, 0.5F, 0.5F});
  stray.indices.insert(stray.indices.end(), {1, 3, 8});
  EXPECT_FALSE(mor::cutter_is_closed_manifold(stray));
  const auto box = mor::opening_obb_if_malformed(stray);
  ASSERT_TRUE(box);
  // Had vertex 8 at x = 100 been kept, the box would reach far along x. Half sizes of 0.5 show
  // that it was fitted to the unit cube's corners.
  for (std::size_t a = 0; a < 3; ++a) EXPECT_NEAR(box->half[a], 0.5, 1e-9);
  expect_vec(box->centre, {0.5, 0.5, 0.5}, 1e-9);
  // Malformed but without far vertices: no box.
  Mesh open = cube;
  // Keeping 33 indices leaves a triangular hole. The mesh is malformed, yet being malformed is not
  // enough for a replacement box.
  open.indices.resize(33);
  EXPECT_FALSE(mor::opening_obb_if_malformed(open));
  EXPECT_TRUE(mor::cutter_is_closed_manifold(test::tetrahedron()));
  Mesh three = test::tetrahedron();
  three.indices.resize(9);  // fewer than 12 indices
  EXPECT_FALSE(mor::cutter_is_closed_manifold(three));
}

// The origin absorbs the shift and the positions stay as they are. Both flags start out true, so
// the checks tell apart the one that is carried over and the one that the call resets.
TEST(MalformedOpening, TranslateCutterMesh) {
  Mesh m = test::make_mesh({{1, 2, 3}}, {});
  m.origin = {100, 0, 0};
  m.rtc_rebased = true;
  m.placed = true;
  const Mesh t = mor::translate_cutter_mesh(m, {100, 0, 0});
  EXPECT_EQ(t.positions, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(t.origin, (Vec3d{0, 0, 0}));
  EXPECT_TRUE(t.rtc_rebased);
  EXPECT_FALSE(t.placed);
}

TEST(InternalMembrane, StackedCubes) {
  Mesh stack = test::unit_cube();
  stack.merge(test::unit_cube(1.0F, {0, 0, 1}));
  const Mesh out = GeometryRouter::remove_internal_membrane(stack, {0, 0, 1});
  // Two cubes have 24 triangles. At z = 1 the top of one meets the bottom of the other, and those
  // two pairs go, leaving 20. The position array is untouched, so existing vertex indices remain
  // valid.
  EXPECT_EQ(out.triangle_count(), 20u);
  EXPECT_EQ(out.positions, stack.positions);
  // A zero axis does not switch the removal off: the membrane is still found.
  EXPECT_EQ(GeometryRouter::remove_internal_membrane(stack, {0, 0, 0}).triangle_count(), 20u);
  // Across the stack no interior level has opposed faces.
  EXPECT_EQ(GeometryRouter::remove_internal_membrane(stack, {1, 0, 0}).triangle_count(), 24u);
  EXPECT_EQ(GeometryRouter::remove_internal_membrane(test::unit_cube(), {0, 0, 1}).triangle_count(), 12u);
  const Mesh small = test::tetrahedron();
  EXPECT_EQ(GeometryRouter::remove_internal_membrane(small, {0, 0, 1}).indices, small.indices);
  // Two opposed single triangles give zero-width rectangles: never a membrane.
  Mesh pair = test::unit_cube();
  pair.merge(test::make_mesh({{0, 0, 0.5F}, {1, 0, 0.5F}, {0, 1, 0.5F}, {0, 0, 0.5F}, {0, 1, 0.5F}, {1, 0, 0.5F}},
                             {0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(GeometryRouter::remove_internal_membrane(pair, {0, 0, 1}).triangle_count(), 14u);
}

TEST(HostVertices, Reconciliation) {
  const Mesh host = test::make_mesh({{0, 0, 0}, {0.5F, 0, 0}}, {});
  struct Case {
    const char* what;
    std::vector<float> cutter;
    bool moved;
    std::vector<float> after;
  };
  const Case cases[] = {
      {"next cell moves onto the host vertex", {0.00001F, 0, 0}, true, {0, 0, 0}},
      {"own cell stays", {0.000005F, 0, 0}, false, {0.000005F, 0, 0}},
      {"two cutter cells next to one host vertex: neither", {0.00001F, 0, 0, -0.00001F, 0, 0}, false,
       {0.00001F, 0, 0, -0.00001F, 0, 0}},
      {"one in the host's cell, one next to it: target taken", {0.000005F, 0, 0, 0.00002F, 0, 0}, false,
       {0.000005F, 0, 0, 0.00002F, 0, 0}},
  };
  for (const Case& c : cases) {
    Mesh cutter;
    cutter.positions = c.cutter;
    EXPECT_EQ(hv::reconcile_positions_with_host_vertices(cutter, host, {0, 0, 1}), c.moved) << c.what;
    EXPECT_EQ(cutter.positions, c.after) << c.what;
  }
  // A depth edge whose far end has no host vertex nearby: the near end stays.
  Mesh edge = test::make_mesh({{0.00001F, 0, 0}, {0.00001F, 0, 1}, {0.3F, 0, 0}}, {0, 1, 2});
  // The edge between vertices 0 and 1 runs along the depth axis. Moving its near end alone would
  // tilt it, so the cutter's side would no longer be parallel to the depth.
  EXPECT_FALSE(hv::reconcile_positions_with_host_vertices(edge, host, {0, 0, 1}));
  // Both ends of a depth edge shifting by the same offset move.
  const Mesh host2 = test::make_mesh({{0, 0, 0}, {0, 0, 1}}, {});
  Mesh both = test::make_mesh({{0.00001F, 0, 0}, {0.00001F, 0, 1}, {0.3F, 0, 0}}, {0, 1, 2});
  EXPECT_TRUE(hv::reconcile_positions_with_host_vertices(both, host2, {0, 0, 1}));
  // Components 0 and 3 are the x values of the edge's two ends; both land on 0, so the edge is
  // still parallel to z.
  EXPECT_EQ(both.positions[0], 0.0F);
  EXPECT_EQ(both.positions[3], 0.0F);
  // Guards.
  Mesh far = test::make_mesh({{2e9F, 0, 0}}, {});
  EXPECT_FALSE(hv::reconcile_positions_with_host_vertices(far, host, {0, 0, 1}));
  Mesh near = test::make_mesh({{0.00001F, 0, 0}}, {});
  // This vertex is the one that moves in the first table case, so the infinite depth component
  // alone is what stops it here.
  EXPECT_FALSE(hv::reconcile_positions_with_host_vertices(near, host, {0, 0, INFINITY}));
  // Host vertices beyond the cutter's box by more than 2^-15 are never targets.
  const Mesh outside = test::make_mesh({{0.0001F, 0, 0}}, {});
  Mesh lone = test::make_mesh({{0, 0, 0}}, {});
  EXPECT_FALSE(hv::reconcile_positions_with_host_vertices(lone, outside, {0, 0, 1}));
}

TEST(RectangularCut, ClipAndExtend) {
  namespace ac = korvo::geometry::router::voids::aabb_clip;
  const Mesh slab = box_mesh({0, 0, 0}, {4, 0.2, 3});
  // A window box through the slab: faces with a hole, no walls; the area drops by the hole twice.
  const Mesh cut = ac::cut_rectangular_opening(slab, {1, -0.1, 1}, {2, 0.3, 2});
  double area = 0;
  for (std::size_t t = 0; t < cut.triangle_count(); ++t) {
    Vec3d p[3];
    for (int k = 0; k < 3; ++k)
      for (int a = 0; a < 3; ++a) p[k][static_cast<std::size_t>(a)] = cut.positions[3 * cut.indices[3 * t + k] + a];
    const Vec3d u{p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
    const Vec3d v{p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
    // A triangle's area is half the length of the cross product of two of its edges.
    area += 0.5 * std::sqrt(std::pow(u[1] * v[2] - u[2] * v[1], 2) + std::pow(u[2] * v[0] - u[0] * v[2], 2) +
                            std::pow(u[0] * v[1] - u[1] * v[0], 2));
  }
  const double full = 2 * (4 * 0.2 + 4 * 3 + 0.2 * 3);
  // The slab's area is 2 * (0.8 + 12 + 0.6) = 26.8 and the 1 x 1 hole is missing from two faces,
  // leaving 24.8. Walls around the hole would add 4 * 0.2 = 0.8 and fail the check.
  EXPECT_NEAR(area, full - 2.0, 1e-5);
  // The two extremes: a box that misses the slab leaves its twelve triangles, and one that
  // swallows it leaves none.
  EXPECT_EQ(ac::cut_rectangular_opening(slab, {5, 5, 5}, {6, 6, 6}).triangle_count(), 12u);
  EXPECT_EQ(ac::cut_rectangular_opening(slab, {-1, -1, -1}, {5, 1, 4}).triangle_count(), 0u);

  struct Ext {
    const char* what;
    Vec3d lo, hi;
    bool changed;
  };
  // The wall spans 0 to 0.2 in y. Extending a box that starts at a face and ends half way in would
  // turn a recess into a through hole, so such boxes stay. In the third case the box is 0.3 deep
  // against a wall of 0.2, well past the 5 % allowance.
  const Ext cases[] = {
      {"inside the slab, touching neither face", {1, 0.05, 1}, {2, 0.15, 2}, true},
      {"flush with one face, half way in", {1, 0, 1}, {2, 0.1, 2}, false},
      {"deeper than the wall by more than 5 %", {1, -0.1, 1}, {2, 0.2, 2}, false},
      {"already protruding", {1, -0.01, 1}, {2, 0.1, 2}, false},
  };
  for (const Ext& c : cases) {
    const auto [lo, hi] = ac::extend_opening_along_direction(c.lo, c.hi, {0, 0, 0}, {4, 0.2, 3}, {0, 1, 0});
    EXPECT_EQ(lo != c.lo || hi != c.hi, c.changed) << c.what;
    if (c.changed) {
      // The extended box passes both wall faces by 1e-5, so its ends do not lie in the planes of
      // those faces.
      EXPECT_NEAR(lo[1], -1e-5, 1e-9) << c.what;
      EXPECT_NEAR(hi[1], 0.2 + 1e-5, 1e-9) << c.what;
    }
  }
}

}  // namespace
