// What one product's mesh session publishes, and the element context it works from.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/router/diagnostics.hpp"
#include "korvo/processing/process.hpp"
#include "processor/instancing.hpp"
#include "processor/job.hpp"

namespace korvo::processing::element {

struct ProducedElementMeshes {
  std::vector<MeshData> meshes;
  std::vector<instancing::RawInstanceOccurrence> occurrences;
  geometry::router::diagnostics::CsgFailureMap csg_failures;
  std::uint64_t degenerate_dropped = 0;
};

// Copies of the job's identity texts that every mesh of the product carries.
struct ElementMeshMetadata {
  std::shared_ptr<const AttributePairs> attributes;
  // Shared with every mesh the job makes.
  SharedOptional<std::string> global_id;
  SharedOptional<std::string> name;
  SharedOptional<std::string> layer;
};

// The element context of one job.
struct ElementMeshJob {
  // (representation map id, flag) pairs of a type-geometry job; none for a product job.
  std::optional<std::vector<std::pair<std::uint32_t, std::uint8_t>>> type_maps;
  core::IfcType ifc_type;
  const core::DecodedEntity* entity = nullptr;
  const ElementMeshMetadata* metadata = nullptr;
  std::optional<Rgba> colour_override;
  std::uint32_t express_id = 0;
};

}  // namespace korvo::processing::element
