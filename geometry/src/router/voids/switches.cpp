/*
 * Each switch reads its environment variable on the first call and holds the answer in a
 * function-local static, so later changes to the environment have no effect.
 */
#include "router/voids/switches.hpp"

#include <cstdlib>
#include <cstring>

namespace korvo::geometry::router::voids::switches {

// The comparison is on the whole string, so "00" or "false" still leaves a switch on.
bool value_leaves_on(const char* value) noexcept { return value == nullptr || std::strcmp(value, "0") != 0; }

namespace {
bool read(const char* name) { return value_leaves_on(std::getenv(name)); }
}  // namespace

bool rect_fast_enabled() {
  static const bool on = read("KORVO_RECT_FAST");
  return on;
}
bool param_enabled() {
  static const bool on = read("KORVO_RECT_PARAM") && rect_fast_enabled();
  return on;
}
bool bool2d_enabled() {
  static const bool on = read("KORVO_VOID_2D");
  return on;
}
bool prism_enabled() {
  static const bool on = read("KORVO_PRISM_CUT");
  return on;
}
bool union_enabled() {
  static const bool on = read("KORVO_VOID_UNION");
  return on;
}

}  // namespace korvo::geometry::router::voids::switches
