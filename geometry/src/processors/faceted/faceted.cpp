/*
 * Reads the outer shell of a faceted B-rep into rings of points and turns them into one triangle
 * mesh. Lowering does all the decoding, so evaluation needs only the plan and can spread the faces
 * over threads. Each face's result lands in its own slot, and the calling thread then merges the
 * slots in face order and notes the refusals.
 */
#include "processors/faceted/faceted.hpp"

#include <algorithm>
#include <cmath>

#ifdef KORVO_TSAN
#include <atomic>
#include <thread>
#else
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#endif

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/advanced_face/bounds.hpp"
#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/triangulation.hpp"
#include "program/constructor.hpp"

namespace korvo::geometry::processors {

namespace {

using advanced_face::bounds::note_face_refused;

// The limit is inclusive: 63 faces stay on the calling thread, 64 go parallel.
constexpr std::size_t kParallelFaces = 64;

Vector3 to_vec(const Vec3d& p) noexcept { return {p[0], p[1], p[2]}; }

}  // namespace

namespace helpers {

// One unreadable point gives up the whole loop, so a ring is never returned with a vertex missing.
// A loop of fewer than three points is returned as it is, and the caller counts it as degenerate.
std::optional<std::vector<Vec3d>> read_loop_points_by_id(core::EntityDecoder& decoder, std::uint32_t loop_id) {
  const auto ids = decoder.get_polyloop_point_ids_fast(loop_id);
  if (!ids) return std::nullopt;
  std::vector<Vec3d> points;
  points.reserve(ids->size());
  for (const std::uint32_t id : *ids) {
    auto p = decoder.point3(id);
    if (!p) return std::nullopt;
    points.push_back(*p);
  }
  return points;
}

}  // namespace helpers

namespace faceted_plan {

Result<FacetedBrepPlan> lower(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                              const std::optional<Vector3>& offset) {
  if (item.size() == 0) return std::unexpected(Error::geometry("FacetedBrep missing Outer shell"));
  const auto shell = item.get(0)->as_entity_ref();
  if (!shell) return std::unexpected(Error::geometry("Expected entity ref for Outer shell"));
  const auto face_ids = decoder.get_entity_ref_list_fast(*shell);
  if (!face_ids) return std::unexpected(Error::geometry("Failed to get faces from ClosedShell"));
  FacetedBrepPlan plan;
  plan.offset = offset;
  plan.faces.reserve(face_ids->size());
  std::vector<core::EntityDecoder::Point3> cached;
  for (const std::uint32_t face_id : *face_ids) {
    const auto bounds = decoder.get_entity_ref_list_fast(face_id);
    if (!bounds) continue;
    FaceData face;
    bool has_outer = false;
    // Counts bounds too short to enclose an area, so that they do not make the face look
    // incomplete in the check after the loop.
    std::size_t degenerate = 0;
    for (const std::uint32_t bound_id : *bounds) {
      const auto bound = decoder.get_face_bound_fast(bound_id);
      // A bound skipped here raises no counter, which is how the check after the loop finds out
      // that it was lost.
      if (!bound) continue;
      std::vector<Vec3d> ring;
      // The buffer is shared by all bounds of the item, so the previous ring has to be cleared
      // first.
      cached.clear();
      if (decoder.get_polyloop_coords_cached_into(bound->loop, cached)) {
        ring.assign(cached.begin(), cached.end());
      } else {
        // After a failed cached read, this second read only tells whether the loop is too short.
        // Otherwise a refusal reported by the decoder ends the lowering with an error, and without
        // one the bound counts as lost.
        const auto by_id = helpers::read_loop_points_by_id(decoder, bound->loop);
        if (by_id && by_id->size() < 3) {
          ++degenerate;
          continue;
        }
        if (auto refusal = decoder.polyloop_refusal(bound->loop)) return std::unexpected(Error(std::move(*refusal)));
        continue;
      }
      if (!bound->orientation) std::reverse(ring.begin(), ring.end());
      if (bound->outer) {
        // A later outer bound takes over the outer place and the ring held there becomes a hole.
        // This also corrects an inner bound that came first and was taken as outer for the time
        // being.
        if (has_outer) face.holes.push_back(std::move(face.outer));
        face.outer = std::move(ring);
        has_outer = true;
      } else if (!has_outer) {
        face.outer = std::move(ring);
        has_outer = true;
      } else {
        face.holes.push_back(std::move(ring));
      }
    }
    // With three bounds, one outer, one hole and one degenerate add up to 3 and pass. If the hole
    // were lost the sum would be 2, and the face is refused instead of being filled across its
    // opening.
    if (face.holes.size() + (has_outer ? 1 : 0) + degenerate < bounds->size()) {
      note_face_refused(core::IfcType::IfcFace);
      continue;
    }
    // Reached when the face has no bounds or only degenerate ones; it is dropped without a note.
    if (!has_outer) continue;
    plan.faces.push_back(std::move(face));
  }
  return plan;
}

}  // namespace faceted_plan

FaceResult FacetedBrepProcessor::triangulate_face(const FaceData& face, const Vector3& offset) {
  FaceResult result;
  const std::size_t n = face.outer.size();
  std::vector<std::uint32_t> indices;
  bool fast = false;
  if (face.holes.empty() && n >= 3 && n <= 8) {
    const auto& p = face.outer;
    if (n == 3) {
      indices = {0, 1, 2};
      fast = true;
    } else if (n == 4) {
      const Vector3 p0 = to_vec(p[0]), p1 = to_vec(p[1]), p2 = to_vec(p[2]), p3 = to_vec(p[3]);
      // Compares the turns at corners 1 and 3. For (0,0), (1,1), (4,0), (1,4) they are -4 and 16,
      // so c is negative and the quad is split along 1-3, which stays inside; the diagonal 0-2
      // would not.
      const double c = (p1 - p0).cross(p2 - p1).dot((p3 - p2).cross(p0 - p3));
      if (c >= 0.0) {
        indices = {0, 1, 2, 0, 2, 3};
      } else {
        indices = {1, 2, 3, 1, 3, 0};
      }
      fast = true;
    } else {
      std::vector<Point3> ring(n);
      for (std::size_t i = 0; i < n; ++i) ring[i] = to_vec(p[i]);
      const Point3 normal = triangulation::calculate_polygon_normal(ring);
      int sign = 0;
      bool convex = true;
      // Runs to i = n so that the modulo also covers the corner at point 0. The ring is convex
      // when the turns that count all have the same sign against the normal.
      for (std::size_t i = 1; i <= n && convex; ++i) {
        const Vector3 e1 = ring[i % n] - ring[i - 1];
        const Vector3 e2 = ring[(i + 1) % n] - ring[i % n];
        const double s = e1.cross(e2).dot(normal);
        // Nearly straight corners have no reliable sign and are left out of the decision.
        if (std::fabs(s) <= 1e-10) continue;
        const int this_sign = s > 0 ? 1 : -1;
        if (sign == 0) {
          sign = this_sign;
        } else if (this_sign != sign) {
          convex = false;
        }
      }
      if (convex) {
        // A ring of five points gives (0,1,2), (0,2,3) and (0,3,4).
        for (std::uint32_t i = 1; i + 1 < n; ++i) indices.insert(indices.end(), {0u, i, i + 1});
        fast = true;
      }
    }
  }
  // Takes the faces the shortcuts left over: those with holes, with more than eight points, or
  // with a concave ring of five to eight.
  if (!fast) {
    std::vector<Point3> outer(n);
    for (std::size_t i = 0; i < n; ++i) outer[i] = to_vec(face.outer[i]);
    std::vector<triangulation::Ring3> holes;
    holes.reserve(face.holes.size());
    for (const auto& hole : face.holes) {
      triangulation::Ring3 ring(hole.size());
      for (std::size_t i = 0; i < hole.size(); ++i) ring[i] = to_vec(hole[i]);
      holes.push_back(std::move(ring));
    }
    auto triangulated = triangulation::triangulate_planar_face(outer, holes);
    if (!triangulated) {
      // Only a flag is set, because this may run on another thread; evaluate_mesh notes the
      // refusal on the calling thread.
      result.refused = true;
      return result;
    }
    indices = std::move(*triangulated);
  }
  std::size_t total = n;
  for (const auto& hole : face.holes) total += hole.size();
  result.positions.reserve(3 * total);
  // The offset is subtracted in double precision before narrowing. Near 500000 a float moves in
  // steps of 0.03125, so 500000.123 keeps its fraction only if the offset is taken off first.
  const auto push = [&](const Vec3d& p) {
    result.positions.push_back(static_cast<float>(p[0] - offset.x));
    result.positions.push_back(static_cast<float>(p[1] - offset.y));
    result.positions.push_back(static_cast<float>(p[2] - offset.z));
  };
  // The indices are used unchanged, so vertices must be stored in the order they count: with four
  // outer points, the first hole starts at vertex 4.
  for (const auto& p : face.outer) push(p);
  for (const auto& hole : face.holes) {
    for (const auto& p : hole) push(p);
  }
  result.indices = std::move(indices);
  return result;
}

Mesh FacetedBrepPlan::evaluate_mesh() const {
  const Vector3 o = offset.value_or(Vector3{});
  // Sized before any thread starts, so the slots do not move and each is written by one thread
  // without a lock.
  std::vector<FaceResult> results(faces.size());
  if (faces.size() < kParallelFaces) {
    for (std::size_t f = 0; f < faces.size(); ++f) results[f] = FacetedBrepProcessor::triangulate_face(faces[f], o);
  } else {
    // The calling thread's notes and accounts stay with this product: the pool's threads run the
    // faces without them, and a thread waiting here runs no other product's task meanwhile.
    resource::detached([&] {
#ifdef KORVO_TSAN
      // The system's oneTBB is not built for ThreadSanitizer, and its hand-over of tasks between
      // threads reads as races there; plain threads keep the faces' own work under the sanitizer.
      std::atomic<std::size_t> next{0};
      // fetch_add hands out each face index once, whichever thread asks.
      const auto worker = [&] {
        for (std::size_t f = next.fetch_add(1); f < faces.size(); f = next.fetch_add(1)) {
          results[f] = FacetedBrepProcessor::triangulate_face(faces[f], o);
        }
      };
      std::vector<std::thread> threads;
      // Three extra threads and the calling one make four workers.
      for (int t = 1; t < 4; ++t) threads.emplace_back(worker);
      worker();
      for (auto& t : threads) t.join();
#else
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, faces.size(), 16),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                            for (std::size_t f = range.begin(); f != range.end(); ++f) {
                              results[f] = FacetedBrepProcessor::triangulate_face(faces[f], o);
                            }
                          });
      });
#endif
    });
  }
  std::size_t positions = 0;
  std::size_t indices = 0;
  for (const FaceResult& r : results) {
    positions += r.positions.size();
    indices += r.indices.size();
  }
  Mesh mesh;
  mesh.positions.reserve(positions);
  mesh.indices.reserve(indices);
  // Merging in slot order makes the mesh independent of which thread finished first.
  for (const FaceResult& r : results) {
    if (r.refused) note_face_refused(core::IfcType::IfcFace);
    // If the first face has 4 vertices, it stores 12 floats and the second face's base is 4, so
    // its index 2 becomes 6. A refused face has no positions and leaves the base as it was.
    const auto base = static_cast<std::uint32_t>(mesh.positions.size() / 3);
    mesh.positions.insert(mesh.positions.end(), r.positions.begin(), r.positions.end());
    for (const std::uint32_t i : r.indices) mesh.indices.push_back(i + base);
  }
  mesh.rtc_rebased = offset.has_value();
  return mesh;
}

Result<Mesh> FacetedBrepProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                           const core::IfcSchema&, TessellationQuality) {
  auto plan = faceted_plan::lower(item, decoder, std::nullopt);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return plan->evaluate_mesh();
}

LowerOutcome FacetedBrepProcessor::lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                               TessellationQuality, std::optional<Vector3> rebase) {
  // Unlike the extruded solids, an offset is accepted here: it is kept in the plan and subtracted
  // when positions are written.
  auto plan = faceted_plan::lower(item, decoder, rebase);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<program::OwnedConstructor>(program::OwnedConstructor{std::move(*plan)});
}

std::vector<core::IfcType> FacetedBrepProcessor::supported_types() const {
  return {core::IfcType::IfcFacetedBrep, core::IfcType::IfcFacetedBrepWithVoids};
}

}  // namespace korvo::geometry::processors
