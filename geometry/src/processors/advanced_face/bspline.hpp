// B-spline surfaces and curves: reading a surface into an owned plan within its size limits, the
// Cox-de Boor basis, curve points and the regular-grid tessellation of a surface over its whole
// parameter range (faces on B-spline surfaces are not trimmed by their bounds).
//
// Notation: p, q degrees; k a knot vector of length L; n control points along one direction; N_i(t)
// the basis functions. Rows of a control grid run along U, positions within a row along V.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/tessellation.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::advanced_face {

// One face's triangles: positions x, y, z per vertex and indices counted from 0 within the face.
struct FaceTriangles {
  std::vector<float> positions;
  std::vector<std::uint32_t> indices;
};

struct BSplinePlan {
  std::vector<std::vector<Point3>> control_points;  // minus the offset
  std::vector<double> u_knots;
  std::vector<double> v_knots;
  std::optional<std::vector<std::vector<double>>> weights;
  std::size_t u_degree = 0;
  std::size_t v_degree = 0;
  std::size_t u_samples = 0;
  std::size_t v_samples = 0;

  // Never fails: knot vectors that cannot carry the grid give no triangles.
  [[nodiscard]] FaceTriangles evaluate() const;
};

namespace bspline_parse {

inline constexpr std::size_t kMaxDegree = 64;
inline constexpr std::uint64_t kMaxWork = 500'000'000;
inline constexpr std::int64_t kMaxMultiplicity = 1024;
inline constexpr std::size_t kMaxKnots = 65'536;

enum class ElementKind : std::uint8_t { Integers, Numbers };

// The entries of a numeric list; the first entry that does not read fails naming the list.
[[nodiscard]] Result<std::vector<double>> numeric_list(const std::vector<core::AttributeValue>& items,
                                                       std::string_view name, ElementKind kind);
// Rows of positive finite weights, shaped as written.
[[nodiscard]] Result<std::vector<std::vector<double>>> parse_rational_weights(
    const std::vector<core::AttributeValue>& items);
// Every knot repeated by its multiplicity (clamped to 0..1024); empty when the vector would pass
// 65,536 entries.
[[nodiscard]] std::vector<double> expand_knots(const std::vector<double>& knots,
                                              const std::vector<std::int64_t>& multiplicities);

// A REAL, INTEGER or typed number converted to an unsigned size: truncated toward zero, negatives
// and NaN 0, values past the range the largest size.
[[nodiscard]] std::size_t saturating_size(double value) noexcept;

}  // namespace bspline_parse

namespace bspline_plan {
// Reads a B-spline surface entity into a plan (limits checked before any control point is read).
[[nodiscard]] Result<BSplinePlan> lower_bspline(const core::DecodedEntity& surface, core::EntityDecoder& decoder,
                                                const std::optional<std::vector<std::vector<double>>>& weights,
                                                TessellationQuality quality, const Vector3& offset);
}  // namespace bspline_plan

namespace bspline {

// N_0(t) .. N_{n-1}(t), exactly n values.
[[nodiscard]] std::vector<double> bspline_basis_table(std::size_t degree, const std::vector<double>& knots,
                                                      std::size_t n, double t);
// The curve point at t; rational when weights are given and their sum is positive.
[[nodiscard]] Point3 evaluate_bspline_curve(std::size_t degree, const std::vector<Point3>& control_points,
                                            const std::vector<double>* weights, double t,
                                            const std::vector<double>& knots);
// Samples + 1 points per direction over the whole parameter range; none when the knot vectors are
// too short for the control grid.
[[nodiscard]] std::optional<FaceTriangles> tessellate_bspline_surface(
    std::size_t u_degree, std::size_t v_degree, const std::vector<std::vector<Point3>>& control_points,
    const std::vector<double>& u_knots, const std::vector<double>& v_knots,
    const std::optional<std::vector<std::vector<double>>>& weights, std::size_t u_samples, std::size_t v_samples);

}  // namespace bspline

}  // namespace korvo::geometry::advanced_face
