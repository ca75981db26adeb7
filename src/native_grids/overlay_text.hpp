#pragma once
// The arguments of "native_grids_set" read straight from their JSON text. An overlay can hold a
// million points, and building the JSON value of such a text (a node per number, a vector per
// point) costs several times the check itself, on the event loop. This reader walks the text once
// and keeps nothing but the counts the limits need. It takes only the plain form the page sends
// (the arguments as an object of known members, buckets and labels as objects, texts without
// escapes or non-ASCII bytes, numbers that fit); for anything else it answers nothing, and the
// command parses and decodes the text the general way, which then gives the same answer or the
// decoding error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::native_grids {

struct OverlayText {
  std::uint32_t model = 0;
  std::string path;
  std::uint64_t scene = 0;
  std::uint64_t revision = 0;
  // Whether the buckets keep every limit of an overlay.
  bool within_limits = false;
};

[[nodiscard]] std::optional<OverlayText> read_overlay_text(std::string_view text);

}  // namespace ostrel::native_grids
