#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "korvo/core/mapped_file.hpp"
#include "korvo/processing/process.hpp"
#include "processor/pass.hpp"
#include "step_fixture.hpp"
#include "trace.hpp"

namespace korvo::processing {
namespace {

using testing::step_file;

// Records the order and arguments of the sink's calls.
class Recorder final : public ProcessingSink {
 public:
  std::vector<std::string> calls;
  std::vector<std::uint32_t> omitted;
  std::optional<QuickMetadataBootstrap> bootstrap;
  std::optional<MeshFrame> frame;
  std::vector<std::pair<std::size_t, std::size_t>> batches;  // (size, processed)

  bool product_geometry_audit() override {
    calls.emplace_back("audit");
    return false;
  }
  void on_omitted_type_records(std::span<const std::uint32_t> ids) override {
    calls.emplace_back("omitted");
    omitted.assign(ids.begin(), ids.end());
  }
  void on_bootstrap(const QuickMetadataBootstrap& b) override {
    calls.emplace_back("bootstrap");
    bootstrap = b;
  }
  void on_frame(const MeshFrame& f, const std::array<double, 16>&) override {
    calls.emplace_back("frame");
    frame = f;
  }
  void on_batch(std::span<const MeshData> batch, std::size_t processed, std::size_t) override {
    calls.emplace_back("batch");
    batches.emplace_back(batch.size(), processed);
  }
  void on_color_update(std::span<const ColorUpdate>) override { calls.emplace_back("colors"); }
};

std::string units_model(const std::string& factor, const std::vector<std::string>& records) {
  std::vector<std::string> lines{
      "#1=IFCPROJECT('p',$,'P',$,$,$,$,(#20),#2);",
      "#2=IFCUNITASSIGNMENT((#13));",
      "#13=IFCCONVERSIONBASEDUNIT(#14,.LENGTHUNIT.,'CUBIT',#15);",
      "#15=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(" + factor + "),$);",
      "#20=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,$,$);",
  };
  lines.insert(lines.end(), records.begin(), records.end());
  return step_file(lines);
}

const std::vector<std::string> kProducts{
    "#30=IFCWALL('0wall',$,'Wall',$,$,$,$,$,$);",
    "#31=IFCSLAB('0slab',$,'Slab',$,$,$,$,$,$);",
    "#32=IFCWALLTYPE('t',$,$,$,$,$,(#40),$,$,@);",
};

TEST(Process, SinkCallsOfARunWithoutMeshes) {
  const std::string text = units_model("0.5", kProducts);
  ProcessingRequest request;
  request.quick_bootstrap = true;
  Recorder sink;
  const ProcessingResult result = process(text, request, sink);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"omitted", "bootstrap", "frame", "audit"}));
  EXPECT_EQ(sink.omitted, (std::vector<std::uint32_t>{32}));
  ASSERT_TRUE(sink.bootstrap);
  EXPECT_EQ(sink.bootstrap->schema, "IFC4");
  EXPECT_EQ(sink.bootstrap->entity_count, 8U);
  EXPECT_TRUE(result.meshes.empty());
  EXPECT_EQ(result.metadata.schema_version, "IFC4");
  EXPECT_EQ(result.metadata.length_unit_scale, 0.5);
  EXPECT_EQ(result.metadata.total_entities, 8U);
  EXPECT_EQ(result.metadata.geometry_entities, 2U);
  EXPECT_EQ(result.metadata.mesh_frame.kind(), MeshFrame::Kind::RawIfc);
  EXPECT_EQ(result.stats.mesh_coordinate_space, 2U);
  EXPECT_FALSE(result.metadata.georeferencing);
}

TEST(Process, UnusableLengthUnitRefusesEveryJob) {
  // Zero, and factors whose products with coordinates overflow or vanish in the meshes.
  for (const char* factor : {"0.", "1.E308", "1.E-320"}) {
    const std::string text = units_model(factor, kProducts);
    Recorder sink;
    const ProcessingResult result = process(text, {}, sink);
    EXPECT_FALSE(result.metadata.length_unit_scale) << factor;
    EXPECT_EQ(result.metadata.unusable_length_unit, 15U) << factor;
    EXPECT_EQ(result.stats.refused_jobs, 2U) << factor;
    EXPECT_EQ(result.stats.refused_records, 1U) << factor;
    EXPECT_NE(std::find(sink.calls.begin(), sink.calls.end(), "frame"), sink.calls.end()) << factor;
    EXPECT_TRUE(sink.batches.empty()) << factor;
  }
}

TEST(Process, EveryCopyOfRepeatedContentCountsItsFailures) {
  // A failing boolean (the block minus a block apart from it) as a product's own item, renumbered for every
  // copy, and the same boolean inside a shared representation map placed by every copy. Copies met
  // later are served from the run's caches; each still counts its own failures.
  const auto model = [](int copies) {
    std::vector<std::string> lines{
        "#1=IFCPROJECT('p',$,'P',$,$,$,$,(#20),$);",
        "#20=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#24,$);",
        "#21=IFCCARTESIANPOINT((0.,0.,0.));",
        "#24=IFCAXIS2PLACEMENT3D(#21,$,$);",
        "#25=IFCLOCALPLACEMENT($,#24);",
        "#26=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#21,$,$);",
        "#100=IFCBLOCK(#24,1.,1.,1.);",
        "#22=IFCCARTESIANPOINT((5.,5.,5.));",
        "#27=IFCAXIS2PLACEMENT3D(#22,$,$);",
        "#101=IFCBLOCK(#27,0.5,0.5,2.);",
        "#400=IFCREPRESENTATIONMAP(#24,#401);",
        "#401=IFCSHAPEREPRESENTATION(#20,'Body','CSG',(#402));",
        "#402=IFCBOOLEANRESULT(.DIFFERENCE.,#100,#101);",
    };
    for (int k = 0; k < copies; ++k) {
      const int own = 1000 + 10 * k;
      const int mapped = 2000 + 10 * k;
      lines.push_back(fmt::format("#{}=IFCBOOLEANRESULT(.DIFFERENCE.,#100,#101);", own));
      lines.push_back(fmt::format("#{}=IFCBUILDINGELEMENTPROXY('own{}',$,$,$,$,#25,#{},$,$);", own + 1, k, own + 2));
      lines.push_back(fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));", own + 2, own + 3));
      lines.push_back(fmt::format("#{}=IFCSHAPEREPRESENTATION(#20,'Body','CSG',(#{}));", own + 3, own));
      lines.push_back(fmt::format("#{}=IFCMAPPEDITEM(#400,#26);", mapped));
      lines.push_back(fmt::format("#{}=IFCBUILDINGELEMENTPROXY('map{}',$,$,$,$,#25,#{},$,$);", mapped + 1, k, mapped + 2));
      lines.push_back(fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));", mapped + 2, mapped + 3));
      lines.push_back(fmt::format("#{}=IFCSHAPEREPRESENTATION(#20,'Body','MappedRepresentation',(#{}));", mapped + 3,
                                  mapped));
    }
    return step_file(lines);
  };
  const auto failures = [&](int copies) {
    ProcessingRequest request;
    request.batch_size = 1;
    request.pass_size = 1;
    Recorder sink;
    const ProcessingResult result = process(model(copies), request, sink);
    return result.stats.total_csg_failures;
  };
  const std::uint64_t one = failures(1);
  ASSERT_GT(one, 0U);
  EXPECT_EQ(failures(3), 3 * one);
}

TEST(Process, ShapesBeyondSinglePrecisionAreRefused) {
  // Finite file values whose products overflow: a grid intersection offset by 1e308, a linear
  // placement at 1e308, extrusions 1e39 deep, a block and a sphere of 1e308. None of them may come
  // out as a mesh; the sound block beside them does, with finite positions only.
  std::vector<std::string> lines{
      "#1=IFCPROJECT('p',$,'P',$,$,$,$,(#20),$);",
      "#20=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#24,$);",
      "#21=IFCCARTESIANPOINT((0.,0.,0.));",
      "#22=IFCDIRECTION((0.,0.,1.));",
      "#24=IFCAXIS2PLACEMENT3D(#21,$,$);",
      "#25=IFCLOCALPLACEMENT($,#24);",
      "#30=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);",
      "#31=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,0.5,0.5);",
      "#40=IFCCARTESIANPOINT((0.,0.));",
      "#41=IFCCARTESIANPOINT((10.,0.));",
      "#42=IFCCARTESIANPOINT((0.,10.));",
      "#43=IFCPOLYLINE((#40,#41));",
      "#44=IFCPOLYLINE((#40,#42));",
      "#45=IFCGRIDAXIS('A',#43,.T.);",
      "#46=IFCGRIDAXIS('1',#44,.T.);",
      "#47=IFCGRID('grid',$,$,$,$,#25,$,(#45),(#46),$,$);",
      "#48=IFCVIRTUALGRIDINTERSECTION((#45,#46),(1.E308,1.E308,1.E308));",
      "#49=IFCGRIDPLACEMENT($,#48,$);",
      "#50=IFCCARTESIANPOINT((1.E308,0.,0.));",
      "#51=IFCAXIS2PLACEMENT3D(#50,$,$);",
      "#52=IFCLINEARPLACEMENT($,$,#51);",
      "#100=IFCBLOCK(#24,1.,1.,1.);",
  };
  struct Case {
    std::uint32_t id;
    std::string item;
    std::string placement;
  };
  const std::vector<Case> cases{
      {200, "#100", "#25"},  // the sound block
      {210, "#100", "#49"},
      {220, "#100", "#52"},
      {230, "IFCEXTRUDEDAREASOLID(#30,$,#22,1.E39)", "#25"},
      {240, "IFCEXTRUDEDAREASOLIDTAPERED(#30,$,#22,1.E39,#31)", "#25"},
      {250, "IFCBLOCK(#24,1.E308,1.,1.)", "#25"},
      {260, "IFCSPHERE(#24,1.E308)", "#25"},
  };
  for (const Case& c : cases) {
    std::string item = c.item;
    if (item.front() != '#') {
      lines.push_back(fmt::format("#{}={};", c.id + 3, item));
      item = fmt::format("#{}", c.id + 3);
    }
    lines.push_back(fmt::format("#{}=IFCBUILDINGELEMENTPROXY('p{}',$,$,$,$,{},#{},$,$);", c.id, c.id, c.placement, c.id + 1));
    lines.push_back(fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));", c.id + 1, c.id + 2));
    lines.push_back(fmt::format("#{}=IFCSHAPEREPRESENTATION(#20,'Body','SweptSolid',({}));", c.id + 2, item));
  }
  ProcessingRequest request;
  request.keep_meshes = true;
  Recorder sink;
  const ProcessingResult result = process(step_file(lines, "IFC4X3_ADD2"), request, sink);
  std::vector<std::uint32_t> meshed;
  for (const MeshData& mesh : result.meshes) {
    meshed.push_back(mesh.express_id);
    EXPECT_TRUE(std::all_of(mesh.positions.begin(), mesh.positions.end(), [](float v) { return std::isfinite(v); }))
        << mesh.express_id;
  }
  EXPECT_EQ(meshed, (std::vector<std::uint32_t>{200}));
  // Each refusal is counted: the two placements as refused jobs, the four items as dropped.
  EXPECT_EQ(result.stats.refused_jobs, 2U);
  ASSERT_TRUE(result.stats.diagnostics.has_value());
  EXPECT_EQ(result.stats.diagnostics->total_unsupported_items, 4U);
}

TEST(Process, FiltersAndCancellation) {
  const std::string text = units_model("1.", kProducts);
  {
    ProcessingRequest request;
    request.filter_ids = std::make_shared<const IdSet>();
    Recorder sink;
    EXPECT_EQ(process(text, request, sink).metadata.geometry_entities, 0U);
    EXPECT_EQ(std::count(sink.calls.begin(), sink.calls.end(), "frame"), 1);
  }
  {
    ProcessingRequest request;
    request.filter_ids = std::make_shared<const IdSet>(IdSet{31});
    Recorder sink;
    EXPECT_EQ(process(text, request, sink).metadata.geometry_entities, 1U);
  }
  {
    ProcessingRequest request;
    request.cancel = std::make_shared<std::atomic<bool>>(true);
    Recorder sink;
    const ProcessingResult result = process(text, request, sink);
    EXPECT_TRUE(sink.batches.empty());
    EXPECT_EQ(std::count(sink.calls.begin(), sink.calls.end(), "frame"), 1);
    EXPECT_EQ(result.metadata.total_entities, 8U);
  }
}

// Two tetrahedra of faceted B-reps over the same four points: the jobs' point-cache hits and
// misses reach the run's statistics.
TEST(Process, PointCacheCountsReachTheStatistics) {
  // Four points and a tetrahedron's faceted B-rep over them.
  const std::vector<std::string> tetrahedron{
      "#40=IFCCARTESIANPOINT((0.,0.,0.));",
      "#41=IFCCARTESIANPOINT((1.,0.,0.));",
      "#42=IFCCARTESIANPOINT((0.,1.,0.));",
      "#43=IFCCARTESIANPOINT((0.,0.,1.));",
      "#50=IFCPOLYLOOP((#40,#42,#41));",
      "#51=IFCPOLYLOOP((#40,#41,#43));",
      "#52=IFCPOLYLOOP((#41,#42,#43));",
      "#53=IFCPOLYLOOP((#42,#40,#43));",
      "#60=IFCFACE((#61));",
      "#61=IFCFACEOUTERBOUND(#50,.T.);",
      "#62=IFCFACE((#63));",
      "#63=IFCFACEOUTERBOUND(#51,.T.);",
      "#64=IFCFACE((#65));",
      "#65=IFCFACEOUTERBOUND(#52,.T.);",
      "#66=IFCFACE((#67));",
      "#67=IFCFACEOUTERBOUND(#53,.T.);",
      "#70=IFCCLOSEDSHELL((#60,#62,#64,#66));",
      "#71=IFCFACETEDBREP(#70);",
      "#72=IFCSHAPEREPRESENTATION(#20,'Body','Brep',(#71));",
      "#73=IFCPRODUCTDEFINITIONSHAPE($,$,(#72));",
  };
  const auto model_with = [&](const std::vector<std::string>& more) {
    std::vector<std::string> records = tetrahedron;
    records.insert(records.end(), more.begin(), more.end());
    return units_model("1.", records);
  };
  const std::string text = model_with({
      "#80=IFCBUILDINGELEMENTPROXY('0a',$,'A',$,$,$,#73,$,$);",
      "#81=IFCBUILDINGELEMENTPROXY('0b',$,'B',$,$,$,#73,$,$);",
  });
  ProcessingRequest request;
  Recorder sink;
  // One thread: jobs that run at the same time may both build what a shared cache would give the
  // later one, and look their points up more often.
  ProcessingResult result;
  tbb::task_arena(1).execute([&] { result = process(text, request, sink); });
  EXPECT_EQ(result.stats.mesh_count, 2U);
  // Every corner of every face is looked up once per job: 12 per tetrahedron.
  EXPECT_EQ(result.stats.point_cache_hits + result.stats.point_cache_misses, 24U);
  EXPECT_GE(result.stats.point_cache_misses, 4U);
  EXPECT_GE(result.stats.point_cache_hits, 8U);

  // The last pass starts with empty caches, so that their room serves the meshes at the run's peak:
  // a second tetrahedron of its own loops over the same points finds them in the cache only when it
  // runs in the first one's pass.
  const std::string two = model_with({
      "#150=IFCPOLYLOOP((#42,#41,#40));",
      "#151=IFCPOLYLOOP((#41,#43,#40));",
      "#152=IFCPOLYLOOP((#42,#43,#41));",
      "#153=IFCPOLYLOOP((#40,#43,#42));",
      "#160=IFCFACE((#161));",
      "#161=IFCFACEOUTERBOUND(#150,.T.);",
      "#162=IFCFACE((#163));",
      "#163=IFCFACEOUTERBOUND(#151,.T.);",
      "#164=IFCFACE((#165));",
      "#165=IFCFACEOUTERBOUND(#152,.T.);",
      "#166=IFCFACE((#167));",
      "#167=IFCFACEOUTERBOUND(#153,.T.);",
      "#170=IFCCLOSEDSHELL((#160,#162,#164,#166));",
      "#171=IFCFACETEDBREP(#170);",
      "#172=IFCSHAPEREPRESENTATION(#20,'Body','Brep',(#171));",
      "#173=IFCPRODUCTDEFINITIONSHAPE($,$,(#172));",
      "#80=IFCBUILDINGELEMENTPROXY('0a',$,'A',$,$,$,#73,$,$);",
      "#81=IFCBUILDINGELEMENTPROXY('0b',$,'B',$,$,$,#173,$,$);",
  });
  struct Case {
    const char* label;
    std::size_t batch_size;
    std::uint64_t misses;
  };
  const Case cases[] = {
      {"one pass", 2, 4},
      {"the second job alone in the last pass", 1, 8},
  };
  for (const Case& k : cases) {
    request.batch_size = k.batch_size;
    request.pass_size = k.batch_size;
    Recorder again;
    tbb::task_arena(1).execute([&] { result = process(two, request, again); });
    EXPECT_EQ(result.stats.mesh_count, 2U) << k.label;
    EXPECT_EQ(result.stats.point_cache_misses, k.misses) << k.label;
  }
}

// An item dropped because a record it names is not in the file (a file cut short) is reported
// under that record's error, which says what is missing; an item of a kind that no processor meshes
// keeps being counted under its type.
TEST(Process, DroppedItemsNameTheMissingRecord) {
  const auto model = [](const std::string& items, const std::vector<std::string>& records) {
    std::vector<std::string> lines{
        "#40=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);",
        "#43=IFCAXIS2PLACEMENT3D(#44,$,$);",
        "#44=IFCCARTESIANPOINT((0.,0.,0.));",
        "#45=IFCDIRECTION((0.,0.,1.));",
        "#72=IFCSHAPEREPRESENTATION(#20,'Body','SweptSolid',(" + items + "));",
        "#73=IFCPRODUCTDEFINITIONSHAPE($,$,(#72));",
        "#80=IFCBUILDINGELEMENTPROXY('0a',$,'A',$,$,$,#73,$,$);",
    };
    lines.insert(lines.end(), records.begin(), records.end());
    return units_model("1.", lines);
  };
  using geometry::router::diagnostics::ReasonCount;
  struct Case {
    const char* what;
    std::string text;
    std::vector<ReasonCount> dropped;
    std::size_t meshes;
  };
  const Case cases[] = {
      {"two solids lack their direction, a third is whole",
       model("#41,#42,#46", {"#41=IFCEXTRUDEDAREASOLID(#40,#43,#9,1.);", "#42=IFCEXTRUDEDAREASOLID(#40,#43,#9,2.);",
                             "#46=IFCEXTRUDEDAREASOLID(#40,#43,#45,3.);"}),
       {{"Entity #9 not found", 2}},
       1},
      {"a solid lacks its profile",
       model("#41", {"#41=IFCEXTRUDEDAREASOLID(#12,#43,#45,1.);"}), {{"Entity #12 not found", 1}}, 0},
      {"an item of a kind no processor meshes", model("#44", {}), {{"IfcCartesianPoint", 1}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder sink;
    const ProcessingResult result = process(c.text, {}, sink);
    EXPECT_EQ(result.stats.mesh_count, c.meshes);
    ASSERT_TRUE(result.stats.diagnostics);
    EXPECT_EQ(result.stats.diagnostics->unsupported_items_by_type, c.dropped);
  }
}

TEST(Process, SiteFrameAndPlacements) {
  const std::string text = step_file({
      "#1=IFCPROJECT('p',$,'P',$,$,$,$,$,$);",
      "#2=IFCSITE('s',$,'S',$,$,#3,$,$,.ELEMENT.,$,$,$,$,$);",
      "#3=IFCLOCALPLACEMENT($,#4);",
      "#4=IFCAXIS2PLACEMENT3D(#5,$,$);",
      "#5=IFCCARTESIANPOINT((5.,0.,0.));",
  });
  Recorder sink;
  const ProcessingResult result = process(text, {}, sink);
  ASSERT_TRUE(result.site_placement);
  EXPECT_EQ((*result.site_placement)[12], 5.0);
  // A site moved off the origin gives the site-local frame even without a rotation.
  EXPECT_EQ(result.metadata.mesh_frame.kind(), MeshFrame::Kind::SiteLocal);
  EXPECT_EQ(result.metadata.origin_shift, (std::array<double, 3>{5, 0, 0}));
  EXPECT_TRUE(result.metadata.has_rtc_offset);
  ASSERT_TRUE(sink.frame);
  EXPECT_TRUE(sink.frame->is_site_local());
  EXPECT_FALSE(result.building_placement);
}

TEST(Process, TraceOfARun) {
  std::vector<std::string> names;
  trace::set_receiver([&](const trace::Record& r) {
    if (r.kind != trace::Kind::SpanExit) names.emplace_back(r.name);
  });
  Recorder sink;
  (void)process(units_model("1.", kProducts), {}, sink);
  trace::set_receiver({});
  const std::vector<std::string> expected{
      "geometry_pipeline", "Starting IFC geometry processing", "scan_prepass",
      "Entity index will be built inline during the scan",
      "type records the full decoder rejects: their type geometry is omitted (#8341)", "lookup",
      "Entity scanning complete", "unit_scale", "Resolved unit scales", "preprocess",
      "Parse phase complete, starting geometry extraction", "geometry", "collate_diagnostics",
      "Geometry processing complete"};
  EXPECT_EQ(names, expected);
}

// Two types with seven representation maps of one block between them: seven type-geometry jobs.
std::vector<std::string> two_types_of_seven_maps() {
  std::vector<std::string> lines{
      "#1=IFCPROJECT('p',$,'P',$,$,$,$,(#20),$);",
      "#20=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#24,$);",
      "#21=IFCCARTESIANPOINT((0.,0.,0.));",
      "#24=IFCAXIS2PLACEMENT3D(#21,$,$);",
      "#100=IFCBLOCK(#24,1.,1.,1.);",
  };
  std::string first_maps, second_maps;
  for (int k = 0; k < 7; ++k) {
    const int id = 200 + 2 * k;
    lines.push_back("#" + std::to_string(id) + "=IFCSHAPEREPRESENTATION(#20,'Body','CSG',(#100));");
    lines.push_back("#" + std::to_string(id + 1) + "=IFCREPRESENTATIONMAP(#24,#" + std::to_string(id) + ");");
    std::string& maps = k < 5 ? first_maps : second_maps;
    maps += (maps.empty() ? "#" : ",#") + std::to_string(id + 1);
  }
  lines.push_back("#90=IFCWALLTYPE(' gid-a ',$,'Type A',$,$,$,(" + first_maps + "),$,$,.STANDARD.);");
  lines.push_back("#91=IFCSLABTYPE('gid-b',$,'Type B',$,$,$,(" + second_maps + "),$,$,.FLOOR.);");
  return lines;
}

TEST(Passes, TypeGeometryJobsShareTheirTypesIdentity) {
  // Two types whose maps are spread over several passes: every map's meshes carry their own type's
  // GlobalId and Name, whichever job of the type decoded its record.
  const std::vector<std::string> lines = two_types_of_seven_maps();
  ProcessingRequest request;
  request.batch_size = 2;
  request.pass_size = 2;
  std::vector<std::tuple<std::uint32_t, std::optional<std::string>, std::optional<std::string>>> seen;
  OnBatch sink([&](std::span<const MeshData> batch, std::size_t, std::size_t) {
    for (const MeshData& m : batch) seen.emplace_back(m.express_id, m.global_id.to_optional(), m.name.to_optional());
  });
  (void)process(step_file(lines), request, sink);
  ASSERT_EQ(seen.size(), 7U);
  for (const auto& [id, gid, name] : seen) {
    ASSERT_TRUE(id == 90 || id == 91) << id;
    EXPECT_EQ(gid, id == 90 ? "gid-a" : "gid-b") << id;
    EXPECT_EQ(name, id == 90 ? "Type A" : "Type B") << id;
  }
}

// The run gives the content's resident pages back before every pass after the first and after
// each job of the last pass (from the pool threads, while other jobs read the content), and a file
// mapping whose pages were dropped gives the same meshes as the bytes in memory.
TEST(Passes, ContentPagesDroppedBeforeEveryLaterPass) {
  const std::string text = step_file(two_types_of_seven_maps());
  const auto path = std::filesystem::temp_directory_path() / fmt::format("korvo_drop_pages_{}.ifc", ::getpid());
  std::ofstream(path, std::ios::binary) << text;
  auto mapped = core::MappedFile::open(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(mapped);
  const auto run = [](std::string_view bytes, std::size_t pass_size, std::function<void()> drop) {
    ProcessingRequest request;
    request.batch_size = 2;
    request.pass_size = pass_size;
    request.keep_meshes = true;
    request.drop_content_pages = std::move(drop);
    OnBatch sink([](std::span<const MeshData>, std::size_t, std::size_t) {});
    return process(bytes, std::move(request), sink).meshes;
  };
  struct Case {
    std::size_t pass_size;
    int drops;
  };
  for (const Case c : {Case{2, 3 + 1},     // passes of 2, 2, 2 and 1 jobs
                       Case{5, 1 + 5}}) {  // passes of 2 and 5 jobs
    const std::vector<MeshData> plain = run(text, c.pass_size, nullptr);
    std::atomic<int> drops{0};
    const std::vector<MeshData> dropped = run(mapped->bytes(), c.pass_size, [&] {
      drops.fetch_add(1, std::memory_order_relaxed);
      mapped->drop_resident_pages();
    });
    EXPECT_EQ(drops.load(), c.drops) << c.pass_size;
    ASSERT_EQ(dropped.size(), plain.size());
    ASSERT_EQ(plain.size(), 7U);
    for (std::size_t i = 0; i < plain.size(); ++i) {
      EXPECT_EQ(dropped[i].express_id, plain[i].express_id);
      EXPECT_EQ(dropped[i].positions, plain[i].positions);
      EXPECT_EQ(dropped[i].indices, plain[i].indices);
      EXPECT_EQ(dropped[i].global_id, plain[i].global_id);
    }
  }
}

// The last pass lets the jobs of the earlier passes go, but not before the deferred styles are
// replayed, which reads all of them: here the first pass (a wall whose only item no processor
// meshes, but which is styled) gives no meshes, so the replay waits for the last pass's emission and
// must still find the first wall's job for its colour update.
TEST(Passes, DeferredStyleReplayAtTheLastPassReadsEveryJob) {
  const std::string text = step_file({
      "#1=IFCPROJECT('p',$,'P',$,$,$,$,(#20),$);",
      "#20=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#24,$);",
      "#21=IFCCARTESIANPOINT((0.,0.,0.));",
      "#24=IFCAXIS2PLACEMENT3D(#21,$,$);",
      "#50=IFCCARTESIANPOINT((1.,1.,1.));",
      "#51=IFCSHAPEREPRESENTATION(#20,'Body','Point',(#50));",
      "#52=IFCPRODUCTDEFINITIONSHAPE($,$,(#51));",
      "#53=IFCWALL('0a',$,'A',$,$,$,#52,$,$);",
      "#60=IFCBLOCK(#24,1.,1.,1.);",
      "#61=IFCSHAPEREPRESENTATION(#20,'Body','CSG',(#60));",
      "#62=IFCPRODUCTDEFINITIONSHAPE($,$,(#61));",
      "#63=IFCWALL('0b',$,'B',$,$,$,#62,$,$);",
      "#70=IFCCOLOURRGB($,1.,0.,0.);",
      "#71=IFCSURFACESTYLESHADING(#70,0.);",
      "#72=IFCSURFACESTYLE('Red',.BOTH.,(#71));",
      "#73=IFCSTYLEDITEM(#50,(#72),$);",
  });
  struct Sink final : ProcessingSink {
    std::vector<std::size_t> batches;  // processed jobs at each batch
    std::vector<std::uint32_t> updated;
    void on_batch(std::span<const MeshData>, std::size_t processed, std::size_t) override { batches.push_back(processed); }
    void on_color_update(std::span<const ColorUpdate> updates) override {
      for (const auto& [id, colour] : updates) updated.push_back(id);
    }
  };
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(threads);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    ProcessingRequest request;
    request.prioritize = true;  // with no layers wanted: the styles are deferred
    request.batch_size = 1;
    request.pass_size = 1;
    request.keep_meshes = true;
    Sink sink;
    const ProcessingResult result = process(text, std::move(request), sink);
    ASSERT_EQ(result.meshes.size(), 1U);
    EXPECT_EQ(result.meshes[0].express_id, 63U);
    EXPECT_EQ(sink.batches, (std::vector<std::size_t>{2}));
    EXPECT_EQ(sink.updated, (std::vector<std::uint32_t>{53}));
  }
}

TEST(Passes, Ranges) {
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  auto sizes = [](const Ranges& r) {
    std::vector<std::size_t> out;
    for (const auto& [a, b] : r) out.push_back(b - a);
    return out;
  };
  EXPECT_EQ(sizes(pass::ranges(5000, 128, 2048)), (std::vector<std::size_t>{128, 2048, 2048, 776}));
  EXPECT_EQ(sizes(pass::ranges(3, 0, 0)), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(sizes(pass::ranges(5, 2, 1)), (std::vector<std::size_t>{2, 2, 1}));  // raised to the batch size
  const std::size_t whole = ProcessingRequest::kWhole;
  EXPECT_EQ(sizes(pass::ranges(7, whole, whole)), (std::vector<std::size_t>{7}));
  EXPECT_EQ(sizes(pass::ranges(7, 2, whole)), (std::vector<std::size_t>{2, 5}));
  EXPECT_TRUE(pass::ranges(0, 128, 2048).empty());
}

}  // namespace
}  // namespace korvo::processing

namespace korvo::processing {
namespace {

// Every related opening counts as a relation of the openings summary, also when it got no outcome
// (the run skipped the openings, or the opening's host made no mesh).
TEST(Process, OpeningRelationsCountEveryRelatedOpening) {
  const std::vector<std::string> lines{
      "#1=IFCCARTESIANPOINT((0.,0.,0.));",
      "#2=IFCDIRECTION((0.,0.,1.));",
      "#3=IFCDIRECTION((1.,0.,0.));",
      "#4=IFCAXIS2PLACEMENT3D(#1,#2,#3);",
      "#5=IFCLOCALPLACEMENT($,#4);",
      "#6=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,5.,0.2);",
      "#7=IFCEXTRUDEDAREASOLID(#6,#4,#2,3.);",
      "#8=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#7));",
      "#9=IFCPRODUCTDEFINITIONSHAPE($,$,(#8));",
      "#10=IFCWALL('0uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,#5,#9,$,$);",
      "#20=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.2);",
      "#21=IFCCARTESIANPOINT((0.,-0.5,1.6));",
      "#22=IFCDIRECTION((0.,1.,0.));",
      "#23=IFCAXIS2PLACEMENT3D(#21,#22,#3);",
      "#24=IFCEXTRUDEDAREASOLID(#20,#23,#2,1.);",
      "#25=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#24));",
      "#26=IFCPRODUCTDEFINITIONSHAPE($,$,(#25));",
      "#27=IFCOPENINGELEMENT('1uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,#5,#26,$,$);",
      "#28=IFCRELVOIDSELEMENT('2uYtLtb3v0PR8fmaRGzBzU',$,$,$,#10,#27);",
  };
  for (const bool skip : {false, true}) {
    ProcessingRequest request;
    request.skip_openings = skip;
    Recorder sink;
    const ProcessingResult result = process(step_file(lines, "IFC4"), request, sink);
    ASSERT_TRUE(result.stats.diagnostics.has_value()) << skip;
    const auto& o = result.stats.diagnostics->openings;
    EXPECT_EQ(o.relations, 1U) << skip;
    EXPECT_EQ(o.cut, skip ? 0U : 1U) << skip;
  }
}

}  // namespace
}  // namespace korvo::processing
