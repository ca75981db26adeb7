#pragma once
// The placement of a whole model: a translation, three rotation angles in degrees and the model's
// length unit scale, as edit snapshots and federation files carry it.

#include <array>
#include <expected>
#include <string>

#include "lib/json_util.hpp"

namespace ostrel::native_edits {

struct Placement {
  double tx = 0, ty = 0, tz = 0;
  double rx = 0, ry = 0, rz = 0;  // degrees
  double length_unit_scale = 1;

  // Reads {"tx","ty","tz","rx","ry","rz"[,"lengthUnitScale"]} or the same numbers as an array;
  // the error is the JSON reader's text.
  [[nodiscard]] static std::expected<Placement, std::string> from_json(const json& value);

  // The compact object with the seven keys in their order; a non-finite number as null.
  [[nodiscard]] ordered_json to_json() const;

  // Row-major 4x4: Rz * Ry * Rx, the translation scaled by the length unit scale.
  [[nodiscard]] std::array<double, 16> transform() const;

  // All numbers finite, the scale above zero, and no transform entry overflowing.
  [[nodiscard]] bool valid() const;
};

// Checks the placements of an edit snapshot against the open model ids; the error text for the
// user, members visited in ascending key order.
[[nodiscard]] std::expected<void, std::string> validate_placements(const std::vector<std::string>& model_ids,
                                                                   const json& placements);

}  // namespace ostrel::native_edits
