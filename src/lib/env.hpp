#pragma once

#include <optional>
#include <string>

namespace ostrel {

// A shell environment variable counts as set when present with a value that is valid UTF-8 (the
// empty text included); switches compare the value exactly.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

[[nodiscard]] bool valid_utf8(std::string_view text);

}  // namespace ostrel
