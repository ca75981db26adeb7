// An index of the records of one STEP text, with the grid geometry the IFC2X3 placement rewrite
// asks about. The texts are views into the indexed text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvo/core/id_hash.hpp"

namespace korvo::exports::schema {

struct Rec {
  std::string keyword;  // upper case
  std::string_view text;
  std::size_t open = 0;   // the "(" within text
  std::uint64_t start = 0;
  std::uint32_t id = 0;
};

struct AxisLine {
  double ox, oy, dx, dy;
};

struct GridFrame {
  enum class Kind { Origin, Oriented, Failed } kind = Kind::Failed;
  std::array<double, 3> origin{};
  std::array<double, 2> direction{1, 0};
};

class Records {
 public:
  [[nodiscard]] static Records scan(std::string_view text);

  [[nodiscard]] const Rec* get(std::optional<std::uint32_t> id, std::string_view keyword = {}) const;
  [[nodiscard]] std::optional<std::vector<std::string>> slots(const Rec* rec) const;
  [[nodiscard]] std::optional<std::vector<double>> vector(std::string_view ref, std::string_view keyword) const;
  [[nodiscard]] std::optional<AxisLine> axis_line(std::uint32_t axis, bool exactly_two) const;
  [[nodiscard]] std::optional<std::array<double, 3>> crossing_on(std::uint32_t intersection, bool exactly_two) const;
  [[nodiscard]] GridFrame grid_frame(std::string_view location, std::string_view ref_direction) const;
  [[nodiscard]] std::string grid_placement_of(std::uint32_t intersection);

  std::vector<std::optional<Rec>> entries;
  core::IdHashMap<std::size_t> index;
  std::uint32_t max_id = 0;

 private:
  std::optional<core::IdHashMap<std::optional<std::uint32_t>>> axis_owners_;
};

}  // namespace korvo::exports::schema
