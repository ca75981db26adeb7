/*
 * Keeps a process-wide tally of boolean operations by kind and a capped list of their triangle
 * counts. Writer and readers share one function-local state under its mutex, and taking the
 * records resets the tally in the same locked step.
 */
#include <mutex>
#include <vector>

#include "korvo/geometry/csg/clipping.hpp"

namespace korvo::geometry::csg::census {

namespace {

struct State {
  std::mutex mutex;
  std::vector<CsgOpRecord> records;
  Counts counts;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void record_csg_op(std::uint8_t kind, std::size_t a_triangles, std::size_t b_triangles) {
  const CsgOpRecord record{kind, static_cast<std::uint32_t>(a_triangles), static_cast<std::uint32_t>(b_triangles)};
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Tallied before the cap is tested, so per_kind also counts operations whose record ends up
  // dropped.
  if (kind < s.counts.per_kind.size()) ++s.counts.per_kind[kind];
  if (s.records.size() >= kMaxRecords) {
    ++s.counts.dropped;
    return;
  }
  try {
    s.records.push_back(record);
  } catch (...) {
    // The census is diagnostic only; a record that cannot be kept is counted as dropped.
    ++s.counts.dropped;
  }
}

Counts counts() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.counts;
}

std::vector<CsgOpRecord> take_records() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.counts = Counts{};
  return std::exchange(s.records, {});
}

}  // namespace korvo::geometry::csg::census
