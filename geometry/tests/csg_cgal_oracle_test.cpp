// The clipping processor's booleans against CGAL's exact corefinement (CGAL only as a test oracle):
// random boxes on a dyadic grid, touching, flush, overlapping, nested or apart, some of them
// turned by the exact rotation (3/5, 4/5) about an axis so that their corners stay dyadic. Each
// pair goes through subtract_single, union_meshes and intersection_mesh; an answer is a strictly
// closed, outward mesh whose volume is CGAL's (exactly where every result corner is dyadic), or a
// refusal that left a record.
#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/corefinement.h>
#include <CGAL/Polygon_mesh_processing/measure.h>
#include <CGAL/Surface_mesh.h>
#include <gmpxx.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "exact_topology/exact_topology.hpp"
#include "exact_topology/kernel_grid.hpp"
#include "kernel/wide_int.hpp"
#include "korvo/geometry/csg/clipping.hpp"

namespace korvo::geometry {
namespace {

using EK = CGAL::Exact_predicates_exact_constructions_kernel;
using EMesh = CGAL::Surface_mesh<EK::Point_3>;
namespace PMP = CGAL::Polygon_mesh_processing;

enum class Op { Difference, Union, Intersection };
constexpr const char* kOpNames[] = {"difference", "union", "intersection"};

// A box as a corner and three edge vectors (a right-handed frame); 8 shared corners, 12 outward
// triangles.
Mesh box(std::array<double, 3> at, std::array<std::array<double, 3>, 3> e) {
  Mesh m;
  for (int i = 0; i < 8; ++i) {
    for (int a = 0; a < 3; ++a) {
      double v = at[a];
      for (int k = 0; k < 3; ++k) {
        if ((i >> k) & 1) v += e[k][a];
      }
      m.positions.push_back(static_cast<float>(v));
    }
  }
  m.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
               2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
  return m;
}

Mesh axis_box(std::array<double, 3> lo, std::array<double, 3> hi) {
  return box(lo, {{{hi[0] - lo[0], 0, 0}, {0, hi[1] - lo[1], 0}, {0, 0, hi[2] - lo[2]}}});
}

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

// CGAL's volume of a op b, or NaN when it declines.
double cgal_volume(const Mesh& a, const Mesh& b, Op op) {
  EMesh ma = to_cgal(a), mb = to_cgal(b), out;
  bool ok = false;
  switch (op) {
    case Op::Difference: ok = PMP::corefine_and_compute_difference(ma, mb, out); break;
    case Op::Union: ok = PMP::corefine_and_compute_union(ma, mb, out); break;
    case Op::Intersection: ok = PMP::corefine_and_compute_intersection(ma, mb, out); break;
  }
  if (!ok) return NAN;
  if (out.number_of_faces() == 0) return 0.0;
  return CGAL::to_double(PMP::volume(out));
}

// The mesh's volume summed in double precision: exact for corners that are multiples of 1/64
// within +-8, the only ones the axis-aligned rounds make.
double volume(const Mesh& m) {
  double v = 0.0;
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    const float* a = &m.positions[3 * std::size_t{m.indices[t]}];
    const float* b = &m.positions[3 * std::size_t{m.indices[t + 1]}];
    const float* c = &m.positions[3 * std::size_t{m.indices[t + 2]}];
    v += double{a[0]} * (double{b[1]} * c[2] - double{b[2]} * c[1]) -
         double{a[1]} * (double{b[0]} * c[2] - double{b[2]} * c[0]) +
         double{a[2]} * (double{b[0]} * c[1] - double{b[1]} * c[0]);
  }
  return v / 6.0;
}

// Six times a dyadic volume in units of 2^-48 (a grid step cubed), as decimal text.
std::string volume6_text(double v) {
  const mpz_class n(std::ldexp(6 * v, 48));
  return n.get_str();
}

struct Pair {
  std::string kind;
  Mesh a;
  Mesh b;
  bool exact = true;  // every corner of every result is dyadic
};

// One random pair. Coordinates are multiples of 1/8 in [-2, 2]; the second box is placed against
// the first by the relation the round asks for.
Pair random_pair(std::mt19937& rng, int round) {
  std::uniform_int_distribution<int> q(-16, 16), len(2, 16), pick(0, 2);
  const auto eighth = [](int v) { return v / 8.0; };
  std::array<double, 3> lo{}, hi{};
  for (int a = 0; a < 3; ++a) {
    lo[a] = eighth(q(rng));
    hi[a] = lo[a] + eighth(len(rng));
  }
  Pair p;
  p.a = axis_box(lo, hi);
  std::array<double, 3> blo{}, bhi{};
  const int axis = pick(rng);
  switch (round % 7) {
    case 0:  // overlapping anywhere
      for (int a = 0; a < 3; ++a) {
        blo[a] = eighth(q(rng));
        bhi[a] = blo[a] + eighth(len(rng));
      }
      p.kind = "random";
      break;
    case 1:  // touching along a face, partly overlapping in the other two axes
      for (int a = 0; a < 3; ++a) {
        blo[a] = lo[a] + eighth(std::uniform_int_distribution<int>(-4, 4)(rng));
        bhi[a] = blo[a] + eighth(len(rng));
      }
      blo[axis] = hi[axis];
      bhi[axis] = hi[axis] + eighth(len(rng));
      p.kind = "touching";
      break;
    case 2:  // nested inside the first
      for (int a = 0; a < 3; ++a) {
        const double w = hi[a] - lo[a];
        blo[a] = lo[a] + w / 4;
        bhi[a] = hi[a] - w / 4;
      }
      p.kind = "inside";
      break;
    case 3:  // containing the first
      for (int a = 0; a < 3; ++a) {
        blo[a] = lo[a] - eighth(len(rng));
        bhi[a] = hi[a] + eighth(len(rng));
      }
      p.kind = "containing";
      break;
    case 4:  // apart along one axis
      blo = lo;
      bhi = hi;
      blo[axis] = hi[axis] + eighth(len(rng));
      bhi[axis] = blo[axis] + eighth(len(rng));
      p.kind = "apart";
      break;
    case 5:  // flush: sharing two opposite face planes, crossing in the third axis
      blo = lo;
      bhi = hi;
      for (int a = 0; a < 3; ++a) {
        if (a == axis) continue;
        blo[a] = lo[a] + (hi[a] - lo[a]) / 2;
        bhi[a] = hi[a] + eighth(len(rng));
        break;
      }
      p.kind = "flush";
      break;
    default: {  // turned by (3/5, 4/5) about z: edge vectors (3, 4, 0)s, (-4, 3, 0)t, (0, 0, h)
      const double s = eighth(std::uniform_int_distribution<int>(1, 3)(rng)) / 2;
      const double t = eighth(std::uniform_int_distribution<int>(1, 3)(rng)) / 2;
      const std::array<double, 3> at{(lo[0] + hi[0]) / 2, lo[1] - eighth(4), lo[2] - eighth(pick(rng))};
      p.b = box(at, {{{3 * s, 4 * s, 0}, {-4 * t, 3 * t, 0}, {0, 0, hi[2] - lo[2] + eighth(len(rng))}}});
      p.kind = "turned";
      p.exact = false;
      return p;
    }
  }
  p.b = axis_box(blo, bhi);
  return p;
}

// A union that merged its operands, or an intersection answered empty, because the kernel tripped
// or left a partial arrangement.
bool refused_with_record(const csg::ClippingProcessor& clipper) {
  for (const auto& f : clipper.failures()) {
    if (f.reason.kind == diagnostics::BoolFailureKind::OperandTooLarge ||
        f.reason.kind == diagnostics::BoolFailureKind::KernelOutputInvalid) {
      return true;
    }
  }
  return false;
}

TEST(ClippingCgalOracle, RandomBoxesMatchTheExactVolumes) {
  std::mt19937 rng(20261215);
  int compared = 0;
  int refused = 0;
  for (int round = 0; round < 70; ++round) {
    const Pair p = random_pair(rng, round);
    for (const Op op : {Op::Difference, Op::Union, Op::Intersection}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " (" << p.kind << ") "
                                        << kOpNames[static_cast<int>(op)]);
      csg::ClippingProcessor clipper;
      Mesh ours;
      bool refusal = false;
      switch (op) {
        case Op::Difference: {
          const csg::SubtractOutcome out = clipper.subtract_single(p.a, p.b, false);
          if (!out.is_rejected()) {
            ours = out.mesh.clone();
          } else if (out.reject == csg::GroupReject::NoOverlap || out.reject == csg::GroupReject::Unchanged) {
            ours = p.a.clone();  // the host stays as it is
          } else {
            refusal = true;
          }
          break;
        }
        case Op::Union: {
          const std::vector<Mesh> both{p.a.clone(), p.b.clone()};
          ours = clipper.union_meshes(both);
          refusal = refused_with_record(clipper);
          break;
        }
        case Op::Intersection:
          ours = clipper.intersection_mesh(p.a, p.b);
          refusal = refused_with_record(clipper);
          break;
      }
      if (refusal) {
        // A refusal is never silent.
        EXPECT_FALSE(clipper.failures().empty());
        ++refused;
        continue;
      }
      // Boxes apart leave their note and nothing else.
      for (const auto& f : clipper.failures()) {
        EXPECT_EQ(f.reason.kind, diagnostics::BoolFailureKind::NoBoundsOverlap) << f.reason.text;
      }
      if (!ours.positions.empty()) {
        // Operands apart come back merged: two closed shells, each strictly closed.
        EXPECT_TRUE(exact_topology::strict_closed_mesh(ours));
      }
      const double theirs = cgal_volume(p.a, p.b, op);
      if (std::isnan(theirs)) continue;
      const double v = volume(ours);
      if (p.exact) {
        EXPECT_EQ(v, theirs);
        if (!ours.positions.empty()) {
          const auto grid = exact_topology::kernel_grid::analyze(ours, true);
          ASSERT_TRUE(grid.has_value());
          // Six times the volume in units of a grid step cubed.
          EXPECT_EQ(kernel::to_decimal(grid->six_volume), volume6_text(theirs));
        }
      } else {
        EXPECT_NEAR(v, theirs, 1e-5 * (1 + std::fabs(theirs)));
      }
      ++compared;
    }
  }
  // Nearly every pair is answered, not refused.
  EXPECT_GT(compared, 190) << refused << " refused";
}

}  // namespace
}  // namespace korvo::geometry
