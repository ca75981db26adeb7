// The opening probe: an opening's items meshed one by one and placed into the target frame, or
// reduced to boxes there; its protocol faults; the nested item programs run inline and stepwise.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "korvo/geometry/router/router.hpp"
#include "program/opening/probe.hpp"
#include "step_fixture.hpp"

namespace {

using namespace korvo::geometry;
using namespace korvo::geometry::program::opening;
using korvo::geometry::program::opening_bounds::evaluate;
using korvo::geometry::testing::StepFixture;

// An opening placed at (10, 20, 0) with two extruded items:
//   #21 a 1 x 0.4 rectangle extruded 2 up:            x 9.5..10.5, y 19.8..20.2, z 0..2, depth +z
//   #24 the same lying along x from x = 3 (frame's z): x 13..15,    y 19.8..20.2, z -0.5..0.5, depth +x
// #25 refers to a profile that is not there: it cannot be meshed.
// #40 has both good items, #41 also #25, #42 an empty body, #43 no shape, #44 too few attributes,
// #45 both good items through one mapped item.
std::vector<std::string> opening_lines() {
  // In #32 the item that cannot be meshed stands before the good one, so skipping it must not end
  // the walk over the items. #43 has its shape attribute present but null, while #44 stops before
  // that attribute: the first gives an empty result, the second an error. #37 names no axes and no
  // scale and sits at the origin, so the mapping in #45 leaves both items where #40 has them.
  return {
      "#1=IFCCARTESIANPOINT((0.,0.,0.));",
      "#2=IFCDIRECTION((0.,0.,1.));",
      "#3=IFCDIRECTION((1.,0.,0.));",
      "#4=IFCAXIS2PLACEMENT3D(#1,#2,#3);",
      "#10=IFCCARTESIANPOINT((10.,20.,0.));",
      "#11=IFCAXIS2PLACEMENT3D(#10,#2,#3);",
      "#12=IFCLOCALPLACEMENT($,#11);",
      "#20=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,0.4);",
      "#21=IFCEXTRUDEDAREASOLID(#20,#4,#2,2.);",
      "#22=IFCCARTESIANPOINT((3.,0.,0.));",
      "#23=IFCAXIS2PLACEMENT3D(#22,#3,#2);",
      "#24=IFCEXTRUDEDAREASOLID(#20,#23,#2,2.);",
      "#25=IFCEXTRUDEDAREASOLID(#99,#4,#2,2.);",
      "#30=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#21,#24));",
      "#31=IFCPRODUCTDEFINITIONSHAPE($,$,(#30));",
      "#32=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#25,#21));",
      "#33=IFCPRODUCTDEFINITIONSHAPE($,$,(#32));",
      "#34=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',());",
      "#35=IFCPRODUCTDEFINITIONSHAPE($,$,(#34));",
      "#36=IFCREPRESENTATIONMAP(#4,#30);",
      "#37=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#1,$,$);",
      "#38=IFCMAPPEDITEM(#36,#37);",
      "#39=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',(#38));",
      "#40=IFCOPENINGELEMENT('0uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,#12,#31,$,$);",
      "#41=IFCOPENINGELEMENT('1uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,#12,#33,$,$);",
      "#42=IFCOPENINGELEMENT('2uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,#12,#35,$,$);",
      "#43=IFCOPENINGELEMENT('3uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,#12,$,$,$);",
      "#44=IFCOPENINGELEMENT('4uYtLtb3v0PR8fmaRGzBzU',$,$);",
      "#46=IFCPRODUCTDEFINITIONSHAPE($,$,(#39));",
      "#45=IFCOPENINGELEMENT('5uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,#12,#46,$,$);",
  };
}

struct Box {
  Vec3d min, max;
};

// The model-space box of the mesh's positions.
Box box_of(const Mesh& m) {
  // An identity transform and a zero offset leave the mesh origin as the sole shift, so meshes
  // with different origins can be compared in one space.
  const auto b = evaluate(m, Matrix4::identity(), {0, 0, 0});
  return {b.min, b.max};
}

Box unite(const std::vector<Box>& boxes) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Starting inside out lets the first box set both corners. An empty list returns this inverted
  // box, so callers check for emptiness first.
  Box u{{inf, inf, inf}, {-inf, -inf, -inf}};
  for (const Box& b : boxes)
    for (std::size_t a = 0; a < 3; ++a) {
      u.min[a] = std::min(u.min[a], b.min[a]);
      u.max[a] = std::max(u.max[a], b.max[a]);
    }
  return u;
}

void expect_box(const Box& got, const Box& want, double tol, const std::string& what) {
  // The tolerance is absolute and applies to each axis by itself, so callers choose it to suit the
  // size of their boxes.
  for (std::size_t a = 0; a < 3; ++a) {
    EXPECT_NEAR(got.min[a], want.min[a], tol) << what << " axis " << a;
    EXPECT_NEAR(got.max[a], want.max[a], tol) << what << " axis " << a;
  }
}

// The rectangle is centred on its placement: 10 plus or minus 0.5 in x, 20 plus or minus 0.2 in y.
const Box kUp{{9.5, 19.8, 0.0}, {10.5, 20.2, 2.0}};
// The item's frame has its axis on x and its reference direction on z. The extrusion thus runs
// from 10 + 3 = 13 to 15, and the profile's side of length 1 lies along z.
const Box kAlong{{13.0, 19.8, -0.5}, {15.0, 20.2, 0.5}};

// Works on a copy, so the shared constants stay intact. The factor must not be negative, or min
// and max would change places.
Box scaled(Box b, double s) {
  for (std::size_t a = 0; a < 3; ++a) b.min[a] *= s, b.max[a] *= s;
  return b;
}

TEST(OpeningProbe, PlacesEachItemOrItsBox) {
  struct Case {
    const char* name;
    std::uint32_t opening;
    double unit_scale;
    std::vector<Box> boxes;           // one per placed item, in item order
    // Runs parallel to boxes, and every entry has to be set, because the bounds branch reads
    // through the optional.
    std::vector<std::optional<Vec3d>> depths;  // bounds mode: the depth of each box
  };
  // Depths are directions of unit length, so the same values are expected at both unit scales
  // while the boxes shrink.
  const Vec3d up{0, 0, 1}, along{1, 0, 0};
  const Case cases[] = {
      {"two items", 40, 1.0, {kUp, kAlong}, {up, along}},
      {"millimetres: the placement's translation is scaled with the items", 40, 0.001,
       {scaled(kUp, 0.001), scaled(kAlong, 0.001)}, {up, along}},
      {"an item that does not mesh is skipped", 41, 1.0, {kUp}, {up}},
      {"an empty body", 42, 1.0, {}, {}},
      {"no shape", 43, 1.0, {}, {}},
  };
  for (const Case& c : cases) {
    // The same expected boxes serve both modes: in meshes mode they are measured from the placed
    // meshes, in bounds mode they are read from the output.
    for (const bool meshes_mode : {true, false}) {
      const std::string what = std::string(c.name) + (meshes_mode ? " (meshes)" : " (bounds)");
      // Fixture, router and program are built anew for each mode, so neither a unit scale nor a
      // finished program carries over into the next run.
      StepFixture f(opening_lines());
      GeometryRouter router;
      ASSERT_TRUE(router.set_unit_scale(c.unit_scale));
      OpeningProgram probe(meshes_mode);
      auto out = drive(probe, f.entity(c.opening), router, f.decoder());
      ASSERT_TRUE(out) << what << ": " << out.error().message();
      // The tolerance shrinks with the unit. At scale 0.001 the first box is 0.001 wide, and a
      // fixed 1e-5 would let an error of one percent of that pass.
      const double tol = 1e-5 * c.unit_scale;
      if (meshes_mode) {
        // The alternative held by the output shows which mode ran. The assertion stops the test
        // before a null pointer is read.
        const auto* meshes = std::get_if<ProbeOutput::Meshes>(&out->value);
        ASSERT_NE(meshes, nullptr) << what;
        // The count is asserted, not merely expected, because the loop indexes both lists with the
        // same i. It also shows that the item that does not mesh leaves no empty entry behind.
        ASSERT_EQ(meshes->meshes.size(), c.boxes.size()) << what;
        for (std::size_t i = 0; i < c.boxes.size(); ++i) {
          EXPECT_FALSE(meshes->meshes[i].indices.empty()) << what;
          expect_box(box_of(meshes->meshes[i]), c.boxes[i], tol, what);
        }
      } else {
        const auto* bounds = std::get_if<ProbeOutput::Bounds>(&out->value);
        ASSERT_NE(bounds, nullptr) << what;
        ASSERT_EQ(bounds->bounds.size(), c.boxes.size()) << what;
        for (std::size_t i = 0; i < c.boxes.size(); ++i) {
          expect_box({bounds->bounds[i].min, bounds->bounds[i].max}, c.boxes[i], tol, what);
          // Presence is compared before the values, so a box that lost its depth stops the test
          // here instead of being read through an empty optional.
          ASSERT_EQ(bounds->bounds[i].depth.has_value(), c.depths[i].has_value()) << what;
          for (std::size_t a = 0; a < 3; ++a) EXPECT_NEAR((*bounds->bounds[i].depth)[a], (*c.depths[i])[a], 1e-12) << what;
        }
      }
    }
  }
}

TEST(OpeningProbe, MappedItemIsMeshedByAMappingProgram) {
  StepFixture f(opening_lines());
  GeometryRouter router;
  OpeningProgram probe(true);
  auto out = drive(probe, f.entity(45), router, f.decoder());
  ASSERT_TRUE(out) << out.error().message();
  // This reference points into out, which has to stay alive and unmoved until the boxes have been
  // taken.
  const auto& meshes = std::get<ProbeOutput::Meshes>(out->value).meshes;
  ASSERT_FALSE(meshes.empty());
  std::vector<Box> boxes;
  for (const Mesh& m : meshes) boxes.push_back(box_of(m));
  // The union is compared, so the test does not depend on how many meshes the mapped item yields
  // or in what order. Here it spans x 9.5..15, y 19.8..20.2 and z -0.5..2.
  expect_box(unite(boxes), unite({kUp, kAlong}), 1e-5, "mapped");
}

TEST(OpeningProbe, MissingRepresentationAttributeIsAnError) {
  StepFixture f(opening_lines());
  GeometryRouter router;
  OpeningProgram probe(true);
  auto out = drive(probe, f.entity(44), router, f.decoder());
  ASSERT_FALSE(out);
  // The whole message is compared, prefix included, so a change of wording in the error shows up
  // here.
  EXPECT_EQ(out.error().message(), "Geometry processing error: Element has no representation attribute");
}

// Replies out of turn end the probe with its protocol error; the probe never waits forever.
TEST(OpeningProbe, ProtocolFaults) {
  using Script = std::function<OpeningPoll(OpeningProgram&, GeometryRouter&)>;
  // Brings a fresh probe to the point where it has one item to work on: the first poll sends out
  // the source request and this reply answers it. The item can stay default-built, because the
  // script supplies the later replies itself and nothing is meshed.
  auto admitted = [](OpeningProgram& p, GeometryRouter& router) {
    (void)p.poll();
    router::voids::probe::ProbeSource source;
    source.items.resize(1);
    p.resume({OpeningReply::ProbeSource{Result<router::voids::probe::ProbeSource>(source), {0, 0, 0}, 0}}, router);
  };
  struct Case {
    // Serves twice: as the text shown on failure and as the exact tail of the expected protocol
    // error. Rewording a label therefore breaks its case.
    const char* label;
    Script script;
  };
  const Case cases[] = {
      {"opening probe reply pending",
       [](OpeningProgram& p, GeometryRouter&) {
         (void)p.poll();
         // No resume came between the two polls, so the request from the first is still unanswered
         // and the second ends the probe.
         return p.poll();
       }},
      {"opening probe already complete",
       [](OpeningProgram& p, GeometryRouter&) {
         (void)p.poll();
         (void)p.poll();
         // The second poll has already ended the probe with the pending fault, so a third one
         // reports completion instead of repeating that fault.
         return p.poll();
       }},
      {"opening probe reply pending",  // a source reply with neither items nor error changes nothing
       [](OpeningProgram& p, GeometryRouter& router) {
         (void)p.poll();
         p.resume({OpeningReply::ProbeSource{}}, router);
         return p.poll();
       }},
      {"probe state",  // a direction before the probe was admitted
       [](OpeningProgram& p, GeometryRouter& router) {
         (void)p.poll();
         // The fault is read from the next poll, not from resume: a reply that does not fit the
         // state is kept as the probe's outcome.
         p.resume({OpeningReply::ProbeMatrix{Result<representation::ProbeResult>(representation::ProbeResult{})}},
                  router);
         return p.poll();
       }},
      {"probe state",
       [](OpeningProgram& p, GeometryRouter& router) {
         (void)p.poll();
         p.resume({OpeningReply::Depth{true, {0, 0, 1}}}, router);
         return p.poll();
       }},
      {"opening probe completed without admission",  // the placement went out and never came back
       [admitted](OpeningProgram& p, GeometryRouter& router) {
         admitted(p, router);
         (void)p.poll();  // item offset
         // An empty optional is a valid answer, and the probe goes on to ask for the child.
         p.resume({OpeningReply::ItemOffset{std::optional<Vec3d>{}}}, router);
         (void)p.poll();  // child
         // A child without meshes still counts as a success, so the next request is the placement,
         // which is the state this case needs.
         p.resume({OpeningReply::ChildMeshes{std::vector<Mesh>{}}}, router);
         (void)p.poll();  // place parts: answered by a failed child instead
         // A failed child would be an ordinary reply one step earlier. Here the placement is still
         // out, so the probe ends with the missing admission as its error and the child's own text
         // "x" does not appear.
         p.resume({OpeningReply::ChildMeshes{std::unexpected(Error::geometry("x"))}}, router);
         return p.poll();
       }},
  };
  for (const Case& c : cases) {
    GeometryRouter router;
    OpeningProgram probe(true);
    OpeningPoll last = c.script(probe, router);
    // Each script must end in Done holding an error; a further request or a successful output
    // fails the case.
    const auto* done = std::get_if<OpeningPoll::Done>(&last.value);
    ASSERT_NE(done, nullptr) << c.label;
    ASSERT_FALSE(done->output) << c.label;
    EXPECT_EQ(done->output.error().message(), std::string("Geometry processing error: opening program protocol: ") + c.label);
  }
}

TEST(OpeningProbe, SourceAndChildNeedAnItemInHand) {
  StepFixture f(opening_lines());
  GeometryRouter router;
  OpeningProgram probe(false);
  // The probe has not been polled, so it holds no item. The named kinds and the bare numbers 0 and
  // 9 all get the same failure, so the kind makes no difference here.
  for (const std::uint8_t kind : {kItemOffset, kProbeMatrix, std::uint8_t{0}, std::uint8_t{9}}) {
    OpeningReply reply = probe.source(f.entity(40), kind, router, f.decoder());
    const auto* failed = std::get_if<OpeningReply::Failed>(&reply.value);
    ASSERT_NE(failed, nullptr) << int(kind);
    EXPECT_EQ(failed->error.message(), "Geometry processing error: opening program protocol: opening probe source");
  }
  // The same lack of an item comes back as a failed result here, whereas source wraps it in a
  // Failed reply.
  auto child = probe.child(router);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "Geometry processing error: opening program protocol: opening probe child");
}

// The item's program gives the same mesh run in one call and request by request.
TEST(OpeningProbe, ChildInlineEqualsStepwise) {
  StepFixture f(opening_lines());
  // The first two items are plain solids run through ItemControl; 38 is the mapped item and takes
  // the MappingControl route, so both kinds of nested program are compared.
  for (const std::uint32_t item : {21u, 24u, 38u}) {
    std::vector<std::vector<Mesh>> runs;
    // The order fixes the meaning of the list: runs[0] comes from direct set to true, runs[1] from
    // false.
    for (const bool direct : {true, false}) {
      GeometryRouter router;
      const bool mapped = item == 38;
      NestedProgram nested{mapped ? program::GeometryProgram(program::MappingControl::plain(f.entity(item)))
                                  : program::GeometryProgram(program::ItemControl(f.entity(item), {0, 0, 0}, false)),
                           mapped, direct};
      // The program is consumed by the run, which is why it is built again for each pass.
      auto meshes = OpeningChild::run(std::move(nested), router, f.decoder());
      ASSERT_TRUE(meshes) << item << ": " << meshes.error().message();
      runs.push_back(std::move(*meshes));
    }
    ASSERT_EQ(runs[0].size(), runs[1].size()) << item;
    for (std::size_t i = 0; i < runs[0].size(); ++i) {
      // The comparison is exact, without a tolerance. Even a different order of float operations
      // between the two ways of running would be reported.
      EXPECT_EQ(runs[0][i].positions, runs[1][i].positions) << item;
      EXPECT_EQ(runs[0][i].indices, runs[1][i].indices) << item;
      EXPECT_EQ(runs[0][i].origin, runs[1][i].origin) << item;
    }
  }
}

TEST(OpeningBounds, Evaluate) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  Matrix4 shift = Matrix4::translation({1, 2, 3});
  Matrix4 half = Matrix4::identity();
  // The last matrix element scales w alone, so (2, 4, 6) with w = 2 becomes (1, 2, 3).
  half.m[15] = 2.0;  // w = 2 halves every point
  Matrix4 flat = Matrix4::zero();  // w = 0: the point is taken undivided
  struct Case {
    const char* name;
    std::vector<float> positions;
    Vec3d origin;
    Matrix4 transform;
    Vec3d offset;
    Box want;
  };
  // The offset is subtracted, after the transform. In the second case (0, 0, 0) plus the origin is
  // (10, 0, 0), the shift makes it (11, 2, 3), and taking off 0.5 per axis leaves (10.5, 1.5,
  // 2.5).
  const Case cases[] = {
      {"empty mesh: its origin", {}, {1, 2, 3}, Matrix4::identity(), {0, 0, 0}, {{1, 2, 3}, {1, 2, 3}}},
      {"origin, transform, then offset", {0, 0, 0, 1, 1, 1}, {10, 0, 0}, shift, {0.5, 0.5, 0.5},
       {{10.5, 1.5, 2.5}, {11.5, 2.5, 3.5}}},
      {"projective division", {2, 4, 6}, {0, 0, 0}, half, {0, 0, 0}, {{1, 2, 3}, {1, 2, 3}}},
      {"w = 0 keeps the point", {2, 4, 6}, {0, 0, 0}, flat, {0, 0, 0}, {{0, 0, 0}, {0, 0, 0}}},
      // Through the 4x4 map a not-a-number coordinate spoils the whole point.
      {"a not-a-number point is ignored", {static_cast<float>(nan), 1, 1, 2, 2, 2}, {0, 0, 0}, Matrix4::identity(),
       {0, 0, 0}, {{2, 2, 2}, {2, 2, 2}}},
  };
  for (const Case& c : cases) {
    Mesh m;
    // No indices are set: the box comes from the positions alone, whether or not a triangle uses
    // them.
    m.positions = c.positions;
    m.origin = c.origin;
    const auto b = evaluate(m, c.transform, c.offset);
    expect_box({b.min, b.max}, c.want, 1e-12, c.name);
    // Evaluating a mesh yields no depth; a caller that knows the direction has to add it to the
    // box.
    EXPECT_FALSE(b.depth.has_value()) << c.name;
  }
}

TEST(OpeningReadySteps, RotateDepth) {
  // The columns are the images of the axes: x goes to -z and z goes to x. The translation (5, 5,
  // 5) is there to show that a direction ignores it.
  Matrix4 z_to_x = Matrix4::from_columns({0, 0, -1}, {0, 1, 0}, {1, 0, 0}, {5, 5, 5});  // turns z onto x
  Matrix4 collapse = Matrix4::zero();
  struct Case {
    const char* name;
    Matrix4 first;
    std::optional<Vec3d> direction;
    std::optional<Matrix4> second;
    bool found;
    Vec3d want;
  };
  // Order matters in the third case: the second matrix turns (1, 0, 0) into (0, 0, -1), and the
  // first then turns that into (-1, 0, 0). A direction that shrinks to zero length cannot be
  // normalised, so it is reported as not found.
  const Case cases[] = {
      {"normalised", Matrix4::identity(), Vec3d{0, 0, 2}, std::nullopt, true, {0, 0, 1}},
      {"the first placement's rotation only", z_to_x, Vec3d{0, 0, 1}, std::nullopt, true, {1, 0, 0}},
      {"second, then first", z_to_x, Vec3d{1, 0, 0}, z_to_x, true, {-1, 0, 0}},
      {"no direction", Matrix4::identity(), std::nullopt, std::nullopt, false, {0, 0, 0}},
      {"collapses under the rotation", collapse, Vec3d{0, 0, 1}, std::nullopt, false, {0, 0, 0}},
      {"collapses under the second", Matrix4::identity(), Vec3d{0, 0, 1}, collapse, false, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    OpeningReply reply = execute({OpeningReady::RotateDepth{c.first, c.direction, c.second}});
    const auto& d = std::get<OpeningReply::Depth>(reply.value);
    EXPECT_EQ(d.found, c.found) << c.name;
    // When nothing is found the direction is not compared, so the zero vectors in those cases
    // carry no expectation.
    if (c.found) {
      for (std::size_t a = 0; a < 3; ++a) EXPECT_NEAR(d.direction[a], c.want[a], 1e-12) << c.name;
    }
  }
}

// Parts made only of slivers are dropped before they are placed or boxed.
TEST(OpeningReadySteps, PlaceProbePartsDropsSliverParts) {
  Mesh good;
  good.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  good.indices = {0, 1, 2};
  Mesh sliver;
  // The third corner lies 1e-6 from an edge of length 1, which leaves an area of about 5e-7.
  sliver.positions = {0, 0, 0, 1, 0, 0, 0.5f, 1e-6f, 0};
  sliver.indices = {0, 1, 2};
  // An empty mesh would be boxed as a single point at its origin, so it has to be dropped as well
  // or bounds mode would return an extra box.
  Mesh empty;
  for (const std::uint8_t cleanup : {std::uint8_t{0}, std::uint8_t{1}}) {
    for (const bool meshes_mode : {true, false}) {
      // The placement is moved into the call and comes back as the result, so every combination
      // starts from a new one.
      ProbePlacement p;
      p.transform = Matrix4::translation({1, 0, 0});
      p.meshes_mode = meshes_mode;
      p.cleanup = cleanup;
      p.depth = Vec3d{0, 0, 1};
      ProbePlacement out = ready::place_probe_parts({good, sliver, empty}, std::move(p));
      if (meshes_mode) {
        ASSERT_EQ(out.placed.size(), 1u) << int(cleanup);
        EXPECT_TRUE(out.bounds.empty());
        // The shift by 1 in x turns 0..1 into 1..2. The tolerance is wider than for the bounds
        // below because mesh positions are stored as floats.
        expect_box(box_of(out.placed[0]), {{1, 0, 0}, {2, 1, 0}}, 1e-6, "placed");
      } else {
        ASSERT_EQ(out.bounds.size(), 1u) << int(cleanup);
        EXPECT_TRUE(out.placed.empty());
        expect_box({out.bounds[0].min, out.bounds[0].max}, {{1, 0, 0}, {2, 1, 0}}, 1e-12, "bounds");
        // The depth given with the placement reaches the box unchanged; the shift does not touch
        // it.
        EXPECT_EQ(out.bounds[0].depth, (Vec3d{0, 0, 1}));
      }
    }
  }
}

}  // namespace
