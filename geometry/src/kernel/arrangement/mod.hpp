// The exact arrangement of triangle soups: every candidate triangle pair intersected exactly, the
// segments made non-crossing, and every cut triangle retriangulated over one interner so that the
// pieces of all operands share their vertices exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kernel/arrangement/mixed.hpp"
#include "kernel/interner.hpp"
#include "kernel/near_band.hpp"
#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::arrangement {

// What an arrangement's pair loop found, for reports.
struct Stats {
  std::uint64_t candidate_pairs = 0;  // pairs tested
  std::uint64_t segments = 0;         // segment results
  std::uint64_t points = 0;           // single-point results
  std::uint64_t coplanar_pairs = 0;   // coplanar results
  std::uint64_t banded_pairs = 0;     // coplanar only within the band
};

// Every coordinate within 2^128 in magnitude (NaN fails).
[[nodiscard]] bool admissible(std::span<const Triangle3> soup) noexcept;

struct ManyArrangement {
  interner::Interner interner;
  // Per operand, the vertex-id triangles covering its surface.
  std::vector<std::vector<VidTri>> tris;
  // Constraint pieces the retriangulations failed to make edges; 1 for refused input. A budget
  // trip does not show here: callers test budget::tripped.
  std::uint64_t failures = 0;
  Stats stats;
};

[[nodiscard]] ManyArrangement arrange_many(std::span<const Soup> operands);

struct RetriangulatedOperand {
  std::vector<VidTri> tris;
  std::vector<std::uint8_t> flags;  // the source triangle's flag, per piece
  std::vector<std::uint32_t> tags;  // the source triangle's tag, per piece, when tags were given
};

// Retriangulates one operand triangle by triangle, stopping when the budget trips. Triangles
// without constraints or extra points are interned whole; a degenerate one is kept unsplit.
[[nodiscard]] RetriangulatedOperand retriangulate_each(
    std::span<const Triangle3> soup, std::span<const std::vector<retriangulate::Constraint>> constraints,
    std::span<const std::vector<ImplicitPoint>> extra, std::span<const std::uint8_t> flags,
    interner::Interner& in, std::uint64_t& failures, std::optional<std::span<const std::uint32_t>> tags);

// An upper bound on the points retriangulate_each interns for a soup of n triangles: every
// triangle's corners, its constraints' ends and its extra points (for Interner::reserve_more).
[[nodiscard]] std::size_t intern_bound(std::size_t n, std::span<const std::vector<retriangulate::Constraint>> constraints,
                                       std::span<const std::vector<ImplicitPoint>> extra) noexcept;

// The pair loop's filing of one intersection result (shared by the drivers).
struct WorkLists {
  std::vector<std::vector<RawSeg>> cut;
  std::vector<std::vector<coplanar::SupportedClip>> clips;
  std::vector<std::vector<ImplicitPoint>> extra;
  explicit WorkLists(std::size_t n) : cut(n), clips(n), extra(n) {}
};
// Intersects a[i] with b[j] under the band and files the result on both; charges one incidence unit
// for the pair and one per filing.
void file_pair(const Triangle3& ta, const Triangle3& tb, WorkLists& la, std::size_t i, WorkLists& lb, std::size_t j,
               const near_band::NearBand& band, Stats& stats);

}  // namespace korvo::geometry::kernel::arrangement
