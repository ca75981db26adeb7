/*
 * Cuts several triangle soups along their mutual intersections into pieces over one set of vertex
 * ids. arrange_many finds operand pairs by box, then triangle pairs, and file_pair stores each
 * result in the work lists of both sides. Those lists become non-crossing constraints, crossing
 * points are shared across operands, and retriangulate_each turns every triangle into pieces. The
 * phases must run in this order, since each reads what the one before completed. A tripped budget
 * ends the loops early and leaves a partial result.
 */
#include "kernel/arrangement/mod.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <cassert>
#include <cmath>

#include "kernel/broadphase/bvh.hpp"
#include "kernel/near_band.hpp"
#include "kernel/predicates.hpp"
#include "kernel/retriangulate/projection_axis.hpp"
#include "kernel/retriangulate/retriangulate.hpp"
#include "kernel/tritri.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "kernel/fminmax.hpp"

namespace korvo::geometry::kernel::arrangement {

namespace {
ImplicitPoint ex(const Point3& p) { return ImplicitPoint::make_explicit(p); }

// Three corners of b exactly on the plane of a put the whole of b on it, so no further point needs
// testing.
bool exactly_coplanar(const Triangle3& a, const Triangle3& b) {
  for (const Point3& p : b) {
    if (predicates::orient3d(ex(p), ex(a[0]), ex(a[1]), ex(a[2])) != Sign::Zero) return false;
  }
  return true;
}

void clip_onto(const Triangle3& host, const Triangle3& other, std::vector<coplanar::SupportedClip>& out) {
  const auto [axis, sign] = retriangulate::projection_axis(host[0], host[1], host[2]);
  // A host without a projection axis gets no clips from this call; the opposite direction of the
  // pair is still tried by file_pair.
  if (axis == retriangulate::kNoAxis) return;
  // The list gathers clips from many pairs, so only the growth of this call is charged.
  const std::size_t before = out.size();
  coplanar::clip_triangle(host, axis, sign, other, out);
  (void)incidence_work::spend(out.size() - before);
}
}  // namespace

bool admissible(std::span<const Triangle3> soup) noexcept {
  for (const Triangle3& t : soup) {
    for (const Point3& p : t) {
      for (const double v : p) {
        if (!(std::fabs(v) <= 0x1p128)) return false;
      }
    }
  }
  return true;
}

void file_pair(const Triangle3& ta, const Triangle3& tb, WorkLists& la, std::size_t i, WorkLists& lb, std::size_t j,
               const near_band::NearBand& band, Stats& stats) {
  ++stats.candidate_pairs;
  (void)incidence_work::spend(1);
  const tritri::TriTriResult r = tritri::tri_tri_intersection_scoped(ta, tb, band);
  switch (r.kind) {
    case tritri::TriTriResult::Kind::Segment:
      ++stats.segments;
      // Each side keeps the other triangle as support, because its plane is what carries the
      // segment across the host.
      la.cut[i].push_back({r.p, r.q, tb});
      lb.cut[j].push_back({r.p, r.q, ta});
      (void)incidence_work::spend(2);
      break;
    case tritri::TriTriResult::Kind::Point:
      ++stats.points;
      la.extra[i].push_back(r.p);
      lb.extra[j].push_back(r.p);
      (void)incidence_work::spend(2);
      break;
    case tritri::TriTriResult::Kind::Coplanar:
      ++stats.coplanar_pairs;
      // The result may be coplanar only by the band; the exact test separates such pairs in the
      // statistics, while both sorts are clipped alike.
      if (!exactly_coplanar(ta, tb)) ++stats.banded_pairs;
      clip_onto(ta, tb, la.clips[i]);
      clip_onto(tb, ta, lb.clips[j]);
      break;
    case tritri::TriTriResult::Kind::Disjoint:
      break;
  }
}

std::size_t intern_bound(std::size_t n, std::span<const std::vector<retriangulate::Constraint>> constraints,
                         std::span<const std::vector<ImplicitPoint>> extra) noexcept {
  // Counts shared points repeatedly, so it can only be too high: 2 triangles with 3 constraints
  // and 1 extra point give 6 + 6 + 1 = 13.
  std::size_t bound = 3 * n;
  for (const auto& c : constraints) bound += 2 * c.size();
  for (const auto& e : extra) bound += e.size();
  return bound;
}

RetriangulatedOperand retriangulate_each(std::span<const Triangle3> soup,
                                         std::span<const std::vector<retriangulate::Constraint>> constraints,
                                         std::span<const std::vector<ImplicitPoint>> extra,
                                         std::span<const std::uint8_t> flags, interner::Interner& in,
                                         std::uint64_t& failures,
                                         std::optional<std::span<const std::uint32_t>> tags) {
  RetriangulatedOperand out;
  in.reserve_more(intern_bound(soup.size(), constraints, extra));
  for (std::size_t t = 0; t < soup.size(); ++t) {
    // Stopping here leaves the remaining triangles without pieces, so the output is not a full
    // cover after a trip.
    if (budget::tripped()) break;
    const std::uint8_t flag = t < flags.size() ? flags[t] : 0;
    // A missing constraint list is a programming error; in release it counts as a failure.
    assert(t < constraints.size());
    if (t >= constraints.size()) {
      ++failures;
      break;
    }
    const Triangle3& tri = soup[t];
    const bool has_extra = t < extra.size() && !extra[t].empty();
    const std::size_t before = out.tris.size();
    // Emits the triangle uncut. It serves both an untouched triangle and one that the
    // retriangulation refuses, so that neither leaves a hole in the surface.
    auto whole = [&] {
      VidTri v;
      for (int k = 0; k < 3; ++k) v[k] = in.intern(ex(tri[k]));
      out.tris.push_back(v);
    };
    // Extra points alone are enough to force a retriangulation: a point on an edge must become a
    // vertex here too, or the neighbours would not match.
    if (constraints[t].empty() && !has_extra) {
      whole();
    } else {
      retriangulate::RetriInput input;
      input.segs = constraints[t];
      if (has_extra) input.points = extra[t];
      input.tri = tri;
      std::optional<retriangulate::Mesh2d> mesh = retriangulate::triangulate(input, in);
      if (!mesh) {
        whole();
      } else {
        failures += mesh->missing;
        out.tris.insert(out.tris.end(), mesh->tris.begin(), mesh->tris.end());
      }
    }
    // One source triangle may give several pieces. Repeating its flag and tag by the number added
    // keeps those arrays parallel to tris: 4 pieces append 4 equal flags.
    const std::size_t added = out.tris.size() - before;
    out.flags.insert(out.flags.end(), added, flag);
    if (tags) {
      const std::uint32_t tag = t < tags->size() ? (*tags)[t] : 0;
      out.tags.insert(out.tags.end(), added, tag);
    }
  }
  return out;
}

ManyArrangement arrange_many(std::span<const Soup> operands) {
  ManyArrangement out;
  out.tris.resize(operands.size());
  for (const Soup& s : operands) {
    // One refused operand rejects the whole call before any work; tris then still has one empty
    // list per operand.
    if (!admissible(s)) {
      out.failures = 1;
      return out;
    }
  }
  std::vector<WorkLists> lists;
  lists.reserve(operands.size());
  for (const Soup& s : operands) lists.emplace_back(s.size());
  // Operand pairs whose boxes meet, through a hierarchy over the operands' boxes: pairs of operands
  // far apart have no candidate triangle pair, and many operands must not cost their square.
  std::vector<broadphase::Box> boxes;
  boxes.reserve(operands.size());
  for (const Soup& s : operands) {
    constexpr double kMax = std::numeric_limits<double>::max();
    // Starts inverted, so the first triangle sets every bound. An operand without triangles keeps
    // the inverted box, and the loop below does not query with it.
    broadphase::Box b{{kMax, kMax, kMax}, {-kMax, -kMax, -kMax}};
    for (const Triangle3& t : s) {
      const broadphase::Box tb = broadphase::triangle_box(t);
      for (int k = 0; k < 3; ++k) {
        b.min[k] = fmin_inline(b.min[k], tb.min[k]);
        b.max[k] = fmax_inline(b.max[k], tb.max[k]);
      }
    }
    boxes.push_back(b);
  }
  const broadphase::Bvh operand_tree = broadphase::Bvh::from_aabbs(boxes);
  // Each operand's scale once, joined per pair: an operand meeting many others is not rescanned.
  std::vector<near_band::NearBand> scales;
  scales.reserve(operands.size());
  for (const Soup& s : operands) scales.push_back(near_band::NearBand::from_operands(s, {}));
  std::vector<std::uint32_t> partners;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (budget::tripped()) break;
    partners.clear();
    if (!operand_tree.empty() && !operands[i].empty()) operand_tree.descend(operand_tree.root(), boxes[i], partners);
    // Sorted partners fix the order in which results are filed, whatever order the tree reports
    // them in.
    std::sort(partners.begin(), partners.end());
    for (const std::uint32_t j : partners) {
      // Overlap is found from both ends, and an operand also meets itself. Operands 0 and 2 are
      // handled while i is 0 and skipped while i is 2.
      if (j <= i) continue;
      const near_band::NearBand band = near_band::NearBand::joined(scales[i], scales[j]);
      broadphase::for_each_candidate(operands[i], operands[j], [&](std::size_t a, std::span<const std::uint32_t> bs) {
        for (const std::uint32_t b : bs) {
          if (budget::tripped()) return false;
          file_pair(operands[i][a], operands[j][b], lists[i], a, lists[j], b, band, out.stats);
        }
        return true;
      });
    }
  }
  // One clip in any operand switches mixed mode on for all of them, because the mode is passed
  // alike to every build.
  bool any_contact = false;
  for (const WorkLists& l : lists) {
    for (const auto& c : l.clips) any_contact = any_contact || !c.empty();
  }
  std::vector<ImplicitPoint> shared;
  std::vector<mixed::Built> built;
  built.reserve(operands.size());
  for (std::size_t k = 0; k < operands.size(); ++k) {
    // All builds append to the same shared list. Propagation waits for the last one, since a
    // crossing found in operand 2 may also lie on a segment of operand 0.
    built.push_back(mixed::build(operands[k], lists[k].cut, lists[k].clips, shared, any_contact));
  }
  for (std::size_t k = 0; k < operands.size(); ++k) {
    mixed::propagate(operands[k], built[k], shared, lists[k].extra);
  }
  std::size_t bound = 0;
  for (std::size_t k = 0; k < operands.size(); ++k) {
    // Computed after propagation, which may have lengthened the extra lists.
    bound += intern_bound(operands[k].size(), built[k].constraints, lists[k].extra);
  }
  out.interner.reserve_more(bound);
  for (std::size_t k = 0; k < operands.size(); ++k) {
    // Every operand interns into the same interner, so equal points get equal ids across operands
    // and the pieces can be compared by id.
    RetriangulatedOperand r =
        retriangulate_each(operands[k], built[k].constraints, lists[k].extra, {}, out.interner, out.failures, std::nullopt);
    out.tris[k] = std::move(r.tris);
  }
  return out;
}

}  // namespace korvo::geometry::kernel::arrangement
