#pragma once
// Grid overlays: the check of an overlay the page is about to draw (its limits, and that its model
// is still the open one), and the grid axes of a model in IFC world metres for the page to draw.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace ostrel::native_grids {

inline constexpr std::uint64_t kMaxPoints = 1'000'000;
inline constexpr std::uint64_t kMaxLabels = 100'000;
inline constexpr std::size_t kMaxKeyBytes = 512;
inline constexpr std::size_t kMaxContentBytes = 1024;

// One bucket of an overlay as decoded: views into the call's arguments, whose shape decoding has
// checked (each point an array of three numbers, each label a record of "content" and "pos").
struct Bucket {
  std::string_view key;
  std::string_view label;
  const json* lines = nullptr;   // array of points
  const json* labels = nullptr;  // array of labels
};

// The limits of an overlay; "Invalid or oversized grid overlay" when one is broken.
[[nodiscard]] std::expected<void, std::string> check_limits(const std::vector<Bucket>& buckets);

// Whether an open model record has modelIndex + 1 == model, the path and the scene.
[[nodiscard]] std::expected<void, std::string> native_grids_set(AppHandle& app, std::uint32_t model,
                                                                std::string_view path, std::uint64_t scene,
                                                                const std::vector<Bucket>& buckets);

// The grids of a model: [{"key": GlobalId, "label": Name, "axes": [{"tag", "points"}]}], the points
// in IFC world metres. Axes whose curve cannot be read or placed are left out; the answer stops
// before it would hold more than one overlay may.
[[nodiscard]] std::expected<ordered_json, std::string> grid_axes(korvo::core::EntityDecoder& decoder);

Reply cmd_native_grids_set(Call& call);
Reply cmd_native_grid_axes(Call& call);

}  // namespace ostrel::native_grids

namespace ostrel::detail {
template <>
struct ArgType<native_grids::Bucket> {
  static std::expected<native_grids::Bucket, std::string> from(const ArgValue& v);
};
}  // namespace ostrel::detail
