// Edge-connected components of a run and the decision how to project it.
#include <algorithm>
#include <map>
#include <numeric>
#include <utility>

#include "facet_weld/internal.hpp"

namespace korvo::geometry::facet_weld::components {

namespace {

// Disjoint sets by size with path compression; on equal sizes the smaller root wins.
struct Components {
  std::vector<std::size_t> parent;
  std::vector<std::size_t> size;
  std::size_t count;

  explicit Components(std::size_t n) : parent(n), size(n, 1), count(n) {
    std::iota(parent.begin(), parent.end(), std::size_t{0});
  }
  std::size_t find(std::size_t x) {
    std::size_t root = x;
    while (parent[root] != root) root = parent[root];
    while (parent[x] != root) {
      const std::size_t next = parent[x];
      parent[x] = root;
      x = next;
    }
    return root;
  }
  void unite(std::size_t a, std::size_t b) {
    std::size_t ra = find(a), rb = find(b);
    if (ra == rb) return;
    if (size[ra] < size[rb] || (size[ra] == size[rb] && rb < ra)) std::swap(ra, rb);
    parent[rb] = ra;
    size[ra] += size[rb];
    --count;
  }
};

}  // namespace

void for_each(std::span<const std::size_t> run, const V3& reference, WeldState& state) {
  Components comps(run.size());
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> first_use;
  for (std::size_t local = 0; local < run.size(); ++local) {
    const auto& c = state.facets[run[local]].corners;
    for (int e = 0; e < 3; ++e) {
      const std::size_t a = c[e], b = c[(e + 1) % 3];
      const auto key = std::make_pair(std::min(a, b), std::max(a, b));
      auto [it, fresh] = first_use.try_emplace(key, local);
      if (!fresh) comps.unite(it->second, local);
    }
  }
  if (comps.count == 1) {
    fit::project_component(run, reference, state);
    return;
  }

  // Components as ascending facet lists, ordered by their first facet.
  std::map<std::size_t, std::vector<std::size_t>> by_root;
  for (std::size_t local = 0; local < run.size(); ++local) by_root[comps.find(local)].push_back(run[local]);
  std::vector<std::vector<std::size_t>> lists;
  for (auto& [root, list] : by_root) lists.push_back(std::move(list));
  std::sort(lists.begin(), lists.end(), [](const auto& x, const auto& y) { return x.front() < y.front(); });

  bool whole = false;
  for (const auto& l : lists) whole = whole || l.size() < 2;
  if (!whole) {
    if (state.conformity == Conformity::Unknown) {
      state.conformity = eligibility::source_is_conforming(state) ? Conformity::Yes : Conformity::No;
    }
    whole = state.conformity == Conformity::No || eligibility::patch_is_planar(run, state);
  }
  if (!whole) {
    for (const auto& l : lists) whole = whole || !eligibility::patch_is_planar(l, state);
  }
  if (whole) {
    fit::project_component(run, reference, state);
    return;
  }
  // A closed, consistent source whose run is made of separate exactly planar patches: each patch
  // keeps its own plane.
  for (const auto& l : lists) fit::project_component(l, reference, state);
}

}  // namespace korvo::geometry::facet_weld::components
