// A small per-thread table of values computed from implicit points, for the predicate ladder.
// Callers ask many questions about one point in a row (a crossing against each edge and each corner
// of the other triangle, then against the pair's other crossings), and the lambda of a line-plane or
// three-plane point costs more than most questions asked of it. A slot is found from a hash of the
// point's kind and defining values and trusted only when all of them match bit for bit, so a hit
// gives exactly what computing the value again would; a miss computes it and takes the slot over.
// Fixed size, no allocation; explicit points are the callers' business (their lambdas are cheaper
// than a look-up).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "kernel/implicit_point.hpp"

namespace korvo::geometry::kernel {

template <class Value, int SlotBits>
class PointMemo {
 public:
  // The value remembered for p, else compute(p), remembered in p's slot.
  template <class Compute>
  [[nodiscard]] Value get(const ImplicitPoint& p, Compute&& compute) noexcept {
    // One form per count of defining points, each with its loops unrolled: a line-plane point's 15
    // values are hashed, compared and copied without a loop counter.
    // The counts are defining_count()'s.
    if (p.kind == ImplicitPoint::Kind::Lpi) return get_n<5>(p, compute);
    if (p.kind == ImplicitPoint::Kind::Explicit) return get_n<1>(p, compute);
    return get_n<9>(p, compute);
  }

 private:
  template <std::size_t Count, class Compute>
  [[nodiscard]] Value get_n(const ImplicitPoint& p, Compute& compute) noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(p.kind);
#pragma GCC unroll 9
    for (std::size_t k = 0; k < Count; ++k) {
#pragma GCC unroll 3
      for (std::size_t c = 0; c < 3; ++c) {
        h ^= std::rotl(std::bit_cast<std::uint64_t>(p.pts[k][c]), static_cast<int>(15 * k + 5 * c));
      }
    }
    h *= 0x9E3779B97F4A7C15ull;
    Slot& slot = slots_[h >> (64 - SlotBits)];
    if (slot.used && slot.kind == p.kind) {
      std::uint64_t diff = 0;
#pragma GCC unroll 9
      for (std::size_t k = 0; k < Count; ++k) {
#pragma GCC unroll 3
        for (std::size_t c = 0; c < 3; ++c) {
          diff |= std::bit_cast<std::uint64_t>(slot.pts[k][c]) ^ std::bit_cast<std::uint64_t>(p.pts[k][c]);
        }
      }
      if (diff == 0) return slot.value;
    }
    slot.used = true;
    slot.kind = p.kind;
#pragma GCC unroll 9
    for (std::size_t k = 0; k < Count; ++k) slot.pts[k] = p.pts[k];
    slot.value = compute(p);
    return slot.value;
  }

  struct Slot {
    bool used = false;
    ImplicitPoint::Kind kind = ImplicitPoint::Kind::Explicit;
    std::array<Point3, 9> pts{};
    Value value{};
  };
  std::array<Slot, std::size_t{1} << SlotBits> slots_{};
};

}  // namespace korvo::geometry::kernel
