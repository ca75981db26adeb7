// The prism strategy: gates on the host, one candidate prism per opening, merging and blocking,
// extension and cut of each prism on one working list of triangles, then the finishing of the cut
// host (consolidation, rim refinement, verdict, seam closing, volume check).
#include "router/voids/prism_cut/driver.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <queue>
#include <set>
#include <tuple>

#include "kernel/progress.hpp"
#include "korvo/geometry/numeric.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "program/openings/execution.hpp"
#include "router/voids/prism_cut/box_tree.hpp"
#include "router/voids/prism_cut/checks.hpp"
#include "router/voids/prism_cut/crowd_refine.hpp"
#include "router/voids/prism_cut/cut.hpp"
#include "router/voids/prism_cut/detect.hpp"
#include "router/voids/prism_cut/extension.hpp"
#include "router/voids/prism_cut/finish.hpp"
#include "router/voids/prism_cut/keys.hpp"
#include "router/voids/prism_cut/opening_prism.hpp"
#include "router/voids/prism_cut/reconsolidate.hpp"
#include "router/voids/prism_cut/rim_refine.hpp"
#include "router/voids/prism_cut/tjunction_close.hpp"
#include "router/voids/prism_cut/working_host.hpp"
#include "router/voids/switches.hpp"

namespace korvo::geometry::router::voids::prism_cut {

bool enabled() { return switches::prism_enabled(); }

namespace driver {

namespace {

using frame::Obb;
using frame::PrismFrame;
using ptri::Aabb;
using ptri::PTri;

constexpr double kMergeTolerance = 0.0001220703125;
constexpr double kOverlapMargin = 0.001;
constexpr double kCoverage = 0.03;
constexpr double kRimGrowth = 0.001;

// Whether try_merge_prisms would merge the two frames (axes agree, levels touch, six rings at most).
bool mergeable(const PrismFrame& a, const PrismFrame& b) {
  constexpr double kAgree = 0.99999999;
  if (!(a.w.dot(b.w) >= kAgree && a.u.dot(b.u) >= kAgree && a.v.dot(b.v) >= kAgree)) return false;
  if (a.levels.empty() || b.levels.empty() || a.rings.size() + b.rings.size() > 6) return false;
  return std::fabs(a.levels.back() - b.levels.front()) <= detect::kLevelContact ||
         std::fabs(b.levels.back() - a.levels.front()) <= detect::kLevelContact;
}

}  // namespace

// Repeatedly merges the first mergeable pair (i < j, lexicographic) of the candidate list, as a
// rescan from the start after every merge would, but finding partners through a grid of axis
// directions and contact levels whose cells keep their candidates in list order. A heap holds,
// for each candidate, a partner no later than its first one; an entry whose partner has gone or
// changed is renewed when it comes up. When the first pair merges no earlier candidate has any
// partner, so only the merged candidate can give earlier ones a partner, and only those need it.
void merge_candidates(std::vector<Cand>& cands) {
  const std::size_t n = cands.size();
  if (n < 2) return;
  // Cells: the axis quantised to 2e-4 (agreeing axes differ by at most 1.5e-4) and a level to
  // 2^-13 (the contact tolerance), so partners lie in neighbouring cells.
  constexpr double kAxisCell = 2e-4;
  constexpr double kLevelCell = 0.0001220703125;
  auto cell = [](double v, double size) { return static_cast<std::uint64_t>(saturate_to_i64(std::floor(v / size))); };
  using Key = std::array<std::uint64_t, 4>;
  auto key_of = [&](const PrismFrame& f, double level) {
    return Key{cell(f.w.x, kAxisCell), cell(f.w.y, kAxisCell), cell(f.w.z, kAxisCell), cell(level, kLevelCell)};
  };
  // Two maps of cells (by first level, by last level) to ordered sets of candidate ids.
  WordsMap<4, std::uint32_t> cell_index[2];
  std::vector<std::set<std::uint32_t>> sets;
  std::vector<std::array<Key, 2>> keys(n);
  std::vector<char> alive(n, 1), registered(n, 0);
  auto set_of = [&](int which, const Key& k) -> std::set<std::uint32_t>& {
    auto [slot, fresh] = cell_index[which].try_emplace(k, static_cast<std::uint32_t>(sets.size()));
    if (fresh) sets.emplace_back();
    return sets[*slot];
  };
  auto unregister = [&](std::uint32_t i) {
    if (!registered[i]) return;
    for (int w = 0; w < 2; ++w) set_of(w, keys[i][w]).erase(i);
    registered[i] = 0;
  };
  auto register_cand = [&](std::uint32_t i) {
    unregister(i);
    const PrismFrame& f = cands[i].frame;
    if (f.levels.empty()) return;
    keys[i] = {key_of(f, f.levels.front()), key_of(f, f.levels.back())};
    for (int w = 0; w < 2; ++w) set_of(w, keys[i][w]).insert(i);
    registered[i] = 1;
  };
  // Visits the cells where partners of i can be: those of candidates whose first level meets i's
  // last, and whose last level meets i's first.
  auto for_cells = [&](std::uint32_t i, auto&& visit) {
    const PrismFrame& f = cands[i].frame;
    if (f.levels.empty()) return;
    const std::pair<int, double> probes[2] = {{0, f.levels.back()}, {1, f.levels.front()}};
    for (const auto& [which, level] : probes) {
      const Key k = key_of(f, level);
      for (std::uint64_t a = k[0] - 1; a != k[0] + 2; ++a) {
        for (std::uint64_t b = k[1] - 1; b != k[1] + 2; ++b) {
          for (std::uint64_t c = k[2] - 1; c != k[2] + 2; ++c) {
            for (std::uint64_t d = k[3] - 1; d != k[3] + 2; ++d) {
              if (const std::uint32_t* slot = cell_index[which].find({a, b, c, d})) visit(sets[*slot]);
            }
          }
        }
      }
    }
  };
  constexpr std::uint32_t kNoPartner = 0xffffffffU;
  // The first partner of i after i.
  auto first_partner = [&](std::uint32_t i) {
    std::uint32_t best = kNoPartner;
    for_cells(i, [&](const std::set<std::uint32_t>& ids) {
      for (auto it = ids.upper_bound(i); it != ids.end() && *it < best; ++it) {
        if (mergeable(cands[i].frame, cands[*it].frame)) {
          best = *it;
          break;
        }
      }
    });
    return best;
  };
  for (std::uint32_t i = 0; i < n; ++i) register_cand(i);
  std::vector<std::uint32_t> version(n, 0);
  using Item = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;  // i, partner, version of i
  std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
  auto renew = [&](std::uint32_t i) {
    const std::uint32_t j = first_partner(i);
    if (j != kNoPartner) heap.emplace(i, j, version[i]);
  };
  for (std::uint32_t i = 0; i < n; ++i) renew(i);
  std::vector<std::uint32_t> earlier;
  while (!heap.empty()) {
    const auto [i, j, ver] = heap.top();
    heap.pop();
    if (!alive[i] || ver != version[i]) continue;  // gone, or renewed when it changed
    if (!alive[j] || !mergeable(cands[i].frame, cands[j].frame)) {
      renew(i);
      continue;
    }
    auto merged = detect::try_merge_prisms(cands[i].frame, cands[j].frame, kMergeTolerance);
    if (!merged) continue;  // cannot happen: mergeable() mirrors the merge's conditions
    cands[i].frame = std::move(*merged);
    cands[i].members.insert(cands[i].members.end(), cands[j].members.begin(), cands[j].members.end());
    alive[j] = 0;
    unregister(j);
    register_cand(i);
    ++version[i];
    renew(i);
    earlier.clear();
    for_cells(i, [&](const std::set<std::uint32_t>& ids) {
      for (auto it = ids.begin(); it != ids.end() && *it < i; ++it) {
        if (mergeable(cands[*it].frame, cands[i].frame)) earlier.push_back(*it);
      }
    });
    for (std::uint32_t x : earlier) heap.emplace(x, i, version[x]);
  }
  std::vector<Cand> out;
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (alive[i]) out.push_back(std::move(cands[i]));
  }
  cands = std::move(out);
}

namespace {

BoxTree<3>::Box world_box(const Obb& o) {
  BoxTree<3>::Box b{INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY};
  for (int c = 0; c < 8; ++c) {
    const Vector3 p = o.axes[0] * ((c & 1) ? o.hi[0] : o.lo[0]) + o.axes[1] * ((c & 2) ? o.hi[1] : o.lo[1]) +
                      o.axes[2] * ((c & 4) ? o.hi[2] : o.lo[2]);
    const double q[3] = {p.x, p.y, p.z};
    for (int k = 0; k < 3; ++k) {
      b[k] = std::fmin(b[k], q[k]);
      b[3 + k] = std::fmax(b[3 + k], q[k]);
    }
  }
  return b;
}

// A query box that every box overlapping o under the margin must meet: when no axis separates two
// boxes by more than m, each lies within m plus the other's diameter of it along that other's
// axes, so within sqrt(3) times that along the world axes.
BoxTree<3>::Box reach_box(const Obb& o, double margin) {
  BoxTree<3>::Box b = world_box(o);
  double diam2 = 0.0;
  for (int k = 0; k < 3; ++k) diam2 += (o.hi[k] - o.lo[k]) * (o.hi[k] - o.lo[k]);
  double mag = 0.0;
  for (double c : b) mag = std::fmax(mag, std::fabs(c));
  const double grow = 1.7320508075688772 * (margin + std::sqrt(diam2)) * (1.0 + 1e-9) + 1e-9 * (1.0 + mag);
  for (int k = 0; k < 3; ++k) {
    b[k] -= grow;
    b[3 + k] += grow;
  }
  return b;
}

}  // namespace

std::vector<char> blocked_flags(const std::vector<Cand>& cands, const std::vector<Obb>& blockers) {
  const std::size_t n = cands.size();
  std::vector<char> blocked(n, 0);
  std::vector<Obb> boxes;
  boxes.reserve(n);
  std::vector<BoxTree<3>::Box> world;
  world.reserve(n);
  for (const Cand& c : cands) {
    boxes.push_back(frame::frame_obb(c.frame));
    world.push_back(world_box(boxes.back()));
  }
  const BoxTree<3> cand_tree(std::move(world));
  std::vector<BoxTree<3>::Box> bw;
  bw.reserve(blockers.size());
  for (const Obb& b : blockers) bw.push_back(world_box(b));
  const BoxTree<3> blocker_tree(std::move(bw));
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto reach = reach_box(boxes[i], kOverlapMargin);
    for (std::uint32_t j : cand_tree.collect(reach)) {
      if (j > i && frame::obb_overlaps(boxes[i], boxes[j], kOverlapMargin)) blocked[i] = blocked[j] = 1;
    }
    if (blocked[i]) continue;
    for (std::uint32_t k : blocker_tree.collect(reach)) {
      if (frame::obb_overlaps(boxes[i], blockers[k], kOverlapMargin)) {
        blocked[i] = 1;
        break;
      }
    }
  }
  return blocked;
}

namespace {

Aabb rim_box(const PrismFrame& f) {
  Aabb b{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
  for (int c = 0; c < 8; ++c) {
    const Vector3 p = f.lift({(c & 1) ? f.bbox_max.x : f.bbox_min.x, (c & 2) ? f.bbox_max.y : f.bbox_min.y},
                             (c & 4) ? f.levels.back() : f.levels.front());
    b.min = {std::fmin(b.min.x, p.x), std::fmin(b.min.y, p.y), std::fmin(b.min.z, p.z)};
    b.max = {std::fmax(b.max.x, p.x), std::fmax(b.max.y, p.y), std::fmax(b.max.z, p.z)};
  }
  const Vector3 g{kRimGrowth, kRimGrowth, kRimGrowth};
  return {b.min - g, b.max + g};
}

// What a prism can reach of the host once extended: its box with the levels pushed out as far as
// the extension may move them.
BoxTree<3>::Box reach_of(const PrismFrame& f) {
  const double e = std::min(0.5, std::max(0.005, 0.1 * (f.levels.back() - f.levels.front())));
  BoxTree<3>::Box b{INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY};
  for (int c = 0; c < 8; ++c) {
    const Vector3 p = f.lift({(c & 1) ? f.bbox_max.x : f.bbox_min.x, (c & 2) ? f.bbox_max.y : f.bbox_min.y},
                             (c & 4) ? f.levels.back() + e : f.levels.front() - e);
    const double q[3] = {p.x, p.y, p.z};
    for (int k = 0; k < 3; ++k) {
      b[k] = std::fmin(b[k], q[k] - kRimGrowth);
      b[3 + k] = std::fmax(b[3 + k], q[k] + kRimGrowth);
    }
  }
  return b;
}

}  // namespace

std::optional<PrismCutResult> run(const Mesh& host, std::span<const CutterKind> openings, std::uint8_t quality_level,
                                  RunStats* stats) {
  // A. Gates.
  if (openings.empty() || host.positions.empty() || host.indices.size() < 12) return std::nullopt;
  auto tris = ptri::ptris_from_mesh(host);
  if (!tris) return std::nullopt;
  if (!mesh_check::closed_enough_to_emit(host)) return std::nullopt;
  const double min_volume = quality_level >= 3 ? 1e-9 : 1e-4;
  RunStats local;

  // B. Candidates, and the boxes of the openings that are not prisms.
  std::vector<Cand> cands;
  std::vector<std::size_t> leftover;
  std::vector<Obb> blockers;
  for (std::size_t i = 0; i < openings.size(); ++i) {
    if (auto f = opening_prism::prepare_prism(openings[i], host)) {
      cands.push_back({std::move(*f), {i}});
      continue;
    }
    leftover.push_back(i);
    if (auto box = detect::opening_aabb_obb(openings[i], host.origin)) blockers.push_back(*box);
  }
  local.candidates = cands.size();

  // C, D. Merging and blocking.
  merge_candidates(cands);
  local.merged = cands.size();
  const std::vector<char> blocked = blocked_flags(cands, blockers);

  // E. Cutting, on a host whose triangles are each within reach of a few of the prisms.
  std::vector<BoxTree<3>::Box> reach;
  for (std::size_t c = 0; c < cands.size(); ++c) {
    const PrismFrame& f = cands[c].frame;
    if (!blocked[c] && !f.rings.empty() && f.levels.size() >= 2 && f.volume() >= min_volume) reach.push_back(reach_of(f));
  }
  working::WorkingHost work(crowd_refine::refine_crowded(std::move(*tris), reach));
  std::vector<Aabb> rims;
  std::size_t cut_count = 0;
  double expected = 0.0;
  for (std::size_t c = 0; c < cands.size(); ++c) {
    kernel::progress::poll();
    Cand& cand = cands[c];
    const double volume = cand.frame.volume();
    if (blocked[c] || cand.frame.rings.empty() || volume < min_volume) {
      local.blocked += blocked[c] ? 1 : 0;
      leftover.insert(leftover.end(), cand.members.begin(), cand.members.end());
      continue;
    }
    PrismFrame f = cand.frame;
    const auto [min_u, max_u] = work.extent(f.u);
    const auto [min_v, max_v] = work.extent(f.v);
    const auto [min_w, max_w] = work.extent(f.w);
    if (!(f.bbox_min.x < max_u && f.bbox_max.x > min_u && f.bbox_min.y < max_v && f.bbox_max.y > min_v &&
          f.levels.front() < max_w && f.levels.back() > min_w)) {
      leftover.insert(leftover.end(), cand.members.begin(), cand.members.end());
      continue;
    }
    extension::extend_prism_caps(f, work.view());
    extension::extend_profile_edges(f, work.view());
    const double tu = std::max(std::fabs(max_u - min_u), 1e-9) * kCoverage;
    const double tv = std::max(std::fabs(max_v - min_v), 1e-9) * kCoverage;
    const double tw = std::max(std::fabs(max_w - min_w), 1e-9) * kCoverage;
    if (min_u + tu >= f.bbox_min.x && f.bbox_max.x >= max_u - tu && min_v + tv >= f.bbox_min.y &&
        f.bbox_max.y >= max_v - tv && min_w + tw >= f.levels.front() && f.levels.back() >= max_w - tw) {
      leftover.insert(leftover.end(), cand.members.begin(), cand.members.end());
      continue;
    }
    if (!work.cut(f)) {
      leftover.insert(leftover.end(), cand.members.begin(), cand.members.end());
      continue;
    }
    expected += f.volume();
    cut_count += cand.members.size();
    rims.push_back(rim_box(f));
    ++local.cut;
  }
  local.cut_triangles = work.size();
  if (stats != nullptr) *stats = local;
  if (cut_count == 0) return std::nullopt;

  // F. Finishing.
  const std::vector<PTri> cut_tris = work.triangles();
  Mesh mesh = ptri::mesh_from_ptris(cut_tris, host);
  reconsolidate::ConsolidatedCut cc = reconsolidate::consolidate(std::move(mesh), host, cut_tris, host);
  const bool strict = cc.certified;
  mesh = std::move(cc.mesh);
  if (cc.closure.has_edges &&
      (cc.closure.open_edges.empty() || mesh_check::hairline_closed(cc.closure.open_edges))) {
    if (!checks::consolidated_change_is_measurable(host, mesh)) return std::nullopt;
    if (cc.closure.open_edges.empty() && leftover.empty()) mesh = rim_refine::refine_rim_slivers(std::move(mesh), rims, strict);
  }
  finish::CutVerdict verdict = finish::finish_cut_verdict(std::move(mesh), host, strict);
  if (!verdict.mesh) return std::nullopt;
  mesh = std::move(*verdict.mesh);
  const bool zero_origin = host.origin[0] == 0.0 && host.origin[1] == 0.0 && host.origin[2] == 0.0;
  if (!verdict.strictly_closed && !zero_origin) {
    auto closed = tjunction_close::close_seams(mesh, host);
    mesh = finish::adopt_seam_closure(std::move(mesh), std::move(closed), strict);
  }
  std::sort(leftover.begin(), leftover.end());
  if (!checks::result_volume_within_bounds(host, mesh, expected)) return std::nullopt;
  return PrismCutResult{std::move(mesh), std::move(leftover)};
}

}  // namespace driver

}  // namespace korvo::geometry::router::voids::prism_cut

namespace korvo::geometry::program::openings {

std::optional<StrategyCut> Execution::try_prism_cut(const Mesh& host, const VoidContext& context,
                                                    std::uint32_t /*host_id*/) {
  auto result = router::voids::prism_cut::driver::run(host, context.merged, quality().level());
  if (!result) return std::nullopt;
  StrategyCut out{std::move(result->mesh), std::nullopt};
  if (!result->leftover.empty()) {
    VoidContext rest;
    rest.cutters.reserve(result->leftover.size());
    for (std::size_t i : result->leftover) rest.cutters.push_back(context.merged[i]);
    rest.merged = rest.cutters;
    out.remaining = std::move(rest);
  }
  return out;
}

}  // namespace korvo::geometry::program::openings
