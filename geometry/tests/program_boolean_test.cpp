// The boolean operand machine: evaluation order, limits, cycles, recorded failures and their
// roll-back, and long chains on a small stack.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/program/boolean_machine.hpp"
#include "korvo/geometry/program/program.hpp"
#include "program_fixtures.hpp"
#include "processors/boolean/boolean.hpp"

namespace korvo::geometry::program {
namespace {

using diagnostics::BoolFailureKind;
using diagnostics::BoolOp;
using processors::BooleanClippingProcessor;
using testing::base_lines;
using testing::StepText;

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSmallStack = 1024 * 1024;  // instrumented frames are several times larger
#else
constexpr std::size_t kSmallStack = 256 * 1024;
#endif

std::vector<std::string> with(std::vector<std::string> lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

std::vector<BoolFailureKind> kinds(BooleanClippingProcessor& p) {
  std::vector<BoolFailureKind> out;
  for (const auto& r : p.failures().records()) out.push_back(r.reason.kind);
  return out;
}

Result<Mesh> drain(StepText& f, std::uint32_t id, BooleanClippingProcessor& p) {
  return BooleanMachine::drain(BooleanMachine(f.entity(id), TessellationQuality()), p, f.decoder());
}

double volume(const Mesh& m) { return mesh_check::signed_volume(m); }

TEST(BooleanMachine, HalfSpaceDifferenceIsAPlaneClip) {
  StepText f(with(base_lines(), {"#20=IFCBOOLEANRESULT(.DIFFERENCE.,#5,#9);", "#21=IFCCSGSOLID(#20);",
                                 "#22=IFCBOOLEANCLIPPINGRESULT($,#5,#9);"}));
  for (const std::uint32_t id : {20u, 21u, 22u}) {
    BooleanClippingProcessor p;
    auto mesh = drain(f, id, p);
    ASSERT_TRUE(mesh.has_value()) << id << ": " << mesh.error().message();
    EXPECT_NEAR(volume(*mesh), 0.5, 1e-6) << id;
    EXPECT_TRUE(p.failures().records().empty()) << id;
  }
}

TEST(BooleanMachine, HalfSpaceOnTheHostsOwnFaceKeepsTheHost) {
  // Planes on the block's top and bottom faces whose half-spaces hold the whole block: the clip
  // keeps only a flat leftover on the plane (no interior), which counts as emptying the host, so
  // the block stays and the refusal is recorded. A plane on the top face whose half-space lies
  // above the block removes nothing.
  struct Case {
    const char* plane;
    const char* agreement;
    bool emptied;
  } cases[] = {
      {"#40=IFCCARTESIANPOINT((0.,0.,1.));", ".T.", true},
      {"#40=IFCCARTESIANPOINT((0.,0.,0.));", ".F.", true},
      {"#40=IFCCARTESIANPOINT((0.,0.,1.));", ".F.", false},
  };
  for (const auto& c : cases) {
    StepText f(with(base_lines(), {c.plane, "#41=IFCAXIS2PLACEMENT3D(#40,#2,#3);", "#42=IFCPLANE(#41);",
                                   std::string("#43=IFCHALFSPACESOLID(#42,") + c.agreement + ");",
                                   "#20=IFCBOOLEANRESULT(.DIFFERENCE.,#5,#43);"}));
    BooleanClippingProcessor p;
    auto mesh = drain(f, 20, p);
    ASSERT_TRUE(mesh.has_value()) << c.plane << ": " << mesh.error().message();
    EXPECT_NEAR(volume(*mesh), 1.0, 1e-6) << c.plane << c.agreement;
    EXPECT_EQ(kinds(p), c.emptied ? std::vector{BoolFailureKind::DifferenceEmptiedHost} : std::vector<BoolFailureKind>{})
        << c.plane << c.agreement;
  }
}

TEST(BooleanMachine, RoundAndPointedPrimitivesAreOperands) {
  // A cylinder, a cone and a pyramid standing on the block's top face, joined to it.
  for (const char* primitive : {"IFCRIGHTCIRCULARCYLINDER(#7,2.,0.25)", "IFCRIGHTCIRCULARCONE(#7,2.,0.25)",
                                "IFCRECTANGULARPYRAMID(#7,0.5,0.5,2.)"}) {
    StepText f(with(base_lines(), {std::string("#30=") + primitive + ";", "#20=IFCBOOLEANRESULT(.UNION.,#5,#30);"}));
    BooleanClippingProcessor p;
    auto mesh = drain(f, 20, p);
    ASSERT_TRUE(mesh.has_value()) << primitive << ": " << mesh.error().message();
    const auto k = kinds(p);
    EXPECT_EQ(std::count(k.begin(), k.end(), BoolFailureKind::UnsupportedOperand), 0) << primitive;
    EXPECT_NEAR(mesh->bounds().second[2], 2.5f, 1e-6) << primitive;
  }
}

TEST(BooleanMachine, LongUnionChainsGrowTheirMeshInPlace) {
  // 5,000 unions of blocks standing apart onto the chain below: operands whose boxes do not touch
  // are the same solid merged, so each node appends one block to the chain's mesh without the
  // kernel; a copy of that mesh per node made this cost the square of the chain.
  constexpr std::size_t kNodes = 5000;
  std::vector<std::string> lines = base_lines();
  for (std::size_t k = 0; k < kNodes; ++k) {
    const std::size_t at = 3 * (k + 1);
    lines.push_back(fmt::format("#{}=IFCCARTESIANPOINT(({}.,0.,0.));", 100000 + 3 * k, at));
    lines.push_back(fmt::format("#{}=IFCAXIS2PLACEMENT3D(#{},#2,#3);", 100001 + 3 * k, 100000 + 3 * k));
    lines.push_back(fmt::format("#{}=IFCBLOCK(#{},1.,1.,1.);", 100002 + 3 * k, 100001 + 3 * k));
    lines.push_back(fmt::format("#{}=IFCBOOLEANRESULT(.UNION.,#{},#{});", 1000 + k, k == 0 ? 5 : 999 + k, 100002 + 3 * k));
  }
  StepText f(lines);
  BooleanClippingProcessor p;
  auto mesh = drain(f, 999 + kNodes, p);
  ASSERT_TRUE(mesh.has_value()) << mesh.error().message();
  EXPECT_EQ(mesh->indices.size(), (kNodes + 1) * 36);
  EXPECT_NEAR(volume(*mesh), double(kNodes + 1), 1e-6 * kNodes);
  EXPECT_TRUE(p.failures().records().empty());
  // The same block united with itself over and over stays one block, from the kernel.
  std::vector<std::string> same = base_lines();
  for (std::size_t k = 0; k < 50; ++k) {
    same.push_back(fmt::format("#{}=IFCBOOLEANRESULT(.UNION.,#{},#5);", 1000 + k, k == 0 ? 5 : 999 + k));
  }
  StepText g(same);
  BooleanClippingProcessor q;
  auto block = drain(g, 1049, q);
  ASSERT_TRUE(block.has_value()) << block.error().message();
  EXPECT_EQ(block->triangle_count(), 12u);
  EXPECT_NEAR(volume(*block), 1.0, 1e-9);
  EXPECT_TRUE(q.failures().records().empty());
}

TEST(BooleanMachine, AnOperandSharedByAChainIsMeshedOnce) {
  // 2,000 differences that all subtract one face set of 20,000 triangles: the operand is meshed
  // for the first node and shared by the others, where every node meshed it again. It lies apart
  // from the block, so each node is refused before the kernel.
  constexpr std::size_t kNodes = 2000;
  constexpr std::size_t kColumns = 10001;
  std::string points;
  std::string faces;
  for (std::size_t k = 0; k < kColumns; ++k) {
    const double x = 10.0 + static_cast<double>(k) / kColumns;  // apart from the block
    points += fmt::format("{}({},0.,0.),({},1.,2.)", k == 0 ? "" : ",", x, x);
    if (k + 1 < kColumns) {
      const std::size_t a = 2 * k + 1;
      faces += fmt::format("{}({},{},{}),({},{},{})", k == 0 ? "" : ",", a, a + 2, a + 1, a + 1, a + 2, a + 3);
    }
  }
  std::vector<std::string> lines = base_lines();
  lines.push_back(fmt::format("#40=IFCCARTESIANPOINTLIST3D(({}));", points));
  lines.push_back(fmt::format("#41=IFCTRIANGULATEDFACESET(#40,$,.F.,({}),$);", faces));
  for (std::size_t k = 0; k < kNodes; ++k) {
    lines.push_back(fmt::format("#{}=IFCBOOLEANRESULT(.DIFFERENCE.,#{},#41);", 1000 + k, k == 0 ? 5 : 999 + k));
  }
  StepText f(lines);
  BooleanClippingProcessor p;
  auto mesh = drain(f, 999 + kNodes, p);
  ASSERT_TRUE(mesh.has_value()) << mesh.error().message();
  EXPECT_NEAR(volume(*mesh), 1.0, 1e-6);  // the operand lies apart: every node keeps the host
  const auto k = kinds(p);
  EXPECT_EQ(std::count(k.begin(), k.end(), BoolFailureKind::NoBoundsOverlap), std::ptrdiff_t{kNodes});
}

struct ErrorCase {
  const char* name;
  std::vector<std::string> lines;
  std::uint32_t item;
  std::string message;
};

TEST(BooleanMachine, RefusesCyclesAndMalformedNodes) {
  const std::vector<ErrorCase> cases = {
      {"second operand is the node itself", {"#20=IFCBOOLEANRESULT(.UNION.,#5,#20);"}, 20,
       "Geometry processing error: Cyclic boolean/CSG operand reference at #20"},
      {"first operand chain loops", {"#20=IFCBOOLEANRESULT(.DIFFERENCE.,#21,#9);",
                                     "#21=IFCBOOLEANRESULT(.DIFFERENCE.,#20,#9);"},
       20, "Geometry processing error: cyclic boolean FirstOperand chain at #20"},
      {"no first operand", {"#20=IFCBOOLEANRESULT(.DIFFERENCE.);"}, 20,
       "Geometry processing error: BooleanResult missing FirstOperand"},
      {"first operand missing", {"#20=IFCBOOLEANRESULT(.DIFFERENCE.,#999,#9);"}, 20,
       "Geometry processing error: Failed to resolve FirstOperand"},
      {"first operand not a reference", {"#20=IFCBOOLEANRESULT(.DIFFERENCE.,$,#9);"}, 20,
       "Geometry processing error: Failed to resolve FirstOperand"},
  };
  for (const auto& c : cases) {
    StepText f(with(base_lines(), c.lines));
    BooleanClippingProcessor p;
    auto mesh = drain(f, c.item, p);
    ASSERT_FALSE(mesh.has_value()) << c.name;
    EXPECT_EQ(mesh.error().message(), c.message) << c.name;
  }
}

// A chain of `depth` nested SecondOperand nodes below the root.
std::vector<std::string> nested(std::size_t depth) {
  std::vector<std::string> lines = base_lines();
  for (std::size_t i = 0; i < depth; ++i) {
    lines.push_back(fmt::format("#{}=IFCBOOLEANRESULT(.DIFFERENCE.,#5,#{});", 100 + i, 101 + i));
  }
  lines.push_back(fmt::format("#{}=IFCBOOLEANRESULT(.DIFFERENCE.,#5,#9);", 100 + depth));
  return lines;
}

TEST(BooleanMachine, NestingDepthTenEvaluatesElevenIsRefused) {
  {
    StepText f(nested(10));
    BooleanClippingProcessor p;
    EXPECT_TRUE(drain(f, 100, p).has_value());
  }
  StepText f(nested(11));
  BooleanClippingProcessor p;
  auto mesh = drain(f, 100, p);
  ASSERT_FALSE(mesh.has_value());
  EXPECT_EQ(mesh.error().message(), "Geometry processing error: Boolean nesting depth 11 exceeds limit 10");
}

TEST(BooleanMachine, CsgSolidsRestartTheDepthUntilThePathLimit) {
  // Each level is a CSG solid whose root subtracts the next level: depth restarts at 0 every time,
  // so only the path limit ends the nesting.
  std::vector<std::string> lines = base_lines();
  const std::size_t levels = 40;
  for (std::size_t i = 0; i < levels; ++i) {
    lines.push_back(fmt::format("#{}=IFCCSGSOLID(#{});", 200 + 2 * i, 201 + 2 * i));
    lines.push_back(fmt::format("#{}=IFCBOOLEANRESULT(.DIFFERENCE.,#5,#{});", 201 + 2 * i, 202 + 2 * i));
  }
  lines.push_back(fmt::format("#{}=IFCBOOLEANRESULT(.DIFFERENCE.,#5,#9);", 200 + 2 * levels));
  StepText f(lines);
  BooleanClippingProcessor p;
  auto mesh = drain(f, 200, p);
  ASSERT_FALSE(mesh.has_value());
  EXPECT_NE(mesh.error().message().find("operand chain exceeds 64 nested nodes"), std::string::npos)
      << mesh.error().message();
}

// A FirstOperand chain of `length` differences whose SecondOperand is the same small boolean node.
std::vector<std::string> shared_second(std::size_t length) {
  std::vector<std::string> lines = base_lines();
  lines.push_back("#50=IFCBOOLEANRESULT(.DIFFERENCE.,#5,#9);");
  for (std::size_t i = 0; i < length; ++i) {
    const std::string first = i + 1 == length ? "#5" : fmt::format("#{}", 1001 + i);
    lines.push_back(fmt::format("#{}=IFCBOOLEANRESULT(.DIFFERENCE.,{},#50);", 1000 + i, first));
  }
  return lines;
}

TEST(BooleanMachine, TheVisitPastTheLimitIsRefusedAndRecorded) {
  {
    StepText f(shared_second(1023));  // the root and 1023 entries of #50
    BooleanClippingProcessor p;
    auto mesh = drain(f, 1000, p);
    ASSERT_TRUE(mesh.has_value()) << mesh.error().message();
    const auto k = kinds(p);
    EXPECT_EQ(std::count(k.begin(), k.end(), BoolFailureKind::OperandBudgetExhausted), 0);
  }
  StepText f(shared_second(1024));
  BooleanClippingProcessor p;
  auto mesh = drain(f, 1000, p);
  ASSERT_FALSE(mesh.has_value());
  EXPECT_EQ(mesh.error().message(), "Geometry processing error: Boolean/CSG operand walk exceeds 1024 node visits at #50");
  const auto k = kinds(p);
  ASSERT_FALSE(k.empty());
  EXPECT_EQ(k.back(), BoolFailureKind::OperandBudgetExhausted);
  EXPECT_EQ(p.failures().records().back().op, BoolOp::Unknown);
  EXPECT_EQ(std::count(k.begin(), k.end(), BoolFailureKind::OperandBudgetExhausted), 1);
}

struct RecordCase {
  const char* name;
  std::vector<std::string> lines;
  BoolFailureKind kind;  // recorded exactly once, first of the records of this kind
  BoolOp op;
  bool empty_result;
};

TEST(BooleanMachine, RecordsRecoverableFailuresAndGoesOn) {
  const std::vector<RecordCase> cases = {
      {"operand type without a processor",
       {"#30=IFCCIRCLE(#4,1.);", "#20=IFCBOOLEANRESULT(.DIFFERENCE.,#5,#30);"},
       BoolFailureKind::UnsupportedOperand, BoolOp::Difference, false},
      {"unions above an emptied base record it once",
       {"#30=IFCCARTESIANPOINT((0.,0.,2.));", "#31=IFCAXIS2PLACEMENT3D(#30,#2,#3);", "#32=IFCPLANE(#31);",
        "#33=IFCHALFSPACESOLID(#32,.T.);", "#34=IFCBOOLEANRESULT(.DIFFERENCE.,#5,#33);",
        "#35=IFCBOOLEANRESULT(.UNION.,#34,#5);", "#20=IFCBOOLEANRESULT(.UNION.,#35,#5);"},
       BoolFailureKind::EmptyOperand, BoolOp::Union, false},
      {"intersection without a second operand is empty",
       {"#20=IFCBOOLEANRESULT(.INTERSECTION.,#5,$);"},
       BoolFailureKind::EmptyOperand, BoolOp::Intersection, true},
      {"difference with a missing second operand keeps the host",
       {"#20=IFCBOOLEANRESULT(.DIFFERENCE.,#5,#999);"},
       BoolFailureKind::EmptyOperand, BoolOp::Difference, false},
      {"unknown operator skips the node",
       {"#20=IFCBOOLEANRESULT(.XOR.,#5,#9);"},
       BoolFailureKind::UnknownBooleanOperator, BoolOp::Unknown, false},
  };
  for (const auto& c : cases) {
    StepText f(with(base_lines(), c.lines));
    BooleanClippingProcessor p;
    auto mesh = drain(f, 20, p);
    ASSERT_TRUE(mesh.has_value()) << c.name << ": " << mesh.error().message();
    const auto k = kinds(p);
    EXPECT_EQ(std::count(k.begin(), k.end(), c.kind), 1) << c.name;
    for (const auto& record : p.failures().records()) {
      if (record.reason.kind == c.kind) {
        EXPECT_EQ(record.op, c.op) << c.name;
      }
    }
    EXPECT_EQ(mesh->positions.empty(), c.empty_result) << c.name;
  }
}

TEST(BooleanMachine, ABatchOfPrismsIsSubtractedAsOneUnion) {
  // Three differences by polygonal bounded half-spaces: the prisms are united exactly and the batch
  // is subtracted as that one union.
  StepText f(with(base_lines(), {
                                    "#40=IFCCARTESIANPOINT((0.,0.));",
                                    "#41=IFCCARTESIANPOINT((1.,0.));",
                                    "#42=IFCCARTESIANPOINT((1.,1.));",
                                    "#43=IFCPOLYLINE((#40,#41,#42,#40));",
                                    "#44=IFCPOLYGONALBOUNDEDHALFSPACE(#8,.F.,#4,#43);",
                                    "#20=IFCBOOLEANRESULT(.DIFFERENCE.,#21,#44);",
                                    "#21=IFCBOOLEANRESULT(.DIFFERENCE.,#22,#44);",
                                    "#22=IFCBOOLEANRESULT(.DIFFERENCE.,#5,#44);",
                                }));
  BooleanClippingProcessor p;
  auto mesh = drain(f, 20, p);
  ASSERT_TRUE(mesh.has_value()) << mesh.error().message();
  // The prism over the triangle (0,0)-(1,0)-(1,1), below the plane z = 0.5, goes: a quarter.
  EXPECT_TRUE(kinds(p).empty());
  EXPECT_NEAR(volume(*mesh), 0.75, 1e-6);
  EXPECT_TRUE(mesh_check::closed_enough_to_emit(*mesh));
}

TEST(BooleanMachine, StepsAndFinishOutOfOrder) {
  StepText f(with(base_lines(), {"#20=IFCBOOLEANRESULT(.DIFFERENCE.,#5,#9);"}));
  BooleanClippingProcessor p;
  BooleanMachine machine(f.entity(20), TessellationQuality());
  auto early = machine.finish();
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "Geometry processing error: Boolean continuation step requested out of order");
  EXPECT_EQ(machine.next(), BooleanMachine::Next::Source);
  auto wrong = machine.numerical(p);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "Geometry processing error: Boolean continuation step requested out of order");
  int steps = 0;
  while (machine.next() != BooleanMachine::Next::Finish) {
    auto step = machine.next() == BooleanMachine::Next::Numerical ? machine.numerical(p) : machine.source(p, f.decoder());
    ASSERT_TRUE(step.has_value()) << step.error().message();
    ++steps;
  }
  EXPECT_GE(steps, 2);
  auto mesh = machine.finish();
  ASSERT_TRUE(mesh.has_value());
  EXPECT_NEAR(volume(*mesh), 0.5, 1e-6);
  EXPECT_FALSE(machine.finish().has_value());  // the value was taken
}

// A FirstOperand chain of `length` half-space differences down to the block.
std::vector<std::string> long_chain(std::size_t length) {
  std::vector<std::string> lines = base_lines();
  for (std::size_t i = 0; i < length; ++i) {
    const std::string first = i + 1 == length ? "#5" : fmt::format("#{}", 1001 + i);
    lines.push_back(fmt::format("#{}=IFCBOOLEANRESULT(.DIFFERENCE.,{},#9);", 1000 + i, first));
  }
  return lines;
}

TEST(BooleanMachine, LongChainsAndDeepNestingEndOnASmallStack) {
  StepText chain(long_chain(20000));
  bool chain_done = false;
  ASSERT_TRUE(testing::run_with_stack(kSmallStack, [&] {
    BooleanClippingProcessor p;
    auto mesh = drain(chain, 1000, p);
    ASSERT_TRUE(mesh.has_value()) << mesh.error().message();
    EXPECT_NEAR(volume(*mesh), 0.5, 1e-6);
    chain_done = true;
  }));
  EXPECT_TRUE(chain_done);

  StepText deep(nested(20000));
  bool deep_done = false;
  ASSERT_TRUE(testing::run_with_stack(kSmallStack, [&] {
    BooleanClippingProcessor p;
    auto mesh = drain(deep, 100, p);
    ASSERT_FALSE(mesh.has_value());
    EXPECT_EQ(mesh.error().message(), "Geometry processing error: Boolean nesting depth 11 exceeds limit 10");
    deep_done = true;
  }));
  EXPECT_TRUE(deep_done);
}

}  // namespace
}  // namespace korvo::geometry::program

namespace korvo::geometry::program {
namespace {

// The whole product around a 20,000-node chain (cache lookup, content signature, placement) runs
// on a small stack, directly and step by step; a 20,000-deep nesting ends in the depth error there.
TEST(BooleanMachine, ProductsOfLongChainsRunOnASmallStack) {
  const std::vector<std::pair<std::uint32_t, bool>> cases = {{1000, true}, {100, false}};
  for (const auto& [root, evaluates] : cases) {
    std::vector<std::string> lines = root == 1000 ? long_chain(20000) : nested(20000);
    const auto product = testing::product_lines(90, "IFCWALL", fmt::format("#{}", root), "Clipping");
    lines.insert(lines.end(), product.begin(), product.end());
    StepText f(lines);
    for (int stepwise = 0; stepwise < 2; ++stepwise) {
      bool done = false;
      ASSERT_TRUE(testing::run_with_stack(kSmallStack, [&] {
        GeometryRouter router = testing::run_router();
        GeometryProgram program(ProductControl(f.entity(90), 0, nullptr, ProductControl::kLinkTopLevel));
        if (stepwise) {
          // No longer fresh: run takes the stepwise loop. The request just issued must be carried
          // through by hand first.
          auto first = program.request();
          ASSERT_TRUE(first.has_value() && first->has_value());
          auto reply = program.execute(**first, router, f.decoder());
          ASSERT_TRUE(reply.has_value());
          ASSERT_EQ(program.accept(std::move(*reply), router), nullptr);
        }
        auto ran = program.run(router, f.decoder());
        if (evaluates) {
          ASSERT_TRUE(ran.has_value()) << ran.error().message();
          auto parts = std::move(program).finish_parts();
          ASSERT_TRUE(parts.has_value()) << parts.error().message();
          ASSERT_EQ(parts->size(), 1u);
          EXPECT_NEAR(volume((*parts)[0]), 0.5, 1e-6);
        } else {
          auto parts = ran ? std::move(program).finish_parts() : Result<std::vector<Mesh>>(std::unexpected(ran.error()));
          ASSERT_FALSE(parts.has_value());
          EXPECT_EQ(parts.error().message(), "Geometry processing error: Boolean nesting depth 11 exceeds limit 10");
        }
        done = true;
      }));
      EXPECT_TRUE(done) << root << " " << stepwise;
    }
  }
}

}  // namespace
}  // namespace korvo::geometry::program
