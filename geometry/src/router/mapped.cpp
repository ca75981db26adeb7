/*
 * Resolves mapped items to their common source and decides whether that source is reused, expanded
 * or kept as an instancing template. Admission reads the map and its transform, answers from a
 * mesh cache when it can, and otherwise hands back the representation's items; the publish
 * functions later fill the caches under the same source id. Two caches are in play: a shared one,
 * read and written under its mutex, and the router's own, used when no shared one is set. While a
 * cut frame is current, neither is read or filled here. Template claims live in the router state
 * until they are settled or withdrawn.
 */
#include "router/mapped.hpp"

#include <cmath>
#include <mutex>

#include "korvo/geometry/kernel/budget.hpp"
#include "korvo/geometry/representation.hpp"
#include "korvo/geometry/representation_walk.hpp"
#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/router.hpp"
#include "korvo/geometry/shared_arrays.hpp"
#include "router/state.hpp"

namespace korvo::geometry::router::mapped {

using core::DecodedEntity;
using Kind = core::IfcType::Kind;

namespace {

// The record an attribute refers to: none when it is not a reference or names no record.
std::expected<std::optional<DecodedEntity>, Error> referenced(core::EntityDecoder& decoder, const DecodedEntity& entity,
                                                              std::size_t index) {
  const core::AttributeValue* value = entity.get(index);
  const auto id = value ? value->as_entity_ref() : std::nullopt;
  if (!id) return std::optional<DecodedEntity>{};
  // The index tells a dangling id from a broken record: an id the index lacks gives an empty
  // optional, while a record that is there but fails to decode gives an error.
  decoder.build_index();
  if (!decoder.index() || !decoder.index()->lookup(*id)) return std::optional<DecodedEntity>{};
  auto decoded = decoder.decode_by_id(*id);
  if (!decoded) return std::unexpected(Error(std::move(decoded.error())));
  return std::optional<DecodedEntity>(std::move(*decoded));
}

// The map's id is the key for the mesh caches and for templates. The translation in the transform
// is already scaled by the router's unit scale.
struct Source {
  DecodedEntity map;
  std::optional<Matrix4> transform;
};

Result<Source> resolve_source(GeometryRouter& router, const DecodedEntity& item, core::EntityDecoder& decoder) {
  if (item.size() == 0) return std::unexpected(Error::geometry("MappedItem missing MappingSource"));
  auto map = referenced(decoder, item, 0);
  if (!map) return std::unexpected(std::move(map.error()));
  // An empty result from referenced() becomes an error here, so callers can rely on the map being
  // a real record.
  if (!*map) return std::unexpected(Error::geometry("Failed to resolve MappingSource"));
  auto transform = representation::mapped_item_local_transform(item, **map, decoder);
  if (!transform) return std::unexpected(std::move(transform.error()));
  std::optional<Matrix4> local = *transform;
  const double scale = router.unit_scale();
  // Only the translation elements carry a length; the 3x3 part has no unit and must stay as it is.
  // With a scale of 0.001, a translation of 2500 becomes 2.5.
  if (local && scale != 1.0) {
    local->m[12] *= scale;
    local->m[13] *= scale;
    local->m[14] *= scale;
  }
  return Source{std::move(**map), local};
}

Result<DecodedEntity> mapped_representation(const DecodedEntity& map, core::EntityDecoder& decoder) {
  if (map.size() < 2) return std::unexpected(Error::geometry("RepresentationMap missing MappedRepresentation"));
  auto rep = referenced(decoder, map, 1);
  if (!rep) return std::unexpected(std::move(rep.error()));
  if (!*rep) return std::unexpected(Error::geometry("Failed to resolve MappedRepresentation"));
  return std::move(**rep);
}

// Goes through m(r, c) instead of copying the storage, because the orders differ: the translation
// sits in m[12] to m[14] but lands in out[3], out[7] and out[11].
RowMajorMatrix4 row_major(const Matrix4& m) {
  RowMajorMatrix4 out{};
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) out[4 * r + c] = m(r, c);
  }
  return out;
}

// The exact inverse of row_major, so that a stored factor can be read back, composed and stored
// again.
Matrix4 from_row_major(const RowMajorMatrix4& rm) {
  Matrix4 m;
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) m(r, c) = rm[4 * r + c];
  }
  return m;
}

bool is_identity(const Matrix4& m) {
  const Matrix4 id = Matrix4::identity();
  for (std::size_t i = 0; i < 16; ++i) {
    // Written as a negated "within tolerance" so that a NaN element, for which the comparison is
    // false, makes the matrix count as not identity.
    if (!(std::abs(m.m[i] - id.m[i]) <= 1e-9)) return false;
  }
  return true;
}

}  // namespace

Result<MappedOccurrence> admit_mapped_occurrence(GeometryRouter& router, const DecodedEntity& item,
                                                 core::EntityDecoder& decoder, LogicalBudget& budget) {
  auto source = resolve_source(router, item, decoder);
  if (!source) return std::unexpected(std::move(source.error()));
  const std::uint32_t source_id = source->map.id;
  RouterState& state = router.state();
  // With a cut frame the source is expanded anew, even if a mesh for it is cached.
  if (!state.current_cut_frame) {
    std::shared_ptr<const Mesh> cached;
    // When a shared cache is set, a miss there does not fall back to the local cache. The lock
    // covers the lookup and the pointer copy; the copied pointer then keeps the mesh alive even if
    // another publisher replaces the entry.
    if (state.mapped_item_cache) {
      std::lock_guard lock(state.mapped_item_cache->mutex);
      if (auto it = state.mapped_item_cache->meshes.find(source_id); it != state.mapped_item_cache->meshes.end()) {
        cached = it->second;
      }
    } else if (auto it = state.local_mapped_cache.find(source_id); it != state.local_mapped_cache.end()) {
      cached = it->second;
    }
    if (cached) return MappedOccurrence{MappedOccurrence::Cached{source_id, source->transform, std::move(cached)}};
  }
  auto rep = mapped_representation(source->map, decoder);
  if (!rep) return std::unexpected(std::move(rep.error()));
  if (rep->size() < 4) return std::unexpected(Error::geometry("Representation missing Items"));
  // An Items attribute that is not a list counts as empty, and the occurrence then expands to
  // nothing. The static vector gives the reference below something that outlives the statement.
  static const std::vector<core::AttributeValue> kNone;
  const auto* list = rep->get(3)->as_list();
  const std::vector<core::AttributeValue>& items = list ? *list : kNone;
  // Pricing comes before the items are resolved, so a refusal costs no decoding. A refusal is a
  // normal outcome for the caller, not an Error.
  auto priced = budget.materialize_items(rep->id, items);
  if (!priced) return MappedOccurrence{MappedOccurrence::Refused{std::move(priced.error())}};
  auto resolved = list ? decoder.resolve_ref_list(*rep->get(3)) : std::expected<std::vector<DecodedEntity>, core::Error>{};
  if (!resolved) return std::unexpected(Error(std::move(resolved.error())));
  // The list and the items point into rep, so it may be moved from only now, after both uses.
  return MappedOccurrence{MappedOccurrence::Expand{source_id, source->transform, std::move(*rep), std::move(*resolved)}};
}

Result<StyledSource> admit_styled_occurrence(GeometryRouter& router, const DecodedEntity& item, bool allowed,
                                             const texture::TextureIndex* textures, core::EntityDecoder& decoder) {
  auto source = resolve_source(router, item, decoder);
  if (!source) return std::unexpected(std::move(source.error()));
  auto rep = mapped_representation(source->map, decoder);
  if (!rep) return std::unexpected(std::move(rep.error()));
  StyledSource styled;
  styled.transform = source->transform;
  styled.source_id = source->map.id;
  // Without permission the verdict keeps its default and no item is decoded. The verdict reads the
  // representation, so it must be taken before the move below.
  if (allowed) {
    auto [verdict, item_id] = dont_bake_solid(router, styled.source_id, *rep, textures, decoder);
    styled.dont_bake = verdict;
    styled.item_id = item_id;
  }
  styled.representation = std::move(*rep);
  return styled;
}

std::pair<bool, std::optional<std::uint32_t>> dont_bake_solid(GeometryRouter& router, std::uint32_t source_id,
                                                              const DecodedEntity& representation,
                                                              const texture::TextureIndex* textures,
                                                              core::EntityDecoder& decoder) {
  const auto& map = router.output_instancing();
  if (!map || map->empty()) return {false, std::nullopt};
  const auto entry = map->find(source_id);
  // An entry with a first number of 1 ends here; one with 2 goes on to the checks of the item.
  if (entry == map->end() || entry->second.first <= 1) return {false, std::nullopt};
  if (representation.size() < 4) return {false, std::nullopt};
  const auto* list = representation.get(3)->as_list();
  if (list == nullptr || list->size() != 1) return {false, std::nullopt};
  const auto id = (*list)[0].as_entity_ref();
  if (!id) return {false, std::nullopt};
  auto item = decoder.decode_by_id(*id);
  // A decode failure is not passed on: it merely denies the template, and no id is returned. The
  // refusals after this point do return the id, so a caller may get false together with an id.
  if (!item) return {false, std::nullopt};
  if (item->ifc_type.kind() == Kind::IfcMappedItem) return {false, *id};
  const auto& guard = router.indexed_colour_split_guard();
  if (guard && guard->contains(*id)) return {false, *id};
  if (textures != nullptr && textures->contains(*id)) return {false, *id};
  return {true, *id};
}

// The result's first flag tells the caller to build the template. In batch-local mode the first
// claim of a key wins; otherwise the output map decides and no key is recorded.
std::expected<TemplateClaim, core::ProgramStop> claim_template(GeometryRouter& router, std::uint32_t owner_id,
                                                              std::uint32_t key) {
  RouterState& state = router.state();
  TemplateClaim claim;
  claim.key = key;
  if (state.instancing_batch_local) {
    if (resource::is_active()) {
      // Tested before charging, so a repeated claim costs nothing and returns with first unset.
      if (state.claimed_templates.contains(key)) return claim;
      resource::ResourceRequest request;
      request.work = 1;
      request.live_bytes = 4;
      auto reservation = resource::charge(request);
      if (!reservation) return std::unexpected(std::move(reservation.error()));
      try {
        // A failed reserve gives the charge back and leaves the key unclaimed, so the caller has
        // nothing to undo.
        state.claimed_templates.reserve(state.claimed_templates.size() + 1);
      } catch (const std::bad_alloc&) {
        reservation->release();
        return std::unexpected(resource::allocation_stop());
      }
      state.claimed_templates.insert(key);
      claim.first = true;
      // The claim now owns the reservation, which settle_template keeps charged or releases.
      claim.reservation = std::move(*reservation);
      return claim;
    }
    claim.first = state.claimed_templates.insert(key).second;
    return claim;
  }
  const auto& map = state.output_instancing;
  if (!map) {
    claim.first = true;
    return claim;
  }
  const auto entry = map->find(key);
  // With an entry of (3, 42), owner 42 builds the template and owner 57 does not. A key without an
  // entry is built by whoever asks.
  claim.first = entry == map->end() || entry->second.second == owner_id;
  return claim;
}

void settle_template(GeometryRouter& router, TemplateClaim claim, bool keep) {
  // The account is retained only for a template that is kept. If retaining fails, control falls
  // through and the claim is given back as if the template had not been kept, so the key can be
  // claimed again.
  if (keep && router.retain_local_resource_account()) {
    if (claim.reservation) claim.reservation->keep_charged();
    return;
  }
  router.state().claimed_templates.erase(claim.key);
  if (claim.reservation) claim.reservation->release();
}

// Touches no reservation, and erasing a key that is not in the set does nothing.
void withdraw_template(GeometryRouter& router, std::uint32_t key) { router.state().claimed_templates.erase(key); }

Mesh dont_bake_placeholder(std::uint32_t key, const std::optional<Matrix4>& transform) {
  Mesh mesh;
  InstanceSource block;
  // The key is stored as it stands, the same value retag_dont_bake_template writes, so placeholder
  // and template carry equal numbers.
  block.representation_hash = key;
  if (transform) block.first_factor = row_major(*transform);
  block.instanceable = true;
  mesh.instance_source = block;
  return mesh;
}

void retag_dont_bake_template(std::vector<SubMesh>& sub_meshes, std::uint32_t key,
                              const std::optional<Matrix4>& transform) {
  for (SubMesh& sub : sub_meshes) {
    if (!sub.mesh.instance_source) continue;
    sub.mesh.instance_source->representation_hash = key;
    // Without a transform the factor is cleared, so none survives from an earlier tag.
    sub.mesh.instance_source->first_factor =
        transform ? std::optional<RowMajorMatrix4>(row_major(*transform)) : std::nullopt;
  }
}

void bake_styled_mapping(GeometryRouter&, std::vector<SubMesh>& sub_meshes, const Matrix4& transform) {
  if (sub_meshes.empty()) return;
  const bool identity = is_identity(transform);
  for (SubMesh& sub : sub_meshes) {
    if (sub.shared) {
      // Transformed once for every occurrence with this transform; else as a copy of its own.
      if (auto moved = SharedArrays::transformed(sub.shared, transform)) {
        // Must come before the move below, which empties the pointer it reads through.
        SharedArrays::adopt_fields(sub.mesh, *moved->mesh);
        sub.shared = std::move(moved);
      } else {
        SharedArrays::materialize(sub);
      }
    }
    // Skipped when the transformed shared arrays were adopted above, since the transform would
    // otherwise be applied twice.
    if (!sub.shared) GeometryRouter::transform_mesh_local(sub.mesh, transform);
    // An identity leaves the factor untouched, so an empty one stays empty instead of becoming an
    // explicit identity matrix.
    if (identity) continue;
    if (sub.mesh.instance_source && sub.mesh.instance_source->instanceable) {
      auto& factor = sub.mesh.instance_source->first_factor;
      // The new transform goes on the left because it acts after the existing factor. A factor
      // that moves by 1 in x, followed by a scaling by 2, gives a move of 2; the other order would
      // give 1.
      const Matrix4 composed = factor ? transform * from_row_major(*factor) : transform;
      factor = row_major(composed);
    }
  }
}

std::expected<bool, core::ProgramStop> shared_mapped_source_needed(GeometryRouter& router, std::uint32_t source_id) {
  RouterState& state = router.state();
  // Nothing would be published in these cases, so there is no need to build the source.
  if (!state.mapped_item_cache || state.current_cut_frame) return false;
  if (auto stop = resource::check_current()) return std::unexpected(std::move(*stop));
  if (resource::is_active()) return std::unexpected(GeometryRouter::unsupported_coverage());
  std::lock_guard lock(state.mapped_item_cache->mutex);
  // The answer holds only while the lock is held. Two jobs may both be told true and both publish,
  // in which case the later mesh replaces the earlier.
  return !state.mapped_item_cache->meshes.contains(source_id);
}

std::expected<void, core::ProgramStop> publish_shared_mapped_source(GeometryRouter& router, std::uint32_t source_id,
                                                                    std::vector<Mesh> meshes) {
  RouterState& state = router.state();
  // The size test must precede the access to the first mesh. Each of these cases stores nothing
  // and still counts as success.
  if (!state.mapped_item_cache || state.current_cut_frame || meshes.size() != 1 || meshes[0].positions.empty() ||
      !kernel::within_exact_budgets()) {
    return {};
  }
  if (resource::is_active()) {
    // A shared cache is set at this point, so with accounting active this call returns a stop and
    // nothing is published.
    if (auto retained = router.retain_mapped_cache_account(); !retained) return retained;
  }
  auto shared = std::make_shared<const Mesh>(std::move(meshes[0]));
  // Declared outside the locked block so that the old mesh, if this was its last owner, is freed
  // after the mutex is released.
  std::shared_ptr<const Mesh> replaced;
  {
    std::lock_guard lock(state.mapped_item_cache->mutex);
    auto& slot = state.mapped_item_cache->meshes[source_id];
    replaced = std::exchange(slot, std::move(shared));
  }
  return {};
}

std::expected<void, Error> publish_mapped_source(GeometryRouter& router, std::uint32_t source_id, const Mesh& mesh,
                                                 std::size_t count, bool no_share) {
  RouterState& state = router.state();
  if (state.current_cut_frame || count != 1) return {};
  if (state.mapped_item_cache) {
    // These conditions apply to the shared cache alone; the local cache further down takes the
    // mesh without testing them.
    if (mesh.positions.empty() || !kernel::within_exact_budgets() || no_share) return {};
    // Cloned before the lock is taken, so other jobs do not wait for the copy.
    auto copy = router.clone_source_for_cache(mesh);
    if (!copy) return std::unexpected(std::move(copy.error()));
    std::shared_ptr<const Mesh> replaced;
    {
      std::lock_guard lock(state.mapped_item_cache->mutex);
      replaced = std::exchange(state.mapped_item_cache->meshes[source_id], std::move(*copy));
    }
    return {};
  }
  auto copy = router.clone_source_for_cache(mesh);
  if (!copy) return std::unexpected(std::move(copy.error()));
  state.local_mapped_cache[source_id] = std::move(*copy);
  return {};
}

bool member_face_selected(GeometryRouter& router, const core::IfcType& item_type, const core::IfcType& product_type) {
  const Kind kind = item_type.kind();
  if (kind != Kind::IfcFace && kind != Kind::IfcFaceSurface && kind != Kind::IfcAdvancedFace) return false;
  if (!product_type.is_subtype_of(core::IfcType::IfcStructuralMember)) return false;
  if (router.length_unit_refused()) return false;
  const RegisteredProcessor* entry = router.state().registry.registered(item_type);
  // An item type without a registered processor qualifies; a registered one does so only with a
  // mark of 0.
  return entry == nullptr || entry->mark == 0;
}

}  // namespace korvo::geometry::router::mapped
