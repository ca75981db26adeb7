// Crafted disk-cache manifests at two sizes, ten times apart: a run of "[" and one array of
// numbers, each the "manifest.json" of an entry with one shard. Every read runs in a process of its
// own; the driver prints its time and peak resident memory, and the growth of both against the
// tenfold text. A read that builds the text into values costs many times the text (4.7 GB for 60 MB
// of "["); a bounded one costs about reading it.
//   bench_cache_manifest [--mb N]   (sizes N and 10 N MB; default 6)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "geometry_stream/cache_entry.hpp"
#include "geometry_stream/shard.hpp"

namespace {

namespace fs = std::filesystem;
namespace gs = ostrel::geometry_stream;

struct Figures {
  double ms = 0;
  double peak_mib = 0;
  bool usable = false;
};

// Reads the entry's manifest in a child process.
Figures read_in_child(const fs::path& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const auto t0 = std::chrono::steady_clock::now();
    const bool usable = gs::read_manifest(dir).has_value();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const std::string line = std::to_string(ms) + " " + (usable ? "1" : "0");
    (void)!::write(fds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buffer[64] = {};
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Figures f;
  if (n > 0) {
    f.ms = std::strtod(buffer, nullptr);
    f.usable = std::strchr(buffer, ' ') != nullptr && std::strchr(buffer, ' ')[1] == '1';
  }
  f.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return f;
}

void write_entry(const fs::path& dir, const std::string& manifest) {
  fs::create_directories(dir);
  const auto shard = gs::pack_shard({}, 0, 0);
  std::ofstream(dir / gs::shard_file_name(0), std::ios::binary)
      .write(reinterpret_cast<const char*>(shard.data()), static_cast<std::streamsize>(shard.size()));
  std::ofstream(dir / "manifest.json", std::ios::binary) << manifest;
}

std::string brackets(std::size_t bytes) { return std::string(bytes, '['); }

std::string numbers(std::size_t bytes) {
  std::string body = R"({"version":1,"manifest_version":7,"shard_count":1,"total_meshes":0,"total_vertices":0,)"
                     R"("total_triangles":0,"diagnostics":[0)";
  while (body.size() + 3 < bytes) body += ",0";
  return body + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 6;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--mb") == 0) mb = std::strtoul(argv[i + 1], nullptr, 10);
  }
  const fs::path root = fs::temp_directory_path() / ("bench_cache_manifest_" + std::to_string(::getpid()));
  std::printf("crafted cache manifests, each read in a process of its own (%zu MB and %zu MB)\n", mb, 10 * mb);
  struct Case {
    const char* name;
    std::string (*make)(std::size_t);
  };
  for (const Case c : {Case{"brackets", brackets}, Case{"numbers", numbers}}) {
    Figures at[2];
    for (int k = 0; k < 2; ++k) {
      const std::size_t bytes = (k == 0 ? 1 : 10) * mb * 1000 * 1000;
      const fs::path dir = root / "0123456789abcdef";
      write_entry(dir, c.make(bytes));
      at[k] = read_in_child(dir);
      fs::remove_all(root);
      std::printf("  %-9s %4zu MB: %9.1f ms  peak %8.1f MiB  %s\n", c.name, bytes / 1000000, at[k].ms, at[k].peak_mib,
                  at[k].usable ? "usable" : "refused");
    }
    std::printf("  %-9s growth for 10x the text: time %.1fx, peak memory %.1fx\n", c.name,
                at[0].ms > 0 ? at[1].ms / at[0].ms : 0.0, at[0].peak_mib > 0 ? at[1].peak_mib / at[0].peak_mib : 0.0);
  }
  return 0;
}
