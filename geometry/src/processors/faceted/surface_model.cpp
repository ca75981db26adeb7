/*
 * Reads a surface model's face sets into a plan and evaluates it face by face into one mesh. Plain
 * faces become point rings and go through the faceted triangulation, while advanced faces carry a
 * plan of their own. Diagnostics raised while a face is lowered are captured and stored beside it,
 * and evaluation raises them again in face order. The point cache lives for one lowering and is
 * shared by all its faces.
 */
#include "processors/faceted/surface_model.hpp"


#include <fmt/format.h>

#include "korvo/core/decoder.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/advanced_face/bounds.hpp"
#include "korvo/geometry/advanced_face/bspline.hpp"
#include "processors/advanced_face/surfaces.hpp"
#include "program/constructor.hpp"

namespace korvo::geometry::processors {

namespace {

using PointCache = core::IdHashMap<Vec3d>;

// Once the cache is full, further points are still read but no longer stored, which bounds its
// memory.
constexpr std::size_t kPointCacheLimit = 65'536;

// Gives none both for a face that lost a bound and for one with nothing but degenerate bounds;
// only the first is noted as refused.
std::optional<SurfaceFace> bounded_face(std::uint32_t face_id, const core::IfcType& type, core::EntityDecoder& decoder,
                                        PointCache& cache) {
  const auto bounds = decoder.get_entity_ref_list_fast(face_id);
  if (!bounds) return std::nullopt;
  FaceData face;
  bool has_outer = false;
  std::size_t degenerate = 0;
  // Holds the ids that the current loop added to the cache, so that they can be taken out again if
  // the loop fails.
  std::vector<std::uint32_t> inserted;
  for (const std::uint32_t bound_id : *bounds) {
    const auto bound = decoder.get_face_bound_fast(bound_id);
    if (!bound) continue;
    const auto ids = decoder.get_polyloop_point_ids_fast(bound->loop);
    if (!ids) continue;
    std::vector<Vec3d> ring;
    ring.reserve(ids->size());
    inserted.clear();
    bool lost = false;
    for (const std::uint32_t id : *ids) {
      if (const auto it = cache.find(id); it != cache.end()) {
        ring.push_back(it->second);
        continue;
      }
      // Only points from this read are cached; those that need the slower read below are read
      // again each time.
      if (const auto fast = decoder.point3_fast(id)) {
        ring.push_back(*fast);
        if (cache.size() < kPointCacheLimit) {
          cache.emplace(id, *fast);
          inserted.push_back(id);
        }
        continue;
      }
      auto slow = decoder.point3(id);
      if (!slow) {
        lost = true;
        break;
      }
      ring.push_back(*slow);
    }
    if (lost) {
      // Undoes this loop's own additions. Points cached by earlier loops stay, as they are not in
      // the list.
      for (const std::uint32_t id : inserted) cache.erase(id);
      continue;
    }
    if (ring.size() < 3) {
      ++degenerate;
      continue;
    }
    if (!bound->orientation) std::reverse(ring.begin(), ring.end());
    // The last outer bound wins and the ring held before it becomes a hole; an inner bound fills
    // the outer place only until then.
    if (bound->outer) {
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
  // The bounds kept and the degenerate ones must add up to the number listed. Two bounds with one
  // lost give 1, and the whole face is refused under its own type.
  if (face.holes.size() + (has_outer ? 1 : 0) + degenerate < bounds->size()) {
    advanced_face::bounds::note_face_refused(type);
    return std::nullopt;
  }
  if (!has_outer) return std::nullopt;
  return SurfaceFace{BoundedPlanarFace{std::move(face), type}};
}

std::optional<SurfaceFace> lower_one(std::uint32_t face_id, core::EntityDecoder& decoder, TessellationQuality quality,
                                     const std::optional<Vector3>& offset, PointCache& cache) {
  // A plain face is handled from its id, without decoding the entity.
  if (decoder.is_plain_face(face_id)) return bounded_face(face_id, core::IfcType::IfcFace, decoder, cache);
  auto face = decoder.decode_by_id(face_id);
  if (!face) return std::nullopt;
  if (face->ifc_type == core::IfcType::IfcAdvancedFace) {
    auto plan = advanced_face::plan::lower_face(*face, decoder, quality, offset);
    // The failure becomes an entry with its message, so one bad advanced face does not end the
    // lowering; evaluation passes over it.
    if (!plan) return SurfaceFace{FailedAdvancedFace{plan.error().message()}};
    return SurfaceFace{std::move(*plan)};
  }
  return bounded_face(face_id, face->ifc_type, decoder, cache);
}

}  // namespace

namespace surface_model_plan {

Result<SurfaceModelPlan> lower(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                               TessellationQuality quality, const std::optional<Vector3>& offset,
                               const SurfaceModelKind& kind) {
  if (item.size() == 0) return std::unexpected(Error::geometry(std::string(kind.missing)));
  const auto* list = item.get(0)->as_list();
  if (!list) return std::unexpected(Error::geometry(fmt::format("Expected {} list", kind.label)));
  SurfaceModelPlan plan;
  plan.offset = offset;
  PointCache cache;
  for (const auto& element : *list) {
    const auto id = element.as_entity_ref();
    if (!id) {
      // Reading stops at the bad element, but the faces before it stay in the plan. The note turns
      // into an error only at evaluation.
      plan.note = fmt::format("Expected entity reference for {}", kind.label);
      break;
    }
    const auto face_ids = decoder.get_entity_ref_list_fast(*id);
    if (!face_ids) continue;
    for (const std::uint32_t face_id : *face_ids) {
      // The reports must be captured per face: they are kept in the entry even when the face
      // itself is none, so a refusal is not lost.
      auto [face, reports] =
          diagnostic_capture::capture([&] { return lower_one(face_id, decoder, quality, offset, cache); });
      plan.faces.push_back(FaceEntry{std::move(face), std::move(reports)});
    }
  }
  return plan;
}

}  // namespace surface_model_plan

Result<Mesh> SurfaceModelPlan::evaluate() const {
  Mesh mesh;
  const Vector3 o = offset.value_or(Vector3{});
  for (const auto& entry : faces) {
    // Raised before the check for a missing face, since a refused face has reports but no
    // geometry. Evaluating the plan again raises them again.
    if (entry.reports.curve_capped) advanced_face::bspline::set_curve_capped(true);
    for (const auto& type : entry.reports.refused_faces) advanced_face::bounds::note_face_refused(type);
    if (!entry.face) continue;
    advanced_face::FaceTriangles triangles;
    if (const auto* bounded = std::get_if<BoundedPlanarFace>(&*entry.face)) {
      FaceResult result = FacetedBrepProcessor::triangulate_face(bounded->face, o);
      // A face accepted at lowering can still fail to triangulate, so this refusal is noted on top
      // of the stored reports.
      if (result.refused) advanced_face::bounds::note_face_refused(bounded->type);
      triangles.positions = std::move(result.positions);
      triangles.indices = std::move(result.indices);
    } else if (const auto* advanced = std::get_if<advanced_face::FacePlan>(&*entry.face)) {
      auto evaluated = advanced->evaluate();
      // An advanced face that fails here is left out, and the rest of the model goes on.
      if (!evaluated) continue;
      triangles = std::move(*evaluated);
    } else {
      continue;
    }
    if (triangles.positions.empty()) continue;
    advanced_face::append_face(mesh, triangles);
  }
  // Checked after the loop, so the diagnostics of the faces before the bad element are raised
  // although their mesh is discarded.
  if (note) return std::unexpected(Error::geometry(*note));
  mesh.rtc_rebased = offset.has_value();
  return mesh;
}

Result<Mesh> SurfaceModelProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                            const core::IfcSchema&, TessellationQuality quality) {
  auto plan = surface_model_plan::lower(item, decoder, quality, std::nullopt, kind_);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return plan->evaluate();
}

LowerOutcome SurfaceModelProcessor::lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                TessellationQuality quality, std::optional<Vector3> rebase) {
  // The offset goes into the face plans as well as into the model's plan, because advanced faces
  // receive it at lowering and plain ones at evaluation.
  auto plan = surface_model_plan::lower(item, decoder, quality, rebase, kind_);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<program::OwnedConstructor>(program::OwnedConstructor{std::move(*plan)});
}

}  // namespace korvo::geometry::processors
