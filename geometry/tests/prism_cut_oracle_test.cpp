// The prism rung on random hosts and prisms against CGAL's exact corefinement (CGAL only as a test
// oracle) and against the last rung of the opening ladder: boxes and stepped boxes (two
// thicknesses), each with one to six prisms of a rectangular, convex or L-shaped profile, through
// the host or ending inside it, turned in the host's face, and the whole scene turned in space.
// A prism the rung cuts leaves a strictly closed host whose volume is the host's less the exact
// volume of the prisms inside it, within (host + cutter surface) x 2^-16 + 1e-9, and the last rung
// gives the same volume; a prism it does not cut is handed on with a reason.
#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/corefinement.h>
#include <CGAL/Polygon_mesh_processing/measure.h>
#include <CGAL/Surface_mesh.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "prism_cut_fixtures.hpp"
#include "program/openings/execution.hpp"
#include "router/voids/cutter.hpp"
#include "router/voids/prism_cut/checks.hpp"
#include "router/voids/prism_cut/driver.hpp"

namespace korvo::geometry {
namespace {

using EK = CGAL::Exact_predicates_exact_constructions_kernel;
using EMesh = CGAL::Surface_mesh<EK::Point_3>;
namespace PMP = CGAL::Polygon_mesh_processing;
using namespace test::prism;
using router::voids::CutterKind;
using router::voids::OpeningBounds;

EMesh to_cgal(const Mesh& m) {
  EMesh out;
  std::vector<EMesh::Vertex_index> v;
  for (std::size_t i = 0; i + 2 < m.positions.size(); i += 3) {
    v.push_back(out.add_vertex(EK::Point_3(m.positions[i], m.positions[i + 1], m.positions[i + 2])));
  }
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    out.add_face(v[m.indices[t]], v[m.indices[t + 1]], v[m.indices[t + 2]]);
  }
  return out;
}

// The exact volume of the host less every cutter (the cutters do not overlap), or NaN when CGAL
// declines.
double oracle_volume(const Mesh& host, const std::vector<Mesh>& cutters) {
  EMesh h = to_cgal(host);
  EK::FT v = PMP::volume(h);
  for (const Mesh& c : cutters) {
    EMesh a = to_cgal(host), b = to_cgal(c), out;
    if (!PMP::corefine_and_compute_intersection(a, b, out)) return NAN;
    if (out.number_of_faces() != 0) v -= PMP::volume(out);
  }
  return CGAL::to_double(v);
}

// A ring in (s, t) (counter-clockwise) with a triangulation of its area, extruded over h in [h0, h1]
// and carried by `to` from (s, t, h) into space; outward whatever the map's handedness.
struct Profile {
  std::vector<Point2> ring;
  std::vector<std::array<int, 3>> tris;
};

template <class Map>
Mesh extrude(const Profile& p, double h0, double h1, Map&& to) {
  Mesh m;
  const int n = static_cast<int>(p.ring.size());
  for (const double h : {h0, h1}) {
    for (const Point2& q : p.ring) {
      const Vector3 x = to(Vector3{q.x, q.y, h});
      m.positions.insert(m.positions.end(), {static_cast<float>(x.x), static_cast<float>(x.y), static_cast<float>(x.z)});
    }
  }
  auto tri = [&](int a, int b, int c) {
    m.indices.insert(m.indices.end(), {std::uint32_t(a), std::uint32_t(b), std::uint32_t(c)});
  };
  for (const auto& t : p.tris) {
    tri(t[0], t[2], t[1]);
    tri(n + t[0], n + t[1], n + t[2]);
  }
  for (int i = 0; i < n; ++i) {
    const int j = (i + 1) % n;
    tri(i, j, n + j);
    tri(i, n + j, n + i);
  }
  if (mesh_check::signed_volume(m) < 0.0) {
    for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) std::swap(m.indices[t + 1], m.indices[t + 2]);
  }
  return m;
}

Profile rect_profile(double x0, double y0, double x1, double y1) {
  return {rect(x0, y0, x1, y1), {{0, 1, 2}, {0, 2, 3}}};
}

// An L: the rectangle [x0, x1] x [y0, y1] less its corner above y0 + sy and right of x0 + sx.
Profile l_profile(double x0, double y0, double x1, double y1, double sx, double sy) {
  return {{{x0, y0}, {x1, y0}, {x1, y0 + sy}, {x0 + sx, y0 + sy}, {x0 + sx, y1}, {x0, y1}},
          {{0, 1, 2}, {0, 2, 3}, {0, 3, 5}, {3, 4, 5}}};
}

// A convex polygon through k points at increasing angles on a circle.
Profile convex_profile(std::mt19937_64& rng, Point2 c, double r, int k) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Profile p;
  for (int i = 0; i < k; ++i) {
    const double a = 2.0 * M_PI * (i + 0.15 + 0.7 * unit(rng)) / k;
    p.ring.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
  }
  for (int i = 1; i + 1 < k; ++i) p.tris.push_back({0, i, i + 1});
  return p;
}

Profile turned(Profile p, Point2 c, double angle) {
  const double cs = std::cos(angle), sn = std::sin(angle);
  for (Point2& q : p.ring) {
    const Point2 d = q - c;
    q = {c.x + d.x * cs - d.y * sn, c.y + d.x * sn + d.y * cs};
  }
  return p;
}

// Why the rung handed the openings on, from its figures.
std::string refusal(const std::optional<pc::driver::PrismCutResult>& r, const pc::driver::RunStats& s) {
  if (s.candidates == 0) return "not a prism";
  if (s.blocked != 0) return "blocked";
  if (s.cut == 0) return "no prism cut";
  if (!r) return "declined by the finishing";
  return "partly cut";
}

TEST(PrismCutOracle, RandomPrismsThroughRandomHosts) {
  std::mt19937_64 rng(0x5eed2026);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  constexpr int kCases = 48;
  std::map<std::string, int> refused;
  int cut = 0;
  for (int iter = 0; iter < kCases; ++iter) {
    SCOPED_TRACE("case " + std::to_string(iter));
    // The host in its own axes: x along the wall, y up, z through its thickness. A stepped host
    // is thicker left of x = step.
    const double len = 2.0 + 4.0 * unit(rng), height = 1.5 + 1.5 * unit(rng), thick = 0.15 + 0.3 * unit(rng);
    const bool stepped = iter % 4 == 3;
    const double step = len * (0.3 + 0.4 * unit(rng)), thick2 = thick * (0.4 + 0.4 * unit(rng));
    const bool spin = iter % 3 != 0;
    const Placement world = spin ? rotation({unit(rng) - 0.5, unit(rng) - 0.5, unit(rng) + 0.1}, 6.0 * unit(rng))
                                 : Placement{};
    Mesh host;
    if (!stepped) {
      host = extrude(rect_profile(0, 0, len, height), 0.0, thick, [&](const Vector3& x) { return world.apply(x); });
    } else {
      // The L in (x, z) extruded along y.
      host = extrude(l_profile(0, 0, len, thick, step, thick2), 0.0, height,
                     [&](const Vector3& x) { return world.apply({x.x, x.z, x.y}); });
    }

    // One to six prisms in (x, y), each in its own column of the face: several cuts re-triangulate
    // the pieces that earlier ones left.
    const int count = 1 + iter % 6;
    std::vector<CutterKind> openings;
    std::vector<Mesh> cutters;
    double cutter_area = 0.0;
    for (int k = 0; k < count; ++k) {
      const double span = len / count, x_lo = k * span;
      // Neighbours stay well apart: the rung holds back prisms whose boxes in their own axes
      // (wider than a turned profile) come near each other.
      const double w = span * (0.25 + 0.35 * unit(rng)), h = height * (0.15 + 0.3 * unit(rng));
      const double x0 = x_lo + 0.15 * span + (span * 0.7 - w) * unit(rng), y0 = height * 0.1 + (height * 0.8 - h) * unit(rng);
      const Point2 c{x0 + 0.5 * w, y0 + 0.5 * h};
      const double r = 0.5 * std::min(w, h);
      Profile p;
      const int shape = static_cast<int>(unit(rng) * 4);
      switch (shape) {
        case 0: p = rect_profile(x0, y0, x0 + w, y0 + h); break;
        case 1: p = turned(rect_profile(c.x - 0.6 * r, c.y - 0.4 * r, c.x + 0.6 * r, c.y + 0.4 * r), c, unit(rng) * 3.0); break;
        case 2: p = convex_profile(rng, c, r, 3 + static_cast<int>(unit(rng) * 6)); break;
        default: p = l_profile(x0, y0, x0 + w, y0 + h, w * (0.3 + 0.4 * unit(rng)), h * (0.3 + 0.4 * unit(rng))); break;
      }
      // Through the host, or (in a plain box) a recess from its near face.
      const bool blind = !stepped && unit(rng) < 0.25;
      const double z0 = -0.1, z1 = blind ? thick * (0.3 + 0.4 * unit(rng)) : thick + 0.1;
      Mesh m = extrude(p, z0, z1, [&](const Vector3& x) { return world.apply(x); });
      cutter_area += pc::checks::surface_area(m);
      const auto [lo, hi] = m.bounds();
      const OpeningBounds bounds{{lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}, std::nullopt};
      const auto id = static_cast<std::uint32_t>(k + 1);
      if (!spin && shape == 0) {
        openings.push_back(CutterKind::axis_box(OpeningBounds{bounds.min, bounds.max, Vec3d{0, 0, 1}}, {id}));
      } else {
        openings.push_back(CutterKind::mesh_cutter(bounds, m.clone(), {id}));
      }
      cutters.push_back(std::move(m));
    }

    const double oracle = oracle_volume(host, cutters);
    ASSERT_TRUE(std::isfinite(oracle));
    const double tol = (pc::checks::surface_area(host) + cutter_area) * 1.52587890625e-05 + 1e-9;

    // The last rung alone.
    program::openings::VoidContext context;
    context.cutters = openings;
    context.merged = openings;
    program::openings::Execution last;
    const Mesh fallback = last.cut_in_frame(host.clone(), context, 1, program::openings::host_bounds(host), true);
    const double last_volume = mesh_check::signed_volume(fallback);
    EXPECT_NEAR(last_volume, oracle, tol) << "last rung";

    // The prism rung.
    pc::driver::RunStats stats;
    const auto r = pc::driver::run(host, openings, 2, &stats);
    if (!r || !r->leftover.empty()) {
      ++refused[refusal(r, stats)];
      continue;
    }
    ++cut;
    EXPECT_TRUE(mesh_check::closed_enough_to_emit(r->mesh));
    EXPECT_TRUE(exact_topology::strict_closed_mesh(r->mesh));
    const double v = mesh_check::signed_volume(r->mesh);
    EXPECT_NEAR(v, oracle, tol);
    EXPECT_NEAR(v, last_volume, 2.0 * tol);
  }
  std::string why;
  for (const auto& [reason, n] : refused) why += " " + reason + ": " + std::to_string(n);
  // Every shape here is a prism the rung is built for; a few may still be handed on (a profile
  // edge too short to build, a finishing that declines), never most of them.
  EXPECT_GE(2 * cut, kCases) << "handed on:" << why;
  RecordProperty("handed_on", why);
}

}  // namespace
}  // namespace korvo::geometry
