#pragma once

// Strict readers that take large list attributes straight from a record's bytes into flat numeric
// buffers, with no tokens and no intermediate values. Each accepts only well-formed text of the exact
// shape it expects and otherwise answers none, so that its caller can take the full decoding path.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace korvo::core::fast_parse {

// Marks an index entry that cannot be used (0, beyond 32 bits, or an inner list not of three).
inline constexpr std::uint32_t kInvalidIndex = 0xFFFFFFFFU;

// Coordinate lists such as ((0.,0.,0.),(1.,0.,0.)), flattened over all nesting levels; numbers are
// separated by commas only. The direct reader hands text holding a '/' to the comment-aware one.
[[nodiscard]] std::optional<std::vector<float>> try_parse_coordinates_direct(std::string_view text);
[[nodiscard]] std::optional<std::vector<float>> parse_coordinates(std::string_view text);
[[nodiscard]] std::optional<std::vector<double>> parse_coordinates_f64(std::string_view text);

// Index lists such as ((1,2,3),(2,3,4)): three 0-based indices per inner list.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> read_coord_index(std::string_view text);

// The bracketed list that forms the first attribute of a record, brackets included.
[[nodiscard]] std::optional<std::string_view> coordinate_list_span(std::string_view record);

}  // namespace korvo::core::fast_parse
