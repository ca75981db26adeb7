#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::shell {

// The inflated bytes of a file of the web-file table, or nothing.
[[nodiscard]] std::optional<std::string> web_file_bytes(std::string_view path);

// The content type served for a path, by its extension.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

}  // namespace ostrel::shell
