/*
 * Adds events to process-wide atomics, or holds them back per thread while a transaction is open.
 * Committing finished effects replays them through record, so they land in the enclosing
 * transaction's buffer if one is still open.
 */
#include "korvo/geometry/telemetry_transaction.hpp"

namespace korvo::geometry {

namespace bool2d_path {
std::atomic<std::uint64_t> FIRES{0};
std::atomic<std::uint64_t> FOOTPRINTS{0};
}  // namespace bool2d_path

namespace param_stats {
std::atomic<std::uint64_t> PARAM_FIRES{0};
}  // namespace param_stats

namespace telemetry_transaction {
namespace {

// Innermost buffer last, so transactions must end in reverse order, on the thread that opened
// them.
thread_local std::vector<std::vector<Event>> PENDING;

}  // namespace

void record(const Event& e) {
  if (!PENDING.empty()) {
    PENDING.back().push_back(e);
    return;
  }
  switch (e.kind) {
    case Event::Kind::Bool2dPathFired:
      bool2d_path::FIRES.fetch_add(1, std::memory_order_relaxed);
      bool2d_path::FOOTPRINTS.fetch_add(e.footprints, std::memory_order_relaxed);
      break;
    case Event::Kind::ParamRectFired:
      param_stats::PARAM_FIRES.fetch_add(1, std::memory_order_relaxed);
      break;
  }
}

void EffectSet::commit() && {
  for (const auto& e : events_) record(e);
  events_.clear();
}

Transaction::Transaction() { PENDING.emplace_back(); }

Transaction::~Transaction() {
  // Drops unfinished events; after finish the buffer is already popped, and a second pop would hit
  // an outer one.
  if (open_) PENDING.pop_back();
}

EffectSet Transaction::finish() && {
  open_ = false;
  EffectSet effects(std::move(PENDING.back()));
  PENDING.pop_back();
  return effects;
}

}  // namespace telemetry_transaction
}  // namespace korvo::geometry
