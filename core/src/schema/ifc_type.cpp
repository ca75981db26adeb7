/*
 * Turns names and numeric ids into schema types and answers questions about them from generated
 * tables. A known type is an index into those tables, while a name missing from the schema is kept
 * in a heap record with a CRC-32 id. Methods that read a table row test for an unknown type first,
 * because index_ selects a row only for a known one.
 */
#include "korvo/core/ifc_type.hpp"

#include <algorithm>

#include "generated/schema.hpp"
#include "korvo/core/error.hpp"
#include "korvo/core/text_hash.hpp"
#include "korvo/core/unicode.hpp"
#include "schema/type_tables.hpp"

namespace korvo::core {

namespace {

const generated::TypeTables& tables() noexcept { return generated::schema::kTables; }

// Lets unknown_record() return a reference even when no heap record exists.
const UnknownIfcType kEmptyUnknown{};

IfcType make_unknown(std::string name) {
  if (name.empty()) return IfcType();
  // The id is taken from the name as stored. from_str passes the upper-cased form, so spellings
  // that differ only in ASCII case share one id.
  const std::uint32_t id = crc32(name);
  return IfcType(UnknownIfcType{std::move(name), id});
}

// No range check: the index must come from the tables.
IfcType known(std::uint16_t index) noexcept { return IfcType(static_cast<IfcType::Kind>(index)); }

}  // namespace

IfcType::IfcType(UnknownIfcType record) {
  // A wholly empty record allocates nothing.
  if (!record.name.empty() || record.id != 0) unknown_ = new UnknownIfcType(std::move(record));
}

std::optional<IfcType> IfcType::from_canonical_name(std::string_view name) noexcept {
  if (const auto index = generated::find_canonical(tables(), name)) return known(*index);
  return std::nullopt;
}

IfcType IfcType::from_str(std::string_view name) {
  // The exact spelling is tried first, so names already in canonical form need no upper-cased
  // copy.
  if (auto t = from_canonical_name(name)) return std::move(*t);
  if (!generated::needs_upper_case(name)) return make_unknown(std::string(name));
  std::string upper = unicode::to_upper(name);
  if (auto t = from_canonical_name(upper)) return std::move(*t);
  return make_unknown(std::move(upper));
}

std::optional<IfcType> IfcType::from_id(std::uint32_t id) noexcept {
  const auto* first = generated::schema::kIdTable;
  const auto* last = first + generated::schema::kIdTableSize;
  // The binary search needs the id table sorted by rising id. It stops at the first entry not
  // below the id, hence the equality test after it.
  const auto* it = std::lower_bound(first, last, id, [](const generated::IdEntry& e, std::uint32_t v) { return e.id < v; });
  if (it == last || it->id != id) return std::nullopt;
  return known(it->index);
}

const UnknownIfcType& IfcType::unknown_record() const noexcept { return unknown_ ? *unknown_ : kEmptyUnknown; }

const UnknownIfcType* IfcType::unknown() const noexcept { return is_unknown() ? &unknown_record() : nullptr; }

std::string_view IfcType::name() const noexcept {
  return is_unknown() ? std::string_view(unknown_record().name) : generated::schema::kSchemaNames[index_];
}

std::string_view IfcType::as_str() const noexcept {
  return is_unknown() ? std::string_view(unknown_record().name) : tables().canonical_names[index_];
}

std::optional<std::string_view> IfcType::known_as_str() const noexcept {
  if (is_unknown()) return std::nullopt;
  return tables().canonical_names[index_];
}

std::uint32_t IfcType::type_id() const noexcept {
  return is_unknown() ? unknown_record().id : generated::schema::kTypeIds[index_];
}

std::string IfcType::debug_string() const {
  if (is_known()) return std::string(name());
  const UnknownIfcType& r = unknown_record();
  return fmt::format("Unknown(UnknownIfcType {{ name: {}, id: {} }})", quote_text(r.name), r.id);
}

std::optional<IfcType> IfcType::parent() const noexcept {
  if (is_unknown()) return std::nullopt;
  const std::uint16_t p = tables().parents[index_];
  if (p == generated::kNoParent) return std::nullopt;
  return known(p);
}

bool IfcType::is_subtype_of(const IfcType& ancestor) const noexcept {
  // An unknown type has no parents and so matches only an equal type.
  if (is_unknown()) return *this == ancestor;
  if (ancestor.is_unknown()) return false;
  const auto* parents = tables().parents;
  // The walk starts at the type itself, so each known type counts as its own subtype, and it ends
  // at the root's kNoParent mark.
  for (std::uint16_t i = index_; i != generated::kNoParent; i = parents[i]) {
    if (i == ancestor.index_) return true;
  }
  return false;
}

bool IfcType::is_abstract() const noexcept { return is_known() && tables().abstract_flags[index_] != 0; }

std::span<const std::string_view> IfcType::attribute_names() const noexcept {
  if (is_unknown()) return {};
  return tables().names_of(index_);
}

std::span<const std::uint8_t> IfcType::attribute_flags() const noexcept {
  if (is_unknown()) return {};
  return tables().flags_of(index_);
}

std::size_t IfcType::hash() const noexcept {
  // A known index comes from the schema, not from file text, so it needs no key.
  if (is_known()) return std::hash<std::uint16_t>{}(index_);
  const UnknownIfcType& r = unknown_record();
  // Unknown names come from the file: hashed with the process's key, so that a file cannot fill a
  // container keyed by type with names that share a bucket.
  const auto h = static_cast<std::size_t>(seeded_text_hash(r.name, text_hash_key()));
  return h ^ (static_cast<std::size_t>(r.id) * 0x9E3779B97F4A7C15ull) ^ 0x5bd1e995u;
}

}  // namespace korvo::core
