// The tessellation quality setting: one level from 0 (coarsest) to 4 (finest), default 2, that
// scales the segment counts of curved geometry.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvo::geometry {

class TessellationQuality {
 public:
  static constexpr std::uint8_t kDefaultLevel = 2;
  static constexpr std::uint8_t kMaxLevel = 4;

  constexpr TessellationQuality() noexcept = default;
  // Levels above 4 are taken as 4.
  constexpr explicit TessellationQuality(std::uint8_t level) noexcept : level_(level > kMaxLevel ? kMaxLevel : level) {}

  // The shell's detail names: "lowest" 0, "low" 1, "medium" 2, "high" 3, "highest" 4; any other 2.
  [[nodiscard]] static TessellationQuality from_name(std::string_view name) noexcept;

  [[nodiscard]] constexpr std::uint8_t level() const noexcept { return level_; }
  // 0.25, 0.5, 1, 2 and 4 for levels 0 to 4.
  [[nodiscard]] constexpr double factor() const noexcept {
    constexpr double kFactors[] = {0.25, 0.5, 1.0, 2.0, 4.0};
    return kFactors[level_];
  }
  // Segments around a swept disk of the given radius: 24 scaled by the level within [8, 96] scaled;
  // thin disks (0 < radius <= 0.02) get at most 4 at level 0 and 6 at level 1.
  [[nodiscard]] std::uint32_t swept_disk_segments(double radius) const noexcept;

  friend constexpr bool operator==(TessellationQuality, TessellationQuality) noexcept = default;

 private:
  std::uint8_t level_ = kDefaultLevel;
};

namespace tessellation {

// A segment count scaled by the quality's factor and clamped: at level 2 the base clamped into
// [min, max] (min wins when base < min); at other levels base, min and max are scaled and rounded
// (halves away from zero), min raised to at least 1, and the scaled base clamped likewise.
[[nodiscard]] std::uint32_t scale_segments(std::uint32_t base, std::uint32_t min, std::uint32_t max,
                                           TessellationQuality quality) noexcept;

}  // namespace tessellation

}  // namespace korvo::geometry
