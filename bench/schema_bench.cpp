// bench_schema [MB]: schema conversion against the same-schema export, on a generated file of
// about MB megabytes (1024 unless given), each run in a child process so that its peak memory is
// its own; then the IFC2X3 placement rewrite on texts of 10^5 and 10^6 local placements.
//   - IFC2X3 -> IFC4, IFC4 -> IFC4X3 and IFC4 -> IFC2X3, each beside the export of the same file in
//     its own schema: MB/s, the ratio, and peak memory as a multiple of the file;
//   - place_each_object_once: seconds for 10^5 and 10^6 placements (10% shared by 3 products, 1%
//     grid placements) and their ratio (linear work gives about 10).
// The machine's load is printed first: figures on a shared machine are noisy, and each export
// prints its CPU seconds (user and system, all threads) beside its wall seconds.
// `--only WHAT` runs one part, for profiling: a pair such as IFC4:IFC2X3 (both exports), that
// pair's conversion alone with a trailing "!" (IFC4:IFC2X3!), or "place".
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "korvo/exports/schema.hpp"
#include "korvo/exports/step.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace ex = korvo::exports;

std::string header(std::string_view schema) {
  return fmt::format(
      "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('b.ifc','',(''),(''),'','','');\n"
      "FILE_SCHEMA(('{}'));\nENDSEC;\nDATA;\n",
      schema);
}

// A model of storeys full of walls with their placements, shapes, properties and styles.
std::string model(std::string_view schema, std::size_t bytes) {
  const bool v2 = schema == "IFC2X3";
  std::string out = header(schema);
  out.reserve(bytes + 4096);
  out += "#1=IFCOWNERHISTORY(#2,#3,$,.ADDED.,$,$,$,0);\n#2=IFCPERSONANDORGANIZATION(#4,#5,$);\n"
         "#3=IFCAPPLICATION(#5,'1','b','b');\n#4=IFCPERSON($,'a',$,$,$,$,$,$);\n"
         "#5=IFCORGANIZATION($,'o',$,$,$);\n#6=IFCDIRECTION((0.,0.,1.));\n#7=IFCDIRECTION((1.,0.,0.));\n"
         "#8=IFCSURFACESTYLE('s',.BOTH.,(#9));\n#9=IFCSURFACESTYLERENDERING(#10,0.,$,$,$,$,$,$,.FLAT.);\n"
         "#10=IFCCOLOURRGB($,0.5,0.5,0.5);\n#11=IFCPRESENTATIONSTYLEASSIGNMENT((#8));\n";
  std::uint32_t id = 100;
  while (out.size() < bytes) {
    const std::uint32_t b = id;
    out += fmt::format("#{}=IFCCARTESIANPOINT(({}.5,{}.25,0.));\n", b, b % 1000, b % 977);
    out += fmt::format("#{}=IFCAXIS2PLACEMENT3D(#{},#6,#7);\n", b + 1, b);
    out += fmt::format("#{}=IFCLOCALPLACEMENT($,#{});\n", b + 2, b + 1);
    out += fmt::format("#{}=IFCEXTRUDEDAREASOLID(#{},#{},#6,3.);\n", b + 3, b + 9, b + 1);
    out += fmt::format("#{}=IFCSHAPEREPRESENTATION(#{},'Body','SweptSolid',(#{}));\n", b + 4, b + 10, b + 3);
    out += fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));\n", b + 5, b + 4);
    out += v2 ? fmt::format("#{}=IFCWALLSTANDARDCASE('{:022}',#1,'Wall {}',$,$,#{},#{},$);\n", b + 6, b, b, b + 2, b + 5)
              : fmt::format("#{}=IFCWALL('{:022}',#1,'Wall {}',$,$,#{},#{},$,.SOLIDWALL.);\n", b + 6, b, b, b + 2, b + 5);
    out += fmt::format("#{}=IFCPROPERTYSINGLEVALUE('Height',$,IFCLENGTHMEASURE(3.),$);\n", b + 7);
    out += fmt::format("#{}=IFCSTYLEDITEM(#{},(#11),$);\n", b + 8, b + 3);
    out += fmt::format("#{}=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,4.,0.2);\n", b + 9);
    out += fmt::format("#{}=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#{},$);\n", b + 10, b + 1);
    id += 11;
  }
  out += "ENDSEC;\nEND-ISO-10303-21;\n";
  return out;
}

// Runs `fn` in a child; the child's seconds through a pipe, its peak memory and CPU seconds
// (user and system, all threads) from its usage.
double in_child(const std::function<double()>& fn, long& peak_kb, double& cpu_seconds) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const double s = fn();
    (void)!write(fds[1], &s, sizeof s);
    _exit(0);
  }
  close(fds[1]);
  double s = -1;
  (void)!read(fds[0], &s, sizeof s);
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  peak_kb = usage.ru_maxrss;
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  return s;
}

double export_seconds(const std::string& file, std::string_view target) {
  ex::step_api::StepOptions options;
  options.target_schema = std::string(target);
  const auto t0 = Clock::now();
  auto r = ex::step::export_step_with_diagnostics(file, options);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "export failed: %s\n", r.error().message().c_str());
    return -1;
  }
  return s;
}

// 10% of the products share a placement with two others; 1% of the placements sit on a grid.
std::string placements(std::size_t n) {
  std::string out;
  out.reserve(n * 160);
  out += "#1=IFCCARTESIANPOINT((0.,0.));\n#2=IFCCARTESIANPOINT((10.,0.));\n#3=IFCPOLYLINE((#1,#2));\n"
         "#4=IFCGRIDAXIS('A',#3,.T.);\n#5=IFCCARTESIANPOINT((0.,10.));\n#6=IFCPOLYLINE((#1,#5));\n"
         "#7=IFCGRIDAXIS('1',#6,.T.);\n#8=IFCGRID('g',$,$,$,$,$,$,(#4),(#7),$);\n#9=IFCCARTESIANPOINT((0.,0.,3.));\n";
  std::uint32_t id = 100;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t b = id;
    if (i % 100 == 0) {
      out += fmt::format("#{}=IFCVIRTUALGRIDINTERSECTION((#4,#7),$);\n#{}=IFCGRIDPLACEMENT(#{},$);\n", b + 3, b + 4, b + 3);
      out += fmt::format("#{}=IFCAXIS2PLACEMENT3D(#9,$,$);\n#{}=IFCLOCALPLACEMENT(#{},#{});\n", b, b + 1, b + 4, b);
    } else {
      out += fmt::format("#{}=IFCAXIS2PLACEMENT3D(#9,$,$);\n#{}=IFCLOCALPLACEMENT($,#{});\n", b, b + 1, b);
    }
    const int users = i % 10 == 0 ? 3 : 1;
    for (int u = 0; u < users; ++u) out += fmt::format("#{}=IFCWALL('w',$,$,$,$,#{},$,$);\n", b + 5 + u, b + 1);
    id += 8;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 1024;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      mb = std::strtoull(argv[i], nullptr, 10);
    }
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("load %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  const std::size_t bytes = mb * 1000 * 1000;
  const struct {
    const char* source;
    const char* target;
  } runs[] = {{"IFC2X3", "IFC4"}, {"IFC4", "IFC4X3"}, {"IFC4", "IFC2X3"}};
  for (const auto& run : runs) {
    const std::string pair = fmt::format("{}:{}", run.source, run.target);
    if (!only.empty() && only != pair && only != pair + "!") continue;
    const std::string file = model(run.source, bytes);
    const double size_mb = static_cast<double>(file.size()) / 1e6;
    long same_kb = 0, conv_kb = 0;
    double same_cpu = 0, conv_cpu = 0;
    const double same =
        only.ends_with('!') ? 0.0 : in_child([&] { return export_seconds(file, run.source); }, same_kb, same_cpu);
    const double conv = in_child([&] { return export_seconds(file, run.target); }, conv_kb, conv_cpu);
    const double file_kb = static_cast<double>(file.size()) / 1024.0;
    std::printf(
        "%s -> %s: %.0f MB; same schema %.1f MB/s (peak %.2f x file, %.2f s, cpu %.2f s), converted %.1f MB/s (peak "
        "%.2f x file, %.2f s, cpu %.2f s); ratio %.2f\n",
        run.source, run.target, size_mb, size_mb / same, static_cast<double>(same_kb) / file_kb, same, same_cpu,
        size_mb / conv, static_cast<double>(conv_kb) / file_kb, conv, conv_cpu, same / conv);
    std::fflush(stdout);
  }
  if (!only.empty() && only != "place") return 0;
  double seconds[2] = {0, 0};
  const std::size_t counts[2] = {100000, 1000000};
  for (int k = 0; k < 2; ++k) {
    const std::string text = placements(counts[k]);
    const auto t0 = Clock::now();
    const auto r = ex::schema::place_each_object_once(text);
    seconds[k] = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("place_each_object_once %zu placements: %.3f s (%llu appended, %llu dropped)\n", counts[k], seconds[k],
                r ? static_cast<unsigned long long>(r->appended) : 0ULL,
                r ? static_cast<unsigned long long>(r->dropped) : 0ULL);
  }
  std::printf("place_each_object_once time ratio 10^6 / 10^5: %.2f\n", seconds[1] / seconds[0]);
  return 0;
}
