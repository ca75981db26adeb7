/*
 * Looks up schema types by keyword and narrows type and style names to subtypes of IfcTypeProduct.
 */
#include "korvo/core/compatibility.hpp"

#include "korvo/core/unicode.hpp"

namespace korvo::core {

IfcType ifc_type_from_keyword(std::string_view keyword) { return IfcType::from_str(keyword); }

std::optional<IfcType> type_product_ifc_type(std::string_view name) {
  // Shorter names would make the substr offset below wrap.
  if (name.size() < 4) return std::nullopt;
  const bool type_suffix = unicode::equals_ascii_ignore_case(name.substr(name.size() - 4), "type");
  const bool style_suffix =
      name.size() >= 5 && unicode::equals_ascii_ignore_case(name.substr(name.size() - 5), "style");
  if (!type_suffix && !style_suffix) return std::nullopt;
  IfcType type = IfcType::from_str(name);
  // The suffix is only a first filter; the parent chain decides.
  if (!type.is_subtype_of(IfcType::IfcTypeProduct)) return std::nullopt;
  return type;
}

}  // namespace korvo::core
