/*
 * Holds one detail level for the whole process behind a mutex, so that a thread setting it and
 * threads reading it do not race.
 */
#include "geometry_stream/detail.hpp"

#include <mutex>
#include <string>

#include "korvo/core/unicode.hpp"

namespace ostrel::geometry_stream {

namespace {

std::mutex g_mutex;
std::uint8_t g_level = 2;

}  // namespace

void set_native_detail(std::string_view level) {
  const std::string name = korvo::core::unicode::to_lower(level);
  // Serves "medium" and unknown names alike, so "Medium" and "ultra" both end as 2.
  std::uint8_t v = 2;
  if (name == "lowest") v = 0;
  else if (name == "low") v = 1;
  else if (name == "high") v = 3;
  else if (name == "highest") v = 4;
  std::lock_guard lock(g_mutex);
  g_level = v;
}

std::uint8_t native_detail() {
  std::lock_guard lock(g_mutex);
  return g_level;
}

std::string_view detail_name(std::uint8_t level) {
  switch (level) {
    case 0: return "lowest";
    case 1: return "low";
    case 2: return "medium";
    case 3: return "high";
    default: return "highest";
  }
}

}  // namespace ostrel::geometry_stream
