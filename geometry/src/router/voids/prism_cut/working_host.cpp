#include "router/voids/prism_cut/working_host.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "router/voids/prism_cut/checks.hpp"

namespace korvo::geometry::router::voids::prism_cut::working {

namespace {

// Labels of appended triangles step by this much while the room after the last one allows, so
// that appending leaves room for the next append.
constexpr std::uint64_t kTailStep = std::uint64_t{1} << 32;

double det_about(const ptri::PTri& t, const Vector3& q) {
  const Vector3 a = t.p[0] - q, b = t.p[1] - q, c = t.p[2] - q;
  return a.dot(b.cross(c));
}

bool same_bits(const Vector3& a, const Vector3& b) {
  return std::bit_cast<std::uint64_t>(a.x) == std::bit_cast<std::uint64_t>(b.x) &&
         std::bit_cast<std::uint64_t>(a.y) == std::bit_cast<std::uint64_t>(b.y) &&
         std::bit_cast<std::uint64_t>(a.z) == std::bit_cast<std::uint64_t>(b.z);
}

}  // namespace

WorkingHost::WorkingHost(std::span<const ptri::PTri> tris) {
  view_.add(tris);
  std::vector<std::uint32_t> slots(tris.size());
  for (std::uint32_t i = 0; i < slots.size(); ++i) slots[i] = i;
  order_.insert_after(OrderedSlots::kNone, slots);
}

std::pair<double, double> WorkingHost::extent(const Vector3& a) const {
  return {-view_.max_dot(-a), view_.max_dot(a)};
}

std::vector<std::uint32_t> WorkingHost::near(const frame::PrismFrame& f) const {
  // The frame's box in model coordinates, grown well beyond rounding: a triangle whose box stays
  // clear of it has no crossing on a face and no centroid inside, so the cut keeps it unchanged.
  extension::HostView::Box3 q{INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY};
  double mag = 0.0;
  for (int c = 0; c < 8; ++c) {
    const Vector3 p = f.lift({(c & 1) ? f.bbox_max.x : f.bbox_min.x, (c & 2) ? f.bbox_max.y : f.bbox_min.y},
                             (c & 4) ? f.levels.back() : f.levels.front());
    const double xyz[3] = {p.x, p.y, p.z};
    for (int k = 0; k < 3; ++k) {
      q[k] = std::fmin(q[k], xyz[k]);
      q[3 + k] = std::fmax(q[3 + k], xyz[k]);
      mag = std::fmax(mag, std::fabs(xyz[k]));
    }
  }
  // A frame that is not finite reaches everything.
  const double grow = std::isfinite(mag) ? 1e-6 * (1.0 + mag) : INFINITY;
  for (int k = 0; k < 3; ++k) {
    q[k] = std::isnan(q[k]) ? -INFINITY : q[k] - grow;
    q[3 + k] = std::isnan(q[3 + k]) ? INFINITY : q[3 + k] + grow;
  }
  std::vector<std::uint32_t> out;
  view_.for_each_overlapping(q, [&](std::uint32_t slot) { out.push_back(slot); });
  std::sort(out.begin(), out.end(), [&](std::uint32_t a, std::uint32_t b) { return order_.label(a) < order_.label(b); });
  return out;
}

cut::HostMeasure WorkingHost::measure() {
  const ptri::Aabb b = view_.bounds();
  const Vector3 c = (b.min + b.max) / 2.0;
  if (!have_volume_ || !same_bits(c, centre_)) {
    // Summed in host order, as a pass over the whole list would.
    double s = 0.0;
    for (std::uint32_t i = order_.first(); i != OrderedSlots::kNone; i = order_.next(i)) s += det_about(view_.tris()[i], c);
    centre_ = c;
    det_sum_ = s;
    have_volume_ = true;
  }
  return {b.min, b.max, det_sum_ / 6.0};
}

std::expected<void, cut::CutFailure> WorkingHost::cut(const frame::PrismFrame& f, cut::CutStats* stats) {
  const std::vector<std::uint32_t> slots = near(f);
  std::vector<const ptri::PTri*> part;
  part.reserve(slots.size());
  for (std::uint32_t s : slots) part.push_back(&view_.tris()[s]);
  const cut::HostMeasure m = measure();
  auto r = cut::cut_prism_part(part, f, view_, m, stats);
  if (!r) return std::unexpected(r.error());

  // The volume follows the change: pieces and caps in, replaced triangles out.
  for (const ptri::PTri& t : r->pieces) det_sum_ += det_about(t, centre_);
  for (const ptri::PTri& t : r->caps) det_sum_ += det_about(t, centre_);
  for (const auto& rep : r->replaced) det_sum_ -= det_about(*part[rep.at], centre_);

  const auto base = static_cast<std::uint32_t>(view_.tris().size());
  std::vector<ptri::PTri> added = std::move(r->pieces);
  const std::size_t piece_count = added.size();
  added.insert(added.end(), r->caps.begin(), r->caps.end());
  view_.add(added);
  std::vector<std::uint32_t> ids;
  std::uint32_t from = 0;
  for (const auto& rep : r->replaced) {
    const std::uint32_t old = slots[rep.at];
    ids.clear();
    for (std::uint32_t k = from; k < rep.pieces_end; ++k) ids.push_back(base + k);
    from = rep.pieces_end;
    order_.insert_after(old, ids);
    order_.erase(old);
    view_.remove(old);
  }
  ids.clear();
  for (std::size_t k = piece_count; k < added.size(); ++k) ids.push_back(base + static_cast<std::uint32_t>(k));
  order_.insert_after(OrderedSlots::kNone, ids);
  return {};
}

void OrderedSlots::grow(std::uint32_t slot) {
  if (slot < label_.size()) return;
  prev_.resize(std::size_t{slot} + 1, kNone);
  next_.resize(std::size_t{slot} + 1, kNone);
  label_.resize(std::size_t{slot} + 1, 0);
}

void OrderedSlots::erase(std::uint32_t slot) {
  const std::uint32_t p = prev_[slot], n = next_[slot];
  (p == kNone ? head_ : next_[p]) = n;
  (n == kNone ? tail_ : prev_[n]) = p;
  prev_[slot] = next_[slot] = kNone;
}

void OrderedSlots::insert_after(std::uint32_t after, std::span<const std::uint32_t> slots) {
  if (slots.empty()) return;
  for (std::uint32_t s : slots) grow(s);
  if (after == kNone) after = tail_;
  std::size_t from = 0;
  if (after == kNone) {
    // An empty list: the first slot opens it.
    head_ = tail_ = after = slots[0];
    prev_[after] = next_[after] = kNone;
    label_[after] = kTailStep;
    from = 1;
    if (slots.size() == 1) return;
  }
  const std::span<const std::uint32_t> rest = slots.subspan(from);
  const std::uint32_t after_next = next_[after];
  std::uint32_t at = after;
  for (std::uint32_t s : rest) {
    prev_[s] = at;
    next_[at] = s;
    at = s;
  }
  next_[at] = after_next;
  (after_next == kNone ? tail_ : prev_[after_next]) = at;

  const std::uint64_t lo = label_[after];
  const std::uint64_t hi = after_next == kNone ? std::numeric_limits<std::uint64_t>::max() : label_[after_next];
  const std::uint64_t k = rest.size();
  std::uint64_t step = (hi - lo) / (k + 1);
  if (after_next == kNone) step = std::min(step, kTailStep);
  if (step >= 1) {
    for (std::uint64_t i = 0; i < k; ++i) label_[rest[i]] = lo + step * (i + 1);
    return;
  }
  relabel_around(after, at);
}

// The slots from `after` to `last` (just linked, without labels) and their neighbours within the
// first block that is sparse enough get evenly spaced labels over that block.
void OrderedSlots::relabel_around(std::uint32_t after, std::uint32_t last) {
  const std::uint64_t x = label_[after];
  for (int i = 1; i <= 64; ++i) {
    const std::uint64_t size_minus_1 = i == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << i) - 1;
    const std::uint64_t base = x & ~size_minus_1;
    const std::uint64_t top = base + size_minus_1;  // the block's last value
    std::uint32_t first = after;
    while (prev_[first] != kNone && label_[prev_[first]] >= base) first = prev_[first];
    std::uint32_t end = last;
    while (next_[end] != kNone && label_[next_[end]] <= top) end = next_[end];
    std::uint64_t m = 1;
    for (std::uint32_t s = first; s != end; s = next_[s]) ++m;
    // Every list fits the whole range: slots are 32-bit.
    if (i < 64 && m > (std::uint64_t{1} << (i / 2))) continue;
    const std::uint64_t step = size_minus_1 / (m + 1);
    std::uint64_t label = base;
    for (std::uint32_t s = first;; s = next_[s]) {
      label += step;
      label_[s] = label;
      if (s == end) break;
    }
    return;
  }
}

std::vector<ptri::PTri> WorkingHost::triangles() const {
  std::vector<ptri::PTri> out;
  out.reserve(view_.size());
  for (std::uint32_t i = order_.first(); i != OrderedSlots::kNone; i = order_.next(i)) out.push_back(view_.tris()[i]);
  return out;
}

}  // namespace korvo::geometry::router::voids::prism_cut::working
