// Colours and surface finishes as the processing pipeline hands them out.
#pragma once

#include <optional>
#include <string>

namespace korvo::processing {

// Red, green, blue and alpha, nominally 0 to 1. Values read from a file are not clamped unless the
// reader says so.
struct Rgba {
  float r = 0.0F;
  float g = 0.0F;
  float b = 0.0F;
  float a = 1.0F;
  // Float comparison of all four: a NaN component never compares equal.
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// The style of one geometry item: its name (the placeholders "unnamed" and "<unnamed>" dropped),
// its colour, and a diffuse colour only when the rendering gives one that differs from the colour.
struct GeometryStyleInfo {
  std::optional<std::string> name;
  Rgba color;
  std::optional<Rgba> diffuse;
  friend bool operator==(const GeometryStyleInfo&, const GeometryStyleInfo&) = default;
};

// A surface finish: `metallic` is 1.0 when present; `roughness` lies in 0..1. Both absent is the
// empty finish.
struct SpecularMaterial {
  std::optional<float> metallic;
  std::optional<float> roughness;
  friend bool operator==(const SpecularMaterial&, const SpecularMaterial&) = default;
};

}  // namespace korvo::processing
