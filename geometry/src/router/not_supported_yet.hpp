// The processor of a built-in kind whose meshing is not part of the engine yet: every item fails
// with "not supported yet: " and its type name.
#pragma once

#include <span>
#include <vector>

#include "router/processor.hpp"

namespace korvo::geometry::processors {

class NotSupportedYetProcessor final : public GeometryProcessor {
 public:
  explicit NotSupportedYetProcessor(std::span<const core::IfcType> family) : family_(family.begin(), family.end()) {}

  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override { return family_; }

 private:
  std::vector<core::IfcType> family_;
};

}  // namespace korvo::geometry::processors
