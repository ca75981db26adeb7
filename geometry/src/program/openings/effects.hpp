// The effects a cut records on its way, published to the router only once the cut is accepted.
#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include "korvo/geometry/diagnostics.hpp"
#include "korvo/geometry/router/diagnostics.hpp"

namespace korvo::geometry {
class GeometryRouter;
}

namespace korvo::geometry::program::openings {

struct RectFastCounters {
  router::diagnostics::RectFastStats counts{};
};
struct Failures {
  std::vector<diagnostics::BoolFailure> list;
};
struct ConsumedHost {};
struct HostCut {
  std::uint64_t triangles_before = 0;
  std::uint64_t triangles_after = 0;
  std::uint64_t axis_boxes = 0;
  std::array<float, 6> bounds{};
};
// What became of each opening a rung handled.
struct Outcomes {
  std::vector<router::diagnostics::OpeningOutcome> list;
};

struct Effect {
  std::uint32_t host = 0;
  std::variant<RectFastCounters, Failures, ConsumedHost, HostCut, Outcomes> payload;
  [[nodiscard]] std::uint32_t kind() const noexcept { return static_cast<std::uint32_t>(payload.index()); }
};

class EffectSet {
 public:
  void push(Effect effect) { effects_.push_back(std::move(effect)); }
  // Moves all of `other`'s effects behind these.
  void append(EffectSet other);
  // Publishes every effect in order into the router's diagnostics.
  void publish(GeometryRouter& router) &&;
  void truncate(std::size_t length);
  [[nodiscard]] EffectSet split_off(std::size_t index);
  // Only the failures effects, in order.
  [[nodiscard]] EffectSet failures_only() &&;

  [[nodiscard]] std::size_t size() const noexcept { return effects_.size(); }
  [[nodiscard]] bool empty() const noexcept { return effects_.empty(); }
  [[nodiscard]] const std::vector<Effect>& effects() const noexcept { return effects_; }

 private:
  std::vector<Effect> effects_;
};

}  // namespace korvo::geometry::program::openings
