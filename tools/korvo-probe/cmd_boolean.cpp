// korvo-probe boolean OP FILE FILE... [--kernel] [--split] [--out PATH]: an exact boolean of
// triangle meshes read from OFF or OBJ files. OP is difference (the first operand minus the rest),
// union, or intersection (two operands). By default the meshes go through the kernel's mesh
// bridge as the clipping processor calls it; --kernel runs the boolean drivers on the oriented
// soups without the weld. --split makes each connected component of a file its own operand.
// Prints one JSON line; --out writes the result as OFF.
#include <gmpxx.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exact_topology/exact_topology.hpp"
#include "kernel/arrangement/boolean.hpp"
#include "kernel/mesh_bridge.hpp"
#include "kernel/nary_union.hpp"
#include "kernel/rational.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "mesh_file.hpp"
#include "probe.hpp"

namespace probe {

namespace {

namespace kernel = korvo::geometry::kernel;
namespace boolean = kernel::arrangement::boolean;
using kernel::Point3;
using kernel::Soup;
using kernel::Triangle3;
using korvo::geometry::Mesh;

int fail(const std::string& message) {
  std::printf("%s\n", nlohmann::json{{"error", message}}.dump().c_str());
  return 1;
}

// Copies each indexed corner out by value, so the result no longer knows which triangles share a
// vertex. Positions are flat x, y, z: index 5 reads positions 15 to 17, and each index must have
// its three coordinates. One or two left-over indices at the end are ignored.
Soup mesh_soup(const Mesh& m) {
  Soup out;
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    Triangle3 tri;
    for (int c = 0; c < 3; ++c) {
      const std::size_t i = m.indices[t + static_cast<std::size_t>(c)];
      for (int k = 0; k < 3; ++k) tri[c][k] = m.positions[3 * i + static_cast<std::size_t>(k)];
    }
    out.push_back(tri);
  }
  return out;
}

// Each directed edge between distinct corners has as many reverse uses (exact corners).
bool closed(const Soup& soup) {
  // The key is the edge with its smaller corner first; the value is its forward uses minus its
  // reverse uses. With A < B, triangle (A,B,C) adds 1 for the edge AB and (B,A,D) takes it away,
  // leaving 0. An edge used twice each way also balances.
  std::map<std::pair<Point3, Point3>, long> count;
  for (const Triangle3& t : soup) {
    for (int e = 0; e < 3; ++e) {
      Point3 a = t[e], b = t[(e + 1) % 3];
      // Adding 0.0 turns -0.0 into 0.0, so a key holds just one form of zero.
      for (double& x : a) x += 0.0;
      for (double& x : b) x += 0.0;
      // An edge between equal corners has no direction. It would fall into the else branch and
      // leave a -1 that nothing balances.
      if (a == b) continue;
      if (a < b) ++count[{a, b}];
      else --count[{b, a}];
    }
  }
  // An empty soup has no edges and so counts as closed.
  for (const auto& kv : count) {
    if (kv.second != 0) return false;
  }
  return true;
}

// The exact signed volume of the corners, or none when a corner is not finite.
std::optional<mpq_class> exact_volume(const Soup& soup) {
  // Sums six times the signed volume of the tetrahedron between the origin and each triangle, in
  // rationals, so nothing is rounded. For the outward unit tetrahedron at the origin, only the
  // slanted face contributes: det 1, hence 1/6. The sign tells the orientation; for an open soup
  // the value depends on where the origin lies.
  mpq_class sum = 0;
  for (const Triangle3& t : soup) {
    const auto a = kernel::rational::vec(t[0]), b = kernel::rational::vec(t[1]), c = kernel::rational::vec(t[2]);
    if (!a || !b || !c) return std::nullopt;
    sum += kernel::rational::det3(*a, *b, *c);
  }
  sum /= 6;
  sum.canonicalize();
  return sum;
}

// Each triangle gets three vertices of its own: two triangles give six vertices and the faces "0 1
// 2" and "3 4 5". A reader that needs connectivity has to merge equal corners.
bool write_off(const std::string& path, const Soup& soup) {
  std::string text = fmt::format("OFF\n{} {} 0\n", 3 * soup.size(), soup.size());
  for (const Triangle3& t : soup) {
    for (const Point3& p : t) text += fmt::format("{:.17g} {:.17g} {:.17g}\n", p[0], p[1], p[2]);
  }
  for (std::size_t i = 0; i < soup.size(); ++i) text += fmt::format("3 {} {} {}\n", 3 * i, 3 * i + 1, 3 * i + 2);
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int cmd_boolean(std::span<const std::string_view> args) {
  constexpr const char* kUsage = "usage: boolean difference|union|intersection FILE FILE... [--kernel] [--split] [--out PATH]";
  if (args.empty()) return fail(kUsage);
  const std::string op(args[0]);
  if (op != "difference" && op != "union" && op != "intersection") return fail(kUsage);
  std::vector<std::string> files;
  bool use_kernel = false, split = false;
  std::string out_path;
  // Starts at 1 because the first argument is the operation. The order of the files matters: the
  // first operand is the one a difference subtracts from.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--kernel") {
      use_kernel = true;
    } else if (args[i] == "--split") {
      split = true;
    } else if (args[i] == "--out") {
      if (i + 1 >= args.size()) return fail("--out needs a path");
      out_path = std::string(args[++i]);
    } else if (args[i].starts_with("--")) {
      return fail(fmt::format("unknown option {}", args[i]));
    } else {
      files.emplace_back(args[i]);
    }
  }
  std::vector<Mesh> meshes;
  for (const std::string& f : files) {
    auto mesh = mesh_file::read(f);
    if (!mesh) return fail(mesh.error());
    if (split) {
      for (auto& part : mesh_file::split_components(*mesh)) meshes.push_back(std::move(part));
    } else {
      meshes.push_back(std::move(*mesh));
    }
  }
  // Operands are counted after the split, so one file with two components is enough with --split,
  // while an intersection of two files is refused when either falls into several components.
  if (meshes.size() < 2) return fail("a boolean needs at least two operands");
  if (op == "intersection" && meshes.size() != 2) return fail("intersection takes two operands");

  std::vector<Soup> soups;
  nlohmann::json operands = nlohmann::json::array(), operands_closed = nlohmann::json::array();
  for (const Mesh& m : meshes) {
    // The oriented soups are built on both routes. With --kernel they are the input; otherwise
    // they only supply the operand figures, and the meshes themselves go to the bridge.
    soups.push_back(kernel::mesh_bridge::orient_outward(kernel::mesh_bridge::mesh_to_tris(m)));
    operands.push_back(soups.back().size());
    operands_closed.push_back(korvo::geometry::exact_topology::strict_closed(soups.back()));
  }

  kernel::mesh_bridge::start_operation();
  // Reading, orienting and the closedness tests of the operands stay outside the measured time, as
  // do the checks of the result further down.
  const auto start = std::chrono::steady_clock::now();
  nlohmann::json out;
  out["op"] = op;
  Soup result;
  // These stay null in the output when the chosen entry does not report them: `changed` is set
  // only for a difference, the other three only by subtract_many_with_conformity.
  nlohmann::json changed = nullptr, welded = nullptr, components = nullptr, batches = nullptr;
  bool conforming = false, exact = false;
  // Handed only to the drivers of the --kernel route; the bridge calls below do not receive it.
  boolean::ExactVolume ev;
  // At least two operands were required above, so there is always something after the first. The
  // span views `soups`, which must not be resized while it is in use.
  const std::span<const Soup> rest = std::span<const Soup>(soups).subspan(1);
  if (use_kernel) {
    if (op == "difference") {
      // When difference_all gives no result, the lenient driver runs on the same operands. In that
      // case `exact` stays false even if the result conforms, and "entry" shows which driver
      // answered.
      if (auto d = boolean::difference_all(soups[0], rest, &ev)) {
        out["entry"] = "difference_all";
        result = std::move(d->soup);
        changed = d->changed;
        conforming = exact = true;
      } else {
        out["entry"] = "difference_all_lenient_with_conformity";
        boolean::Lenient l = boolean::difference_all_lenient_with_conformity(soups[0], rest, &ev);
        result = std::move(l.soup);
        changed = l.changed;
        conforming = l.conforming;
      }
    } else if (op == "union") {
      out["entry"] = "union_all";
      boolean::Conformity u = boolean::union_all(soups, &ev);
      result = std::move(u.soup);
      // The driver returns a single flag, which stands for both figures.
      conforming = exact = u.conforming;
    } else {
      out["entry"] = "boolean_with_conformity";
      boolean::Conformity c = boolean::boolean_with_conformity(soups[0], soups[1],
                                                               kernel::arrangement::classify::Op::Intersection, &ev);
      result = std::move(c.soup);
      conforming = exact = c.conforming;
    }
  } else if (op == "difference") {
    if (meshes.size() == 2) {
      out["entry"] = "subtract_with_change";
      kernel::mesh_bridge::SubtractChange r = kernel::mesh_bridge::subtract_with_change(meshes[0], meshes[1], true);
      result = mesh_soup(r.mesh);
      changed = r.changed;
      conforming = exact = r.complete;
    } else {
      out["entry"] = "subtract_many_with_conformity";
      kernel::mesh_bridge::SubtractManyOutcome r = kernel::mesh_bridge::subtract_many_with_conformity(
          meshes[0], std::span<const Mesh>(meshes).subspan(1), true, true);
      using kernel::mesh_bridge::ManyResult;
      // When neither mesh is there, `result` stays empty and is then reported with 0 triangles,
      // closed and outward. Read "result" and "conforming" before relying on those figures.
      if (r.result == ManyResult::Difference) result = mesh_soup(r.difference);
      else if (r.unchanged_mesh) result = mesh_soup(*r.unchanged_mesh);
      changed = r.result == ManyResult::Difference;
      out["result"] = r.result == ManyResult::Difference ? "difference"
                      : r.result == ManyResult::Unchanged ? "unchanged"
                                                          : "refused";
      // An unchanged outcome conforms as well; only a refusal does not. Exactness is a separate
      // flag here, so a conforming result need not be exact.
      conforming = r.result != ManyResult::Refused;
      exact = r.exact;
      welded = r.moved_corners;
      components = r.components;
      batches = r.batches;
    }
  } else if (op == "union") {
    if (meshes.size() == 2) {
      out["entry"] = "union_with_conformity";
      kernel::mesh_bridge::UnionConformity r = kernel::mesh_bridge::union_with_conformity(meshes[0], meshes[1]);
      result = mesh_soup(r.mesh);
      conforming = exact = r.complete;
    } else {
      out["entry"] = "nary_union::arrange";
      result = mesh_soup(kernel::nary_union::arrange(meshes, true));
      // The call returns just a mesh, so the budget is the only sign used here that the union was
      // cut short.
      conforming = exact = !kernel::budget::tripped();
    }
  } else {
    out["entry"] = "intersection_tris";
    kernel::mesh_bridge::IntersectionTris r = kernel::mesh_bridge::intersection_tris(meshes[0], meshes[1]);
    result = std::move(r.soup);
    conforming = exact = r.complete;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool tripped = kernel::budget::tripped();
  // Measured on the result's own double corners, whereas "volume_exact" is the value the driver
  // reported. The two can therefore differ.
  const auto vol = exact_volume(result);
  out["operands"] = operands;
  out["operands_closed"] = operands_closed;
  out["triangles"] = result.size();
  out["closed"] = closed(result);
  out["strict_closed"] = korvo::geometry::exact_topology::strict_closed(result);
  // An empty result counts as outward. Otherwise the volume must be positive, so a volume of zero
  // or a corner that is not finite gives false.
  out["outward"] = result.empty() || (vol && *vol > 0);
  out["volume"] = vol ? nlohmann::json(vol->get_str()) : nlohmann::json(nullptr);
  if (ev.known) {
    mpq_class v = ev.volume;
    v.canonicalize();
    out["volume_exact"] = v.get_str();
  } else {
    out["volume_exact"] = nullptr;
  }
  out["changed"] = changed;
  // A tripped budget overrides what the entry claimed, for `exact` as well.
  out["conforming"] = conforming && !tripped;
  out["exact"] = exact && !tripped;
  out["welded"] = welded;
  out["components"] = components;
  out["batches"] = batches;
  out["tripped"] = tripped;
  out["exact_evaluations"] = kernel::budget::count();
  out["incidence_work"] = kernel::incidence_work::op();
  out["seconds"] = seconds;
  // The file is written before anything is printed, so a failed write leaves the error as the only
  // output line.
  if (!out_path.empty() && !write_off(out_path, result)) return fail(fmt::format("cannot write {}", out_path));
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace probe
