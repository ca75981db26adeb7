/*
 * Samples one curve entity into 3D points at the requested quality and, where the analytic walk
 * also succeeds, records how many analytic segments it found; a failed walk leaves that count
 * alone, while failed sampling fails the call.
 */
#include "korvo/geometry/curve_sample.hpp"

#include "analytic/curve.hpp"
#include "profiles/profile_processor.hpp"

namespace korvo::geometry {

Result<CurveSample> sample_curve(const core::DecodedEntity& curve, core::EntityDecoder& decoder,
                                 TessellationQuality quality) {
  static const core::IfcSchema schema;
  ProfileProcessor profiles(schema);
  profiles.prepare(quality);
  auto points = profiles.get_curve_points_with_depth(curve, decoder, 0);
  if (!points) return std::unexpected(std::move(points.error()));
  CurveSample out;
  out.points = std::move(*points);
  analytic::CurveWalk walk;
  if (auto segments = walk.extract(curve, decoder); segments && *segments) out.analytic_segments = (*segments)->size();
  return out;
}

}  // namespace korvo::geometry
