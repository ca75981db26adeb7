// Touching axis boxes that share their extent on two axes joined into one, so that fewer boxes
// reach the cutters.
#include "router/voids/synthesis/merge.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

namespace korvo::geometry::router::voids::synthesis {

namespace {

bool depths_match(const OpeningBounds& a, const OpeningBounds& b) {
  if (a.depth.has_value() != b.depth.has_value()) return false;
  if (!a.depth) return true;
  const Vec3d& x = *a.depth;
  const Vec3d& y = *b.depth;
  return std::fabs(x[0] * y[0] + x[1] * y[1] + x[2] * y[2]) > 0.99;
}

}  // namespace

bool mergeable(const OpeningBounds& a, const OpeningBounds& b) {
  if (!depths_match(a, b)) return false;
  int shared = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (a.min[i] == b.min[i] && a.max[i] == b.max[i]) ++shared;
    if (!(a.min[i] <= b.max[i] && a.max[i] >= b.min[i])) return false;
  }
  return shared >= 2;
}

namespace {

// The boxes that can merge with a box share its exact extent on two axes: each box is filed under
// the three pairs of axes with those extents, and only the boxes filed with it are compared.
struct Key {
  std::uint8_t skip = 0;  // the axis left out
  std::array<std::uint64_t, 4> bits{};
  friend auto operator<=>(const Key&, const Key&) = default;
};

std::uint64_t bits_of(double v) {
  if (v == 0.0) v = 0.0;  // -0 equals +0
  std::uint64_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

Key key_of(const OpeningBounds& b, std::uint8_t skip) {
  Key k;
  k.skip = skip;
  std::size_t n = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i == skip) continue;
    k.bits[n++] = bits_of(b.min[i]);
    k.bits[n++] = bits_of(b.max[i]);
  }
  return k;
}

}  // namespace

std::vector<CutterKind> merge_rectangular_openings(const std::vector<CutterKind>& cutters) {
  std::vector<CutterKind> boxes, others;
  for (const CutterKind& c : cutters) (c.kind() == CutterKind::Kind::AxisBox ? boxes : others).push_back(c);
  if (boxes.size() >= 2) {
    // The list's order is the boxes' index order; a merged box leaves the list, so the passes walk
    // the live boxes by index. Within a group (same extents on two axes) the boxes are intervals
    // on the third axis, kept sorted by their lower end: only those that can reach a box's
    // interval are compared with it.
    const std::size_t n = boxes.size();
    std::vector<bool> live(n, true);
    std::vector<bool> grew(n, false);
    const auto bounds = [&](std::size_t i) -> OpeningBounds& { return std::get<AxisBox>(boxes[i].value).bounds; };
    struct Group {
      std::set<std::pair<double, std::size_t>> by_min;
      double longest = 0.0;
    };
    std::map<Key, Group> groups;
    // A box with a NaN corner merges with nothing (its comparisons fail) and is never filed.
    const auto has_nan = [&](std::size_t i) {
      const OpeningBounds& b = bounds(i);
      for (std::size_t k = 0; k < 3; ++k)
        if (std::isnan(b.min[k]) || std::isnan(b.max[k])) return true;
      return false;
    };
    const auto file = [&](std::size_t i) {
      if (has_nan(i)) return;
      const OpeningBounds& b = bounds(i);
      for (std::uint8_t s = 0; s < 3; ++s) {
        Group& g = groups[key_of(b, s)];
        g.by_min.insert({b.min[s], i});
        const double len = b.max[s] - b.min[s];
        if (len > g.longest) g.longest = len;
      }
    };
    const auto unfile = [&](std::size_t i) {
      if (has_nan(i)) return;
      const OpeningBounds& b = bounds(i);
      for (std::uint8_t s = 0; s < 3; ++s) {
        auto it = groups.find(key_of(b, s));
        if (it == groups.end()) continue;
        it->second.by_min.erase({b.min[s], i});
        if (it->second.by_min.empty()) groups.erase(it);
      }
    };
    // The first box at index `from` or later that merges with box i.
    const auto next_partner = [&](std::size_t i, std::size_t from) {
      std::size_t found = n;
      const OpeningBounds& a = bounds(i);
      for (std::uint8_t s = 0; s < 3; ++s) {
        auto it = groups.find(key_of(a, s));
        if (it == groups.end()) continue;
        const Group& g = it->second;
        if (!std::isfinite(a.min[s]) || !std::isfinite(g.longest)) {
          // Infinite extents defeat the window below: compare with the whole group.
          for (const auto& [lo, j] : g.by_min)
            if (j >= from && j < found && mergeable(a, bounds(j))) found = j;
          continue;
        }
        for (auto j = g.by_min.lower_bound({a.min[s] - g.longest, 0}); j != g.by_min.end() && j->first <= a.max[s]; ++j)
          if (j->second >= from && j->second < found && mergeable(a, bounds(j->second))) found = j->second;
      }
      return found;
    };
    for (std::size_t i = 0; i < n; ++i) file(i);
    bool merged = true;
    while (merged) {
      merged = false;
      for (std::size_t i = 0; i < n; ++i) {
        if (!live[i] || has_nan(i)) continue;
        // After a merge the scan goes on behind the merged box, as a pass over the list would.
        for (std::size_t from = i + 1;;) {
          const std::size_t found = next_partner(i, from);
          if (found == n) break;
          unfile(i);
          unfile(found);
          OpeningBounds& a = bounds(i);
          const OpeningBounds& b = bounds(found);
          for (std::size_t k = 0; k < 3; ++k) {
            a.min[k] = std::min(a.min[k], b.min[k]);
            a.max[k] = std::max(a.max[k], b.max[k]);
          }
          // The ids are put in order once at the end: sorting the growing list at every merge made
          // a long row of touching boxes quadratic in its length.
          auto& ids = boxes[i].openings;
          ids.insert(ids.end(), boxes[found].openings.begin(), boxes[found].openings.end());
          live[found] = false;
          grew[i] = true;
          file(i);
          merged = true;
          from = found + 1;
        }
      }
    }
    std::vector<CutterKind> kept;
    for (std::size_t i = 0; i < n; ++i) {
      if (!live[i]) continue;
      if (grew[i]) {
        auto& ids = boxes[i].openings;
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      }
      kept.push_back(std::move(boxes[i]));
    }
    boxes = std::move(kept);
  }
  for (CutterKind& c : others) boxes.push_back(std::move(c));
  return boxes;
}

}  // namespace korvo::geometry::router::voids::synthesis
