// Structural members: which topology representations of a structural member are meshed.
#pragma once

#include <string_view>

#include "korvo/core/ifc_type.hpp"

namespace korvo::geometry::router::structural {

// True for a structural curve member (or subtype) with the label "Edge" or "Undefined", and for a
// structural surface member (or subtype) with "Face" or "Undefined"; labels compare exactly.
[[nodiscard]] bool accepts(const core::IfcType& element, std::string_view label) noexcept;

}  // namespace korvo::geometry::router::structural
