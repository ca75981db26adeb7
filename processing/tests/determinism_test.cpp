#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <cmath>

#include <tbb/task_arena.h>

#include "korvo/processing/process.hpp"
#include "step_fixture.hpp"

namespace korvo::processing {
namespace {

// A model of `count` walls, each an extruded rectangle at its own placement, every third one
// styled, every fifth one with an opening, and slabs that share one mapped representation.
std::string generated_model(int count) {
  std::vector<std::string> lines{
      "#1=IFCPROJECT('p',$,'P',$,$,$,$,(#2),#3);",
      "#2=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#5,$);",
      "#3=IFCUNITASSIGNMENT((#4));",
      "#4=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);",
      "#5=IFCAXIS2PLACEMENT3D(#6,$,$);",
      "#6=IFCCARTESIANPOINT((0.,0.,0.));",
      "#7=IFCDIRECTION((0.,0.,1.));",
      "#8=IFCCOLOURRGB($,0.7,0.2,0.1);",
      "#9=IFCSURFACESTYLE('Brick',.BOTH.,(#10));",
      "#10=IFCSURFACESTYLESHADING(#8,0.);",
      "#11=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1000.,500.);",
      "#12=IFCEXTRUDEDAREASOLID(#11,#5,#7,200.);",
      "#13=IFCSHAPEREPRESENTATION(#2,'Body','SweptSolid',(#12));",
      "#14=IFCREPRESENTATIONMAP(#5,#13);",
  };
  int id = 100;
  auto next = [&] { return id++; };
  for (int i = 0; i < count; ++i) {
    const int point = next(), axis = next(), placement = next(), profile = next(), solid = next(), rep = next(),
              shape = next(), wall = next();
    lines.push_back(fmt::format("#{}=IFCCARTESIANPOINT(({}.,{}.,0.));", point, (i % 20) * 1500, (i / 20) * 900));
    lines.push_back(fmt::format("#{}=IFCAXIS2PLACEMENT3D(#{},$,$);", axis, point));
    lines.push_back(fmt::format("#{}=IFCLOCALPLACEMENT($,#{});", placement, axis));
    lines.push_back(fmt::format("#{}=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,{}.,{}.);", profile, 1000 + 10 * i, 200 + i % 7));
    lines.push_back(fmt::format("#{}=IFCEXTRUDEDAREASOLID(#{},#5,#7,{}.);", solid, profile, 2500 + 13 * i));
    lines.push_back(fmt::format("#{}=IFCSHAPEREPRESENTATION(#2,'Body','SweptSolid',(#{}));", rep, solid));
    lines.push_back(fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));", shape, rep));
    lines.push_back(fmt::format("#{}=IFCWALL('w{}',$,'Wall {}',$,$,#{},#{},$,$);", wall, i, i, placement, shape));
    if (i % 3 == 0) lines.push_back(fmt::format("#{}=IFCSTYLEDITEM(#{},(#9),$);", next(), solid));
    if (i % 5 == 0) {
      const int op = next(), op_solid = next(), op_rep = next(), op_shape = next();
      lines.push_back(fmt::format("#{}=IFCEXTRUDEDAREASOLID(#11,#5,#7,900.);", op_solid));
      lines.push_back(fmt::format("#{}=IFCSHAPEREPRESENTATION(#2,'Body','SweptSolid',(#{}));", op_rep, op_solid));
      lines.push_back(fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));", op_shape, op_rep));
      lines.push_back(fmt::format("#{}=IFCOPENINGELEMENT('o{}',$,$,$,$,#{},#{},$,$);", op, i, placement, op_shape));
      lines.push_back(fmt::format("#{}=IFCRELVOIDSELEMENT('v{}',$,$,$,#{},#{});", next(), i, wall, op));
    }
    if (i % 4 == 0) {
      const int item = next(), rep2 = next(), shape2 = next();
      lines.push_back(fmt::format("#{}=IFCMAPPEDITEM(#14,#{});", item, next()));
      lines.push_back(fmt::format("#{}=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#{},$,$);", id - 1, point));
      lines.push_back(fmt::format("#{}=IFCSHAPEREPRESENTATION(#2,'Body','MappedRepresentation',(#{}));", rep2, item));
      lines.push_back(fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));", shape2, rep2));
      lines.push_back(fmt::format("#{}=IFCSLAB('s{}',$,'Slab',$,$,#{},#{},$,$);", next(), i, placement, shape2));
    }
  }
  return testing::step_file(lines);
}

// `count` sleepers, each a mapped representation of two face sets (a polygonal one with a pentagon,
// a quad and a face with a hole, and a triangulated one) at its own turned placement. With `shared`
// every sleeper maps the one representation map #20; otherwise each maps a copy of its own, made of
// records of its own (placed far above the products' ids, which are the same in both models).
std::string sleeper_model(int count, bool shared) {
  std::vector<std::string> lines{
      "#1=IFCPROJECT('p',$,'P',$,$,$,$,(#2),#3);",
      "#2=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#5,$);",
      "#3=IFCUNITASSIGNMENT((#4));",
      "#4=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);",
      "#5=IFCAXIS2PLACEMENT3D(#6,$,$);",
      "#6=IFCCARTESIANPOINT((0.,0.,0.));",
  };
  const auto source = [&](int base) {
    lines.push_back(fmt::format(
        "#{}=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(2.6,0.,0.),(2.6,0.3,0.),(1.3,0.45,0.),(0.,0.3,0.),(0.,0.,0.2),"
        "(2.6,0.,0.2),(2.6,0.3,0.2),(0.,0.3,0.2),(1.,0.1,0.2),(1.6,0.1,0.2),(1.3,0.2,0.2)),$);",
        base));
    lines.push_back(fmt::format("#{}=IFCINDEXEDPOLYGONALFACE((1,5,4,3,2));", base + 1));
    lines.push_back(fmt::format("#{}=IFCINDEXEDPOLYGONALFACE((1,2,7,6));", base + 2));
    lines.push_back(fmt::format("#{}=IFCINDEXEDPOLYGONALFACEWITHVOIDS((6,7,8,9),((10,12,11)));", base + 3));
    lines.push_back(fmt::format("#{}=IFCPOLYGONALFACESET(#{},.F.,(#{},#{},#{}),$);", base + 4, base, base + 1,
                                base + 2, base + 3));
    lines.push_back(fmt::format(
        "#{}=IFCCARTESIANPOINTLIST3D(((0.4,0.1,0.2),(0.6,0.1,0.2),(0.5,0.2,0.35),(0.5,0.1,0.3)),$);", base + 5));
    lines.push_back(fmt::format("#{}=IFCTRIANGULATEDFACESET(#{},$,$,((1,2,3),(1,3,4),(2,4,3)),$);", base + 6,
                                base + 5));
    lines.push_back(fmt::format("#{}=IFCSHAPEREPRESENTATION(#2,'Body','Tessellation',(#{},#{}));", base + 7,
                                base + 4, base + 6));
    lines.push_back(fmt::format("#{}=IFCREPRESENTATIONMAP(#5,#{});", base + 8, base + 7));
    return base + 8;
  };
  const int shared_map = source(12);
  int id = 100;
  for (int i = 0; i < count; ++i) {
    const int map = shared ? shared_map : source(100000 + 20 * i);
    const int point = id++, axis = id++, direction = id++, placement = id++, op = id++, item = id++, rep = id++,
              shape = id++, sleeper = id++;
    const double angle = 0.37 * i;
    lines.push_back(fmt::format("#{}=IFCCARTESIANPOINT(({}.,{},{}));", point, 17 * i, 0.61 * i, 0.013 * i));
    lines.push_back(fmt::format("#{}=IFCDIRECTION(({},{},0.));", direction, std::cos(angle), std::sin(angle)));
    lines.push_back(fmt::format("#{}=IFCAXIS2PLACEMENT3D(#{},$,#{});", axis, point, direction));
    lines.push_back(fmt::format("#{}=IFCLOCALPLACEMENT($,#{});", placement, axis));
    lines.push_back(fmt::format("#{}=IFCCARTESIANTRANSFORMATIONOPERATOR3DNONUNIFORM($,$,#6,1.,$,{},1.);", op,
                                1.0 + 0.01 * (i % 5)));
    lines.push_back(fmt::format("#{}=IFCMAPPEDITEM(#{},#{});", item, map, op));
    lines.push_back(fmt::format("#{}=IFCSHAPEREPRESENTATION(#2,'Body','MappedRepresentation',(#{}));", rep, item));
    lines.push_back(fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));", shape, rep));
    lines.push_back(fmt::format("#{}=IFCBUILDINGELEMENTPROXY('s{}',$,'Sleeper {}',$,$,#{},#{},$,$);", sleeper, i, i,
                                placement, shape));
  }
  return testing::step_file(lines);
}

// `count` walls, each an extruded rectangle at its own placement, whose appearance comes from
// around it rather than from its items: every third one is of a red material and every third one
// after it of a blue one (colours of material styles), and their body representations are spread
// over two presentation layers, every fourth one in none. `extra` records go at the end.
std::string material_and_layer_model(int count, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> lines{
      "#1=IFCPROJECT('p',$,'P',$,$,$,$,(#2),#3);",
      "#2=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#5,$);",
      "#3=IFCUNITASSIGNMENT((#4));",
      "#4=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);",
      "#5=IFCAXIS2PLACEMENT3D(#6,$,$);",
      "#6=IFCCARTESIANPOINT((0.,0.,0.));",
      "#7=IFCDIRECTION((0.,0.,1.));",
      "#10=IFCCOLOURRGB($,0.9,0.1,0.1);",
      "#11=IFCSURFACESTYLESHADING(#10,0.);",
      "#12=IFCSURFACESTYLE('Red',.BOTH.,(#11));",
      "#13=IFCSTYLEDITEM($,(#12),$);",
      "#14=IFCSTYLEDREPRESENTATION(#2,$,$,(#13));",
      "#15=IFCMATERIAL('Red',$,$);",
      "#16=IFCMATERIALDEFINITIONREPRESENTATION($,$,(#14),#15);",
      "#20=IFCCOLOURRGB($,0.1,0.2,0.9);",
      "#21=IFCSURFACESTYLESHADING(#20,0.);",
      "#22=IFCSURFACESTYLE('Blue',.BOTH.,(#21));",
      "#23=IFCSTYLEDITEM($,(#22),$);",
      "#24=IFCSTYLEDREPRESENTATION(#2,$,$,(#23));",
      "#25=IFCMATERIAL('Blue',$,$);",
      "#26=IFCMATERIALDEFINITIONREPRESENTATION($,$,(#24),#25);",
  };
  std::string red, blue, first_layer, second_layer;
  const auto add = [](std::string& list, int id) { list += (list.empty() ? "#" : ",#") + std::to_string(id); };
  int id = 100;
  for (int i = 0; i < count; ++i) {
    const int point = id++, axis = id++, placement = id++, profile = id++, solid = id++, rep = id++, shape = id++,
              wall = id++;
    lines.push_back(fmt::format("#{}=IFCCARTESIANPOINT(({}.,{}.,0.));", point, (i % 10) * 3, (i / 10) * 2));
    lines.push_back(fmt::format("#{}=IFCAXIS2PLACEMENT3D(#{},$,$);", axis, point));
    lines.push_back(fmt::format("#{}=IFCLOCALPLACEMENT($,#{});", placement, axis));
    lines.push_back(fmt::format("#{}=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,{}.,0.2);", profile, 1 + i % 3));
    lines.push_back(fmt::format("#{}=IFCEXTRUDEDAREASOLID(#{},#5,#7,3.);", solid, profile));
    lines.push_back(fmt::format("#{}=IFCSHAPEREPRESENTATION(#2,'Body','SweptSolid',(#{}));", rep, solid));
    lines.push_back(fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));", shape, rep));
    lines.push_back(fmt::format("#{}=IFCWALL('w{}',$,'Wall {}',$,$,#{},#{},$,$);", wall, i, i, placement, shape));
    if (i % 3 == 0) add(red, wall);
    if (i % 3 == 1) add(blue, wall);
    if (i % 4 == 0 || i % 4 == 1) add(first_layer, rep);
    if (i % 4 == 2) add(second_layer, rep);
  }
  lines.push_back(fmt::format("#{}=IFCRELASSOCIATESMATERIAL('mr',$,$,$,({}),#15);", id++, red));
  lines.push_back(fmt::format("#{}=IFCRELASSOCIATESMATERIAL('mb',$,$,$,({}),#25);", id++, blue));
  lines.push_back(fmt::format("#{}=IFCPRESENTATIONLAYERASSIGNMENT('Outer',$,({}),$);", id++, first_layer));
  lines.push_back(fmt::format("#{}=IFCPRESENTATIONLAYERASSIGNMENT('Inner',$,({}),$);", id++, second_layer));
  lines.insert(lines.end(), extra.begin(), extra.end());
  return testing::step_file(lines);
}

// FNV-1a over the stream: batch sizes and every mesh's identity, colour and arrays.
class Hasher final : public ProcessingSink {
 public:
  std::uint64_t hash = 1469598103934665603ULL;
  std::vector<std::size_t> batch_sizes;
  std::vector<std::size_t> processed;

  void on_batch(std::span<const MeshData> batch, std::size_t done, std::size_t) override {
    batch_sizes.push_back(batch.size());
    processed.push_back(done);
    mix(batch.size());
    for (const MeshData& m : batch) {
      mix(m.express_id);
      bytes(m.ifc_type.data(), m.ifc_type.size());
      bytes(&m.color, sizeof m.color);
      bytes(m.origin.data(), sizeof m.origin);
      bytes(m.positions.data(), m.positions.size() * sizeof(float));
      bytes(m.normals.data(), m.normals.size() * sizeof(float));
      bytes(m.indices.data(), m.indices.size() * sizeof(std::uint32_t));
    }
  }

 private:
  void bytes(const void* p, std::size_t n) {
    const auto* c = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) hash = (hash ^ c[i]) * 1099511628211ULL;
  }
  void mix(std::uint64_t v) { bytes(&v, sizeof v); }
};

TEST(Determinism, OneAndEightThreadsEmitTheSameStream) {
  const std::string text = generated_model(120);
  ProcessingRequest request;
  request.batch_size = 16;
  request.pass_size = 40;
  request.space_properties = true;
  request.presentation_layers = true;
  request.keep_meshes = true;
  Hasher one, eight, again;
  tbb::task_arena(1).execute([&] { (void)process(text, request, one); });
  tbb::task_arena(8).execute([&] { (void)process(text, request, eight); });
  tbb::task_arena(8).execute([&] { (void)process(text, request, again); });
  ASSERT_FALSE(one.batch_sizes.empty());
  EXPECT_EQ(one.hash, eight.hash);
  EXPECT_EQ(eight.hash, again.hash);
  EXPECT_EQ(one.batch_sizes, eight.batch_sizes);
  // Processed counts never decrease; the first pass holds the batch size of jobs.
  EXPECT_TRUE(std::is_sorted(one.processed.begin(), one.processed.end()));
  EXPECT_EQ(one.processed.front(), 16U);
  for (const std::size_t b : one.batch_sizes) EXPECT_LE(b, 40U);
}

// However the jobs are cut into passes, each mesh keeps the colour of its material and the name of
// its presentation layer, with the styles read up front (and layers wanted) and with them deferred
// to after the first pass. What the run gives back between passes (decoder caches, the appearance
// maps) goes only when no later job needs it: the last pass's jobs take theirs before it runs.
TEST(Determinism, PassSizesKeepEveryMeshsMaterialColourAndLayer) {
  const std::string text = material_and_layer_model(40);
  using Seen = std::tuple<std::uint32_t, float, float, float, float, std::optional<std::string>,
                          std::optional<std::string>>;
  struct Mode {
    const char* name;
    bool layers;  // false: the styles are deferred (prioritised jobs, no layers wanted)
  };
  for (const Mode mode : {Mode{"layers", true}, Mode{"deferred styles", false}}) {
    SCOPED_TRACE(mode.name);
    const auto run = [&](std::size_t pass_size, int threads) {
      ProcessingRequest request;
      request.batch_size = 2;
      request.pass_size = pass_size;
      request.presentation_layers = mode.layers;
      request.prioritize = !mode.layers;
      std::vector<Seen> seen;
      OnBatch sink([&](std::span<const MeshData> meshes, std::size_t, std::size_t) {
        for (const MeshData& m : meshes) {
          seen.emplace_back(m.express_id, m.color.r, m.color.g, m.color.b, m.color.a, m.layer.to_optional(),
                            m.global_id.to_optional());
        }
      });
      tbb::task_arena(threads).execute([&] { (void)process(text, request, sink); });
      std::sort(seen.begin(), seen.end());
      return seen;
    };
    // Two passes: the first job's and all the rest, whose appearance is resolved just before it.
    const std::vector<Seen> whole = run(1000, 1);
    ASSERT_EQ(whole.size(), 40U);
    std::set<std::tuple<float, float, float>> colours;
    std::set<std::optional<std::string>> layers;
    for (const Seen& s : whole) {
      colours.emplace(std::get<1>(s), std::get<2>(s), std::get<3>(s));
      layers.insert(std::get<5>(s));
    }
    EXPECT_EQ(colours.size(), 3U);  // red, blue and the default
    EXPECT_EQ(layers.size(), mode.layers ? 3U : 1U);
    struct Case {
      std::size_t pass_size;
      int threads;
    };
    for (const Case c : {Case{1, 1}, Case{3, 1}, Case{7, 4}, Case{19, 4}}) {
      EXPECT_EQ(run(c.pass_size, c.threads), whole) << c.pass_size << " jobs a pass, " << c.threads << " threads";
    }
  }
}

// The run's decoder is replaced by a fresh one before the last pass: what it refused before (here
// the site's placement, read for the run's frame) still counts, however many passes the run has.
TEST(Determinism, RecordsRefusedBeforeTheLastPassStillCount) {
  const std::string text = material_and_layer_model(
      12, {"#90=IFCCARTESIANPOINT((1.E400,0.,0.));", "#91=IFCAXIS2PLACEMENT3D(#90,$,$);",
           "#92=IFCLOCALPLACEMENT($,#91);", "#93=IFCSITE('site',$,'Site',$,$,#92,$,$,$,$,$,$,$,$);"});
  struct Case {
    std::size_t batch, pass;
  };
  for (const Case c : {Case{1000, 1000}, Case{2, 1000}, Case{2, 3}}) {
    ProcessingRequest request;
    request.batch_size = c.batch;
    request.pass_size = c.pass;
    OnBatch sink([](std::span<const MeshData>, std::size_t, std::size_t) {});
    const ProcessingResult result = process(text, request, sink);
    EXPECT_EQ(result.stats.mesh_count, 12U) << c.batch << " " << c.pass;
    EXPECT_EQ(result.stats.refused_records, 1U) << c.batch << " " << c.pass;
  }
}

TEST(Determinism, SharedMappedFaceSetsMeshLikeCopiesOfTheirOwn) {
  ProcessingRequest request;
  request.batch_size = 8;
  request.pass_size = 32;
  request.space_properties = true;
  request.presentation_layers = true;
  request.keep_meshes = true;
  const std::string shared = sleeper_model(96, true);
  const std::string copies = sleeper_model(96, false);
  Hasher one, eight, own;
  ProcessingResult result;
  tbb::task_arena(1).execute([&] { result = process(shared, request, one); });
  tbb::task_arena(8).execute([&] { (void)process(shared, request, eight); });
  tbb::task_arena(8).execute([&] { (void)process(copies, request, own); });
  ASSERT_EQ(result.meshes.size(), 2U * 96U);  // one mesh per face set
  for (const MeshData& m : result.meshes) EXPECT_GE(m.indices.size(), 3U * 3U);
  EXPECT_EQ(one.hash, eight.hash);
  EXPECT_EQ(one.hash, own.hash);
  EXPECT_EQ(one.batch_sizes, own.batch_sizes);
}

TEST(Determinism, BatchesCarryAtMostThePassSize) {
  const std::string text = generated_model(60);
  ProcessingRequest request;
  request.batch_size = 4;
  request.pass_size = 8;
  request.keep_meshes = true;
  Hasher sink;
  const ProcessingResult result = process(text, request, sink);
  ASSERT_FALSE(sink.batch_sizes.empty());
  EXPECT_LE(sink.batch_sizes.front(), 4U);
  std::size_t total = 0;
  for (const std::size_t b : sink.batch_sizes) total += b;
  EXPECT_EQ(total, result.meshes.size());
  EXPECT_EQ(result.stats.mesh_count, result.meshes.size());

  request.keep_meshes = false;
  Hasher dropped;
  const ProcessingResult unkept = process(text, request, dropped);
  EXPECT_TRUE(unkept.meshes.empty());
  EXPECT_EQ(unkept.stats.mesh_count, result.stats.mesh_count);
  EXPECT_EQ(dropped.hash, sink.hash);
}

// Sets the run's cancel flag from inside the first batch: the pass that is running completes and
// no later pass starts.
class CancelAfterFirstBatch final : public ProcessingSink {
 public:
  explicit CancelAfterFirstBatch(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::vector<std::size_t> processed;
  std::size_t meshes = 0;
  void on_batch(std::span<const MeshData> batch, std::size_t done, std::size_t) override {
    processed.push_back(done);
    meshes += batch.size();
    flag_->store(true);
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

TEST(Determinism, CancelDuringARunEndsAfterThePassThatIsRunning) {
  const std::string text = generated_model(60);
  ProcessingRequest request;
  request.batch_size = 2;
  request.pass_size = 8;
  request.keep_meshes = true;
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  CancelAfterFirstBatch sink(request.cancel);
  const ProcessingResult result = process(text, request, sink);
  ASSERT_FALSE(sink.processed.empty());
  // Every batch belongs to the first pass, and the result holds exactly what was emitted.
  for (const std::size_t done : sink.processed) EXPECT_EQ(done, 2U);
  EXPECT_EQ(result.meshes.size(), sink.meshes);
  EXPECT_EQ(result.stats.mesh_count, sink.meshes);
  EXPECT_GT(result.metadata.geometry_entities, 2U);
}


// Faceted B-reps with enough faces to be triangulated face by face on the pool's threads, nested
// inside the product jobs: the stream matches the single-threaded one.
TEST(Determinism, FacetedBrepsWithManyFacesMatchAcrossThreads) {
  std::vector<std::string> lines{
      "#1=IFCPROJECT('p',$,'P',$,$,$,$,(#2),#3);",
      "#2=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#5,$);",
      "#3=IFCUNITASSIGNMENT((#4));",
      "#4=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);",
      "#5=IFCAXIS2PLACEMENT3D(#6,$,$);",
      "#6=IFCCARTESIANPOINT((0.,0.,0.));",
  };
  int id = 100;
  auto next = [&] { return id++; };
  constexpr int kSides = 70;  // with both caps 72 faces
  for (int product = 0; product < 12; ++product) {
    std::vector<int> bottom, top, faces;
    for (int k = 0; k < kSides; ++k) {
      const double a = 2.0 * 3.141592653589793 * k / kSides;
      const double r = 1.0 + 0.1 * product + 0.05 * (k % 3);
      bottom.push_back(next());
      lines.push_back(fmt::format("#{}=IFCCARTESIANPOINT(({},{},0.));", bottom.back(), r * std::cos(a) + 3 * product,
                                  r * std::sin(a)));
      top.push_back(next());
      lines.push_back(fmt::format("#{}=IFCCARTESIANPOINT(({},{},{}.));", top.back(), r * std::cos(a) + 3 * product,
                                  r * std::sin(a), 2 + product % 4));
    }
    const auto face = [&](const std::vector<int>& points) {
      std::string list;
      for (const int p : points) list += fmt::format("{}#{}", list.empty() ? "" : ",", p);
      const int loop = next(), bound = next();
      faces.push_back(next());
      lines.push_back(fmt::format("#{}=IFCPOLYLOOP(({}));", loop, list));
      lines.push_back(fmt::format("#{}=IFCFACEOUTERBOUND(#{},.T.);", bound, loop));
      lines.push_back(fmt::format("#{}=IFCFACE((#{}));", faces.back(), bound));
    };
    face(std::vector<int>(bottom.rbegin(), bottom.rend()));
    face(top);
    for (int k = 0; k < kSides; ++k) {
      const int j = (k + 1) % kSides;
      face({bottom[k], bottom[j], top[j], top[k]});
    }
    std::string list;
    for (const int f : faces) list += fmt::format("{}#{}", list.empty() ? "" : ",", f);
    const int shell = next(), brep = next(), rep = next(), shape = next(), placement = next();
    lines.push_back(fmt::format("#{}=IFCCLOSEDSHELL(({}));", shell, list));
    lines.push_back(fmt::format("#{}=IFCFACETEDBREP(#{});", brep, shell));
    lines.push_back(fmt::format("#{}=IFCSHAPEREPRESENTATION(#2,'Body','Brep',(#{}));", rep, brep));
    lines.push_back(fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));", shape, rep));
    lines.push_back(fmt::format("#{}=IFCLOCALPLACEMENT($,#5);", placement));
    lines.push_back(
        fmt::format("#{}=IFCCOLUMN('c{}',$,'Column',$,$,#{},#{},$,$);", next(), product, placement, shape));
  }
  const std::string text = testing::step_file(lines);
  ProcessingRequest request;
  request.batch_size = 4;
  request.pass_size = 8;
  request.keep_meshes = true;
  Hasher one, eight;
  ProcessingResult result;
  tbb::task_arena(1).execute([&] { (void)process(text, request, one); });
  tbb::task_arena(8).execute([&] { result = process(text, request, eight); });
  ASSERT_EQ(result.meshes.size(), 12U);
  // Every face kept: two 70-gon caps and 70 quads.
  EXPECT_EQ(result.meshes[0].indices.size(), 3U * (2 * (kSides - 2) + 2 * kSides));
  EXPECT_EQ(one.hash, eight.hash);
  EXPECT_EQ(one.batch_sizes, eight.batch_sizes);
}

}  // namespace
}  // namespace korvo::processing
