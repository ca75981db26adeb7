#include <mutex>
#include <vector>

#include "korvo/geometry/csg/clipping.hpp"

namespace korvo::geometry::csg::census {

namespace {
std::mutex& census_mutex() {
  static std::mutex m;
  return m;
}
std::vector<CsgOpRecord>& census_list() {
  static std::vector<CsgOpRecord> list;
  return list;
}
}  // namespace

void record_csg_op(std::uint8_t kind, std::size_t a_triangles, std::size_t b_triangles) {
  const CsgOpRecord record{kind, static_cast<std::uint32_t>(a_triangles), static_cast<std::uint32_t>(b_triangles)};
  try {
    std::lock_guard lock(census_mutex());
    census_list().push_back(record);
  } catch (...) {
    // The census is diagnostic only; a record that cannot be kept is dropped.
  }
}

std::vector<CsgOpRecord> take_records() {
  std::lock_guard lock(census_mutex());
  return std::exchange(census_list(), {});
}

}  // namespace korvo::geometry::csg::census
