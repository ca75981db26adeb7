#include <cmath>
#include <set>

#include "kernel/retriangulate/detail.hpp"
#include "kernel/retriangulate/retriangulate.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "kernel/fminmax.hpp"

namespace korvo::geometry::kernel::retriangulate {

std::vector<std::uint32_t> orient_ring(std::vector<std::uint32_t> ring, const interner::Interner& in,
                                       std::uint8_t axis, Sign sign) {
  const std::size_t n = ring.size();
  std::size_t k = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (cmp_lex_v(in, ring[k], ring[i]) == Sign::Positive) k = i;
  }
  const Sign o = orient2d_v(in, ring[(k + n - 1) % n], ring[k], ring[(k + 1) % n], axis);
  if (o != sign) std::reverse(ring.begin(), ring.end());
  return ring;
}

std::vector<VidTri> earcut(const interner::Interner& in, const std::vector<std::uint32_t>& ring, std::uint8_t axis,
                           Sign sign) {
  // The ring as a linked list over the original positions, so that the remaining vertices keep
  // their order. An ear's status only changes when a neighbour is clipped (its triangle changes) or
  // when the vertex that blocked it is clipped, so each vertex remembers its first blocker and is
  // tested again only then; the ears wait in a set ordered by tip, then position.
  const std::vector<std::uint32_t>& v = ring;
  const std::size_t n = v.size();
  std::vector<VidTri> out;
  if (n < 3) return out;
  std::vector<Approx> pos(n);
  if (n > 32) {
    const auto [i, j] = kept_axes(axis);
    for (std::size_t k = 0; k < n; ++k) {
      if (const auto& p = in.approx(v[k])) pos[k] = std::array<double, 2>{(*p)[i], (*p)[j]};
    }
  }
  std::vector<std::size_t> prev(n), next(n);
  for (std::size_t k = 0; k < n; ++k) {
    prev[k] = (k + n - 1) % n;
    next[k] = (k + 1) % n;
  }
  std::vector<char> alive(n, 1);
  std::size_t m = n;
  std::size_t first = 0;
  const Sign outside = opposite(sign);
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> blocker(n, kNone);
  std::vector<char> ear(n, 0);
  // Vertices blocked by a given one, to test again when it is clipped.
  std::vector<std::vector<std::size_t>> blocks(n);
  auto by_tip = [&](std::size_t a, std::size_t b) {
    if (a == b) return false;
    const Sign c = cmp_lex_v(in, v[a], v[b]);
    return c != Sign::Zero ? c == Sign::Negative : a < b;
  };
  std::set<std::size_t, decltype(by_tip)> ears(by_tip);
  // Blocker candidates looked at; every 256 cost one incidence unit.
  std::uint64_t scans = 0;
  struct Charge {
    std::uint64_t& n;
    ~Charge() { (void)incidence_work::spend(n / 256); }
  } charge{scans};

  auto test = [&](std::size_t i) {
    if (ear[i]) ears.erase(i);
    ear[i] = 0;
    blocker[i] = kNone;
    const std::size_t pi = prev[i], ni = next[i];
    const std::uint32_t a = v[pi], b = v[i], c = v[ni];
    if (orient2d_v(in, a, b, c, axis) != sign) return;
    std::optional<detail::Box2> box;
    double big = 0.0;
    if (m > 32 && pos[pi] && pos[i] && pos[ni]) {
      box = detail::box_of({*pos[pi], *pos[i], *pos[ni]});
      big = fmax_inline(std::fabs(box->max[0]), std::fabs(box->max[1]));
    }
    for (std::size_t k = next[ni]; k != pi; k = next[k]) {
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
      blocker[i] = k;
      blocks[k].push_back(i);
      return;
    }
    ear[i] = 1;
    ears.insert(i);
  };

  for (std::size_t k = 0; k < n; ++k) test(k);
  while (m >= 4) {
    if (ears.empty()) {
      std::size_t j = next[first];
      while (next[j] != first) {
        out.push_back({v[first], v[j], v[next[j]]});
        j = next[j];
      }
      return out;
    }
    const std::size_t i = *ears.begin();
    ears.erase(ears.begin());
    ear[i] = 0;
    const std::size_t pi = prev[i], ni = next[i];
    out.push_back({v[pi], v[i], v[ni]});
    alive[i] = 0;
    next[pi] = ni;
    prev[ni] = pi;
    if (first == i) first = ni;
    --m;
    if (m < 4) break;
    test(pi);
    test(ni);
    std::vector<std::size_t> freed = std::move(blocks[i]);
    for (const std::size_t k : freed) {
      if (alive[k] && blocker[k] == i) test(k);
    }
  }
  out.push_back({v[first], v[next[first]], v[next[next[first]]]});
  return out;
}

}  // namespace korvo::geometry::kernel::retriangulate
