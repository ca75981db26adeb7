// Subtracting one prism (already extended through the host) from a host triangle soup: the host
// triangles and pieces outside the prism, followed by the new walls and caps of the hole.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "router/voids/prism_cut/frame.hpp"
#include "router/voids/prism_cut/ptri.hpp"

namespace korvo::geometry::router::voids::prism_cut::cut {

// Why a cut was refused. No caller acts on the difference; it helps when reading a failure.
enum class CutFailure : std::uint8_t {
  NothingCut = 4,      // empty host, nothing touched, or no measurable removed region
  Unbuildable = 7,     // too many faces, a side edge too short, a triangulation that failed
  Inconsistent = 8,    // kept and removed pieces do not partition the host's volume
};

// Counts of one cut, for benchmarks and diagnostics.
struct CutStats {
  std::size_t examined = 0;  // host triangles that passed the depth and box prefilters
  std::size_t retriangulated = 0;
  std::size_t removed_whole = 0;
};

[[nodiscard]] std::expected<std::vector<ptri::PTri>, CutFailure> cut_prism(std::span<const ptri::PTri> host,
                                                                           const frame::PrismFrame& f,
                                                                           CutStats* stats = nullptr);

}  // namespace korvo::geometry::router::voids::prism_cut::cut
