/*
 * Turns an alignment's axis curve into the two edges of a flat ribbon, and those edges into
 * triangles. Lowering does all the reading and curve evaluation, so the plan holds nothing but
 * points and can be evaluated later without the decoder. An axis without a usable curve ends as an
 * empty plan and then an empty mesh; a missing axis or a failed parse is an error.
 */
#include "processors/alignment_plan.hpp"

#include <cmath>

#include "alignment/curve_cache.hpp"
#include "alignment_axis/alignment_axis.hpp"
#include "curve_source/curve_source.hpp"

namespace korvo::geometry::processors {

namespace {
constexpr double kHalfWidth = 0.25;
constexpr double kMaxIntervals = 5000.0;

bool storable(Point3 p) noexcept {
  return curve_source::fits_f32(p.x) && curve_source::fits_f32(p.y) && curve_source::fits_f32(p.z);
}
}  // namespace

Result<AlignmentPlan> alignment_plan::lower(const core::DecodedEntity& alignment, core::EntityDecoder& decoder) {
  const auto axis = alignment_axis::locate_axis_curve(alignment, decoder);
  if (!axis) {
    return std::unexpected(
        Error::geometry("IfcAlignment missing recognisable Axis curve (expected IfcAlignmentCurve or IfcPolyline)"));
  }
  auto parsed = alignment_cache::parsed(*axis, decoder);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!(*parsed)->curve()) return AlignmentPlan{};
  const AlignmentCurve& curve = *(*parsed)->curve();
  const double length = curve.end_station();
  if (!std::isfinite(length) || !(length > 0.0)) return AlignmentPlan{};

  // A length of 12.3 gives n = 13 and 14 samples: stations 0 to 12, then 13 clamped to 12.3. A
  // length of 12000 passes the limit, so the spacing becomes 2.4 with 5001 samples.
  const double n = std::ceil(length);
  double spacing = 1.0;
  std::size_t samples = 0;
  if (n > kMaxIntervals) {
    spacing = length / kMaxIntervals;
    samples = static_cast<std::size_t>(kMaxIntervals) + 1;
  } else {
    samples = std::max<std::size_t>(static_cast<std::size_t>(n) + 1, 2);
  }
  AlignmentPlan plan;
  plan.left.reserve(samples);
  plan.right.reserve(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const double s = std::min(static_cast<double>(i) * spacing, length);
    const AlignmentFrame frame = curve.evaluate(s);
    // Dropping z keeps both edges at the elevation of the axis, so the ribbon stays level across
    // its width.
    const Vector3 side = Vector3{frame.lateral.x, frame.lateral.y, 0.0} * kHalfWidth;
    const Point3 left = frame.position - side;
    const Point3 right = frame.position + side;
    // A curve that leaves single precision has no ribbon to show.
    if (!storable(left) || !storable(right)) return AlignmentPlan{};
    plan.left.push_back(left);
    plan.right.push_back(right);
  }
  return plan;
}

Result<Mesh> AlignmentPlan::evaluate() const {
  if (left.empty()) return Mesh{};
  const std::size_t n = left.size();
  Mesh mesh = Mesh::with_capacity(2 * n, n > 1 ? 6 * (n - 1) : 0);
  const Vec3d up{0.0, 0.0, 1.0};
  for (std::size_t i = 0; i < n; ++i) {
    mesh.add_vertex({left[i].x, left[i].y, left[i].z}, up);
    mesh.add_vertex({right[i].x, right[i].y, right[i].z}, up);
  }
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const auto a = static_cast<std::uint32_t>(2 * k);
    // Even indices are left points and odd ones right, so the first interval gives triangles 0, 1,
    // 3 and 0, 3, 2.
    mesh.indices.insert(mesh.indices.end(), {a, a + 1, a + 3, a, a + 3, a + 2});
  }
  return mesh;
}

}  // namespace korvo::geometry::processors
