// The cut of one host part: the ladder of strategies from the cheapest to the exact one, the
// effects they record, and the outcome the void program publishes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "korvo/geometry/csg/clipping.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/telemetry_transaction.hpp"
#include "korvo/geometry/tessellation.hpp"
#include "program/openings/context.hpp"
#include "program/openings/effects.hpp"

namespace korvo::geometry {
class GeometryRouter;
}

namespace korvo::geometry::program::openings {

using HostBounds = std::array<float, 6>;  // min x, y, z, max x, y, z in model coordinates

// What a strategy rung answers when it cuts: the mesh, and the openings it left to the rest of the
// ladder (none when it took them all).
struct StrategyCut {
  Mesh mesh;
  std::optional<VoidContext> remaining;
};

class Execution {
 public:
  explicit Execution(TessellationQuality quality = TessellationQuality{}) noexcept : quality_(quality) {}

  [[nodiscard]] TessellationQuality quality() const noexcept { return quality_; }
  [[nodiscard]] EffectSet& effects() noexcept { return effects_; }
  [[nodiscard]] EffectSet take_effects() noexcept { return std::exchange(effects_, {}); }

  // The ladder: parametric rectangle, 2D profile path, prism cut, then the cut in a wall-local
  // frame, which always answers.
  [[nodiscard]] Mesh apply_void_context(Mesh host, const VoidContext& context, std::uint32_t host_id);

  void record_host_cut_effect(std::uint32_t host_id, std::uint64_t triangles_before, std::uint64_t triangles_after,
                              std::uint64_t axis_boxes, const HostBounds& bounds);
  void record_void_consumed_host(std::uint32_t host_id);
  void record_failures(std::uint32_t host_id, std::vector<diagnostics::BoolFailure> failures);
  // One outcome per opening: `kind` for every id in `openings`.
  void record_outcomes(std::uint32_t host_id, const std::vector<std::uint32_t>& openings,
                       router::diagnostics::OpeningOutcomeKind kind, std::string_view rung, std::string_view reason = {});
  // Appends all of `other`'s effects, in order.
  void accept(Execution other);

  // The prismatic opening cut (third rung): declined, or the cut host with the openings it left.
  // Effects of its own go to this execution.
  [[nodiscard]] std::optional<StrategyCut> try_prism_cut(const Mesh& host, const VoidContext& context,
                                                         std::uint32_t host_id);

  // The last rung: the cut in a wall-local frame with the box fast path and the exact tail.
  [[nodiscard]] Mesh cut_in_frame(Mesh host, const VoidContext& context, std::uint32_t host_id,
                                  const HostBounds& bounds, bool frame_stage);

 private:
  EffectSet effects_;
  TessellationQuality quality_;
};

// The host's per-axis extremes (NaN ignored) plus its origin, as 32-bit floats; (0, 0, 0) to
// (0, 0, 0) plus the origin for a host without positions.
[[nodiscard]] HostBounds host_bounds(const Mesh& host);

// Takes the clipping processor's failures into the execution as one failures effect when it is
// released (nothing for an empty list).
class FailureCapture {
 public:
  FailureCapture(Execution& execution, csg::ClippingProcessor& processor, std::uint32_t host_id) noexcept
      : execution_(&execution), processor_(&processor), host_id_(host_id) {}
  FailureCapture(const FailureCapture&) = delete;
  FailureCapture& operator=(const FailureCapture&) = delete;
  FailureCapture(FailureCapture&& o) noexcept
      : execution_(std::exchange(o.execution_, nullptr)), processor_(o.processor_), host_id_(o.host_id_) {}
  ~FailureCapture() { release(); }
  void release();

 private:
  Execution* execution_;
  csg::ClippingProcessor* processor_;
  std::uint32_t host_id_;
};

// The ladder's result as the void program receives it.
struct NumericalOutcome {
  Result<Mesh> result;
  EffectSet effects;
  telemetry_transaction::EffectSet events;

  // Publishes the effects and commits the events, then returns the mesh; with a stop pending only
  // the failures are published and the stop is returned.
  [[nodiscard]] Result<Mesh> publish(GeometryRouter& router) &&;
};

}  // namespace korvo::geometry::program::openings
