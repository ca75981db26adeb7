// Advanced B-reps and their faces: B-spline surfaces, edge curves, edge loops, face bounds,
// planar, cylindrical and revolved faces, and the processors over them.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvo/geometry/advanced_face/bounds.hpp"
#include "processors/advanced_face/advanced.hpp"
#include "processors/advanced_face/bspline.hpp"
#include "processors/advanced_face/conics.hpp"
#include "processors/advanced_face/edge_loop.hpp"
#include "processors/advanced_face/face_bounds.hpp"
#include "processors/advanced_face/revolution.hpp"
#include "processors/advanced_face/surfaces.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using namespace advanced_face;
using testing::ShapeStep;

// Built on the first call and then shared by the tests that run a processor.
const core::IfcSchema& schema() {
  static const core::IfcSchema s;
  return s;
}

// Corners #1-#4 of the unit square in z = 0 and #5-#8 above them at z = 2, their vertices
// #11-#18, a line #41, the plane #22 and the cylinder #23 of radius 1 about z.
constexpr const char* kBase = R"(
#1=IFCCARTESIANPOINT((1.,0.,0.));
#2=IFCCARTESIANPOINT((0.,1.,0.));
#3=IFCCARTESIANPOINT((-1.,0.,0.));
#4=IFCCARTESIANPOINT((0.,-1.,0.));
#5=IFCCARTESIANPOINT((1.,0.,2.));
#6=IFCCARTESIANPOINT((0.,1.,2.));
#9=IFCCARTESIANPOINT((0.,0.,0.));
#11=IFCVERTEXPOINT(#1);
#12=IFCVERTEXPOINT(#2);
#13=IFCVERTEXPOINT(#3);
#14=IFCVERTEXPOINT(#4);
#15=IFCVERTEXPOINT(#5);
#16=IFCVERTEXPOINT(#6);
#20=IFCDIRECTION((0.,0.,1.));
#21=IFCAXIS2PLACEMENT3D(#9,$,$);
#22=IFCPLANE(#21);
#23=IFCCYLINDRICALSURFACE(#21,1.);
#24=IFCCIRCLE(#21,1.);
#40=IFCVECTOR(#20,1.);
#41=IFCLINE(#9,#40);
)";

// The extra records follow the base ones and may refer to them, so they must use ids that kBase
// leaves free, such as #30 or #100 upwards.
ShapeStep step(const std::string& extra) { return ShapeStep(std::string(kBase) + extra); }

// A loop of straight edges through the given vertices, numbered from `first`: edges first..,
// oriented edges first+10.., the loop first+20, the outer bound first+21.
std::string straight_loop(int first, const std::vector<int>& vertices) {
  // With first = 100 and three vertices this writes edges #100-#102, oriented edges #110-#112,
  // loop #120 and bound #121; the tests refer to these ids directly. More than ten vertices would
  // make edge and oriented edge ids collide.
  std::string s;
  std::string oriented;
  const std::size_t n = vertices.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The modulo joins the last vertex back to the first. All edges share the line #41, although
    // it does not run between their vertices: an edge on a line is sampled as the straight
    // connection of its end points.
    s += fmt::format("#{}=IFCEDGECURVE(#{},#{},#41,.T.);\n", first + i, vertices[i], vertices[(i + 1) % n]);
    s += fmt::format("#{}=IFCORIENTEDEDGE(*,*,#{},.T.);\n", first + 10 + i, first + i);
    oriented += fmt::format("{}#{}", i ? "," : "", first + 10 + i);
  }
  s += fmt::format("#{}=IFCEDGELOOP(({}));\n#{}=IFCFACEOUTERBOUND(#{},.T.);\n", first + 20, oriented, first + 21,
                   first + 20);
  return s;
}

// Positions are flat x, y, z triples and indices flat corner triples, hence the division by 3 in
// both helpers.
std::size_t vertices(const Mesh& m) { return m.positions.size() / 3; }
std::size_t triangles(const Mesh& m) { return m.indices.size() / 3; }

// The same bilinear patch is written four ways: plain, rational with equal weights, rational
// without its weights, and with a U knot vector that is too short. The second half checks how grid
// size and quality level set the sample counts.
TEST(BSplineSurface, BilinearPatchAndSampleCounts) {
  auto f = step(
      "#100=IFCBSPLINESURFACEWITHKNOTS(1,1,((#1,#2),(#4,#3)),.UNSPECIFIED.,.F.,.F.,.F.,(2,2),(2,2),(0.,1.),(0.,1.),"
      ".UNSPECIFIED.);\n"
      "#101=IFCRATIONALBSPLINESURFACEWITHKNOTS(1,1,((#1,#2),(#4,#3)),.UNSPECIFIED.,.F.,.F.,.F.,(2,2),(2,2),(0.,1.),"
      "(0.,1.),.UNSPECIFIED.,((2.,2.),(2.,2.)));\n"
      "#102=IFCRATIONALBSPLINESURFACEWITHKNOTS(1,1,((#1,#2),(#4,#3)),.UNSPECIFIED.,.F.,.F.,.F.,(2,2),(2,2),(0.,1.),"
      "(0.,1.),.UNSPECIFIED.);\n"
      "#103=IFCBSPLINESURFACEWITHKNOTS(1,1,((#1,#2),(#4,#3)),.UNSPECIFIED.,.F.,.F.,.F.,(1,2),(2,2),(0.,1.),(0.,1.),"
      ".UNSPECIFIED.);\n");
  processors::BSplineSurfaceProcessor processor;
  auto mesh = processor.process(f.entity(100), f.decoder, schema(), TessellationQuality{});
  ASSERT_TRUE(mesh) << mesh.error().message();
  // 8 by 6 samples, as in the 2 x 2 case at level 2 below, give 9 * 7 = 63 vertices and 2 * 8 * 6
  // = 96 triangles.
  EXPECT_EQ(vertices(*mesh), 63u);
  EXPECT_EQ(triangles(*mesh), 96u);
  EXPECT_EQ(mesh->positions[0], 1.0f);  // control point (0, 0)
  EXPECT_FALSE(mesh->rtc_rebased);
  // Equal weights give the same vertices.
  auto rational = processor.process(f.entity(101), f.decoder, schema(), TessellationQuality{});
  ASSERT_TRUE(rational);
  for (std::size_t i = 0; i < mesh->positions.size(); ++i) EXPECT_NEAR(rational->positions[i], mesh->positions[i], 1e-6);
  // #102 ends before the weights attribute. A rational surface without weights is an error; it is
  // not evaluated as a plain one.
  auto missing = processor.process(f.entity(102), f.decoder, schema(), TessellationQuality{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Geometry processing error: RationalBSplineSurface WeightsData is missing or malformed");
  // U knots one short: an empty surface, no error.
  auto short_knots = processor.process(f.entity(103), f.decoder, schema(), TessellationQuality{});
  // Multiplicities (1,2) expand to 3 knots, while degree 1 over 2 control points needs 2 + 1 + 1 =
  // 4.
  ASSERT_TRUE(short_knots);
  EXPECT_TRUE(short_knots->positions.empty());
  // Lowered with an offset: control points shifted and the mesh marked.
  auto plan = advanced_plan::lower_bspline_surface(f.entity(100), f.decoder, TessellationQuality{}, Vector3{100, 0, 0});
  ASSERT_TRUE(plan);
  // Control point (0, 0) is #1 at x = 1, and the offset of 100 is subtracted: 1 - 100 = -99.
  EXPECT_EQ(plan->plan.control_points[0][0].x, -99.0);
  EXPECT_TRUE(plan->evaluate()->rtc_rebased);

  struct Case {
    int rows, columns, level;
    std::size_t u, v;
  } cases[] = {{4, 4, 2, 12, 12}, {2, 2, 2, 8, 6}, {2, 2, 0, 2, 2}};
  // The grid entries all repeat #1 and the knots stay the same, even where they are too few for
  // the 4 x 4 grid: lowering still succeeds, and only the sample counts are of interest here.
  for (const Case& c : cases) {
    std::string grid;
    for (int r = 0; r < c.rows; ++r) {
      grid += r ? ",(" : "(";
      for (int k = 0; k < c.columns; ++k) grid += k ? ",#1" : "#1";
      grid += ")";
    }
    auto g = step(fmt::format("#100=IFCBSPLINESURFACEWITHKNOTS(1,1,({}),.UNSPECIFIED.,.F.,.F.,.F.,(2,2),(2,2),(0.,1.),"
                              "(0.,1.),.UNSPECIFIED.);",
                              grid));
    auto p = bspline_plan::lower_bspline(g.entity(100), g.decoder, std::nullopt,
                                         TessellationQuality(static_cast<std::uint8_t>(c.level)), Vector3{});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->u_samples, c.u) << c.rows;
    EXPECT_EQ(p->v_samples, c.v) << c.rows;
  }
}

// The degree bound and the work bound must both act before any control point is read. The
// unreadable reference #999 shows the order: its own error appears only once the bounds have let
// the surface through.
TEST(BSplineSurface, LimitsRefuseBeforeReading) {
  struct Case {
    std::string degrees;
    std::string grid;
    std::string message;
  } cases[] = {
      {"65,3", "((#1))", "BSplineSurface degree (65, 3) exceeds the 64 bound (#4901)"},
      {"1E30,3", "((#1))", "BSplineSurface degree (18446744073709551615, 3) exceeds the 64 bound (#4901)"},
      {"64,3", "((#999))", "#999 not found"},  // accepted degree: the missing point is read next
  };
  // 65 is the first refused degree and 64 the last accepted one. 1E30 does not fit an unsigned
  // 64-bit integer and saturates to the largest one instead of wrapping to a small degree that
  // would pass.
  for (const Case& c : cases) {
    auto f = step(fmt::format("#100=IFCBSPLINESURFACEWITHKNOTS({},{},.UNSPECIFIED.,.F.,.F.,.F.,(2),(2),(0.),(0.),"
                              ".UNSPECIFIED.);",
                              c.degrees, c.grid));
    auto plan = bspline_plan::lower_bspline(f.entity(100), f.decoder, std::nullopt, TessellationQuality{}, Vector3{});
    ASSERT_FALSE(plan);
    // Only part of the message is compared, so the wording around it is left open.
    EXPECT_NE(plan.error().message().find(c.message), std::string::npos) << plan.error().message();
  }
  // A 1000 x 1000 grid of unreadable references is refused on its size alone.
  std::string row = "(#999";
  for (int i = 1; i < 1000; ++i) row += ",#999";
  row += ")";
  std::string grid = "(" + row;
  for (int i = 1; i < 1000; ++i) grid += "," + row;
  grid += ")";
  auto f = step("#100=IFCBSPLINESURFACEWITHKNOTS(3,3," + grid +
                ",.UNSPECIFIED.,.F.,.F.,.F.,(4,4),(4,4),(0.,1.),(0.,1.),.UNSPECIFIED.);");
  // Had the grid been read first, the error would name #999, as in the last case above.
  auto plan = bspline_plan::lower_bspline(f.entity(100), f.decoder, std::nullopt, TessellationQuality{}, Vector3{});
  ASSERT_FALSE(plan);
  // The work is samples times the cost of one sample: 628761250 / 625 = 1006018, of which 1000000
  // is the control grid and the remaining 6018 the basis tables.
  EXPECT_EQ(plan.error().message(),
            "Geometry processing error: BSplineSurface sampling work (628761250 = 625 samples * (1000x1000 control "
            "points + degree-3/3 basis tables)) exceeds the 500000000 bound (#4901)");
}

TEST(BSplineSurface, KnotsBasisAndWeights) {
  using bspline_parse::expand_knots;
  // Each knot value is repeated by its multiplicity.
  EXPECT_EQ(expand_knots({0, 1}, {4, 4}), (std::vector<double>{0, 0, 0, 0, 1, 1, 1, 1}));
  // A multiplicity of 2000 is cut to 1024 and a negative one adds nothing, so the size is 1024 +
  // 0.
  EXPECT_EQ(expand_knots({0, 1}, {2000, -1}).size(), 1024u);
  // The third value has no multiplicity and is dropped.
  EXPECT_EQ(expand_knots({0, 1, 2}, {1, 1}), (std::vector<double>{0, 1}));
  std::vector<double> many(65, 0.0);
  // 65 knots at the cap of 1024 would make 66560 values. The total is bounded as well, and going
  // past it gives an empty vector, not a shortened one.
  EXPECT_TRUE(expand_knots(many, std::vector<std::int64_t>(65, 1024)).empty());

  // The parameter sits on the last knot. With half-open knot spans no function would cover it; the
  // last one must be 1 there, so that the curve reaches its final control point.
  EXPECT_EQ(bspline::bspline_basis_table(2, {0, 0, 0, 1, 1, 1}, 3, 1.0), (std::vector<double>{0, 0, 1}));
  const std::vector<Point3> points{{0, 0, 0}, {1, 2, 0}, {2, 0, 0}};
  const std::vector<double> knots{0, 0, 0, 1, 1, 1};
  const std::vector<double> threes{3, 3, 3};
  const Point3 plain = bspline::evaluate_bspline_curve(2, points, nullptr, 0.5, knots);
  const Point3 weighted = bspline::evaluate_bspline_curve(2, points, &threes, 0.5, knots);
  // At 0.5 the quadratic basis is 1/4, 1/2, 1/4, and only the middle point has a y: 1/2 * 2 = 1.
  // The equal weights of 3 cancel out in the rational form.
  EXPECT_NEAR(plain.y, 1.0, 1e-12);
  EXPECT_NEAR(weighted.y, plain.y, 1e-12);

  // Weights must be finite, positive numbers in a list of rows. The refused cases are zero,
  // negative, beyond the range of double, a string, and a flat list without rows.
  struct Case {
    std::string weights;
    bool ok;
  } cases[] = {{"((1.,2.))", true}, {"((0.,1.))", false}, {"((-1.,1.))", false}, {"((1.E999,1.))", false},
               {"(('a',1.))", false}, {"(1.)", false}};
  for (const Case& c : cases) {
    auto f = step("#100=IFCRATIONALBSPLINESURFACEWITHKNOTS(1,1,((#1,#2)),.U.,.F.,.F.,.F.,(2),(2),(0.),(0.),.U.," +
                  c.weights + ");");
    const auto surface = f.entity(100);
    // The weights are the thirteenth attribute, index 12, after the twelve of the plain surface.
    const auto* list = surface.get(12)->as_list();
    EXPECT_EQ(bspline_parse::parse_rational_weights(*list).has_value(), c.ok) << c.weights;
  }
  // This surface has a knot that is not a number, and the first call also passes a 1 x 1 weight
  // grid for its 1 x 2 points. The weights error wins, which fixes the order of the checks;
  // without weights the knot error shows.
  auto f = step("#100=IFCBSPLINESURFACEWITHKNOTS(1,1,((#1,#2)),.U.,.F.,.F.,.F.,(2),(2),('a'),(0.),.U.);");
  auto plan = bspline_plan::lower_bspline(f.entity(100), f.decoder, std::vector<std::vector<double>>{{1.0}},
                                          TessellationQuality{}, Vector3{});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(),
            "Geometry processing error: RationalBSplineSurface WeightsData does not match the control-point grid");
  plan = bspline_plan::lower_bspline(f.entity(100), f.decoder, std::nullopt, TessellationQuality{}, Vector3{});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "Geometry processing error: BSplineSurface UKnots entry is not a number");
}

// Edges between (1,0,0) and (0,1,0) on the unit circle. The edge's same sense and the orientation
// passed in together choose the way round, and the point count tells the short arc from the long
// one.
TEST(EdgeCurves, CircleArcsByDirection) {
  auto f = step(R"(
#30=IFCEDGECURVE(#11,#12,#24,.T.);
#31=IFCEDGECURVE(#11,#11,#24,.T.);
#32=IFCEDGECURVE(#11,#12,#41,.T.);
#33=IFCEDGECURVE(#11,#12,#24,.F.);
#34=IFCEDGECURVE(#11,$,#24,.T.);
#35=IFCEDGECURVE(#11,#12,#999,.T.);
)");
  struct Case {
    std::uint32_t edge;
    bool orientation;
    std::size_t points;  // start, interior samples and end
  } cases[] = {
      {30, true, 9},    // quarter turn: 8 segments
      {31, true, 31},   // one vertex: the full circle, 30 segments
      {33, true, 24},   // against the curve from the same start: the long way round, 23 segments
      {30, false, 9},   // the oriented edge reversed: back along the circle over the quarter
      {33, false, 24},  // orientation and same sense both false: forward along the circle, 270 degrees
      {32, true, 2},    // a line is the straight connection
  };
  // A full turn takes 30 segments at this quality and an arc its share of them: 90 degrees is 7.5,
  // giving 8, and 270 degrees is 22.5, giving 23. The point count is one higher.
  for (const Case& c : cases) {
    auto sample = edge_loop::sample_edge_curve_points_or_refuse(f.entity(c.edge), c.orientation, f.decoder,
                                                                TessellationQuality{});
    const auto* points = std::get_if<curves::Polyline>(&sample);
    // The result is a variant; a null pointer here means the edge was refused or lacks a vertex.
    ASSERT_TRUE(points) << c.edge;
    EXPECT_EQ(points->size(), c.points) << c.edge;
    // This holds for the line edge too, since its two points are the vertices and both lie on the
    // unit circle.
    for (const Point3& p : *points) EXPECT_NEAR(p.norm(), 1.0, 1e-9);
  }
  // The two failures stay apart: #34 has no end vertex, while #35 has both vertices but a curve
  // that does not resolve.
  EXPECT_TRUE(std::holds_alternative<edge_loop::MissingVertex>(
      edge_loop::sample_edge_curve_points_or_refuse(f.entity(34), true, f.decoder, TessellationQuality{})));
  EXPECT_TRUE(std::holds_alternative<edge_loop::RefusedEdge>(
      edge_loop::sample_edge_curve_points_or_refuse(f.entity(35), true, f.decoder, TessellationQuality{})));
}

TEST(EdgeCurves, PolylineAndCompositeEdges) {
  auto f = step(R"(
#50=IFCPOLYLINE((#2,#9,#1));
#30=IFCEDGECURVE(#11,#12,#50,.T.);
#51=IFCPOLYLINE((#2,#1));
#31=IFCEDGECURVE(#11,#12,#51,.T.);
#52=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#50);
#53=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#998);
#54=IFCCOMPOSITECURVE((#52),.F.);
#55=IFCCOMPOSITECURVE((#52,#53),.F.);
#32=IFCEDGECURVE(#11,#12,#54,.T.);
#33=IFCEDGECURVE(#11,#12,#55,.T.);
)");
  // A polyline drawn from end to start is turned to begin at the start vertex.
  auto sample = edge_loop::sample_edge_curve_points_or_refuse(f.entity(30), true, f.decoder, TessellationQuality{});
  ASSERT_TRUE(std::holds_alternative<curves::Polyline>(sample));
  // The middle point (0,0,0) is kept, so the whole polyline is turned round, not just its ends.
  EXPECT_EQ(std::get<curves::Polyline>(sample), (curves::Polyline{{1, 0, 0}, {0, 0, 0}, {0, 1, 0}}));
  sample = edge_loop::sample_edge_curve_points_or_refuse(f.entity(31), true, f.decoder, TessellationQuality{});
  EXPECT_EQ(std::get<curves::Polyline>(sample), (curves::Polyline{{1, 0, 0}, {0, 1, 0}}));
  sample = edge_loop::sample_edge_curve_points_or_refuse(f.entity(32), true, f.decoder, TessellationQuality{});
  // A composite edge joins its segments' points; its single segment is the polyline #50, hence 3.
  EXPECT_EQ(std::get<curves::Polyline>(sample).size(), 3u);
  sample = edge_loop::sample_edge_curve_points_or_refuse(f.entity(33), true, f.decoder, TessellationQuality{});
  // One segment of #55 does not resolve. The whole edge is refused, since the points of the good
  // segment alone would give a wrong outline.
  EXPECT_TRUE(std::holds_alternative<edge_loop::RefusedEdge>(sample));
}

TEST(EdgeCurves, GuardedCurveSampler) {
  auto f = step(R"(
#60=IFCTRIMMEDCURVE(#60,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(1.)),.T.,.PARAMETER.);
#61=IFCTRIMMEDCURVE(#24,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(1.)),.T.,.PARAMETER.);
#62=IFCVECTOR(#20,2.5);
#63=IFCLINE(#9,#62);
#64=IFCCOMPOSITECURVE((),.F.);
#65=IFCDIRECTION((0.,0.,0.));
#66=IFCVECTOR(#65,1.);
#67=IFCLINE(#9,#66);
)");
  // Yields an empty optional-like result on failure, which is distinct from a polyline without
  // points.
  const auto sample = [&](std::uint32_t id) { return polyline::try_sample_curve_polyline(f.entity(id), f.decoder, {}); };
  // The self reference must end without endless recursion; it yields no points and no failure.
  EXPECT_EQ(sample(60)->size(), 0u);   // a trimmed curve that is its own basis
  EXPECT_EQ(sample(61)->size(), 25u);  // parameter trims only: the whole circle
  // A bare line runs from its origin over its vector: direction z times magnitude 2.5.
  EXPECT_EQ(sample(63), (curves::Polyline{{0, 0, 0}, {0, 0, 2.5}}));
  EXPECT_EQ(sample(64)->size(), 0u);
  // A direction of zero length cannot be normalised, so this line fails, unlike the empty
  // composite above, which succeeds with no points.
  EXPECT_FALSE(sample(67));
  auto trims = step("#70=IFCTRIMMEDCURVE(#24,(#1,IFCPARAMETERVALUE(0.5)),(IFCPARAMETERVALUE(0.2),0.8),.T.,.PARAMETER.);");
  // The first trim passes over the point #1 and takes 0.5. In the second the bare 0.8 is taken,
  // although the typed 0.2 comes before it.
  EXPECT_EQ(curves::trim_parameter_range(trims.entity(70)), (curves::TrimRange{0.5, 0.8}));
}

// Uses the triangle loop #120 from straight_loop as the good case. Loop #202 swaps its first edge
// for one without an end vertex, which must refuse the face instead of closing the gap with the
// remaining edges.
TEST(EdgeLoops, LoopsAndBounds) {
  auto f = step(straight_loop(100, {11, 12, 13}) + R"(
#200=IFCEDGECURVE(#11,$,#41,.T.);
#201=IFCORIENTEDEDGE(*,*,#200,.T.);
#202=IFCEDGELOOP((#201,#111,#112));
#203=IFCFACEOUTERBOUND(#202,.T.);
#204=IFCADVANCEDFACE((#203),#22,.T.);
#205=IFCPOLYLOOP((#1,#2,#3));
#206=IFCFACEOUTERBOUND(#205,.T.);
#207=IFCFACEBOUND(#120,.T.);
#208=IFCADVANCEDFACE((#206,#207),#22,.T.);
)");
  auto ring = edge_loop::extract_edge_loop_points(f.entity(120), f.decoder, TessellationQuality{});
  ASSERT_TRUE(ring);
  // The end of one edge is the start of the next, so shared corners appear once and the first
  // point is not repeated at the end.
  EXPECT_EQ(*ring, (curves::Polyline{{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}}));
  // Only the edge loop of a face counts towards its points.
  auto points = edge_loop::extract_edge_loop_points_for_bounds(f.entity(208), f.decoder, TessellationQuality{});
  ASSERT_TRUE(points);
  // Face #208 has two bounds of three points each; the poly loop #205 adds nothing, so the count
  // is 3 and not 6.
  EXPECT_EQ(points->size(), 3u);
  // Refusals are kept outside the call that causes them, so entries left by earlier work must go
  // before this list is compared.
  bounds::clear_face_refused();
  auto refused = edge_loop::extract_edge_loop_points_for_bounds(f.entity(204), f.decoder, TessellationQuality{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Geometry processing error: face #204 loop #202 does not resolve; refusing the face rather than drop the "
            "loop (D14)");
  EXPECT_EQ(bounds::take_face_refused(), std::vector<core::IfcType>{core::IfcType::IfcAdvancedFace});
}

// Corners run counter-clockwise from (x0, y0). A different z moves the ring to a parallel plane,
// which makes it not coplanar with the others.
bounds::Ring square(double x0, double y0, double size, double z = 0.0) {
  return {{x0, y0, z}, {x0 + size, y0, z}, {x0 + size, y0 + size, z}, {x0, y0 + size, z}};
}

TEST(FaceBounds, RegionsFromLoops) {
  using bounds::LoopRecord;
  // Side by side: two regions; a third inside the first is its hole; a fourth inside the third
  // starts a region of its own.
  auto regions = bounds::choose_regions({{true, square(0, 0, 10)}, {true, square(20, 0, 10)}});
  // The flag in each record says whether the loop came from an outer bound. Several coplanar outer
  // loops are sorted by nesting: an even depth starts a region, an odd depth is a hole.
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_TRUE(regions[0].holes.empty());
  regions = bounds::choose_regions({{true, square(0, 0, 10)}, {true, square(20, 0, 10)}, {true, square(2, 2, 6)}});
  ASSERT_EQ(regions.size(), 2u);
  ASSERT_EQ(regions[0].holes.size(), 1u);
  EXPECT_EQ(regions[0].holes[0], square(2, 2, 6));
  regions = bounds::choose_regions(
      {{true, square(0, 0, 10)}, {true, square(20, 0, 10)}, {true, square(2, 2, 6)}, {true, square(4, 4, 2)}});
  ASSERT_EQ(regions.size(), 3u);
  // The 2 x 2 square spans 4 to 6, inside the hole from 2 to 8, itself inside the square from 0 to
  // 10. Its depth is 2, so it is a region again.
  EXPECT_EQ(*regions[2].outer, square(4, 4, 2));
  // Not coplanar: the single-region rule, the last outer loop outer and the first its hole.
  regions = bounds::choose_regions({{true, square(0, 0, 10)}, {true, square(2, 2, 6, 1.0)}});
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(*regions[0].outer, square(2, 2, 6, 1.0));
  EXPECT_EQ(regions[0].holes.size(), 1u);
  // Two inner bounds: the larger one is outer.
  regions = bounds::choose_regions({{false, square(2, 2, 1)}, {false, square(0, 0, 10)}});
  ASSERT_EQ(regions.size(), 1u);
  // Neither loop is flagged as outer, so size decides: area 100 against 1, although the smaller
  // loop comes first.
  EXPECT_EQ(*regions[0].outer, square(0, 0, 10));
  // No loop at all.
  regions = bounds::choose_regions({});
  ASSERT_EQ(regions.size(), 1u);
  // Even without loops there is one region to look at, with its outer ring unset.
  EXPECT_FALSE(regions[0].outer);

  // The corners of this L average to about (1.67, 1.67), which lies in the notch outside the
  // shape, so a plain average would not do. The check expects a point in the lower arm.
  const std::vector<Point2> ell{{0, 0}, {4, 0}, {4, 1}, {1, 1}, {1, 4}, {0, 4}};
  const Point2 inside = bounds::interior_point_2d(ell);
  EXPECT_TRUE(inside.x > 0 && inside.x < 4 && inside.y > 0 && inside.y < 1) << inside.x << " " << inside.y;
}

TEST(FaceBounds, ManyOuterLoopsStayLinear) {
  // Two huge coplanar outer loops around each other: the containment work is bounded, and the
  // face falls back to one region instead of testing every vertex against every edge.
  std::vector<bounds::LoopRecord> loops(2);
  // Testing every vertex of one ring against every edge of the other would take 100,000 * 100,000
  // = 10 billion steps.
  const int n = 100'000;
  for (int k = 0; k < 2; ++k) {
    const double r = k == 0 ? 10.0 : 5.0;
    for (int i = 0; i < n; ++i) {
      // The angle stops one step short of a full turn, so the closing point is not repeated.
      const double a = 2 * std::numbers::pi * i / n;
      loops[k].ring.push_back({r * std::cos(a), r * std::sin(a), 0.0});
    }
    loops[k].outer = true;
  }
  // No value means that the region search declined; choose_regions then applies its single-region
  // rule, which keeps both loops as one outer ring and one hole.
  EXPECT_FALSE(bounds::outer_bound_regions(loops));
  const auto regions = bounds::choose_regions(loops);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].holes.size(), 1u);
}

TEST(FaceBounds, ManySeparateOuterLoopsAreRegionsInLinearTime) {
  // 100,000 outer-flagged triangles side by side in a row, and the same stacked in a column: each
  // is a region of its own. Every pair of loops used to be looked at; now only the pairs whose
  // boxes overlap along the sweep axis are, and both layouts take a sweep along their length.
  constexpr int kLoops = 100'000;
  // In a row all boxes overlap in y, and in a column all overlap in x. A sweep fixed to one axis
  // would therefore see every pair in one of the two layouts, about 5 billion of them.
  for (const bool column : {false, true}) {
    std::vector<bounds::LoopRecord> loops(kLoops);
    for (int k = 0; k < kLoops; ++k) {
      // Triangles are 1 wide and 3 apart, so neighbouring boxes leave a gap of 2 along the layout.
      const double s = 3.0 * k;
      loops[k].outer = true;
      loops[k].ring = column ? bounds::Ring{{0, s, 0}, {1, s, 0}, {0, s + 1, 0}} : bounds::Ring{{s, 0, 0}, {s + 1, 0, 0}, {s, 1, 0}};
    }
    const auto regions = bounds::outer_bound_regions(loops);
    ASSERT_TRUE(regions) << column;
    ASSERT_EQ(regions->size(), std::size_t{kLoops}) << column;
    // Checking the last region also shows that regions keep the order of the loops.
    EXPECT_EQ(*regions->back().outer, loops.back().ring) << column;
    EXPECT_TRUE(regions->back().holes.empty()) << column;
  }
  // Thin slivers whose boxes all overlap on both axes without nesting: every pair is looked at and
  // charged, so the face declines to the single-region rule instead of testing them all.
  std::vector<bounds::LoopRecord> slivers(20'000);
  for (std::size_t k = 0; k < slivers.size(); ++k) {
    // The largest shift is 19,999 * 0.001, just under 20, while a box is 100 wide, so each box
    // overlaps every other: 20,000 * 19,999 / 2, about 200 million pairs.
    const double d = 1e-3 * static_cast<double>(k);
    slivers[k].outer = true;
    slivers[k].ring = {{d, 0, 0}, {100 + d, 100, 0}, {d, 1e-3, 0}};
  }
  EXPECT_FALSE(bounds::outer_bound_regions(slivers));
}

// The shell #210 holds one good face, one whose loop lacks a vertex, and one reference to nothing.
// A bad face costs only itself, whereas a shell that cannot be found at all is an error.
TEST(AdvancedBrep, PlanarFacesAndRefusals) {
  auto f = step(straight_loop(100, {11, 12, 13, 14}) + R"(
#130=IFCADVANCEDFACE((#121),#22,.F.);
#200=IFCEDGECURVE(#11,$,#41,.T.);
#201=IFCORIENTEDEDGE(*,*,#200,.T.);
#202=IFCEDGELOOP((#201,#111,#112));
#203=IFCFACEOUTERBOUND(#202,.T.);
#204=IFCADVANCEDFACE((#203),#22,.T.);
#210=IFCCLOSEDSHELL((#130,#204,#999));
#211=IFCADVANCEDBREP(#210);
#212=IFCADVANCEDBREPWITHVOIDS(#210,(#210));
#213=IFCCLOSEDSHELL(());
#214=IFCADVANCEDBREP(#213);
#215=IFCADVANCEDBREP($);
)");
  processors::AdvancedBrepProcessor processor;
  bounds::clear_face_refused();
  auto mesh = processor.process(f.entity(211), f.decoder, schema(), TessellationQuality{});
  ASSERT_TRUE(mesh) << mesh.error().message();
  // Only the square #130 is left: 4 corners and 2 triangles.
  EXPECT_EQ(vertices(*mesh), 4u);
  EXPECT_EQ(triangles(*mesh), 2u);
  EXPECT_TRUE(mesh->normals.empty());
  // One entry, for #204. The dangling #999 leaves no entry of its own.
  EXPECT_EQ(bounds::take_face_refused(), std::vector<core::IfcType>{core::IfcType::IfcAdvancedFace});
  auto with_voids = processor.process(f.entity(212), f.decoder, schema(), TessellationQuality{});
  ASSERT_TRUE(with_voids);
  // The void list names the same shell again, yet the positions equal those of the plain B-rep:
  // the void shell adds no geometry.
  EXPECT_EQ(with_voids->positions, mesh->positions);
  auto empty = processor.process(f.entity(214), f.decoder, schema(), TessellationQuality{});
  ASSERT_TRUE(empty);
  // A shell without faces is valid input and gives an empty mesh, in contrast to the $ shell
  // below.
  EXPECT_TRUE(empty->positions.empty());
  auto broken = processor.process(f.entity(215), f.decoder, schema(), TessellationQuality{});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Geometry processing error: Failed to resolve Outer shell");
  // The B-rep with voids met face #204 again after the list was taken, so it is cleared for later
  // tests.
  bounds::clear_face_refused();
}

// The loop #120 runs through (1,0,0), (0,1,0), (0,1,2) and (1,0,2): a quarter of the unit
// cylinder, 2 high. The faces lay this one boundary on different surfaces, so the results differ
// by surface and sense alone.
TEST(AdvancedBrep, CylinderAndRevolutionPatches) {
  auto f = step(straight_loop(100, {11, 12, 16, 15}) + R"(
#130=IFCADVANCEDFACE((#121),#23,.T.);
#131=IFCADVANCEDFACE((#121),#23,.F.);
#132=IFCADVANCEDFACE((#121),#23,$);
#140=IFCPOLYLINE((#1,#5));
#141=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$,#140);
#142=IFCAXIS1PLACEMENT(#9,$);
#143=IFCSURFACEOFREVOLUTION(#141,$,#142);
#144=IFCADVANCEDFACE((#121),#143,.T.);
#145=IFCSURFACEOFREVOLUTION(#141,$,$);
#146=IFCADVANCEDFACE((#121),#145,.T.);
#147=IFCCYLINDRICALSURFACE(#21,$);
#148=IFCADVANCEDFACE((#121),#147,.T.);
#150=IFCCONICALSURFACE(#21,1.,0.5);
#151=IFCADVANCEDFACE((#121),#150,.F.);
)");
  const auto face = [&](std::uint32_t id) { return plan::lower_face(f.entity(id), f.decoder, TessellationQuality{}, {}); };
  auto cylinder = face(130);
  ASSERT_TRUE(cylinder) << cylinder.error().message();
  // std::get throws if the plan is of another kind, so this line also checks that a cylinder was
  // chosen.
  const auto& c = std::get<CylinderPlan>(cylinder->geometry.value);
  EXPECT_EQ(c.angular_segments, 9u);  // a quarter turn
  EXPECT_EQ(c.height_segments, 1u);   // height 2 over diameter 2
  EXPECT_NEAR(c.start, 0.0, 1e-12);
  EXPECT_NEAR(c.sweep, std::numbers::pi / 2, 1e-12);
  auto triangles_of = cylinder->evaluate();
  ASSERT_TRUE(triangles_of);
  // 9 by 1 segments give 10 * 2 = 20 vertices and 2 * 9 * 1 = 18 triangles.
  EXPECT_EQ(triangles_of->positions.size(), 3u * 20);
  EXPECT_EQ(triangles_of->indices.size(), 3u * 18);
  auto reversed = face(131);
  ASSERT_TRUE(reversed);
  EXPECT_TRUE(reversed->reversed);
  auto flipped = reversed->evaluate();
  // Reversal swaps the first and last corner of a triangle, which turns its winding; the middle
  // corner stays.
  EXPECT_EQ(flipped->indices[0], triangles_of->indices[2]);
  EXPECT_EQ(flipped->indices[2], triangles_of->indices[0]);
  // A sense given as $ counts as forward.
  EXPECT_FALSE(face(132)->reversed);

  auto revolved = face(144);
  ASSERT_TRUE(revolved) << revolved.error().message();
  const auto& r = std::get<RevolutionPlan>(revolved->geometry.value);
  EXPECT_EQ(r.segments, 9u);
  auto ring = revolved->evaluate();
  ASSERT_TRUE(ring);
  // The profile line has 2 points and is placed at 10 angles, which gives the same 20 vertices and
  // 18 triangles as the cylinder.
  EXPECT_EQ(ring->positions.size(), 3u * 20);
  EXPECT_EQ(ring->indices.size(), 3u * 18);
  EXPECT_NEAR(ring->positions[0], 1.0f, 1e-6);  // the profile's own point starts the sweep

  bounds::clear_face_refused();
  auto no_axis = face(146);
  ASSERT_FALSE(no_axis);
  EXPECT_EQ(no_axis.error().message(),
            "Geometry processing error: surface of revolution face #146 has data that does not resolve; refusing the "
            "face");
  // The refusal is marked on the surface #145, not on the face #146 that uses it.
  EXPECT_TRUE(f.decoder.is_refused(145));
  bounds::clear_face_refused();
  auto no_radius = face(148);
  ASSERT_FALSE(no_radius);
  // A missing radius is reported by its own message, not as a face refusal like the missing axis
  // above.
  EXPECT_EQ(no_radius.error().message(), "Geometry processing error: CylindricalSurface missing Radius");
  // A cone is meshed flat from its bounds and never reversed.
  auto cone = face(151);
  ASSERT_TRUE(cone);
  EXPECT_FALSE(cone->reversed);
  EXPECT_TRUE(std::holds_alternative<PlanarPlan>(cone->geometry.value));
}

// Joins two separate squares in one reversed plan, so that index offsets and reversal are checked
// together.
TEST(AdvancedBrep, ReversedTrailingIndicesAndRegions) {
  FacePlan plan{FaceGeometry{std::vector<PlanarPlan>{{square(0, 0, 1), {}, {}}, {square(5, 0, 1), {}, {}}}}, true};
  auto out = plan.evaluate();
  ASSERT_TRUE(out);
  // 4 corners per square make 8 vertices, and 2 triangles per square make 12 indices.
  EXPECT_EQ(out->positions.size(), 3u * 8);
  ASSERT_EQ(out->indices.size(), 12u);
  // The second square's vertices are 4 to 7. Without the offset its triangles would point back
  // into the first square.
  for (std::size_t i = 6; i < 12; ++i) EXPECT_GE(out->indices[i], 4u);
}

}  // namespace
}  // namespace korvo::geometry
