/*
 * Turns arrangements into boolean results and judges whether each can be reported as conforming.
 * For a host and its cutters, run classifies the pieces of a finished arrangement, checks the edge
 * balance of the selection on vertex ids and only then converts it to f64; the difference and
 * two-operand entry points differ in what they refuse before and after that step. Components that
 * overlap are found first by conflict_free_batches, where more than one batch means a conflict.
 * union_all takes its own path: it tests every piece against the other operands itself and settles
 * coincident faces in favour of the lowest operand.
 */
#include "kernel/arrangement/boolean.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <map>
#include <memory>

#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/flat_hash_map.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "kernel/arrangement/mod.hpp"
#include "kernel/arrangement/surface.hpp"
#include "kernel/broadphase/bvh.hpp"
#include "kernel/tritri.hpp"

namespace korvo::geometry::kernel::arrangement::boolean {

namespace {

bool all_strict_closed(std::span<const Triangle3> a, std::span<const Soup> rest) {
  if (!exact_topology::strict_closed(a)) return false;
  for (const Soup& s : rest) {
    if (!exact_topology::strict_closed(s)) return false;
  }
  return true;
}

// Boxes that merely touch count as meeting. The inverted box that plain_box gives for an empty
// soup meets no ordinary box.
bool boxes_meet(const broadphase::Box& a, const broadphase::Box& b) noexcept {
  for (int k = 0; k < 3; ++k) {
    if (a.max[k] < b.min[k] || b.max[k] < a.min[k]) return false;
  }
  return true;
}

using EdgeKey = std::uint64_t;
struct EdgeHash {
  std::uint64_t seed = detail::key_hash_seed();
  [[nodiscard]] std::uint64_t operator()(EdgeKey k) const noexcept { return detail::mix64(k ^ seed); }
};

}  // namespace

// Keeps one signed count per undirected edge, keyed with the smaller id in the high half. Edge 3
// to 7 adds 1 under (3, 7) and edge 7 to 3 takes 1 away under the same key, so a closed selection
// ends at zero everywhere. Edges between equal ids are skipped, since they have no reverse to wait
// for.
bool edges_balance(std::span<const VidTri> tris) {
  detail::FlatHashMap<EdgeKey, std::int64_t, EdgeHash> count;
  for (const VidTri& t : tris) {
    for (int e = 0; e < 3; ++e) {
      const std::uint32_t a = t[e], b = t[(e + 1) % 3];
      if (a == b) continue;
      if (a < b) ++count[(std::uint64_t{a} << 32) | b];
      else --count[(std::uint64_t{b} << 32) | a];
    }
  }
  for (const auto& kv : count) {
    if (kv.second != 0) return false;
  }
  return true;
}

// Goes from cheap to costly: boxes, then candidate triangle pairs, then containment. Mere contact
// between two triangles already counts as a conflict, because any result other than Disjoint does.
bool components_conflict(std::span<const Triangle3> a, std::span<const Triangle3> b) {
  if (a.empty() || b.empty()) return false;
  if (!boxes_meet(classify::plain_box(a), classify::plain_box(b))) return false;
  const near_band::NearBand band = near_band::NearBand::from_operands(a, b);
  bool meet = false;
  broadphase::for_each_candidate(a, b, [&](std::size_t i, std::span<const std::uint32_t> js) {
    for (const std::uint32_t j : js) {
      if (tritri::tri_tri_intersection_scoped(a[i], b[j], band).kind != tritri::TriTriResult::Kind::Disjoint) {
        meet = true;
        // One meeting pair settles the answer, so the enumeration stops here.
        return false;
      }
    }
    return true;
  });
  if (meet) return true;
  // No triangles meet: one holds the other entirely or they are apart.
  const Soup sa(a.begin(), a.end()), sb(b.begin(), b.end());
  {
    // With no triangles meeting, a connected surface lies wholly inside or wholly outside the
    // other, so one corner stands for all of it. Both directions are needed, as either component
    // may be the inner one.
    const Soup one[1] = {sa};
    classify::BComponents in_a(one);
    if (in_a.inside(b[0][0])) return true;
  }
  const Soup one[1] = {sb};
  classify::BComponents in_b(one);
  return in_b.inside(a[0][0]);
}

// Assigns each component to the first batch that holds none of its conflicts. If 1 conflicts with
// 0 and 2 with 1, then 0 opens batch 0, 1 is blocked there and opens batch 1, and 2 is blocked
// only in batch 1, giving {0, 2} and {1}. Empty components conflict with nothing and land in batch
// 0; no components give no batches.
std::vector<std::vector<std::uint32_t>> conflict_free_batches(std::span<const Soup> components) {
  const std::size_t n = components.size();
  std::vector<broadphase::Box> boxes;
  boxes.reserve(n);
  for (const Soup& c : components) boxes.push_back(classify::plain_box(c));
  const broadphase::Bvh tree = broadphase::Bvh::from_aabbs(boxes);
  // Per component, the earlier components it conflicts with.
  std::vector<std::vector<std::uint32_t>> conflicts(n);
  std::vector<std::uint32_t> near;
  for (std::uint32_t k = 0; k < n; ++k) {
    if (components[k].empty() || tree.empty()) continue;
    near.clear();
    tree.descend(tree.root(), boxes[k], near);
    std::sort(near.begin(), near.end());
    for (const std::uint32_t j : near) {
      // The list is ascending, so the rest are k itself and later components; each pair is tested
      // once, from its higher index.
      if (j >= k) break;
      if (components_conflict(components[j], components[k])) conflicts[k].push_back(j);
    }
  }
  std::vector<std::vector<std::uint32_t>> batches;
  std::vector<std::uint32_t> batch_of(n, 0);
  for (std::uint32_t k = 0; k < n; ++k) {
    std::vector<std::uint8_t> blocked(batches.size(), 0);
    for (const std::uint32_t j : conflicts[k]) blocked[batch_of[j]] = 1;
    std::uint32_t b = 0;
    while (b < batches.size() && blocked[b]) ++b;
    if (b == batches.size()) batches.emplace_back();
    batches[b].push_back(k);
    batch_of[k] = b;
  }
  return batches;
}

// The assert vanishes in builds with NDEBUG, so the caller must pass an id below points.size().
Point3 point_via_interner(std::span<const ImplicitPoint> points, std::uint32_t id) {
  assert(id < points.size());
  return point_f64(points[id], std::nullopt);
}

Soup vids_to_tris(Arrangement& arr, std::vector<VidTri> tris) {
  Soup out;
  out.reserve(tris.size());
  for (const VidTri& t : tris) out.push_back({to_f64_pt(arr, t[0]), to_f64_pt(arr, t[1]), to_f64_pt(arr, t[2])});
  return out;
}

namespace {
struct Classified {
  Soup soup;
  bool changed = false;
  bool conforming = false;
};

// Takes the arrangement by value because reading vertices fills its f64 cache. The balance test
// has to come before sel.triangles is moved into the soup, and the budget is read last so that a
// trip during any earlier step also clears the flag.
Classified run(std::span<const Triangle3> host, std::span<const Soup> components, Arrangement arr, classify::Op op) {
  classify::BComponents cutters(components);
  classify::PieceSelection sel = classify::boolean_vids_components(arr, host, cutters, op);
  bool conforming = arr.failures == 0 && sel.unresolved == 0;
  // An unbalanced selection is held against the result only if all operands were closed, since an
  // open operand can leave open edges by itself. The closedness test runs only after an imbalance
  // was found.
  if (conforming && !edges_balance(sel.triangles) && all_strict_closed(host, components)) conforming = false;
  Classified out;
  out.changed = sel.changed;
  out.soup = vids_to_tris(arr, std::move(sel.triangles));
  out.conforming = conforming && !budget::tripped();
  return out;
}
}  // namespace

std::optional<Difference> difference_all(std::span<const Triangle3> host, std::span<const Soup> components) {
  if (components.empty()) return Difference{Soup(host.begin(), host.end()), false};
  // Two conflicting components never share a batch, so a second batch exists exactly when there is
  // a conflict.
  if (conflict_free_batches(components).size() > 1) return std::nullopt;
  Arrangement arr = binary::arrange_components(host, components);
  if (arr.failures != 0) return std::nullopt;
  Classified c = run(host, components, std::move(arr), classify::Op::Difference);
  if (budget::tripped() || !c.conforming) return std::nullopt;
  return Difference{std::move(c.soup), c.changed};
}

Lenient difference_all_lenient_with_conformity(std::span<const Triangle3> host, std::span<const Soup> components) {
  if (components.empty()) return Lenient{Soup(host.begin(), host.end()), false, true};
  // A conflict does not stop the work here; it only clears the conforming flag at the end.
  const bool conflict = conflict_free_batches(components).size() > 1;
  Classified c = run(host, components, binary::arrange_components(host, components), classify::Op::Difference);
  return Lenient{std::move(c.soup), c.changed, c.conforming && !conflict};
}

Conformity boolean_with_conformity(std::span<const Triangle3> a, std::span<const Triangle3> b, classify::Op op) {
  const Soup one[1] = {Soup(b.begin(), b.end())};
  Classified c = run(a, one, binary::arrange(a, b), op);
  return Conformity{std::move(c.soup), c.conforming};
}

// A piece is kept when a point just off its outer side lies in no other operand and no lower
// operand already owns the same face. Choices go into keep first, and the soup is written
// afterwards in operand order, beside the id triangles for the balance test. Zero operands give an
// empty conforming result, and a single one is returned as it is, without an arrangement.
Conformity union_all(std::span<const Soup> operands) {
  if (operands.empty()) return {};
  if (operands.size() == 1) return Conformity{operands[0], true};
  ManyArrangement arr = arrange_many(operands);
  const std::size_t n = operands.size();
  std::vector<double> reach(n);
  std::vector<broadphase::Box> boxes(n);
  for (std::size_t k = 0; k < n; ++k) {
    reach[k] = classify::ray_length(operands[k]);
    boxes[k] = classify::plain_box(operands[k]);
  }
  const broadphase::Bvh operand_tree = broadphase::Bvh::from_aabbs(boxes);
  std::vector<std::unique_ptr<broadphase::Bvh>> trees(n);
  // Built on first use, so operands that no test point comes near cost no tree.
  const auto tree = [&](std::size_t j) -> const broadphase::Bvh& {
    if (!trees[j]) trees[j] = std::make_unique<broadphase::Bvh>(broadphase::Bvh::build(operands[j]));
    return *trees[j];
  };
  const std::vector<ImplicitPoint>& points = arr.interner.points();
  const auto& lambdas = arr.interner.lambdas();
  const auto& intervals = arr.interner.intervals();
  std::vector<std::optional<Point3>> cache(points.size());
  const auto pt = [&](std::uint32_t v) {
    if (!cache[v]) cache[v] = point_f64(points[v], lambdas[v]);
    return *cache[v];
  };
  using Key = std::array<std::uint32_t, 3>;
  struct KeyHash {
    std::uint64_t seed = detail::key_hash_seed();
    [[nodiscard]] std::uint64_t operator()(const Key& k) const noexcept {
      return detail::mix64(detail::mix64((std::uint64_t{k[0]} << 32 | k[1]) ^ seed) ^ k[2]);
    }
  };
  detail::FlatHashMap<Key, std::uint32_t, KeyHash> faces;
  std::uint64_t unresolved = 0;
  std::vector<std::uint32_t> near, scratch, tris;
  std::vector<std::vector<std::uint8_t>> keep(n);
  for (std::size_t k = 0; k < n; ++k) {
    keep[k].assign(arr.tris[k].size(), 0);
    for (std::size_t t = 0; t < arr.tris[k].size(); ++t) {
      const VidTri& v = arr.tris[k][t];
      const Point3 pa = pt(v[0]), pb = pt(v[1]), pc = pt(v[2]);
      Point3 c, q;
      for (int i = 0; i < 3; ++i) c[i] = ((pa[i] + pb[i]) + pc[i]) / 3.0;
      const Point3 nrm = surface::tri_normal({pa, pb, pc});
      const double nn = surface::dot3(nrm, nrm);
      q = c;
      if (nn != 0.0) {
        // Moves the centroid outwards by reach times 2^-20 whatever the triangle's size: with
        // reach 21 that is about 0.00002. Of two coincident faces that look opposite ways, each
        // then has its point inside the other operand and both go; two that look the same way both
        // survive and are sorted out below. A zero normal leaves q at the centroid.
        const double s = reach[k] * 0x1p-20 / std::sqrt(nn);
        for (int i = 0; i < 3; ++i) q[i] = c[i] + s * nrm[i];
      }
      // Operands whose box the longest ray from q can reach, ascending.
      near.clear();
      if (!operand_tree.empty()) {
        double longest = 0.0;
        // The longest reach of all operands is used so that this one query serves every operand
        // tested below.
        for (std::size_t j = 0; j < n; ++j) longest = std::max(longest, reach[j]);
        const Point3& d = ray_parity::kDirs[0];
        const Point3 e{q[0] + longest * d[0], q[1] + longest * d[1], q[2] + longest * d[2]};
        operand_tree.descend_ray(operand_tree.root(), q, e, near);
        std::sort(near.begin(), near.end());
      }
      bool inside = false;
      for (const std::uint32_t j : near) {
        if (j == k || operands[j].empty()) continue;
        bool in_box = true;
        for (int i = 0; i < 3; ++i) in_box = in_box && q[i] >= boxes[j].min[i] && q[i] <= boxes[j].max[i];
        if (!in_box) continue;  // a point outside the box is outside the operand
        const broadphase::Bvh& tj = tree(j);
        const auto candidates = [&](const Point3& a, const Point3& b, std::vector<std::uint32_t>& o) {
          if (!tj.empty()) tj.descend_ray(tj.root(), a, b, o);
          std::sort(o.begin(), o.end());
        };
        const ray_parity::Shot s = ray_parity::shoot(q, reach[j], &boxes[j], operands[j], candidates, scratch);
        if (s.unresolved) ++unresolved;
        if (s.inside) {
          inside = true;
          break;
        }
      }
      if (inside) continue;
      // Rotates the smallest id to the front without changing the winding. (5, 2, 9) becomes (2,
      // 9, 5) while its reverse (5, 9, 2) becomes (2, 5, 9), so only faces with the same
      // orientation share a key.
      int r = 0;
      if (v[1] < v[r]) r = 1;
      if (v[2] < v[r]) r = 2;
      const Key key{v[r], v[(r + 1) % 3], v[(r + 2) % 3]};
      auto [slot, fresh] = faces.try_emplace(key, static_cast<std::uint32_t>(k));
      // The operand that entered the key first keeps the face. Pieces found inside another operand
      // never get here, so they cannot claim a key.
      if (!fresh && *slot != k) continue;
      if (fresh && k > 0) {
        // A face coincident with a lower operand's surface and facing the same way is that
        // operand's to keep (the two arrangements may have triangulated it differently).
        auto bc = surface::BoundaryCentroid::make(points, intervals, v);
        bool dup = false;
        if (bc) {
          for (std::size_t j = 0; j < k && !dup; ++j) {
            bool in_box = true;
            // The small margin allows for rounding in the f64 centroid c; on_surface below makes
            // the actual decision.
            for (int i = 0; i < 3; ++i) in_box = in_box && c[i] >= boxes[j].min[i] - 1e-9 && c[i] <= boxes[j].max[i] + 1e-9;
            if (!in_box || operands[j].empty()) continue;
            const broadphase::Bvh& tj = tree(j);
            tris.clear();
            // The query radius of 2^-13 only gathers candidates. Each is then passed to on_surface
            // alone, so that the normal compared is that of the triangle actually hit.
            tj.descend_point(tj.root(), c, 0x1p-13, tris);
            std::sort(tris.begin(), tris.end());
            for (const std::uint32_t u : tris) {
              const std::uint32_t one[1] = {u};
              if (bc->on_surface(operands[j], one) && surface::dot3(surface::tri_normal(operands[j][u]), nrm) > 0.0) {
                dup = true;
                break;
              }
            }
          }
        }
        if (dup) continue;
      }
      keep[k][t] = 1;
    }
  }
  Conformity out;
  std::vector<VidTri> kept;
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t t = 0; t < arr.tris[k].size(); ++t) {
      if (!keep[k][t]) continue;
      const VidTri& v = arr.tris[k][t];
      out.soup.push_back({pt(v[0]), pt(v[1]), pt(v[2])});
      kept.push_back(v);
    }
  }
  out.conforming = arr.failures == 0 && unresolved == 0;
  // The test runs on ids, not on coordinates, so two distinct vertices that round to the same f64
  // point are still told apart.
  if (out.conforming && !edges_balance(kept)) {
    bool closed = true;
    for (const Soup& s : operands) closed = closed && exact_topology::strict_closed(s);
    if (closed) out.conforming = false;
  }
  return out;
}

}  // namespace korvo::geometry::kernel::arrangement::boolean
