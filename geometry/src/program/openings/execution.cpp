/*
 * Cuts a host mesh by trying strategies in turn and collects what they record as effects instead
 * of writing to the router. `apply_void_context` runs the ladder and calls itself for openings a
 * strategy left over; `FailureCapture` adds a clipping processor's failures to the same effects.
 * `NumericalOutcome::publish` finally decides, by error or pending stop, which of them reach the
 * router.
 */
#include "program/openings/execution.hpp"

#include <cmath>
#include <limits>

#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/router.hpp"
#include "router/voids/strategy/strategies.hpp"

namespace korvo::geometry::program::openings {

namespace strategy = router::voids::strategy;

HostBounds host_bounds(const Mesh& host) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::array<float, 3> lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
  const std::size_t n = host.vertex_count();
  for (std::size_t v = 0; v < n; ++v)
    for (std::size_t a = 0; a < 3; ++a) {
      const float c = host.positions[3 * v + a];
      if (std::isnan(c)) continue;
      lo[a] = std::min(lo[a], c);
      hi[a] = std::max(hi[a], c);
    }
  HostBounds out{};
  for (std::size_t a = 0; a < 3; ++a) {
    // The minimum is still above the maximum when no number was seen on this axis; 0 replaces the
    // infinities before the origin is added.
    if (lo[a] > hi[a]) lo[a] = hi[a] = 0.0F;
    out[a] = static_cast<float>(static_cast<double>(lo[a]) + host.origin[a]);
    out[3 + a] = static_cast<float>(static_cast<double>(hi[a]) + host.origin[a]);
  }
  return out;
}

void Execution::record_host_cut_effect(std::uint32_t host_id, std::uint64_t triangles_before,
                                       std::uint64_t triangles_after, std::uint64_t axis_boxes,
                                       const HostBounds& bounds) {
  effects_.push({host_id, HostCut{triangles_before, triangles_after, axis_boxes, bounds}});
}

void Execution::record_void_consumed_host(std::uint32_t host_id) { effects_.push({host_id, ConsumedHost{}}); }

void Execution::record_failures(std::uint32_t host_id, std::vector<diagnostics::BoolFailure> failures) {
  // An empty list leaves no effect, so callers such as `FailureCapture` need not check first.
  if (failures.empty()) return;
  effects_.push({host_id, Failures{std::move(failures)}});
}

void Execution::record_outcomes(std::uint32_t host_id, const std::vector<std::uint32_t>& openings,
                                router::diagnostics::OpeningOutcomeKind kind, std::string_view rung,
                                std::string_view reason) {
  if (openings.empty()) return;
  Outcomes o;
  o.list.reserve(openings.size());
  // Each outcome owns its strings, because the views may not outlive the call while the effects
  // do.
  for (std::uint32_t id : openings) o.list.push_back({id, kind, std::string(rung), std::string(reason)});
  effects_.push({host_id, std::move(o)});
}

void Execution::accept(Execution other) { effects_.append(std::move(other.effects_)); }

Mesh Execution::apply_void_context(Mesh host, const VoidContext& context, std::uint32_t host_id) {
  // The order matters: a later strategy is tried only when the earlier ones declined, and all get
  // the host by reference, so a refusal leaves it whole for the next.
  std::optional<StrategyCut> cut = strategy::param_rect::try_cut(*this, host, context, host_id);
  if (!cut) cut = strategy::bool2d::try_cut(*this, host, context, host_id);
  if (!cut) cut = strategy::prism::try_cut(*this, host, context, host_id);
  if (cut) {
    // The cut mesh is separate, so the old host's storage can go before the ladder is entered
    // again.
    host = Mesh{};
    if (!cut->remaining) return std::move(cut->mesh);
    // The remaining openings start again at the first strategy. `cut` lives until the call
    // returns, which keeps the context passed by reference valid.
    return apply_void_context(std::move(cut->mesh), *cut->remaining, host_id);
  }
  // Taken before the origin is cleared below, so the bounds handed on stay in model coordinates.
  const HostBounds bounds = host_bounds(host);
  const Vec3d origin = host.origin;
  const auto at_zero = [](const Vec3d& o) { return o[0] == 0.0 && o[1] == 0.0 && o[2] == 0.0; };
  bool zero = at_zero(origin);
  // One mesh cutter with an origin of its own is enough to need the rebased path, even when the
  // host's origin is zero.
  for (const auto* list : {&context.cutters, &context.merged})
    for (const CutterKind& c : *list)
      if (const Mesh* m = c.mesh(); m != nullptr && !at_zero(m->origin)) zero = false;
  if (zero) return cut_in_frame(std::move(host), context, host_id, bounds, true);
  host.origin = {0.0, 0.0, 0.0};
  // Only the two cutter lists are carried over; `rect` and `bool2d` stay empty, as the strategies
  // above have already declined.
  VoidContext rebased;
  rebased.cutters.reserve(context.cutters.size());
  rebased.merged.reserve(context.merged.size());
  for (const CutterKind& c : context.cutters) rebased.cutters.push_back(c.translated(origin));
  for (const CutterKind& c : context.merged) rebased.merged.push_back(c.translated(origin));
  Mesh result = cut_in_frame(std::move(host), rebased, host_id, bounds, true);
  // Added rather than assigned, so an origin the cut itself gave the result is kept: 2 from the
  // cut and 1000 from the host make 1002.
  for (std::size_t a = 0; a < 3; ++a) result.origin[a] += origin[a];
  return result;
}

void FailureCapture::release() {
  // The pointer is null after a release or a move, so the failures are taken once even though the
  // destructor calls this again. Until then the execution and the processor must both outlive the
  // capture.
  if (execution_ == nullptr) return;
  execution_->record_failures(host_id_, processor_->take_failures());
  execution_ = nullptr;
}

Result<Mesh> NumericalOutcome::publish(GeometryRouter& router) && {
  // A failed cut still publishes all its effects and commits its events; a pending stop is not
  // looked at on this path.
  if (!result) {
    std::move(effects).publish(router);
    std::move(events).commit();
    return std::unexpected(std::move(result.error()));
  }
  // The stop is checked before publishing, because the mesh is then discarded: its cut effects
  // must not be reported, and its events are left uncommitted.
  if (auto stop = resource::check_current()) {
    std::move(std::move(effects).failures_only()).publish(router);
    return std::unexpected(Error(std::move(*stop)));
  }
  std::move(effects).publish(router);
  std::move(events).commit();
  return std::move(*result);
}

}  // namespace korvo::geometry::program::openings
