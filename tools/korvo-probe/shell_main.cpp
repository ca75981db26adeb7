// korvo-probe-shell: the shell services of `korvo-probe shell ...`, in a binary of their own so that
// the other subcommands start without the network and crypto libraries.
#include <string_view>
#include <vector>

#include "probe.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // `korvo-probe stream ...` arrives as "--stream ...": the streaming driver needs the shell too.
  if (!args.empty() && args.front() == "--stream") {
    return probe::cmd_stream(std::span<const std::string_view>(args).subspan(1));
  }
  if (!args.empty() && args.front() == "--clash") {
    return probe::cmd_clash(std::span<const std::string_view>(args).subspan(1));
  }
  if (!args.empty() && args.front() == "--edit") {
    return probe::cmd_edit(std::span<const std::string_view>(args).subspan(1));
  }
  if (!args.empty() && args.front() == "--points") {
    return probe::cmd_points(std::span<const std::string_view>(args).subspan(1));
  }
  return probe::cmd_shell(args);
}
