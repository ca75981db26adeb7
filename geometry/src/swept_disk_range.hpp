// The parameter range of a swept disk's directrix. One CAD application writes StartParam 0 and
// EndParam 1 on polyline directrices meaning "the whole curve", whereas a polyline's parameter
// runs from 0 to its last vertex index; for its files the parameters are dropped.
#pragma once

#include <optional>
#include <utility>

#include "korvo/core/ifc_type.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::swept_disk_range {

// The (start, end) pair to sample the directrix with. Never fails: a missing link or a decoding
// error on the way to the owning application keeps the pair as given.
[[nodiscard]] std::pair<std::optional<double>, std::optional<double>> effective_range(
    const core::IfcType& directrix_type, std::optional<double> start, std::optional<double> end,
    core::EntityDecoder& decoder);

}  // namespace korvo::geometry::swept_disk_range
