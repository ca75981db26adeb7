#pragma once
// The save commands: a one-shot save of a raw request body, and a save in chunks under a handle
// (begin, write, finish or abort). Every save asks `choose_path` for its target and writes through a
// temporary file beside it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"

namespace ostrel::save_file {

Reply cmd_save_to_downloads(Call& call);
Reply cmd_save_to_downloads_begin(Call& call);
Reply cmd_save_to_downloads_write(Call& call);
Reply cmd_save_to_downloads_finish(Call& call);
Reply cmd_save_to_downloads_abort(Call& call);

// The "x-handle" value: visible ASCII only, decimal digits after at most one "+", within 32 bits.
[[nodiscard]] std::optional<std::uint32_t> parse_handle_header(std::string_view value);

// The "x-filename" value percent-decoded; the text of the UTF-8 error when the result is not UTF-8.
// None when the value holds a byte other than a tab or visible ASCII.
[[nodiscard]] std::optional<std::expected<std::string, std::string>> decode_filename_header(std::string_view value);

}  // namespace ostrel::save_file
