// korvo-probe units FILE: the project's length and plane-angle unit scales, with the file's schema
// version and schema family.
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "korvo/core/decoder.hpp"
#include "korvo/core/project_units.hpp"
#include "korvo/core/schema_family.hpp"
#include "mapped_file.hpp"
#include "probe.hpp"

namespace probe {

int cmd_units(std::span<const std::string_view> args) {
  if (args.size() != 1) {
    std::fputs("usage: korvo-probe units FILE\n", stderr);
    return 2;
  }
  const auto file = open_input("units", args[0]);
  if (!file) return 1;
  const std::string_view content = file->bytes();
  korvo::core::EntityDecoder decoder(content);
  const auto scales = korvo::core::UnitScales::resolve(content, std::nullopt, decoder);

  nlohmann::json out{{"file", std::string(args[0])}};
  out["projectId"] = scales.project_id ? nlohmann::json(*scales.project_id) : nlohmann::json(nullptr);
  // JSON has no infinity: an overflowed length factor is written as a string.
  if (std::isfinite(scales.length_unit_scale)) {
    out["lengthUnitScale"] = scales.length_unit_scale;
  } else {
    out["lengthUnitScale"] = "inf";
  }
  out["planeAngleToRadians"] = scales.plane_angle_to_radians;
  out["unusableLengthFactor"] =
      scales.unusable_length_factor ? nlohmann::json(*scales.unusable_length_factor) : nlohmann::json(nullptr);
  const auto version = decoder.schema_version();
  out["schemaVersion"] = version ? nlohmann::json(std::string(version->base_label())) : nlohmann::json(nullptr);
  const auto family = korvo::core::SchemaFamily::detect(content);
  out["schemaFamily"] = family ? nlohmann::json(std::string(family->label())) : nlohmann::json(nullptr);
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace probe
