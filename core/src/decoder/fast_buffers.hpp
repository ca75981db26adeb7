#pragma once
// Text-only helpers of the decoder's face fast paths.

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvo::core::fast_buffers {

// The declared id of a face written canonically as "#id=IFCFACE((#a,#b,...));" with blanks only
// between tokens; none for any other text.
[[nodiscard]] std::optional<std::uint32_t> plain_face_declared_id(std::string_view text);

}  // namespace korvo::core::fast_buffers
