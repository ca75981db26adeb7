// korvo-probe arrange FILE FILE... [--components] [--split] [--out PREFIX]: the exact arrangement
// of triangle meshes read from OFF or OBJ files. Two operands run the binary arrangement (the first
// is the host), --components the host against the rest as cutter components, three or more the
// multi-operand arrangement. --split makes each connected component of a file its own operand.
// Prints one JSON line with the counts, the work spent and the time; --out writes each operand's
// pieces to PREFIX0.off, PREFIX1.off, ...
#include <chrono>
#include <functional>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kernel/arrangement/binary.hpp"
#include "kernel/arrangement/mod.hpp"
#include "kernel/mesh_bridge.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "mesh_file.hpp"
#include "probe.hpp"

namespace probe {

namespace {

namespace kernel = korvo::geometry::kernel;
using kernel::Point3;
using kernel::Soup;
using kernel::VidTri;

// Failures go to stdout as one JSON line too, so a caller parses them like results; the returned 1
// lets callers write `return fail(...)`.
int fail(const std::string& message) {
  std::printf("%s\n", nlohmann::json{{"error", message}}.dump().c_str());
  return 1;
}

// Writes the pieces with their used vertices, corners to 17 significant digits.
bool write_off(const std::string& path, const std::vector<VidTri>& tris, const auto& point_of) {
  // `local` maps a vertex id to its place in the file (-1 while unused), `order` maps back.
  // Triangles {7,2,9} and {2,7,4} give order 7,2,9,4, so the faces are written as "0 1 2" and "1 0
  // 3".
  std::vector<std::int64_t> local;
  std::vector<std::uint32_t> order;
  for (const VidTri& t : tris) {
    for (const std::uint32_t v : t) {
      // The largest id is not known beforehand, so the table grows as ids turn up, and new entries
      // start as unused.
      if (v >= local.size()) local.resize(v + 1, -1);
      if (local[v] < 0) {
        local[v] = static_cast<std::int64_t>(order.size());
        order.push_back(v);
      }
    }
  }
  std::string text = fmt::format("OFF\n{} {} 0\n", order.size(), tris.size());
  for (const std::uint32_t v : order) {
    const Point3 p = point_of(v);
    // Seventeen significant digits bring back the same double when the file is read again.
    text += fmt::format("{:.17g} {:.17g} {:.17g}\n", p[0], p[1], p[2]);
  }
  for (const VidTri& t : tris) text += fmt::format("3 {} {} {}\n", local[t[0]], local[t[1]], local[t[2]]);
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int cmd_arrange(std::span<const std::string_view> args) {
  std::vector<std::string> files;
  bool components = false, split = false;
  std::string prefix;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--components") {
      components = true;
    } else if (args[i] == "--split") {
      split = true;
    } else if (args[i] == "--out") {
      // The next argument is taken as the prefix whatever it looks like, even when it begins with
      // "--".
      if (i + 1 >= args.size()) return fail("--out needs a prefix");
      prefix = std::string(args[++i]);
    } else if (args[i].starts_with("--")) {
      return fail(fmt::format("unknown option {}", args[i]));
    } else {
      files.emplace_back(args[i]);
    }
  }
  if (files.empty()) return fail("usage: arrange FILE FILE... [--components] [--split] [--out PREFIX]");
  std::vector<Soup> operands;
  for (const std::string& f : files) {
    auto mesh = mesh_file::read(f);
    if (!mesh) return fail(mesh.error());
    if (split) {
      for (const auto& part : mesh_file::split_components(*mesh)) {
        // Each component is oriented by itself after the split. The host is then the first
        // component of the first file, and a single file can supply all operands.
        operands.push_back(kernel::mesh_bridge::orient_outward(kernel::mesh_bridge::mesh_to_tris(part)));
      }
    } else {
      operands.push_back(kernel::mesh_bridge::orient_outward(kernel::mesh_bridge::mesh_to_tris(*mesh)));
    }
  }
  if (operands.empty()) return fail("no operands");
  std::uint64_t triangles = 0;
  for (const Soup& s : operands) triangles += s.size();

  // The work counter is cleared and the budget begun after the files are read, so the figures
  // printed at the end belong to the arrangement.
  kernel::incidence_work::op() = 0;
  kernel::budget::begin();
  const auto start = std::chrono::steady_clock::now();
  nlohmann::json out;
  std::vector<std::vector<VidTri>> pieces;
  std::vector<std::uint64_t> piece_counts;
  std::uint64_t vertices = 0, failures = 0, crossings = 0;
  kernel::arrangement::Stats stats;
  // The lambdas assigned below capture `binary` or `many` by reference, so both are declared out
  // here and must stay alive and unchanged until the last write_off.
  std::function<Point3(std::uint32_t)> point_of;
  kernel::arrangement::Arrangement binary;
  kernel::arrangement::ManyArrangement many;
  // --components takes the binary route for any number of operands; without it, exactly two do. A
  // single operand without the option goes to arrange_many.
  if (components || operands.size() == 2) {
    if (components) {
      // With one operand the offset 1 equals the size, which is still a valid subspan and gives an
      // empty list of cutters.
      binary = kernel::arrangement::binary::arrange_components(
          operands[0], std::span<const Soup>(operands).subspan(std::min<std::size_t>(1, operands.size())));
    } else {
      binary = kernel::arrangement::binary::arrange(operands[0], operands[1]);
    }
    out["entry"] = components ? "arrange_components" : "arrange";
    vertices = binary.vertices.size();
    failures = binary.failures;
    stats = binary.stats;
    // The comparison adds 0 or 1, so this counts the vertices of kind Tpi.
    for (const auto& p : binary.vertices) crossings += p.kind == kernel::ImplicitPoint::Kind::Tpi;
    // This route yields two lists, host and cutter. With --components and four operands, --out
    // therefore still writes only PREFIX0.off and PREFIX1.off.
    pieces = {binary.host_pieces, binary.cutter_pieces};
    point_of = [&](std::uint32_t v) { return kernel::arrangement::to_f64_pt(binary, v); };
  } else {
    many = kernel::arrangement::arrange_many(operands);
    out["entry"] = "arrange_many";
    vertices = many.interner.size();
    failures = many.failures;
    stats = many.stats;
    for (const auto& p : many.interner.points()) crossings += p.kind == kernel::ImplicitPoint::Kind::Tpi;
    pieces = many.tris;
    point_of = [&](std::uint32_t v) {
      return kernel::arrangement::point_f64(many.interner.points()[v], many.interner.lambdas()[v]);
    };
  }
  // The time covers the arrangement, the count of crossings and the copying of pieces, but neither
  // reading nor writing files.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool tripped = kernel::budget::tripped();
  for (const auto& p : pieces) piece_counts.push_back(p.size());
  // This is the total of input triangles over all operands, not the number of operands.
  out["operands"] = triangles;
  out["pieces"] = piece_counts;
  out["vertices"] = vertices;
  out["failures"] = failures;
  // A tripped budget makes the result non-conforming even when no failure was counted.
  out["conforming"] = failures == 0 && !tripped;
  out["candidate_pairs"] = stats.candidate_pairs;
  out["segments"] = stats.segments;
  out["points"] = stats.points;
  out["coplanar_pairs"] = stats.coplanar_pairs;
  out["banded_pairs"] = stats.banded_pairs;
  out["crossings"] = crossings;
  out["tripped"] = tripped;
  out["exact_evaluations"] = kernel::budget::count();
  out["incidence_work"] = kernel::incidence_work::op();
  out["seconds"] = seconds;
  if (!prefix.empty()) {
    // Files are written before the result is printed, so a failed write prints the error line
    // instead of the result. Files already written stay.
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const std::string path = fmt::format("{}{}.off", prefix, k);
      if (!write_off(path, pieces[k], point_of)) return fail(fmt::format("cannot write {}", path));
    }
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace probe
