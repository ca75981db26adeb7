/*
 * Runs boolean operations on indexed meshes by way of triangle soups. Operands are snapped to a
 * grid of 2^-16, have their corners welded where the operation asks for it, and are wound outward
 * before the boolean code sees them. Differences and unions come back as meshes, intersections as
 * a soup. Union and intersection start a budget of their own, while the subtractions draw on the
 * one already running; once it trips, the operations give up their geometry.
 */
#include "kernel/mesh_bridge.hpp"

#include <cmath>

#include "korvo/geometry/kernel/budget.hpp"
#include "kernel/abutting/merge.hpp"
#include "kernel/arrangement/boolean.hpp"
#include "kernel/plane_weld/promotion.hpp"
#include "kernel/signed_volume.hpp"

namespace korvo::geometry::kernel::mesh_bridge {

namespace boolean = arrangement::boolean;
using arrangement::classify::Op;

// Rounds to the nearest multiple of 1/65536, halves away from zero: 0.1 becomes 6553.6, then 6554,
// then 0.100006103515625.
double snap(double v) noexcept { return std::round(v * 65536.0) * 0x1p-16; }

// A triangle with an index out of range or a coordinate that is not finite is dropped whole, and
// one or two leftover indices at the end are ignored. The soup can therefore be shorter than the
// mesh, and its positions need not match the mesh's triangle numbers.
Soup mesh_to_tris(const Mesh& mesh) {
  Soup out;
  const std::size_t n = mesh.indices.size() / 3;
  out.reserve(n);
  for (std::size_t t = 0; t < n; ++t) {
    Triangle3 tri;
    bool ok = true;
    for (int c = 0; c < 3 && ok; ++c) {
      const std::size_t i = mesh.indices[3 * t + static_cast<std::size_t>(c)];
      // With nine position values, index 2 needs 9 and passes; index 3 needs 12 and drops the
      // triangle.
      if (3 * i + 3 > mesh.positions.size()) {
        ok = false;
        break;
      }
      for (int k = 0; k < 3; ++k) {
        const double v = mesh.positions[3 * i + static_cast<std::size_t>(k)];
        if (!std::isfinite(v)) ok = false;
        tri[c][k] = snap(v);
      }
    }
    if (ok) out.push_back(tri);
  }
  return out;
}

// A negative total volume means the surface is wound inward, and swapping two corners of every
// triangle turns it over. The soup is flipped as a whole, so it must already be wound
// consistently. On a closed surface the reference point does not alter the volume; the box centre
// keeps the terms small.
Soup orient_outward(Soup soup) {
  const std::optional<Point3> c = aabb_centre(soup);
  if (!c) return soup;
  const double v = signed_volume6_about(soup, *c);
  if (v < 0.0) {
    for (Triangle3& t : soup) std::swap(t[1], t[2]);
  }
  return soup;
}

// Each kept triangle gets three vertices of its own, all with the face normal, so no vertex is
// shared between faces. Tags are pushed in step with the triangles, which keeps tag k belonging to
// triangle k.
Mesh tris_to_mesh_impl(std::span<const Triangle3> soup, bool keep_planes) {
  Mesh m = Mesh::with_capacity(3 * soup.size(), 3 * soup.size());
  std::vector<PlaneTag> tags;
  tags.reserve(soup.size());
  for (const Triangle3& t : soup) {
    // Corners that round onto one 32-bit point leave a triangle without area whose zero-length
    // edge fails every closure audit; its two other edges are one edge used once each way, so
    // leaving it out keeps every other edge paired and the volume as it was.
    const auto same = [](const Point3& a, const Point3& b) {
      // Near 1000 the 32-bit spacing is 2^-14, so 1000 and 1000.00001 count as the same
      // coordinate.
      for (std::size_t k = 0; k < 3; ++k)
        if (!(static_cast<float>(a[k]) == static_cast<float>(b[k]))) return false;
      return true;
    };
    if (same(t[0], t[1]) || same(t[1], t[2]) || same(t[2], t[0])) continue;
    const Vec3d u{t[1][0] - t[0][0], t[1][1] - t[0][1], t[1][2] - t[0][2]};
    const Vec3d w{t[2][0] - t[0][0], t[2][1] - t[0][1], t[2][2] - t[0][2]};
    const Vec3d n{u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    const double nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    PlaneTag tag;
    // nn is the squared length of the cross product. It can be zero for three distinct corners on
    // one line; the triangle is still kept, with a substitute plane of normal +z through its first
    // corner.
    if (nn > 0.0) {
      const double len = std::sqrt(nn);
      tag.normal = {n[0] / len, n[1] / len, n[2] / len};
      tag.offset = tag.normal[0] * t[0][0] + tag.normal[1] * t[0][1] + tag.normal[2] * t[0][2];
    } else {
      tag.normal = {0.0, 0.0, 1.0};
      tag.offset = t[0][2];
    }
    // Read before the corners are added, so that it is the index of the first of them.
    const auto v = static_cast<std::uint32_t>(m.vertex_count());
    for (const Point3& p : t) m.add_vertex(p, tag.normal);
    m.indices.insert(m.indices.end(), {v, v + 1, v + 2});
    tags.push_back(tag);
  }
  if (keep_planes) m.plane_tags = std::move(tags);
  return m;
}

void start_operation() noexcept {
  incidence_work::op() = 0;
  budget::begin();
}

// Corners are welded before the cutter is oriented, so its winding is judged on the shape that is
// actually subtracted. The host stays as it is.
SubtractChange subtract_with_change(const Mesh& host, const Mesh& cutter, bool subtract_promotion) {
  if (budget::tripped()) return {};
  const Soup h = orient_outward(mesh_to_tris(host));
  Soup c = mesh_to_tris(cutter);
  if (subtract_promotion) (void)plane_weld::promotion::promote_subtract_cutter_onto_host_faces(c, h);
  else (void)plane_weld::promotion::promote_cutter_verts_onto_host_faces(c, h);
  if (budget::tripped()) return {};
  const std::vector<Soup> comps{orient_outward(std::move(c))};
  boolean::Lenient r = boolean::difference_all_lenient_with_conformity(h, comps);
  return SubtractChange{tris_to_mesh_impl(r.soup, false), r.changed, r.conforming};
}

namespace {
// Whether the lenient difference removed what the cutters hold of the host, to 1 %: the audit's own
// exact work is charged neither to the operation nor to the element. None when the budget trips.
std::optional<bool> volume_audit(std::span<const Triangle3> host, std::span<const Soup> comps,
                                 std::span<const Triangle3> result) {
  // start_operation below resets the running counters, so they are saved here and put back on both
  // ways out.
  const budget::CounterSnapshot saved = budget::snapshot_counters();
  double s = 0.0;
  for (const Soup& c : comps) {
    // A fresh budget for each component keeps one costly intersection from using up the next one's
    // share.
    start_operation();
    const boolean::Conformity i = boolean::boolean_with_conformity(host, c, Op::Intersection);
    if (budget::tripped()) {
      budget::restore_counters(saved);
      return std::nullopt;
    }
    // The sum equals the volume removed only if the components do not overlap; shared volume would
    // count twice.
    s += std::fabs(signed_volume6(i.soup));
  }
  budget::restore_counters(saved);
  const Point3 c = aabb_centre(host).value_or(Point3{0, 0, 0});
  const double vh = signed_volume6_about(host, c), vr = signed_volume6_about(result, c);
  // With a host of 6, a result of 4.5 and s = 1.5 the error is 0. A result of 4.48 leaves 0.02,
  // above the 0.015 allowed, and fails. The floor of 1e-9 keeps the tolerance above zero when the
  // cutters hold nothing of the host.
  return std::fabs(std::fabs(vh) - std::fabs(vr) - s) <= 0.01 * std::max(s, 1e-9);
}
}  // namespace

// Subtracts batch after batch, each result becoming the host of the next. An exact difference is
// tried first; where it gives none, the lenient one is taken, but only if its volumes pass the
// audit. One failed audit refuses the whole call, including batches already subtracted.
SubtractManyOutcome subtract_many_with_conformity(const Mesh& host, std::span<const Mesh> cutters,
                                                  bool subtract_promotion, bool keep_unchanged) {
  SubtractManyOutcome out;
  if (budget::tripped()) return out;
  Soup h = orient_outward(mesh_to_tris(host));
  std::vector<Soup> soups;
  soups.reserve(cutters.size());
  // The host's faces and hierarchies serve every cutter's weld.
  std::optional<plane_weld::promotion::PreparedHost> prepared;
  for (const Mesh& m : cutters) {
    Soup c = mesh_to_tris(m);
    // Built once, at the first cutter with triangles. h must not change while the welding loop
    // runs, and it is first replaced in the batch loop.
    if (!prepared && !c.empty() && !h.empty()) prepared.emplace(h);
    if (prepared) {
      out.moved_corners += subtract_promotion
                               ? plane_weld::promotion::promote_subtract_cutter_onto_host_faces(c, *prepared)
                               : plane_weld::promotion::promote_cutter_verts_onto_host_faces(c, *prepared);
    }
    if (budget::tripped()) return out;
    soups.push_back(orient_outward(std::move(c)));
  }
  const std::vector<Soup> comps = abutting::merge_abutting_components(std::move(soups));
  out.components = comps.size();
  const std::vector<std::vector<std::uint32_t>> batches = boolean::conflict_free_batches(comps);
  out.batches = batches.size();
  bool changed = false, exact = true;
  for (const auto& batch : batches) {
    std::vector<Soup> part;
    part.reserve(batch.size());
    for (const std::uint32_t k : batch) part.push_back(comps[k]);
    // A failed attempt leaves h untouched, so the lenient call starts from the same host.
    if (auto d = boolean::difference_all(h, part)) {
      changed = changed || d->changed;
      h = std::move(d->soup);
      continue;
    }
    exact = false;
    boolean::Lenient l = boolean::difference_all_lenient_with_conformity(h, part);
    if (budget::tripped()) return SubtractManyOutcome{ManyResult::Refused, {}, false, std::nullopt,
                                                      out.moved_corners, out.components, out.batches};
    // The audit compares the host before and after, so it must run before h is replaced.
    const std::optional<bool> audit = volume_audit(h, part, l.soup);
    if (!audit || !*audit) {
      return SubtractManyOutcome{ManyResult::Refused, {}, false, std::nullopt, out.moved_corners, out.components,
                                 out.batches};
    }
    changed = changed || l.changed;
    h = std::move(l.soup);
  }
  out.exact = exact;
  if (changed) {
    out.result = ManyResult::Difference;
    out.difference = tris_to_mesh_impl(h, false);
  } else {
    out.result = ManyResult::Unchanged;
    // Handed back only on request and only if no batch needed the lenient path.
    if (keep_unchanged && exact) out.unchanged_mesh = tris_to_mesh_impl(h, false);
  }
  return out;
}

UnionConformity union_with_conformity(const Mesh& a, const Mesh& b) {
  start_operation();
  // Both operands sit in one vector because the welding may move corners of either; they are
  // oriented afterwards.
  std::vector<Soup> ops{mesh_to_tris(a), mesh_to_tris(b)};
  plane_weld::promotion::promote_operands_mutually(ops);
  const Soup sa = orient_outward(std::move(ops[0])), sb = orient_outward(std::move(ops[1]));
  const boolean::Conformity r = boolean::boolean_with_conformity(sa, sb, Op::Union);
  if (budget::tripped()) return UnionConformity{Mesh{}, false};
  // Unlike the differences, a union keeps its plane tags.
  return UnionConformity{tris_to_mesh_impl(r.soup, true), r.conforming};
}

// No corners are welded here, and the soup is returned without the 32-bit corner filter of
// tris_to_mesh_impl.
IntersectionTris intersection_tris(const Mesh& a, const Mesh& b) {
  start_operation();
  const Soup sa = orient_outward(mesh_to_tris(a)), sb = orient_outward(mesh_to_tris(b));
  boolean::Conformity r = boolean::boolean_with_conformity(sa, sb, Op::Intersection);
  if (budget::tripped()) return {};
  return IntersectionTris{std::move(r.soup), r.conforming};
}

}  // namespace korvo::geometry::kernel::mesh_bridge
