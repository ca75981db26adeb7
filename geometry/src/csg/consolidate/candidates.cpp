/*
 * Turns the plane plans into one mesh and then weighs that mesh against the raw boolean result.
 * The emitter first joins the plans as built, then with seam-conformed rings and triangles, then
 * as a boundary rebuilt from the source buckets, and stops at the first mesh that passes its
 * closure tests. If none passes, it returns the plain mesh with its open edges, so getting no mesh
 * means that the plain emission failed. Conforming edits the plans in place, so later attempts
 * work on changed plans.
 */
#include "csg/consolidate/candidates.hpp"

#include <bit>
#include <cmath>

#include "csg/consolidate/conform.hpp"
#include "csg/consolidate/emit.hpp"
#include "csg/consolidate/preservation.hpp"
#include "csg/consolidate/source_boundary.hpp"
#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/flat_hash_map.hpp"

namespace korvo::geometry::csg::consolidate {

namespace {

using BitsKey = std::array<std::uint32_t, 3>;
constexpr double kThinHeight = 0x1p-16;

// The grid test comes first and the exact one runs only on request. The exact test is stricter:
// corners that share a grid cell but differ in one float bit match only in the first.
bool accepted(const Mesh& mesh, bool exact) {
  if (mesh.positions.empty()) return false;
  if (conform::open_edges::count_open_boundary_edges_at(mesh, 10000.0) != 0) return false;
  return !exact || count_open_boundary_edges_exact(mesh) == 0;
}

}  // namespace

std::size_t count_open_boundary_edges_exact(const Mesh& mesh) {
  detail::FlatHashMap<BitsKey, std::uint32_t, detail::SeededKeyHash> ids;
  detail::FlatHashMap<std::pair<std::uint32_t, std::uint32_t>, std::int32_t, detail::SeededKeyHash> balance;
  const std::size_t vc = mesh.vertex_count();
  for (std::size_t t = 0; t + 3 <= mesh.indices.size(); t += 3) {
    std::uint32_t id[3];
    bool ok = true;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t i = mesh.indices[t + static_cast<std::size_t>(k)];
      if (i >= vc) {
        ok = false;
        break;
      }
      const float* p = &mesh.positions[3 * std::size_t{i}];
      const BitsKey key{std::bit_cast<std::uint32_t>(p[0]), std::bit_cast<std::uint32_t>(p[1]), std::bit_cast<std::uint32_t>(p[2])};
      const auto next = static_cast<std::uint32_t>(ids.size());
      id[k] = *ids.try_emplace(key, next).first;
    }
    if (!ok) continue;
    for (int e = 0; e < 3; ++e) {
      const std::uint32_t a = id[e], b = id[(e + 1) % 3];
      // An edge walked from the lower id to the higher adds 1 and the other way subtracts 1, so
      // two neighbours with matching winding cancel to 0, while two that walk it the same way
      // leave 2 or -2 and count as open. A triangle with two equal corners leaves -1 on the pair
      // {a, a}, which nothing can bring back to 0.
      balance[{std::min(a, b), std::max(a, b)}] += a < b ? 1 : -1;
    }
  }
  std::size_t open = 0;
  balance.for_each([&](const auto&, std::int32_t v) { open += v != 0; });
  return open;
}

std::size_t count_spike_triangles(const Mesh& mesh) {
  std::size_t spikes = 0;
  const std::size_t vc = mesh.vertex_count();
  for (std::size_t t = 0; t + 3 <= mesh.indices.size(); t += 3) {
    const float* p[3];
    bool ok = true;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t i = mesh.indices[t + static_cast<std::size_t>(k)];
      ok = ok && i < vc;
      if (ok) p[k] = &mesh.positions[3 * std::size_t{i}];
    }
    if (!ok) continue;
    float len[3];
    for (int e = 0; e < 3; ++e) {
      const float* a = p[e];
      const float* b = p[(e + 1) % 3];
      const float dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
      len[e] = std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    const float lo = std::min({len[0], len[1], len[2]}), hi = std::max({len[0], len[1], len[2]});
    // The lower bound keeps zero lengths out of the division. Edges of 0.1, 6 and 6 give a ratio
    // of 60 and count; 0.1, 4 and 4 give 40 and do not.
    if (lo > 1e-6F && hi / lo > 50.0F) ++spikes;
  }
  return spikes;
}

std::optional<Mesh> complete_conformed_candidate(Mesh mesh, bool emitted, bool exact) {
  if (!emitted) return std::nullopt;
  const std::vector<std::uint32_t> saved = mesh.indices;
  mesh.drop_thin_triangles_inner(0, kThinHeight);
  if (accepted(mesh, exact)) return mesh;
  // An unchanged size is taken to mean that the first pass removed nothing, and then the other
  // pass mode is not tried.
  if (mesh.indices.size() != saved.size()) {
    mesh.indices = saved;
    mesh.drop_thin_triangles_inner(1, kThinHeight);
    if (accepted(mesh, exact)) return mesh;
  }
  return std::nullopt;
}

namespace candidates {

std::optional<Mesh> emit(plans::Planned& planned, const BucketMap& buckets, const supported_cells::Supported& supported) {
  auto emit_all = [&](bool conformed) {
    auto e = conform::emit::emit_plans(planned.plans, conformed);
    supported_cells::append_mesh(e.mesh, planned.cell_mesh);
    return e;
  };
  auto plain = emit_all(false);
  if (!plain.ok) return std::nullopt;
  if (conform::open_edges::count_open_boundary_edges_at(plain.mesh, 10000.0) == 0) return std::move(plain.mesh);

  const auto seams = conform::build_seam_map(planned.plans);
  if (conform::conform_plans(planned.plans, seams)) {
    bool loose = false;
    for (auto& p : planned.plans) {
      // Supported plans give up their conformed triangles, and loose records whether another plan
      // still has some. Such triangles make the exact test compulsory for the first conformed
      // mesh; the second attempt drops them and needs the grid test alone.
      if (planned.supported_ids.contains(p.id)) p.conformed_triangles.reset();
      loose = loose || p.conformed_triangles.has_value();
    }
    auto conformed = emit_all(true);
    if (auto c = complete_conformed_candidate(std::move(conformed.mesh), conformed.ok, loose)) return c;
    if (loose) {
      for (auto& p : planned.plans) p.conformed_triangles.reset();
      auto again = emit_all(true);
      if (auto c = complete_conformed_candidate(std::move(again.mesh), again.ok, false)) return c;
    }
  }

  auto rebuilt = source_boundary::build(planned.plans, buckets);
  if (!rebuilt) return std::move(plain.mesh);
  const std::vector<std::uint32_t> saved = rebuilt->indices;
  auto done = complete_conformed_candidate(std::move(*rebuilt), true, true);
  if (done && done->indices == saved && exact_topology::strict_closed_mesh(*done) &&
      preservation::public_weld_closed(*done) && !supported_cells::has_uncertified_needle(*done, supported)) {
    return done;
  }
  return std::move(plain.mesh);
}

Mesh prefer_raw_if_cleaner(const Mesh& raw, Mesh consolidated, const BucketMap& buckets,
                           const supported_cells::Supported& supported) {
  // Directions of the planes; the collection stops at the first pair that is neither parallel
  // nor perpendicular, so at most a handful of directions is ever held.
  std::vector<P3> directions;
  bool oblique = false;
  for (const auto& [k, tris] : buckets) {
    if (tris.empty() || oblique) continue;
    const P3& n = tris.front().normal;
    bool seen = false;
    for (const P3& d : directions) {
      const double c = std::fabs(dot(n, d));
      if (c > 0.99999) {
        seen = true;
        break;
      }
      if (c > 0.01 && c < 0.9999) oblique = true;
    }
    if (!seen && !oblique) directions.push_back(n);
  }
  if (!oblique) {
    const std::size_t limit = directions.empty() ? 4 : 4 * directions.size();
    // A box has 6 buckets and 3 directions, so its limit is 12 and the consolidated mesh is kept
    // without counting edges.
    if (buckets.size() <= limit) return consolidated;
  }
  const std::size_t c = conform::open_edges::count_open_boundary_edges_at(consolidated, 1000.0);
  if (c == 0) return consolidated;
  const std::size_t raw_total = conform::open_edges::count_open_boundary_edges_at(raw, 1000.0) + count_spike_triangles(raw);
  // The comparison is strict, so a tie keeps the consolidated mesh. If that mesh has 4 open edges
  // and no spikes and the raw one has 2 and 1, then 3 < 4 picks the raw one, unless fold planes
  // exist and it holds an uncertified needle.
  if (raw_total < c + count_spike_triangles(consolidated)) {
    if (!supported.fold_planes.empty() && supported_cells::has_uncertified_needle(raw, supported)) return consolidated;
    return raw.clone();
  }
  return consolidated;
}

}  // namespace candidates

}  // namespace korvo::geometry::csg::consolidate
