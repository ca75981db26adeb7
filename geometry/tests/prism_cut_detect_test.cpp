// Recognising prisms: detection on welded soups, preparation of boxes and meshes, ring equality
// and merging of stacked prisms.
#include <gtest/gtest.h>

#include <cmath>

#include "prism_cut_fixtures.hpp"
#include "router/voids/cutter.hpp"
#include "router/voids/prism_cut/detect.hpp"
#include "router/voids/prism_cut/opening_prism.hpp"

namespace korvo::geometry {
namespace {

using namespace test::prism;
namespace detect = pc::detect;
using router::voids::CutterKind;
using router::voids::OpeningBounds;

// An indexed soup built from triangles, vertices shared by exact position.
struct Soup {
  std::vector<Vector3> pos;
  std::vector<std::array<std::size_t, 3>> tris;
  std::size_t at(const Vector3& p) {
    for (std::size_t i = 0; i < pos.size(); ++i) {
      if (pos[i] == p) return i;
    }
    pos.push_back(p);
    return pos.size() - 1;
  }
  void add(const Vector3& a, const Vector3& b, const Vector3& c) { tris.push_back({at(a), at(b), at(c)}); }
  [[nodiscard]] double volume() const {
    double v = 0.0;
    for (const auto& t : tris) v += pos[t[0]].dot(pos[t[1]].cross(pos[t[2]]));
    return v / 6.0;
  }
  [[nodiscard]] Mesh mesh() const {
    Mesh m;
    for (const Vector3& p : pos) m.positions.insert(m.positions.end(), {float(p.x), float(p.y), float(p.z)});
    for (const auto& t : tris) m.indices.insert(m.indices.end(), {std::uint32_t(t[0]), std::uint32_t(t[1]), std::uint32_t(t[2])});
    return m;
  }
};

Soup soup_of(const std::vector<PTri>& tris) {
  Soup s;
  for (const PTri& t : tris) s.add(t.p[0], t.p[1], t.p[2]);
  return s;
}

// A prism of ring r (counter-clockwise from above) between z0 and z1: walls, and the caps when
// asked for.
void add_prism(Soup& s, const std::vector<Point2>& r, double z0, double z1, bool bottom, bool top) {
  const std::size_t n = r.size();
  for (std::size_t k = 0; k < n; ++k) {
    const Point2 a = r[k], b = r[(k + 1) % n];
    s.add({a.x, a.y, z0}, {b.x, b.y, z0}, {b.x, b.y, z1});
    s.add({a.x, a.y, z0}, {b.x, b.y, z1}, {a.x, a.y, z1});
  }
  for (std::size_t k = 1; k + 1 < n; ++k) {
    if (bottom) s.add({r[0].x, r[0].y, z0}, {r[k + 1].x, r[k + 1].y, z0}, {r[k].x, r[k].y, z0});
    if (top) s.add({r[0].x, r[0].y, z1}, {r[k].x, r[k].y, z1}, {r[k + 1].x, r[k + 1].y, z1});
  }
}

// A 1 x 1 slab of depth 0.1 under a 0.5 x 0.5 slab of depth 0.2, its bottom face first (the
// first facet direction is the first axis tried; along y this solid is a prism of three slabs).
Soup stepped() {
  Soup s;
  const auto outer = rect(0, 0, 1, 1), inner = rect(0.25, 0.25, 0.75, 0.75);
  s.add({0, 0, 0}, {1, 1, 0}, {1, 0, 0});
  s.add({0, 0, 0}, {0, 1, 0}, {1, 1, 0});
  add_prism(s, outer, 0.0, 0.1, false, false);
  for (std::size_t k = 0; k < 4; ++k) {
    const Point2 o0 = outer[k], o1 = outer[(k + 1) % 4], i0 = inner[k], i1 = inner[(k + 1) % 4];
    s.add({o0.x, o0.y, 0.1}, {o1.x, o1.y, 0.1}, {i1.x, i1.y, 0.1});
    s.add({o0.x, o0.y, 0.1}, {i1.x, i1.y, 0.1}, {i0.x, i0.y, 0.1});
  }
  add_prism(s, inner, 0.1, 0.3, false, true);
  return s;
}

TEST(PrismDetect, SoupsTable) {
  struct Case {
    const char* name;
    Soup soup;
    std::size_t slabs;  // 0: no frame
  };
  Soup cube = soup_of(box_tris({0, 0, 0}, {1, 2, 3}));
  Soup seven = cube;
  seven.tris.resize(7);
  Soup many;
  add_prism(many, ngon(120, {0, 0}, 1.0), 0.0, 1.0, true, true);  // 480 triangles
  while (many.tris.size() < 4097) many.tris.push_back(many.tris.back());
  Soup pyramid;
  const auto base = ngon(8, {0, 0}, 1.0);
  for (std::size_t k = 0; k < 8; ++k) {
    const Point2 a = base[k], b = base[(k + 1) % 8];
    pyramid.add({a.x, a.y, 0}, {b.x, b.y, 0}, {0, 0, 1});
    if (k >= 1 && k + 1 < 8) pyramid.add({base[0].x, base[0].y, 0}, {b.x, b.y, 0}, {a.x, a.y, 0});
  }
  Soup wedge;
  add_prism(wedge, {{0, 0}, {2, 0}, {0, 1}}, 0.0, 3.0, true, true);
  for (const Case& c : std::vector<Case>{{"cube", cube, 1},
                                         {"seven triangles", seven, 0},
                                         {"4097 triangles", many, 0},
                                         {"octagonal pyramid", pyramid, 0},
                                         {"wedge", wedge, 1},
                                         {"stepped", stepped(), 2}}) {
    const auto f = detect::detect_prism(c.soup.pos, c.soup.tris, c.soup.volume());
    ASSERT_EQ(f.has_value(), c.slabs != 0) << c.name;
    if (!f) continue;
    EXPECT_EQ(f->rings.size(), c.slabs) << c.name;
    EXPECT_EQ(f->levels.size(), c.slabs + 1) << c.name;
    EXPECT_NEAR(f->volume(), std::fabs(c.soup.volume()), 1e-9) << c.name;
    EXPECT_NEAR(f->w.cross(f->u).dot(f->v), 1.0, 1e-12) << c.name;
  }
  // The wedge's axis runs through its two triangular faces; the stepped prism's areas follow w.
  const auto w = detect::detect_prism(wedge.pos, wedge.tris, wedge.volume());
  EXPECT_NEAR(std::fabs(w->w.z), 1.0, 1e-12);
  EXPECT_NEAR(w->areas[0], 1.0, 1e-12);
  const Soup st = stepped();
  const auto s = detect::detect_prism(st.pos, st.tris, st.volume());
  ASSERT_TRUE(s.has_value());
  const std::vector<double> areas = s->w.z > 0 ? std::vector<double>{1.0, 0.25} : std::vector<double>{0.25, 1.0};
  EXPECT_NEAR(s->areas[0], areas[0], 1e-12);
  EXPECT_NEAR(s->areas[1], areas[1], 1e-12);
}

Mesh far_host() { return pc::ptri::mesh_from_ptris(box_tris({100, 100, 100}, {101, 101, 101}), Mesh{}); }

TEST(PrismPrepare, AxisBoxesTable) {
  struct Case {
    Vec3d min, max;
    std::optional<Vec3d> dir;
    std::optional<Vector3> w;
  };
  for (const Case& c : std::vector<Case>{{{0, 0, 0}, {2, 1, 0.2}, std::nullopt, Vector3{0, 0, 1}},
                                         {{0, 0, 0}, {2, 1, 0.2}, Vec3d{0.1, 0.7, 0.7}, Vector3{0, 1, 0}},
                                         {{0, 0, 0}, {2, 5e-5, 1}, std::nullopt, std::nullopt},
                                         {{0, 0, 0}, {2, NAN, 1}, std::nullopt, std::nullopt}}) {
    const auto f = pc::opening_prism::prepare_prism(CutterKind::axis_box(OpeningBounds{c.min, c.max, c.dir}), far_host());
    ASSERT_EQ(f.has_value(), c.w.has_value());
    if (!f) continue;
    EXPECT_EQ(f->w, *c.w);
    EXPECT_NEAR(f->volume(), 2 * 1 * 0.2, 1e-12);
  }
  // Relative to the host's origin.
  Mesh host = far_host();
  host.origin = {10, 20, 30};
  const auto f = pc::opening_prism::prepare_prism(CutterKind::axis_box(OpeningBounds{{10, 20, 30}, {12, 21, 30.2}, {}}), host);
  ASSERT_TRUE(f.has_value());
  EXPECT_NEAR(f->levels.front(), 0.0, 1e-12);
  EXPECT_NEAR(f->levels.back(), 0.2, 1e-12);
}

TEST(PrismPrepare, MeshCuttersWeldByRoundingNotClustering) {
  // A cube on [1, 2]^3 whose corner (1, 1, 1) is held three times, a few units in the last place
  // apart: once by each face meeting there, so that every section across an edge at that corner
  // opens unless the copies weld. Copies that round to one 1e-6 cell weld; copies 2e-7 apart that
  // round to different cells do not.
  auto cutter = [](float a, float b, float c) {
    Soup s = soup_of(box_tris({1, 1, 1}, {2, 2, 2}));
    Mesh m = s.mesh();
    m.positions[0] = m.positions[1] = m.positions[2] = a;  // vertex 0 is (1, 1, 1); the x = 1 face keeps it
    const auto yb = static_cast<std::uint32_t>(m.vertex_count());
    m.positions.insert(m.positions.end(), {b, b, b, c, c, c});
    for (std::size_t i = 0; i < 6; ++i) {  // the z = 1 face
      if (m.indices[i] == 0) m.indices[i] = yb + 1;
    }
    for (std::size_t i = 12; i < 18; ++i) {  // the y = 1 face
      if (m.indices[i] == 0) m.indices[i] = yb;
    }
    return CutterKind::mesh_cutter(OpeningBounds{{1, 1, 1}, {2, 2, 2}, {}}, m);
  };
  EXPECT_TRUE(pc::opening_prism::prepare_prism(cutter(1.0F + 2e-7F, 1.0F + 4e-7F, 1.0F + 3e-7F), far_host()).has_value());
  EXPECT_FALSE(
      pc::opening_prism::prepare_prism(cutter(1.0F + 4e-7F, 1.0F + 6e-7F, 1.0F + 1.6e-6F), far_host()).has_value());
  // A framed stepped cutter keeps its two slabs.
  const Mesh st = stepped().mesh();
  const auto f = pc::opening_prism::prepare_prism(
      CutterKind::framed_box(router::voids::OpeningFrame{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, true}, st), far_host());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->rings.size(), 2U);
  EXPECT_EQ(std::fabs(f->w.z), 1.0);
}

TEST(PrismMerge, RingsEqualUpToAShift) {
  const auto r = rect(0, 0, 1, 1);
  auto shifted = r;
  std::rotate(shifted.begin(), shifted.begin() + 2, shifted.end());
  auto reversed = r;
  std::reverse(reversed.begin(), reversed.end());
  auto nudged = shifted;
  nudged[1].x += 1e-5;
  EXPECT_TRUE(detect::rings_equal(r, shifted, 0.0));
  EXPECT_FALSE(detect::rings_equal(r, reversed, 1e-3));
  EXPECT_TRUE(detect::rings_equal(r, nudged, 2e-5));
  EXPECT_FALSE(detect::rings_equal(r, nudged, 5e-6));
  EXPECT_FALSE(detect::rings_equal(r, std::vector<Point2>(r.begin(), r.begin() + 3), 1.0));
  EXPECT_FALSE(detect::rings_equal({}, {}, 1.0));
}

TEST(PrismMerge, StackedPrismsTable) {
  const auto sq = rect(0, 0, 1, 1);
  const auto small = rect(0.25, 0.25, 0.75, 0.75);
  const PrismFrame a = stacked_frame({0, 1}, {sq});
  struct Case {
    const char* name;
    PrismFrame b;
    std::size_t slabs;  // 0: no merge
  };
  const Placement flipped{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {}};
  for (const Case& c : std::vector<Case>{
           {"equal rings above", stacked_frame({1, 2}, {sq}), 1},
           {"equal rings below", stacked_frame({-1, 0}, {sq}), 1},
           {"different rings", stacked_frame({1, 2}, {small}), 2},
           {"0.001 apart", stacked_frame({1.001, 2}, {sq}), 0},
           {"within 2^-13", stacked_frame({1.0001, 2}, {sq}), 1},
           {"opposite axis", stacked_frame({-2, -1}, {sq}, flipped), 0},
       }) {
    const auto m = detect::try_merge_prisms(a, c.b, 0.0001220703125);
    ASSERT_EQ(m.has_value(), c.slabs != 0) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->rings.size(), c.slabs) << c.name;
    EXPECT_EQ(m->levels.size(), c.slabs + 1) << c.name;
    EXPECT_EQ(m->areas.size(), c.slabs);
    EXPECT_EQ(m->interiors.size(), c.slabs);
  }
  // Four and four rings are too many.
  const PrismFrame four = stacked_frame({0, 1, 2, 3, 4}, {sq, small, sq, small});
  const PrismFrame next = stacked_frame({4, 5, 6, 7, 8}, {sq, small, sq, small});
  EXPECT_FALSE(detect::try_merge_prisms(four, next, 0.0001220703125).has_value());
}

}  // namespace
}  // namespace korvo::geometry
