/*
 * Checks how STEP placement records become 4x4 matrices, from a single axis frame up to chains of
 * parents and grids. Small STEP texts go into a ShapeStep, and its decoder serves both the lookups
 * and the state they leave behind: refused records and cached world matrices last as long as the
 * fixture, so the order of calls within a test matters. Failures travel as a PlacementError, which
 * converts into the general geometry Error. Some successes hold an optional, so "nothing there"
 * stays distinct from "failed".
 */
#include <cmath>

#include <gtest/gtest.h>

#include "korvo/geometry/error.hpp"
#include "korvo/geometry/placement.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using testing::ShapeStep;

// The tolerance is absolute and applies to each entry alike, so it is meant for coordinates of
// modest size. EXPECT rather than ASSERT lets one run list each entry that differs.
void expect_matrix_near(const Matrix4& a, const Matrix4& b, double tol = 1e-12) {
  for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(a.m[i], b.m[i], tol) << "entry " << i;
}

TEST(Axis2Placement, FramesFromAxisAndRefDirection) {
  ShapeStep f(R"(
#1=IFCCARTESIANPOINT((1.,2.,3.));
#2=IFCDIRECTION((0.,0.,2.));
#3=IFCDIRECTION((3.,0.,0.));
#4=IFCDIRECTION((0.,0.,5.));
#5=IFCDIRECTION((1.,0.,0.));
#6=IFCDIRECTION((0.,0.,0.));
#7=IFCDIRECTION((0.,1.));
#8=IFCCARTESIANPOINT((4.,5.));
#10=IFCAXIS2PLACEMENT3D(#1,$,$);
#11=IFCAXIS2PLACEMENT3D(#1,#2,#3);
#12=IFCAXIS2PLACEMENT3D(#1,#4,#4);
#13=IFCAXIS2PLACEMENT3D(#1,#5,#5);
#14=IFCAXIS2PLACEMENT3D(#1,#6,$);
#15=IFCAXIS2PLACEMENT2D(#8,#7);
)");
  // Expected columns of the frame, with y = z × x in each row. When the reference gives no usable
  // x, the expected x is a helper direction crossed with the axis: row 13 has axis (1,0,0), whose
  // z is 0, and (0,0,1) × (1,0,0) = (0,1,0); row 12 has axis (0,0,1), and (1,0,0) × (0,0,1) =
  // (0,-1,0). A change of helper or of operand order turns these frames.
  struct Case {
    std::uint32_t id;
    Vector3 x, y, z;
    Point3 origin;
  } cases[] = {
      {10, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 2, 3}},
      {11, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 2, 3}},   // both normalised
      {12, {0, -1, 0}, {1, 0, 0}, {0, 0, 1}, {1, 2, 3}},  // reference parallel to the axis
      {13, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {1, 2, 3}},   // the |Z.z| < 0.9 branch
      {14, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 2, 3}},   // a zero axis counts as absent
      {15, {0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {4, 5, 0}},  // 2D: rotated by 90 degrees
  };
  for (const auto& c : cases) {
    auto p = Axis2Placement::read_id(c.id, f.decoder);
    ASSERT_TRUE(p.has_value()) << c.id << ": " << p.error().message();
    expect_matrix_near(p->matrix(), Matrix4::from_columns(c.x, c.y, c.z, c.origin));
  }
  // A 2D record still reports a full frame: the axis is filled in as +z although the file holds no
  // such attribute, and is_2d is what tells the two kinds apart.
  auto two_d = Axis2Placement::read_id(15, f.decoder);
  EXPECT_TRUE(two_d->is_2d);
  EXPECT_EQ(two_d->axis, (Vector3{0, 0, 1}));
  auto stored = Axis2Placement::read_id(11, f.decoder);
  EXPECT_EQ(stored->axis, (Vector3{0, 0, 2}));  // kept as written
}

TEST(Axis2Placement, RefusalsAndMissingParts) {
  ShapeStep f(R"(
#1=IFCCARTESIANPOINT((0.,0.,0.));
#2=IFCAXIS2PLACEMENT3D(#1,$,$);
#7=IFCLOCALPLACEMENT($,#2);
#12=IFCAXIS2PLACEMENT3D($,$,$);
#13=IFCAXIS1PLACEMENT(#1,$);
)");
  // A local placement is a valid record but not an axis frame, so reading it as one fails and also
  // marks the id as refused in the decoder.
  auto local = Axis2Placement::read_id(7, f.decoder);
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error().message(), "#7: unsupported placement record IfcLocalPlacement");
  EXPECT_TRUE(f.decoder.is_refused(7));

  auto missing = Axis2Placement::read_id(12, f.decoder);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "#12: missing Location");
  EXPECT_TRUE(f.decoder.is_refused(12));

  // An id that is not in the file is a core decoding error, unlike the Missing error above, which
  // stands for an absent attribute of a record that does exist.
  auto absent = Axis2Placement::read_id(99, f.decoder);
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().is<PlacementError::Core>());

  // An omitted axis is no failure here: the read succeeds and leaves the optional empty, so a
  // caller can tell "not given" from a written direction.
  auto axis1 = Axis1Placement::read(f.entity(13), f.decoder);
  ASSERT_TRUE(axis1.has_value());
  EXPECT_FALSE(axis1->axis.has_value());
  auto wrong = Axis1Placement::read(f.entity(2), f.decoder);
  EXPECT_EQ(wrong.error().message(), "#2: unsupported placement record IfcAxis2Placement3D");
}

TEST(PlacementError, ConvertsIntoTheGeometryError) {
  const Error cyclic(PlacementError(PlacementError::CyclicChain{5}));
  EXPECT_EQ(cyclic.message(), "Geometry processing error: placement chain is cyclic at #5");
  const Error missing(PlacementError(PlacementError::Missing{12, "Location"}));
  EXPECT_EQ(missing.message(), "Geometry processing error: #12: missing Location");
  const Error invalid(PlacementError(PlacementError::Invalid{3, "placement frame is not invertible"}));
  EXPECT_EQ(invalid.message(), "Geometry processing error: #3: placement frame is not invertible");
  // A stop must survive the conversion as a stop, without the "Geometry processing error" prefix,
  // so that callers can still recognise cancellation through is_stop().
  const Error stopped(PlacementError(PlacementError::Stopped{core::ProgramStop::cancelled()}));
  EXPECT_TRUE(stopped.is_stop());
  EXPECT_EQ(stopped.message(), "execution cancelled");
  const Error core(PlacementError(core::Error(core::Error::MalformedRecord{9})));
  EXPECT_TRUE(core.is<Error::Core>());
  // rfind with start position 0 can only match at index 0, so this is a "starts with" test; the
  // rest of the core message is left open.
  EXPECT_EQ(core.message().rfind("Core parser error: ", 0), 0u);
}

// How placement code takes a curve sampler's result: stops and core errors pass on, any other
// geometry error only makes the curve unusable, and a pending stop wins over a success.
TEST(PlacementSampled, AbsorbsOnlyPlainGeometryErrors) {
  using Points = std::vector<Point3>;
  // Two layers are checked: the outer result fails only when the work has to end, while an empty
  // inner optional means that this curve cannot be used.
  auto ok = placement::sampled(Result<Points>(Points{{1, 2, 3}}));
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ(**ok, (Points{{1, 2, 3}}));

  auto unusable = placement::sampled(Result<Points>(std::unexpected(Error::geometry("curve too short"))));
  ASSERT_TRUE(unusable.has_value());
  EXPECT_FALSE(unusable->has_value());
  auto bad_profile = placement::sampled(Result<Points>(std::unexpected(Error::invalid_profile("x"))));
  ASSERT_TRUE(bad_profile.has_value());
  EXPECT_FALSE(bad_profile->has_value());

  auto stopped = placement::sampled(Result<Points>(std::unexpected(Error(core::ProgramStop::cancelled()))));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is<PlacementError::Stopped>());
  auto core = placement::sampled(Result<Points>(std::unexpected(Error(core::Error(core::Error::MalformedRecord{9})))));
  ASSERT_FALSE(core.has_value());
  EXPECT_TRUE(core.error().is<PlacementError::Core>());

  // sampled() takes no account, so it can learn of the cancellation only through the scope opened
  // here; the guard has to stay alive across the call. The points passed in are valid, which shows
  // that the stop overrides them.
  const auto account = resource::ExecutionAccount::with_limits(resource::Limits{});
  auto guard = account.source_scope();
  account.cancel();
  auto cancelled = placement::sampled(Result<Points>(Points{{1, 2, 3}}));
  ASSERT_FALSE(cancelled.has_value());
  ASSERT_TRUE(cancelled.error().is<PlacementError::Stopped>());
  EXPECT_EQ(cancelled.error().message(), "execution cancelled");
}

// A building storey at z = 10, an element 2 further up and turned by 90 degrees, and a sibling
// chain that shares nothing with it.
constexpr const char* kChains = R"(
#1=IFCCARTESIANPOINT((0.,0.,0.));
#2=IFCCARTESIANPOINT((0.,0.,10.));
#3=IFCCARTESIANPOINT((1.,0.,2.));
#4=IFCDIRECTION((0.,0.,1.));
#5=IFCDIRECTION((0.,1.,0.));
#10=IFCAXIS2PLACEMENT3D(#1,$,$);
#11=IFCAXIS2PLACEMENT3D(#2,$,$);
#12=IFCAXIS2PLACEMENT3D(#3,#4,#5);
#20=IFCLOCALPLACEMENT($,#10);
#21=IFCLOCALPLACEMENT(#20,#11);
#22=IFCLOCALPLACEMENT(#21,#12);
#23=IFCLOCALPLACEMENT($,#11);
#30=IFCWALL('0aaaaaaaaaaaaaaaaaaaaa',$,$,$,$,#22,$,$,$);
#31=IFCWALL('0bbbbbbbbbbbbbbbbbbbbb',$,$,$,$,$,$,$,$);
#40=IFCLOCALPLACEMENT(#41,#10);
#41=IFCLOCALPLACEMENT(#40,#10);
#42=IFCLOCALPLACEMENT(#1,#10);
#43=IFCLOCALPLACEMENT(#20,$);
)";

TEST(PlacementChain, ResolvesAndCachesWorldMatrices) {
  ShapeStep f(kChains);
  // The offsets add up along z, 0 + 10 + 2 = 12. The storey is not turned, so the element's x
  // offset of 1 stays on world x, and its reference direction (0,1,0) becomes the first column.
  const Matrix4 element = Matrix4::from_columns({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {1, 0, 12});
  auto world = chain::resolve_object_placement(f.entity(30), f.decoder);
  ASSERT_TRUE(world.has_value()) << world.error().message();
  ASSERT_TRUE(world->has_value());
  expect_matrix_near(**world, element);
  // Every link multiplied is cached.
  for (std::uint32_t id : {20u, 21u, 22u}) EXPECT_TRUE(f.decoder.get_placement_transform_cached(id).has_value()) << id;
  // Matrices are stored column by column, so index 14 is column 3, row 2: the z translation. The
  // storey's entry holds its own world height, without the element's 2.
  EXPECT_EQ(f.decoder.get_placement_transform_cached(21)->at(14), 10.0);

  // A wall without an ObjectPlacement gives a success holding nothing, neither an error nor an
  // identity matrix.
  auto none = chain::resolve_object_placement(f.entity(31), f.decoder);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto root = chain::resolve_chain(f.entity(23), f.decoder);
  ASSERT_TRUE(root.has_value());
  expect_matrix_near(*root, Matrix4::translation({0, 0, 10}));

  // Links run from the given placement up to its root, the reverse of the order in which the
  // matrices multiply: world = #20 · #21 · #22.
  auto links = chain::chain(f.entity(22), f.decoder);
  ASSERT_TRUE(links.has_value());
  const std::vector<chain::Link> expected{{22, FrameKind::Local}, {21, FrameKind::Local}, {20, FrameKind::Local}};
  EXPECT_EQ(*links, expected);
}

TEST(PlacementChain, RelativeToFrames) {
  ShapeStep f(kChains);
  const Matrix4 below_storey = Matrix4::from_columns({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {1, 0, 2});
  auto rel = chain::resolve_chain_relative(f.entity(22), f.entity(21), f.decoder);
  ASSERT_TRUE(rel.has_value()) << rel.error().message();
  expect_matrix_near(*rel, below_storey);
  // Compared exactly, without a tolerance: a frame relative to itself must carry no rounding from
  // an inverse.
  auto self = chain::resolve_chain_relative(f.entity(22), f.entity(22), f.decoder);
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(*self, Matrix4::identity());
  // An unrelated chain: inverse(frame world)·(object world).
  auto other = chain::resolve_chain_relative(f.entity(22), f.entity(23), f.decoder);
  ASSERT_TRUE(other.has_value());
  expect_matrix_near(*other, below_storey);
  // None of this touched the cache.
  EXPECT_FALSE(f.decoder.get_placement_transform_cached(22).has_value());
}

TEST(PlacementChain, Failures) {
  ShapeStep f(kChains);
  // #40 and #41 are each other's parent; the error names #40, the link met for the second time.
  auto cyclic = chain::resolve_chain(f.entity(40), f.decoder);
  ASSERT_FALSE(cyclic.has_value());
  EXPECT_EQ(cyclic.error().message(), "placement chain is cyclic at #40");
  EXPECT_TRUE(f.decoder.is_refused(40));

  // The error names the parent #1, which has the wrong type, and not the child #42 that refers to
  // it.
  auto point_parent = chain::resolve_chain(f.entity(42), f.decoder);
  ASSERT_FALSE(point_parent.has_value());
  EXPECT_EQ(point_parent.error().message(), "#1: unsupported placement record IfcCartesianPoint");

  auto no_relative = chain::resolve_chain(f.entity(43), f.decoder);
  ASSERT_FALSE(no_relative.has_value());
  EXPECT_EQ(no_relative.error().message(), "#43: missing RelativePlacement");
}

TEST(PlacementChain, LongChainUsesTheSet) {
  std::string data = "#1=IFCCARTESIANPOINT((0.,0.,1.));\n#2=IFCAXIS2PLACEMENT3D(#1,$,$);\n#100=IFCLOCALPLACEMENT($,#2);\n";
  // Ids 100 to 119 make 20 links that each rise by 1, hence the 20.0 below; sums of small whole
  // numbers are exact in a double, so EXPECT_EQ holds.
  for (int i = 101; i < 120; ++i) data += fmt::format("#{}=IFCLOCALPLACEMENT(#{},#2);\n", i, i - 1);
  // A second chain of 20 links whose root points back into itself.
  data += "#200=IFCLOCALPLACEMENT(#219,#2);\n";
  for (int i = 201; i < 220; ++i) data += fmt::format("#{}=IFCLOCALPLACEMENT(#{},#2);\n", i, i - 1);
  ShapeStep f(data);
  auto m = chain::resolve_chain(f.entity(119), f.decoder);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ((*m)(2, 3), 20.0);
  // The walk passes 219, 218 and so on down to 200 before it returns to 219, so the repeat shows
  // only after 20 distinct links. Listing the links is enough to find it, with no matrix resolved.
  auto cyclic = chain::chain(f.entity(219), f.decoder);
  ASSERT_FALSE(cyclic.has_value());
  EXPECT_EQ(cyclic.error().message(), "placement chain is cyclic at #219");
}

TEST(PlacementChain, GridLinksClimbThroughTheGrid) {
  // IFC2X3: a grid placement has no PlacementRelTo; its parent is the grid's ObjectPlacement.
  ShapeStep f(R"(
#1=IFCCARTESIANPOINT((0.,0.));
#2=IFCPOLYLINE((#1,#1));
#3=IFCGRIDAXIS('A',#2,.T.);
#4=IFCGRIDAXIS('1',#2,.T.);
#5=IFCGRID('2aaaaaaaaaaaaaaaaaaaaa',$,$,$,$,$,$,(#3),(#4),$);
#6=IFCVIRTUALGRIDINTERSECTION((#3,#4),(0.,0.,0.));
#7=IFCGRIDPLACEMENT(#6,$);
)",
                "IFC2X3");
  // #7 does not name its grid. The way there leads through intersection #6 to the axes #3 and #4,
  // which grid #5 lists.
  auto m = chain::resolve_chain(f.entity(7), f.decoder);
  ASSERT_FALSE(m.has_value());
  // Both axes are degenerate (a polyline of one repeated point): no intersection.
  EXPECT_EQ(Error(m.error()).message(), "Geometry processing error: #7: missing a resolvable grid intersection");
  EXPECT_TRUE(f.decoder.is_refused(7));
  // The grid had no ObjectPlacement: the axis is cached with the identity.
  const auto axis = f.decoder.get_placement_transform_cached(3);
  ASSERT_TRUE(axis.has_value());
  EXPECT_EQ(Matrix4{*axis}, Matrix4::identity());
  // Listing the links still works after #7 was refused, because it needs the kind and parent of
  // each link but no intersection point.
  auto links = chain::chain(f.entity(7), f.decoder);
  ASSERT_TRUE(links.has_value());
  EXPECT_EQ(links->front().kind, FrameKind::Grid);
}

}  // namespace
}  // namespace korvo::geometry
