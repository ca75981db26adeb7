// Statistics transactions: counter updates made inside an attempt are kept back until the caller
// commits them, so an abandoned attempt leaves no trace in the counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvo::geometry {

namespace bool2d_path {
extern std::atomic<std::uint64_t> FIRES;
extern std::atomic<std::uint64_t> FOOTPRINTS;
}  // namespace bool2d_path

namespace param_stats {
extern std::atomic<std::uint64_t> PARAM_FIRES;
}  // namespace param_stats

namespace telemetry_transaction {

struct Event {
  enum class Kind : std::uint8_t { Bool2dPathFired, ParamRectFired };
  Kind kind = Kind::Bool2dPathFired;
  std::uint64_t footprints = 0;  // Bool2dPathFired only

  [[nodiscard]] static Event bool2d_path_fired(std::uint64_t footprints) { return {Kind::Bool2dPathFired, footprints}; }
  [[nodiscard]] static Event param_rect_fired() { return {Kind::ParamRectFired, 0}; }
  friend bool operator==(const Event&, const Event&) = default;
};

// Adds e to the innermost open transaction of this thread, or applies it to the counters.
void record(const Event& e);

class EffectSet {
 public:
  EffectSet() = default;
  explicit EffectSet(std::vector<Event> events) : events_(std::move(events)) {}
  // Records each event again, in order. Dropping the set instead discards them.
  void commit() &&;
  [[nodiscard]] const std::vector<Event>& events() const noexcept { return events_; }

 private:
  std::vector<Event> events_;
};

// The guard of the innermost open transaction; ending it without `finish` drops its events.
class Transaction {
 public:
  Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  [[nodiscard]] EffectSet finish() &&;

 private:
  bool open_ = true;
};

// Runs work inside a transaction; the result is its value with the events recorded meanwhile.
template <class F>
[[nodiscard]] auto capture(F&& work) {
  Transaction t;
  auto value = std::forward<F>(work)();
  auto effects = std::move(t).finish();
  return std::pair<decltype(value), EffectSet>(std::move(value), std::move(effects));
}

}  // namespace telemetry_transaction
}  // namespace korvo::geometry
