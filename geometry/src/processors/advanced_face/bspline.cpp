/*
 * Reads a B-spline surface entity into a plan of plain numbers and samples that plan into a grid
 * of triangles. lower_bspline first bounds the degrees and the estimated work, then reads points,
 * weights and knots, with repeated knots written out in full for the basis code.
 * BSplinePlan::evaluate passes the plan to tessellate_bspline_surface, which combines a U and a V
 * basis table at every sample. Malformed attributes are refused while lowering, but a knot vector
 * too short for its grid shows only at evaluation, as a surface without triangles.
 */
#include "processors/advanced_face/bspline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "korvo/core/decoder.hpp"

namespace korvo::geometry::advanced_face {

namespace {

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::geometry(std::move(text))); }

// An INTEGER, a REAL or a typed value holding one of them.
std::optional<double> number(const core::AttributeValue& value) { return value.as_float(); }

// Pins at the maximum instead of wrapping, so an enormous grid cannot come round to a small work
// estimate and pass the limit.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
// Once a product is pinned, multiplying by any non-zero factor keeps it at the maximum.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

}  // namespace

namespace bspline_parse {

// The range tests come before the cast because converting an out-of-range double to an integer is
// undefined. Fractions are cut off: 3.9 gives 3.
std::size_t saturating_size(double value) noexcept {
  if (!(value > 0.0)) return 0;  // negatives and NaN
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(value);
}

// One unreadable entry refuses the whole list; skipping it would shift the later entries against
// the list they are paired with.
Result<std::vector<double>> numeric_list(const std::vector<core::AttributeValue>& items, std::string_view name,
                                         ElementKind kind) {
  std::vector<double> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    std::optional<double> value;
    if (kind == ElementKind::Integers) {
      // Integers pass through double so both kinds share one return type; they stay exact up to
      // 2^53.
      if (const auto i = item.as_int()) value = static_cast<double>(*i);
    } else {
      value = number(item);
    }
    if (!value) return fail(fmt::format("BSplineSurface {} entry is not a number", name));
    out.push_back(*value);
  }
  return out;
}

// Rows may differ in length here, since lower_bspline compares the shape with the control points
// later. Weights must be finite and above zero, which keeps the weighted sums used as divisors
// from cancelling out.
Result<std::vector<std::vector<double>>> parse_rational_weights(const std::vector<core::AttributeValue>& items) {
  const auto bad = [] { return fail("RationalBSplineSurface WeightsData is missing or malformed"); };
  std::vector<std::vector<double>> rows;
  rows.reserve(items.size());
  for (const auto& item : items) {
    const auto* row = item.as_list();
    if (!row) return bad();
    std::vector<double> weights;
    weights.reserve(row->size());
    for (const auto& entry : *row) {
      const auto w = number(entry);
      if (!w || !std::isfinite(*w) || !(*w > 0.0)) return bad();
      weights.push_back(*w);
    }
    rows.push_back(std::move(weights));
  }
  return rows;
}

// Repeats each knot by its multiplicity: knots 0 and 1 with multiplicities 4 and 4 become
// 0,0,0,0,1,1,1,1. If one list is longer, its extra entries are ignored.
std::vector<double> expand_knots(const std::vector<double>& knots, const std::vector<std::int64_t>& multiplicities) {
  std::vector<double> out;
  const std::size_t pairs = std::min(knots.size(), multiplicities.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    // Clamping before the cast turns a negative count into 0 rather than a huge unsigned number.
    const auto m = static_cast<std::size_t>(std::clamp<std::int64_t>(multiplicities[i], 0, kMaxMultiplicity));
    // The empty result is too short for any grid, so the tessellator returns nothing for it.
    if (out.size() + m > kMaxKnots) return {};
    out.insert(out.end(), m, knots[i]);
  }
  return out;
}

}  // namespace bspline_parse

namespace bspline_plan {

namespace {

// An absent or non-numeric attribute takes the fallback. A negative degree becomes 0, and a huge
// one saturates and is then caught by the caller's kMaxDegree check.
std::size_t read_degree(const core::DecodedEntity& surface, std::size_t index, std::size_t fallback) {
  const auto* attr = surface.get(index);
  if (!attr) return fallback;
  const auto value = attr->as_float();
  if (!value) return fallback;
  return bspline_parse::saturating_size(*value);
}

// Nearest integer with halves away from zero, saturated into u32 (negatives 0).
std::uint32_t nearest_u32(double v) noexcept {
  const double r = std::round(v);
  if (!(r > 0.0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// The segment-scaling rule applied to a base that may exceed 32 bits.
std::size_t samples(std::uint64_t base, std::uint32_t min, std::uint32_t max, TessellationQuality quality) {
  if (base <= std::numeric_limits<std::uint32_t>::max()) {
    return tessellation::scale_segments(static_cast<std::uint32_t>(base), min, max, quality);
  }
  // Past 32 bits the base is above every maximum: the count is the scaled maximum.
  if (quality.level() == TessellationQuality::kDefaultLevel) return max;
  const double f = quality.factor();
  // At least 1, because sample_parameter divides by the count.
  const std::uint32_t lo = std::max<std::uint32_t>(nearest_u32(min * f), 1);
  return std::max(nearest_u32(max * f), lo);
}

Result<std::vector<double>> knot_list(const core::DecodedEntity& surface, std::size_t index, std::string_view name,
                                      bspline_parse::ElementKind kind) {
  const auto* attr = surface.get(index);
  if (!attr) return fail(fmt::format("BSplineSurface missing {}", name));
  const auto* list = attr->as_list();
  if (!list) return fail(fmt::format("Expected {} list", name));
  return bspline_parse::numeric_list(*list, name, kind);
}

// Clips just inside the 64-bit range so that the cast is defined. The values came from as_int, so
// NaN does not occur.
std::vector<std::int64_t> to_multiplicities(const std::vector<double>& values) {
  std::vector<std::int64_t> out;
  out.reserve(values.size());
  for (const double v : values) {
    out.push_back(v >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                  : v <= -9.2e18 ? std::numeric_limits<std::int64_t>::min()
                                 : static_cast<std::int64_t>(v));
  }
  return out;
}

}  // namespace

// The order of steps matters: degrees, then the work estimate, then the points, so an oversized
// surface is refused before its points are decoded.
Result<BSplinePlan> lower_bspline(const core::DecodedEntity& surface, core::EntityDecoder& decoder,
                                  const std::optional<std::vector<std::vector<double>>>& weights,
                                  TessellationQuality quality, const Vector3& offset) {
  using namespace bspline_parse;
  BSplinePlan plan;
  plan.u_degree = read_degree(surface, 0, 3);
  plan.v_degree = read_degree(surface, 1, 1);
  // Basis tables grow with the square of the degree, and the estimate below relies on these two
  // being small.
  if (plan.u_degree > kMaxDegree || plan.v_degree > kMaxDegree) {
    return fail(fmt::format("BSplineSurface degree ({}, {}) exceeds the {} bound (#4901)", plan.u_degree,
                            plan.v_degree, kMaxDegree));
  }

  // Grid dimensions and the work estimate come before any point is read.
  const auto* grid = surface.size() > 2 ? surface.get(2)->as_list() : nullptr;
  const std::uint64_t rows = grid ? grid->size() : 0;
  std::uint64_t columns = 0;
  std::uint64_t first_base = 0;
  if (grid) {
    for (const auto& row : *grid) {
      // Rows may be ragged; the widest one is used so the estimate does not fall short.
      if (const auto* items = row.as_list()) columns = std::max<std::uint64_t>(columns, items->size());
    }
    if (!grid->empty()) {
      if (const auto* first = grid->front().as_list()) first_base = sat_mul(3, first->size());
    }
  }
  // Three samples per row of control points: 4 rows give a base of 12, with 8 and 24 handed on as
  // its limits.
  plan.u_samples = samples(sat_mul(3, rows), 8, 24, quality);
  plan.v_samples = samples(first_base, 4, 24, quality);
  // Sample counts are intervals, so the vertices number one more each way: 12 by 12 samples make
  // 169 vertices.
  const std::uint64_t s = sat_mul(sat_add(plan.u_samples, 1), sat_add(plan.v_samples, 1));
  const std::uint64_t p = plan.u_degree;
  const std::uint64_t q = plan.v_degree;
  // Cost of one vertex: a visit to each control point plus the two basis tables. A 4 by 4 grid of
  // degree 3 both ways costs 16 + 21 + 21 = 58, or 9802 for 169 vertices.
  const std::uint64_t per_sample =
      sat_add(sat_add(sat_mul(rows, columns), sat_mul(p, sat_add(rows, p))), sat_mul(q, sat_add(columns, q)));
  const std::uint64_t work = sat_mul(s, per_sample);
  if (work > kMaxWork) {
    return fail(fmt::format("BSplineSurface sampling work ({} = {} samples * ({}x{} control points + degree-{}/{} "
                            "basis tables)) exceeds the {} bound (#4901)",
                            work, s, rows, columns, plan.u_degree, plan.v_degree, kMaxWork));
  }

  // Until here a missing grid merely counted as zero rows, so an excessive degree is reported
  // ahead of it.
  if (surface.size() < 3) return fail("BSplineSurface missing ControlPointsList");
  if (!grid) return fail("Expected control point list");
  plan.control_points.reserve(grid->size());
  for (const auto& row : *grid) {
    const auto* items = row.as_list();
    if (!items) return fail("Expected control point row");
    std::vector<Point3> points;
    points.reserve(items->size());
    for (const auto& entry : *items) {
      const auto id = entry.as_entity_ref();
      if (!id) return fail("BSplineSurface control point is not a reference");
      auto point = decoder.point3(*id);
      if (!point) return std::unexpected(Error(std::move(point.error())));
      // The offset comes off before evaluation narrows the vertices to float, so coordinates far
      // from the origin lose less precision.
      points.push_back(Point3{(*point)[0], (*point)[1], (*point)[2]} - offset);
    }
    plan.control_points.push_back(std::move(points));
  }

  if (weights) {
    // Row counts are compared first, since the loop indexes both grids with the same r. Ragged
    // weights pass if the control points are ragged in the same way.
    bool matches = weights->size() == plan.control_points.size();
    for (std::size_t r = 0; matches && r < weights->size(); ++r) {
      matches = (*weights)[r].size() == plan.control_points[r].size();
    }
    if (!matches) return fail("RationalBSplineSurface WeightsData does not match the control-point grid");
    plan.weights = *weights;
  }

  // The lists pair crosswise: attribute 7 with 9 for U, and 8 with 10 for V.
  auto u_mult = knot_list(surface, 7, "UMultiplicities", ElementKind::Integers);
  if (!u_mult) return std::unexpected(std::move(u_mult.error()));
  auto v_mult = knot_list(surface, 8, "VMultiplicities", ElementKind::Integers);
  if (!v_mult) return std::unexpected(std::move(v_mult.error()));
  auto u_knots = knot_list(surface, 9, "UKnots", ElementKind::Numbers);
  if (!u_knots) return std::unexpected(std::move(u_knots.error()));
  auto v_knots = knot_list(surface, 10, "VKnots", ElementKind::Numbers);
  if (!v_knots) return std::unexpected(std::move(v_knots.error()));
  plan.u_knots = expand_knots(*u_knots, to_multiplicities(*u_mult));
  plan.v_knots = expand_knots(*v_knots, to_multiplicities(*v_mult));
  return plan;
}

}  // namespace bspline_plan

namespace bspline {

// Cox-de Boor recursion, raised one degree at a time in a shrinking row; the result has n entries.
// Knots 0,0,1,1 with degree 1, n = 2 and t = 0.25 start as 0,1,0 and end as 0.75,0.25. With n zero
// or fewer than two knots, there are only zeros or nothing.
std::vector<double> bspline_basis_table(std::size_t degree, const std::vector<double>& k, std::size_t n, double t) {
  const std::size_t L = k.size();
  if (n == 0 || L < 2) return std::vector<double>(n, 0.0);
  const std::size_t q = std::min<std::size_t>(degree, 64);
  // Each raise shortens the row by one, so the start is longer than n. It stops at L - 1 because
  // span i reads k[i + 1].
  const std::size_t m = std::min(n + q + 1, L - 1);
  std::vector<double> N(m, 0.0);
  // Spans are half-open, so with ascending knots a t on an inner knot falls in one span and not
  // two.
  for (std::size_t i = 0; i < m; ++i) N[i] = (k[i] <= t && t < k[i + 1]) ? 1.0 : 0.0;
  // Close the last non-empty span at the end of the domain.
  if (q < L && t == k[L - 1 - q] && std::find(N.begin(), N.end(), 1.0) == N.end()) {
    // Half-open spans leave the domain's end in none of them. Knots 0,0,1,1 at t = 1 skip the
    // zero-width span 2 and mark span 1, which gives 0,1: the last control point.
    for (std::size_t i = m; i-- > 0;) {
      if (k[i + 1] == t && k[i + 1] > k[i]) {
        N[i] = 1.0;
        break;
      }
    }
  }
  for (std::size_t r = 1; r <= q; ++r) {
    if (N.size() <= 1) {
      N.clear();
      break;
    }
    std::vector<double> next(N.size() - 1, 0.0);
    for (std::size_t j = 0; j < next.size(); ++j) {
      double a = 0.0;
      // Repeated knots make a zero-width span; its term counts as 0 instead of dividing by zero.
      if (j + r < L && !(std::fabs(k[j + r] - k[j]) < 1e-10)) a = (t - k[j]) / (k[j + r] - k[j]) * N[j];
      double b = 0.0;
      if (j + r + 1 < L && j + 1 < N.size() && !(std::fabs(k[j + r + 1] - k[j + 1]) < 1e-10)) {
        b = (k[j + r + 1] - t) / (k[j + r + 1] - k[j + 1]) * N[j + 1];
      }
      next[j] = a + b;
    }
    N = std::move(next);
  }
  N.resize(n, 0.0);
  return N;
}

// With weights, each basis value is scaled and the sum divided by the scaled total. Basis 0.5 and
// 0.5 with weights 1 and 3 gives 0.5 and 1.5 over 2, so the points count for 1/4 and 3/4.
Point3 evaluate_bspline_curve(std::size_t degree, const std::vector<Point3>& control_points,
                              const std::vector<double>* weights, double t, const std::vector<double>& knots) {
  const std::size_t n = control_points.size();
  const std::vector<double> N = bspline_basis_table(degree, knots, n, t);
  Point3 sum;
  double weight_sum = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    double c = N[j];
    if (std::fabs(c) <= 1e-10) continue;
    // A control point beyond the end of the weights counts with weight 1.
    if (weights && j < weights->size()) c *= (*weights)[j];
    sum += control_points[j] * c;
    weight_sum += c;
  }
  if (weights && weight_sum > 0.0) return sum / weight_sum;
  return sum;
}

namespace {

using Sparse = std::vector<std::pair<std::size_t, double>>;

// At most degree + 1 basis functions are non-zero at one t, so two cubic directions leave at most
// 16 products per vertex, whatever the grid size.
Sparse sparse(const std::vector<double>& table) {
  Sparse out;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i] != 0.0 || std::isnan(table[i])) out.emplace_back(i, table[i]);
  }
  return out;
}

// Spaces samples evenly over a to b but stops 1e-6 short of b, inside the last half-open span.
// Over 0 to 1 with count 4, s = 2 gives 0.5 and s = 4 gives 0.999999. The test against a comes
// last, so it wins when the domain is narrower than that step.
double sample_parameter(std::size_t s, std::size_t count, double a, double b) {
  double t = (static_cast<double>(s) / static_cast<double>(count)) * (b - a) + a;
  if (t > b - 1e-6) t = b - 1e-6;
  if (t < a) t = a;
  return t;
}

}  // namespace

std::optional<FaceTriangles> tessellate_bspline_surface(std::size_t u_degree, std::size_t v_degree,
                                                        const std::vector<std::vector<Point3>>& control_points,
                                                        const std::vector<double>& u_knots,
                                                        const std::vector<double>& v_knots,
                                                        const std::optional<std::vector<std::vector<double>>>& weights,
                                                        std::size_t u_samples, std::size_t v_samples) {
  const std::size_t rows = control_points.size();
  const std::size_t first = rows == 0 ? 0 : control_points[0].size();
  const std::size_t uc = u_knots.size();
  const std::size_t vc = v_knots.size();
  // Degrees are at most 64 and grids bounded by the work limit, so these sums do not wrap.
  if (uc < u_degree + rows + 1 || vc < v_degree + first + 1 || u_degree >= uc || v_degree >= vc) return std::nullopt;
  // The usable domain starts degree entries in from each end: for 0,0,0,0,1,1,1,1 and degree 3 it
  // runs from k[3] = 0 to k[4] = 1.
  const double u0 = u_knots[u_degree];
  const double u1 = u_knots[uc - 1 - u_degree];
  const double v0 = v_knots[v_degree];
  const double v1 = v_knots[vc - 1 - v_degree];
  std::size_t columns = 0;
  for (const auto& row : control_points) columns = std::max(columns, row.size());

  // The V basis of each sample, cached up to a shared budget of entries.
  std::vector<std::optional<Sparse>> v_cache(v_samples + 1);
  std::size_t budget = 4096;
  for (std::size_t j = 0; j <= v_samples; ++j) {
    Sparse basis = sparse(bspline_basis_table(v_degree, v_knots, columns, sample_parameter(j, v_samples, v0, v1)));
    // A basis that does not fit the remaining budget stays uncached and is worked out again for
    // every U sample, from the same arguments, so the cache affects speed and not the result.
    if (budget >= basis.size()) {
      budget -= basis.size();
      v_cache[j] = std::move(basis);
    }
  }

  FaceTriangles out;
  out.positions.reserve(3 * (u_samples + 1) * (v_samples + 1));
  out.indices.reserve(6 * u_samples * v_samples);
  Sparse v_scratch;
  for (std::size_t i = 0; i <= u_samples; ++i) {
    // Depends on i alone, so it is built once per row of vertices.
    const Sparse u_basis = sparse(bspline_basis_table(u_degree, u_knots, rows, sample_parameter(i, u_samples, u0, u1)));
    for (std::size_t j = 0; j <= v_samples; ++j) {
      const Sparse* v_basis = v_cache[j] ? &*v_cache[j] : nullptr;
      if (!v_basis) {
        v_scratch = sparse(bspline_basis_table(v_degree, v_knots, columns, sample_parameter(j, v_samples, v0, v1)));
        v_basis = &v_scratch;
      }
      Point3 sum;
      double coefficient_sum = 0.0;
      for (const auto& [r, a] : u_basis) {
        if (r >= rows) continue;
        const auto& row = control_points[r];
        for (const auto& [c, b] : *v_basis) {
          // The V basis is sized for the widest row, so shorter rows skip the columns they lack.
          if (c >= row.size()) continue;
          double coefficient = b * a;
          if (std::fabs(coefficient) <= 1e-10) continue;
          if (weights && r < weights->size() && c < (*weights)[r].size()) coefficient *= (*weights)[r][c];
          sum += row[c] * coefficient;
          coefficient_sum += coefficient;
        }
      }
      // Unweighted basis values already sum to 1 within the domain and need no division. A
      // weighted total near zero is not used as a divisor.
      const Point3 vertex = (weights && std::fabs(coefficient_sum) > 1e-10) ? sum / coefficient_sum : sum;
      out.positions.insert(out.positions.end(),
                           {static_cast<float>(vertex.x), static_cast<float>(vertex.y), static_cast<float>(vertex.z)});
      // The last row and column start no cell, as the cell's far corners would lie outside the
      // grid.
      if (i < u_samples && j < v_samples) {
        // V runs fastest, so a step in U is v_samples + 1 vertices. With v_samples = 4, i = 1 and
        // j = 2, v is 7 and the triangles are 7,8,13 and 7,13,12.
        const auto v = static_cast<std::uint32_t>(i * (v_samples + 1) + j);
        const auto w = static_cast<std::uint32_t>(v_samples);
        out.indices.insert(out.indices.end(), {v, v + 1, v + w + 2, v, v + w + 2, v + w + 1});
      }
    }
  }
  return out;
}

}  // namespace bspline

// A refused tessellation turns into empty triangles, so callers see no error and have only the
// emptiness to go by.
FaceTriangles BSplinePlan::evaluate() const {
  auto triangles = bspline::tessellate_bspline_surface(u_degree, v_degree, control_points, u_knots, v_knots, weights,
                                                       u_samples, v_samples);
  return triangles ? std::move(*triangles) : FaceTriangles{};
}

}  // namespace korvo::geometry::advanced_face
