// Shared pieces of the retriangulation's modules.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include "kernel/retriangulate/retriangulate.hpp"
#include "kernel/fminmax.hpp"

namespace korvo::geometry::kernel::retriangulate::detail {

struct Box2 {
  double min[2];
  double max[2];
};

// min and max that ignore a NaN next to a number.
[[nodiscard]] inline Box2 box_of(std::initializer_list<std::array<double, 2>> pts) {
  Box2 b{{NAN, NAN}, {NAN, NAN}};
  for (const auto& p : pts) {
    for (int k = 0; k < 2; ++k) {
      b.min[k] = fmin_inline(b.min[k], p[k]);
      b.max[k] = fmax_inline(b.max[k], p[k]);
    }
  }
  return b;
}

// The distinct vertex ids of the triangles, ascending.
[[nodiscard]] inline std::vector<std::uint32_t> vertex_ids(const std::vector<VidTri>& tris) {
  std::vector<std::uint32_t> ids;
  ids.reserve(tris.size() * 3);
  for (const VidTri& t : tris) ids.insert(ids.end(), t.begin(), t.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The directed edges of the mesh triangles `ids`, ascending and without repeats. Callers pass a
// cavity or a channel, a handful of triangles, so a sorted vector serves as the ordered set.
// An edge (x, y) as one word ordered as the pair is: sorting words is a single comparison each.
[[nodiscard]] constexpr std::uint64_t edge_word(std::uint32_t x, std::uint32_t y) noexcept {
  return std::uint64_t{x} << 32 | y;
}
// The words land in `words` (cleared first), so that callers can lend a reusable list.
inline void directed_edges(const Mesh2d& mesh, const std::vector<std::size_t>& ids, std::vector<std::uint64_t>& words) {
  words.clear();
  words.reserve(ids.size() * 3);
  for (const std::size_t m : ids) {
    const VidTri& t = mesh.tris[m];
    for (int e = 0; e < 3; ++e) words.push_back(edge_word(t[e], t[(e + 1) % 3]));
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
}
[[nodiscard]] constexpr std::uint64_t reverse_word(std::uint64_t w) noexcept { return w << 32 | w >> 32; }
[[nodiscard]] constexpr std::uint32_t word_from(std::uint64_t w) noexcept { return static_cast<std::uint32_t>(w >> 32); }
[[nodiscard]] constexpr std::uint32_t word_to(std::uint64_t w) noexcept { return static_cast<std::uint32_t>(w); }

// Stable sort of vertex ids by the exact lexicographic order.
inline void sort_lex(std::vector<std::uint32_t>& ids, const interner::Interner& in) {
  std::stable_sort(ids.begin(), ids.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return cmp_lex_v(in, a, b) == Sign::Negative; });
}

// The vertices of the triangulation strictly inside the segment u-v, in ascending id order, with
// the box prefilter once the triangulation has 33 or more vertices. With `budgeted`, a trip before
// any id answers false. The ids land in `out` (cleared first).
[[nodiscard]] bool on_segment(Mesh2d& mesh, const interner::Interner& in, std::uint32_t u, std::uint32_t v,
                              bool budgeted, std::vector<std::uint32_t>& out);

}  // namespace korvo::geometry::kernel::retriangulate::detail
