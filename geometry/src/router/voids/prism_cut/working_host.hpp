// The host that a run of prism cuts works on: its triangles in host order with the search indexes
// of the host view, changed in place by each cut (the replaced triangles out, their pieces in at
// their place, the new walls and caps at the end) instead of copied and re-indexed, so that a cut
// costs about what it touches, not the size of the host.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "router/voids/prism_cut/cut.hpp"
#include "router/voids/prism_cut/extension.hpp"
#include "router/voids/prism_cut/frame.hpp"
#include "router/voids/prism_cut/ptri.hpp"

namespace korvo::geometry::router::voids::prism_cut::working {

// A list through small integer slots, with a label per listed slot that increases along the list,
// so that any set of slots can be put in list order by sorting. Insertion splits the room between
// neighbouring labels; when there is none, the smallest aligned block of label values around the
// insertion that is sparse enough is relabelled evenly (a block of 2^i values may hold at most
// 2^(i/2) slots, so a block just relabelled takes many insertions to fill again).
class OrderedSlots {
 public:
  static constexpr std::uint32_t kNone = 0xffffffffU;

  // Links the slots, in order, after slot `after` (kNone: at the end). Slots must not be listed.
  void insert_after(std::uint32_t after, std::span<const std::uint32_t> slots);
  void erase(std::uint32_t slot);

  [[nodiscard]] std::uint32_t first() const noexcept { return head_; }
  [[nodiscard]] std::uint32_t next(std::uint32_t slot) const noexcept { return next_[slot]; }
  [[nodiscard]] std::uint64_t label(std::uint32_t slot) const noexcept { return label_[slot]; }

 private:
  void grow(std::uint32_t slot);
  void relabel_around(std::uint32_t after, std::uint32_t last);

  std::vector<std::uint32_t> prev_, next_;
  std::vector<std::uint64_t> label_;
  std::uint32_t head_ = kNone, tail_ = kNone;
};

class WorkingHost {
 public:
  explicit WorkingHost(std::span<const ptri::PTri> tris);

  // The current triangles (by slot) and their indexes, for the extension's tests.
  [[nodiscard]] const extension::HostView& view() const noexcept { return view_; }
  [[nodiscard]] std::size_t size() const noexcept { return view_.size(); }

  // (min, max) of a . P over every vertex P of every current triangle.
  [[nodiscard]] std::pair<double, double> extent(const Vector3& a) const;

  // cut::cut_prism of the current triangles by f; on success the host becomes its answer (in the
  // same order), on failure it stays as it was.
  [[nodiscard]] std::expected<void, cut::CutFailure> cut(const frame::PrismFrame& f, cut::CutStats* stats = nullptr);

  // The current triangles in host order.
  [[nodiscard]] std::vector<ptri::PTri> triangles() const;

 private:
  // Current triangles that f can reach (their boxes come near its box), in host order.
  [[nodiscard]] std::vector<std::uint32_t> near(const frame::PrismFrame& f) const;
  [[nodiscard]] cut::HostMeasure measure();

  extension::HostView view_;
  OrderedSlots order_;
  // The determinant sum of the current triangles about centre_ (six times their signed volume).
  bool have_volume_ = false;
  Vector3 centre_{};
  double det_sum_ = 0.0;
};

}  // namespace korvo::geometry::router::voids::prism_cut::working
