// Figures of the router (single-threaded ones in thread CPU time) and its face-set, faceted B-rep and cache paths. Prints one line per
// figure, with the goal it is measured against:
//   point lists from raw text (MB/s per core; and against the decoded path), flat-shaded face set
//   building (triangles/s), the faceted B-reps of a corpus file (lowered and evaluated on one core,
//   index prebuilt), a 10,000-face B-rep sequential and parallel, a router built plus one lookup,
//   content signatures (MB/s), and 10,000 identical extrusions meshed over the pool with the shared
//   item cache (how many were meshed).
// Usage: bench_router [FACETED_IFC [SECTION]] (default ../shared/corpus/ifc/ifc2x3/IFC-houten_kozijnen.ifc;
// sections: points, corpus, brep, router, signatures, cache).
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/router/router.hpp"
#include "processors/faceted/faceted.hpp"
#include "processors/tessellated/point_lists.hpp"
#include "processors/tessellated/triangulated.hpp"
#include "router/content_hash.hpp"
#include "router/processor.hpp"

namespace geo = korvo::geometry;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The records in data must each be closed with a semicolon, since ENDSEC follows them directly.
std::string wrap(const std::string& data) {
  return "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n" + data + "ENDSEC;\nEND-ISO-10303-21;\n";
}

// CPU time of the calling thread: single-threaded figures stay meaningful on a busy machine.
double thread_seconds() {
  // Work done by other threads is not counted here, so code that may spread over the pool has to
  // be confined to the caller or timed by best_wall_of.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The best of several runs, in thread CPU time.
template <class F>
double best_of(int runs, F&& f) {
  // Larger than any real time, so the first run replaces it. The minimum is kept because other
  // load on the machine can only add to a run.
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double t0 = thread_seconds();
    f();
    best = std::min(best, thread_seconds() - t0);
  }
  return best;
}

// The best of several runs, in wall time (for work spread over the pool).
template <class F>
double best_wall_of(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

void point_lists() {
  constexpr std::size_t kPoints = 1'000'000;
  std::string record = "#1=IFCCARTESIANPOINTLIST3D((";
  for (std::size_t i = 0; i < kPoints; ++i) {
    if (i) record += ',';
    // Point 0 is (1000.000,2000.000,3.500) and point 100 is (1001.300,1999.300,4.250). Y falls
    // below zero further on, so the parser meets signs and numbers of different lengths.
    record += fmt::format("({:.3f},{:.3f},{:.3f})", 1000.0 + i * 0.013, 2000.0 - i * 0.007, 3.5 + (i % 97) * 0.25);
  }
  record += "),$);\n";
  const std::string text = wrap(record);
  // Size of the point record alone, without the header lines that wrap adds.
  const double mb = record.size() / 1e6;
  korvo::core::EntityDecoder decoder(text);
  // Indexing up front leaves only the reading of the list in the two raw-text figures.
  decoder.build_index();
  const double raw = best_of(3, [&] { (void)geo::tessellated::read_point_list(decoder, 1, std::nullopt); });
  const double offset =
      best_of(3, [&] { (void)geo::tessellated::read_point_list(decoder, 1, geo::Vector3{1000, 2000, 0}); });
  const double decoded = best_of(3, [&] {
    // A new decoder for each run, so that no run can reuse the entity decoded by the one before.
    // Its construction and first lookup are therefore part of the decoded figure.
    korvo::core::EntityDecoder fresh(text);
    auto entity = fresh.decode_by_id(1);
    std::vector<float> out;
    for (const auto& p : *entity->get(0)->as_list()) {
      for (const auto& v : *p.as_list()) out.push_back(static_cast<float>(v.as_float().value_or(0.0)));
    }
  });
  fmt::print("point list, raw text:            {:8.1f} MB/s (goal >= 300)\n", mb / raw);
  fmt::print("point list, raw text and offset: {:8.1f} MB/s\n", mb / offset);
  fmt::print("point list, decoded:             {:8.1f} MB/s; raw text is {:.1f}x faster (goal >= 3)\n", mb / decoded,
             decoded / raw);

  // Flat-shaded building of one million triangles over the points.
  auto points = geo::tessellated::read_point_list(decoder, 1, std::nullopt).value();
  std::vector<std::uint32_t> triangles;
  triangles.reserve(3 * kPoints);
  // Each triangle takes three consecutive points, so a million points give 999,998 triangles, and
  // the last index, 999,999, is still in range.
  for (std::uint32_t i = 0; i + 2 < kPoints; ++i) triangles.insert(triangles.end(), {i, i + 1, i + 2});
  const double build = best_of(3, [&] { (void)geo::processors::build_flat_shaded_mesh(points, triangles); });
  // Triangles, not indices, are counted: 999,998 of them in 0.05 s print as 20.0, just at the
  // goal.
  fmt::print("face set building:               {:8.1f} M triangles/s (goal >= 20)\n", triangles.size() / 3 / build / 1e6);
}

void corpus_breps(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing corpus file skips this section only, and the sections after it still run.
  if (!in) {
    fmt::print("faceted B-reps of {}: file not found, skipped\n", path);
    return;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  korvo::core::EntityDecoder decoder(text);
  decoder.build_index();
  std::vector<std::uint32_t> ids;
  // The first alternative of the index variant is expected; std::get throws if the index is of
  // another kind.
  std::get<0>(decoder.index()->variant())->for_each([&](std::uint32_t id, const korvo::core::ByteSpan& span) {
    // Looking at no more than 40 bytes avoids searching whole records. The opening bracket in the
    // searched text keeps out longer keywords such as IFCFACETEDBREPWITHVOIDS.
    const std::string_view head(text.data() + span.start, std::min<std::uint64_t>(span.end - span.start, 40));
    if (head.find("IFCFACETEDBREP(") != std::string_view::npos) ids.push_back(id);
  });
  std::vector<korvo::core::DecodedEntity> items;
  // Decoded ahead of the timing, which then covers lowering and evaluation. An item that cannot be
  // decoded throws here.
  for (const std::uint32_t id : ids) items.push_back(decoder.decode_by_id(id).value());
  std::size_t triangles = 0;
  // An arena of one slot keeps any parallel loop inside on the calling thread, so the thread CPU
  // time that best_of reads covers all the work.
  tbb::task_arena one(1);
  const double t = best_of(3, [&] {
    one.execute([&] {
      // Reset in each run, or the printed total would be the sum of three runs.
      triangles = 0;
      for (const auto& item : items) {
        // An item that cannot be lowered adds no triangles but still counts among the items
        // printed.
        auto plan = geo::processors::faceted_plan::lower(item, decoder, std::nullopt);
        if (plan) triangles += plan->evaluate_mesh().triangle_count();
      }
    });
  });
  fmt::print("faceted B-reps of the corpus file: {} items, {} triangles in {:.1f} ms on one core (goal <= 50)\n",
             items.size(), triangles, t * 1e3);
}

void big_brep() {
  geo::processors::FacetedBrepPlan plan;
  for (int i = 0; i < 10000; ++i) {
    // Faces lie on a grid 100 wide: i = 4217 goes to x = 17, y = 42. The division of integers is
    // what gives whole rows.
    const double x = i % 100, y = i / 100;
    geo::processors::FaceData face;
    // The last point dents the outline inwards, and the hole is wound the opposite way to the
    // outline, so a plain fan from one corner would not triangulate the face.
    face.outer = {{x, y, 0}, {x + 1, y, 0}, {x + 1, y + 1, 0}, {x + 0.5, y + 1.5, 0}, {x, y + 1, 0}, {x + 0.4, y + 0.5, 0}};
    face.holes.push_back({{x + 0.6, y + 0.6, 0}, {x + 0.6, y + 0.8, 0}, {x + 0.8, y + 0.8, 0}});
    plan.faces.push_back(std::move(face));
  }
  tbb::task_arena one(1);
  const double sequential = best_of(3, [&] { one.execute([&] { (void)plan.evaluate_mesh(); }); });
  // Wall time here, because the caller's CPU time would miss what the pool's workers do. The
  // sequential figure above is CPU time, so on a busy machine the two are not strictly alike.
  const double parallel = best_wall_of(3, [&] { (void)plan.evaluate_mesh(); });
  fmt::print("10,000-face B-rep: {:.1f} ms on one core, {:.1f} ms on the pool ({} threads)\n", sequential * 1e3,
             parallel * 1e3, tbb::this_task_arena::max_concurrency());
}

void router_lookups() {
  constexpr int kRouters = 200000;
  for (const auto& [type, name] : {std::pair{korvo::core::IfcType::IfcTriangulatedFaceSet, "a stateless kind"},
                                   std::pair{korvo::core::IfcType::IfcExtrudedAreaSolid, "a profile-based kind"}}) {
    const double t = best_of(3, [&] {
      for (int i = 0; i < kRouters; ++i) {
        // Built and destroyed in each turn, so both costs are in the figure; 0.2 s for the 200,000
        // turns comes to 1 us.
        geo::GeometryRouter router;
        auto p = router.processor(type);
        // A kind without a processor stops the program instead of giving a time for a failed
        // lookup.
        if (!p) std::abort();
      }
    });
    fmt::print("GeometryRouter::new plus one lookup of {}: {:.3f} us (goal <= 1)\n", name, t / kRouters * 1e6);
  }
}

void signatures() {
  constexpr int kItems = 100000;
  std::string data = "#1=IFCDIRECTION((0.,0.,1.));\n#2=IFCCARTESIANPOINT((0.,0.));\n#3=IFCAXIS2PLACEMENT2D(#2,$);\n";
  for (int i = 0; i < kItems; ++i) {
    // Item i takes two ids: i = 3 writes profile #16, 103. by 203.5, and extrusion #17. Sizes
    // repeat every 350 items, but the number in the profile name keeps each record's text
    // different.
    data += fmt::format("#{}=IFCRECTANGLEPROFILEDEF(.AREA.,'profile {}',#3,{}.,{}.5);\n#{}=IFCEXTRUDEDAREASOLID(#{},$,#1,3000.);\n",
                        10 + 2 * i, i, 100 + i % 50, 200 + i % 70, 11 + 2 * i, 10 + 2 * i);
  }
  const std::string text = wrap(data);
  korvo::core::EntityDecoder decoder(text);
  decoder.build_index();
  const double s = best_of(3, [&] {
    // A new memo for each run, so that the later runs do not start from the signatures of the
    // first.
    geo::router::content_hash::SignatureMemo memo;
    std::uint64_t oversized = 0;
    for (int i = 0; i < kItems; ++i) {
      (void)geo::router::content_hash::sig_entity(decoder, 11 + 2 * i, memo, 0, oversized, false);
    }
  });
  fmt::print("content signatures: {:.1f} MB/s (goal >= 500)\n", data.size() / 1e6 / s);
}

void identical_extrusions() {
  constexpr std::uint32_t kItems = 10000;
  std::string data = "#1=IFCDIRECTION((0.,0.,1.));\n#2=IFCCARTESIANPOINT((0.,0.));\n#3=IFCAXIS2PLACEMENT2D(#2,$);\n";
  for (std::uint32_t i = 0; i < kItems; ++i) {
    // The items differ in nothing but their ids, and each has a profile of its own, so only a
    // comparison by content can find them equal.
    data += fmt::format("#{}=IFCRECTANGLEPROFILEDEF(.AREA.,$,#3,100.,200.);\n#{}=IFCEXTRUDEDAREASOLID(#{},$,#1,3000.);\n",
                        10 + 2 * i, 11 + 2 * i, 10 + 2 * i);
  }
  const std::string text = wrap(data);
  // The file is scanned once and the index copied out before the scanning decoder goes away. The
  // tasks share it read-only instead of each building their own.
  auto index = std::make_shared<const korvo::core::HashEntityIndex>([&] {
    korvo::core::EntityDecoder scan(text);
    scan.build_index();
    return *std::get<0>(scan.index()->variant());
  }());
  const auto cache = geo::GeometryRouter::new_dedup_cache();
  std::atomic<std::uint32_t> meshed{0};
  const auto t0 = Clock::now();
  // Decoder and router belong to one task each; the tasks share the text, the index, the item
  // cache and the counter.
  tbb::parallel_for(std::uint32_t{0}, kItems, [&](std::uint32_t i) {
    auto decoder = korvo::core::EntityDecoder::with_arc_index(text, index);
    geo::GeometryRouter router;
    router.enable_content_dedup_shared(cache);
    auto item = decoder.decode_by_id(11 + 2 * i).value();
    auto lookup = router.admit_item_cache(item, decoder, {0, 0, 0}).value();
    // An admission means that this task has to mesh the item and then publish it under that
    // admission. With any other answer it meshes nothing.
    if (auto* admission = std::get_if<geo::router::ItemCacheAdmission>(&lookup)) {
      auto mesh = router.processor(item.ifc_type)->process(item, decoder, router.schema(), router.quality());
      ++meshed;
      (void)router.publish_item_cache(item, *admission, std::move(mesh.value()), std::nullopt);
    }
  });
  // Without sharing the count would be 10,000; it is 1 when a single task meshes and the others
  // take its result.
  fmt::print("10,000 identical extrusions over the pool: {} meshed, {:.1f} ms\n", meshed.load(), seconds_since(t0) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string corpus = argc > 1 ? argv[1] : "../shared/corpus/ifc/ifc2x3/IFC-houten_kozijnen.ifc";
  const std::string only = argc > 2 ? argv[2] : "";
  // An empty name runs all sections, and a name that matches none runs nothing. As the section is
  // the second argument, the corpus path must be given to choose one.
  const auto run = [&](std::string_view name, auto&& section) {
    if (only.empty() || only == name) section();
  };
  run("points", point_lists);
  run("corpus", [&] { corpus_breps(corpus); });
  run("brep", big_brep);
  run("router", router_lookups);
  run("signatures", signatures);
  run("cache", identical_extrusions);
  return 0;
}
