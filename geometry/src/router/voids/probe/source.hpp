// What an opening's body is meshed from when its parts are wanted one item at a time: the items
// of its admitted representations and its placement. Nothing is meshed here.
#pragma once

#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"

namespace korvo::geometry {
class GeometryRouter;
}

namespace korvo::geometry::router::voids::probe {

struct ProbeSource {
  std::vector<core::DecodedEntity> items;  // representation order, then item order
  Matrix4 transform;                       // the opening's placement, translation in metres
};

// An opening without a shape gives no items and the identity. A missing Representation attribute,
// a shape without Representations and a stop are errors; a placement that does not read counts as
// none, and a representation whose items do not resolve is skipped.
[[nodiscard]] Result<ProbeSource> opening_probe_source(GeometryRouter& router, const core::DecodedEntity& opening,
                                                       core::EntityDecoder& decoder);

}  // namespace korvo::geometry::router::voids::probe
