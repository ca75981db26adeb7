#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// A shell environment variable counts as set when present with a value that is valid UTF-8 (the
// empty text included); switches compare the value exactly.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

[[nodiscard]] bool valid_utf8(std::string_view text);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// The first `scalars` Unicode scalar values of the text (an invalid byte counts as one).
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t scalars);

// The process's arguments, program path first, as start-up recorded them (empty before).
void set_process_args(std::vector<std::string> args);
[[nodiscard]] std::vector<std::string> process_args();

}  // namespace ostrel
