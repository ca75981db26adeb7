// Top-level items of STEP argument texts. Items are separated by commas at nesting depth zero;
// strings (apostrophe strings: an escaped quote or a doubled quote does not close them) and
// comments are respected; items are trimmed of white space and comments.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo::core {

// The trimmed extent (start, end) of every top-level item of an argument text that has no enclosing
// parentheses; (0, 0) for an item without content. An empty or blank text gives no item.
[[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> split_top_level_ranges(std::string_view text);
// The same items as views into the text.
[[nodiscard]] std::vector<std::string_view> split_top_level_args_str(std::string_view text);

}  // namespace korvo::core
