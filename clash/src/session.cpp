// Clash sessions: elements prepared once, rules run between two groups of them.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "korvo/clash/clash.hpp"
#include "korvo/processing/parallel_scan.hpp"

namespace korvo::clash::session {

// Replaces every element. Ranges are (start, count) pairs counted in single floats or indices, so
// position ranges {0, 9, 9, 9} describe two elements, the second reading floats 9 to 17. An
// element whose ranges do not fit stays empty but keeps its slot, so element numbers still match
// the input.
void ClashSession::ingest(std::span<const float> positions, std::span<const std::uint32_t> position_ranges,
                          std::span<const std::uint32_t> indices, std::span<const std::uint32_t> index_ranges,
                          std::span<const float> bounds) {
  elements_.clear();
  const std::size_t count = position_ranges.size() / 2;
  elements_.resize(count);
  for (std::size_t j = 0; j < count; ++j) {
    Element& e = elements_[j];
    if (index_ranges.size() <= 2 * j + 1 || bounds.size() <= 6 * j + 5) continue;
    // Widened to 64 bits so that start + n cannot wrap: in 32 bits 4294967295 + 2 would be 1 and
    // pass the size check.
    const std::uint64_t start = position_ranges[2 * j];
    const std::uint64_t n = position_ranges[2 * j + 1];
    if (start + n > positions.size()) continue;
    const std::uint64_t istart = index_ranges[2 * j];
    const std::uint64_t icount = index_ranges[2 * j + 1];
    if (istart + icount > indices.size()) continue;
    e.vertices.assign(positions.begin() + static_cast<std::ptrdiff_t>(start),
                      positions.begin() + static_cast<std::ptrdiff_t>(start + n));
    e.indices.assign(indices.begin() + static_cast<std::ptrdiff_t>(istart),
                     indices.begin() + static_cast<std::ptrdiff_t>(istart + icount));
    for (int i = 0; i < 3; ++i) {
      e.bounds.min[i] = bounds[6 * j + i];
      e.bounds.max[i] = bounds[6 * j + 3 + i];
    }
  }
}

// Drops meshes that come with the elements, so the next rule builds them again. The elements must
// therefore arrive with their vertices and indices filled.
void ClashSession::adopt(std::vector<Element> elements) {
  elements_ = std::move(elements);
  for (Element& e : elements_) e.mesh.reset();
}

// Counts capacity rather than size. Once a mesh is built the element's own vectors are emptied, so
// the geometry is not counted twice.
std::size_t ClashSession::memory_bytes() const noexcept {
  std::size_t total = elements_.capacity() * sizeof(Element);
  for (const Element& e : elements_) {
    total += e.vertices.capacity() * sizeof(double) + e.indices.capacity() * sizeof(std::uint32_t);
    if (e.mesh) total += e.mesh->memory_bytes();
  }
  return total;
}

namespace {

struct Pair {
  std::uint32_t x;
  std::uint32_t y;
};

// Candidate pairs in the order the broad phase meets them.
std::vector<Pair> broad_phase(const std::vector<Element>& elements, const std::vector<std::uint32_t>& a,
                              const std::optional<std::vector<std::uint32_t>>& b, double inflation) {
  std::vector<Aabb> boxes;
  boxes.reserve(a.size());
  // Box k belongs to a[k], so the tree's hits are positions in a and must be mapped back through a
  // before they index elements.
  for (const std::uint32_t e : a) boxes.push_back(elements[e].bounds);
  const Bvh tree = Bvh::build_identity(std::move(boxes));
  std::vector<Pair> pairs;
  std::vector<std::uint32_t> hits;
  if (!b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      const std::uint32_t e = a[i];
      hits.clear();
      // Only the query box is grown; growing the stored boxes as well would double the reach.
      tree.query(elements[e].bounds.inflated(inflation), hits);
      for (const std::uint32_t j : hits) {
        // Two members find each other from both sides; j > i keeps the pair once and drops the
        // element's hit on itself.
        if (j > i && a[j] != e) pairs.push_back(Pair{e, a[j]});
      }
    }
    return pairs;
  }
  // Across two groups an unordered pair is listed once, the first time it is met. Deduplicated by
  // sorting rather than hashing: element indices come from the page and could be chosen to collide.
  struct Seen {
    std::uint64_t key;
    std::uint64_t seq;
  };
  std::vector<Pair> raw;
  for (const std::uint32_t e : *b) {
    hits.clear();
    tree.query(elements[e].bounds.inflated(inflation), hits);
    for (const std::uint32_t j : hits) {
      const std::uint32_t f = a[j];
      if (f != e) raw.push_back(Pair{f, e});
    }
  }
  std::vector<Seen> order(raw.size());
  for (std::size_t k = 0; k < raw.size(); ++k) {
    const std::uint64_t lo = std::min(raw[k].x, raw[k].y);
    const std::uint64_t hi = std::max(raw[k].x, raw[k].y);
    // The smaller index goes in the high half, so (7, 3) and (3, 7) share one key.
    order[k] = Seen{(lo << 32) | hi, k};
  }
  // Ties are broken by seq because std::sort is not stable: the first entry of each run of equal
  // keys must be the pair met first.
  std::sort(order.begin(), order.end(),
            [](const Seen& p, const Seen& q) { return p.key != q.key ? p.key < q.key : p.seq < q.seq; });
  std::vector<std::uint8_t> keep(raw.size(), 0);
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k == 0 || order[k].key != order[k - 1].key) keep[order[k].seq] = 1;
  }
  // Walking raw rather than the sorted list restores the order in which the pairs were met.
  for (std::size_t k = 0; k < raw.size(); ++k) {
    if (keep[k] != 0) pairs.push_back(raw[k]);
  }
  return pairs;
}

}  // namespace

// Runs in stages: clean the groups, collect candidate pairs from the boxes, prepare the meshes
// those pairs need, test the pairs in parallel, then gather hits in pair order. Preparation must
// finish before the tests start, since tests of different pairs share meshes. Built meshes stay in
// the session for later rules.
RuleResult ClashSession::run_rule_with_depth_floors(std::span<const std::uint32_t> group_a,
                                                    std::optional<std::span<const std::uint32_t>> group_b,
                                                    double tolerance, double clearance, std::uint8_t mode,
                                                    bool report_touch, RuleStats* stats) {
  RuleResult result;
  const double eff_clearance = mode == 1 ? clearance : 0.0;
  // The box search must reach as far as the larger distance, or pairs within the clearance would
  // never be tested. Tolerance 0.01 and clearance 0.05 give 0.05 in mode 1 and 0.01 in other
  // modes.
  const double inflation = std::isnan(eff_clearance) ? tolerance : std::max(tolerance, eff_clearance);
  const auto count = elements_.size();
  // Each element once per group, at its first place: an element listed again would only repeat its
  // records, and a group of one element listed n times would cost n^2 box tests for nothing.
  std::vector<std::uint8_t> listed(count, 0);
  // Indices past the last element are dropped, and {4, 4, 2} becomes {4, 2}. The marks are cleared
  // on each call, so an element may still stand in both groups.
  const auto members = [&](std::span<const std::uint32_t> group) {
    std::vector<std::uint32_t> out;
    std::fill(listed.begin(), listed.end(), 0);
    for (const std::uint32_t e : group) {
      if (e < count && listed[e] == 0) {
        listed[e] = 1;
        out.push_back(e);
      }
    }
    return out;
  };
  const std::vector<std::uint32_t> a = members(group_a);
  std::optional<std::vector<std::uint32_t>> b;
  if (group_b) b = members(*group_b);
  // An absent group_b means pairs within group_a, while an empty one means no pairs at all. This
  // return leaves stats untouched.
  if (a.empty() || (b && b->empty())) return result;

  const std::vector<Pair> pairs = broad_phase(elements_, a, b, inflation);

  // Every element of a pair gets its mesh and its oriented box first, each once, so that the pair
  // tests below only read them and run at the same time.
  // The element whose box lies within the other's is tested with every vertex of its mesh, in as
  // many pairs as it has such partners: its vertices' first occurrences are found once, here.
  std::vector<std::uint8_t> wanted(count, 0);
  // Separate bits, because an element can be the inner one in one pair and an ordinary partner in
  // another.
  constexpr std::uint8_t kWanted = 1;
  constexpr std::uint8_t kInner = 2;
  for (const Pair& p : pairs) {
    const Aabb& bx = elements_[p.x].bounds;
    const Aabb& by = elements_[p.y].bounds;
    bool x_in_y = true;
    bool y_in_x = true;
    for (int i = 0; i < 3; ++i) {
      x_in_y = x_in_y && by.min[i] <= bx.min[i] && bx.max[i] <= by.max[i];
      y_in_x = y_in_x && bx.min[i] <= by.min[i] && by.max[i] <= bx.max[i];
    }
    wanted[p.x] |= kWanted;
    wanted[p.y] |= kWanted;
    // When the two boxes are equal both flags hold, and x is taken as the inner one.
    if (x_in_y) {
      wanted[p.x] |= kInner;
    } else if (y_in_x) {
      wanted[p.y] |= kInner;
    }
  }
  // A mesh left by an earlier rule may still lack its first vertices if the element was not an
  // inner one then, so having a mesh is not enough.
  const auto ready = [&](std::uint32_t e) {
    const std::optional<TriMesh>& m = elements_[e].mesh;
    return m && m->obb_looked_at() && ((wanted[e] & kInner) == 0 || m->known_first_vertices() != nullptr);
  };
  std::vector<std::uint32_t> to_prepare;
  for (std::uint32_t e = 0; e < count; ++e) {
    // Each element enters the list at most once, so every parallel task below changes an element
    // of its own and needs no lock.
    if (wanted[e] != 0 && !ready(e)) to_prepare.push_back(e);
  }
  std::atomic<std::uint64_t> built{0};
  processing::parallel_scan::pool_parallel_for(to_prepare.size(), [&](std::size_t k) {
    Element& e = elements_[to_prepare[k]];
    if (!e.mesh) {
      e.mesh.emplace(std::move(e.vertices), std::move(e.indices));
      e.vertices = {};
      e.indices = {};
      // Relaxed order is enough: the counter guards no other data and is read only after the loop.
      built.fetch_add(1, std::memory_order_relaxed);
    }
    (void)e.mesh->obb();
    if ((wanted[to_prepare[k]] & kInner) != 0) (void)e.mesh->kept_first_vertices();
  });

  narrow::Settings settings;
  settings.mode = mode;
  settings.tolerance = tolerance;
  settings.clearance = clearance;
  settings.report_touch = report_touch;
  // Each pair writes to its own slot, so the tasks need no lock and the output order does not
  // depend on scheduling.
  std::vector<std::optional<PairHit>> hits(pairs.size());
  std::vector<Work> works(pairs.size());
  processing::parallel_scan::pool_parallel_for(pairs.size(), [&](std::size_t k) {
    Element& x = elements_[pairs[k].x];
    Element& y = elements_[pairs[k].y];
    hits[k] = narrow::test_pair(x.bounds, *x.mesh, y.bounds, *y.mesh, settings, &works[k]);
  });

  for (std::size_t k = 0; k < pairs.size(); ++k) {
    if (!hits[k]) continue;
    const PairHit& h = *hits[k];
    // Pushed together with the record below, so floors[i] always belongs to records[i].
    result.floors.push_back(h.floor);
    ClashRecord r;
    r.box_min = h.box_min;
    r.box_max = h.box_max;
    r.distance = h.distance;
    r.point = h.point;
    r.a = pairs[k].x;
    r.b = pairs[k].y;
    r.kind = h.kind;
    r.depth_estimated = h.depth_estimated;
    result.records.push_back(r);
  }
  if (stats != nullptr) {
    stats->pairs = pairs.size();
    // Counts this run only; a repeat of the same rule finds the meshes in place and reports 0.
    stats->meshes_built = built.load();
    stats->triangle_tests = 0;
    stats->triangles_visited = 0;
    stats->budget_cut = 0;
    for (const Work& w : works) {
      stats->triangle_tests += w.triangle_tests;
      stats->triangles_visited += w.visited;
      if (w.exceeded()) ++stats->budget_cut;
    }
  }
  return result;
}

std::vector<ClashRecord> ClashSession::run_rule(std::span<const std::uint32_t> group_a,
                                                std::optional<std::span<const std::uint32_t>> group_b,
                                                double tolerance, double clearance, std::uint8_t mode,
                                                bool report_touch) {
  return run_rule_with_depth_floors(group_a, group_b, tolerance, clearance, mode, report_touch).records;
}

}  // namespace korvo::clash::session
