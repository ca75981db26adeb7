/*
 * Converts a model placement between JSON and numbers, and turns it into a matrix. from_json
 * checks only shape and number types, while valid checks the values, including the matrix that
 * transform builds from them. validate_placements runs both for each member of a snapshot's map
 * and stops at the first problem.
 */
#include "native_edits/placement.hpp"

#include <algorithm>
#include <cmath>

#include "lib/ipc.hpp"

namespace ostrel::native_edits {

namespace {

// The position in this table is also the index into the `fields` arrays below, so the order here
// must match the order in which those arrays are filled and read. The first six keys are required
// and the last is optional.
constexpr const char* kKeys[] = {"tx", "ty", "tz", "rx", "ry", "rz", "lengthUnitScale"};
constexpr double kDegree = 0.017453292519943295;

std::expected<double, std::string> number(const json& v) {
  if (v.is_number()) return v.get<double>();
  return std::unexpected("invalid type: " + detail::json_kind(v) + ", expected f64");
}

}  // namespace

std::expected<Placement, std::string> Placement::from_json(const json& value) {
  // The scale starts at 1, which is what remains when the input leaves it out.
  double fields[7] = {0, 0, 0, 0, 0, 0, 1};
  if (value.is_object()) {
    // Members in key order, as the reader meets them; then the first missing required key.
    bool given[7] = {};
    for (auto it = value.begin(); it != value.end(); ++it) {
      const auto* key = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return it.key() == k; });
      if (key == std::end(kKeys)) {
        // An unknown key is reported before a missing one, since the required keys are checked
        // only after this loop. For {"foo":2,"tx":1} the error names `foo`, not `ty`.
        return std::unexpected("unknown field `" + it.key() +
                               "`, expected one of `tx`, `ty`, `tz`, `rx`, `ry`, `rz`, `lengthUnitScale`");
      }
      auto n = number(it.value());
      if (!n) return std::unexpected(n.error());
      const auto i = static_cast<std::size_t>(key - std::begin(kKeys));
      fields[i] = *n;
      given[i] = true;
    }
    for (int i = 0; i < 6; ++i) {
      if (!given[i]) return std::unexpected("missing field `" + std::string(kKeys[i]) + "`");
    }
  } else if (value.is_array()) {
    if (value.size() < 6) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct Placement with 7 elements");
    }
    // At most seven elements are read, which keeps the index inside `fields`. Too long an array is
    // refused only afterwards, so a wrong type among the first seven is the error reported first.
    for (std::size_t i = 0; i < std::min<std::size_t>(value.size(), 7); ++i) {
      auto n = number(value[i]);
      if (!n) return std::unexpected(n.error());
      fields[i] = *n;
    }
    if (value.size() > 7) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
  } else {
    return std::unexpected("invalid type: " + detail::json_kind(value) + ", expected struct Placement");
  }
  Placement p;
  p.tx = fields[0];
  p.ty = fields[1];
  p.tz = fields[2];
  p.rx = fields[3];
  p.ry = fields[4];
  p.rz = fields[5];
  p.length_unit_scale = fields[6];
  return p;
}

ordered_json Placement::to_json() const {
  const double fields[7] = {tx, ty, tz, rx, ry, rz, length_unit_scale};
  ordered_json out = ordered_json::object();
  for (int i = 0; i < 7; ++i) {
    // from_json accepts only numbers, so a placement written with a null here cannot be read back.
    out[kKeys[i]] = std::isfinite(fields[i]) ? ordered_json(fields[i]) : ordered_json(nullptr);
  }
  return out;
}

std::array<double, 16> Placement::transform() const {
  const double cx = std::cos(rx * kDegree), sx = std::sin(rx * kDegree);
  const double cy = std::cos(ry * kDegree), sy = std::sin(ry * kDegree);
  const double cz = std::cos(rz * kDegree), sz = std::sin(rz * kDegree);
  const double s = length_unit_scale;
  // The rotation about x applies first, then y, then z. With rz = 90 and the other angles 0, the
  // first two rows start 0, -1 and 1, 0, so the x axis turns onto the y axis. The scale touches
  // only the last column: tx = 2000 with scale 0.001 gives 2.
  return {cy * cz, sx * sy * cz - cx * sz, cx * sy * cz + sx * sz, tx * s,
          cy * sz, sx * sy * sz + cx * cz, cx * sy * sz - sx * cz, ty * s,
          -sy,     sx * cy,                cx * cy,                tz * s,
          0,       0,                      0,                      1};
}

bool Placement::valid() const {
  if (!std::isfinite(length_unit_scale) || !(length_unit_scale > 0)) return false;
  for (double v : {tx, ty, tz, rx, ry, rz}) {
    if (!std::isfinite(v)) return false;
  }
  // Finite inputs can still overflow when multiplied: tx = 1e300 with scale 1e10 gives infinity in
  // the translation column.
  const auto m = transform();
  return std::all_of(m.begin(), m.end(), [](double v) { return std::isfinite(v); });
}

std::expected<void, std::string> validate_placements(const std::vector<std::string>& model_ids,
                                                     const json& placements) {
  if (!placements.is_object()) return std::unexpected("Invalid model placement map");
  // `json` objects iterate in ascending byte order of their keys.
  for (auto it = placements.begin(); it != placements.end(); ++it) {
    if (std::find(model_ids.begin(), model_ids.end(), it.key()) == model_ids.end()) {
      return std::unexpected("Placed model is no longer loaded");
    }
    auto p = Placement::from_json(it.value());
    if (!p) return std::unexpected("Invalid model placement: " + p.error());
    if (!p->valid()) return std::unexpected("Model placement values and length unit must be finite");
  }
  return {};
}

}  // namespace ostrel::native_edits
