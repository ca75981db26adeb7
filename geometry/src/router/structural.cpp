/*
 * Matches a representation label to a structural member's type: curve members take "Edge", surface
 * members "Face", both also "Undefined", and other types none.
 */
#include "korvo/geometry/router/structural.hpp"

namespace korvo::geometry::router::structural {

bool accepts(const core::IfcType& element, std::string_view label) noexcept {
  if (element.is_subtype_of(core::IfcType::IfcStructuralCurveMember)) return label == "Edge" || label == "Undefined";
  if (element.is_subtype_of(core::IfcType::IfcStructuralSurfaceMember)) return label == "Face" || label == "Undefined";
  return false;
}

}  // namespace korvo::geometry::router::structural
