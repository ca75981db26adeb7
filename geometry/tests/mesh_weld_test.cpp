#include "korvo/geometry/mesh_weld.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>
#include <thread>

#include "korvo/geometry/flat_hash_map.hpp"
#include "korvo/geometry/mesh_memo.hpp"
#include "korvo/geometry/union_find.hpp"
#include "mesh/shared_memo.hpp"
#include "mesh_test_util.hpp"

namespace {

using namespace korvo::geometry;
using korvo::geometry::test::make_mesh;

// A cube written as 24 vertices, four per face, with face normals.
Mesh faceted_cube() {
  Mesh m;
  const int faces[6][4][3] = {
      {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
      {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, {{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0}},
      {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}, {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}}};
  const float normals[6][3] = {{0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}};
  for (int f = 0; f < 6; ++f) {
    const auto base = static_cast<std::uint32_t>(m.vertex_count());
    for (const auto& c : faces[f]) {
      m.positions.insert(m.positions.end(), {float(c[0]), float(c[1]), float(c[2])});
      m.normals.insert(m.normals.end(), normals[f], normals[f] + 3);
    }
    m.indices.insert(m.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
  }
  return m;
}

TEST(IndexWeld, CreasesStayApartAndNothingMergesWithoutNeed) {
  Mesh cube = faceted_cube();
  const Mesh before = cube;
  EXPECT_FALSE(mesh_weld::weld(cube).has_value());
  EXPECT_EQ(cube.positions, before.positions);
  EXPECT_EQ(cube.indices, before.indices);
}

TEST(IndexWeld, NormalsMatchToOneThousandth) {
  struct Case {
    float y;
    bool merges;
  };
  for (const Case c : {Case{0.4F / 1000, true}, Case{0.6F / 1000, false}}) {
    Mesh m = make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}}, {0, 1, 2, 3, 2, 1});
    m.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, c.y, 1};
    mesh_weld::weld(m);
    EXPECT_EQ(m.vertex_count(), c.merges ? 3u : 4u) << c.y;
    EXPECT_EQ(m.triangle_count(), 2u);
    if (c.merges) {
      EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 1}));
      EXPECT_EQ(m.normals[1], 0.0F);  // the first vertex's normal, not an average
    }
  }
}

TEST(IndexWeld, ComputesAreaWeightedNormalsFirst) {
  // Two copies of one triangle's corners plus an isolated vertex; no normals given.
  Mesh m = make_mesh({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 0}, {9, 9, 9}}, {0, 1, 2, 3, 1, 2});
  m.plane_tags = std::vector<PlaneTag>(2);
  mesh_weld::weld(m);
  EXPECT_EQ(m.vertex_count(), 4u);
  EXPECT_EQ(m.normals, (std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}));
  EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 1, 2}));
  EXPECT_TRUE(m.plane_tags.has_value());
}

TEST(IndexWeld, UnusableInputKeepsVerticesButGetsNormals) {
  Mesh bad = make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}}, {0, 1, 2, 3, 1, 7});
  const std::vector<float> uv{1, 2};
  auto out = mesh_weld::weld(bad, uv);
  EXPECT_EQ(bad.vertex_count(), 4u);
  EXPECT_EQ(bad.normals.size(), 12u);
  EXPECT_EQ(out, uv);

  Mesh wrong_uv = make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}}, {0, 1, 2, 3, 1, 2});
  out = mesh_weld::weld(wrong_uv, std::vector<float>{1, 2, 3});
  EXPECT_EQ(wrong_uv.vertex_count(), 4u);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
}

TEST(IndexWeld, TextureCoordinatesFollowTheWeld) {
  Mesh m = make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {0, 0, 0}}, {0, 1, 2, 3, 1, 2, 4, 1, 2});
  m.normals.assign(15, 0.0F);
  auto uv = mesh_weld::weld(m, std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0.0004F, 0.5F, 0.5F});
  ASSERT_TRUE(uv.has_value());
  EXPECT_EQ(*uv, (std::vector<float>{0, 0, 1, 0, 0, 1, 0.5F, 0.5F}));
  EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 1, 2, 3, 1, 2}));
}

TEST(IndexWeld, ScratchIsReusedAcrossCalls) {
  // Many welds on one thread, of growing and shrinking size, give the same answers.
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t n : {3u, 500u, 5u, 5000u, 3u}) {
      Mesh m;
      for (std::uint32_t i = 0; i < n; ++i) {
        m.positions.insert(m.positions.end(), {float(i % 7), 0.0F, 0.0F});
        m.normals.insert(m.normals.end(), {0, 0, 1});
      }
      for (std::uint32_t i = 0; i + 2 < n; i += 3) m.indices.insert(m.indices.end(), {i, i + 1, i + 2});
      mesh_weld::weld(m);
      EXPECT_EQ(m.vertex_count(), std::min<std::size_t>(n, 7)) << n;
    }
  }
}

TEST(IndexWeld, RepeatedLargeInputsWeldAsAFreshThreadWould) {
  // A mesh large enough for its weld to be kept, welded again as is and in variants that differ in
  // one bit (one the kept entries' fingerprint does not sample), in texture coordinates or in
  // normals: each answer equals a fresh weld that finds nothing kept.
  const auto make = [](std::uint32_t bumped, float normal_z) {
    Mesh m;
    for (std::uint32_t i = 0; i < 900; ++i) {
      float x = float(i % 300);
      if (i == bumped) x = std::nextafter(x, 1e9F);
      m.positions.insert(m.positions.end(), {x, 1.0F, 2.0F});
      m.normals.insert(m.normals.end(), {0, 0, i % 2 == 0 ? 1.0F : normal_z});
    }
    for (std::uint32_t i = 0; i + 2 < 900; i += 3) m.indices.insert(m.indices.end(), {i, i + 1, i + 2});
    return m;
  };
  struct Case {
    std::uint32_t bumped;
    float normal_z;
    bool uvs;
  };
  const Case cases[] = {{9999, 1, false}, {9999, 1, false}, {600, 1, false}, {9999, -1, false},
                        {9999, 1, true},  {9999, 1, false}, {600, 1, false}};
  for (const Case& c : cases) {
    std::optional<std::vector<float>> uvs;
    if (c.uvs) uvs.emplace(1800, 0.5F);
    Mesh here = make(c.bumped, c.normal_z);
    const auto here_uvs = mesh_weld::weld(here, uvs);
    Mesh fresh = make(c.bumped, c.normal_z);
    std::optional<std::vector<float>> fresh_uvs;
    std::thread([&] {
      const detail::ScopedMemoBypass fresh_weld;
      fresh_uvs = mesh_weld::weld(fresh, uvs);
    }).join();
    EXPECT_EQ(here.positions, fresh.positions) << c.bumped << c.normal_z << c.uvs;
    EXPECT_EQ(here.normals, fresh.normals) << c.bumped << c.normal_z << c.uvs;
    EXPECT_EQ(here.indices, fresh.indices) << c.bumped << c.normal_z << c.uvs;
    EXPECT_EQ(here_uvs, fresh_uvs) << c.bumped << c.normal_z << c.uvs;
  }
  Mesh plain = make(9999, 1);
  mesh_weld::weld(plain);
  EXPECT_EQ(plain.vertex_count(), 300u);
  Mesh bumped = make(600, 1);
  mesh_weld::weld(bumped);
  EXPECT_EQ(bumped.vertex_count(), 301u);
}

TEST(IndexWeld, ThreadsWeldingTheSameLargeInputsAtOnceGetFreshAnswers) {
  // The kept welds are the process's: eight threads weld the same large inputs at once, in
  // different orders, and ask for their finish (filled in by whichever thread comes first). Every
  // answer equals a fresh weld and a fresh finish of the same input.
  const auto make = [](std::uint32_t variant) {
    Mesh m;
    for (std::uint32_t i = 0; i < 1200; ++i) {
      // A 20 x 20 grid written three times over: the weld merges it to 400 vertices.
      m.positions.insert(m.positions.end(), {float(i % 20), float(i / 20 % 20), float(variant)});
      m.normals.insert(m.normals.end(), {0, 0, 1});
    }
    for (std::uint32_t i = 0; i + 2 < 1200; i += 3) m.indices.insert(m.indices.end(), {i, i + 1, i + 2});
    return m;
  };
  constexpr std::uint32_t kVariants = 6;
  struct Fresh {
    Mesh welded;
    mesh_weld::WeldFinish finish;
  };
  std::vector<Fresh> fresh;
  {
    const detail::ScopedMemoBypass fresh_weld;
    for (std::uint32_t v = 0; v < kVariants; ++v) {
      Fresh f{make(v), {}};
      mesh_weld::weld(f.welded);
      f.finish = mesh_weld::finish_of(f.welded.positions, f.welded.indices);
      fresh.push_back(std::move(f));
    }
  }
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::uint32_t k = 0; k < kVariants; ++k) {
          const std::uint32_t v = (k + static_cast<std::uint32_t>(t)) % kVariants;
          Mesh m = make(v);
          const mesh_weld::WeldLookup found = mesh_weld::weld_lookup(m, std::nullopt);
          const mesh_weld::WeldedArrays* arrays = found.arrays();
          const auto finish = mesh_weld::kept_weld_finish(found);
          const Fresh& want = fresh[v];
          if (found.kept == nullptr || arrays == nullptr || arrays->positions != want.welded.positions ||
              arrays->indices != want.welded.indices || arrays->normals != want.welded.normals ||
              finish == nullptr || finish->degenerate != want.finish.degenerate ||
              finish->closed != want.finish.closed || finish->indices != want.finish.indices) {
            ++mismatches[static_cast<std::size_t>(t)];
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

// A memo keeps its own number of entries per thread, one while any lean scope lives (overlapping
// scopes included), and its own number again once the last one has ended.
TEST(SharedMemo, LeanScopesBoundTheEntriesUntilTheLastEnds) {
  detail::SharedMemo<int> memo(3, 1 << 20);
  const auto keep = [&memo](int value) {
    (void)memo.keep(std::make_shared<const int>(value), static_cast<std::uint64_t>(value), 1,
                    [value](const int& e) { return e == value; });
  };
  const auto kept = [&memo](int value) {
    return memo.find(static_cast<std::uint64_t>(value), [value](const int& e) { return e == value; }) != nullptr;
  };
  const auto kept_of = [&](std::initializer_list<int> values) {
    std::vector<int> out;
    for (const int v : values) {
      if (kept(v)) out.push_back(v);
    }
    return out;
  };
  for (int v = 1; v <= 4; ++v) keep(v);
  EXPECT_EQ(kept_of({1, 2, 3, 4}), (std::vector<int>{2, 3, 4}));
  {
    std::optional<ScopedLeanMeshMemos> first(std::in_place);
    keep(5);
    EXPECT_EQ(kept_of({2, 3, 4, 5}), (std::vector<int>{5}));
    const ScopedLeanMeshMemos second;
    first.reset();
    keep(6);
    EXPECT_EQ(kept_of({5, 6}), (std::vector<int>{6}));
  }
  for (int v = 7; v <= 8; ++v) keep(v);
  EXPECT_EQ(kept_of({6, 7, 8}), (std::vector<int>{6, 7, 8}));
}

// Under a lean scope a memo keeps one entry in all, however many threads have used it; without
// one, its own number per thread that used it. Each thread looks its values up before keeping them,
// as the steps do, and the threads run one after another so that the order of the entries is known.
TEST(SharedMemo, LeanScopeKeepsOneEntryWhateverTheThreads) {
  struct Case {
    int threads;
    bool lean;
    std::vector<int> kept;  // of the values 1..2*threads, thread t keeping 2t-1 then 2t
  };
  const Case cases[] = {
      {1, false, {1, 2}},
      {1, true, {2}},
      {3, false, {1, 2, 3, 4, 5, 6}},
      {3, true, {6}},
      {8, true, {16}},
  };
  for (const Case& c : cases) {
    detail::SharedMemo<int> memo(2, 1 << 20);
    std::optional<ScopedLeanMeshMemos> lean;
    if (c.lean) lean.emplace();
    for (int t = 1; t <= c.threads; ++t) {
      std::thread([&memo, t] {
        for (const int value : {2 * t - 1, 2 * t}) {
          const auto same = [value](const int& e) { return e == value; };
          if (memo.find(static_cast<std::uint64_t>(value), same) == nullptr) {
            (void)memo.keep(std::make_shared<const int>(value), static_cast<std::uint64_t>(value), 1, same);
          }
        }
      }).join();
    }
    std::vector<int> kept;
    for (int value = 1; value <= 2 * c.threads; ++value) {
      if (memo.find(static_cast<std::uint64_t>(value), [value](const int& e) { return e == value; }) != nullptr) {
        kept.push_back(value);
      }
    }
    EXPECT_EQ(kept, c.kept) << c.threads << " threads, lean " << c.lean;
  }
}

TEST(FlatHashMap, PreparedForAnySizeAfterAnyOther) {
  // Large, small and large again on one map: every key is found, nothing stale remains, and
  // iteration visits exactly the entries.
  struct IdHash {
    std::size_t operator()(std::uint64_t k) const noexcept { return static_cast<std::size_t>(detail::mix64(k)); }
  };
  detail::FlatHashMap<std::uint64_t, std::uint32_t, IdHash> map;
  for (const std::size_t n : {std::size_t{40000}, std::size_t{5}, std::size_t{1000}, std::size_t{300000},
                              std::size_t{3}, std::size_t{40000}}) {
    map.prepare(n / 2);  // half the need: the map must still grow as entries come
    for (std::uint64_t k = 0; k < n; ++k) map.try_emplace(k * 7 + n, static_cast<std::uint32_t>(k));
    ASSERT_EQ(map.size(), n);
    for (std::uint64_t k = 0; k < n; ++k) ASSERT_EQ(*map.find(k * 7 + n), k) << n;
    EXPECT_EQ(map.find(n + 1), nullptr);
    std::size_t visited = 0;
    for (const auto& e : map) visited += e.first >= n && (e.first - n) % 7 == 0 ? 1 : 0;
    EXPECT_EQ(visited, n);
  }
}

TEST(PositionWeld, CellsNotDistances) {
  struct Case {
    float tol;
    float a, b;
    bool merged;
  };
  const Case cases[] = {{1.0F, 0.0F, 0.4F, true}, {1.0F, 0.4F, 0.6F, false}, {1e-4F, 0.0F, 0.4e-4F, true},
                        {1e-4F, 0.4e-4F, 0.6e-4F, false}};
  for (const auto& c : cases) {
    Mesh m = make_mesh({{c.a, 0, 0}, {c.b, 0, 0}, {0, 5, 0}, {5, 5, 5}}, {0, 2, 3, 1, 2, 3});
    const Mesh w = mesh_position_weld::weld_impl(m, true, c.tol);
    EXPECT_EQ(w.vertex_count(), c.merged ? 3u : 4u) << c.tol << " " << c.a << " " << c.b;
    EXPECT_EQ(w.positions[0], c.a);  // the first vertex's exact position, not the cell's
  }
}

TEST(PositionWeld, DropsCollapsedAndInvalidTrianglesAndAveragesNormals) {
  Mesh m = make_mesh({{0, 0, 0}, {0.1F, 0, 0}, {0, 5, 0}, {5, 5, 5}}, {0, 1, 2, 0, 2, 3, 1, 2, 3, 0, 2, 9});
  m.normals = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1};
  m.plane_tags = std::vector<PlaneTag>(4);
  m.instance_source = InstanceSource{};
  m.placed = true;
  m.rtc_rebased = true;
  m.origin = {1, 2, 3};
  const Mesh w = mesh_position_weld::weld_impl(m, true, 1.0F);
  EXPECT_EQ(w.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 1, 2}));
  const float h = static_cast<float>(1.0 / std::sqrt(2.0));
  EXPECT_EQ((std::vector<float>(w.normals.begin(), w.normals.begin() + 3)), (std::vector<float>{h, h, 0}));
  EXPECT_FALSE(w.plane_tags.has_value());
  EXPECT_FALSE(w.instance_source.has_value());
  EXPECT_FALSE(w.placed);
  EXPECT_TRUE(w.rtc_rebased);
  EXPECT_EQ(w.origin, (Vec3d{1, 2, 3}));

  const Mesh first = mesh_position_weld::weld_impl(m, false, 1.0F);
  EXPECT_EQ((std::vector<float>(first.normals.begin(), first.normals.begin() + 3)), (std::vector<float>{1, 0, 0}));

  Mesh tiny;
  tiny.positions = {1, 2};
  tiny.origin = {7, 7, 7};
  const Mesh e = mesh_position_weld::weld_impl(tiny, true, 1e-4F);
  EXPECT_TRUE(e.positions.empty());
  EXPECT_EQ(e.origin, (Vec3d{0, 0, 0}));
}

TEST(UnionFind, SecondSetGoesUnderFirstRoot) {
  UnionFind uf(4);
  EXPECT_TRUE(uf.unite(0, 1));
  EXPECT_TRUE(uf.unite(1, 2));
  EXPECT_FALSE(uf.unite(2, 0));
  EXPECT_EQ(uf.find(2), 0u);
  EXPECT_EQ(uf.find(1), 0u);
  EXPECT_EQ(uf.find(3), 3u);
}

}  // namespace
