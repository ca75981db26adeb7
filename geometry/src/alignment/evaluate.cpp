// Alignment evaluation: plan position and heading per horizontal segment, elevation from the
// vertical segments or the gradient profile, and the stations where the geometry changes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <queue>

#include "alignment/alignment.hpp"
#include "korvo/geometry/math.hpp"

namespace korvo::geometry {

// Turns a station into a position and frame. evaluate bisects the horizontal segments for the plan
// point and heading, takes elevation and gradient from the gradient profile or from
// vertical_height, and joins the two. vertical_height finds its segment by bisection, through this
// index or by a list scan, and the three have to agree on the segment. index_vertical decides
// which of them is used and must run again when the vertical list changes, because the index
// stores list positions and copies of stations. station_breaks works from the segment lists alone
// and evaluates nothing.
struct VerticalIndex {
  // Cannot clash with a real position: index_vertical builds the index only for lists shorter than
  // this value.
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  // The distinct ends of the tolerant ranges [start − 1e-9, start + length + 1e-9], ascending; the
  // first segment in list order containing each of them, and each open gap after one of them.
  std::vector<double> points;
  std::vector<std::uint32_t> at_point;
  // Entry j covers the open stretch between points[j] and points[j + 1]. The last entry stays
  // kNone, since no range reaches past the largest end.
  std::vector<std::uint32_t> in_gap;
  // Segment ends ascending with the largest list index up to each; starts ascending with the
  // smallest list index from each on.
  std::vector<double> ends;
  std::vector<std::uint32_t> last_ending;
  std::vector<double> starts;
  std::vector<std::uint32_t> first_starting;

  explicit VerticalIndex(const std::vector<VerticalSegment>& segments);
  // The first segment in list order whose tolerant range holds s.
  [[nodiscard]] std::uint32_t containing(double s) const noexcept;
  // The last segment in list order ending (without tolerance) before s.
  [[nodiscard]] std::uint32_t ending_before(double s) const noexcept;
  // The first segment in list order starting after s.
  [[nodiscard]] std::uint32_t starting_after(double s) const noexcept;
};

VerticalIndex::VerticalIndex(const std::vector<VerticalSegment>& segments) {
  struct Range {
    double lo;
    double hi;
    std::uint32_t index;
  };
  std::vector<Range> ranges;
  std::vector<std::pair<double, std::uint32_t>> by_end;
  std::vector<std::pair<double, std::uint32_t>> by_start;
  for (std::uint32_t i = 0; i < segments.size(); ++i) {
    const VerticalSegment& v = segments[i];
    // The very expressions of the list-order scan; a NaN never compares true there, so it is left out.
    const double lo = v.start_station - 1e-9;
    const double hi = v.start_station + v.length + 1e-9;
    // A length below about -2e-9 puts lo above hi, so the segment can contain no station. It still
    // counts below as a neighbour by its start and end, as it does in the scan.
    if (!std::isnan(lo) && !std::isnan(hi) && lo <= hi) ranges.push_back({lo, hi, i});
    const double end = v.start_station + v.length;
    if (!std::isnan(end)) by_end.emplace_back(end, i);
    if (!std::isnan(v.start_station)) by_start.emplace_back(v.start_station, i);
  }

  for (const Range& r : ranges) {
    points.push_back(r.lo);
    points.push_back(r.hi);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
  // Sweep the points with the open ranges in a heap ordered by list index; ranges that ended are
  // dropped when they surface.
  using Open = std::pair<std::uint32_t, double>;  // index, hi
  // std::greater puts the smallest list index on top, which is the segment the scan would meet
  // first. Ended ranges buried deeper do no harm because only the top is read.
  std::priority_queue<Open, std::vector<Open>, std::greater<>> open;
  at_point.resize(points.size(), kNone);
  in_gap.resize(points.size(), kNone);
  std::size_t next = 0;
  for (std::size_t j = 0; j < points.size(); ++j) {
    const double p = points[j];
    // Ranges starting exactly at p are opened before at_point is read, because the ranges include
    // their ends. Leaving tolerance aside, segment 0 over [10, 20] and segment 1 over [0, 12] give
    // points 0, 10, 12, 20, with at_point 1, 0, 0, 0 and in_gap 1, 0, 0, kNone.
    while (next < ranges.size() && ranges[next].lo <= p) {
      open.emplace(ranges[next].index, ranges[next].hi);
      ++next;
    }
    while (!open.empty() && open.top().second < p) open.pop();
    if (!open.empty()) at_point[j] = open.top().first;
    // Inside the gap after p only ranges reaching beyond p remain (their ends are points too).
    while (!open.empty() && open.top().second <= p) open.pop();
    if (!open.empty()) in_gap[j] = open.top().first;
  }

  std::sort(by_end.begin(), by_end.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ends.reserve(by_end.size());
  last_ending.reserve(by_end.size());
  for (const auto& [end, index] : by_end) {
    ends.push_back(end);
    // A running maximum, because the scan keeps the last match in list order and not the nearest
    // end. Ends 10, 20, 30 of segments 2, 0, 1 give 2, 2, 2, so station 25 yields segment 2
    // although segment 0 ends closer.
    last_ending.push_back(last_ending.empty() ? index : std::max(last_ending.back(), index));
  }
  std::sort(by_start.begin(), by_start.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  starts.reserve(by_start.size());
  first_starting.resize(by_start.size());
  for (const auto& entry : by_start) starts.push_back(entry.first);
  // Runs backwards to build a running minimum over the later starts. Starts 0, 10, 20 of segments
  // 2, 0, 1 give 0, 0, 1, so station 5 yields segment 0 and station 10 yields segment 1.
  for (std::size_t k = by_start.size(); k-- > 0;) {
    first_starting[k] =
        k + 1 == by_start.size() ? by_start[k].second : std::min(first_starting[k + 1], by_start[k].second);
  }
}

std::uint32_t VerticalIndex::containing(double s) const noexcept {
  if (std::isnan(s)) return kNone;
  const auto it = std::lower_bound(points.begin(), points.end(), s);
  const std::size_t j = static_cast<std::size_t>(it - points.begin());
  // Exact hits need their own table, since a range may end or begin right at this point. Any other
  // s lies in the gap after the point before it, or ahead of all ranges when j is 0.
  if (it != points.end() && *it == s) return at_point[j];
  return j == 0 ? kNone : in_gap[j - 1];
}

std::uint32_t VerticalIndex::ending_before(double s) const noexcept {
  if (std::isnan(s)) return kNone;
  // lower_bound counts the ends strictly below s, so a segment ending exactly at s is not taken as
  // ending before it.
  const std::size_t k = static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end(), s) - ends.begin());
  return k == 0 ? kNone : last_ending[k - 1];
}

std::uint32_t VerticalIndex::starting_after(double s) const noexcept {
  if (std::isnan(s)) return kNone;
  const std::size_t k = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), s) - starts.begin());
  return k == starts.size() ? kNone : first_starting[k];
}

namespace {

constexpr double kPi = std::numbers::pi;

// The shape w(v) whose second derivative is the curvature profile of the transition.
double transition_shape(TransitionKind kind, double v) noexcept {
  // h_eval scales this value by the curvature change times the length and adds it to the heading,
  // so its slope is the share of the curvature change reached at v. Each shape runs from 0 to 1/2,
  // so the total turn is the mean curvature times the length whatever the kind.
  switch (kind) {
    case TransitionKind::Clothoid:
    case TransitionKind::CubicParabola:
      return v * v / 2.0;
    case TransitionKind::Bloss:
    case TransitionKind::BiquadraticParabola:
      return v * v * v - v * v * v * v / 2.0;
    case TransitionKind::Cosine:
      return v / 2.0 - std::sin(kPi * v) / (2.0 * kPi);
    case TransitionKind::Sine:
      return v * v / 2.0 + (std::cos(2.0 * kPi * v) - 1.0) / 39.47841760435743;
  }
  return v * v / 2.0;
}

struct Height {
  double z = 0.0;
  double g = 0.0;
};

// One vertical segment at local distance u (already clamped by the caller when it should be).
Height vertical_at(const VerticalSegment& v, double u) noexcept {
  // The negated comparison also sends a NaN radius down the straight branch.
  if (v.kind == VerticalSegment::Kind::Line || !(std::fabs(v.radius) > 1e-12)) {
    // A vanishing radius or parabola constant is a straight gradient, not an elevation of order
    // u²/2e-12.
    return {v.start_height + v.start_gradient * u, v.start_gradient};
  }
  // Convex bends downwards, and both arc kinds use the same quadratic. From height 100 and
  // gradient 0.02 with radius 1000, a convex segment at u = 10 gives 100 + 0.2 - 0.05 = 100.15 and
  // gradient 0.01.
  const double sigma = v.is_convex ? -1.0 : 1.0;
  const double r = std::max(std::fabs(v.radius), 1e-12);
  return {v.start_height + v.start_gradient * u + sigma * u * u / (2.0 * r), v.start_gradient + sigma * u / r};
}

Height vertical_height(const std::vector<VerticalSegment>& segments, bool sorted, const VerticalIndex* index,
                       double s) noexcept {
  if (segments.empty()) return {};
  const VerticalSegment* prev = nullptr;
  const VerticalSegment* next = nullptr;
  if (sorted) {
    // Starts and ends ascend: the first segment reaching s is the only candidate, and the
    // neighbours bracket s.
    const auto reach = std::lower_bound(segments.begin(), segments.end(), s, [](const VerticalSegment& v, double x) {
      return v.start_station + v.length + 1e-9 < x;
    });
    if (reach != segments.end() && reach->start_station - 1e-9 <= s) {
      // The tolerant match can leave s up to 1e-9 outside the segment, so the local distance is
      // clamped to its extent.
      return vertical_at(*reach, std::min(reach->length, std::max(s - reach->start_station, 0.0)));
    }
    // The neighbours are sought without the tolerance, because the distances compared further down
    // run from the true ends and starts.
    const auto ends = std::lower_bound(segments.begin(), segments.end(), s, [](const VerticalSegment& v, double x) {
      return v.start_station + v.length < x;
    });
    if (ends != segments.begin()) prev = &*(ends - 1);
    const auto starts = std::upper_bound(segments.begin(), segments.end(), s, [](double x, const VerticalSegment& v) {
      return x < v.start_station;
    });
    if (starts != segments.end()) next = &*starts;
  } else if (index != nullptr) {
    if (const std::uint32_t i = index->containing(s); i != VerticalIndex::kNone) {
      const VerticalSegment& v = segments[i];
      return vertical_at(v, std::min(v.length, std::max(s - v.start_station, 0.0)));
    }
    if (const std::uint32_t i = index->ending_before(s); i != VerticalIndex::kNone) prev = &segments[i];
    if (const std::uint32_t i = index->starting_after(s); i != VerticalIndex::kNone) next = &segments[i];
  } else {
    for (const VerticalSegment& v : segments) {
      if (v.start_station - 1e-9 <= s && s <= v.start_station + v.length + 1e-9) {
        return vertical_at(v, std::min(v.length, std::max(s - v.start_station, 0.0)));
      }
    }
    for (const VerticalSegment& v : segments) {
      if (v.start_station + v.length < s) prev = &v;
      if (next == nullptr && v.start_station > s) next = &v;
    }
  }
  const VerticalSegment* chosen = nullptr;
  // The nearer neighbour wins and a tie goes to the earlier one. Between an end at 100 and a start
  // at 120, station 115 takes the later segment and station 110 the earlier.
  if (next != nullptr && (prev == nullptr || s - (prev->start_station + prev->length) > next->start_station - s)) {
    chosen = next;
  } else if (prev != nullptr) {
    chosen = prev;
  } else {
    // Reached when no comparison holds, as with a NaN station, so chosen is never null.
    chosen = &segments.front();
  }
  // Ahead of the segment its start gradient is extended backwards; past it the gradient at its end
  // is extended forwards, so height and slope carry on without a jump.
  if (chosen->start_station > s) {
    return {chosen->start_height + chosen->start_gradient * (s - chosen->start_station), chosen->start_gradient};
  }
  const Height end = vertical_at(*chosen, chosen->length);
  return {end.z + end.g * (s - (chosen->start_station + chosen->length)), end.g};
}

}  // namespace

PlanPoint h_eval(const HorizontalSegment& seg, double u) noexcept {
  const double x0 = seg.start.x;
  const double y0 = seg.start.y;
  const double h0 = seg.heading;
  switch (seg.kind) {
    case HorizontalSegment::Kind::Line:
      return {x0 + u * std::cos(h0), y0 + u * std::sin(h0), h0};
    case HorizontalSegment::Kind::CircularArc: {
      const double r = seg.radius;
      const double phi = u / r;
      const double sign = seg.ccw ? 1.0 : -1.0;
      const double cx = x0 - sign * r * std::sin(h0);
      const double cy = y0 + sign * r * std::cos(h0);
      // Angle of the start as seen from the centre. Starting at (0, 0) with heading 0, radius 100
      // and ccw, the centre is (0, 100) and a0 is -π/2; a quarter turn then ends at (100, 100)
      // with heading π/2.
      const double a0 = std::atan2(y0 - cy, x0 - cx);
      return {cx + r * std::cos(a0 + sign * phi), cy + r * std::sin(a0 + sign * phi), h0 + sign * phi};
    }
    case HorizontalSegment::Kind::Transition: {
      const double L = seg.length;
      // Also catches a NaN length; theta divides by L.
      if (!(L > 0.0)) return {x0, y0, h0};
      const double k0 = seg.start_curvature;
      const double k1 = seg.end_curvature;
      // Heading in closed form. A clothoid from curvature 0 to 0.01 over 100 turns by 0.01 * 100 /
      // 2 = 0.5 radians.
      auto theta = [&](double t) {
        return h0 + k0 * t + (k1 - k0) * L * transition_shape(seg.transition_kind, std::clamp(t / L, 0.0, 1.0));
      };
      const double steps = std::ceil(std::fabs(u) * 0.5);
      // About one step per two units of distance, held between 16 and 4096: u = 100 gives 50 steps
      // and u = 20 gives 16. The negated test maps NaN to 16, and the upper bound is tested before
      // the cast so that no huge value is converted.
      const std::size_t n = !(steps >= 16.0) ? 16 : steps >= 4096.0 ? 4096 : static_cast<std::size_t>(steps);
      const double step = u / static_cast<double>(n);
      double x = x0;
      double y = y0;
      double previous = theta(0.0);
      for (std::size_t i = 1; i <= n; ++i) {
        const double current = theta(static_cast<double>(i) * step);
        // Trapezoidal rule over the direction vector. The position is therefore approximate, while
        // the headings come straight from theta and gather no error from step to step.
        x += (std::cos(previous) + std::cos(current)) * step / 2.0;
        y += (std::sin(previous) + std::sin(current)) * step / 2.0;
        previous = current;
      }
      return {x, y, theta(u)};
    }
  }
  return {x0, y0, h0};
}

void AlignmentCurve::index_vertical() {
  vertical_sorted = true;
  vertical_index.reset();
  for (std::size_t i = 1; i < vertical.size(); ++i) {
    const VerticalSegment& a = vertical[i - 1];
    const VerticalSegment& b = vertical[i];
    // Written as negations so that a NaN counts as out of order and rules out bisection.
    if (!(a.start_station <= b.start_station) || !(a.start_station + a.length <= b.start_station + b.length)) {
      vertical_sorted = false;
      // Out of order: scanning them for every station would make curve tables quadratic.
      if (vertical.size() < std::numeric_limits<std::uint32_t>::max()) {
        // Copies of the curve share this one immutable index.
        vertical_index = std::make_shared<const VerticalIndex>(vertical);
      }
      return;
    }
  }
}

double AlignmentCurve::end_station() const noexcept {
  if (horizontal.empty()) return 0.0;
  return horizontal.back().station + horizontal.back().length;
}

AlignmentFrame AlignmentCurve::evaluate(double s) const noexcept {
  PlanPoint plan;
  if (!horizontal.empty()) {
    // Relies on the segment ends ascending in list order. Within 1e-9 of a joint the earlier
    // segment is chosen.
    auto it = std::lower_bound(horizontal.begin(), horizontal.end(), s, [](const HorizontalSegment& seg, double v) {
      return seg.station + seg.length + 1e-9 < v;
    });
    if (it != horizontal.end()) {
      // A station before the first segment is held at its start in plan, while vertical_height
      // still extends the elevation backwards.
      plan = h_eval(*it, std::min(it->length, std::max(s - it->station, 0.0)));
    } else {
      const HorizontalSegment& last = horizontal.back();
      plan = h_eval(last, last.length);
      const double beyond = s - (last.station + last.length);
      plan.x += beyond * std::cos(plan.heading);
      plan.y += beyond * std::sin(plan.heading);
    }
  }
  double z = 0.0;
  double g = 0.0;
  if (gradient && !gradient->segments.empty()) {
    const auto e = gradient->at(s);
    z = e.z;
    g = e.g;
  } else {
    const Height h = vertical_height(vertical, vertical_sorted, vertical_index.get(), s);
    z = h.z;
    g = h.g;
  }
  const double ch = std::cos(plan.heading);
  const double sh = std::sin(plan.heading);
  // Scales the tangent to unit length: heading 0 with g = 0.75 gives a norm of 1.25 and the
  // tangent (0.8, 0, 0.6).
  const double norm = std::sqrt(1.0 + g * g);
  AlignmentFrame frame;
  frame.position = {plan.x, plan.y, z};
  frame.lateral = {sh, -ch, 0.0};
  frame.up = {0.0, 0.0, 1.0};
  frame.tangent = Vector3{ch, sh, g} / norm;
  return frame;
}

std::vector<double> AlignmentCurve::station_breaks() const {
  const double end = end_station();
  std::vector<double> raw{0.0, end};
  for (const HorizontalSegment& h : horizontal) {
    raw.push_back(h.station);
    raw.push_back(h.station + h.length);
  }
  for (const VerticalSegment& v : vertical) {
    raw.push_back(v.start_station);
    raw.push_back(v.start_station + v.length);
  }
  if (gradient && !gradient->segments.empty()) {
    // Gradient distances are shifted so that the profile's first segment starts at station 0.
    const double first = gradient->segments.front().start_distance;
    for (const auto& seg : gradient->segments) raw.push_back(seg.start_distance - first);
  }
  std::vector<double> kept;
  kept.reserve(raw.size());
  for (double v : raw) {
    if (!std::isfinite(v)) continue;
    if (v == 0.0) v = 0.0;  // -0 counts as 0
    // Without horizontal segments the end is 0, so station 0 is the sole break kept.
    if (horizontal.empty() ? v != 0.0 : (v < 0.0 || v > end)) continue;
    kept.push_back(v);
  }
  sort_doubles_nan_last(kept);
  std::vector<double> out;
  out.reserve(kept.size());
  for (const double v : kept) {
    // Compares with the last break kept, not the last one seen, so a chain of close values cannot
    // collapse into one: 0, 0.8e-9 and 1.6e-9 leave 0 and 1.6e-9.
    if (!out.empty() && v - out.back() <= 1e-9) continue;
    out.push_back(v);
  }
  return out;
}

}  // namespace korvo::geometry
