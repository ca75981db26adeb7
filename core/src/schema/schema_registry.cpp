/*
 * Answers questions about entities, attributes and enumerations for one schema version. A file's
 * label first selects the version; resolve then turns an entity name into a type number, which
 * indexes the parallel arrays of that version's tables. A type number has meaning only in the
 * tables it came from, so each query fetches both through the same version. The free functions at
 * the end join label selection and query in one call.
 */
#include <algorithm>
#include <array>

#include "generated/schema.hpp"
#include "korvo/core/ifc_type.hpp"
#include "korvo/core/schema_version.hpp"
#include "korvo/core/unicode.hpp"
#include "schema/type_tables.hpp"

namespace korvo::core {

namespace {

// Indexed by the numeric value of SchemaVersion::Code, so the order here must follow that
// enumeration.
constexpr std::array<std::string_view, SchemaVersion::kCount> kBaseLabels = {"IFC2X3", "IFC4", "IFC4X1", "IFC4X2",
                                                                             "IFC4X3"};

const generated::TypeTables& tables_of(SchemaVersion v) noexcept { return *generated::kVersionTables[v.code()]; }

// The version's type number for an entity name: the exact canonical name, else its upper-cased
// form. IFC4X3 answers from the union and declares only the types of ALL.
std::optional<std::uint16_t> resolve(SchemaVersion v, std::string_view entity) {
  const auto& t = tables_of(v);
  auto index = generated::find_canonical(t, entity);
  // The second lookup runs only if upper-casing could change the name, so canonical spellings need
  // no temporary string.
  if (!index && generated::needs_upper_case(entity)) index = generated::find_canonical(t, unicode::to_upper(entity));
  // The union also numbers types that IFC4X3 does not declare. They come after its own, so an
  // index at or above the count is refused.
  if (index && v == SchemaVersion::Ifc4x3 && *index >= kIfc4x3TypeCount) return std::nullopt;
  return index;
}

bool is_suffix_token(std::string_view token) noexcept {
  std::size_t prefix = 0;
  if (token.starts_with("ADD")) {
    prefix = 3;
  } else if (token.starts_with("TC") || token.starts_with("RC")) {
    prefix = 2;
  } else {
    return false;
  }
  // Without this test a bare "ADD" would pass, since all_of is true for an empty range.
  if (token.size() == prefix) return false;
  return std::all_of(token.begin() + static_cast<std::ptrdiff_t>(prefix), token.end(),
                     [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Must order names exactly as the enumeration tables are sorted, because the binary search in
// enumeration depends on it. Bytes compare as unsigned, and a name that is a prefix of another
// sorts first.
int compare_ascii_upper(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 32);
    if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 32);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

std::string_view SchemaVersion::base_label() const noexcept { return kBaseLabels[code()]; }

std::size_t SchemaVersion::declared_type_count() const noexcept {
  return code_ == Code::Ifc4x3 ? kIfc4x3TypeCount : tables_of(*this).count;
}

// Accepts the base alone or followed by underscore-separated suffixes. "IFC4_ADD2_TC1" fits "IFC4"
// through the tokens ADD2 and TC1, while "IFC4X3" does not, as an X follows the base. A trailing
// underscore leaves an empty token and is refused.
bool is_schema_family(std::string_view upper_label, std::string_view base) noexcept {
  if (!upper_label.starts_with(base)) return false;
  if (upper_label.size() == base.size()) return true;
  if (upper_label[base.size()] != '_') return false;
  std::string_view rest = upper_label.substr(base.size() + 1);
  while (true) {
    const std::size_t cut = rest.find('_');
    if (!is_suffix_token(rest.substr(0, cut))) return false;
    if (cut == std::string_view::npos) return true;
    rest = rest.substr(cut + 1);
  }
}

std::optional<SchemaVersion> SchemaVersion::from_file_schema(std::string_view label) {
  const std::string upper = unicode::to_ascii_upper(unicode::trim(label));
  // At most one base can match, because the base must be followed by the end of the label or an
  // underscore; the order of the codes does not affect the result.
  for (const Code code : {Code::Ifc4x3, Code::Ifc4x2, Code::Ifc4x1, Code::Ifc4, Code::Ifc2x3}) {
    if (is_schema_family(upper, kBaseLabels[static_cast<std::size_t>(code)])) return SchemaVersion(code);
  }
  return std::nullopt;
}

bool SchemaVersion::declares(std::string_view entity) const { return resolve(*this, entity).has_value(); }

std::optional<EntityInfo> SchemaVersion::entity_info(std::string_view entity) const {
  const auto index = resolve(*this, entity);
  if (!index) return std::nullopt;
  const auto& t = tables_of(*this);
  EntityInfo info{t.canonical_names[*index], std::nullopt, t.abstract_flags[*index] != 0};
  if (const std::uint16_t p = t.parents[*index]; p != generated::kNoParent) info.parent = t.canonical_names[p];
  return info;
}

// The walk starts at the entity itself, so a declared type counts as its own subtype. The ancestor
// is only compared by name: an undeclared one gives false once the root is passed.
bool SchemaVersion::is_subtype_of(std::string_view entity, std::string_view ancestor) const {
  const auto index = resolve(*this, entity);
  if (!index) return false;
  const auto& t = tables_of(*this);
  // Every supertype of a declared type is declared by the same version, so the walk stays inside it.
  for (std::uint16_t i = *index; i != generated::kNoParent; i = t.parents[i]) {
    if (unicode::equals_ascii_ignore_case(t.canonical_names[i], ancestor)) return true;
  }
  return false;
}

std::optional<AttributeLayout> SchemaVersion::attribute_layout(std::string_view entity) const {
  // Non-ASCII names are refused before resolve, since Unicode upper-casing can turn some letters
  // into ASCII ones, such as dotless i into I.
  if (std::any_of(entity.begin(), entity.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })) {
    return std::nullopt;
  }
  const auto index = resolve(*this, entity);
  if (!index) return std::nullopt;
  const auto& t = tables_of(*this);
  return AttributeLayout{t.names_of(*index), t.flags_of(*index)};
}

std::optional<std::span<const std::string_view>> SchemaVersion::attribute_names(std::string_view entity) const {
  if (auto layout = attribute_layout(entity)) return layout->names;
  return std::nullopt;
}

std::optional<AttrSlot> SchemaVersion::attribute(std::string_view entity, std::string_view attribute) const {
  const auto layout = attribute_layout(entity);
  if (!layout) return std::nullopt;
  for (std::size_t i = 0; i < layout->names.size(); ++i) {
    if (unicode::equals_ascii_ignore_case(layout->names[i], attribute)) {
      // One byte packs three facts: a value in the low four bits, plus separate aggregate and
      // optional bits. The returned position i also indexes the entity's parallel enumeration
      // list.
      const std::uint8_t b = layout->flags[i];
      return AttrSlot{i, static_cast<std::uint8_t>(b & 0x0F), (b & kAttributeAggregateBit) != 0,
                      (b & kAttributeOptionalBit) != 0};
    }
  }
  return std::nullopt;
}

std::span<const EnumerationType> SchemaVersion::enumerations() const noexcept { return tables_of(*this).enumerations; }

const EnumerationType* SchemaVersion::enumeration(std::string_view name) const noexcept {
  const auto all = enumerations();
  const auto it = std::lower_bound(all.begin(), all.end(), name, [](const EnumerationType& e, std::string_view n) {
    return compare_ascii_upper(e.name, n) < 0;
  });
  // lower_bound may stop at the next greater name, so equality still has to be checked.
  if (it == all.end() || compare_ascii_upper(it->name, name) != 0) return nullptr;
  return &*it;
}

const EnumerationType* SchemaVersion::attribute_enumeration(std::string_view entity, std::string_view attribute) const {
  const auto slot = this->attribute(entity, attribute);
  if (!slot) return nullptr;
  // The slot was found through resolve with the same entity and version, so this index cannot be
  // empty.
  const auto index = resolve(*this, entity);
  const auto& t = tables_of(*this);
  const std::uint16_t e = t.enumerations_of(*index)[slot->index];
  if (e == generated::kNoEnumeration) return nullptr;
  return &t.enumerations[e];
}

bool is_subtype_of_for_schema(std::string_view label, std::string_view entity, std::string_view ancestor) {
  const auto v = SchemaVersion::from_file_schema(label);
  // An unrecognised label gives false, just like a type that is not a subtype.
  return v && v->is_subtype_of(entity, ancestor);
}

std::optional<std::span<const std::string_view>> attribute_names_for_schema(std::string_view label,
                                                                              std::string_view entity) {
  const auto v = SchemaVersion::from_file_schema(label);
  if (!v) return std::nullopt;
  return v->attribute_names(entity);
}

}  // namespace korvo::core
