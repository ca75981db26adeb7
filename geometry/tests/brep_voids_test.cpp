// B-rep operands with voids: the voids subtracted from the outer shell; the outer shell kept when
// there is nothing to subtract; on a failure a cutter operand dropped and a union or intersection
// operand kept as its outer shell, with a record either way.
#include <array>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "processors/boolean/boolean.hpp"
#include "processors/boolean/voids.hpp"
#include "processors/csg_primitive/primitives.hpp"
#include "shape_checks.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using testing::box_shell;
using testing::ShapeStep;

// A unit cube shell #30 and B-reps with voids over it.
std::string cube() {
  std::string s =
      "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCCARTESIANPOINT((1.,0.,0.));\n#3=IFCCARTESIANPOINT((1.,1.,0.));\n"
      "#4=IFCCARTESIANPOINT((0.,1.,0.));\n#5=IFCCARTESIANPOINT((0.,0.,1.));\n#6=IFCCARTESIANPOINT((1.,0.,1.));\n"
      "#7=IFCCARTESIANPOINT((1.,1.,1.));\n#8=IFCCARTESIANPOINT((0.,1.,1.));\n";
  // Each loop is wound so that its normal points out of the cube. The first one, for example,
  // visits the bottom corners clockwise as seen from above and faces -z.
  const char* loops[6] = {"#1,#4,#3,#2", "#5,#6,#7,#8", "#1,#2,#6,#5", "#2,#3,#7,#6", "#3,#4,#8,#7", "#4,#1,#5,#8"};
  for (int i = 0; i < 6; ++i) {
    // Loops take ids #11 to #16, faces #21 to #26 and bounds #41 to #46, which keeps them clear of
    // the points and of the shells and B-reps from #30 on.
    s += fmt::format("#{}=IFCPOLYLOOP(({}));\n#{}=IFCFACEOUTERBOUND(#{},.T.);\n#{}=IFCFACE((#{}));\n", 11 + i, loops[i],
                     41 + i, 11 + i, 21 + i, 41 + i);
  }
  // #31 has an empty void list, #32 a null entry in its list, and #34 a void shell without faces.
  // They cover nothing to subtract, an unresolvable void and a void that yields no mesh.
  return s + "#30=IFCCLOSEDSHELL((#21,#22,#23,#24,#25,#26));\n#31=IFCFACETEDBREPWITHVOIDS(#30,());\n"
             "#32=IFCFACETEDBREPWITHVOIDS(#30,($));\n#33=IFCCLOSEDSHELL(());\n#34=IFCFACETEDBREPWITHVOIDS(#30,(#33));\n";
}

TEST(BrepVoids, OuterKeptOrOperandDropped) {
  ShapeStep f(cube());
  processors::BooleanClippingProcessor processor;
  const Mesh outer = processors::build_axis_aligned_box(1, 1, 1);
  // The outer mesh is cloned for each call, so the original stays available for comparison. The
  // processor is shared, so its failure records build up until they are taken.
  const auto run = [&](std::uint32_t id, const core::IfcType& base) {
    return processors::without_voids(processor, base, diagnostics::BoolOp::Difference, f.entity(id), outer.clone(),
                                     f.decoder, TessellationQuality{});
  };
  auto kept = run(31, core::IfcType::IfcFacetedBrep);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->failure_recorded);
  // The positions are compared exactly: with no voids the outer mesh comes back unchanged, not
  // rebuilt by a boolean operation.
  EXPECT_EQ(kept->mesh.positions, outer.positions);
  EXPECT_TRUE(processor.take_bool_failures().empty());

  struct Case {
    std::uint32_t id;
    // The base type decides which processor meshes the void shell. IfcWall has none for shells, so
    // the same #34 fails earlier and with another message.
    core::IfcType base;
    std::string text;
  } cases[] = {
      {32, core::IfcType::IfcFacetedBrep, "IfcFacetedBrepWithVoids cutter voids: void is not a shell reference"},
      {34, core::IfcType::IfcFacetedBrep, "IfcFacetedBrepWithVoids cutter voids: void shell did not mesh"},
      {34, core::IfcType::IfcWall, "IfcFacetedBrepWithVoids cutter voids: no shell processor"},
  };
  for (const Case& c : cases) {
    // A union operand keeps its outer shell, with the same record.
    auto kept_shell = processors::without_voids(processor, c.base, diagnostics::BoolOp::Union, f.entity(c.id),
                                                outer.clone(), f.decoder, TessellationQuality{});
    ASSERT_TRUE(kept_shell);
    // The flag stays false even though a record is written. It tells that the operand was dropped,
    // so it cannot be used to find out whether something went wrong.
    EXPECT_FALSE(kept_shell->failure_recorded);
    EXPECT_EQ(kept_shell->mesh.positions, outer.positions);
    // Taking the records also empties the list. Without this the count after the cutter run below
    // would be 2.
    const auto kept_failures = processor.take_bool_failures();
    ASSERT_EQ(kept_failures.size(), 1u) << c.text;
    EXPECT_EQ(kept_failures[0].reason.text, c.text);
    auto dropped = run(c.id, c.base);
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(dropped->failure_recorded);
    EXPECT_TRUE(dropped->mesh.positions.empty());
    const auto failures = processor.take_bool_failures();
    ASSERT_EQ(failures.size(), 1u) << c.text;
    EXPECT_EQ(failures[0].reason.kind, diagnostics::BoolFailureKind::KernelError);
    EXPECT_EQ(failures[0].reason.text, c.text);
    EXPECT_EQ(failures[0].op, diagnostics::BoolOp::Difference);
  }
}

TEST(BrepVoids, VoidsAreSubtractedOrTheOuterShellKept) {
  // Outer shell [0, 2]^3; a cavity of 1 x 0.25 x 0.25 inside it; a void that engulfs the shell.
  ShapeStep f(box_shell(100, {0, 0, 0}, {2, 2, 2}) + box_shell(200, {0.5, 0.25, 0.25}, {1.5, 0.5, 0.5}) +
              box_shell(300, {-1, -1, -1}, {3, 3, 3}) +
              "#1=IFCFACETEDBREPWITHVOIDS(#100,(#200));\n#2=IFCFACETEDBREPWITHVOIDS(#100,(#300));\n");
  Mesh outer = processors::build_axis_aligned_box(2, 2, 2);
  struct Case {
    const char* name;
    std::uint32_t id;
    diagnostics::BoolOp op;
    // The cavity removes 1 x 0.25 x 0.25 = 0.0625 from the shell's volume of 8, which leaves
    // 7.9375. A kept shell shows the full 8.
    double volume;  // 0: dropped
    bool recorded;
  } cases[] = {
      {"cavity, cutter", 1, diagnostics::BoolOp::Difference, 7.9375, false},
      {"cavity, union operand", 1, diagnostics::BoolOp::Union, 7.9375, false},
      {"engulfed cutter is dropped", 2, diagnostics::BoolOp::Difference, 0, true},
      {"engulfed union operand keeps its shell", 2, diagnostics::BoolOp::Union, 8, true},
      {"engulfed intersection operand keeps its shell", 2, diagnostics::BoolOp::Intersection, 8, true},
  };
  for (const Case& c : cases) {
    // A new processor for each case keeps the records of one row out of the count of the next.
    processors::BooleanClippingProcessor processor;
    auto out = processors::without_voids(processor, core::IfcType::IfcFacetedBrep, c.op, f.entity(c.id), outer.clone(),
                                         f.decoder, TessellationQuality{});
    ASSERT_TRUE(out) << c.name;
    // Only the dropped cutter has volume 0 in the table, so this expects the flag there and
    // nowhere else. The engulfed union and intersection operands have a record but no flag.
    EXPECT_EQ(out->failure_recorded, c.volume == 0) << c.name;
    EXPECT_NEAR(testing::signed_volume(out->mesh), c.volume, 1e-9) << c.name;
    const auto failures = processor.take_bool_failures();
    ASSERT_EQ(failures.size(), c.recorded ? 1u : 0u) << c.name;
    if (c.recorded) {
      EXPECT_EQ(failures[0].reason.text, "IfcFacetedBrepWithVoids cutter voids: voids engulf the outer shell") << c.name;
      // The record names the operation that was asked for, while the text says cutter for union
      // and intersection operands too.
      EXPECT_EQ(failures[0].op, c.op) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvo::geometry
