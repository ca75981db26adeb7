/*
 * Decides from a path's text alone, without touching the file, whether its extension is one of the
 * supported scan formats.
 */
#include "scan_native/scan_path.hpp"

#include <algorithm>
#include <string>

#include "lib/env.hpp"

namespace ostrel::scan_native {

bool is_scan_path(std::string_view path) {
  // The last component, ignoring trailing separators as a path library does.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return false;
  const auto dot = name.rfind('.');
  // A dot at position 0 only marks a hidden name, so ".las" has no extension, while "a.b.LAZ" is
  // cut at its last dot and gives "laz".
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return false;
  std::string lower(ext);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::string_view kScanExtensions[] = {"las", "laz", "e57", "ply", "pcd", "pts", "xyz", "asc"};
  return std::find(std::begin(kScanExtensions), std::end(kScanExtensions), lower) != std::end(kScanExtensions);
}

}  // namespace ostrel::scan_native
