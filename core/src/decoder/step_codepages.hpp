#pragma once

#include <cstdint>

namespace korvo::core::step_codepages {

// Page k is ISO/IEC 8859 part k + 2; entry j maps the byte 0xA0 + j.
extern const std::uint16_t kPages[8][96];

}  // namespace korvo::core::step_codepages
