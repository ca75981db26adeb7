/*
 * Hands out KORVO_VERSION_STRING as a string view and never throws.
 */
#include "korvo/core/version.hpp"

namespace korvo::core {

std::string_view version() noexcept { return KORVO_VERSION_STRING; }

}  // namespace korvo::core
