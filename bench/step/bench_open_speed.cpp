// Open speed as a user sees it: `korvo-probe scan FILE` timed as a whole process (start, mapping,
// scan and index, output, exit), next to `wc -l FILE` on the same cached file.
//   bench_open_speed [--runs N] [--probe PATH] [--mb N] [FILE...]
// Without a FILE it writes a generated model of about --mb MiB (default 410, 0.43 GB) to a temporary
// file and times that. Runs alternate probe and wc -l after one warm-up of each; the medians and the
// ratio of the medians are printed, with the minimum (the figure least disturbed by other work on a
// shared machine). Goals: the 19.2 MB corpus file in 0.030 s or less, a 0.43 GB file within 3x of
// wc -l.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "step_file_gen.hpp"

extern char** environ;

namespace {

struct Run {
  double wall = 0.0;
  double cpu = 0.0;
};

// Runs the command with its output thrown away; wall and CPU seconds of the whole process.
Run run(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Run out;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  posix_spawn_file_actions_destroy(&actions);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double minimum(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  std::size_t mb = 410;
  std::string probe = (std::filesystem::path(argv[0]).parent_path() / "korvo-probe").string();
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--probe") == 0 && i + 1 < argc) {
      probe = argv[++i];
    } else if (std::strcmp(argv[i], "--mb") == 0 && i + 1 < argc) {
      mb = std::stoul(argv[++i]);
    } else {
      files.emplace_back(argv[i]);
    }
  }
  std::filesystem::path generated;
  if (files.empty()) {
    generated = std::filesystem::temp_directory_path() / ("bench_open_speed_" + std::to_string(::getpid()) + ".ifc");
    const std::string text = korvo::bench::generate_step_file(mb << 20);
    std::ofstream(generated, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    files.push_back(generated.string());
  }
  const unsigned cores = std::max(1U, static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)));
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("%u processors, load average %.1f at start; %d runs each after one warm-up\n", cores, load[0], runs);
  for (const std::string& file : files) {
    const std::vector<std::string> scan{probe, "scan", file};
    const std::vector<std::string> wc{"/usr/bin/wc", "-l", file};
    run(scan);
    run(wc);
    std::vector<double> scan_wall, scan_cpu, wc_wall, ratio;
    for (int r = 0; r < runs; ++r) {
      const Run a = run(scan);
      const Run b = run(wc);
      scan_wall.push_back(a.wall);
      scan_cpu.push_back(a.cpu);
      wc_wall.push_back(b.wall);
      ratio.push_back(a.wall / b.wall);
    }
    std::printf("%s (%.1f MB)\n", file.c_str(), static_cast<double>(std::filesystem::file_size(file)) / 1e6);
    std::printf("  korvo-probe scan  wall median %.4f s  min %.4f s  | cpu median %.4f s\n", median(scan_wall),
                minimum(scan_wall), median(scan_cpu));
    std::printf("  wc -l             wall median %.4f s  min %.4f s\n", median(wc_wall), minimum(wc_wall));
    std::printf("  scan / wc -l      median %.2fx  min %.2fx\n", median(ratio), minimum(ratio));
  }
  if (!generated.empty()) std::filesystem::remove(generated);
  return 0;
}
