#pragma once

#include <string_view>

namespace ostrel::scan_native {

// Whether the path's extension (after the last dot of the last component, not for a name that
// only begins with a dot), ASCII-lowercased, is one of the point-cloud formats read here.
[[nodiscard]] bool is_scan_path(std::string_view path);

}  // namespace ostrel::scan_native
