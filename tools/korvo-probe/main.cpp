// korvo-probe: a developer's window into the engine. Each subcommand prints one line of JSON.
#include <cstdio>
#include <string_view>
#include <vector>

#include "probe.hpp"

namespace {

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
    {"process", probe::cmd_process, "process FILE [--threads N]"},
    {"curve", probe::cmd_curve, "curve FILE #ID"},
    {"placement", probe::cmd_placement, "placement FILE #ID"},
    {"store", probe::cmd_store, "store FILE"},
#ifdef KORVO_PROBE_SHELL
    {"shell", probe::cmd_shell,
     "shell memory [FILE] | federation SETUP TARGET | update-check FEED PUBKEY | telemetry-body event|log TEXT"},
    {"stream", probe::cmd_stream, "stream FILE [--detail NAME]"},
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
  std::vector<std::string_view> args(argv + 2, argv + argc);
  for (const auto& entry : kCommands) {
    if (entry.name == name) {
      return entry.run(args);
    }
  }
  std::fprintf(stderr, "korvo-probe: unknown command '%s'\n", argv[1]);
  print_usage();
  return 2;
}
