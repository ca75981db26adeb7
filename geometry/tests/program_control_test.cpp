// The geometry program: its protocol checks, direct and stepwise runs of product, void, styled and
// layer roots, mapped-item expansion under its limits, merged output frames and content signatures.
#include <gtest/gtest.h>

#include <thread>

#include "korvo/core/report_sink.hpp"
#include "korvo/geometry/program/program.hpp"
#include "korvo/geometry/relationship_indexes.hpp"
#include "program/merged.hpp"
#include "program_fixtures.hpp"
#include "router/layers/layers.hpp"
#include "router/state.hpp"

namespace korvo::geometry::program {
namespace {

using testing::base_lines;
using testing::product_lines;
using testing::run_router;
using testing::StepText;

// The first list is taken by value, so the caller's lines stay as they are and calls can be
// nested.
std::vector<std::string> with(std::vector<std::string> lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// A wall with one extruded item, at #100.
std::vector<std::string> wall_file() { return with(base_lines(), product_lines(100, "IFCWALL", "#11")); }

// Drives a program step by step to its end; the first refusal as an error.
std::expected<void, Error> step_through(GeometryProgram& program, GeometryRouter& router, core::EntityDecoder& decoder) {
  for (;;) {
    // One round is request, execute, accept, in that order. An empty optional from request() means
    // the program is complete, and a null result from accept() means the reply was taken.
    auto next = program.request();
    if (!next) return std::unexpected(protocol_error(next.error()));
    if (!*next) return {};
    auto reply = program.execute(**next, router, decoder);
    if (!reply) return std::unexpected(protocol_error(reply.error()));
    if (auto rejected = program.accept(std::move(*reply), router)) {
      return std::unexpected(protocol_error(rejected->error));
    }
  }
}

// What a finished output holds, for comparing runs.
struct Flat {
  // The vectors run in parallel, one entry per mesh. Comparison is exact, without tolerance, so
  // two runs that place the same triangles with different origins count as different. Normals are
  // not part of it.
  std::vector<std::vector<float>> positions;
  std::vector<std::vector<std::uint32_t>> indices;
  std::vector<Vec3d> origins;
  std::vector<std::uint32_t> ids;
  friend bool operator==(const Flat&, const Flat&) = default;
  [[nodiscard]] std::size_t triangles() const {
    std::size_t n = 0;
    // Three indices make one triangle, so 36 indices count as 12.
    for (const auto& i : indices) n += i.size() / 3;
    return n;
  }
};

// Meshes that carry no item id are recorded with id 0 by the callers.
void add(Flat& flat, const Mesh& mesh, std::uint32_t id) {
  flat.positions.push_back(mesh.positions);
  flat.indices.push_back(mesh.indices);
  flat.origins.push_back(mesh.origin);
  flat.ids.push_back(id);
}

// Brings each kind of output into the same form. Order is kept as the output lists it, since the
// comparison of runs depends on it.
Flat flatten(const Output& output) {
  Flat flat;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Mesh>) {
          add(flat, v, 0);
        } else if constexpr (std::is_same_v<T, ProductOutput>) {
          if (const auto* parts = std::get_if<ProductOutput::Parts>(&v.value)) {
            for (const Mesh& m : parts->meshes) add(flat, m, 0);
          } else {
            for (const SubMesh& s : std::get<ProductOutput::SubMeshes>(v.value).sub_meshes) add(flat, s.mesh, s.item_id);
          }
        } else if constexpr (std::is_same_v<T, MappingOutput>) {
          // A mapping output that holds something other than parts adds nothing, so the result
          // stays empty.
          if (const auto* parts = std::get_if<MappingOutput::Parts>(&v.value)) {
            for (const Mesh& m : parts->meshes) add(flat, m, 0);
          }
        } else {
          // The remaining alternatives are read through their sub_meshes member, so a new kind of
          // output without one fails to compile here.
          for (const SubMesh& s : v.sub_meshes) add(flat, s.mesh, s.item_id);
        }
      },
      output.value);
  return flat;
}

using RootMaker = std::function<GeometryProgram::Root(StepText&)>;

// The unsupported counts stand beside the result rather than inside it, because a failed run can
// have counted items too.
struct RunResult {
  Result<Flat> flat;
  router::diagnostics::UnsupportedCounts unsupported;
};

// Runs the root directly and step by step on fresh routers and checks that both agree.
RunResult run_both(const std::vector<std::string>& lines, const RootMaker& make,
                   const std::function<void(GeometryRouter&, StepText&)>& setup = {}) {
  // Index 0 is the direct run, index 1 the stepwise one.
  RunResult results[2];
  for (int stepwise = 0; stepwise < 2; ++stepwise) {
    // Text, decoder and router are created anew in each pass. Sharing them would let the second
    // run find caches and counts left by the first.
    StepText f(lines);
    GeometryRouter router = run_router();
    // Setup has to come before the root is built and the program runs, so that indexes it installs
    // on the router are in place.
    if (setup) setup(router, f);
    GeometryProgram program(make(f));
    auto ran = stepwise ? step_through(program, router, f.decoder()) : program.run(router, f.decoder());
    if (!ran) {
      results[stepwise].flat = std::unexpected(std::move(ran.error()));
    } else {
      // Finishing consumes the program, hence the move, and is reached only after a successful
      // run.
      auto output = std::move(program).finish_output();
      if (!output) {
        results[stepwise].flat = std::unexpected(std::move(output.error()));
      } else {
        results[stepwise].flat = flatten(*output);
      }
    }
    results[stepwise].unsupported = router.take_unsupported_items();
  }
  // These are EXPECT checks because ASSERT macros return without a value and so cannot be used in
  // a function that returns one.
  EXPECT_EQ(results[0].flat.has_value(), results[1].flat.has_value());
  if (results[0].flat && results[1].flat) {
    EXPECT_TRUE(*results[0].flat == *results[1].flat) << "direct and stepwise outputs differ";
  } else if (!results[0].flat && !results[1].flat) {
    // Errors are compared by their message text.
    EXPECT_EQ(results[0].flat.error().message(), results[1].flat.error().message());
  }
  EXPECT_EQ(results[0].unsupported, results[1].unsupported);
  // Callers inspect the direct run only; the checks above have already tied the stepwise run to
  // it.
  return std::move(results[0]);
}

RootMaker product_root(std::uint32_t id) {
  // The id is captured by value because the lambda outlives this call. The entity is looked up in
  // the text passed in, so each run gets it from its own decoder.
  return [id](StepText& f) -> GeometryProgram::Root {
    return ProductControl(f.entity(id), ProductControl::kNoOpenings, nullptr, ProductControl::kLinkTopLevel);
  };
}

// ---- Protocol ----

TEST(GeometryProgram, RefusesMisuseWithoutApplyingIt) {
  // Each block breaks one rule of the request, execute, accept order and checks the error. Where
  // the block goes on afterwards, it also shows that the refused call left the program usable.
  StepText f(wall_file());
  GeometryRouter router = run_router();
  const auto fresh = [&] {
    return GeometryProgram(
        ProductControl(f.entity(100), ProductControl::kNoOpenings, nullptr, ProductControl::kLinkTopLevel));
  };

  {  // request twice
    GeometryProgram p = fresh();
    ASSERT_TRUE(p.request().has_value());
    // The first request has not been answered, so asking again is refused instead of handing out a
    // second one.
    EXPECT_EQ(p.request().error(), ProgramError::Outstanding);
  }
  {  // execute twice, then accept; an older request after a newer one
    GeometryProgram p = fresh();
    // The first dereference opens the expected, the second the optional. The copy is kept so that
    // it can be replayed once it is out of date.
    const ProgramRequest first = **p.request();
    auto reply = p.execute(first, router, f.decoder());
    ASSERT_TRUE(reply.has_value());
    // The repeated execution fails, but the reply from the first one remains valid and is accepted
    // on the next line.
    EXPECT_EQ(p.execute(first, router, f.decoder()).error(), ProgramError::AlreadyExecuted);
    EXPECT_EQ(p.accept(std::move(*reply), router), nullptr);
    const ProgramRequest second = **p.request();
    EXPECT_EQ(second.sequence, first.sequence + 1);
    // Accepting a reply moved the program on by one sequence number, so the kept request no longer
    // matches the outstanding one.
    EXPECT_EQ(p.execute(first, router, f.decoder()).error(), ProgramError::StaleRequest);
  }
  {  // accept before execute; a reply of another program; a swapped variant
    GeometryProgram p = fresh();
    GeometryProgram other = fresh();
    const ProgramRequest request = **p.request();
    const ProgramRequest other_request = **other.request();
    auto other_reply = other.execute(other_request, router, f.decoder());
    ASSERT_TRUE(other_reply.has_value());
    // The request is the right one, but it was not executed yet, and that is reported even though
    // a payload is present.
    auto premature = p.accept(ProgramReply{ReplyValue{ProductReply{ProductReply::Merged{true}}}, request}, router);
    ASSERT_NE(premature, nullptr);
    EXPECT_EQ(premature->error, ProgramError::NotExecuted);
    auto reply = p.execute(request, router, f.decoder());
    ASSERT_TRUE(reply.has_value());
    // A reply belongs to the program that issued its request. One from another program at the same
    // step is turned away.
    auto foreign = p.accept(std::move(*other_reply), router);
    ASSERT_NE(foreign, nullptr);
    EXPECT_EQ(foreign->error, ProgramError::StaleRequest);
    // Pairs the genuine request with a payload of the wrong kind. The request is copied, so the
    // real reply stays whole for the last check of this block.
    ProgramReply swapped{ReplyValue{ProductReply{ProductReply::Merged{true}}}, reply->request};
    auto wrong = p.accept(std::move(swapped), router);
    ASSERT_NE(wrong, nullptr);
    EXPECT_EQ(wrong->error, ProgramError::WrongPayload);
    EXPECT_EQ(p.accept(std::move(*reply), router), nullptr);  // the real reply still fits
  }
  {  // a quality change between execute and accept, and between accept and execute
    GeometryProgram p = fresh();
    const ProgramRequest request = **p.request();
    auto reply = p.execute(request, router, f.decoder());
    // Changing the quality after execute invalidates the reply. The change stays on this router,
    // so the next part uses one of its own and the last block runs at quality 3.
    router.set_tessellation_quality(3);
    auto late = p.accept(std::move(*reply), router);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->error, ProgramError::WrongOwner);

    GeometryRouter second = run_router();
    GeometryProgram q = fresh();
    auto r = q.execute(**q.request(), second, f.decoder());
    ASSERT_EQ(q.accept(std::move(*r), second), nullptr);
    // After an accepted step the program is tied to the router's settings. The request below is
    // still issued; it is the execution that is refused.
    second.set_tessellation_quality(1);
    const ProgramRequest next = **q.request();
    EXPECT_EQ(q.execute(next, second, f.decoder()).error(), ProgramError::WrongOwner);
  }
  {  // finishing the wrong way
    GeometryProgram p = fresh();
    ASSERT_TRUE(p.request().has_value());
    // One request is outstanding, so the program is not complete and there is no output to take.
    auto early = std::move(p).finish_output();
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().message(), "Geometry processing error: geometry program finished before completion");
    GeometryProgram q = fresh();
    ASSERT_TRUE(q.run(router, f.decoder()).has_value());
    // The run itself succeeded. A product root ends in a product output, which this way of
    // finishing cannot hand back as a single mesh.
    EXPECT_EQ(std::move(q).finish().error().message(),
              "Geometry processing error: this program does not complete as one mesh");
    EXPECT_EQ(fresh().drain_type_parts(router, f.decoder()).error().message(),
              "Geometry processing error: this program does not complete as type parts");
  }
}

TEST(GeometryProgram, IdsAreUniqueAcrossThreads) {
  std::vector<std::uint64_t> ids[4];
  std::vector<std::thread> threads;
  for (auto& list : ids) {
    // Each thread appends to its own vector, so the id generator is the only thing they share and
    // no lock is needed here.
    threads.emplace_back([&list] {
      for (int i = 0; i < 1000; ++i) list.push_back(next_program_id());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::uint64_t> all;
  for (const auto& list : ids) all.insert(all.end(), list.begin(), list.end());
  // Sorting puts equal ids side by side, so one pass over neighbours finds any duplicate among the
  // 4000, and the smallest id comes first for the zero check.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_NE(all.front(), 0u);
}

// ---- Products ----

TEST(ProductControl, DirectAndStepwiseRunsAgree) {
  const auto wall = run_both(wall_file(), product_root(100));
  ASSERT_TRUE(wall.flat.has_value()) << wall.flat.error().message();
  EXPECT_EQ(wall.flat->positions.size(), 1u);
  // The extrusion #11 gives 12 triangles; the counts in the mapped-item tests are multiples of
  // this.
  EXPECT_EQ(wall.flat->triangles(), 12u);

  // Two items, one of a type without a processor: the product fails with its error.
  const auto mixed = run_both(with(base_lines(), product_lines(100, "IFCWALL", "#11,#1")), product_root(100));
  ASSERT_FALSE(mixed.flat.has_value());
  // #1 is a point, not a solid. Its error fails the whole product, even though #11 before it can
  // be meshed.
  EXPECT_EQ(mixed.flat.error().message(), "Geometry processing error: Unsupported representation type: IfcCartesianPoint");

  // A product without representation: one empty mesh at top level.
  const auto empty = run_both(with(base_lines(), {"#100=IFCWALL('0uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,#13,$,$,$);"}),
                              product_root(100));
  ASSERT_TRUE(empty.flat.has_value());
  // The missing representation is no error: the output still has one entry, and that mesh has no
  // positions.
  ASSERT_EQ(empty.flat->positions.size(), 1u);
  EXPECT_TRUE(empty.flat->positions[0].empty());
}

TEST(ProductControl, AnnotationFillsAreRefusedAndCounted) {
  // The outline runs #1, #6, #1, so it has at most two distinct points and encloses no area.
  const auto fill = run_both(
      with(base_lines(), with(product_lines(100, "IFCANNOTATION", "#30", "Annotation2D"),
                              {"#30=IFCANNOTATIONFILLAREA(#31,$);", "#31=IFCPOLYLINE((#1,#6,#1));"})),
      [](StepText& f) -> GeometryProgram::Root {
        return ProductControl(f.entity(100), 0, nullptr, ProductControl::kLinkTopLevel);
      });
  ASSERT_FALSE(fill.flat.has_value());
  EXPECT_EQ(fill.flat.error().message(), "Geometry processing error: vertex budget or ring size invalid");
  // The item is counted once although the run ended in an error, which is why the counts are read
  // after failed runs as well.
  ASSERT_EQ(fill.unsupported.size(), 1u);
  EXPECT_EQ(fill.unsupported.begin()->first, "IfcAnnotationFillArea");
}

TEST(ProductControl, BooleanItemsRunStepByStep) {
  // The only item is the difference of #5 and #9. The triangle count is left open here; run_both
  // has already checked that both ways of running give the same mesh.
  const auto cut = run_both(
      with(base_lines(), with(product_lines(100, "IFCWALL", "#20"), {"#20=IFCBOOLEANRESULT(.DIFFERENCE.,#5,#9);"})),
      product_root(100));
  ASSERT_TRUE(cut.flat.has_value()) << cut.flat.error().message();
  EXPECT_GT(cut.flat->triangles(), 0u);
}

// ---- Mapped items ----

// A chain of `depth` mapped items; level k holds the extrusion and the mapped item of level k + 1.
// Mapped item k is #(1000 + 10k), its map #(1001 + 10k), the map's representation #(1002 + 10k).
// `loop_to` makes the deepest level map back to that level's item instead of ending.
std::vector<std::string> mapped_chain(std::size_t depth, std::optional<std::size_t> loop_to = std::nullopt) {
  // For depth 3 and loop_to 1 the items are #1010, #1020 and #1030, and the representation #1032
  // lists #11 and #1010. The product refers to #1010 in any case, so depth must be at least 1.
  std::vector<std::string> lines = base_lines();
  for (std::size_t k = 1; k <= depth; ++k) {
    const std::size_t item = 1000 + 10 * k;
    std::string next;
    // Only one of the two conditions can hold for a level: inner levels link to the next item, the
    // deepest one links back or holds the extrusion alone.
    if (k < depth) next = fmt::format(",#{}", item + 10);
    if (k == depth && loop_to) next = fmt::format(",#{}", 1000 + 10 * *loop_to);
    lines.push_back(fmt::format("#{}=IFCMAPPEDITEM(#{},#12);", item, item + 1));
    lines.push_back(fmt::format("#{}=IFCREPRESENTATIONMAP(#4,#{});", item + 1, item + 2));
    lines.push_back(fmt::format("#{}=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#11{}));", item + 2, next));
  }
  return with(lines, product_lines(100, "IFCWALL", "#1010", "MappedRepresentation"));
}

TEST(MappingControl, NestingIsBoundedAndCyclesEndAtTheRepeatedItem) {
  // 32 nested levels are all expanded, each adding its own extrusion: 32 * 12 = 384 triangles and
  // nothing counted as unsupported.
  const auto deep = run_both(mapped_chain(32), product_root(100));
  ASSERT_TRUE(deep.flat.has_value()) << deep.flat.error().message();
  EXPECT_EQ(deep.flat->triangles(), 32u * 12u);
  EXPECT_TRUE(deep.unsupported.empty());

  // Level 33 is dropped and counted once, while the 32 levels above it keep their geometry, so the
  // total is again 384.
  const auto deeper = run_both(mapped_chain(33), product_root(100));
  ASSERT_TRUE(deeper.flat.has_value()) << deeper.flat.error().message();
  EXPECT_EQ(deeper.flat->triangles(), 32u * 12u);
  ASSERT_EQ(deeper.unsupported.size(), 1u);
  EXPECT_EQ(deeper.unsupported.begin()->first, "IfcMappedItem");

  // Levels 1 to 3 each give their extrusion once, 36 triangles. The link from level 3 back to
  // #1010 is then cut and counted, and the product still succeeds.
  const auto cycle = run_both(mapped_chain(3, 1), product_root(100));
  ASSERT_TRUE(cycle.flat.has_value()) << cycle.flat.error().message();
  EXPECT_EQ(cycle.flat->triangles(), 3u * 12u);
  ASSERT_EQ(cycle.unsupported.size(), 1u);

  // A cycle through a second mapped item: one of the same map, or of another map of the same
  // representation. Each ends at the second item like the direct cycle, with one extrusion.
  for (const char* second : {"#1030=IFCMAPPEDITEM(#1011,#12);", "#1030=IFCMAPPEDITEM(#1031,#12);"}) {
    std::vector<std::string> lines = with(base_lines(), {
        "#1010=IFCMAPPEDITEM(#1011,#12);",
        "#1011=IFCREPRESENTATIONMAP(#4,#1012);",
        "#1012=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#11,#1030));",
        "#1031=IFCREPRESENTATIONMAP(#4,#1012);",
        second,
    });
    const auto through = run_both(with(lines, product_lines(100, "IFCWALL", "#1010", "MappedRepresentation")),
                                  product_root(100));
    ASSERT_TRUE(through.flat.has_value()) << second << through.flat.error().message();
    EXPECT_EQ(through.flat->triangles(), 12u) << second;
    ASSERT_EQ(through.unsupported.size(), 1u) << second;
    EXPECT_EQ(through.unsupported.begin()->first, "IfcMappedItem") << second;
  }
}

TEST(MappingControl, ARepeatedSourceIsPlacedFromTheCache) {
  // Two occurrences of one map, the second moved by (5, 0, 0).
  std::vector<std::string> lines = with(base_lines(), {
      "#30=IFCCARTESIANPOINT((5.,0.,0.));",
      "#31=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#30,$,$);",
      "#40=IFCREPRESENTATIONMAP(#4,#41);",
      "#41=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#11));",
      "#42=IFCMAPPEDITEM(#40,#12);",
      "#43=IFCMAPPEDITEM(#40,#31);",
  });
  lines = with(lines, product_lines(100, "IFCWALL", "#42,#43", "MappedRepresentation"));
  std::size_t cached = 0;
  const auto both = run_both(lines, product_root(100), [&cached](GeometryRouter& router, StepText&) {
    // Setup runs before the program, so this records only that the router has a cache object, not
    // what is in it.
    cached = router.shared_mapped_item_cache() ? 1 : 0;
  });
  ASSERT_TRUE(both.flat.has_value()) << both.flat.error().message();
  // Both occurrences must appear, 2 * 12 triangles, whether a placement was expanded or taken from
  // the cache.
  EXPECT_EQ(both.flat->triangles(), 24u);
  EXPECT_EQ(cached, 1u);

  // A separate run of one mapped item, with the router kept at hand so that its cache can be
  // looked at afterwards.
  StepText f(lines);
  GeometryRouter router = run_router();
  GeometryProgram program(MappingControl::plain(f.entity(42)));
  ASSERT_TRUE(program.run(router, f.decoder()).has_value());
  ASSERT_TRUE(std::move(program).finish_parts().has_value());
  // The mesh table is guarded by the cache's own mutex, so it is locked even for this read.
  std::lock_guard lock(router.shared_mapped_item_cache()->mutex);
  // The key is the map #40, not the mapped item #42, which is what lets #43 use the same entry.
  EXPECT_TRUE(router.shared_mapped_item_cache()->meshes.contains(40));
}

TEST(MappingControl, TheAttemptPastTheBudgetIsRefusedAndTheRestKept) {
  // One mapped item whose source lists the same mapped item 65,537 times: after the first
  // expansion every occurrence comes from the cache and costs one attempt.
  std::string refs;
  // The first reference goes without a comma, so the string fits directly between the parentheses
  // of the item list.
  for (int i = 0; i < 65537; ++i) refs += i == 0 ? "#42" : ",#42";
  std::vector<std::string> lines = with(base_lines(), {
      "#40=IFCREPRESENTATIONMAP(#4,#41);",
      "#41=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#11));",
      "#42=IFCMAPPEDITEM(#40,#12);",
      "#50=IFCREPRESENTATIONMAP(#4,#51);",
      "#51=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',(" + refs + "));",
      "#52=IFCMAPPEDITEM(#50,#12);",
  });
  StepText f(lines);
  GeometryRouter router = run_router();
  GeometryProgram program(MappingControl::plain(f.entity(52)));
  // Going over the budget does not fail the run. The parts made so far can still be finished, and
  // the refusal is found in the router's report instead.
  ASSERT_TRUE(program.run(router, f.decoder()).has_value());
  auto parts = std::move(program).finish_parts();
  ASSERT_TRUE(parts.has_value()) << parts.error().message();
  const auto report = router.take_budget_refusal_report();
  // Only the attempt past the limit is recorded: 65536 are admitted and number 65537 is the one
  // reported.
  ASSERT_EQ(report.total, 1u);
  ASSERT_EQ(report.retained.size(), 1u);
  EXPECT_EQ(report.retained[0].budget, kAttemptsMessage);
  EXPECT_EQ(report.retained[0].reached, 65537u);
  EXPECT_EQ(report.retained[0].limit, 65536u);
}

// ---- Styled and layered products ----

// A wall 4 long and 0.4 thick (y from -0.2 to 0.2) with three layers of 0.1, 0.2 and 0.1 from its
// reference line at y = -0.2, at #100; its layer set usage at #67.
std::vector<std::string> layered_wall(const std::string& position = "$", const std::string& extra_items = "") {
  // The layer boundaries lie at y = -0.2, -0.1, 0.1 and 0.2, so the layers fill the 0.4 profile
  // exactly. Passing #72 as position turns the body's x axis onto y. Text in extra_items must
  // begin with a comma, because it is appended straight after #71.
  std::vector<std::string> lines = with(base_lines(), {
      "#60=IFCMATERIAL('A',$,$);",
      "#61=IFCMATERIAL('B',$,$);",
      "#62=IFCMATERIAL('C',$,$);",
      "#63=IFCMATERIALLAYER(#60,0.1,$,$,$,$,$);",
      "#64=IFCMATERIALLAYER(#61,0.2,$,$,$,$,$);",
      "#65=IFCMATERIALLAYER(#62,0.1,$,$,$,$,$);",
      "#66=IFCMATERIALLAYERSET((#63,#64,#65),$,$);",
      "#67=IFCMATERIALLAYERSETUSAGE(#66,.AXIS2.,.POSITIVE.,-0.2,$);",
      "#68=IFCRELASSOCIATESMATERIAL('2uYtLtb3v0PR8fmaRGzBzU',$,$,$,(#100),#67);",
      "#70=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,4.,0.4);",
      "#71=IFCEXTRUDEDAREASOLID(#70," + position + ",#2,3.);",
      "#72=IFCAXIS2PLACEMENT3D(#1,#2,#73);",
      "#73=IFCDIRECTION((0.,1.,0.));",
  });
  return with(lines, product_lines(100, "IFCWALL", "#71" + extra_items));
}

// Works only with text from layered_wall, since #68 is fixed here as the association between wall
// and layers. It has to run before the program, which looks the layers up through the router.
void install_layers(GeometryRouter& router, StepText& f) {
  const auto [start, end] = f.span_of(68);
  // A span is given as start, id, end, so the id goes between the two offsets.
  const std::vector<RelationSpan> spans{{start, 68, end}};
  router.set_material_layer_index(std::make_shared<const material_layer_index::MaterialLayerIndex>(
      material_layer_index::MaterialLayerIndex::from_spans(spans, f.decoder())));
}

// An empty line means that no report may be sent at all. The label is the outcome recorded for the
// product, sliced or not.
struct LayerCase {
  const char* name;
  std::vector<std::string> lines;
  std::size_t sub_meshes;
  std::string label;
  std::string line;
};

TEST(LayerControl, SlicesOrDeclinesWithItsLabelAndLine) {
  // When slicing is declined the product is not lost: it comes out as one sub-mesh per body item,
  // hence 1 and 2 in the last two cases.
  const std::vector<LayerCase> cases = {
      {"three layers", layered_wall(), 3, "ok:sliced", "[material-layers] #100: sliced into 3 layer sub-meshes"},
      {"a rotated body", layered_wall("#72"), 1, "skip:not-single-unrotated-item", ""},
      {"two body items", layered_wall("$", ",#11"), 2, "skip:not-single-unrotated-item", ""},
  };
  for (const auto& c : cases) {
    for (int stepwise = 0; stepwise < 2; ++stepwise) {
      StepText f(c.lines);
      GeometryRouter router = run_router();
      install_layers(router, f);
      std::vector<std::string> lines;
      // The receiver holds a reference to the local vector. It is cleared right after the run,
      // before an ASSERT can leave the scope and let the reference dangle.
      korvo::core::report_sink::set_receiver([&lines](std::string_view line) { lines.emplace_back(line); });
      GeometryProgram program(StyledControl::textured(f.entity(100), nullptr));
      auto ran = stepwise ? step_through(program, router, f.decoder()) : program.run(router, f.decoder());
      korvo::core::report_sink::set_receiver({});
      ASSERT_TRUE(ran.has_value()) << c.name << ": " << ran.error().message();
      auto output = std::move(program).finish_output();
      ASSERT_TRUE(output.has_value()) << c.name;
      const Flat flat = flatten(*output);
      EXPECT_EQ(flat.positions.size(), c.sub_meshes) << c.name;
      // Exactly one outcome is recorded per run, also when slicing is declined, and taking it from
      // a fresh router keeps cases apart.
      const auto outcomes = router::layers::take_outcomes(router);
      ASSERT_EQ(outcomes.size(), 1u) << c.name;
      EXPECT_EQ(outcomes[0].first, 100u);
      EXPECT_EQ(outcomes[0].second, c.label) << c.name;
      if (c.line.empty()) {
        EXPECT_TRUE(lines.empty()) << c.name;
      } else {
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0], c.line) << c.name;
      }
      if (c.sub_meshes == 3) {
        // Sliced sub-meshes carry the ids of the layer materials, in order from the reference
        // line, not the id of the body item #71.
        EXPECT_EQ(flat.ids, (std::vector<std::uint32_t>{60, 61, 62})) << c.name;
      }
    }
  }
}

TEST(StyledControl, TheOpeningsEntryWithoutOpeningsOrLayersYieldsNothing) {
  StepText f(wall_file());
  GeometryRouter router = run_router();
  // With an empty list and no layers on the router this entry returns no sub-meshes at all, not
  // the uncut wall, and it reports success.
  GeometryProgram program(StyledControl::with_openings(f.entity(100), {}));
  // Draining drives the program to its end itself, so no run() comes before it.
  auto subs = std::move(program).drain_styled(router, f.decoder());
  ASSERT_TRUE(subs.has_value()) << subs.error().message();
  EXPECT_TRUE(subs->empty());

  // With openings the product is meshed through the void control, item by item.
  GeometryProgram opened(StyledControl::with_openings(f.entity(100), {999}));
  auto items = std::move(opened).drain_styled(router, f.decoder());
  ASSERT_TRUE(items.has_value()) << items.error().message();
  ASSERT_EQ(items->size(), 1u);
  // The sub-mesh is identified by its own representation item #11, not by the product #100.
  EXPECT_EQ((*items)[0].item_id, 11u);
}

// ---- Merged output and signatures ----

Mesh tri_at(double x) {
  // The positions are local to the origin and the same for every x, so meshes from this helper
  // differ in their origin alone.
  Mesh m;
  m.origin = {x, 0.0, 0.0};
  m.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  m.indices = {0, 1, 2};
  return m;
}

TEST(MergedOutput, OriginsApartByAThousandGoToSeparateFrames) {
  // Each pair is the second origin and the number of extra frames expected. The distance counts in
  // both directions and the bound is inclusive: 999.9 still joins the main mesh, 1000 does not.
  const std::vector<std::pair<double, std::size_t>> cases = {{999.9, 0}, {1000.0, 1}, {-1000.0, 1}, {2.0, 0}};
  for (const auto& [x, parts] : cases) {
    Merged merged;
    std::vector<Mesh> meshes;
    meshes.push_back(tri_at(0.0));
    meshes.push_back(tri_at(x));
    ASSERT_TRUE(merged.merge(std::move(meshes)));
    EXPECT_EQ(merged.frame_parts.parts.size(), parts) << x;
    // The count covers both meshes, including one that was put into a separate frame.
    EXPECT_EQ(merged.count, 2u);
  }
  // An empty mesh changes nothing; a single mesh keeps its blocks, a second clears them.
  Merged merged;
  Mesh first = tri_at(0.0);
  first.instance_source = InstanceSource{};
  std::vector<Mesh> one;
  // The empty mesh comes first to show that it neither counts nor takes the place of the first
  // real mesh, whose header survives.
  one.push_back(Mesh{});
  one.push_back(std::move(first));
  ASSERT_TRUE(merged.merge(std::move(one)));
  EXPECT_EQ(merged.count, 1u);
  EXPECT_TRUE(merged.header.has_value());
  std::vector<Mesh> two;
  two.push_back(tri_at(1.0));
  ASSERT_TRUE(merged.merge(std::move(two)));
  // The header described a single mesh, so it cannot stay once a second one has been joined to it.
  EXPECT_FALSE(merged.header.has_value());
  // Meshes expressed relative to the offset stay apart and become the main mesh when alone.
  Merged rebased;
  Mesh r = tri_at(0.0);
  r.rtc_rebased = true;
  std::vector<Mesh> list;
  list.push_back(std::move(r));
  ASSERT_TRUE(rebased.merge(std::move(list)));
  // During merging a rebased mesh is kept out of the main mesh; only finishing moves it there,
  // because nothing else has filled that place.
  EXPECT_TRUE(rebased.main.positions.empty());
  auto prepared = merged::finish(std::move(rebased), 0);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_FALSE(std::get<detail::Prepared::MergedOut>((*prepared)->value).main.positions.empty());
}

TEST(ContentSignature, IsStableAcrossRunsAndThreads) {
  Mesh mesh = tri_at(0.0);
  mesh.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
  const auto here = content_signature(mesh);
  ASSERT_TRUE(here.has_value());
  // Shifting the 128-bit value right by 127 leaves only its highest bit.
  EXPECT_EQ(static_cast<std::uint64_t>(*here >> 127), 1u);  // top bit set
  std::optional<unsigned __int128> there;
  // The join ends before the next line reads the result, so the two threads never touch it at the
  // same time.
  std::thread([&] { there = content_signature(mesh); }).join();
  EXPECT_EQ(here, there);
  Mesh moved = mesh;
  // Changing one coordinate from 0 to 0.5 is enough to give another signature.
  moved.positions[0] = 0.5F;
  EXPECT_NE(content_signature(moved), here);
  // A mesh without geometry has no signature, so callers must handle the empty optional.
  EXPECT_FALSE(content_signature(Mesh{}).has_value());
}

}  // namespace
}  // namespace korvo::geometry::program
