// Item caches: the run's shared content-deduplication cache (item meshes by content key) and the
// router's local content cache (finished meshes interned by content).
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "korvo/geometry/kernel/budget.hpp"
#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/router.hpp"
#include "router/content_hash.hpp"
#include "router/decode_util.hpp"
#include "router/processor.hpp"
#include "router/state.hpp"

namespace korvo::geometry {

namespace {

using router::ItemCacheAdmission;
using router::Key128;

// The test is "at or above", so a brep with 20000 faces can still be cached and one with 20001 is
// not.
constexpr std::size_t kFacetedFaceLimit = 20001;

InstanceSource instancing_block(Key128 hash) {
  InstanceSource block;
  block.representation_hash = hash;
  block.instanceable = true;
  return block;
}

// Whether every reference of the polygonal face set's Faces attribute names a record in the file.
bool faces_present(const core::DecodedEntity& item, core::EntityDecoder& decoder) {
  // A missing Faces attribute, or one that is not a list, counts as present, and entries that are
  // not references are passed over. Only a reference without a record answers false.
  const core::AttributeValue* faces = item.get(2);
  if (faces == nullptr) return true;
  const auto* list = faces->as_list();
  if (list == nullptr) return true;
  for (const core::AttributeValue& face : *list) {
    const auto ref = face.as_entity_ref();
    if (ref && !decode_util::record_span(decoder, *ref)) return false;
  }
  return true;
}

// Hashes the two buffer sizes and then samples of positions and indices. Normals, origin and the
// middle of large buffers are left out, so equal hashes do not prove equal content and
// get_or_cache_by_hash compares the meshes in full.
std::uint64_t content_hash_of(const Mesh& mesh) noexcept {
  std::uint64_t h = 0;
  // Unsigned arithmetic wraps by definition, so overflow is harmless here. Multiplying after each
  // addition makes the order of the values count.
  const auto add = [&h](std::uint32_t v) { h = (h + v) * 0xF1357AEA2E62A9C5ull; };
  add(static_cast<std::uint32_t>(mesh.positions.size()));
  add(static_cast<std::uint32_t>(mesh.indices.size()));
  const auto sample = [&add](std::size_t count, auto value_at) {
    if (count <= 128) {
      for (std::size_t i = 0; i < count; ++i) add(value_at(i));
      return;
    }
    // For 1000 values the step is 7, which samples 0, 7 and so on up to 889. The last three
    // values, 999, 998 and 997, are added on top because the even steps can stop short of the end.
    const std::size_t step = count / 128;
    for (std::size_t k = 0; k < 128; ++k) add(value_at(k * step));
    add(value_at(count - 1));
    add(value_at(count - 2));
    add(value_at(count - 3));
  };
  sample(mesh.positions.size(), [&](std::size_t i) { return std::bit_cast<std::uint32_t>(mesh.positions[i]); });
  sample(mesh.indices.size(), [&](std::size_t i) { return mesh.indices[i]; });
  // Multiplication carries mixing towards the high bits; the rotation brings the top 26 of them
  // down to the low end.
  return std::rotl(h, 26);
}

// Compares bits, not values: 0.0 and -0.0 differ, while NaNs with the same bits are equal. The
// empty test keeps memcmp from being given a null pointer.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) noexcept {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Flags, origin, box and transform are compared first, so a difference there ends the test before
// the buffers are read. The origin is compared by value, so a NaN origin makes a mesh differ even
// from its own copy.
bool same_content(const Mesh& a, const Mesh& b) noexcept {
  return a.rtc_rebased == b.rtc_rebased && a.placed == b.placed && a.origin == b.origin &&
         a.local_bounds == b.local_bounds && a.world_transform == b.world_transform && same_bits(a.positions, b.positions) &&
         same_bits(a.normals, b.normals) && same_bits(a.indices, b.indices) && a.plane_tags == b.plane_tags;
}

}  // namespace

std::shared_ptr<router::ItemDedupCacheState> GeometryRouter::new_dedup_cache() {
  return std::make_shared<router::ItemDedupCacheState>();
}

// A null cache switches item caching off, since admit_item_cache tests the pointer. Routers given
// the same pointer share their meshes.
void GeometryRouter::enable_content_dedup_shared(std::shared_ptr<router::ItemDedupCacheState> cache) {
  bump_epoch();
  state_->dedup_cache = std::move(cache);
}

std::shared_ptr<router::BrepSignatureCache> GeometryRouter::new_brep_signature_cache() {
  return std::make_shared<router::BrepSignatureCache>();
}

// With a null pointer faceted breps still get a key, but their signature is computed without the
// shared store.
void GeometryRouter::enable_shared_brep_signature_cache(std::shared_ptr<router::BrepSignatureCache> cache) {
  bump_epoch();
  state_->brep_signature_cache = std::move(cache);
}

// The environment is read on the first call and the answer is kept for the life of the process.
// Only the exact text "1" enables it; "true" or "01" do not.
bool GeometryRouter::build_dedup_extra_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("KORVO_DEDUP_EXTRA");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return enabled;
}

// There are three answers on success. A mesh is a hit and needs no processing. An admission with a
// key is a miss, to be handed to publish_item_cache after meshing. An admission without a key
// means the item takes no part in the cache.
Result<router::ItemCacheLookup> GeometryRouter::admit_item_cache(const core::DecodedEntity& item,
                                                                 core::EntityDecoder& decoder, const Vec3d& offset) {
  router::RouterState& s = *state_;
  if (!s.dedup_cache) return router::ItemCacheLookup{ItemCacheAdmission{}};
  // A shared cache combined with active accounting is refused as an error, not quietly bypassed.
  if (resource::is_active()) return std::unexpected(Error(unsupported_coverage()));

  using K = core::IfcType::Kind;
  const K kind = item.ifc_type.kind();
  bool faceted = false;
  switch (kind) {
    case K::IfcBooleanClippingResult:
    case K::IfcBooleanResult:
    case K::IfcExtrudedAreaSolid:
      break;
    case K::IfcFacetedBrep:
      faceted = true;
      break;
    case K::IfcPolygonalFaceSet:
      // The switch is tested first because it is cheap, while faces_present looks up a record for
      // each face.
      if (!build_dedup_extra_enabled() || !faces_present(item, decoder)) {
        return router::ItemCacheLookup{ItemCacheAdmission{}};
      }
      break;
    case K::IfcTriangulatedFaceSet:
    case K::IfcFaceBasedSurfaceModel:
    case K::IfcShellBasedSurfaceModel:
      if (!build_dedup_extra_enabled()) return router::ItemCacheLookup{ItemCacheAdmission{}};
      break;
    default:
      return router::ItemCacheLookup{ItemCacheAdmission{}};
  }
  // When the face count cannot be determined, the item is not treated as too large.
  const auto too_many_faces = [&] {
    const auto faces = router::content_hash::faceted_brep_face_count(decoder, item.id);
    return faces && *faces >= kFacetedFaceLimit;
  };

  std::optional<router::ContentSignature> signature;
  if (faceted && s.brep_signature_cache) {
    {
      // The lock covers only the lookup, so other threads are not held up while a signature is
      // computed. Two threads may compute the same one, and the later store then overwrites the
      // earlier.
      std::lock_guard lock(s.brep_signature_cache->mutex);
      if (const auto it = s.brep_signature_cache->signatures.find(item.id);
          it != s.brep_signature_cache->signatures.end()) {
        signature = it->second;
      }
    }
    if (!signature) {
      if (too_many_faces()) return router::ItemCacheLookup{ItemCacheAdmission{}};
      const auto record = decode_util::record_text(decoder, item.id);
      if (record && router::content_hash::is_faceted_brep_record(*record)) {
        if (auto faceted_sig = router::content_hash::try_faceted_brep_signature(decoder, item.id)) {
          // The signature goes into this router's memo as well as the shared store, where other
          // routers can find it by item id.
          s.signature_memo.insert_or_assign(item.id, *faceted_sig);
          std::lock_guard lock(s.brep_signature_cache->mutex);
          s.brep_signature_cache->signatures[item.id] = *faceted_sig;
          signature = *faceted_sig;
        }
      }
      // Reached when the record is not a plain faceted brep or the quick signature fails. This
      // result is not put in the shared signature store.
      if (!signature) {
        signature = router::content_hash::sig_entity(decoder, item.id, s.signature_memo, 0,
                                                     s.content_hash_oversized_ref_drops, true);
      }
    }
  } else {
    if (faceted && too_many_faces()) return router::ItemCacheLookup{ItemCacheAdmission{}};
    signature = router::content_hash::sig_entity(decoder, item.id, s.signature_memo, 0,
                                                 s.content_hash_oversized_ref_drops, false);
  }
  // Quality, offset and unit scale are part of the key because the same content meshed with other
  // settings gives another mesh.
  const Key128 key = router::content_hash::key_with_params(*signature, s.quality, offset, s.unit_scale);

  // Only the pointer is copied under the lock and the mesh is cloned after it is released. The
  // pointer keeps the entry alive even if another thread replaces it meanwhile.
  std::shared_ptr<const router::CachedItemMesh> hit;
  {
    std::lock_guard lock(s.dedup_cache->meshes_mutex);
    if (const auto it = s.dedup_cache->meshes.find(key); it != s.dedup_cache->meshes.end()) hit = it->second;
  }
  if (hit) {
    Mesh copy = hit->first.clone();
    if (hit->second) copy.instance_source = instancing_block(*hit->second);
    return router::ItemCacheLookup{std::move(copy)};
  }
  ItemCacheAdmission admission;
  admission.key = key;
  // This is the baseline for publish_item_cache: with 2 failures now and 3 after processing, the
  // item recorded a new one and its mesh is not stored.
  if (const auto handle = processor(item.ifc_type)) admission.failure_count = handle->bool_failure_count();
  return router::ItemCacheLookup{admission};
}

// Call it after the item has been processed, with the admission from admit_item_cache. The mesh is
// returned in every case; storing it is a side effect.
Mesh GeometryRouter::publish_item_cache(const core::DecodedEntity& item, const ItemCacheAdmission& admission,
                                        Mesh mesh, std::optional<Key128> representation_hash) {
  router::RouterState& s = *state_;
  if (s.dedup_cache && admission.key) {
    // Content whose processing recorded boolean failures is not shared: every product that meets
    // it meshes it and keeps the failures in its own report, where a cached copy would drop them.
    bool failed = false;
    if (admission.failure_count) {
      const auto handle = processor(item.ifc_type);
      failed = handle && handle->bool_failure_count() > *admission.failure_count;
    }
    // An empty mesh, or one finished while the kernel is outside its exact budgets, is returned to
    // the caller but not stored.
    if (!failed && !mesh.positions.empty() && kernel::within_exact_budgets()) {
      // The clone is made before the lock is taken and before the instancing block is attached.
      // The hash is stored beside the mesh instead, and a hit builds the block from it.
      auto entry = std::make_shared<const router::CachedItemMesh>(mesh.clone(), representation_hash);
      std::lock_guard lock(s.dedup_cache->meshes_mutex);
      s.dedup_cache->meshes.insert_or_assign(*admission.key, std::move(entry));
    }
  }
  if (representation_hash) mesh.instance_source = instancing_block(*representation_hash);
  return mesh;
}

// Each hash keeps the first mesh that arrived with it. A different mesh with the same hash gets
// its own handle and is not stored, so its later duplicates are not shared.
std::shared_ptr<const Mesh> GeometryRouter::get_or_cache_by_hash(Mesh mesh) {
  const std::uint64_t hash = content_hash_of(mesh);
  auto& cache = state_->local_content_cache;
  if (const auto it = cache.find(hash); it != cache.end()) {
    if (same_content(*it->second, mesh)) return it->second;
    return std::make_shared<const Mesh>(std::move(mesh));
  }
  auto handle = std::make_shared<const Mesh>(std::move(mesh));
  cache.emplace(hash, handle);
  return handle;
}

// Returns a copy and not the shared handle, so the caller can change the mesh without touching the
// cached one.
Result<Mesh> GeometryRouter::accept_local_item_cache(Mesh mesh) {
  if (mesh.positions.empty()) return mesh;
  if (!resource::is_active()) return get_or_cache_by_hash(std::move(mesh))->clone();
  // The accounted path: the mesh's storage is charged first and stays charged.
  const auto representation_bytes = [&](bool capacities) -> std::optional<std::uint64_t> {
    const std::uint64_t p = capacities ? mesh.positions.capacity() : mesh.positions.size();
    const std::uint64_t n = capacities ? mesh.normals.capacity() : mesh.normals.size();
    const std::uint64_t i = capacities ? mesh.indices.capacity() : mesh.indices.size();
    std::uint64_t tags = 0;
    if (mesh.plane_tags) tags = capacities ? mesh.plane_tags->capacity() : mesh.plane_tags->size();
    std::uint64_t total = 0;
    for (const std::uint64_t count : {p, n, i}) {
      std::uint64_t bytes = 0;
      // Each step is checked for overflow, and one overflow voids the total. For example 300
      // positions, 300 normals and 100 indices take 2800 bytes, and two plane tags add 64.
      if (__builtin_mul_overflow(count, std::uint64_t{4}, &bytes) || __builtin_add_overflow(total, bytes, &total)) {
        return std::nullopt;
      }
    }
    std::uint64_t tag_bytes = 0;
    if (__builtin_mul_overflow(tags, std::uint64_t{32}, &tag_bytes) ||
        __builtin_add_overflow(total, tag_bytes, &total)) {
      return std::nullopt;
    }
    return total;
  };
  const auto by_length = representation_bytes(false);
  const auto by_capacity = representation_bytes(true);
  // Positions hold three floats per vertex, so this limit is 2^32 vertices, beyond what 32-bit
  // indices can address.
  if (!by_length || !by_capacity || mesh.positions.size() >= 3 * (std::uint64_t{1} << 32)) {
    return std::unexpected(Error(resource::stop(core::ProgramStop::refused(core::ResourceFailure{
        core::Dimension::Representation, std::numeric_limits<std::uint64_t>::max(), 0,
        core::RefusalReason::Overflow}))));
  }
  resource::ResourceRequest request;
  // Capacity is charged instead of length, because that is the memory the vectors really hold.
  request.live_bytes = *by_capacity;
  auto reservation = resource::charge(request);
  if (!reservation) return std::unexpected(Error(reservation.error()));
  reservation->keep_charged();
  // This and the charge come before the mesh enters the cache, so a refusal leaves the cache
  // unchanged.
  if (auto retained = retain_local_resource_account(); !retained) return std::unexpected(Error(retained.error()));
  const std::shared_ptr<const Mesh> shared = get_or_cache_by_hash(std::move(mesh));
  // The copy is storage of its own, so it carries a second charge, which is also kept.
  auto copy = resource::mesh::clone_mesh(*shared);
  if (!copy) return std::unexpected(Error(copy.error()));
  copy->second.keep_charged();
  return std::move(copy->first);
}

}  // namespace korvo::geometry
