// Boolean results: operator reading, host-removal guard, checked subtraction, half-space plans with
// their caps, solid boolean steps and the fast-cut skip.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvo/geometry/csg/clipping.hpp"
#include "processors/boolean/boolean.hpp"
#include "processors/csg_primitive/primitives.hpp"
#include "shape_checks.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using diagnostics::BoolFailureKind;
using diagnostics::BoolOp;
using processors::BooleanClippingProcessor;
using processors::build_axis_aligned_box;
using processors::HalfSpacePlan;
using testing::ShapeStep;

// The corners become a size and an offset: the box is built from x1 - x0 and its siblings, then
// each vertex is shifted by (x0, y0, z0). This relies on the primitive having its low corner at
// the origin. Equal corners are allowed and give a flat or zero-size mesh, which the host guard
// and skip tests use on purpose.
Mesh box(double x0, double y0, double z0, double x1, double y1, double z1) {
  Mesh m = build_axis_aligned_box(x1 - x0, y1 - y0, z1 - z0);
  // Positions are a flat float array with a stride of three. Whole and half coordinates stay exact
  // when narrowed to float, while values such as 0.2 are rounded, so exact comparisons below use
  // coordinates like 0.5.
  for (std::size_t i = 0; i < m.positions.size(); i += 3) {
    m.positions[i] += static_cast<float>(x0);
    m.positions[i + 1] += static_cast<float>(y0);
    m.positions[i + 2] += static_cast<float>(z0);
  }
  return m;
}

// Keeps order and duplicates, so comparing the result with a literal list checks how many failures
// were recorded and in which sequence, not just which kinds occurred.
std::vector<BoolFailureKind> kinds(const std::vector<diagnostics::BoolFailure>& records) {
  std::vector<BoolFailureKind> out;
  for (const auto& r : records) out.push_back(r.reason.kind);
  return out;
}

// ---- The processor and its operations ----

TEST(BooleanProcessor, OperatorReading) {
  struct Case {
    core::IfcType type;
    core::AttributeValue op;
    // Holds the operator when the text is recognised, otherwise the text itself. The rows fix two
    // rules: names match with or without the dots but not in lower case, and a clipping result
    // falls back to Difference when the attribute is null or no enum, where a plain boolean result
    // reports "<unreadable>".
    std::variant<BoolOp, std::string> expected;
  } cases[] = {
      {core::IfcType::IfcBooleanResult, core::attr::Enum{"UNION"}, BoolOp::Union},
      {core::IfcType::IfcBooleanResult, core::attr::Enum{".INTERSECTION."}, BoolOp::Intersection},
      {core::IfcType::IfcBooleanResult, core::attr::Enum{"union"}, std::string("union")},
      {core::IfcType::IfcBooleanResult, core::attr::Null{}, std::string("<unreadable>")},
      {core::IfcType::IfcBooleanClippingResult, core::attr::Null{}, BoolOp::Difference},
      {core::IfcType::IfcBooleanClippingResult, core::attr::Enum{"UNION"}, BoolOp::Union},
      {core::IfcType::IfcBooleanClippingResult, core::attr::String{"x"}, BoolOp::Difference},
  };
  for (const auto& c : cases) {
    // The operator is attribute 0. Both operands are left null, so reading the operator must not
    // depend on them.
    const core::DecodedEntity entity(1, c.type, {c.op, core::attr::Null{}, core::attr::Null{}});
    EXPECT_EQ(processors::boolean_operator(entity), c.expected);
  }
  // An entity with no attributes at all has to read like one whose operator is null, without
  // indexing past the end of the list.
  EXPECT_EQ(processors::boolean_operator(core::DecodedEntity(1, core::IfcType::IfcBooleanResult, {})),
            (std::variant<BoolOp, std::string>(std::string("<unreadable>"))));
}

TEST(BooleanProcessor, FailureListOperations) {
  BooleanClippingProcessor p;
  for (int i = 0; i < 3; ++i) p.record_failure(BoolOp::Difference, diagnostics::BoolFailureReason::of(BoolFailureKind::EmptyOperand));
  // A limit above the current count must leave the list alone: 3 records truncated to 5 stay 3.
  p.truncate_bool_failures_to(5);
  EXPECT_EQ(p.bool_failure_count(), 3u);
  // The recorder exposes the same list that bool_failure_count measures, so both report 3 before
  // the take below empties it.
  ASSERT_NE(p.boolean_recorder(), nullptr);
  EXPECT_EQ(p.boolean_recorder()->size(), 3u);
  EXPECT_EQ(p.take_bool_failures().size(), 3u);
  EXPECT_EQ(p.bool_failure_count(), 0u);
  EXPECT_TRUE(p.take_bool_failures().empty());
  p.record_failure(BoolOp::Union, diagnostics::BoolFailureReason::of(BoolFailureKind::EmptyOperand));
  p.truncate_bool_failures_to(0);
  EXPECT_EQ(p.bool_failure_count(), 0u);
}

TEST(BooleanProcessor, PlaneTouchesHost) {
  const Mesh cube = box(0, 0, 0, 1, 1, 1);
  struct Case {
    Vec3d point;
    Vec3d normal;
    // For this unit cube the limit is 0.001·√3, about 0.00173. A plane at z = 1.001 is 0.001 from
    // the top and touches, one at 1.002 is 0.002 away and does not, and one through the middle is
    // 0.5 from both horizontal faces.
    bool touches;
  } cases[] = {
      {{0, 0, 1.001}, {0, 0, 1}, true},   // 0.001 from the top corners, within 0.001·√3
      {{0, 0, 1.002}, {0, 0, 1}, false},
      {{0, 0, 0.5}, {0, 0, 1}, false},
      {{0, 0, 0}, {0, 0, -1}, true},      // the sign of the normal does not matter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processors::plane_is_coincident_with_host_face(cube, c.point, c.normal), c.touches) << c.point[2];
  }
  // A host of zero size is never touched.
  Mesh dot = box(1, 1, 1, 1, 1, 1);
  // The plane passes exactly through the point-like host, so distance alone would report a touch;
  // the answer must still be false.
  EXPECT_FALSE(processors::plane_is_coincident_with_host_face(dot, {1, 1, 1}, {0, 0, 1}));
}

TEST(BooleanProcessor, GuardAgainstFullHostRemoval) {
  BooleanClippingProcessor p;
  const Mesh cube = box(0, 0, 0, 1, 1, 1);
  // Emptied by a plane on a face: the host comes back and the refusal is recorded.
  Mesh kept = p.guard_against_full_host_removal(cube, Mesh{}, {0, 0, 1}, {0, 0, 1});
  EXPECT_EQ(kept.triangle_count(), 12u);
  // Taking the records also clears them, which is what lets the count of 0 further down show that
  // the next three calls recorded nothing.
  EXPECT_EQ(kinds(p.take_bool_failures()), (std::vector{BoolFailureKind::DifferenceEmptiedHost}));
  // A non-empty result stays, as does an empty result of an empty host or a plane off the faces.
  EXPECT_EQ(p.guard_against_full_host_removal(cube, box(0, 0, 0, 1, 1, 0.5), {0, 0, 1}, {0, 0, 1}).triangle_count(), 12u);
  EXPECT_TRUE(p.guard_against_full_host_removal(Mesh{}, Mesh{}, {0, 0, 1}, {0, 0, 1}).positions.empty());
  // The plane at z = 0.5 lies on no face of the cube, so the guard accepts the empty result as it
  // is and does not restore the host.
  EXPECT_TRUE(p.guard_against_full_host_removal(cube, Mesh{}, {0, 0, 0.5}, {0, 0, 1}).positions.empty());
  EXPECT_EQ(p.bool_failure_count(), 0u);
  // A flat leftover on the plane has no interior: emptied, like no result at all. A host that is
  // itself flat on the plane lost nothing.
  const Mesh top = box(0, 0, 1, 1, 1, 1);
  EXPECT_EQ(p.guard_against_full_host_removal(cube, top, {0, 0, 1}, {0, 0, 1}).triangle_count(), 12u);
  EXPECT_EQ(kinds(p.take_bool_failures()), (std::vector{BoolFailureKind::DifferenceEmptiedHost}));
  EXPECT_EQ(p.guard_against_full_host_removal(top, top, {0, 0, 1}, {0, 0, 1}).triangle_count(), top.triangle_count());
  EXPECT_EQ(p.bool_failure_count(), 0u);
}

TEST(BooleanProcessor, CheckedSubtraction) {
  const Mesh host = box(0, 0, 0, 1, 1, 1);
  csg::ClippingProcessor clipper(1.0);
  // Far apart: NoOverlap keeps a copy of the host.
  auto far = BooleanClippingProcessor::subtract_checked(clipper, host, box(5, 5, 5, 6, 6, 6));
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->triangle_count(), 12u);
  // subtract_checked is called without a processor object, so its failures land in the clipper
  // passed to it and are read back from there.
  EXPECT_EQ(kinds(clipper.take_failures()), (std::vector{BoolFailureKind::NoBoundsOverlap}));
  // An empty host leaves nothing to keep.
  EXPECT_FALSE(BooleanClippingProcessor::subtract_checked(clipper, Mesh{}, host).has_value());
}

// ---- Half-space solids ----

std::string half_space(const char* surface, const char* agreement, double z = 0.5, const char* normal = "(0.,0.,1.)") {
  // The surface text must refer to placement #3, and the half-space is #5 in the result.
  // std::to_string writes 2.0 as "2.000000", which keeps the decimal point a STEP real needs. The
  // placement's reference direction is left out as $.
  return "#1=IFCCARTESIANPOINT((0.,0.," + std::to_string(z) + "));\n#2=IFCDIRECTION(" + normal +
         ");\n#3=IFCAXIS2PLACEMENT3D(#1,#2,$);\n#4=" + surface + ";\n#5=IFCHALFSPACESOLID(#4," + agreement + ");";
}

TEST(HalfSpace, LoweringAndAgreement) {
  struct Case {
    const char* agreement;
    bool expected;
  } cases[] = {{".T.", true}, {".U.", true}, {"$", true}, {".F.", false}};
  // Only .F. gives false; unknown and omitted flags count as true. The flag is stored beside the
  // plane and not folded into it, so the normal stays (0, 0, 1) for .F. as well.
  for (const auto& c : cases) {
    ShapeStep f(half_space("IFCPLANE(#3)", c.agreement, 2.0));
    auto plan = HalfSpacePlan::lower(f.entity(5), f.decoder);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->agreement, c.expected) << c.agreement;
    EXPECT_EQ(plan->point, (Vec3d{0, 0, 2}));
    EXPECT_EQ(plan->normal, (Vec3d{0, 0, 1}));
  }
  // Any surface but a plane is refused; the processor records it with the operand's type.
  ShapeStep f(half_space("IFCCYLINDRICALSURFACE(#3,1.)", ".T."));
  auto plan = HalfSpacePlan::lower(f.entity(5), f.decoder);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message(),
            "Geometry processing error: Expected IfcPlane for HalfSpaceSolid, got IfcCylindricalSurface");
  BooleanClippingProcessor p;
  // On this path the caller gets an empty optional instead of the error, and the reason survives
  // as a record in the processor. The record names the half-space entity, not the cylindrical
  // surface that caused the refusal.
  EXPECT_FALSE(processors::half_space_plane_or_record(p, f.entity(5), f.decoder).has_value());
  const auto records = p.take_bool_failures();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].reason.kind, BoolFailureKind::UnsupportedOperand);
  EXPECT_EQ(records[0].reason.text, "IfcHalfSpaceSolid");
  EXPECT_EQ(records[0].op, BoolOp::Difference);
}

TEST(HalfSpace, LoweringErrors) {
  struct Case {
    // A null reference and a reference to an entity absent from the data must give the same
    // message, at both levels: the half-space's surface and the plane's position.
    std::string data;
    const char* error;
  } cases[] = {
      {"#5=IFCHALFSPACESOLID($,.T.);", "Failed to resolve BaseSurface"},
      {"#5=IFCHALFSPACESOLID(#9,.T.);", "Failed to resolve BaseSurface"},
      {"#4=IFCPLANE($);\n#5=IFCHALFSPACESOLID(#4,.T.);", "Failed to resolve Plane position"},
      {"#4=IFCPLANE(#8);\n#5=IFCHALFSPACESOLID(#4,.T.);", "Failed to resolve Plane position"},
  };
  for (const auto& c : cases) {
    ShapeStep f(c.data);
    auto plan = HalfSpacePlan::lower(f.entity(5), f.decoder);
    ASSERT_FALSE(plan.has_value()) << c.data;
    EXPECT_EQ(plan.error().message(), std::string("Geometry processing error: ") + c.error);
  }
}

TEST(HalfSpace, ClipsAndCapsHosts) {
  const Mesh cube = box(0, 0, 0, 1, 1, 1);
  // The hollow host: a 4-cube with a 2-cube cavity (turned inward) in its middle.
  Mesh hollow = box(0, 0, 0, 4, 4, 4);
  Mesh cavity = box(1, 1, 1, 3, 3, 3);
  // Swapping two corners of a triangle reverses its winding, so the cavity counts as negative
  // volume: 64 - 8 = 56 for the whole host. Cut at z = 2, half of each remains, 32 - 4 = 28, and
  // the cap must be a square with a square hole.
  for (std::size_t t = 0; t + 2 < cavity.indices.size(); t += 3) std::swap(cavity.indices[t + 1], cavity.indices[t + 2]);
  hollow.merge(cavity);
  Mesh pair = box(0, 0, 0, 1, 1, 1);
  pair.merge(box(3, 0, 0, 4, 1, 1));
  struct Case {
    const char* name;
    // A reference, so the host meshes have to be declared before the table and outlive it.
    const Mesh& host;
    // With agreement true the side the normal points to is kept, with false the other side. The
    // plane at z = -1 therefore keeps the whole cube and the one at z = 2 keeps nothing, a result
    // that does not count as closed.
    HalfSpacePlan plan;
    double volume;
    bool closed;
  } cases[] = {
      {"upper half", cube, {{0, 0, 0.5}, {0, 0, 1}, true}, 0.5, true},
      {"lower half", cube, {{0, 0, 0.5}, {0, 0, 1}, false}, 0.5, true},
      {"whole host kept", cube, {{0, 0, -1}, {0, 0, 1}, true}, 1.0, true},
      {"nothing kept", cube, {{0, 0, 2}, {0, 0, 1}, true}, 0.0, false},
      {"hollow host: a ring cap", hollow, {{0, 0, 2}, {0, 0, 1}, true}, 32.0 - 4.0, true},
      {"two parts: two caps", pair, {{0, 0, 0.25}, {0, 0, 1}, true}, 1.5, true},
      {"slanted plane", cube, {{0.5, 0.5, 0.5}, {0.6, 0, 0.8}, true}, 0.5, true},
  };
  for (const auto& c : cases) {
    auto clipped = c.plan.clip(c.host);
    ASSERT_TRUE(clipped.has_value()) << c.name;
    EXPECT_NEAR(testing::signed_volume(*clipped), c.volume, 1e-6) << c.name;
    EXPECT_EQ(testing::closed(*clipped), c.closed) << c.name;
  }
  // The cap of the upper half faces -Z: its vertices carry the normal (0, 0, -1).
  auto upper = HalfSpacePlan{{0, 0, 0.5}, {0, 0, 1}, true}.clip(cube);
  std::size_t cap_vertices = 0;
  for (std::size_t v = 0; v < upper->vertex_count(); ++v) {
    // Wall vertices on the cut also lie at z = 0.5, but their normals are horizontal, so the
    // normal test singles out the cap. Both values are exact in float, which makes == usable. The
    // square section needs at least four such vertices; more are allowed.
    if (upper->positions[3 * v + 2] == 0.5f && upper->normals[3 * v + 2] == -1.0f) ++cap_vertices;
  }
  EXPECT_GE(cap_vertices, 4u);
}

TEST(HalfSpace, SectionsOfManyLoops) {
  // 40,000 separate unit cubes cut through their middle: one loop per cube, every one capped. The
  // nesting test used to count a box test for every pair of loops and gave up on such sections.
  const HalfSpacePlan plan{{0, 0, 0.5}, {0, 0, 1}, true};
  {
    Mesh host;
    // Cubes stand on a 200 x 200 grid with a pitch of 2, leaving gaps of 1 so that no two section
    // loops touch. For example, i = 201 gives column 1, row 1 and a low corner at (2, 2).
    for (int i = 0; i < 40'000; ++i) {
      host.merge(box(2.0 * (i % 200), 2.0 * (i / 200), 0, 2.0 * (i % 200) + 1, 2.0 * (i / 200) + 1, 1));
    }
    auto clipped = plan.clip(host);
    ASSERT_TRUE(clipped.has_value());
    EXPECT_TRUE(testing::closed(*clipped));
    EXPECT_NEAR(testing::signed_volume(*clipped), 40'000 * 0.5, 1e-3);
  }
  // 6,000 boxes around each other: every loop lies inside all the larger ones, so their nesting
  // takes a test of every pair. That section is left open, and quickly.
  Mesh nested;
  // Box i spans -i to i, so the section is 6,000 concentric squares, or 6,000 · 5,999 / 2 =
  // 17,997,000 pairs of loops.
  for (int i = 1; i <= 6'000; ++i) nested.merge(box(-i, -i, 0, i, i, 1));
  auto clipped = plan.clip(nested);
  // Giving up on the cap is not an error: the clip still returns a mesh, and the missing cap shows
  // only as an open boundary.
  ASSERT_TRUE(clipped.has_value());
  EXPECT_FALSE(testing::closed(*clipped));
}

TEST(HalfSpace, CapsCanBeSwitchedOff) {
  // In this style the death test re-executes the test binary for the child, so the variable set
  // there reaches neither this process nor the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [] {
    ::setenv("KORVO_HALFSPACE_CAP_OFF", "", 1);
    const HalfSpacePlan plan{{0, 0, 0.5}, {0, 0, 1}, true};
    auto clipped = plan.clip(box(0, 0, 0, 1, 1, 1));
    // The exit code is the child's only verdict here: 0 when the clip succeeded and stayed open.
    // The same cut closes in the "upper half" row above, so the open mesh is due to the switch.
    std::exit(clipped && !testing::closed(*clipped) ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// ---- Solid boolean steps ----

TEST(SolidBoolean, Steps) {
  const Mesh host = box(0, 0, 0, 1, 1, 1);
  // Edge 0.05 against a host edge of 1, below the default skip ratio of 0.1, and strictly inside
  // the host, so a real subtraction produces a separate inner shell.
  const Mesh small = box(0.2, 0.2, 0.2, 0.25, 0.25, 0.25);
  struct Case {
    const char* name;
    processors::SolidBooleanPlan plan;
    Mesh second;
    // Tells the step that the operand's failure is already on record. An empty cutter adds
    // EmptyOperand when this is false and nothing when it is true, so one failure is not reported
    // twice.
    bool recorded;
    // A box has 12 triangles. The cavity case gives 12 for the host plus 12 for the inner shell,
    // the union with a block inside drops back to 12, and the skipped and unknown-operator rows
    // return the host's 12 unchanged.
    std::size_t triangles;
    bool failure_recorded;
    std::vector<BoolFailureKind> records;
  } cases[] = {
      {"empty cutter, not yet recorded", {1.0, 2, BoolOp::Difference, false}, Mesh{}, false, 12, false,
       {BoolFailureKind::EmptyOperand}},
      {"empty cutter, recorded", {1.0, 2, BoolOp::Difference, false}, Mesh{}, true, 12, false, {}},
      {"empty intersection operand", {1.0, 2, BoolOp::Intersection, false}, Mesh{}, true, 0, true, {}},
      {"unknown operator", {1.0, 2, BoolOp::Unknown, false}, small, false, 12, false, {}},
      {"tiny cutter at quality 1: skipped", {1.0, 1, BoolOp::Difference, false}, small, false, 12, false, {}},
      {"tiny cutter with the skip switch", {1.0, 2, BoolOp::Difference, true}, small, false, 12, false, {}},
      {"tiny cutter at quality 2: subtracted, leaving a cavity", {1.0, 2, BoolOp::Difference, false}, small, false,
       24, false, {}},
      {"union with a block inside", {1.0, 2, BoolOp::Union, false}, small, false, 12, false, {}},
      {"union with a block apart", {1.0, 2, BoolOp::Union, false}, box(2, 0, 0, 3, 1, 1), false, 24, false, {}},
      {"intersection", {1.0, 2, BoolOp::Intersection, false}, box(0.5, 0, 0, 2, 1, 1), false, 12, false, {}},
  };
  for (auto& c : cases) {
    // A new processor for each row keeps one row's records out of the next row's comparison.
    BooleanClippingProcessor p;
    auto step = c.plan.evaluate(p, host, c.second, c.recorded);
    ASSERT_TRUE(step.has_value()) << c.name;
    EXPECT_EQ(step->mesh.triangle_count(), c.triangles) << c.name;
    // The returned flag is separate from the processor's list: the first row adds a record yet
    // returns false, while the empty intersection returns true without adding one.
    EXPECT_EQ(step->failure_recorded, c.failure_recorded) << c.name;
    EXPECT_EQ(kinds(p.take_bool_failures()), c.records) << c.name;
  }
}

TEST(SolidBoolean, SkipRatio) {
  const Mesh host = box(0, 0, 0, 1, 1, 1);
  EXPECT_TRUE(processors::cutter_below_skip_ratio(host, box(0, 0, 0, 0.05, 0.05, 0.05)));
  // The ratio follows length, not volume. This sliver has a volume of 0.00002, less than the
  // 0.000125 of the skipped cube above, but its 0.2 length exceeds a tenth of the host.
  EXPECT_FALSE(processors::cutter_below_skip_ratio(host, box(0, 0, 0, 0.2, 0.01, 0.01)));
  // A host of zero size offers nothing to measure against, so the cutter is not skipped.
  EXPECT_FALSE(processors::cutter_below_skip_ratio(box(1, 1, 1, 1, 1, 1), box(0, 0, 0, 0.01, 0.01, 0.01)));
}

TEST(SolidBoolean, SkipRatioFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;
    // Zero, negative, infinite and non-numeric settings fall back to 0.1; a positive finite number
    // is used as given.
    double ratio;
  } cases[] = {{"0", 0.1}, {"-1", 0.1}, {"inf", 0.1}, {"abc", 0.1}, {"0.25", 0.25}};
  for (const auto& c : cases) {
    const auto child = [&] {
      ::setenv("KORVO_FAST_CUT_RATIO", c.value, 1);
      // Exact comparison works because 0.25 is exact in binary and the fallback must equal the
      // same double as the literal 0.1.
      std::exit(processors::fast_cut_skip_ratio() == c.ratio ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << c.value;
  }
}

}  // namespace
}  // namespace korvo::geometry
