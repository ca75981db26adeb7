// The mapped-item cache services: copying meshes into and out of the caches under resource
// accounting, the accounts that paid for cached meshes, source failures and type maps.
#include <limits>
#include <new>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/router.hpp"
#include "router/decode_util.hpp"
#include "router/state.hpp"

namespace korvo::geometry {

namespace mapped_cache_ownership {

// Appends the account to the list, charging the list's growth (one entry at a time) to the
// current account; the charge stays for as long as the account lives.
std::expected<void, core::ProgramStop> retain_account(std::vector<std::shared_ptr<core::AllocationAccount>>& list,
                                                      std::shared_ptr<core::AllocationAccount> account) {
  const std::uint64_t length = list.size();
  const bool full = list.size() == list.capacity();
  constexpr std::uint64_t kEntry = 8;
  // Both byte counts stay zero while there is spare capacity. For a full list of 3 entries, 24
  // bytes are charged as copied and 32 as live.
  std::uint64_t copy_bytes = 0;
  std::uint64_t live_bytes = 0;
  if (full) {
    // The live total must also fit a signed 64-bit number. An overflow is refused before anything
    // is charged or allocated.
    if (__builtin_mul_overflow(kEntry, length, &copy_bytes) || __builtin_mul_overflow(kEntry, length + 1, &live_bytes) ||
        live_bytes > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(resource::stop(core::ProgramStop::refused(core::ResourceFailure{
          core::Dimension::Representation, std::numeric_limits<std::uint64_t>::max(), 0,
          core::RefusalReason::Overflow})));
    }
  }
  resource::ResourceRequest request;
  request.work = 1;
  request.copy_bytes = copy_bytes;
  request.live_bytes = live_bytes;
  // Charged before the list grows, so a refusal leaves the list as it was.
  auto reservation = resource::charge(request);
  if (!reservation) return std::unexpected(reservation.error());
  if (full) {
    try {
      list.reserve(list.size() + 1);
    } catch (const std::bad_alloc&) {
      // A failed reserve leaves the vector unchanged, so giving back the charge restores the state
      // from before the call.
      reservation->release();
      return std::unexpected(resource::stop(core::ProgramStop::refused(
          core::ResourceFailure{core::Dimension::LiveBytes, 0, 0, core::RefusalReason::Allocation})));
    }
  }
  // Capacity is certain by now, so this cannot reallocate or throw, and no failure can come
  // between storing the account and keeping its charge.
  list.push_back(std::move(account));
  reservation->keep_charged();
  return {};
}

}  // namespace mapped_cache_ownership

namespace {

// Null when there is no source context. The pointer is shared, so whoever stores it keeps the
// account alive after the context has ended.
std::shared_ptr<core::AllocationAccount> current_account() {
  auto context = resource::current_source_context();
  if (!context) return nullptr;
  return context->account;
}

}  // namespace

std::shared_ptr<router::MappedItemCache> GeometryRouter::new_mapped_item_cache() {
  return std::make_shared<router::MappedItemCache>();
}

// A null cache turns sharing off, and lookups then go to the router's own cache. Meshes already in
// either cache are not carried over.
void GeometryRouter::enable_shared_mapped_item_cache(std::shared_ptr<router::MappedItemCache> cache) {
  bump_epoch();
  state_->mapped_item_cache = std::move(cache);
}

const std::shared_ptr<router::MappedItemCache>& GeometryRouter::shared_mapped_item_cache() const noexcept {
  return state_->mapped_item_cache;
}

// The stop used here wherever a shared cache meets active accounting.
core::ProgramStop GeometryRouter::unsupported_coverage() {
  return resource::stop(core::ProgramStop::refused(
      core::ResourceFailure{core::Dimension::Coverage, 0, 0, core::RefusalReason::UnsupportedCoverage}));
}

std::expected<void, core::ProgramStop> GeometryRouter::retain_mapped_cache_account() {
  // Tested before the activity check, so a pending stop is reported even when accounting is off.
  if (auto stop = resource::check_current()) return std::unexpected(*stop);
  if (!resource::is_active()) return {};
  if (state_->mapped_item_cache) return std::unexpected(unsupported_coverage());
  return mapped_cache_ownership::retain_account(state_->retained_accounts, current_account());
}

// Unlike retain_mapped_cache_account, this neither looks for a pending stop nor refuses a shared
// cache: settle_template calls it for template keys, which are held in the router's own state.
std::expected<void, core::ProgramStop> GeometryRouter::retain_local_resource_account() {
  if (!resource::is_active()) return {};
  return mapped_cache_ownership::retain_account(state_->retained_accounts, current_account());
}

Result<Mesh> GeometryRouter::clone_cached_mesh(const Mesh& cached) {
  // With a shared cache, a pending stop prevents the copy even when accounting is off, and active
  // accounting is refused. Past this block, active accounting implies the router's own cache.
  if (state_->mapped_item_cache) {
    if (auto stop = resource::check_current()) return std::unexpected(Error(*stop));
    if (resource::is_active()) return std::unexpected(Error(unsupported_coverage()));
  }
  if (!resource::is_active()) return cached.clone();
  auto copy = resource::mesh::clone_mesh(cached);
  if (!copy) return std::unexpected(Error(copy.error()));
  // The copy outlives this call, so its charge has to as well.
  copy->second.keep_charged();
  return std::move(copy->first);
}

Result<std::shared_ptr<const Mesh>> GeometryRouter::clone_source_for_cache(const Mesh& source) {
  if (!resource::is_active()) return std::make_shared<const Mesh>(source.clone());
  if (auto stop = resource::check_current()) return std::unexpected(Error(*stop));
  if (state_->mapped_item_cache) return std::unexpected(Error(unsupported_coverage()));
  auto copy = resource::mesh::clone_mesh(source);
  if (!copy) return std::unexpected(Error(copy.error()));
  // The account must be held before the charge is made lasting. If this fails, the copy is dropped
  // and its charge is never marked as kept.
  if (auto retained = retain_mapped_cache_account(); !retained) return std::unexpected(Error(retained.error()));
  copy->second.keep_charged();
  return std::make_shared<const Mesh>(std::move(copy->first));
}

// The flag in the verdict is true only for an ordinary error with no stop pending; a missing error
// counts as an ordinary one.
GeometryRouter::SourceErrorVerdict GeometryRouter::recoverable_source_error(std::optional<Error> error) {
  const bool was_stop = error && error->is_stop();
  // Raised again first, so that the check on the next line can see it.
  if (was_stop) (void)resource::stop(*error->stop());
  // A current stop outranks the error passed in. If this came after the test for an ordinary
  // error, that error would be called recoverable while a stop was pending.
  if (auto stop = resource::check_current()) return {Error(*stop), false};
  if (was_stop) return {std::move(*error), false};
  if (error) return {std::move(*error), true};
  return {Error::geometry("source item failed"), true};
}

Result<GeometryRouter::TypeMapRepresentation> GeometryRouter::type_map_representation(const core::DecodedEntity& map,
                                                                                     core::EntityDecoder& decoder) {
  // The size tests here and below guard the attribute reads that follow them, which dereference
  // the result directly.
  if (map.size() < 2) return std::unexpected(Error::geometry("RepresentationMap missing MappedRepresentation"));
  const auto ref = map.get(1)->as_entity_ref();
  if (!ref) return std::unexpected(Error::geometry("Failed to resolve MappedRepresentation"));
  auto representation = decode_util::decode_if_present(decoder, *ref);
  if (!representation) return std::unexpected(Error(std::move(representation.error())));
  if (!*representation) return std::unexpected(Error::geometry("Failed to resolve MappedRepresentation"));
  if ((*representation)->size() < 4) return std::unexpected(Error::geometry("Representation missing Items"));
  // Copied rather than pointed to, because the representation that holds it is moved into the
  // result.
  core::AttributeValue items = *(*representation)->get(3);
  // Anything but a list is replaced by an empty list, so the map then has no items instead of
  // failing.
  if (items.as_list() == nullptr) items = core::AttributeValue(core::attr::List{});
  return TypeMapRepresentation{std::move(**representation), std::move(items)};
}

Result<std::vector<core::DecodedEntity>> GeometryRouter::resolve_type_map_items(core::EntityDecoder& decoder,
                                                                                const core::AttributeValue& items) {
  auto resolved = decoder.resolve_ref_list(items);
  if (!resolved) return std::unexpected(Error(std::move(resolved.error())));
  return std::move(*resolved);
}

// The output holds the finished items first, in their order, then the meshes from the source
// parts, which carry no further data of their own.
std::expected<std::vector<TypePart>, core::ProgramStop> GeometryRouter::finish_type_map(
    router::SourceParts parts, std::vector<TypePart> items, const std::optional<Matrix4>& transform) {
  std::vector<TypePart> out;
  out.reserve(items.size());
  for (TypePart& item : items) {
    // The transform comes before the thinning because a scaling changes triangle heights: under a
    // factor of 10, a height of h is judged as 10h.
    if (transform) router::transform_mesh_local(item.mesh, *transform);
    item.mesh.drop_thin_triangles_inner(Mesh::kThinRemoveOnly, Mesh::kThinHeight);
    out.push_back(std::move(item));
  }
  auto meshes = std::move(parts).into_parts();
  // A stop here discards the whole result, including the items already finished above.
  if (!meshes) return std::unexpected(meshes.error());
  for (Mesh& mesh : *meshes) {
    // Empty meshes are dropped from the source parts only; an item in the loop above is kept even
    // if its mesh is empty.
    if (mesh.positions.empty()) continue;
    if (transform) router::transform_mesh_local(mesh, *transform);
    mesh.drop_thin_triangles_inner(Mesh::kThinRemoveOnly, Mesh::kThinHeight);
    out.push_back(TypePart{std::move(mesh), {}, std::nullopt});
  }
  return out;
}

}  // namespace korvo::geometry
