/*
 * Integrates 3D length over station into two parallel vectors, one pair per step after an initial
 * 0/0 pair, then inverts that table by binary search, which relies on the lengths ascending.
 */
#include "alignment_arc_length/arc_length.hpp"

#include <algorithm>
#include <cmath>

namespace korvo::geometry {

ArcLengthMap ArcLengthMap::build(const AlignmentCurve& curve) {
  ArcLengthMap map;
  map.stations.push_back(0.0);
  map.arc_lengths.push_back(0.0);
  const std::vector<double> breaks = curve.station_breaks();
  if (breaks.size() < 2) return map;
  const double end = curve.end_station();
  const double h = std::max(end / 100000.0, 1.0);
  auto f = [&](double s) {
    // For a unit tangent the horizontal part is √(1 − z²), so its inverse is the 3D length per
    // unit of station: z = 0.6 gives 1 / 0.8 = 1.25. The floor keeps a vertical tangent from
    // dividing by zero.
    const double t = curve.evaluate(s).tangent.z;
    return 1.0 / std::max(std::sqrt(1.0 - t * t), 1e-12);
  };
  for (std::size_t k = 1; k < breaks.size(); ++k) {
    const double a = breaks[k - 1];
    const double b = breaks[k];
    const double steps = std::ceil((b - a) / h);
    const std::size_t n = steps >= 1.0 ? static_cast<std::size_t>(steps) : 1;
    for (std::size_t o = 1; o <= n; ++o) {
      const double s = a + (static_cast<double>(o) / static_cast<double>(n)) * (b - a);
      const double p = map.stations.back();
      const double delta = s - p;
      // The end samples sit just inside the step, so where the grade jumps at a break each side
      // integrates its own grade.
      const double eps = delta * 1e-6;
      const double sum = f(p + eps) + 4.0 * f((p + s) / 2.0) + f(s - eps);
      map.stations.push_back(s);
      map.arc_lengths.push_back(map.arc_lengths.back() + delta * sum / 6.0);
    }
  }
  return map;
}

double ArcLengthMap::horizontal_station(double a) const noexcept {
  const std::size_t n = arc_lengths.size();
  if (a <= 0.0) {
    if (n < 2) return a;
    return a / ((arc_lengths[1] - arc_lengths[0]) / (stations[1] - stations[0]));
  }
  if (n == 0) return 0.0;
  const std::size_t e = static_cast<std::size_t>(std::lower_bound(arc_lengths.begin(), arc_lengths.end(), a) -
                                                 arc_lengths.begin());
  if (e == 0) return 0.0;
  if (e == n) {
    const double m =
        n < 2 ? 1.0 : (arc_lengths[n - 1] - arc_lengths[n - 2]) / (stations[n - 1] - stations[n - 2]);
    return stations[n - 1] + (a - arc_lengths[n - 1]) / m;
  }
  // With lengths 0 and 1.25 at stations 0 and 1, a = 0.5 gives t = 0.4 and station 0.4.
  const double t = (a - arc_lengths[e - 1]) / (arc_lengths[e] - arc_lengths[e - 1]);
  return stations[e - 1] + t * (stations[e] - stations[e - 1]);
}

}  // namespace korvo::geometry
