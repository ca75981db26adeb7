/*
 * Lowers a face to a plan chosen by its surface type, and turns plans into triangles.
 * plan::lower_face decodes the surface and hands the face to the planar, cylindrical, revolution
 * or B-spline path; each reads what it needs through the decoder and stores it in a FacePlan.
 * FacePlan::evaluate later works from that plan alone, applies the reversal, and append_face can
 * merge the result into a mesh. The offset travels inside the plans and is subtracted in double
 * precision before positions are narrowed to float, which preserves detail at large coordinates.
 */
#include "processors/advanced_face/surfaces.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/advanced_face/bounds.hpp"
#include "korvo/geometry/placement.hpp"
#include "korvo/geometry/triangulation.hpp"
#include "processors/advanced_face/edge_loop.hpp"
#include "processors/advanced_face/face_bounds.hpp"
#include "processors/advanced_face/revolution.hpp"

namespace korvo::geometry::advanced_face {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kTenDegrees = 0.17453292519943295;

void push(std::vector<float>& out, const Point3& p) {
  out.insert(out.end(), {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)});
}

// Divides the transformed point by its fourth coordinate, taken from elements 3, 7, 11 and 15, the
// bottom row of a column-major matrix. When that row is (0, 0, 0, 1), w is 1 and the point is
// unchanged; a w of 0 skips the division.
Point3 homogeneous(const Matrix4& m, const Point3& p) {
  const Point3 q = m.transform_point(p);
  const double w = ((m.m[3] * p.x + m.m[7] * p.y) + m.m[11] * p.z) + m.m[15];
  return w == 0.0 ? q : q / w;
}

}  // namespace

void append_face(Mesh& mesh, const FaceTriangles& face) {
  // The base must be taken before the new positions go in. With 12 floats already in the mesh,
  // base is 4 and the face's index 0 becomes 4.
  const auto base = static_cast<std::uint32_t>(mesh.positions.size() / 3);
  mesh.positions.insert(mesh.positions.end(), face.positions.begin(), face.positions.end());
  mesh.indices.reserve(mesh.indices.size() + face.indices.size());
  for (const std::uint32_t i : face.indices) mesh.indices.push_back(i + base);
}

// The triangulator's indices are used as they come, so positions must follow the order of its
// input: the outer ring, then each hole in turn. An outer ring of 4 points and a hole of 3 put the
// hole at vertices 4 to 6. The offset shifts the stored positions, not the points that are
// triangulated.
Result<FaceTriangles> PlanarPlan::evaluate() const {
  FaceTriangles out;
  std::size_t total = outer.size();
  for (const auto& hole : holes) total += hole.size();
  out.positions.reserve(3 * total);
  for (const Point3& p : outer) push(out.positions, p - offset);
  for (const auto& hole : holes) {
    for (const Point3& p : hole) push(out.positions, p - offset);
  }
  auto indices = triangulation::triangulate_planar_face(outer, holes);
  if (!indices) {
    // A triangulation failure is turned into a geometry error with the same message; other errors
    // pass through unchanged.
    const auto* failed = indices.error().get_if<Error::TriangulationFailed>();
    return std::unexpected(failed ? Error::geometry(failed->message) : std::move(indices.error()));
  }
  out.indices = std::move(*indices);
  return out;
}

// Builds a grid of angular_segments + 1 columns by height_segments + 1 rows in the cylinder's own
// frame, then places it. Both counts must be at least 1, since they divide the sweep and the
// height. A full turn keeps separate vertices in its first and last columns.
FaceTriangles CylinderPlan::evaluate() const {
  FaceTriangles out;
  const std::size_t a = angular_segments;
  const std::size_t h = height_segments;
  out.positions.reserve(3 * (a + 1) * (h + 1));
  out.indices.reserve(6 * a * h);
  for (std::size_t k = 0; k <= h; ++k) {
    const double z = bottom + static_cast<double>(k) * height / static_cast<double>(h);
    for (std::size_t j = 0; j <= a; ++j) {
      const double theta = start + static_cast<double>(j) * sweep / static_cast<double>(a);
      const Point3 local{radius * std::cos(theta), radius * std::sin(theta), z};
      push(out.positions, homogeneous(placement, local) - offset);
    }
  }
  for (std::size_t k = 0; k < h; ++k) {
    for (std::size_t j = 0; j < a; ++j) {
      const auto i = static_cast<std::uint32_t>(k * (a + 1) + j);
      const auto w = static_cast<std::uint32_t>(a);
      // A row holds a + 1 vertices, so i + w + 1 lies directly above i. With a = 6 and i = 0 the
      // triangles are (0, 1, 8) and (0, 8, 7), which face away from the axis in the local frame
      // when radius, sweep and height are positive.
      out.indices.insert(out.indices.end(), {i, i + 1, i + w + 2, i, i + w + 2, i + w + 1});
    }
  }
  return out;
}

// Dispatches on the stored geometry; an empty face succeeds with no triangles. Reversal comes
// last, on the merged indices, so it works alike for all kinds of plan.
Result<FaceTriangles> FacePlan::evaluate() const {
  Result<FaceTriangles> result = std::visit(
      [](const auto& g) -> Result<FaceTriangles> {
        using T = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<T, FaceGeometry::Empty>) {
          return FaceTriangles{};
        } else if constexpr (std::is_same_v<T, std::vector<PlanarPlan>>) {
          FaceTriangles all;
          for (const PlanarPlan& region : g) {
            auto one = region.evaluate();
            // One region that fails discards the whole face, including regions already merged.
            if (!one) return std::unexpected(std::move(one.error()));
            const auto base = static_cast<std::uint32_t>(all.positions.size() / 3);
            all.positions.insert(all.positions.end(), one->positions.begin(), one->positions.end());
            for (const std::uint32_t i : one->indices) all.indices.push_back(i + base);
          }
          return all;
        } else {
          return g.evaluate();
        }
      },
      geometry.value);
  if (result && reversed) {
    auto& idx = result->indices;
    // Swapping the outer two indices flips the winding: (0, 1, 8) becomes (8, 1, 0).
    for (std::size_t t = 0; t + 3 <= idx.size(); t += 3) std::swap(idx[t], idx[t + 2]);
  }
  return result;
}

namespace surfaces {

std::uint32_t saturating_u32(double value) noexcept {
  // The negated test also catches NaN, which gives 0 like zero and negative values. Together with
  // the upper limit it keeps the cast in range, as converting an out-of-range double is undefined.
  // 9.7 is cut to 9.
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// Finds the arc that holds the angles by leaving out the largest gap between neighbours on the
// circle. For 10 and 350 degrees the gaps are 340 and, across zero, 20; the arc therefore starts
// at 350 and sweeps 20. Expects angles within one turn from 0 and returns start and sweep in
// radians. Fewer than two distinct angles give the full turn.
std::pair<double, double> angular_range(std::vector<double> angles) {
  constexpr std::pair<double, double> kFull{0.0, kTwoPi};
  // NaN is ordered after all numbers, because a plain less-than would break the ordering that the
  // sort requires.
  std::stable_sort(angles.begin(), angles.end(), [](double a, double b) {
    if (std::isnan(a)) return false;
    return std::isnan(b) || a < b;
  });
  std::vector<double> kept;
  for (const double a : angles) {
    // Sorted order lets a comparison with the last kept angle find near duplicates.
    if (!kept.empty() && std::fabs(a - kept.back()) <= 1e-6) continue;
    kept.push_back(a);
  }
  if (kept.size() < 2) return kFull;
  std::size_t gap_at = 0;  // the gap after kept[gap_at]
  double largest = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // The last entry's gap runs across zero back to the first angle. A NaN gap loses the
    // comparison below and is not chosen.
    const double gap = i + 1 < kept.size() ? kept[i + 1] - kept[i] : kept.front() + kTwoPi - kept.back();
    if (gap > largest) {
      largest = gap;
      gap_at = i;
    }
  }
  // The arc begins just after the gap and ends just before it; the modulo handles a gap that
  // crosses zero. For 10 and 50 degrees that gap, 320, is the largest, so the arc runs from 10 to
  // 50 without the extra turn.
  const double start = kept[(gap_at + 1) % kept.size()];
  double end = kept[gap_at];
  if (end < start) end += kTwoPi;
  const double sweep = end - start;
  // An almost closed, almost empty or NaN sweep counts as the full turn.
  if (sweep > kTwoPi - 1e-6 || sweep < 1e-6 || std::isnan(sweep)) return kFull;
  return {start, sweep};
}

Result<std::vector<PlanarPlan>> lower_planar_regions(const core::DecodedEntity& face, core::EntityDecoder& decoder,
                                                     TessellationQuality quality,
                                                     const std::optional<Vector3>& offset) {
  auto regions = bounds::face_regions(face, decoder, quality);
  if (!regions) return std::unexpected(std::move(regions.error()));
  std::vector<PlanarPlan> plans;
  for (auto& region : *regions) {
    // A region without an outer ring has nothing to triangulate and is dropped, so the returned
    // list can be empty without an error.
    if (!region.outer) continue;
    plans.push_back(PlanarPlan{std::move(*region.outer), std::move(region.holes), offset.value_or(Vector3{})});
  }
  return plans;
}

Result<FaceGeometry> lower_planar(const core::DecodedEntity& face, core::EntityDecoder& decoder,
                                  TessellationQuality quality, const std::optional<Vector3>& offset) {
  auto plans = lower_planar_regions(face, decoder, quality, offset);
  if (!plans) return std::unexpected(std::move(plans.error()));
  // Picks the variant by region count, so a single region is stored directly rather than as a list
  // of one.
  if (plans->empty()) return FaceGeometry{FaceGeometry::Empty{}};
  if (plans->size() == 1) return FaceGeometry{std::move(plans->front())};
  return FaceGeometry{std::move(*plans)};
}

// Measures the patch from the face's edge points: their angles give the sweep and their heights
// the bottom and top, both in the cylinder's local frame. A missing radius or an unreadable
// placement is an error, whereas a face with no edge points returns an empty optional, which
// lower_face turns into empty geometry.
Result<std::optional<CylinderPlan>> lower_cylindrical(const core::DecodedEntity& face,
                                                      const core::DecodedEntity& surface, core::EntityDecoder& decoder,
                                                      TessellationQuality quality, const Vector3& offset) {
  const auto radius = surface.get_float(1);
  if (!radius) return std::unexpected(Error::geometry("CylindricalSurface missing Radius"));
  CylinderPlan plan;
  plan.radius = *radius;
  plan.offset = offset;
  if (const auto id = surface.get(0) ? surface.get(0)->as_entity_ref() : std::nullopt) {
    auto placement = Axis2Placement::read_id(*id, decoder);
    if (!placement) return std::unexpected(Error(std::move(placement.error())));
    plan.placement = placement->matrix();
  }
  auto points = edge_loop::extract_edge_loop_points_for_bounds(face, decoder, quality);
  if (!points) return std::unexpected(std::move(points.error()));
  if (points->empty()) return std::optional<CylinderPlan>{};
  // If the placement cannot be inverted, the points are measured as they are, untransformed.
  const Matrix4 inverse = plan.placement.inverse().value_or(Matrix4::identity());
  std::vector<double> angles;
  angles.reserve(points->size());
  // NaN marks that no height has been seen yet, so the first real one sets both limits. Heights 2,
  // 5 and 3 give a bottom of 2 and a height of 3.
  double bottom = std::numeric_limits<double>::quiet_NaN();
  double top = bottom;
  for (const Point3& p : *points) {
    const Point3 local = homogeneous(inverse, p);
    double a = std::atan2(local.y, local.x);
    if (a < 0.0) a += kTwoPi;
    angles.push_back(a);
    if (!std::isnan(local.z)) {
      bottom = std::isnan(bottom) ? local.z : std::min(bottom, local.z);
      top = std::isnan(top) ? local.z : std::max(top, local.z);
    }
  }
  std::tie(plan.start, plan.sweep) = angular_range(std::move(angles));
  plan.bottom = bottom;
  plan.height = top - bottom;
  plan.angular_segments =
      tessellation::scale_segments(saturating_u32(std::ceil(plan.sweep / kTenDegrees)), 6, 32, quality);
  plan.height_segments =
      tessellation::scale_segments(saturating_u32(std::ceil(plan.height / (2.0 * plan.radius))), 1, 8, quality);
  return std::optional<CylinderPlan>(std::move(plan));
}

}  // namespace surfaces

namespace plan {

// Gives each region its own FacePlan, so that regions evaluate and fail separately, unlike the
// list form made by lower_planar. The plans are not reversed.
Result<std::vector<FacePlan>> lower_planar_regions(const core::DecodedEntity& face, core::EntityDecoder& decoder,
                                                   TessellationQuality quality, const std::optional<Vector3>& offset) {
  auto plans = surfaces::lower_planar_regions(face, decoder, quality, offset);
  if (!plans) return std::unexpected(std::move(plans.error()));
  std::vector<FacePlan> out;
  out.reserve(plans->size());
  for (auto& p : *plans) out.push_back(FacePlan{FaceGeometry{std::move(p)}, false});
  return out;
}

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// Expects the type name already in upper case. Weights are read just for the rational type and
// stay absent otherwise; for that type, a missing or malformed list is an error rather than a fall
// back to the unweighted surface.
Result<BSplinePlan> lower_bspline_face(const core::DecodedEntity& surface, const std::string& type,
                                       core::EntityDecoder& decoder, TessellationQuality quality,
                                       const Vector3& offset) {
  std::optional<std::vector<std::vector<double>>> weights;
  if (type == "IFCRATIONALBSPLINESURFACEWITHKNOTS") {
    // Attribute 12 exists only from 13 attributes on, so the size is tested before the access.
    const auto* list = surface.size() >= 13 ? surface.get(12)->as_list() : nullptr;
    if (!list) return std::unexpected(Error::geometry("RationalBSplineSurface WeightsData is missing or malformed"));
    auto parsed = bspline_parse::parse_rational_weights(*list);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    weights = std::move(*parsed);
  }
  return bspline_plan::lower_bspline(surface, decoder, weights, quality, offset);
}

}  // namespace

// Chooses the lowering by the surface's type name. Errors are returned to the caller, but a
// surface type without a branch here succeeds with empty geometry. The planar group ignores the
// sense flag, since its triangles come from the bounds; the other branches carry it into the plan
// as the reversal.
Result<FacePlan> lower_face(const core::DecodedEntity& face, core::EntityDecoder& decoder, TessellationQuality quality,
                            const std::optional<Vector3>& offset) {
  // Must come before the access to attribute 1 below, which is dereferenced without a test of its
  // own.
  if (face.size() < 2) return std::unexpected(Error::geometry("FaceSurface missing FaceSurface"));
  const auto surface_id = face.get(1)->as_entity_ref();
  if (!surface_id) return std::unexpected(Error::geometry("Failed to resolve FaceSurface"));
  auto surface = decoder.decode_by_id(*surface_id);
  if (!surface) return std::unexpected(Error(std::move(surface.error())));
  const std::string type = upper(surface->ifc_type.as_str());
  const Vector3 o = offset.value_or(Vector3{});
  // Only an explicit F or FALSE reverses the curved faces.
  const bool same_sense_false = face.size() >= 3 && !edge_loop::flag(face, 2);

  if (type == "IFCPLANE" || type == "IFCCONICALSURFACE" || type == "IFCTOROIDALSURFACE" ||
      type == "IFCSPHERICALSURFACE" || type == "IFCSURFACEOFLINEAREXTRUSION") {
    auto geometry = surfaces::lower_planar(face, decoder, quality, offset);
    if (!geometry) return std::unexpected(std::move(geometry.error()));
    return FacePlan{std::move(*geometry), false};
  }
  if (type == "IFCCYLINDRICALSURFACE") {
    auto cylinder = surfaces::lower_cylindrical(face, *surface, decoder, quality, o);
    if (!cylinder) return std::unexpected(std::move(cylinder.error()));
    FaceGeometry geometry{FaceGeometry::Empty{}};
    // An empty optional leaves the geometry empty, so a cylinder without edge points is a face
    // with no triangles, not a failure.
    if (*cylinder) geometry.value = std::move(**cylinder);
    return FacePlan{std::move(geometry), same_sense_false};
  }
  if (type == "IFCSURFACEOFREVOLUTION") {
    auto geometry = revolution::lower_revolution(face, *surface, decoder, quality, o);
    if (!geometry) return std::unexpected(std::move(geometry.error()));
    return FacePlan{std::move(*geometry), same_sense_false};
  }
  if (type == "IFCBSPLINESURFACEWITHKNOTS" || type == "IFCRATIONALBSPLINESURFACEWITHKNOTS") {
    auto bspline =
        bounds::noting_refusal(face.ifc_type, lower_bspline_face(*surface, type, decoder, quality, o));
    if (!bspline) return std::unexpected(std::move(bspline.error()));
    return FacePlan{FaceGeometry{std::move(*bspline)}, same_sense_false};
  }
  return FacePlan{FaceGeometry{FaceGeometry::Empty{}}, false};
}

}  // namespace plan

}  // namespace korvo::geometry::advanced_face
