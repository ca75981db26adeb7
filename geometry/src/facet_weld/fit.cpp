// Weighted plane fit of a list of facets and the projection proposals it makes.
#include <cmath>

#include "facet_weld/internal.hpp"

namespace korvo::geometry::facet_weld::fit {

namespace {
constexpr double kMaxDistance = 2e-4;  // farther vertices get no proposal from this plane
}

void project_component(std::span<const std::size_t> facets, const V3& r, WeldState& state) {
  if (facets.size() < 2) return;
  V3 n_sum{0.0, 0.0, 0.0};
  double w_sum = 0.0, d_sum = 0.0;
  for (std::size_t f : facets) {
    const Facet& fc = state.facets[f];
    // Turns each normal to the side of r, so that opposite facets reinforce the sum instead of
    // cancelling.
    const double s = (r[0] * fc.normal[0] + r[1] * fc.normal[1] + r[2] * fc.normal[2]) < 0.0 ? -1.0 : 1.0;
    for (int k = 0; k < 3; ++k) n_sum[k] += s * fc.weight * fc.normal[k];
    w_sum += fc.weight;
    d_sum += s * fc.weight * fc.offset;
  }
  const double n2 = n_sum[0] * n_sum[0] + n_sum[1] * n_sum[1] + n_sum[2] * n_sum[2];
  if (!(w_sum > 0.0) || n2 == 0.0) return;
  const double len = std::sqrt(n2);
  const V3 n{n_sum[0] / len, n_sum[1] / len, n_sum[2] / len};
  // Dividing by the length of the summed normal matches the scale of n. Weights 1 and 3 with equal
  // normals and offsets 0 and 4e-5 give 1.2e-4 / 4 = 3e-5.
  const double c = d_sum / len;

  // A new stamp value gives each vertex at most one proposal per call, however many listed facets
  // share it; later calls can add more.
  ++state.call;
  const V3& o = state.origin;
  for (std::size_t f : facets) {
    for (std::size_t w : state.facets[f].corners) {
      if (state.stamp[w] == state.call) continue;
      state.stamp[w] = state.call;
      const V3& p = state.welded.positions[w];
      const V3 rel{p[0] - o[0], p[1] - o[1], p[2] - o[2]};
      const double v = n[0] * rel[0] + n[1] * rel[1] + n[2] * rel[2] - c;
      if (std::fabs(v) > kMaxDistance) continue;
      // The foot of the perpendicular, with the origin added back because proposals are compared
      // with welded positions.
      state.proposals[w].push_back(
          {(rel[0] - v * n[0]) + o[0], (rel[1] - v * n[1]) + o[1], (rel[2] - v * n[2]) + o[2]});
    }
  }
}

}  // namespace korvo::geometry::facet_weld::fit
