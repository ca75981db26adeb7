// Item content signatures: 128-bit values computed from an item's STEP text and, recursively, from
// the text of every entity it references, without the entity ids themselves, so that items whose
// record trees are written alike get the same signature wherever they stand in the file. Faceted
// B-reps get a signature of their own from their coordinates. No entity is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "korvo/core/decoder.hpp"
#include "korvo/core/id_map.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/router/caches.hpp"

namespace korvo::geometry::router::content_hash {

using Signature = ContentSignature;
// Entity id to signature; seeded, so ids chosen in a file cannot crowd its slots.
using SignatureMemo = core::IdMap<Signature>;

inline constexpr std::uint32_t kDepthLimit = 256;
inline constexpr Signature kMissingRecord{0x9592B3FB4241C149ull, 0x9A184B0348C53CEBull};
inline constexpr Signature kInProgress{0xC1C1C1C1C1C1C1C1ull, 0xC1C1C1C1C1C1C1C1ull};
inline constexpr Signature kRecordStart{0x5E4939EBA00D4F94ull, 0x41BA4427E404D2C1ull};

// The 64-bit finaliser and the absorption of one value into a state.
[[nodiscard]] std::uint64_t fmix(std::uint64_t z) noexcept;
[[nodiscard]] Signature absorb(Signature state, std::uint64_t value) noexcept;
// Absorbs the byte count, each full 8-byte little-endian group and the zero-extended rest.
[[nodiscard]] Signature fold_bytes(Signature state, std::string_view bytes) noexcept;

[[nodiscard]] Signature sig_entity(core::EntityDecoder& decoder, std::uint32_t id, SignatureMemo& memo,
                                   std::uint32_t depth, std::uint64_t& oversized_refs, bool skip_faceted);
[[nodiscard]] std::optional<Signature> try_faceted_brep_signature(core::EntityDecoder& decoder, std::uint32_t id);
[[nodiscard]] std::optional<std::size_t> faceted_brep_face_count(core::EntityDecoder& decoder, std::uint32_t id);
// The record's first argument as an entity reference.
[[nodiscard]] std::optional<std::uint32_t> parse_first_ref(std::string_view record);
// Whether the record's keyword is IFCFACETEDBREP (case-insensitive, not a longer keyword).
[[nodiscard]] bool is_faceted_brep_record(std::string_view record);
// The cache key of a signature under the settings an item is meshed with.
[[nodiscard]] Key128 key_with_params(const Signature& signature, std::uint8_t quality, const Vec3d& offset,
                                     double unit_scale) noexcept;

}  // namespace korvo::geometry::router::content_hash
