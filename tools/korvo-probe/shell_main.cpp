// korvo-probe-shell: the shell services of `korvo-probe shell ...`, in a binary of their own so that
// the other subcommands start without the network and crypto libraries.
#include <string_view>
#include <vector>

#include "probe.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return probe::cmd_shell(args);
}
