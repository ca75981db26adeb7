/*
 * Checks a clash session from flat input arrays through to the records its rules return. Meshes
 * are packed into Flat, handed over in one ingest call, and then queried by rules that take lists
 * of element indices in the order the meshes were added. The tests cover malformed ranges, pair
 * selection and order, and face contact at zero tolerance. The last two run the same rules in
 * arenas of one and four threads and demand identical records, so a session has to be ingested
 * before its rules run and its answers may not depend on scheduling.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include "korvo/clash/clash.hpp"
#include "meshes.hpp"

namespace korvo::clash {
namespace {

using testing::box;
using testing::MeshArrays;

// Flat arrays of a session from whole meshes, as the commands build them.
struct Flat {
  // Three floats per vertex, with all elements end to end.
  std::vector<float> positions;
  // Two entries per element, start and length, counted in floats rather than vertices.
  std::vector<std::uint32_t> position_ranges;
  std::vector<std::uint32_t> indices;
  std::vector<std::uint32_t> index_ranges;
  // Six floats per element: the three minima, then the three maxima.
  std::vector<float> bounds;

  // The starts are read before anything is appended, so the ranges have to be pushed first. After
  // a first mesh of 24 coordinates and 36 indices, the next one starts at 24 and 36. Indices are
  // copied unshifted and so stay relative to their own element's first vertex.
  void add(const MeshArrays& m) {
    position_ranges.push_back(static_cast<std::uint32_t>(positions.size()));
    position_ranges.push_back(static_cast<std::uint32_t>(m.vertices.size()));
    index_ranges.push_back(static_cast<std::uint32_t>(indices.size()));
    index_ranges.push_back(static_cast<std::uint32_t>(m.indices.size()));
    for (double v : m.vertices) positions.push_back(static_cast<float>(v));
    indices.insert(indices.end(), m.indices.begin(), m.indices.end());
    const Aabb b = m.bounds();
    for (int i = 0; i < 3; ++i) bounds.push_back(static_cast<float>(b.min[i]));
    for (int i = 0; i < 3; ++i) bounds.push_back(static_cast<float>(b.max[i]));
  }
  void ingest(session::ClashSession& s) const { s.ingest(positions, position_ranges, indices, index_ranges, bounds); }
};

// Keeps the records' order, so comparing the result checks the sequence of pairs as well as their
// membership.
std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_of(const std::vector<session::ClashRecord>& r) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& x : r) out.emplace_back(x.a, x.b);
  return out;
}

TEST(ClashSession, IngestKeepsInconsistentElementsEmpty) {
  Flat f;
  f.add(box({0, 0, 0}, {1, 1, 1}));
  f.add(box({0.5, 0, 0}, {1.5, 1, 1}));
  f.position_ranges.insert(f.position_ranges.end(), {0, 1000});  // past the positions
  f.index_ranges.insert(f.index_ranges.end(), {0, 36});
  f.bounds.insert(f.bounds.end(), {0, 0, 0, 1, 1, 1});
  // 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, an end of 16 that would look in range; only a wider sum
  // shows that it lies past the positions.
  f.position_ranges.insert(f.position_ranges.end(), {0xFFFFFFF0u, 0x20});  // wraps in 32 bits
  f.index_ranges.insert(f.index_ranges.end(), {0, 36});
  f.bounds.insert(f.bounds.end(), {0, 0, 0, 1, 1, 1});
  // The fifth pair of position entries alone makes a fifth element, which is why five are expected
  // below.
  f.position_ranges.insert(f.position_ranges.end(), {0, 24});  // no index range, no bounds
  session::ClashSession s;
  f.ingest(s);
  // Asserted rather than expected, because the loop below indexes up to element 4.
  ASSERT_EQ(s.elements().size(), 5u);
  for (std::size_t e = 2; e < 5; ++e) {
    EXPECT_TRUE(s.elements()[e].vertices.empty());
    EXPECT_EQ(s.elements()[e].bounds, Aabb{});
  }
  const std::vector<std::uint32_t> all = {0, 1, 2, 3, 4};
  const auto r = s.run_rule(all, std::nullopt, 0.001, 0, 0, true);
  EXPECT_EQ(pairs_of(r), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}}));
}

// The expected pairs fix the order too: they follow group B's listing, and within one B element
// group A's. For A = {0, 1, 0} and B = {2, 1, 2, 1}, element 2 gives (0,2) and (1,2), then element
// 1 gives (0,1). An element never pairs with itself, and a pair reachable both ways appears once,
// so (1,2) x (1,2) leaves just (2,1).
TEST(ClashSession, GroupsAndPairOrder) {
  Flat f;
  f.add(box({0, 0, 0}, {1, 1, 1}));
  f.add(box({0.5, 0, 0}, {1.5, 1, 1}));
  f.add(box({0.9, 0, 0}, {1.9, 1, 1}));
  session::ClashSession s;
  f.ingest(s);
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> a;
    std::optional<std::vector<std::uint32_t>> b;
    Pairs pairs;
  };
  const std::vector<Case> cases = {
      {"within one group", {0, 1, 2}, std::nullopt, {{0, 1}, {0, 2}, {1, 2}}},
      {"(1,2) x (1,2)", {1, 2}, std::vector<std::uint32_t>{1, 2}, {{2, 1}}},
      {"across groups", {0}, std::vector<std::uint32_t>{1, 2}, {{0, 1}, {0, 2}}},
      {"entries past the count", {3, 7, 0xFFFFFFFFu}, std::nullopt, {}},
      {"group B only past the count", {0, 1}, std::vector<std::uint32_t>{9}, {}},
      {"listed twice", {0, 0, 1}, std::nullopt, {{0, 1}}},
      {"listed twice in both groups", {0, 1, 0}, std::vector<std::uint32_t>{2, 1, 2, 1}, {{0, 2}, {1, 2}, {0, 1}}},
      {"one element listed many times", std::vector<std::uint32_t>(5000, 1), std::nullopt, {}},
  };
  // One session serves all the cases, so a rule must not be affected by those run before it.
  for (const Case& c : cases) {
    std::optional<std::span<const std::uint32_t>> b;
    // The span only views the case's vector. Left empty, it asks for pairs within group A, which
    // differs from a group B with no valid entry.
    if (c.b) b = std::span<const std::uint32_t>(*c.b);
    const auto res = s.run_rule_with_depth_floors(c.a, b, 0.001, 0, 0, false);
    EXPECT_EQ(pairs_of(res.records), c.pairs) << c.name;
    ASSERT_EQ(res.floors.size(), res.records.size());
    for (const auto& fl : res.floors) EXPECT_TRUE(fl.has_value()) << c.name;
  }
}

// The boxes meet only in the plane x = 1, so with nothing added to the bounds the candidate search
// has to count equal limits as overlapping.
TEST(ClashSession, TouchingBoxesAreCandidatesAtZeroTolerance) {
  Flat f;
  f.add(box({0, 0, 0}, {1, 1, 1}));
  f.add(box({1, 0, 0}, {2, 1, 1}));
  session::ClashSession s;
  f.ingest(s);
  const std::vector<std::uint32_t> all = {0, 1};
  const auto r = s.run_rule(all, std::nullopt, 0, 0, 0, true);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, 2);
  EXPECT_TRUE(s.run_rule(all, std::nullopt, 0, 0, 0, false).empty());
}

TEST(ClashSession, RulesRepeatAndThreadCountsAgree) {
  // A row of beams through a row of walls, with touching slabs.
  Flat f;
  for (int i = 0; i < 12; ++i) {
    f.add(box({i * 2.0, 0, 0}, {i * 2.0 + 0.2, 6, 3}));                             // wall
    f.add(testing::turned(box({i * 2.0 - 0.5, 1 + 0.3 * i, 1}, {i * 2.0 + 0.7, 1.3 + 0.3 * i, 1.3}), 0.1 * i,
                          i * 2.0, 1.0));                                          // beam
    // Each round adds three elements, 3i to 3i + 2, which makes the 36 listed below.
    f.add(box({i * 2.0, 0, 3}, {i * 2.0 + 2, 6, 3.2}));                              // slab on the wall
  }
  std::vector<std::uint32_t> all(36);
  for (std::uint32_t i = 0; i < 36; ++i) all[i] = i;
  std::vector<session::ClashRecord> first;
  for (const int threads : {1, 4}) {
    // A fresh session for each thread count, so the first run has meshes to build and the second
    // finds them kept.
    session::ClashSession s;
    f.ingest(s);
    // The arena caps how many threads can join the parallel work started inside execute.
    tbb::task_arena arena(threads);
    arena.execute([&] {
      session::RuleStats st1;
      session::RuleStats st2;
      const auto r1 = s.run_rule_with_depth_floors(all, std::nullopt, 0.001, 0, 0, true, &st1).records;
      const auto r2 = s.run_rule_with_depth_floors(all, std::nullopt, 0.001, 0, 0, true, &st2).records;
      EXPECT_EQ(r1, r2);
      EXPECT_GT(st1.meshes_built, 0u);
      EXPECT_EQ(st2.meshes_built, 0u);
      EXPECT_EQ(st1.pairs, st2.pairs);
      EXPECT_EQ(st1.budget_cut, 0u);
      if (first.empty()) {
        first = r1;
      } else {
        EXPECT_EQ(r1, first);
      }
    });
  }
  std::size_t clashes = 0;
  std::size_t touches = 0;
  for (const auto& r : first) (r.kind == 0 ? clashes : touches) += 1;
  EXPECT_GT(clashes, 0u);
  // A lower bound, since neighbouring slabs also share a face: slab i ends at x = 2i + 2, where
  // the next begins.
  EXPECT_GE(touches, 12u);  // every slab on its wall
}


TEST(ClashSession, CrowdedSceneGivesTheSameResultsOnOneAndFourThreads) {
  // Several hundred boxes, wedges and turned boxes thrown into a small volume, so that most
  // elements overlap several others and the pairs' work differs widely: any result that depends on
  // which thread ran which pair, or in which order meshes were built, shows up here.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top 53 bits over 2^53 fit a double exactly and give a value from 0 up to but not
    // including 1.
    return static_cast<double>(state >> 11) / static_cast<double>(1ull << 53);
  };
  Flat f;
  constexpr std::uint32_t kCount = 400;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    const Vec3 lo{next() * 8, next() * 8, next() * 4};
    // Braces evaluate the next() calls left to right, which keeps the scene reproducible. Each
    // side is at least 0.1 long, so no box is flat.
    const Vec3 hi{lo[0] + 0.1 + next() * 1.5, lo[1] + 0.1 + next() * 1.5, lo[2] + 0.1 + next()};
    switch (i % 3) {
      case 0: f.add(box(lo, hi)); break;
      case 1: f.add(testing::turned(box(lo, hi), next() * 3, lo[0], lo[1])); break;
      default: {
        testing::MeshArrays w = testing::wedge();
        // v % 3 picks the axis; a wedge coordinate of 0 lands on lo and 1 on hi.
        for (std::size_t v = 0; v < w.vertices.size(); ++v) w.vertices[v] = lo[v % 3] + w.vertices[v] * (hi[v % 3] - lo[v % 3]);
        f.add(w);
      }
    }
  }
  std::vector<std::uint32_t> all(kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) all[i] = i;
  std::vector<std::uint32_t> half_a;
  std::vector<std::uint32_t> half_b;
  for (std::uint32_t i = 0; i < kCount; ++i) (i % 2 == 0 ? half_a : half_b).push_back(i);

  struct Rule {
    const char* name;
    const std::vector<std::uint32_t>* a;
    // Null means pairs within a.
    const std::vector<std::uint32_t>* b;
    double tolerance;
    double clearance;
    std::uint8_t mode;
    bool touch;
  };
  const std::vector<Rule> rules = {
      {"hard clashes and touches, tolerance 0", &all, nullptr, 0, 0, 0, true},
      {"hard clashes, tolerance 0.01", &half_a, &half_b, 0.01, 0, 0, false},
      {"clearance 0.3", &all, nullptr, 0.001, 0.3, 1, false},
  };
  struct Outcome {
    session::RuleResult result;
    session::RuleStats stats;
  };
  std::vector<std::vector<Outcome>> by_threads;
  for (const int threads : {1, 4}) {
    session::ClashSession s;
    f.ingest(s);
    tbb::task_arena arena(threads);
    std::vector<Outcome> outcomes;
    arena.execute([&] {
      // The rules share one session in a fixed order, so the meshes a later rule still has to
      // build depend on the earlier ones.
      for (const Rule& r : rules) {
        Outcome o;
        std::optional<std::span<const std::uint32_t>> b;
        if (r.b != nullptr) b = std::span<const std::uint32_t>(*r.b);
        o.result = s.run_rule_with_depth_floors(*r.a, b, r.tolerance, r.clearance, r.mode, r.touch, &o.stats);
        outcomes.push_back(std::move(o));
      }
    });
    by_threads.push_back(std::move(outcomes));
  }
  for (std::size_t k = 0; k < rules.size(); ++k) {
    const Outcome& one = by_threads[0][k];
    const Outcome& four = by_threads[1][k];
    // Keeps the equalities below from passing on empty or nearly empty results.
    EXPECT_GT(one.result.records.size(), 50u) << rules[k].name;
    EXPECT_EQ(one.result.records, four.result.records) << rules[k].name;
    EXPECT_EQ(one.result.floors, four.result.floors) << rules[k].name;
    EXPECT_EQ(one.stats.pairs, four.stats.pairs) << rules[k].name;
    // The amount of work must match as well, not just the answers.
    EXPECT_EQ(one.stats.triangle_tests, four.stats.triangle_tests) << rules[k].name;
    EXPECT_EQ(one.stats.meshes_built, four.stats.meshes_built) << rules[k].name;
    EXPECT_EQ(one.stats.budget_cut, 0u) << rules[k].name;
  }
}

}  // namespace
}  // namespace korvo::clash
