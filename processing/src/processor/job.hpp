// One product job: a product record of the model to be meshed, or one representation map of a
// product's type. The entity scan creates the jobs (product records in file order, then one job per
// planned representation map of each type-geometry plan); the job phases fill their identity, order
// and filter them, and run them in passes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "korvo/core/ifc_type.hpp"
#include "korvo/processing/process.hpp"
#include "korvo/processing/style.hpp"
#include "style/colours.hpp"

namespace korvo::processing {

using AttributePairs = std::map<std::string, std::string>;

struct EntityJob {
  // Space and zone properties; jobs whose properties come from the same property sets share one map.
  std::shared_ptr<const AttributePairs> attributes;
  // Shared with the job's meshes (and a layer name with every job on that layer), so that a product
  // holds one copy of each text however many meshes it has.
  SharedOptional<std::string> global_id;     // attribute 0, once the identity is set
  SharedOptional<std::string> name;          // attribute 2, once the identity is set
  SharedOptional<std::string> layer;         // presentation layer name
  core::IfcType ifc_type;
  std::optional<std::uint32_t> representation;  // attribute 6, once the identity is set
  std::optional<std::uint32_t> type_map;        // the representation map a type-geometry job meshes
  std::uint64_t record_start = 0;
  std::uint64_t record_end = 0;
  Rgba color;
  std::uint32_t express_id = 0;

  // A product job as the scan creates it: the type's default colour, no identity yet.
  [[nodiscard]] static EntityJob product(core::IfcType type, std::uint32_t id, std::uint64_t start, std::uint64_t end) {
    EntityJob job;
    job.color = style::default_color_for_type(type);
    job.ifc_type = std::move(type);
    job.express_id = id;
    job.record_start = start;
    job.record_end = end;
    return job;
  }
  // A type-geometry job for one representation map of a type object.
  [[nodiscard]] static EntityJob type_geometry(core::IfcType type, std::uint32_t id, std::uint64_t start,
                                               std::uint64_t end, std::uint32_t map_id) {
    EntityJob job = product(std::move(type), id, start, end);
    job.type_map = map_id;
    return job;
  }
};

}  // namespace korvo::processing
