#include <fmt/core.h>

#include "korvo/core/version.hpp"

int main() {
  fmt::print("Ostrel {}\n", korvo::core::version());
  return 0;
}
