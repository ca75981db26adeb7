#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "kernel/retriangulate/detail.hpp"
#include "kernel/retriangulate/retriangulate.hpp"
#include "kernel/scratch.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "kernel/fminmax.hpp"

namespace korvo::geometry::kernel::retriangulate {

void orient_ring_in_place(std::vector<std::uint32_t>& ring, const interner::Interner& in, std::uint8_t axis, Sign sign) {
  const std::size_t n = ring.size();
  std::size_t k = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (cmp_lex_v(in, ring[k], ring[i]) == Sign::Positive) k = i;
  }
  const Sign o = orient2d_v(in, ring[(k + n - 1) % n], ring[k], ring[(k + 1) % n], axis);
  if (o != sign) std::reverse(ring.begin(), ring.end());
}

std::vector<std::uint32_t> orient_ring(std::vector<std::uint32_t> ring, const interner::Interner& in,
                                       std::uint8_t axis, Sign sign) {
  orient_ring_in_place(ring, in, axis, sign);
  return ring;
}

std::vector<VidTri> earcut(const interner::Interner& in, const std::vector<std::uint32_t>& ring, std::uint8_t axis,
                           Sign sign) {
  std::vector<VidTri> out;
  earcut_into(in, ring, axis, sign, out);
  return out;
}

void earcut_into(const interner::Interner& in, const std::vector<std::uint32_t>& ring, std::uint8_t axis, Sign sign,
                 std::vector<VidTri>& out) {
  // The ring as a linked list over the original positions, so that the remaining vertices keep
  // their order. An ear's status only changes when a neighbour is clipped (its triangle changes) or
  // when the vertex that blocked it is clipped, so each vertex remembers its first blocker and is
  // tested again only then; the ears wait in a heap ordered by tip, then position. A vertex that
  // stops being an ear leaves its heap entry behind, dropped once it reaches the top; one tested
  // again may be in the heap twice, harmlessly, as both entries rank alike and the first clip ends
  // it being an ear. The top entry of an ear is then the smallest ear, as an ordered set would give
  // it, without a node per insertion.
  const std::vector<std::uint32_t>& v = ring;
  const std::size_t n = v.size();
  if (n < 3) return;
  // From this many corners on, a blocker candidate outside the ear's box (beyond the positions'
  // tolerance) is passed over without the exact predicates, which would rule it out as surely.
  constexpr std::size_t kBoxFrom = 4;
  Scratch<Approx> pos_lease;
  std::vector<Approx>& pos = *pos_lease;
  pos.assign(n, std::nullopt);
  if (n > kBoxFrom) {
    const auto [i, j] = kept_axes(axis);
    for (std::size_t k = 0; k < n; ++k) {
      if (const auto& p = in.approx(v[k])) pos[k] = std::array<double, 2>{(*p)[i], (*p)[j]};
    }
  }
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Per vertex: prev, next, blocker, and the first and last entry of the list of vertices it blocks.
  struct Node {
    std::size_t prev, next, blocker, blocks_head, blocks_tail;
    char alive, ear;
  };
  Scratch<Node> nodes_lease;
  std::vector<Node>& node = *nodes_lease;
  node.resize(n);
  for (std::size_t k = 0; k < n; ++k) node[k] = Node{(k + n - 1) % n, (k + 1) % n, kNone, kNone, kNone, 1, 0};
  // Vertices blocked by a given one, to test again when it is clipped, in the order they were
  // blocked: singly linked entries (vertex, next entry).
  Scratch<std::pair<std::size_t, std::size_t>> blocked_lease;
  std::vector<std::pair<std::size_t, std::size_t>>& blocked = *blocked_lease;
  std::size_t m = n;
  std::size_t first = 0;
  const Sign outside = opposite(sign);
  auto by_tip = [&](std::size_t a, std::size_t b) {
    if (a == b) return false;
    const Sign c = cmp_lex_v(in, v[a], v[b]);
    return c != Sign::Zero ? c == Sign::Negative : a < b;
  };
  Scratch<std::size_t> heap_lease;
  std::vector<std::size_t>& heap = *heap_lease;
  // A max-heap under the reversed order keeps the smallest tip on top.
  const auto later = [&](std::size_t a, std::size_t b) { return by_tip(b, a); };
  // Blocker candidates looked at; every 256 cost one incidence unit.
  std::uint64_t scans = 0;
  struct Charge {
    std::uint64_t& n;
    ~Charge() { (void)incidence_work::spend(n / 256); }
  } charge{scans};

  auto test = [&](std::size_t i) {
    Node& ni_node = node[i];
    ni_node.ear = 0;
    ni_node.blocker = kNone;
    const std::size_t pi = ni_node.prev, ni = ni_node.next;
    const std::uint32_t a = v[pi], b = v[i], c = v[ni];
    if (orient2d_v(in, a, b, c, axis) != sign) return;
    std::optional<detail::Box2> box;
    double big = 0.0;
    if (m > kBoxFrom && pos[pi] && pos[i] && pos[ni]) {
      box = detail::box_of({*pos[pi], *pos[i], *pos[ni]});
      big = fmax_inline(std::fabs(box->max[0]), std::fabs(box->max[1]));
    }
    for (std::size_t k = node[ni].next; k != pi; k = node[k].next) {
      ++scans;
      const std::uint32_t w = v[k];
      if (w == a || w == b || w == c) continue;
      if (box && pos[k]) {
        const double wx = (*pos[k])[0], wy = (*pos[k])[1];
        const double tol = fmax_inline(big, fmax_inline(std::fabs(wx), std::fabs(wy))) * 1e-9 + 1e-6;
        if (box->min[0] - tol > wx || wx > box->max[0] + tol || box->min[1] - tol > wy || wy > box->max[1] + tol) {
          continue;
        }
      }
      if (orient2d_v(in, a, b, w, axis) == outside || orient2d_v(in, b, c, w, axis) == outside ||
          orient2d_v(in, c, a, w, axis) == outside) {
        continue;
      }
      node[i].blocker = k;
      const std::size_t entry = blocked.size();
      blocked.emplace_back(i, kNone);
      if (node[k].blocks_tail == kNone) {
        node[k].blocks_head = entry;
      } else {
        blocked[node[k].blocks_tail].second = entry;
      }
      node[k].blocks_tail = entry;
      return;
    }
    node[i].ear = 1;
    heap.push_back(i);
    std::push_heap(heap.begin(), heap.end(), later);
  };

  for (std::size_t k = 0; k < n; ++k) test(k);
  while (m >= 4) {
    while (!heap.empty() && !node[heap.front()].ear) {
      std::pop_heap(heap.begin(), heap.end(), later);
      heap.pop_back();
    }
    if (heap.empty()) {
      std::size_t j = node[first].next;
      while (node[j].next != first) {
        out.push_back({v[first], v[j], v[node[j].next]});
        j = node[j].next;
      }
      return;
    }
    const std::size_t i = heap.front();
    std::pop_heap(heap.begin(), heap.end(), later);
    heap.pop_back();
    node[i].ear = 0;
    const std::size_t pi = node[i].prev, ni = node[i].next;
    out.push_back({v[pi], v[i], v[ni]});
    node[i].alive = 0;
    node[pi].next = ni;
    node[ni].prev = pi;
    if (first == i) first = ni;
    --m;
    if (m < 4) break;
    test(pi);
    test(ni);
    // The clipped vertex is off the ring now, so no test below files anything under it.
    for (std::size_t e = node[i].blocks_head; e != kNone; e = blocked[e].second) {
      const std::size_t k = blocked[e].first;
      if (node[k].alive && node[k].blocker == i) test(k);
    }
  }
  out.push_back({v[first], v[node[first].next], v[node[node[first].next].next]});
}

}  // namespace korvo::geometry::kernel::retriangulate
