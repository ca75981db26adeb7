// The interface of the item processors: one implementation per kind of representation item. The
// router's registry holds one shared instance of each per router; callers keep a handle for the
// duration of one call. Everything happens on the thread of the product job.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/ifc_type.hpp"
#include "korvo/geometry/diagnostics.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/tessellation.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry {

namespace program {
// The owned construction plans (program/constructor.hpp).
struct OwnedConstructor;
}  // namespace program

// What lower_owned answers: a plan, an error, or nothing (declined: use process instead).
using LowerOutcome = Result<std::optional<program::OwnedConstructor>>;

class GeometryProcessor {
 public:
  virtual ~GeometryProcessor() = default;

  // 1. The item's mesh in the representation's coordinate system (the item's own placement
  // applied), in file length units.
  [[nodiscard]] virtual Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                             const core::IfcSchema& schema, TessellationQuality quality) = 0;

  // 2. The item lowered into an owned plan; the optional offset asks for a plan relative to it.
  // Default: declined.
  [[nodiscard]] virtual LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                 TessellationQuality quality, std::optional<Vector3> rebase);

  // 3. The IFC types this processor handles, in a fixed order.
  [[nodiscard]] virtual std::vector<core::IfcType> supported_types() const = 0;

  // 4. The boolean failures recorded since the last take (moved out). Default: none.
  [[nodiscard]] virtual std::vector<diagnostics::BoolFailure> take_bool_failures();
  // 5. Their number. Default: 0.
  [[nodiscard]] virtual std::size_t bool_failure_count() const;
  // 6. Drops the records after the first `count`. Default: nothing.
  virtual void truncate_bool_failures_to(std::size_t count);
  // 7. The failure list of a boolean processor, into which the boolean machine records. Default:
  // none (not a boolean processor).
  [[nodiscard]] virtual std::vector<diagnostics::BoolFailure>* boolean_recorder();
};

using ProcessorHandle = std::shared_ptr<GeometryProcessor>;

}  // namespace korvo::geometry
