// Subtracting one prism (already extended through the host) from a host triangle soup: the host
// triangles and pieces outside the prism, followed by the new walls and caps of the hole.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "router/voids/prism_cut/extension.hpp"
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

// `view`, when given, must be the view of exactly `host` (its triangles and boxes): the cut then
// uses it instead of building its own.
[[nodiscard]] std::expected<std::vector<ptri::PTri>, CutFailure> cut_prism(std::span<const ptri::PTri> host,
                                                                           const frame::PrismFrame& f,
                                                                           CutStats* stats = nullptr,
                                                                           const extension::HostView* view = nullptr);

// A cut of one part of a host: the triangles it replaces (by position in the part, ascending, each
// with the end of its kept pieces in `pieces`; a triangle removed whole has none), the removed
// pieces, and the new walls and caps. Every triangle of the part not listed stays as it is.
struct LocalCut {
  struct Replaced {
    std::uint32_t at = 0;
    std::uint32_t pieces_end = 0;
  };
  std::vector<Replaced> replaced;
  std::vector<ptri::PTri> pieces;
  std::vector<ptri::PTri> removed;
  std::vector<ptri::PTri> caps;
};

// What the partition check needs of the whole host: the union of its triangles' boxes, and its
// signed volume about that box's centre.
struct HostMeasure {
  Vector3 lo{};
  Vector3 hi{};
  double volume = 0.0;
};

// cut_prism on a host too large to copy for every prism: `part` lists, in host order, every host
// triangle that the prism can reach (at least those whose boxes come near the prism's box; others
// may be listed), `host` is the whole host. The kept pieces, removed pieces and caps are those
// that cut_prism would give for the whole host; the partition check sums only the replaced
// triangles and their pieces (the unchanged rest cancels), with the host's box and volume.
[[nodiscard]] std::expected<LocalCut, CutFailure> cut_prism_part(std::span<const ptri::PTri* const> part,
                                                                 const frame::PrismFrame& f,
                                                                 const extension::HostView& host,
                                                                 const HostMeasure& measure,
                                                                 CutStats* stats = nullptr);

}  // namespace korvo::geometry::router::voids::prism_cut::cut
