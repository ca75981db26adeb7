// Crafted inputs that once made work grow with the square of their size, each at two sizes (about
// 1 MB and 8 MB, or the matching element counts): the time per byte (or per element) stays about the
// same when the work is linear. Run: build/bin/bench_hostile_input
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/id_map.hpp"
#include "korvo/core/model_bounds.hpp"
#include "korvo/core/project_locator.hpp"
#include "korvo/core/report_sink.hpp"
#include "korvo/core/text_hash.hpp"
#include "korvo/geometry/placement.hpp"
#include "korvo/geometry/safe_earcut.hpp"
#include "alignment/alignment.hpp"
#include "alignment_arc_length/arc_length.hpp"
#include "extrusion/extrusion.hpp"
#include "profiles/profile_processor.hpp"

namespace {

std::string repeat_to(std::string_view head, std::string_view unit, std::string_view tail, std::size_t bytes) {
  std::string out(head);
  out.reserve(bytes + unit.size() + tail.size());
  while (out.size() < bytes) out += unit;
  out += tail;
  return out;
}

// Keeps the scan reports off standard error while the benchmarks run.
struct QuietReports {
  QuietReports() {
    korvo::core::report_sink::set_receiver([](std::string_view) {});
  }
  ~QuietReports() { korvo::core::report_sink::set_receiver({}); }
};

void scan_all(benchmark::State& state, const std::string& text) {
  QuietReports quiet;
  std::size_t malformed = 0;
  for (auto _ : state) {
    korvo::core::EntityScanner scanner(text);
    while (scanner.next_entity()) {
    }
    malformed = scanner.malformed_starts().size();
    benchmark::DoNotOptimize(malformed);
  }
  state.counters["malformed"] = static_cast<double>(malformed);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Every record opens a string at an escaped quote that only the last byte ends.
void BM_ScanEscapedQuoteChain(benchmark::State& state) {
  scan_all(state, repeat_to("", "#1=X(;\\S\\'", "'", static_cast<std::size_t>(state.range(0))));
}

// Records inside strings whose escaped quote reopens the string that the outer walk is in.
void BM_ScanReopenedStrings(benchmark::State& state) {
  scan_all(state, repeat_to("#0=X(;", "'#1=X(;\\S\\'',", "", static_cast<std::size_t>(state.range(0))));
}

// Comments that every record opens and only the last closes.
void BM_ScanOpenComments(benchmark::State& state) {
  scan_all(state, repeat_to("", "#1=X(;/*", "*/", static_cast<std::size_t>(state.range(0))));
}

// Ids whose home slots under a fixed hash all lie in the first 1024 slots of the table.
std::vector<std::uint32_t> chosen_ids(std::size_t count) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = 1; ids.size() < count; ++id) {
    if ((korvo::core::fx_hash_u32(id) & 0xFFC00) == 0) ids.push_back(id);
  }
  return ids;
}

std::vector<std::uint32_t> ordinary_ids(std::size_t count) {
  std::vector<std::uint32_t> ids(count);
  for (std::size_t k = 0; k < count; ++k) ids[k] = static_cast<std::uint32_t>(k + 1);
  return ids;
}

// A file of that many chosen ids (second argument 1) or ordinary ones (0), indexed and every record
// decoded, as korvo-probe decode does: both should cost the same.
void BM_DecodeChosenIds(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto ids = state.range(1) != 0 ? chosen_ids(count) : ordinary_ids(count);
  std::string text = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n";
  for (const std::uint32_t id : ids) text += "#" + std::to_string(id) + "=IFCCARTESIANPOINT((1.,2.,3.));\n";
  text += "ENDSEC;\nEND-ISO-10303-21;\n";
  for (auto _ : state) {
    korvo::core::EntityDecoder decoder(text);
    decoder.build_index();
    std::size_t decoded = 0;
    for (const std::uint32_t id : ids) decoded += decoder.decode_by_id(id).has_value() ? 1 : 0;
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["file_bytes"] = static_cast<double>(text.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ids.size()));
}

// The same ids straight into an id map.
void BM_IdMapChosenIds(benchmark::State& state) {
  const auto ids = chosen_ids(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    korvo::core::IdMap<std::uint64_t> map;
    for (const std::uint32_t id : ids) map.insert_or_assign(id, id);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ids.size()));
}

// Placements and their location points, the points' ids all multiples of the bucket count that the
// standard library's unordered set reaches at that many entries (second argument 1; 0: ids 2k, 2k + 1):
// under its identity hash every location shares one bucket, and each point's lookup walks all of
// them. Both should cost the same.
void BM_PlacementBoundsChosenIds(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::unordered_set<std::uint32_t> probe;
  for (std::uint32_t k = 0; k < count; ++k) probe.insert(k);
  const auto step = state.range(1) != 0 ? static_cast<std::uint32_t>(probe.bucket_count()) : 2u;
  std::string text = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n";
  for (std::uint32_t k = 1; k <= count; ++k) {
    const std::string point = std::to_string(k * step);
    text += "#" + point + "=IFCCARTESIANPOINT((1.,2.,3.));\n";
    text += "#" + std::to_string(k * step + 1) + "=IFCAXIS2PLACEMENT3D(#" + point + ",$,$);\n";
  }
  text += "ENDSEC;\nEND-ISO-10303-21;\n";
  std::size_t taken = 0;
  for (auto _ : state) {
    taken = korvo::core::model_bounds::scan_placement_bounds(text, 1.0).count;
    benchmark::DoNotOptimize(taken);
  }
  if (taken != count) return state.SkipWithError("not every location point was taken");
  state.counters["file_bytes"] = static_cast<double>(text.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}

// GlobalId-like names of a file into a text map, then each found again by a view into the file's
// text, as the maps keyed by type names, GlobalIds or property names are filled and asked: the
// seeded text map (second argument 1) against the standard library's fixed string hash (0), for
// what the seed costs on ordinary names.
template <class Map>
void fill_and_find(benchmark::State& state, const std::string& text, std::size_t count) {
  for (auto _ : state) {
    Map map;
    for (std::size_t k = 0; k < count; ++k) map.emplace(std::string(text.data() + 23 * k, 22), static_cast<std::uint32_t>(k));
    std::size_t found = 0;
    for (std::size_t k = 0; k < count; ++k) found += map.contains(std::string(text.data() + 23 * k, 22)) ? 1 : 0;
    if (found != count) state.SkipWithError("a name was not found again");
    benchmark::DoNotOptimize(found);
  }
}

void BM_TextHashMapNames(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_$";
  std::string text;
  text.reserve(count * 23);
  for (std::size_t k = 0; k < count; ++k) {
    std::uint64_t v = k * 0x9E3779B97F4A7C15ULL;
    for (int c = 0; c < 22; ++c, v = (v >> 6) | (v << 58)) text += kDigits[v & 63];
    text += '\n';
  }
  if (state.range(1) != 0) {
    fill_and_find<korvo::core::TextHashMap<std::uint32_t>>(state, text, count);
  } else {
    fill_and_find<std::unordered_map<std::string, std::uint32_t>>(state, text, count);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}

// A chain of empty comments, then project keywords whose record starts walk back into it.
void BM_LocatorCommentChain(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  std::string text = "x";
  while (text.size() < bytes / 2) text += "/**/";
  text += ' ';
  while (text.size() < bytes) text += "*/#1=IFCPROJECT(";
  QuietReports quiet;
  for (auto _ : state) benchmark::DoNotOptimize(korvo::core::project_locator::find_project_id(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Two comb-shaped holes whose teeth interleave: refused by the overlap-check budget.
void BM_HoleOverlapInterleavedCombs(benchmark::State& state) {
  const auto teeth = static_cast<std::size_t>(state.range(0));
  const double w = 2.0 * static_cast<double>(teeth) + 10.0;
  std::vector<double> xy{-5, -5, w, -5, w, 20, -5, 20};
  std::vector<std::size_t> starts;
  for (const bool up : {true, false}) {
    starts.push_back(xy.size() / 2);
    const double root = up ? 1.0 : 11.0;
    const double back = up ? 0.0 : 12.0;
    const double tip = up ? 10.0 : 2.0;
    const double shift = up ? 0.0 : 1.0;
    std::vector<double> ring{-1.0, back, w - 8.0, back, w - 8.0, root};
    for (std::size_t k = teeth; k-- > 0;) {
      const double x = 2.0 * static_cast<double>(k) + shift;
      ring.insert(ring.end(), {x + 0.5, root, x + 0.5, tip, x, tip, x, root});
    }
    ring.insert(ring.end(), {-1.0, root});
    xy.insert(xy.end(), ring.begin(), ring.end());
  }
  bool refused = false;
  for (auto _ : state) {
    const auto r = korvo::geometry::triangulation::safe_earcut(xy, starts);
    refused = !r.has_value();
    benchmark::DoNotOptimize(r);
  }
  if (!refused) state.SkipWithError("the interleaved combs were not refused");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(xy.size() / 2));
}

// The two outlines of a loft with different point counts: the shorter is resampled to the longer.
void BM_LoftLoopMatching(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<korvo::geometry::Point2> a, b;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = 6.283185307179586 * static_cast<double>(i) / static_cast<double>(n);
    a.push_back({std::cos(t), std::sin(t)});
  }
  for (std::size_t i = 0; i < n + n / 2; ++i) {
    const double t = 6.283185307179586 * static_cast<double>(i) / static_cast<double>(n + n / 2);
    b.push_back({2.0 * std::cos(t), std::sin(t)});
  }
  for (auto _ : state) benchmark::DoNotOptimize(korvo::geometry::extrusion::match_loop_lengths(a, b));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(a.size() + b.size()));
}

std::string step_file(std::string_view schema, std::string_view data) {
  std::string text = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('";
  text += schema;
  text += "'));\nENDSEC;\nDATA;\n";
  text += data;
  text += "ENDSEC;\nEND-ISO-10303-21;\n";
  return text;
}

// A composite directrix whose members all name one long polyline, trimmed to its first side: the
// parameter span of the polyline is walked once, not once per member.
void BM_TrimmedCompositeRepeatedParent(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  std::string data = "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCCARTESIANPOINT((1.,0.,0.));\n#3=IFCPOLYLINE((#1";
  for (int i = 0; i < 20000; ++i) data += i % 2 ? ",#1" : ",#2";
  data += "));\n#4=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#3);\n#5=IFCCOMPOSITECURVE((#4";
  for (std::size_t i = 1; i < members; ++i) data += ",#4";
  data += "),.F.);\n";
  const std::string text = step_file("IFC4", data);
  for (auto _ : state) {
    korvo::core::EntityDecoder decoder(text);
    decoder.build_index();
    korvo::geometry::ProfileProcessor profiles{korvo::core::IfcSchema()};
    auto points = profiles.get_directrix_points(*decoder.decode_by_id(5), decoder, 0.5, 1.5,
                                                korvo::geometry::TessellationQuality());
    if (!points || points->empty()) state.SkipWithError("the trimmed composite gave no points");
    benchmark::DoNotOptimize(points);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(members));
}

// Linear placements, one per side of a long polyline: each finds its side by bisection.
void BM_LinearPlacementsAlongPolyline(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string data = "#9=IFCPOLYLINE((";
  for (std::size_t i = 0; i < n; ++i) data += (i ? ",#" : "#") + std::to_string(100 + i);
  data += "));\n";
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = 100 + i;
    data += "#" + std::to_string(p) + "=IFCCARTESIANPOINT((" + std::to_string(i) + ".,0.,0.));\n";
    const std::size_t e = 1000000 + 3 * i;
    data += "#" + std::to_string(e) + "=IFCPOINTBYDISTANCEEXPRESSION(" + std::to_string(i) + ".5,$,$,$,#9);\n";
    data += "#" + std::to_string(e + 1) + "=IFCAXIS2PLACEMENTLINEAR(#" + std::to_string(e) + ",$,$);\n";
    data += "#" + std::to_string(e + 2) + "=IFCLINEARPLACEMENT($,#" + std::to_string(e + 1) + ",$);\n";
  }
  const std::string text = step_file("IFC4X3_ADD2", data);
  for (auto _ : state) {
    korvo::core::EntityDecoder decoder(text);
    decoder.build_index();
    std::size_t resolved = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      auto placement = decoder.decode_by_id(static_cast<std::uint32_t>(1000000 + 3 * i + 2));
      resolved += placement && korvo::geometry::chain::resolve_chain(*placement, decoder).has_value() ? 1 : 0;
    }
    if (resolved + 1 != n) state.SkipWithError("a linear placement did not resolve");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

// The arc-length table of an alignment whose vertical segments are listed last to first.
void BM_VerticalSegmentsOutOfOrder(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  korvo::geometry::AlignmentCurve curve;
  korvo::geometry::HorizontalSegment line;
  line.length = 2.0 * static_cast<double>(n);
  curve.horizontal.push_back(line);
  for (std::size_t i = n; i-- > 0;) {
    korvo::geometry::VerticalSegment v;
    v.start_station = 2.0 * static_cast<double>(i);
    v.length = 2.0;
    v.start_gradient = i % 2 ? 0.01 : -0.01;
    v.start_height = i % 2 ? 0.0 : 0.02;
    curve.vertical.push_back(v);
  }
  for (auto _ : state) {
    korvo::geometry::AlignmentCurve indexed = curve;
    indexed.index_vertical();
    benchmark::DoNotOptimize(korvo::geometry::ArcLengthMap::build(indexed));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

constexpr std::int64_t kMB = 1 << 20;
BENCHMARK(BM_ScanEscapedQuoteChain)->Arg(kMB)->Arg(8 * kMB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanReopenedStrings)->Arg(kMB)->Arg(8 * kMB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanOpenComments)->Arg(kMB)->Arg(8 * kMB)->Unit(benchmark::kMillisecond);
// About 45 bytes a record: 1 MB and 8 MB files.
BENCHMARK(BM_DecodeChosenIds)
    ->Args({23000, 1})
    ->Args({186000, 1})
    ->Args({23000, 0})
    ->Args({186000, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdMapChosenIds)->Arg(100000)->Arg(800000)->Unit(benchmark::kMillisecond);
// Ids stay below 2^32 with every one in a single bucket up to about 45,000 entries.
BENCHMARK(BM_PlacementBoundsChosenIds)
    ->Args({5000, 1})
    ->Args({40000, 1})
    ->Args({5000, 0})
    ->Args({40000, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextHashMapNames)
    ->Args({100000, 1})
    ->Args({800000, 1})
    ->Args({100000, 0})
    ->Args({800000, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocatorCommentChain)->Arg(kMB)->Arg(8 * kMB)->Unit(benchmark::kMillisecond);
// 4 vertices a tooth: about 0.2 and 1.6 million vertices in all.
BENCHMARK(BM_LoftLoopMatching)->Arg(100000)->Arg(800000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HoleOverlapInterleavedCombs)->Arg(25000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK(BM_TrimmedCompositeRepeatedParent)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinearPlacementsAlongPolyline)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerticalSegmentsOutOfOrder)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
