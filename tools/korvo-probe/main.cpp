// korvo-probe: a developer's window into the engine. Each subcommand prints one line of JSON.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "probe.hpp"

namespace {

#ifdef KORVO_PROBE_SHELL
// The shell's services are the binary korvo-probe-shell beside this one (see tools/CMakeLists.txt);
// it takes the same arguments, after a first "--stream" or "--points" for those subcommands. They come from
// argv, so each ends in a NUL.
int exec_helper(std::span<const std::string_view> args, const char* first) {
  std::error_code ec;
  // The helper is looked up beside the running binary, through its own link in /proc, and not on
  // PATH, so the two have to be installed in one folder.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string helper = (self.parent_path() / "korvo-probe-shell").string();
  // helper must stay alive and unchanged until execv, as the list holds a pointer into it. The
  // casts only satisfy the signature of execv, which does not modify the strings.
  std::vector<char*> argv{const_cast<char*>(helper.c_str())};
  // The flag becomes the helper's first argument: `stream a.ifc` runs it with `--stream a.ifc`,
  // while `shell memory` passes `memory` alone.
  if (first != nullptr) argv.push_back(const_cast<char*>(first));
  // Only the start of each view is passed on, so a view cut short of its argv string would hand
  // over the whole string.
  for (const std::string_view a : args) argv.push_back(const_cast<char*>(a.data()));
  argv.push_back(nullptr);
  // execv replaces the process without flushing stdio, so text still buffered here would be lost.
  std::fflush(stdout);
  ::execv(helper.c_str(), argv.data());
  // Reached only when execv fails, as it does not return on success; the helper's exit status is
  // then the status of the whole command.
  std::fprintf(stderr, "korvo-probe shell: cannot run %s: %s\n", helper.c_str(), std::strerror(errno));
  return 1;
}

// These wrappers fix the flag, which gives exec_helper the signature that Entry::run needs.
int exec_shell(std::span<const std::string_view> args) { return exec_helper(args, nullptr); }
int exec_stream(std::span<const std::string_view> args) { return exec_helper(args, "--stream"); }
int exec_points(std::span<const std::string_view> args) { return exec_helper(args, "--points"); }
int exec_edit(std::span<const std::string_view> args) { return exec_helper(args, "--edit"); }
int exec_clash(std::span<const std::string_view> args) { return exec_helper(args, "--clash"); }
#endif

// One row of the command table: name is compared with argv[1], run receives the arguments after
// it, and usage is only printed, never parsed.
struct Entry {
  std::string_view name;
  probe::Command run;
  std::string_view usage;
};

// Keep one line per subcommand.
constexpr Entry kCommands[] = {
    {"decode", probe::cmd_decode, "decode FILE"},
    {"scan", probe::cmd_scan, "scan FILE"},
    {"types", probe::cmd_types, "types"},
    {"georef", probe::cmd_georef, "georef FILE"},
    {"units", probe::cmd_units, "units FILE"},
    {"version", probe::cmd_version, "version"},
    {"walk", probe::cmd_walk, "walk FILE"},
    {"item", probe::cmd_item, "item FILE #ID"},
    {"product", probe::cmd_product, "product FILE #ID"},
    {"process", probe::cmd_process, "process FILE [--threads N] [--product-hashes]"},
    {"curve", probe::cmd_curve, "curve FILE #ID"},
    {"placement", probe::cmd_placement, "placement FILE #ID"},
    {"store", probe::cmd_store, "store FILE"},
    {"predicate", probe::cmd_predicate, "predicate FILE"},
    {"arrange", probe::cmd_arrange, "arrange FILE FILE... [--components] [--split] [--out PREFIX]"},
    {"boolean", probe::cmd_boolean, "boolean difference|union|intersection FILE FILE... [--kernel] [--split] [--out PATH]"},
    {"ifc", probe::cmd_ifc, "ifc FILE [--out OUT] [--schema S]"},
    {"merge", probe::cmd_merge, "merge OUT FILE... [--schema S] [--drop-empty] [--units normalize|assume-shared]"},
    {"glb", probe::cmd_glb, "glb FILE [--out OUT] [--quantize] [--element-nodes] [--threads N] [--two-pass]"},
    {"step-log", probe::cmd_step_log, "step-log FILE LOG [--out OUT]"},
#ifdef KORVO_PROBE_SHELL
    {"shell", exec_shell,
     "shell memory [FILE] | federation SETUP TARGET | update-check FEED PUBKEY | telemetry-body event|log TEXT |\n"
     "      call CMD ARGS [CMD ARGS ...]"},
    {"stream", exec_stream, "stream FILE [--detail NAME]"},
    {"edit", exec_edit,
     "edit FILE [--threads N] STEP... (delete IDS | set ID PSET PROP JSON | attr ID NAME JSON | mutate FILE |\n"
     "      apply FILE | call COMMAND JSON | undo | redo | session ACTION | log FILE)"},
    {"clash", exec_clash,
     "clash FILE [FILE...] [--a all|IDS] [--b IDS] [--mode N] [--tolerance T] [--clearance C] [--touch] [--cache]\n"
     "      [--threads N] [--records] [--dump PATH]"},
    {"points", exec_points, "points FILE [--format F] [--stride N] [--chunk N] [--origin X,Y,Z] [--close-after K]"},
#endif
};

void print_usage() {
  std::fputs("usage: korvo-probe <command> [args]\ncommands:\n", stderr);
  for (const auto& entry : kCommands) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(entry.usage.size()), entry.usage.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    print_usage();
    return 2;
  }
  const std::string_view name = argv[1];
  // Leaves out the program and command names, so a subcommand's own arguments start at index 0:
  // `units a.ifc` has argc 3 and yields one argument. The views point into argv, which lasts as
  // long as the process.
  std::vector<std::string_view> args(argv + 2, argv + argc);
  // The match is exact, and the subcommand's result becomes the exit code. An unknown name falls
  // through to the usage text and 2, the same code as a missing command.
  for (const auto& entry : kCommands) {
    if (entry.name == name) {
      return entry.run(args);
    }
  }
  std::fprintf(stderr, "korvo-probe: unknown command '%s'\n", argv[1]);
  print_usage();
  return 2;
}
