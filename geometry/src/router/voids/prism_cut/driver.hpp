// The prism strategy of the opening ladder: every opening of a host that is a straight prism cut
// out of the host in one pass, the rest handed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvo/geometry/mesh.hpp"
#include "router/voids/cutter.hpp"
#include "router/voids/prism_cut/frame.hpp"

namespace korvo::geometry::router::voids::prism_cut {

// Off only when KORVO_PRISM_CUT is exactly "0"; read once per process.
[[nodiscard]] bool enabled();

namespace driver {

// The cut host and the openings (indices into the given list, ascending) left to later strategies.
struct PrismCutResult {
  Mesh mesh;
  std::vector<std::size_t> leftover;
};

// Figures of one run, for benchmarks.
struct RunStats {
  std::size_t candidates = 0;  // openings recognised as prisms, before merging
  std::size_t merged = 0;      // candidates after merging
  std::size_t blocked = 0;
  std::size_t cut = 0;         // prisms cut
  std::size_t cut_triangles = 0;  // triangles after the last cut, before the finishing
};

// One candidate prism and the openings (indices) it stands for.
struct Cand {
  frame::PrismFrame frame;
  std::vector<std::size_t> members;
};

// Merges coaxial candidates stacked end to end: always the first mergeable pair (i < j, in list
// order) of the current list, the later one folded into the earlier one, until none is left.
void merge_candidates(std::vector<Cand>& cands);

// One flag per candidate: its box comes within 0.001 of another candidate's or of a blocker's.
[[nodiscard]] std::vector<char> blocked_flags(const std::vector<Cand>& cands, const std::vector<frame::Obb>& blockers);

// Declined (absent) or the cut host. `quality_level` is the tessellation quality (0 to 4).
[[nodiscard]] std::optional<PrismCutResult> run(const Mesh& host, std::span<const CutterKind> openings,
                                                std::uint8_t quality_level, RunStats* stats = nullptr);

}  // namespace driver

}  // namespace korvo::geometry::router::voids::prism_cut
