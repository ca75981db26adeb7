// Geometry streaming figures: `korvo-probe stream` run as a child process per model (a miss that
// commits its cache entry, then a hit, every shard fetched in both), with the child's peak resident
// size per file byte. Models: the arguments, else the corpus buildings when the corpus is beside the
// checkout, and a generated model of about 100 MB.
//   bench_streaming [FILE...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

// Walls on a grid, each an extruded rectangle of its own, until the file reaches `bytes`.
fs::path generated_model(std::uint64_t bytes) {
  const fs::path p = fs::temp_directory_path() / fmt::format("bench_streaming_{}.ifc", ::getpid());
  std::ofstream out(p);
  out << "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('g.ifc','',(''),(''),'','','');\n"
         "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n"
         "#1=IFCPROJECT('p',$,'P',$,$,$,$,(#2),#3);\n#2=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#5,$);\n"
         "#3=IFCUNITASSIGNMENT((#4));\n#4=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
         "#5=IFCAXIS2PLACEMENT3D(#6,$,$);\n#6=IFCCARTESIANPOINT((0.,0.,0.));\n#7=IFCDIRECTION((0.,0.,1.));\n";
  std::uint64_t id = 100;
  for (int i = 0; static_cast<std::uint64_t>(out.tellp()) < bytes; ++i) {
    const auto point = id++, axis = id++, placement = id++, profile = id++, solid = id++, rep = id++, shape = id++,
               wall = id++;
    out << fmt::format("#{}=IFCCARTESIANPOINT(({}.,{}.,0.));\n#{}=IFCAXIS2PLACEMENT3D(#{},$,$);\n", point,
                       (i % 200) * 1500, (i / 200) * 900, axis, point)
        << fmt::format("#{}=IFCLOCALPLACEMENT($,#{});\n#{}=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,{}.,200.);\n", placement,
                       axis, profile, 1000 + i % 97)
        << fmt::format("#{}=IFCEXTRUDEDAREASOLID(#{},#5,#7,2500.);\n", solid, profile)
        << fmt::format("#{}=IFCSHAPEREPRESENTATION(#2,'Body','SweptSolid',(#{}));\n", rep, solid)
        << fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));\n", shape, rep)
        << fmt::format("#{}=IFCWALL('w{}',$,'Wall {}',$,$,#{},#{},$,$);\n", wall, i, i, placement, shape);
  }
  out << "ENDSEC;\nEND-ISO-10303-21;\n";
  return p;
}

void run(const fs::path& probe, const fs::path& model) {
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fd[1], 1);
    ::close(pipe_fd[0]);
    ::execl(probe.c_str(), probe.c_str(), "stream", model.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fd[1]);
  std::string line;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fd[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fd[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  const double size = static_cast<double>(fs::file_size(model));
  std::printf("%s  %.1f MB  peak RSS %.2f bytes per file byte\n  %s\n", model.filename().c_str(), size / 1e6,
              static_cast<double>(usage.ru_maxrss) * 1024.0 / size, line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path probe = fs::path(argv[0]).parent_path() / "korvo-probe";
  std::vector<fs::path> models(argv + 1, argv + argc);
  bool generated = false;
  if (models.empty()) {
    // The corpus sits beside the checkout (or beside the folder of worktrees).
    for (const char* up : {"..", "../.."}) {
      const fs::path corpus = fs::path(OSTREL_SOURCE_DIR) / up / "shared" / "corpus" / "ifc";
      std::error_code ec;
      if (!fs::is_directory(corpus, ec)) continue;
      for (const char* name : {"AC11-FZK-Haus-IFC.ifc", "Duplex_A_20110907.ifc", "IFC-houten_kozijnen.ifc"}) {
        for (const auto& dir : fs::directory_iterator(corpus, ec)) {
          if (fs::exists(dir.path() / name)) models.push_back(dir.path() / name);
        }
      }
      break;
    }
    models.push_back(generated_model(100'000'000));
    generated = true;
  }
  std::printf("geometry streaming: miss (commit) then hit, every shard fetched; goal: hit >= 10x faster, identical\n");
  for (const auto& m : models) run(probe, m);
  if (generated) fs::remove(models.back());
  return 0;
}
