// Alignments and placements on a real file: resolves every IFCLINEARPLACEMENT and IFCGRIDPLACEMENT
// (one core, one decoder, the way one job would), meshes every IFCALIGNMENT ribbon and, with
// --extrusions, every IFCEXTRUDEDAREASOLID, and with --curves samples every curve record; prints
// counts, failures (the first few texts) and times.
//   bench_alignment FILE [--extrusions] [--curves]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/curve_sample.hpp"
#include "korvo/geometry/item_mesh.hpp"
#include "korvo/geometry/placement.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Figures of one timed phase. The caller raises count for each item it takes up, before the item
// can fail, so failed stays at or below count.
struct Tally {
  std::size_t count = 0;
  std::size_t failed = 0;
  std::map<std::string, std::size_t> errors;
  // Groups failures by the first 160 bytes of their text: messages that differ only after that
  // share one entry and one count.
  void fail(const std::string& text) {
    ++failed;
    ++errors[text.substr(0, 160)];
  }
  void print(const char* what, double ms) const {
    std::printf("%-22s %7zu items %6zu failed %10.2f ms\n", what, count, failed, ms);
    std::size_t shown = 0;
    for (const auto& [text, n] : errors) {
      // The sixth distinct text ends the list. The map is ordered by text, so the five printed are
      // the first alphabetically, not the most frequent; with seven distinct texts two go
      // unprinted, though the failed total still counts them.
      if (shown++ == 5) break;
      std::printf("    %5zu x %s\n", n, text.c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: bench_alignment FILE [--extrusions] [--curves]\n", stderr);
    return 2;
  }
  bool extrusions = false;
  bool curves = false;
  for (int i = 2; i < argc; ++i) {
    // Options are looked for from argv[2] on, so the file must come first. An unknown option is
    // ignored without a message.
    extrusions = extrusions || std::string(argv[i]) == "--extrusions";
    curves = curves || std::string(argv[i]) == "--curves";
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  // A file that cannot be opened and an empty file both leave the text empty, and both end here
  // with exit code 1.
  if (text.empty()) {
    std::fprintf(stderr, "bench_alignment: cannot read %s\n", argv[1]);
    return 1;
  }
  korvo::core::EntityDecoder decoder(text);
  // Must run before the index is read below, which takes the ids from the first alternative of the
  // index variant; std::get throws if another one is held.
  decoder.build_index();
  std::vector<std::uint32_t> ids;
  // build_index makes a hash index.
  std::get<0>(decoder.index()->variant())->for_each([&](std::uint32_t id, const auto&) { ids.push_back(id); });
  // A hash index yields ids in no useful order. Sorting them puts every list below in ascending id
  // order, so each phase works through the file the same way on each run.
  std::sort(ids.begin(), ids.end());
  std::vector<std::uint32_t> linear, grid, alignments, solids, curve_ids;
  const char* const kCurves[] = {"IFCPOLYLINE", "IFCCOMPOSITECURVE", "IFCTRIMMEDCURVE", "IFCINDEXEDPOLYCURVE",
                                 "IFCGRADIENTCURVE", "IFCCIRCLE", "IFCLINE", "IFCELLIPSE", "IFC2DCOMPOSITECURVE"};
  for (const std::uint32_t id : ids) {
    if (decoder.record_is(id, "IFCLINEARPLACEMENT")) linear.push_back(id);
    if (decoder.record_is(id, "IFCGRIDPLACEMENT")) grid.push_back(id);
    if (decoder.record_is(id, "IFCALIGNMENT")) alignments.push_back(id);
    // Without the option the keyword test is skipped and the list stays empty. All this sorting
    // into lists happens before any phase starts its clock.
    if (extrusions && decoder.record_is(id, "IFCEXTRUDEDAREASOLID")) solids.push_back(id);
    if (curves && std::any_of(std::begin(kCurves), std::end(kCurves), [&](const char* k) {
          return decoder.record_is(id, k);
        })) {
      curve_ids.push_back(id);
    }
  }

  // Times decoding and chain resolution together. The resolved placement itself is dropped; only
  // success or failure is tallied.
  auto resolve_all = [&](const std::vector<std::uint32_t>& placements, const char* what) {
    Tally tally;
    const auto t0 = Clock::now();
    for (const std::uint32_t id : placements) {
      ++tally.count;
      auto entity = decoder.decode_by_id(id);
      if (!entity) {
        // The decoder's error is wrapped in the geometry error type, so decode failures and
        // resolve failures give their text the same way and land in one tally.
        tally.fail(korvo::geometry::Error(entity.error()).message());
        continue;
      }
      auto m = korvo::geometry::chain::resolve_chain(*entity, decoder);
      if (!m) tally.fail(m.error().message());
    }
    // The elapsed time is taken as an argument, before print starts, so the printing is not part
    // of it.
    tally.print(what, ms_since(t0));
  };
  resolve_all(linear, "linear placements");
  resolve_all(grid, "grid placements");

  auto mesh_all = [&](const std::vector<std::uint32_t>& items, const char* what) {
    Tally tally;
    std::size_t vertices = 0;
    const auto t0 = Clock::now();
    for (const std::uint32_t id : items) {
      ++tally.count;
      auto entity = decoder.decode_by_id(id);
      if (!entity) {
        tally.fail(korvo::geometry::Error(entity.error()).message());
        continue;
      }
      auto mesh = korvo::geometry::mesh_representation_item(*entity, decoder, korvo::geometry::TessellationQuality());
      if (!mesh) {
        tally.fail(mesh.error().message());
      } else {
        // Only successful meshes add vertices, so a drop in this total can come from failures as
        // well as from coarser meshes.
        vertices += mesh->vertex_count();
      }
    }
    tally.print(what, ms_since(t0));
    std::printf("    %zu vertices\n", vertices);
  };
  mesh_all(alignments, "alignment ribbons");
  if (extrusions) mesh_all(solids, "extruded solids");
  // Each listed curve record is an item of its own, so a circle that serves as the basis of a
  // trimmed curve is also sampled by itself.
  if (curves) {
    Tally tally;
    std::size_t points = 0;
    const auto t0 = Clock::now();
    for (const std::uint32_t id : curve_ids) {
      ++tally.count;
      auto entity = decoder.decode_by_id(id);
      if (!entity) {
        tally.fail(korvo::geometry::Error(entity.error()).message());
        continue;
      }
      auto sample = korvo::geometry::sample_curve(*entity, decoder, korvo::geometry::TessellationQuality());
      if (!sample) {
        tally.fail(sample.error().message());
      } else {
        points += sample->points.size();
      }
    }
    tally.print("curves", ms_since(t0));
    std::printf("    %zu points\n", points);
  }
  // Failed items do not change the exit code: it is 0 even if every one failed.
  return 0;
}
