// Alignment curves and sampled basis curves shared across the placements and items of one decoder:
// each axis or basis curve is parsed (and tabulated, when asked) once per decoder instead of once
// per linear placement. The cache lives on the calling thread and follows the decoder it was last
// used with (its owner id and generation); a different decoder starts it afresh. Stops are never
// kept, every other outcome is kept exactly as a fresh parse gives it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "alignment/alignment.hpp"
#include "alignment_arc_length/arc_length.hpp"

namespace korvo::geometry::alignment_cache {

class ParsedAlignment {
 public:
  explicit ParsedAlignment(std::optional<AlignmentCurve> curve) : curve_(std::move(curve)) {}

  // The parsed curve, or none when the entity carries no alignment.
  [[nodiscard]] const std::optional<AlignmentCurve>& curve() const noexcept { return curve_; }
  // The arc-length table of the curve (built on first use, once even when threads share the
  // alignment; the curve must be present).
  [[nodiscard]] const ArcLengthMap& arc_lengths() const;

 private:
  std::optional<AlignmentCurve> curve_;
  mutable std::once_flag arc_lengths_once_;
  mutable std::shared_ptr<const ArcLengthMap> arc_lengths_;
};

// AlignmentCurve::parse_with_policy of the entity, once per decoder (and once per run where the
// thread has a run's store installed, alignment_store.hpp).
[[nodiscard]] Result<std::shared_ptr<const ParsedAlignment>> parsed(const core::DecodedEntity& axis,
                                                                    core::EntityDecoder& decoder);

// A basis curve sampled once per decoder, with what every placement on it would otherwise redo
// over all of its points: whether they fit single precision, and the running length at the end of
// each segment of at least 1e-12 (ascending, so a distance along the curve is a binary search).
struct SampledCurve {
  std::vector<Point3> points;
  bool admitted = false;
  std::vector<double> ends;          // running length at the end of each kept segment
  std::vector<std::size_t> segment;  // that segment's first point
};

// The curve's points from a fresh profile processor at level 2, depth 0, once per decoder (and once
// per run as above).
[[nodiscard]] Result<std::shared_ptr<const SampledCurve>> sampled(const core::DecodedEntity& curve,
                                                                  core::EntityDecoder& decoder);

}  // namespace korvo::geometry::alignment_cache
