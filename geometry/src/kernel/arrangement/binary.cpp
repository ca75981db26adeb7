/*
 * Cuts a host soup against one cutter or several and gathers the pieces of both sides over one
 * vertex table. The two entry points vet their input, give each cutter triangle a component index
 * and each component a band, and hand over to arrange_scoped. There candidate pairs fill one work
 * list per side, the lists become constraints, and a single interner numbers the vertices of both
 * retriangulations, so an id means the same vertex in host and cutter pieces. Coordinates in f64
 * are worked out later, on demand.
 */
#include "kernel/arrangement/binary.hpp"

#include "kernel/broadphase/bvh.hpp"
#include "kernel/fixed/materialize.hpp"
#include "kernel/rational.hpp"
#include "korvo/geometry/kernel/budget.hpp"

namespace korvo::geometry::kernel::arrangement {

namespace binary {

namespace {
// The one failure makes failed() true while all tables stay empty, so callers must look at
// failures before they read pieces.
Arrangement refused() {
  Arrangement a;
  a.failures = 1;
  return a;
}
}  // namespace

Arrangement arrange(std::span<const Triangle3> a, std::span<const Triangle3> b) {
  if (!admissible(a) || !admissible(b)) return refused();
  // The single cutter is component 0 throughout, which is also the index of its one band.
  const std::vector<std::uint32_t> map(b.size(), 0);
  return arrange_scoped(a, b, map, {near_band::NearBand::from_operands(a, b)});
}

Arrangement arrange_components(std::span<const Triangle3> a, std::span<const Soup> components) {
  if (!admissible(a)) return refused();
  for (const Soup& c : components) {
    if (!admissible(c)) return refused();
  }
  Soup b;
  std::vector<std::uint32_t> map;
  std::vector<near_band::NearBand> bands;
  // The host's scale once: taken with every component again, it cost host size times components.
  const near_band::NearBand host_band = near_band::NearBand::from_operands(a, {});
  for (std::size_t k = 0; k < components.size(); ++k) {
    b.insert(b.end(), components[k].begin(), components[k].end());
    map.insert(map.end(), components[k].size(), static_cast<std::uint32_t>(k));
    // bands[k] has to line up with the k written to map, so an empty component still adds a band
    // although it adds no triangles.
    bands.push_back(near_band::NearBand::joined(host_band, near_band::NearBand::from_operands(components[k], {})));
  }
  return arrange_scoped(a, b, map, std::move(bands));
}

Arrangement arrange_scoped(std::span<const Triangle3> a, std::span<const Triangle3> b,
                           std::span<const std::uint32_t> component_of, std::vector<near_band::NearBand> bands) {
  Arrangement out;
  WorkLists la(a.size()), lb(b.size());
  broadphase::for_each_candidate(a, b, [&](std::size_t i, std::span<const std::uint32_t> js) {
    for (const std::uint32_t j : js) {
      // Returning false ends the enumeration; the steps below still run on the pairs filed so far,
      // so the arrangement is then partial without counting a failure.
      if (budget::tripped()) return false;
      file_pair(a[i], b[j], la, i, lb, j, bands.at(component_of[j]), out.stats);
    }
    return true;
  });
  std::vector<std::uint8_t> contact_a(a.size()), contact_b(b.size());
  bool any_contact = false;
  // The inner single = is intended: it stores the triangle's contact flag, and the stored value
  // feeds any_contact.
  for (std::size_t i = 0; i < a.size(); ++i) any_contact |= (contact_a[i] = !la.clips[i].empty());
  for (std::size_t j = 0; j < b.size(); ++j) any_contact |= (contact_b[j] = !lb.clips[j].empty());
  std::vector<ImplicitPoint> shared;
  mixed::Built built_a = mixed::build(a, la.cut, la.clips, shared, any_contact);
  mixed::Built built_b = mixed::build(b, lb.cut, lb.clips, shared, any_contact);
  // Propagation waits for both builds because the two sides use the same list of shared points.
  mixed::propagate(a, built_a, shared, la.extra);
  mixed::propagate(b, built_b, shared, lb.extra);
  interner::Interner in;
  in.reserve_more(intern_bound(a.size(), built_a.constraints, la.extra) +
                  intern_bound(b.size(), built_b.constraints, lb.extra));
  RetriangulatedOperand ra =
      retriangulate_each(a, built_a.constraints, la.extra, contact_a, in, out.failures, std::nullopt);
  RetriangulatedOperand rb = retriangulate_each(b, built_b.constraints, lb.extra, contact_b, in, out.failures,
                                                std::span<const std::uint32_t>(component_of));
  interner::Interner::Tables t = in.take();
  out.vertices = std::move(t.points);
  out.vertex_order = std::move(t.sorted);
  out.vertex_lambdas = std::move(t.lambdas);
  out.vertex_intervals = std::move(t.intervals);
  out.host_pieces = std::move(ra.tris);
  out.host_piece_contact = std::move(ra.flags);
  out.cutter_pieces = std::move(rb.tris);
  out.cutter_piece_contact = std::move(rb.flags);
  out.cutter_piece_component = std::move(rb.tags);
  out.component_scales = std::move(bands);
  // One empty slot per vertex: to_f64_pt indexes with at() and would throw on a shorter cache.
  out.vertex_f64_cache.assign(out.vertices.size(), std::nullopt);
  return out;
}

}  // namespace binary

// When even the exact point cannot be had, all three coordinates are NaN, which callers have to
// expect.
Point3 point_f64(const ImplicitPoint& p, const std::optional<fixed::CachedLambda>& lambda) {
  if (p.is_explicit()) return p.coords();
  std::optional<Point3> out;
  if (lambda) out = fixed::materialize::point_to_f64_from_lam(*lambda);
  if (!out) out = fixed::materialize::point_to_f64(p);
  if (out) return *out;
  if (const auto r = rational::point_of(p)) {
    return Point3{rational::to_f64((*r)[0]), rational::to_f64((*r)[1]), rational::to_f64((*r)[2])};
  }
  return Point3{NAN, NAN, NAN};
}

// The first call for v stores its point, so triangles that share v get bitwise equal corners.
Point3 to_f64_pt(Arrangement& arr, std::uint32_t v) {
  std::optional<Point3>& cached = arr.vertex_f64_cache.at(v);
  if (!cached) cached = point_f64(arr.vertices[v], arr.vertex_lambdas[v]);
  return *cached;
}

}  // namespace korvo::geometry::kernel::arrangement
