/*
 * Turns pairwise contact into groups and tries one exact union per group. Boxes widened by the gap
 * go into a hierarchy that proposes pairs, a plane test confirms them, and union-find joins the
 * confirmed ones. Originals then sit in optional slots, which change only once a union has passed
 * its checks, so a failed trial leaves its members as separate cutters. The surviving slots are
 * read out in index order at the end.
 */
#include "kernel/abutting/merge.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <optional>

#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "korvo/geometry/union_find.hpp"
#include "kernel/abutting/weld.hpp"
#include "kernel/arrangement/boolean.hpp"
#include "kernel/broadphase/bvh.hpp"
#include "kernel/signed_volume.hpp"

namespace korvo::geometry::kernel::abutting {

namespace {
double volume6_about(std::span<const Triangle3> soup, const Point3& o) noexcept {
  return signed_volume6_about(soup, o);
}
}  // namespace

std::vector<Soup> merge_abutting_components(std::vector<Soup> cutters) {
  const std::size_t n = cutters.size();
  if (n < 2) return cutters;
  std::vector<broadphase::Box> boxes;
  boxes.reserve(n);
  for (const Soup& c : cutters) {
    broadphase::Box b = arrangement::classify::plain_box(c);
    boxes.push_back(b);
  }
  // Pairs whose boxes touch within the gap, through a hierarchy over the boxes widened by it.
  std::vector<broadphase::Box> widened = boxes;
  for (broadphase::Box& b : widened) {
    for (int k = 0; k < 3; ++k) {
      b.min[k] -= weld::kAbutGap;
      b.max[k] += weld::kAbutGap;
    }
  }
  const broadphase::Bvh tree = broadphase::Bvh::from_aabbs(widened);
  UnionFind groups(static_cast<std::uint32_t>(n));
  bool any = false;
  std::vector<std::uint32_t> near;
  for (std::uint32_t k = 0; k < n; ++k) {
    if (tree.empty()) break;
    near.clear();
    tree.descend(tree.root(), boxes[k], near);
    // Sorting makes the pairs come up in index order, whatever order the hierarchy reports them
    // in.
    std::sort(near.begin(), near.end());
    for (const std::uint32_t j : near) {
      if (j <= k) continue;
      bool touch = true;
      for (int a = 0; a < 3; ++a) {
        touch = touch && boxes[k].min[a] - weld::kAbutGap <= boxes[j].max[a] &&
                boxes[j].min[a] - weld::kAbutGap <= boxes[k].max[a];
      }
      // Grouping is transitive: if 0 faces 1 and 1 faces 2, all three share a group even when 0
      // and 2 never touch.
      if (touch && weld::face_each_other(cutters[k], cutters[j])) {
        groups.unite(k, j);
        any = true;
      }
    }
  }
  // This return must come before the cutters are moved into the slots.
  if (!any) return cutters;
  // Filled in ascending order, so the front of each group is its lowest member, which the
  // replacement below relies on.
  std::vector<std::vector<std::uint32_t>> members(n);
  for (std::uint32_t i = 0; i < n; ++i) members[groups.find(i)].push_back(i);

  std::vector<std::optional<Soup>> slots(n);
  for (std::size_t i = 0; i < n; ++i) slots[i] = std::move(cutters[i]);
  const budget::CounterSnapshot saved = budget::snapshot_counters();
  bool out_of_budget = false;
  for (const auto& group : members) {
    if (group.size() < 2 || out_of_budget) continue;
    bool present = true;
    for (const std::uint32_t m : group) present = present && slots[m].has_value();
    assert(present && "a component is in one group");
    if (!present) continue;
    std::vector<weld::Component> comps;
    comps.reserve(group.size());
    for (const std::uint32_t m : group) comps.emplace_back(*slots[m]);
    if (!weld::weld_facing_planes(comps)) continue;
    std::vector<Soup> welded;
    welded.reserve(comps.size());
    for (weld::Component& c : comps) welded.push_back(c.take());
    const arrangement::boolean::Conformity u = arrangement::boolean::union_all(welded);
    // A union made after the budget ran out is not used, and the flag skips the groups that
    // follow.
    if (budget::tripped()) {
      out_of_budget = true;
      continue;
    }
    if (!u.conforming || !exact_topology::strict_closed(u.soup)) continue;
    // Both volumes are taken about one point near the solid, which keeps the products small and
    // their rounding comparable. The factor of six cancels in the relative test.
    const Point3 o = aabb_centre(u.soup).value_or(Point3{0, 0, 0});
    const double vu = volume6_about(u.soup, o);
    double vm = 0.0;
    for (const Soup& w : welded) vm += volume6_about(w, o);
    // Catches members that overlap as well as faulty unions: two unit cubes sharing a tenth of
    // their volume give 11.4 against 12 and stay separate.
    if (std::fabs(vu - vm) > 1e-9 * std::fabs(vm)) continue;  // a NaN counts as a match
    slots[group[0]] = u.soup;
    for (std::size_t i = 1; i < group.size(); ++i) slots[group[i]].reset();
  }
  budget::restore_counters(saved);
  std::vector<Soup> out;
  for (auto& s : slots) {
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace korvo::geometry::kernel::abutting
