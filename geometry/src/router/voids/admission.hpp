// Whether a cut result may replace its host: it must keep some material, remove no more than the
// caller allows, and keep a plausible share of the host's triangles (a boolean that lost most of
// the surface is not a cut).
#pragma once

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router::voids::admission {

// Replaces the host by the candidate when the candidate has a vertex, removes at most
// `max_removed` volume (both volumes taken about the centre of the host's box) and has at least
// max(4, host triangles / 4) triangles; true then. Otherwise the host is left as it was.
[[nodiscard]] bool accept_cut(Mesh& host, Mesh candidate, double max_removed);

}  // namespace korvo::geometry::router::voids::admission
