/*
 * Prints the core library's version as a JSON object with one member and returns 0.
 */
#include <cstdio>

#include <nlohmann/json.hpp>

#include "korvo/core/version.hpp"
#include "probe.hpp"

namespace probe {

int cmd_version(std::span<const std::string_view>) {
  nlohmann::json out{{"version", korvo::core::version()}};
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace probe
