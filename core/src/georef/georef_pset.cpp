// Values of georeferencing property sets.
#include "korvo/core/attribute_value.hpp"
#include "korvo/core/georef_readers.hpp"

namespace korvo::core::georef {

// Copies the text at index 2; a shorter entity or a value that get_string cannot read gives
// nothing.
std::optional<std::string> pset_value_string(const DecodedEntity& property) {
  if (property.size() < 3) return std::nullopt;
  if (const auto text = property.get_string(2)) return std::string(*text);
  return std::nullopt;
}

}  // namespace korvo::core::georef
