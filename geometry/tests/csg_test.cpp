// CSG primitives and solids, and the clipping processor's plane clip, normals and checks.
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvo/geometry/csg/clipping.hpp"
#include "exact_topology/exact_topology.hpp"
#include "exact_topology/kernel_grid.hpp"
#include "korvo/geometry/item_mesh.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "kernel/wide_int.hpp"
#include "processors/csg_primitive/primitives.hpp"
#include "program/constructor.hpp"
#include "shape_checks.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using diagnostics::BoolFailureKind;
using diagnostics::BoolOp;
using testing::ShapeStep;

Result<Mesh> mesh_of(const std::string& data, std::uint32_t id, std::uint8_t level = 2) {
  ShapeStep f(data);
  return mesh_representation_item(f.entity(id), f.decoder, TessellationQuality(level));
}

// ---- Primitives ----

TEST(CsgPrimitive, BlockAndSphere) {
  auto block = mesh_of("#1=IFCBLOCK($,1.,2.,3.);", 1);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->vertex_count(), 24u);
  EXPECT_EQ(block->triangle_count(), 12u);
  EXPECT_TRUE(testing::closed(*block));
  EXPECT_NEAR(testing::signed_volume(*block), 6.0, 1e-12);
  EXPECT_EQ(block->bounds().second, (Vec3f{1, 2, 3}));
  struct Case {
    std::uint8_t level;
    std::size_t vertices;
    std::size_t triangles;
  } spheres[] = {{0, 35, 36}, {1, 117, 168}, {2, 425, 720}, {3, 1617, 2976}, {4, 6305, 12096}};
  for (const auto& c : spheres) {
    auto sphere = mesh_of("#1=IFCSPHERE($,2.);", 1, c.level);
    ASSERT_TRUE(sphere.has_value());
    EXPECT_EQ(sphere->vertex_count(), c.vertices) << int(c.level);
    EXPECT_EQ(sphere->triangle_count(), c.triangles) << int(c.level);
    EXPECT_GT(testing::signed_volume(*sphere), 0.0);
  }
}

TEST(CsgPrimitive, CylinderConeAndPyramid) {
  const double pi = 3.141592653589793;
  // Round bases get 36 segments at level 2, so volumes are those of the inscribed 36-gon.
  const double polygon = 0.5 * 36 * std::sin(2 * pi / 36);  // area of the unit-radius 36-gon
  struct Case {
    const char* data;
    std::size_t vertices;
    std::size_t triangles;
    double volume;
    Vec3f lo, hi;
  } cases[] = {
      {"#1=IFCRIGHTCIRCULARCYLINDER($,3.,2.);", 36 * 4 + 2, 36 * 4, polygon * 4 * 3, {-2, -2, 0}, {2, 2, 3}},
      {"#1=IFCRIGHTCIRCULARCONE($,3.,2.);", 36 * 3 + 1, 36 * 2, polygon * 4 * 3 / 3, {-2, -2, 0}, {2, 2, 3}},
      {"#1=IFCRECTANGULARPYRAMID($,2.,4.,3.);", 16, 6, 2 * 4 * 3 / 3.0, {0, 0, 0}, {2, 4, 3}},
      {"#2=IFCCSGSOLID(#3);\n#3=IFCRIGHTCIRCULARCONE($,3.,2.);\n#1=IFCCSGSOLID(#3);", 36 * 3 + 1, 36 * 2,
       polygon * 4 * 3 / 3, {-2, -2, 0}, {2, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto m = mesh_of(c.data, 1);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->vertex_count(), c.vertices);
    EXPECT_EQ(m->triangle_count(), c.triangles);
    EXPECT_TRUE(testing::closed(*m));
    EXPECT_NEAR(testing::signed_volume(*m), c.volume, 1e-5);  // single-precision positions
    const auto [lo, hi] = m->bounds();
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(lo[a], c.lo[a], 1e-6);
      EXPECT_NEAR(hi[a], c.hi[a], 1e-6);
    }
    // Every normal is a unit vector pointing away from the solid's axis or base.
    for (std::size_t i = 0; i < m->vertex_count(); ++i) {
      const float* n = &m->normals[3 * i];
      EXPECT_NEAR(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 1.0, 1e-6);
    }
  }
  // A cone hung upside down from a placement 500 up, as georeferencing markers are drawn: apex at
  // the origin, base at 500; fewer segments at level 0.
  const std::string hung =
      "#2=IFCCARTESIANPOINT((0.,0.,500.));\n#3=IFCDIRECTION((0.,0.,-1.));\n#4=IFCDIRECTION((-1.,0.,0.));\n"
      "#5=IFCAXIS2PLACEMENT3D(#2,#3,#4);\n#1=IFCRIGHTCIRCULARCONE(#5,500.,150.);";
  auto cone = mesh_of(hung, 1);
  ASSERT_TRUE(cone.has_value());
  EXPECT_NEAR(cone->bounds().first[2], 0.0, 1e-3);
  EXPECT_NEAR(cone->bounds().second[2], 500.0, 1e-3);
  EXPECT_GT(testing::signed_volume(*cone), 0.0);
  EXPECT_EQ(mesh_of(hung, 1, 0)->triangle_count(), 8u * 2);
}

TEST(CsgPrimitive, PositionedBlock) {
  // Rotated a quarter turn about Z and moved to (10, 0, 0): x runs along -Y... the box spans
  // x in [8, 10] and y in [0, 1].
  auto m = mesh_of(
      "#1=IFCCARTESIANPOINT((10.,0.,0.));\n#2=IFCDIRECTION((0.,0.,1.));\n#3=IFCDIRECTION((0.,1.,0.));\n"
      "#4=IFCAXIS2PLACEMENT3D(#1,#2,#3);\n#5=IFCBLOCK(#4,1.,2.,3.);",
      5);
  ASSERT_TRUE(m.has_value());
  const auto [lo, hi] = m->bounds();
  EXPECT_EQ(lo, (Vec3f{8, 0, 0}));
  EXPECT_EQ(hi, (Vec3f{10, 1, 3}));
  EXPECT_NEAR(testing::signed_volume(*m), 6.0, 1e-9);
  // The bottom face's normal turned with the block stays (0, 0, -1); the first side face's turns.
  EXPECT_EQ(m->normals[2], -1.0f);
  EXPECT_NEAR(m->normals[3 * 8], 1.0, 1e-12);  // front face (0, -1, 0) becomes (1, 0, 0)
}

TEST(CsgPrimitive, Errors) {
  struct Case {
    const char* data;
    const char* error;
  } cases[] = {
      {"#1=IFCBLOCK($,1.,2.,0.);", "IfcBlock requires finite positive lengths, got (1, 2, 0)"},
      {"#1=IFCBLOCK($,1.,2.,$);", "IfcBlock missing ZLength"},
      {"#1=IFCBLOCK($,$,$,$);", "IfcBlock missing XLength"},
      {"#1=IFCSPHERE($,-1.);", "IfcSphere requires finite positive radius, got -1"},
      {"#1=IFCSPHERE($,$);", "IfcSphere missing Radius"},
      {"#2=IFCBLOCK($,1.,1.,1.);\n#3=IFCCSGSOLID(#2);\n#1=IFCCSGSOLID(#3);",
       "IfcCsgSolid TreeRootExpression must be IfcBooleanResult or IfcCsgPrimitive3D, not another IfcCsgSolid (spec "
       "violation)"},
      {"#2=IFCCARTESIANPOINT((0.,0.,0.));\n#1=IFCCSGSOLID(#2);",
       "Unsupported IfcCsgSolid TreeRootExpression: IfcCartesianPoint"},
      {"#1=IFCRIGHTCIRCULARCYLINDER($,$,1.);", "IfcRightCircularCylinder missing Height"},
      {"#1=IFCRIGHTCIRCULARCONE($,1.,$);", "IfcRightCircularCone missing BottomRadius"},
      {"#1=IFCRIGHTCIRCULARCONE($,1.,0.);", "IfcRightCircularCone requires finite positive dimensions, got (1, 0)"},
      {"#1=IFCRECTANGULARPYRAMID($,1.,2.);", "IfcRectangularPyramid missing Height"},
      {"#1=IFCRECTANGULARPYRAMID($,1.,-2.,3.);",
       "IfcRectangularPyramid requires finite positive dimensions, got (1, -2, 3)"},
      {"#1=IFCCSGSOLID($);", "IfcCsgSolid TreeRootExpression unresolved"},
      {"#1=IFCCSGSOLID(#9);", "IfcCsgSolid TreeRootExpression unresolved"},
  };
  for (const auto& c : cases) {
    ShapeStep f(c.data);
    const core::DecodedEntity item = f.entity(1);
    const Error error = item.ifc_type == core::IfcType::IfcCsgSolid
                            ? processors::resolve_tree_root(item, f.decoder).error()
                            : mesh_representation_item(item, f.decoder, TessellationQuality()).error();
    EXPECT_EQ(error.message(), std::string("Geometry processing error: ") + c.error) << c.data;
  }
}

TEST(CsgPrimitive, PlansAndRoots) {
  ShapeStep f("#1=IFCBLOCK($,1.,2.,3.);\n#2=IFCSPHERE($,1.);\n#3=IFCCSGSOLID(#1);");
  for (const std::uint32_t id : {1u, 2u}) {
    const core::DecodedEntity item = f.entity(id);
    const auto processor = id == 1 ? ProcessorHandle(std::make_shared<processors::BlockProcessor>())
                                   : ProcessorHandle(std::make_shared<processors::SphereProcessor>());
    auto declined = processor->lower_owned(item, f.decoder, TessellationQuality(), Vector3{1, 0, 0});
    ASSERT_TRUE(declined.has_value());
    EXPECT_FALSE(declined->has_value());
    auto planned = processor->lower_owned(item, f.decoder, TessellationQuality(), std::nullopt);
    ASSERT_TRUE(planned.has_value() && planned->has_value());
  }
  auto root = processors::resolve_tree_root(f.entity(3), f.decoder);
  ASSERT_TRUE(root.has_value());
  auto mesh = processors::primitive_root_mesh(*root, f.decoder, core::IfcSchema(), TessellationQuality());
  ASSERT_TRUE(mesh.has_value());
  EXPECT_EQ(mesh->triangle_count(), 12u);
}

// ---- The clipping processor ----

csg::Triangle triangle(double z0, double z1, double z2) {
  return csg::Triangle{{Vec3d{0, 0, z0}, Vec3d{1, 0, z1}, Vec3d{0, 1, z2}}};
}

TEST(PlaneClip, TriangleCases) {
  const csg::Plane plane{{0, 0, 0}, {0, 0, 1}};
  const double eps = 1e-6;
  struct Case {
    const char* name;
    csg::Triangle t;
    csg::TriangleClip::Kind kind;
    int count;
  } cases[] = {
      {"inside the band behind the plane", triangle(-0.5 * eps, -0.5 * eps, -0.5 * eps), csg::TriangleClip::Kind::Keep, 0},
      {"beyond the band", triangle(-2 * eps, -2 * eps, -2 * eps), csg::TriangleClip::Kind::Discard, 0},
      {"one corner in front", triangle(1, -1, -1), csg::TriangleClip::Kind::Split, 1},
      {"two corners in front", triangle(1, 1, -1), csg::TriangleClip::Kind::Split, 2},
      {"a corner on the plane", triangle(0, -1, -1), csg::TriangleClip::Kind::Split, 1},
  };
  for (const auto& c : cases) {
    const auto clip = csg::clip_triangle_with_epsilon(c.t, plane, eps);
    EXPECT_EQ(clip.kind, c.kind) << c.name;
    EXPECT_EQ(clip.count, c.count) << c.name;
  }
  // A corner on the plane with the other two behind gives a degenerate triangle: normal (0, 0, 1).
  const auto clip = csg::clip_triangle_with_epsilon(triangle(0, -1, -1), plane, eps);
  Mesh m;
  csg::add_triangle_to_mesh(m, clip.split[0]);
  EXPECT_EQ((std::vector<float>(m.normals.begin(), m.normals.begin() + 3)), (std::vector<float>{0, 0, 1}));
}

TEST(PlaneClip, MeshClipKeepsOrientationAndScalesItsBand) {
  Mesh m;
  csg::add_triangle_to_mesh(m, csg::Triangle{{Vec3d{0, 0, -1}, Vec3d{1, 0, 1}, Vec3d{0, 1, 1}}});
  csg::ClippingProcessor clipper;
  const Mesh front = clipper.clip_mesh(m, csg::Plane{{0, 0, 0}, {0, 0, 1}});
  ASSERT_EQ(front.triangle_count(), 2u);
  for (std::size_t t = 0; t < 2; ++t) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(front.normals[9 * t + k], m.normals[k], 1e-6);
  }
  // z of 1e4: the band is 1e4 · 2^-22 (about 2.4e-3), so a triangle 1e-3 behind the plane stays;
  // near z = 1 the band is the processor's 1e-6 and the same triangle goes.
  const auto flat_at = [](double z) {
    Mesh out;
    csg::add_triangle_to_mesh(out, csg::Triangle{{Vec3d{1, 1, z}, Vec3d{-1, 1, z}, Vec3d{1, -1, z}}});
    return out;
  };
  EXPECT_EQ(clipper.clip_mesh(flat_at(1e4 - 1e-3), csg::Plane{{0, 0, 1e4}, {0, 0, 1}}).triangle_count(), 1u);
  EXPECT_EQ(clipper.clip_mesh(flat_at(1 - 1e-3), csg::Plane{{0, 0, 1}, {0, 0, 1}}).triangle_count(), 0u);
  // Positions without indices clip to nothing.
  Mesh loose;
  loose.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  EXPECT_TRUE(clipper.clip_mesh(loose, csg::Plane{}).positions.empty());
}

TEST(PlaneClip, SmoothNormals) {
  // A cube of eight shared vertices: each corner's normal is the normalised sum of its faces'.
  Mesh cube;
  for (int i = 0; i < 8; ++i) cube.positions.insert(cube.positions.end(), {float(i & 1), float((i >> 1) & 1), float(i >> 2)});
  cube.indices = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4, 2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
  csg::calculate_normals(cube);
  ASSERT_EQ(cube.normals.size(), 24u);
  const float s = static_cast<float>(1.0 / std::sqrt(3.0));
  const float* corner7 = &cube.normals[21];
  // Corner 7 touches two triangles of each of its three faces, with equal areas.
  EXPECT_NEAR(corner7[0], s, 1e-6);
  EXPECT_NEAR(corner7[1], s, 1e-6);
  EXPECT_NEAR(corner7[2], s, 1e-6);
  // Positions without indices: every normal is (0, 0, 1).
  Mesh loose;
  loose.positions = {0, 0, 0, 1, 0, 0};
  csg::calculate_normals(loose);
  EXPECT_EQ(loose.normals, (std::vector<float>{0, 0, 1, 0, 0, 1}));
}

TEST(ClippingProcessor, DegenerateDifferenceResults) {
  const auto triangles = [](std::size_t n, float reach = 1.0f) {
    Mesh m;
    for (std::size_t i = 0; i < n; ++i) {
      csg::add_triangle_to_mesh(m, csg::Triangle{{Vec3d{0, 0, 0}, Vec3d{reach, 0, 0}, Vec3d{0, 1, 0}}});
    }
    return m;
  };
  // Forty triangles on forty planes: consolidation merges none of them.
  Mesh host;
  for (int i = 0; i < 40; ++i) {
    csg::add_triangle_to_mesh(host, csg::Triangle{{Vec3d{0, 0, double(i)}, Vec3d{1, 0, double(i)}, Vec3d{0, 1, i + 0.5}}});
  }
  struct Case {
    const char* name;
    Mesh result;
    bool degenerate;
  } cases[] = {
      {"empty", Mesh{}, false},
      {"three triangles", triangles(3), true},
      {"nine of forty", triangles(9), true},
      {"ten of forty", triangles(10), false},
      {"poking out by 2 %", triangles(20, 1.02f), true},
      {"poking out by 0.5 %", triangles(20, 1.005f), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(csg::ClippingProcessor::difference_result_looks_degenerate(host, c.result), c.degenerate) << c.name;
  }
}

// An axis-aligned box from lo to hi, outward.
Mesh box(Vec3d lo, Vec3d hi) {
  Mesh m = processors::build_axis_aligned_box(hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]);
  for (std::size_t i = 0; i < m.positions.size(); ++i) m.positions[i] += static_cast<float>(lo[i % 3]);
  return m;
}

std::vector<BoolFailureKind> kinds_of(const csg::ClippingProcessor& clipper) {
  std::vector<BoolFailureKind> kinds;
  for (const auto& r : clipper.failures()) kinds.push_back(r.reason.kind);
  return kinds;
}

// Closed on the exact grid with the expected volume (dyadic corners: exact).
void expect_solid(const Mesh& m, double volume, const std::string& name) {
  EXPECT_TRUE(exact_topology::strict_closed_mesh(m)) << name;
  const auto grid = exact_topology::kernel_grid::analyze(m, true);
  ASSERT_TRUE(grid.has_value()) << name << ": defect " << int(grid.error());
  const auto six = kernel::Int256::mul(static_cast<__int128>(6.0 * volume * 0x1p32), __int128{1} << 16);
  EXPECT_EQ(kernel::to_decimal(grid->six_volume), kernel::to_decimal(six)) << name;
  EXPECT_GT(testing::signed_volume(m), 0.0) << name;
}

TEST(ClippingProcessor, RejectionsBeforeTheKernel) {
  const auto cube = [](double at) { return box({at, 0, 0}, {at + 1, 1, 1}); };
  struct Case {
    const char* name;
    Mesh host;
    Mesh cutter;
    csg::GroupReject reject;
    std::vector<BoolFailureKind> records;
  } cases[] = {
      {"empty host", Mesh{}, cube(0), csg::GroupReject::EmptyHost, {}},
      {"empty cutter", cube(0), Mesh{}, csg::GroupReject::NoOverlap, {BoolFailureKind::EmptyOperand}},
      {"apart", cube(0), cube(1.1), csg::GroupReject::NoOverlap, {BoolFailureKind::NoBoundsOverlap}},
  };
  for (const auto& c : cases) {
    csg::ClippingProcessor clipper;
    const auto outcome = clipper.subtract_single(c.host, c.cutter, false);
    EXPECT_TRUE(outcome.is_rejected()) << c.name;
    EXPECT_EQ(outcome.reject, c.reject) << c.name;
    EXPECT_EQ(kinds_of(clipper), c.records) << c.name;
  }
  // A cutter touching within the tolerance reaches the kernel, which removes nothing: the host
  // comes back unconfirmed (the arrangement is complete), whole and without a record.
  csg::ClippingProcessor clipper;
  const auto touching = clipper.subtract_single(cube(0), cube(1.0000005), false);
  ASSERT_FALSE(touching.is_rejected());
  EXPECT_EQ(touching.kind, csg::SubtractOutcome::Kind::Unconfirmed);
  expect_solid(touching.mesh, 1.0, "touching");
  EXPECT_TRUE(clipper.failures().empty());
  // Empty operands: a union answers the other operand, an intersection nothing, without records.
  EXPECT_EQ(clipper.intersection_mesh(cube(0), Mesh{}).triangle_count(), 0u);
  const std::vector<Mesh> list{Mesh{}, cube(0)};
  EXPECT_EQ(clipper.union_meshes(list).triangle_count(), 12u);
  EXPECT_TRUE(clipper.failures().empty());
}

TEST(ClippingProcessor, SubtractionsRunTheExactKernel) {
  const Mesh wall = box({0, 0, 0}, {4, 0.25, 3});
  struct Case {
    const char* name;
    Mesh host;
    Mesh cutter;
    bool promotion;
    csg::SubtractOutcome::Kind kind;
    double volume;  // 0: nothing left
  } cases[] = {
      {"a corner off a cube", box({0, 0, 0}, {1, 1, 1}), box({0.5, 0.5, 0.5}, {2, 2, 2}), false,
       csg::SubtractOutcome::Kind::Cut, 0.875},
      {"a window through a wall", wall, box({1, -1, 1}, {2, 1, 2}), true, csg::SubtractOutcome::Kind::Cut, 2.75},
      {"a window flush with both faces", wall, box({1, 0, 1}, {2, 0.25, 2}), true, csg::SubtractOutcome::Kind::Cut,
       2.75},
      {"a cavity inside", box({0, 0, 0}, {1, 1, 1}), box({0.25, 0.25, 0.25}, {0.75, 0.75, 0.75}), false,
       csg::SubtractOutcome::Kind::Cut, 0.875},
      {"a notch from the top of a fragmented host", box({0, 0, 0}, {1, 1, 1}).subdivided(2),
       box({0.25, -1, 0.5}, {0.5, 2, 2}), false, csg::SubtractOutcome::Kind::Cut, 1 - 0.125},
      {"everything removed", box({0, 0, 0}, {1, 1, 1}), box({-1, -1, -1}, {2, 2, 2}), false,
       csg::SubtractOutcome::Kind::Cut, 0},
  };
  for (const auto& c : cases) {
    csg::ClippingProcessor clipper;
    const auto outcome = clipper.subtract_single(c.host, c.cutter, c.promotion);
    ASSERT_EQ(outcome.kind, c.kind) << c.name << " " << csg::to_string(outcome.reject);
    if (c.volume == 0) {
      EXPECT_TRUE(outcome.mesh.positions.empty()) << c.name;
    } else {
      expect_solid(outcome.mesh, c.volume, c.name);
    }
    EXPECT_TRUE(clipper.failures().empty()) << c.name;
  }
}

TEST(ClippingProcessor, OperandsAtAnotherOriginAreRebased) {
  Mesh host = box({0, 0, 0}, {1, 1, 1});
  host.origin = {100, 0, 0};
  Mesh cutter = box({100.5, 0.5, 0.5}, {102, 2, 2});
  csg::ClippingProcessor clipper;
  const auto outcome = clipper.subtract_single(host, cutter, false);
  ASSERT_EQ(outcome.kind, csg::SubtractOutcome::Kind::Cut);
  EXPECT_EQ(outcome.mesh.origin, host.origin);
  expect_solid(outcome.mesh, 0.875, "rebased");
}

TEST(ClippingProcessor, SeventeenCuttersRunInTwoBatches) {
  // A bar 17 long with a notch cut from its top at every unit: 16 cutters in the first batch and
  // one in the second, which subtracts from the first batch's difference.
  const Mesh bar = box({0, 0, 0}, {17, 1, 1});
  std::vector<Mesh> notches;
  for (int i = 0; i < 17; ++i) notches.push_back(box({i + 0.25, -1, 0.5}, {i + 0.75, 2, 2}));
  std::vector<const Mesh*> cutters;
  for (const Mesh& m : notches) cutters.push_back(&m);
  (void)csg::census::take_records();
  csg::ClippingProcessor clipper;
  const auto outcome = clipper.subtract_mesh_many_inner(bar, cutters, true);
  const auto records = csg::census::take_records();
  ASSERT_EQ(outcome.kind, csg::SubtractOutcome::Kind::Cut) << csg::to_string(outcome.reject);
  expect_solid(outcome.mesh, 17 - 17 * 0.25, "bar");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].a_triangles, 12u);
  EXPECT_EQ(records[0].b_triangles, 16u * 12u);
  EXPECT_GT(records[1].a_triangles, 12u);  // the first batch's difference
  EXPECT_EQ(records[1].b_triangles, 12u);
  EXPECT_TRUE(clipper.failures().empty());

  // Cutters that remove nothing: unchanged, with no mesh.
  const Mesh beside = box({0, 1, 0}, {1, 2, 1});
  const Mesh* none[] = {&beside};
  const auto unchanged = clipper.subtract_mesh_many_inner(box({0, 0, 0}, {1, 1, 1}), none, false);
  EXPECT_TRUE(unchanged.is_rejected());
  EXPECT_EQ(unchanged.reject, csg::GroupReject::Unchanged);
  // Nothing that can touch the host: no census record at all.
  (void)csg::census::take_records();
  const Mesh far = box({5, 5, 5}, {6, 6, 6});
  const Mesh* apart[] = {&far, nullptr};
  EXPECT_EQ(clipper.subtract_mesh_many_inner(bar, apart, false).reject, csg::GroupReject::NoOverlap);
  EXPECT_TRUE(csg::census::take_records().empty());
}

// Trips every exact operation of this thread while alive.
struct TrippedBudget {
  std::uint64_t saved = kernel::budget::elem_cap();
  std::uint64_t saved_count = kernel::budget::elem_count();
  TrippedBudget() {
    kernel::budget::elem_cap() = 1;
    kernel::budget::elem_count() = 1;
  }
  ~TrippedBudget() {
    kernel::budget::elem_cap() = saved;
    kernel::budget::elem_count() = saved_count;
  }
};

TEST(ClippingProcessor, UnionsNeverLoseAnOperand) {
  const Mesh a = box({0, 0, 0}, {1, 1, 1});
  {
    csg::ClippingProcessor clipper;
    // Overlapping: the kernel's union. Abutting: one block. Apart: both, without the kernel.
    const Mesh overlapping = clipper.union_mesh(a, box({0.5, 0.5, 0.5}, {1.5, 1.5, 1.5}));
    expect_solid(overlapping, 2 - 0.125, "overlapping");
    const Mesh abutting = clipper.union_mesh(box({0, 0, 0}, {2, 1, 1.5}), box({2, 0, 0}, {4, 1, 1.5}));
    expect_solid(abutting, 6, "abutting");
    EXPECT_EQ(abutting.triangle_count(), 12u);
    const auto apart = clipper.union_pair(a, box({3, 0, 0}, {4, 1, 1}));
    EXPECT_FALSE(apart.from_kernel);
    expect_solid(apart.mesh, 2, "apart");
    const std::vector<Mesh> three{a, box({0.5, 0, 0}, {1.5, 1, 1}), box({1, 0, 0}, {2, 1, 1})};
    expect_solid(clipper.union_meshes(three), 2, "fold");
    EXPECT_TRUE(clipper.failures().empty());
  }
  // A tripped union records both counts and merges the operands.
  csg::ClippingProcessor clipper;
  Mesh acc = a.clone();
  {
    const TrippedBudget trip;
    EXPECT_FALSE(clipper.union_into(acc, box({0.5, 0, 0}, {1.5, 1, 1})));
  }
  EXPECT_EQ(acc.triangle_count(), 24u);
  ASSERT_EQ(clipper.failures().size(), 1u);
  EXPECT_EQ(clipper.failures()[0].reason, diagnostics::BoolFailureReason::operand_too_large(12, 12));
  EXPECT_EQ(clipper.failures()[0].op, BoolOp::Union);
  EXPECT_TRUE(clipper.has_operand_too_large_since(0));
  EXPECT_FALSE(clipper.has_operand_too_large_since(1));
}

// A chain of unions hands the accumulator's bounds from node to node instead of rescanning it: the
// carried bounds are those of the mesh whenever known, and the results are the ones a chain
// without them gives.
TEST(ClippingProcessor, UnionChainCarriesTheAccumulatorBounds) {
  Mesh shifted = box({0, 0, 0}, {1, 1, 1});
  shifted.origin = {10, 0, 0};
  const std::vector<Mesh> chain{box({3, 0, 0}, {4, 1, 1}),         // apart: merged
                                Mesh{},                             // empty: nothing changes
                                shifted,                            // apart, at another origin
                                box({3.5, 0.5, 0.5}, {5, 2, 2}),    // overlapping: the kernel's union
                                box({-4, -4, -4}, {-3, -3, -3})};   // apart again, after the kernel
  csg::ClippingProcessor with_box;
  csg::ClippingProcessor without_box;
  Mesh acc = box({0, 0, 0}, {1, 1, 1});
  Mesh plain = acc.clone();
  std::optional<std::array<float, 6>> known;
  for (std::size_t k = 0; k < chain.size(); ++k) {
    const bool a = with_box.union_into(acc, chain[k], &known);
    const bool b = without_box.union_into(plain, chain[k]);
    EXPECT_EQ(a, b) << k;
    EXPECT_EQ(acc.positions, plain.positions) << k;
    EXPECT_EQ(acc.indices, plain.indices) << k;
    if (known) {
      const auto [lo, hi] = acc.bounds();
      EXPECT_EQ((*known), (std::array<float, 6>{lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]})) << k;
    }
  }
  EXPECT_TRUE(known.has_value()) << "the last node merged without the kernel";
  expect_solid(acc, 1 + 1 + 1 + 1 + 1.5 * 1.5 * 1.5 - 0.5 * 0.5 * 0.5, "chain");
}

TEST(ClippingProcessor, IntersectionsAreExactOrEmptyWithARecord) {
  const Mesh a = box({0, 0, 0}, {1, 1, 1});
  const Mesh b = box({0.5, 0.5, 0.5}, {1.5, 1.5, 1.5});
  csg::ClippingProcessor clipper;
  expect_solid(clipper.intersection_mesh(a, b), 0.125, "intersection");
  EXPECT_TRUE(clipper.intersection_mesh(a, box({2, 0, 0}, {3, 1, 1})).positions.empty());
  EXPECT_TRUE(clipper.failures().empty());
  {
    const TrippedBudget trip;
    EXPECT_TRUE(clipper.intersection_mesh(a, b).positions.empty());
    const auto tripped = clipper.subtract_single(a, b, false);
    EXPECT_EQ(tripped.reject, csg::GroupReject::BudgetTripped);
  }
  ASSERT_EQ(clipper.failures().size(), 2u);
  EXPECT_EQ(clipper.failures()[0].op, BoolOp::Intersection);
  EXPECT_EQ(clipper.failures()[0].reason.kind, BoolFailureKind::OperandTooLarge);
  EXPECT_EQ(clipper.failures()[1].op, BoolOp::Difference);
  EXPECT_EQ(clipper.failures()[1].reason, diagnostics::BoolFailureReason::operand_too_large(12, 12));
}

TEST(ClippingProcessor, TopologyTearFindings) {
  Mesh open = box({0, 0, 0}, {1, 1, 1});
  open.indices.resize(open.indices.size() - 6);  // one face gone
  struct Case {
    const char* name;
    Mesh mesh;
    bool finding;
  } cases[] = {
      {"closed", box({0, 0, 0}, {1, 1, 1}), false},
      {"open", open, true},
      {"no vertices", Mesh{}, false},
  };
  for (const auto& c : cases) {
    csg::ClippingProcessor clipper;
    clipper.record_topology_tear(BoolOp::Union, c.mesh);
    ASSERT_EQ(clipper.failures().size(), c.finding ? 1u : 0u) << c.name;
    if (c.finding) {
      EXPECT_EQ(clipper.failures()[0].reason.kind, BoolFailureKind::KernelError);
      EXPECT_EQ(clipper.failures()[0].reason.text, csg::kTopologyTearText);
      EXPECT_EQ(clipper.failures()[0].op, BoolOp::Union);
    }
  }
}

TEST(ClippingProcessor, DegenerateCheckCountsAgainstTheConsolidatedHost) {
  // A cube in 192 fragments minus a corner: 4 x the result's triangles is below the fragment
  // count, but not below the consolidated host's 12, so only the box test decides.
  const Mesh host = box({0, 0, 0}, {1, 1, 1}).subdivided(2);
  ASSERT_EQ(host.triangle_count(), 192u);
  csg::ClippingProcessor clipper;
  const auto outcome = clipper.subtract_single(host, box({0.5, 0.5, 0.5}, {2, 2, 2}), false);
  ASSERT_EQ(outcome.kind, csg::SubtractOutcome::Kind::Cut);
  EXPECT_LT(4 * outcome.mesh.triangle_count(), host.triangle_count());
  EXPECT_FALSE(csg::ClippingProcessor::difference_result_looks_degenerate(host, outcome.mesh));
  // Forty coincident copies of one triangle are one region: nine triangles are not a lost host.
  Mesh copies;
  for (int i = 0; i < 40; ++i) csg::add_triangle_to_mesh(copies, csg::Triangle{{Vec3d{0, 0, 0}, Vec3d{1, 0, 0}, Vec3d{0, 1, 0}}});
  Mesh nine;
  for (int i = 0; i < 9; ++i) csg::add_triangle_to_mesh(nine, csg::Triangle{{Vec3d{0, 0, 0}, Vec3d{1, 0, 0}, Vec3d{0, 1, 0}}});
  EXPECT_FALSE(csg::ClippingProcessor::difference_result_looks_degenerate(copies, nine));
}

}  // namespace
}  // namespace korvo::geometry
