#pragma once
// Construction of the front end's triangulation errors.

#include <string>
#include <utility>

#include "korvo/geometry/error.hpp"

namespace korvo::geometry::triangulation {

[[nodiscard]] inline Error triangulation_failed(std::string detail) {
  return Error::triangulation_failed(std::move(detail));
}

[[nodiscard]] inline std::string error_text(const Error& error) { return error.message(); }

}  // namespace korvo::geometry::triangulation
