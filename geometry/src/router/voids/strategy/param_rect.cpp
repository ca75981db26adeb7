// The parametric rectangle rung: a host known to be an extruded rectangle, with openings known to
// be boxes in its frame, is turned into that frame, where all of them are axis-aligned boxes, and
// cut at once by the box fast path. The result is accepted only when strictly closed.
#include <algorithm>
#include <cmath>

#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/csg/clipping.hpp"
#include "korvo/geometry/telemetry_transaction.hpp"
#include "rect_fast/rect_fast.hpp"
#include "router/voids/geom/frame_rotate.hpp"
#include "router/voids/hygiene.hpp"
#include "router/voids/strategy/strategies.hpp"
#include "router/voids/switches.hpp"
#include "router/voids/vec.hpp"

namespace korvo::geometry::router::voids::strategy::param_rect {

using namespace vec;
using program::openings::RectParam;

namespace {

constexpr double kSlack = 0.0001;

// The boxes of the openings in the host's frame; none when one does not pass through the host's
// thinnest side or leaves its rectangle.
std::optional<std::vector<rect_fast::Box>> frame_boxes(const RectParam& host, const std::vector<RectParam>& openings) {
  const auto& h = host.half;
  std::size_t thin = h[1] < h[0] ? 1 : 0;
  if (h[2] < h[thin]) thin = 2;
  std::vector<rect_fast::Box> boxes;
  boxes.reserve(openings.size());
  for (const RectParam& o : openings) {
    std::array<Vec3d, 3> columns{};  // opening axis j in frame coordinates
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) columns[j][i] = dot(host.axes[i], o.axes[j]);
    const auto map = geom::frame_rotate::signed_permutation_map(columns, 0.001);
    if (!map) return std::nullopt;
    std::size_t d = 0;
    while (d < 3 && map->index[d] != 2) ++d;
    if (d == 3 || h[d] > 1.05 * h[thin]) return std::nullopt;
    const Vec3d rel = sub(o.centre, host.centre);
    rect_fast::Box box;
    for (std::size_t i = 0; i < 3; ++i) {
      const double c = dot(host.axes[i], rel);
      const double s = o.half[map->index[i]];
      if (i != d) {
        const double limit = h[i] + 0.01 * h[i] + kSlack;
        if (c - s < -limit || c + s > limit) return std::nullopt;
      }
      box.lo[i] = c - s;
      box.hi[i] = c + s;
    }
    box.lo[d] -= kSlack;
    box.hi[d] += kSlack;
    boxes.push_back(box);
  }
  return boxes;
}

// Two boxes overlapping by more than the slack on every axis. The pairs come from a sweep along
// the first axis, so crowded hosts cost near-linear time.
bool any_overlap(const std::vector<rect_fast::Box>& boxes) {
  std::vector<std::size_t> order(boxes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return boxes[a].lo[0] < boxes[b].lo[0] || (boxes[a].lo[0] == boxes[b].lo[0] && a < b);
  });
  const auto overlap = [](const rect_fast::Box& a, const rect_fast::Box& b) {
    for (std::size_t i = 0; i < 3; ++i)
      if (!(b.hi[i] - kSlack > a.lo[i] && b.lo[i] < a.hi[i] - kSlack)) return false;
    return true;
  };
  std::vector<std::size_t> active;
  for (std::size_t k : order) {
    // Boxes whose upper end lies below this one's lower end plus the slack cannot overlap it, nor
    // any later one.
    std::erase_if(active, [&](std::size_t a) { return !(boxes[a].hi[0] - kSlack > boxes[k].lo[0]); });
    for (std::size_t a : active)
      if (overlap(boxes[std::min(a, k)], boxes[std::max(a, k)])) return true;
    active.push_back(k);
  }
  return false;
}

}  // namespace

std::optional<StrategyCut> try_cut(Execution& execution, const Mesh& host, const VoidContext& context,
                                   std::uint32_t host_id) {
  if (!switches::param_enabled() || !context.rect) return std::nullopt;
  const auto& [openings, param] = *context.rect;
  Mesh frame = geom::frame_rotate::mesh_to_frame(host, param.axes, param.centre);
  frame.normals.assign(frame.positions.size(), 0.0F);
  // The host mesh must fill its parametric box within 1 %.
  std::array<double, 3> lo{HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  for (std::size_t v = 0; v < frame.vertex_count(); ++v)
    for (std::size_t a = 0; a < 3; ++a) {
      const double c = frame.positions[3 * v + a];
      if (std::isnan(c)) continue;
      lo[a] = std::min(lo[a], c);
      hi[a] = std::max(hi[a], c);
    }
  for (std::size_t a = 0; a < 3; ++a) {
    const double e = hi[a] >= lo[a] ? hi[a] - lo[a] : 0.0;
    const double f = 2.0 * param.half[a];
    if (!(std::min(e, f) / std::max({e, f, 1e-9}) >= 0.99)) return std::nullopt;
  }
  const auto boxes = frame_boxes(param, openings);
  if (!boxes || any_overlap(*boxes)) return std::nullopt;
  rect_fast::RectFastStats stats{};
  auto cut = rect_fast::subtract_rect_openings(frame, *boxes, stats);
  if (!cut) return std::nullopt;
  Mesh consolidated = csg::consolidate_coplanar_with_unit_scale(std::move(cut->mesh), 1.0);
  Mesh back = geom::frame_rotate::rotate_mesh_from_frame(consolidated, param.axes, param.centre);
  hygiene::clean_void_output(back);
  if (!exact_topology::strict_closed_mesh(back)) return std::nullopt;
  execution.effects().push({host_id, program::openings::RectFastCounters{stats}});
  telemetry_transaction::record(telemetry_transaction::Event::param_rect_fired());
  // An opening whose boxes all lie outside the host (or only touch it) missed it.
  std::vector<std::uint32_t> ids, missed;
  for (std::size_t i = 0; i < openings.size(); ++i)
    if (i < cut->retained.size() && cut->retained[i]) ids.push_back(openings[i].opening);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const RectParam& o : openings)
    if (!std::binary_search(ids.begin(), ids.end(), o.opening)) missed.push_back(o.opening);
  std::sort(missed.begin(), missed.end());
  missed.erase(std::unique(missed.begin(), missed.end()), missed.end());
  execution.record_outcomes(host_id, ids, diagnostics::OpeningOutcomeKind::Cut, "param_rect");
  execution.record_outcomes(host_id, missed, diagnostics::OpeningOutcomeKind::MissesHost, "");
  return StrategyCut{std::move(back), std::nullopt};
}

}  // namespace korvo::geometry::router::voids::strategy::param_rect
