// Crafted models whose cost once grew with the square of their size, each meshed by the whole
// processing pipeline at two sizes, ten times apart:
//   bench_crafted_growth [--case NAME] [--write DIR]
// For each case the driver prints both sizes' times (each run in a process of its own, with its
// peak memory), the growth factor of the time against the tenfold input, and what the run gave
// (meshes, triangles, failures), so that a refusal shows as one. Linear work grows about ten times;
// the old quadratic paths grew about a hundred times. --write DIR writes the generated models
// instead, for korvo-probe.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvo/processing/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHead =
    "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
    "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n"
    "#1=IFCPROJECT('0proj000000000000000001',$,'P',$,$,$,$,(#20),#2);\n"
    "#2=IFCUNITASSIGNMENT((#3));\n#3=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
    "#20=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#24,$);\n"
    "#21=IFCCARTESIANPOINT((0.,0.,0.));\n#22=IFCDIRECTION((0.,0.,1.));\n#23=IFCDIRECTION((1.,0.,0.));\n"
    "#24=IFCAXIS2PLACEMENT3D(#21,#22,#23);\n#25=IFCLOCALPLACEMENT($,#24);\n";
constexpr const char* kTail = "ENDSEC;\nEND-ISO-10303-21;\n";

// A proxy product at #30 whose body holds the given items.
std::string product(const std::string& items, const std::string& rep_type = "CSG", std::uint32_t id = 30,
                    const std::string& type = "IFCBUILDINGELEMENTPROXY") {
  return fmt::format(
      "#{0}={3}('0prox{0:017}',$,'P',$,$,#25,#{1},$,$);\n#{1}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{2}));\n"
      "#{2}=IFCSHAPEREPRESENTATION(#20,'Body','{4}',({5}));\n",
      id, id + 1, id + 2, type, rep_type, items);
}

std::string real(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eE") == std::string::npos) s += ".";
  return s;
}

// A chain of n UNION nodes, each adding the same block to what the chain below it built.
std::string union_chain(std::size_t n) {
  std::string s = "#100=IFCBLOCK(#24,1.,1.,1.);\n";
  std::string prev = "#100";
  for (std::size_t k = 0; k < n; ++k) {
    s += fmt::format("#{}=IFCBOOLEANRESULT(.UNION.,{},#100);\n", 1000 + k, prev);
    prev = fmt::format("#{}", 1000 + k);
  }
  return s + product(prev);
}

// One advanced face of a surface model whose bounds are all outer-flagged polyloops.
std::string polyloop_face(const std::vector<std::vector<std::array<double, 3>>>& loops) {
  std::string s;
  std::uint32_t id = 1000;
  std::string bounds;
  for (const auto& ring : loops) {
    std::string points;
    for (const auto& p : ring) {
      s += fmt::format("#{}=IFCCARTESIANPOINT(({},{},{}));\n", id, real(p[0]), real(p[1]), real(p[2]));
      points += fmt::format("{}#{}", points.empty() ? "" : ",", id++);
    }
    s += fmt::format("#{}=IFCPOLYLOOP(({}));\n", id++, points);
    s += fmt::format("#{}=IFCFACEOUTERBOUND(#{},.T.);\n", id, id - 1);
    bounds += fmt::format("{}#{}", bounds.empty() ? "" : ",", id++);
  }
  s += fmt::format("#{}=IFCPLANE(#24);\n#90=IFCADVANCEDFACE(({}),#{},.T.);\n", id, bounds, id);
  s += "#91=IFCOPENSHELL((#90));\n#92=IFCSHELLBASEDSURFACEMODEL((#91));\n";
  return s + product("#92", "SurfaceModel");
}

// n triangles side by side, every one an outer bound of the same face.
std::string outer_loops(std::size_t n) {
  std::vector<std::vector<std::array<double, 3>>> loops;
  for (std::size_t k = 0; k < n; ++k) {
    const double x = 3.0 * static_cast<double>(k);
    loops.push_back({{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}});
  }
  return polyloop_face(loops);
}

std::vector<std::array<double, 3>> circle(double r, std::size_t n) {
  std::vector<std::array<double, 3>> ring;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
    ring.push_back({r * std::cos(a), r * std::sin(a), 0.0});
  }
  return ring;
}

// Two outer-flagged loops of n points each, one around the other.
std::string nested_loops(std::size_t n) { return polyloop_face({circle(10, n), circle(5, n)}); }

// A profile whose void of n points encloses its outer curve of n points (jagged, so that no
// smoothing thins them), extruded.
std::string void_encloses(std::size_t n) {
  std::string s;
  std::uint32_t id = 1000;
  const auto polyline = [&](double r) {
    std::string points;
    const std::uint32_t first = id;
    for (std::size_t i = 0; i < n; ++i) {
      const double a = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
      const double rr = r + (i % 2 != 0 ? 0.01 : 0.0);
      s += fmt::format("#{}=IFCCARTESIANPOINT(({},{}));\n", id, real(rr * std::cos(a)), real(rr * std::sin(a)));
      points += fmt::format("#{},", id++);
    }
    s += fmt::format("#{}=IFCPOLYLINE(({}#{}));\n", id, points, first);
    return id++;
  };
  const std::uint32_t outer = polyline(5.0);
  const std::uint32_t hole = polyline(10.0);
  s += fmt::format("#90=IFCARBITRARYPROFILEDEFWITHVOIDS(.AREA.,$,#{},(#{}));\n", outer, hole);
  s += "#91=IFCEXTRUDEDAREASOLID(#90,#24,#22,1.);\n";
  return s + product("#91", "SweptSolid");
}

// A wall type with n representation maps, each of one block.
std::string type_maps(std::size_t n) {
  std::string s = "#100=IFCBLOCK(#24,1.,1.,1.);\n";
  std::string maps;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t id = 1000 + 2 * k;
    s += fmt::format("#{}=IFCSHAPEREPRESENTATION(#20,'Body','CSG',(#100));\n#{}=IFCREPRESENTATIONMAP(#24,#{});\n", id,
                     id + 1, id);
    maps += fmt::format("{}#{}", maps.empty() ? "" : ",", id + 1);
  }
  return s + fmt::format("#90=IFCWALLTYPE('0type00000000000000001',$,'T',$,$,$,({}),$,$,.STANDARD.);\n", maps);
}

// A chain of n DIFFERENCE nodes that all subtract one face set of 20,000 triangles.
std::string shared_operand(std::size_t n) {
  constexpr std::size_t kTriangles = 20000;
  const std::size_t m = kTriangles / 2 + 1;
  std::string points;
  std::string faces;
  for (std::size_t k = 0; k < m; ++k) {
    const double x = static_cast<double>(k) / static_cast<double>(m);
    points += fmt::format("{}({},0.,0.),({},1.,2.)", k == 0 ? "" : ",", real(x), real(x));
    if (k + 1 < m) {
      const std::size_t a = 2 * k + 1;
      const std::size_t b = a + 1;
      faces += fmt::format("{}({},{},{}),({},{},{})", k == 0 ? "" : ",", a, a + 2, b, b, a + 2, b + 2);
    }
  }
  std::string s = fmt::format("#101=IFCCARTESIANPOINTLIST3D(({}));\n#102=IFCTRIANGULATEDFACESET(#101,$,.F.,({}),$);\n",
                              points, faces);
  s += "#100=IFCBLOCK(#24,1.,1.,1.);\n";
  std::string prev = "#100";
  for (std::size_t k = 0; k < n; ++k) {
    s += fmt::format("#{}=IFCBOOLEANRESULT(.DIFFERENCE.,{},#102);\n", 1000 + k, prev);
    prev = fmt::format("#{}", 1000 + k);
  }
  return s + product(prev);
}

// n closed unit boxes in a square grid as one face set, cut by the plane z = 0.5: a section of n
// loops to cap.
std::string half_space_caps(std::size_t n) {
  const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(n))));
  std::string points;
  std::string faces;
  static constexpr int kCorner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                        {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
  static constexpr int kFace[12][3] = {{1, 3, 2}, {1, 4, 3}, {5, 6, 7}, {5, 7, 8}, {1, 2, 6}, {1, 6, 5},
                                       {2, 3, 7}, {2, 7, 6}, {3, 4, 8}, {3, 8, 7}, {4, 1, 5}, {4, 5, 8}};
  for (std::size_t b = 0; b < n; ++b) {
    const double x = 2.0 * static_cast<double>(b % side);
    const double y = 2.0 * static_cast<double>(b / side);
    for (const auto& c : kCorner) {
      points += fmt::format("{}({},{},{})", points.empty() ? "" : ",", real(x + c[0]), real(y + c[1]), real(c[2]));
    }
    for (const auto& f : kFace) {
      faces += fmt::format("{}({},{},{})", faces.empty() ? "" : ",", 8 * b + f[0], 8 * b + f[1], 8 * b + f[2]);
    }
  }
  std::string s = fmt::format("#101=IFCCARTESIANPOINTLIST3D(({}));\n#102=IFCTRIANGULATEDFACESET(#101,$,.T.,({}),$);\n",
                              points, faces);
  s += "#103=IFCCARTESIANPOINT((0.,0.,0.5));\n#104=IFCAXIS2PLACEMENT3D(#103,#22,#23);\n#105=IFCPLANE(#104);\n";
  s += "#106=IFCHALFSPACESOLID(#105,.F.);\n#107=IFCBOOLEANRESULT(.DIFFERENCE.,#102,#106);\n";
  return s + product("#107");
}

// n spaces; property set k (four properties) is related to spaces k to n, so that every space has
// a history of its own and their property maps together hold about 4 n^2 entries.
std::string space_properties(std::size_t n) {
  std::string s =
      "#100=IFCBLOCK(#24,1.,1.,1.);\n#31=IFCPRODUCTDEFINITIONSHAPE($,$,(#32));\n"
      "#32=IFCSHAPEREPRESENTATION(#20,'Body','CSG',(#100));\n";
  for (std::size_t j = 0; j < n; ++j) {
    s += fmt::format("#{}=IFCSPACE('0space{:016}',$,'S',$,$,#25,#31,$,$,$,$);\n", 100000 + j, j);
  }
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t p = 200000 + 10 * k;
    for (std::size_t q = 0; q < 4; ++q) {
      s += fmt::format("#{}=IFCPROPERTYSINGLEVALUE('Property{}_{}',$,IFCLABEL('value of property {} in set {}'),$);\n",
                       p + q, k, q, q, k);
    }
    s += fmt::format("#{}=IFCPROPERTYSET('0pset{:017}',$,'Pset_{}',$,(#{},#{},#{},#{}));\n", p + 4, k, k, p, p + 1,
                     p + 2, p + 3);
    std::string objects;
    for (std::size_t j = k; j < n; ++j) objects += fmt::format("{}#{}", objects.empty() ? "" : ",", 100000 + j);
    s += fmt::format("#{}=IFCRELDEFINESBYPROPERTIES('0rel{:018}',$,$,$,({}),#{});\n", p + 5, k, objects, p + 4);
  }
  return s;
}

struct Case {
  const char* name;
  std::size_t small;
  std::function<std::string(std::size_t)> make;
};

std::vector<Case> cases() {
  return {
      {"union_chain", 2000, union_chain},     {"outer_loops", 10000, outer_loops},
      {"nested_loops", 10000, nested_loops},  {"void_encloses", 10000, void_encloses},
      {"type_maps", 5000, type_maps},         {"shared_operand", 200, shared_operand},
      {"half_space_caps", 4000, half_space_caps}, {"space_properties", 100, space_properties},
  };
}

std::string model(const Case& c, std::size_t n) { return kHead + c.make(n) + kTail; }

// What one run reports to the parent, through a pipe.
struct Run {
  bool ok = false;
  double seconds = 0;
  std::uint64_t peak = 0;
  std::uint64_t meshes = 0, triangles = 0, failures = 0, unsupported = 0, omitted = 0;
};

std::uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

Run run_here(const std::string& text) {
  Run run;
  korvo::processing::ProcessingRequest request;
  request.batch_size = 128;
  request.pass_size = 2048;
  request.tessellation_quality = 2;
  request.space_properties = true;
  request.presentation_layers = true;
  korvo::processing::OnBatch sink([](std::span<const korvo::processing::MeshData>, std::size_t, std::size_t) {});
  const auto start = Clock::now();
  const korvo::processing::ProcessingResult result = korvo::processing::process(text, request, sink);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak = peak_rss();
  run.meshes = result.stats.mesh_count;
  run.triangles = result.stats.triangle_count;
  run.omitted = result.stats.omitted_properties;
  if (const auto& d = result.stats.diagnostics) {
    run.failures = d->total_csg_failures;
    run.unsupported = d->total_unsupported_items;
  }
  run.ok = true;
  return run;
}

Run run_child(const std::string& text) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    ::close(fds[0]);
    const Run run = run_here(text);
    [[maybe_unused]] const ssize_t n = ::write(fds[1], &run, sizeof run);
    ::_exit(0);
  }
  ::close(fds[1]);
  Run run;
  const ssize_t got = ::read(fds[0], &run, sizeof run);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != static_cast<ssize_t>(sizeof run) || !WIFEXITED(status)) return {};
  return run;
}

void figures(const Case& c) {
  const std::size_t sizes[2] = {c.small, 10 * c.small};
  Run runs[2];
  std::size_t bytes[2] = {};
  for (int i = 0; i < 2; ++i) {
    const std::string text = model(c, sizes[i]);
    bytes[i] = text.size();
    runs[i] = run_child(text);
  }
  std::printf("%s\n", c.name);
  for (int i = 0; i < 2; ++i) {
    const Run& r = runs[i];
    if (!r.ok) {
      std::printf("  n=%-7zu the run failed\n", sizes[i]);
      continue;
    }
    std::printf("  n=%-7zu %6.2f MB  %8.3f s  peak %6.0f MB  meshes %llu triangles %llu csg failures %llu dropped items "
                "%llu omitted properties %llu\n",
                sizes[i], static_cast<double>(bytes[i]) / 1e6, r.seconds, static_cast<double>(r.peak) / 1e6,
                static_cast<unsigned long long>(r.meshes), static_cast<unsigned long long>(r.triangles),
                static_cast<unsigned long long>(r.failures), static_cast<unsigned long long>(r.unsupported),
                static_cast<unsigned long long>(r.omitted));
  }
  if (runs[0].ok && runs[1].ok && runs[0].seconds > 0) {
    std::printf("  time x%.1f for input x10 (linear: about 10)\n", runs[1].seconds / runs[0].seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  std::string write_dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--case") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--write") == 0 && i + 1 < argc) {
      write_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_crafted_growth [--case NAME] [--write DIR]\n");
      return 2;
    }
  }
  for (const Case& c : cases()) {
    if (!only.empty() && only != c.name) continue;
    if (!write_dir.empty()) {
      std::filesystem::create_directories(write_dir);
      for (const std::size_t n : {c.small, 10 * c.small}) {
        const auto path = std::filesystem::path(write_dir) / fmt::format("{}_{}.ifc", c.name, n);
        std::ofstream(path, std::ios::binary) << model(c, n);
        std::printf("%s\n", path.c_str());
      }
      continue;
    }
    figures(c);
    std::fflush(stdout);
  }
  return 0;
}
