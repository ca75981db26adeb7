// Solid unwrapping: the extruded solid behind mapped items (and, for some callers, boolean first
// operands), with the mapped transforms carried along, bounded and cycle-guarded. Only a stop of
// the execution is reported; every other failure means nothing was found.
#pragma once

#include <expected>
#include <optional>
#include <utility>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/resource.hpp"

namespace korvo::geometry::representation {

struct UnwrappedSolid {
  core::DecodedEntity solid;               // an IFCEXTRUDEDAREASOLID
  std::optional<Matrix4> transform;        // the accumulator when the solid was found
};

// Follows item -> mapped items (-> boolean first operands) to an extruded solid, at most 32
// entities. The accumulator is multiplied on the right by each mapped item's local transform.
[[nodiscard]] std::expected<std::optional<UnwrappedSolid>, Error> unwrap_solid(const core::DecodedEntity& item,
                                                                             std::optional<Matrix4>& accumulator,
                                                                             bool follow_booleans, bool single_item,
                                                                             core::EntityDecoder& decoder);

// (extrusion direction as stored, optional transform)
using ProbeResult = std::optional<std::pair<Vector3, std::optional<Matrix4>>>;

// Runs a probe between stop checks: a stop is returned as the error, any other error is no result.
template <class F>
[[nodiscard]] std::expected<ProbeResult, Error> checked_probe(F&& probe) {
  if (auto s = resource::check_current()) return std::unexpected(Error(std::move(*s)));
  std::expected<ProbeResult, Error> r = resource::observe<ProbeResult>(std::forward<F>(probe)());
  if (!r) {
    if (r.error().is_stop()) return r;
    r = ProbeResult{};
  }
  if (auto s = resource::check_current()) return std::unexpected(Error(std::move(*s)));
  return r;
}

// The direction of an IFCEXTRUDEDAREASOLID with its Position frame when that is an
// IFCAXIS2PLACEMENT3D that reads.
[[nodiscard]] std::expected<ProbeResult, Error> solid_direction_probe(const core::DecodedEntity& solid,
                                                                      core::EntityDecoder& decoder);
// The same through wrappers: the unwrap transform T and the solid's position P combine to T·P.
[[nodiscard]] std::expected<ProbeResult, Error> extrusion_direction_probe(const core::DecodedEntity& item,
                                                                          core::EntityDecoder& decoder);

}  // namespace korvo::geometry::representation
