// Figures of the viewer in its real window:
//   bench_viewer [--cached] [FILE...]
// For each model (by default the corpus's Duplex house and the 19.2 MB ACCA railway file) the
// program is started with IFC_AUTO_OPEN in a fresh home; the page's own lines give the time from the
// hand-over to the first shard on screen and to the end of the stream, with the meshes and
// triangles drawn. The web process's peak resident memory is read from /proc just before the program
// is ended. With --cached every run is kept in the disk cache and each model is opened a second time
// by a second start of the program, which reports the cached open too.
//
// Needs a display: without DISPLAY the driver runs itself again under `xvfb-run -a`. Rendering under
// Xvfb is software, so frame times here say nothing about a desktop with a GPU.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutSeconds = 600;

fs::path corpus_root() {
  if (const char* env = std::getenv("KORVO_CORPUS")) return env;
  for (const char* candidate : {KORVO_SOURCE_DIR "/../shared/corpus", KORVO_SOURCE_DIR "/../../shared/corpus"}) {
    if (fs::exists(candidate)) return candidate;
  }
  return KORVO_SOURCE_DIR "/../shared/corpus";
}

// Peak resident memory (VmHWM) of every child process of `parent` whose command is a WebKit web
// process, in MiB; the largest of them.
double web_process_peak_mib(pid_t parent) {
  double best = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line, command;
    long ppid = -1;
    double hwm_kib = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) command = line.substr(5);
      if (line.starts_with("PPid:")) ppid = std::strtol(line.c_str() + 5, nullptr, 10);
      if (line.starts_with("VmHWM:")) hwm_kib = std::strtod(line.c_str() + 6, nullptr);
    }
    // The kernel keeps 15 characters of the name: "WebKitWebProces".
    if (ppid == parent && command.find("WebKitWebProc") != std::string::npos) best = std::max(best, hwm_kib / 1024.0);
  }
  return best;
}

struct Started {
  pid_t pid = -1;
  int out = -1;  // the program's standard output
};

Started start_program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> all_env;
  for (char** e = environ; *e != nullptr; ++e) all_env.emplace_back(*e);
  all_env.insert(all_env.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  std::string program = OSTREL_BINARY;
  argv.push_back(program.data());
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : all_env) envp.push_back(e.data());
  envp.push_back(nullptr);
  Started s;
  if (posix_spawn(&s.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  s.out = pipe_fds[0];
  return s;
}

struct Figures {
  std::optional<double> first_shard_ms, complete_ms;
  long long meshes = 0, triangles = 0;
  double wall_ms = 0;
  std::string error;
};

// Reads the program's standard output until `complete_count` "[viewer] complete" lines (or an error
// line of the viewer) have come, or the time runs out. `on_complete` runs after each complete line.
Figures watch(int fd, Clock::time_point t0, int complete_count, const std::function<void(int)>& on_complete) {
  static const std::regex first(R"(\[viewer\] first-shard (\d+))");
  static const std::regex done(R"(\[viewer\] complete (\d+) meshes (\d+) triangles (\d+))");
  Figures f;
  std::string buffer;
  int completes = 0;
  const auto deadline = t0 + std::chrono::seconds(kTimeoutSeconds);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      f.error = "the program ended before the model was complete";
      return f;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1)) {
      const std::string line = buffer.substr(0, nl);
      std::smatch m;
      if (std::regex_search(line, m, first)) f.first_shard_ms = std::stod(m[1]);
      if (std::regex_search(line, m, done)) {
        f.complete_ms = std::stod(m[1]);
        f.meshes = std::stoll(m[2]);
        f.triangles = std::stoll(m[3]);
        f.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (++completes == complete_count) return f;
        on_complete(completes);
        f.first_shard_ms.reset();
      }
      if (line.find("[viewer] error") != std::string::npos) {
        f.error = line;
        return f;
      }
    }
  }
  f.error = "timed out";
  return f;
}

void print(const char* what, const Figures& f, double web_peak_mib) {
  if (!f.error.empty()) {
    std::printf("  %-8s FAILED: %s\n", what, f.error.c_str());
    return;
  }
  std::printf("  %-8s first shard %7.0f ms   complete %7.0f ms   %7lld meshes %10lld triangles   start to complete %7.0f ms",
              what, f.first_shard_ms.value_or(-1), f.complete_ms.value_or(-1), f.meshes, f.triangles, f.wall_ms);
  if (web_peak_mib > 0) std::printf("   web process peak %.0f MiB", web_peak_mib);
  std::printf("\n");
}

void run_model(const fs::path& model, bool cached) {
  std::printf("%s (%.1f MB)\n", model.filename().c_str(), static_cast<double>(fs::file_size(model)) / 1e6);
  std::fflush(stdout);
  const fs::path home = fs::temp_directory_path() / ("ostrel-bench-viewer-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "config/org.ostrel.desktop");
  fs::create_directories(home / "data");
  std::ofstream(home / "config/org.ostrel.desktop/eula-accepted") << "1";
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_DATA_HOME=" + (home / "data").string(), "IFC_AUTO_OPEN=" + model.string()};
  if (cached) env.push_back("OSTREL_CACHE_MIN_MESH_MS=0");
  const auto t0 = Clock::now();
  const Started p = start_program({}, env);
  if (p.pid < 0) {
    std::printf("  could not start %s\n", OSTREL_BINARY);
    return;
  }
  Figures cold;
  Figures warm;
  Clock::time_point t1;
  cold = watch(p.out, t0, 1, [](int) {});
  const double cold_peak = web_process_peak_mib(p.pid);
  if (cached && cold.error.empty()) {
    // A second start hands the same file to the running window, which opens it from the disk cache.
    t1 = Clock::now();
    const Started second = start_program({model.string()}, {"XDG_CONFIG_HOME=" + (home / "config").string(),
                                                            "XDG_DATA_HOME=" + (home / "data").string()});
    if (second.pid > 0) {
      int status = 0;
      ::waitpid(second.pid, &status, 0);
      ::close(second.out);
      warm = watch(p.out, t1, 1, [](int) {});
    } else {
      warm.error = "the second start could not be started";
    }
  }
  const double peak = web_process_peak_mib(p.pid);
  ::kill(p.pid, SIGTERM);
  int status = 0;
  ::waitpid(p.pid, &status, 0);
  ::close(p.out);
  print("open", cold, cold_peak);
  if (cached) print("cached", warm, peak);
  fs::remove_all(home);
}

}  // namespace

int main(int argc, char** argv) {
  const auto unset = [](const char* name) { return std::getenv(name) == nullptr || *std::getenv(name) == '\0'; };
  if (unset("DISPLAY") || unset("DBUS_SESSION_BUS_ADDRESS")) {
    // Run again on a display and a session bus of our own (the second start finds the first
    // through the bus).
    std::vector<const char*> args;
    if (unset("DISPLAY")) args = {"xvfb-run", "-a"};
    args.insert(args.end(), {"dbus-run-session", "--"});
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp(args[0], const_cast<char* const*>(args.data()));
    std::perror("bench_viewer");
    return 1;
  }
  bool cached = false;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--cached") {
      cached = true;
    } else if (!a.starts_with("--")) {  // flags of other benchmarks (./dev.sh bench passes them to all)
      files.emplace_back(a);
    }
  }
  if (files.empty()) {
    const fs::path root = corpus_root();
    files = {root / "ifc/ifc2x3/Duplex_A_20110907.ifc", root / "ifc/ifc4x3/07_-_ACCA_-_RFI_-_Track_-_San_Martino_-_Tufara.ifc"};
    cached = true;
  }
  std::printf("viewer in a real window (software WebGL under Xvfb); times from the hand-over to the page\n");
  for (const auto& f : files) {
    if (!fs::exists(f)) {
      std::printf("%s: not found\n", f.c_str());
      continue;
    }
    run_model(f, cached);
  }
  return 0;
}
