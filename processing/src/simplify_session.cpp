/*
 * Merges the meshes of one element, simplifies them as a single mesh and returns the result twice:
 * as floats around an origin, and as doubles passed through the inverse of the element's
 * placement. The placement is inverted and the unit scale checked before any geometry is gathered,
 * so an empty input list answers MissingPlacement, not NoGeometry. The merged mesh is centred on
 * its bounding box before it is narrowed to floats. The level decides between clustering to a
 * share of the triangles and replacement by boxes.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "korvo/geometry/simplify.hpp"
#include "korvo/processing/simplify.hpp"

namespace korvo::processing {
namespace {

// Target share of triangles by level; none for the box levels.
std::optional<float> level_ratio(std::uint8_t level) {
  // Levels 0 and 1 give the same share; a level above 4 has none, which simplify_element takes as
  // the request to boxify.
  switch (level) {
    case 0:
    case 1: return 0.5F;
    case 2: return 0.25F;
    case 3: return 0.1F;
    case 4: return 0.03F;
    default: return std::nullopt;
  }
}

}  // namespace

std::string_view reason_code(SimplifyFailure failure) noexcept {
  switch (failure) {
    case SimplifyFailure::NoGeometry: return "no-geometry";
    case SimplifyFailure::MissingPlacement: return "missing-placement";
    case SimplifyFailure::SingularPlacement: return "singular-placement";
    case SimplifyFailure::EmptyResult: return "empty-result";
    case SimplifyFailure::InvalidUnitScale: return "invalid-unit-scale";
  }
  // Reached by a value that no case lists, so the caller still gets a usable code.
  return "no-geometry";
}

std::expected<SimplifyOutput, SimplifyFailure> simplify_element(std::span<const SimplifyInput> inputs,
                                                               std::uint8_t level,
                                                               const std::array<double, 3>& offset,
                                                               double unit_scale) {
  // The first placement found serves the whole element; placements on later inputs are not
  // compared with it.
  const auto with_placement =
      std::find_if(inputs.begin(), inputs.end(), [](const SimplifyInput& i) { return i.placement.has_value(); });
  if (with_placement == inputs.end()) return std::unexpected(SimplifyFailure::MissingPlacement);
  const std::array<double, 16>& p = *with_placement->placement;
  if (!std::all_of(p.begin(), p.end(), [](double v) { return std::isfinite(v); })) {
    return std::unexpected(SimplifyFailure::SingularPlacement);
  }
  // Linear part, element (r, c) at 4c + r.
  auto m = [&](int r, int c) { return p[static_cast<std::size_t>(4 * c + r)]; };
  const double det = m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) -
                     m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
                     m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
  // The determinant scales with the cube of a uniform scale: 0.001 gives 1e-9 and passes, while
  // 1e-7 gives 1e-21 and is refused. Finite entries can still overflow in the products, hence the
  // finite test.
  if (!std::isfinite(det) || std::abs(det) < 1e-18) return std::unexpected(SimplifyFailure::SingularPlacement);
  double inv[3][3];
  // Adjugate over determinant: the cofactors are transposed, so inv[0][1] is built from m(0, 2),
  // m(2, 1), m(0, 1) and m(2, 2).
  inv[0][0] = (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) / det;
  inv[0][1] = (m(0, 2) * m(2, 1) - m(0, 1) * m(2, 2)) / det;
  inv[0][2] = (m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1)) / det;
  inv[1][0] = (m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2)) / det;
  inv[1][1] = (m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0)) / det;
  inv[1][2] = (m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2)) / det;
  inv[2][0] = (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0)) / det;
  inv[2][1] = (m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1)) / det;
  inv[2][2] = (m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0)) / det;
  double inv_t[3];
  // The translation, taken through the inverse once here, is subtracted from every vertex below.
  for (int r = 0; r < 3; ++r) inv_t[r] = (inv[r][0] * m(0, 3) + inv[r][1] * m(1, 3)) + inv[r][2] * m(2, 3);
  // Dividing by a tiny determinant can overflow although the determinant passed its test, so the
  // inverse is checked as well.
  for (int r = 0; r < 3; ++r) {
    if (!std::isfinite(inv_t[r])) return std::unexpected(SimplifyFailure::SingularPlacement);
    for (int c = 0; c < 3; ++c) {
      if (!std::isfinite(inv[r][c])) return std::unexpected(SimplifyFailure::SingularPlacement);
    }
  }
  // Written as a negated comparison so that NaN is refused along with zero and negative scales.
  if (!(unit_scale > 0.0) || !std::isfinite(unit_scale)) return std::unexpected(SimplifyFailure::InvalidUnitScale);

  // Every input gathered into one vertex list in world coordinates.
  std::vector<double> points;
  std::vector<float> normals;
  std::vector<std::uint32_t> indices;
  bool with_normals = true;
  for (const SimplifyInput& in : inputs) {
    // Vertices already gathered; added to this input's indices so they point into the merged list.
    // After an input of 4 vertices, index 0 of the next becomes 4.
    const std::size_t base = points.size() / 3;
    const std::size_t count = in.positions.size() / 3;
    for (std::size_t v = 0; v < count; ++v) {
      for (std::size_t k = 0; k < 3; ++k) {
        points.push_back(static_cast<double>(in.positions[3 * v + k]) + in.origin[k] + offset[k]);
      }
    }
    // Normals must match the merged vertices one to one, so a single input without a full set
    // drops them for the whole element; they are then averaged from the faces if the simplified
    // mesh has none.
    if (in.normals.size() != in.positions.size()) with_normals = false;
    if (with_normals) normals.insert(normals.end(), in.normals.begin(), in.normals.begin() + 3 * count);
    for (std::size_t t = 0; t + 3 <= in.indices.size(); t += 3) {
      const std::uint32_t a = in.indices[t], b = in.indices[t + 1], c = in.indices[t + 2];
      // Checked against this input's own count before base is added; afterwards a bad index could
      // land on another input's vertex unnoticed.
      if (a >= count || b >= count || c >= count) continue;
      indices.push_back(static_cast<std::uint32_t>(base + a));
      indices.push_back(static_cast<std::uint32_t>(base + b));
      indices.push_back(static_cast<std::uint32_t>(base + c));
    }
  }
  if (points.empty() || indices.empty()) return std::unexpected(SimplifyFailure::NoGeometry);

  constexpr double kBig = std::numeric_limits<double>::infinity();
  std::array<double, 3> lo{kBig, kBig, kBig}, hi{-kBig, -kBig, -kBig};
  for (std::size_t i = 0; i < points.size(); i += 3) {
    for (std::size_t k = 0; k < 3; ++k) {
      // NaN coordinates take no part in the box. An axis with no number at all keeps lo above hi
      // and gets origin 0 below.
      if (std::isnan(points[i + k])) continue;
      lo[k] = std::min(lo[k], points[i + k]);
      hi[k] = std::max(hi[k], points[i + k]);
    }
  }
  geometry::Mesh mesh;
  for (std::size_t k = 0; k < 3; ++k) mesh.origin[k] = lo[k] <= hi[k] ? (lo[k] + hi[k]) / 2.0 : 0.0;
  mesh.positions.resize(points.size());
  // Subtracted in doubles before narrowing: near 500000 neighbouring floats are 0.03125 apart,
  // while offsets from the centre keep much finer detail.
  for (std::size_t i = 0; i < points.size(); ++i) mesh.positions[i] = static_cast<float>(points[i] - mesh.origin[i % 3]);
  if (with_normals) mesh.normals = std::move(normals);
  mesh.indices = std::move(indices);

  geometry::simplify::SimplifyParams params;
  params.min_triangles = 32;
  params.weld_cell = 1e-6F;
  // Level 2 clusters towards a quarter of the triangles; level 5 has no ratio and takes the box
  // branch.
  if (const auto ratio = level_ratio(level)) {
    params.cluster = true;
    params.ratio = *ratio;
    params.drop_cavities = true;
  } else {
    params.boxify = true;
  }
  geometry::simplify::SimplifyResult simplified = geometry::simplify::simplify_mesh(mesh, params);
  geometry::Mesh& result = simplified.mesh;
  if (result.positions.empty() || result.indices.empty()) return std::unexpected(SimplifyFailure::EmptyResult);
  if (!result.has_normals()) result.normals = averaged_vertex_normals(result.positions, result.indices);

  SimplifyOutput out;
  out.local_positions.resize(result.vertex_count() * 3);
  for (std::size_t v = 0; v < result.vertex_count(); ++v) {
    double w[3];
    for (std::size_t k = 0; k < 3; ++k) w[k] = static_cast<double>(result.positions[3 * v + k]) + result.origin[k] + offset[k];
    for (int r = 0; r < 3; ++r) {
      // Dividing by the scale turns 2.5 into 2500 when unit_scale is 0.001.
      const double local = (((inv[r][0] * w[0] + inv[r][1] * w[1]) + inv[r][2] * w[2]) - inv_t[r]) / unit_scale;
      // A tiny scale can still overflow here; infinities must not be written back as geometry.
      if (!std::isfinite(local)) return std::unexpected(SimplifyFailure::InvalidUnitScale);
      out.local_positions[3 * v + static_cast<std::size_t>(r)] = local;
    }
  }
  // The arrays are moved out only now because the loop above still reads result.positions.
  out.positions = std::move(result.positions);
  out.normals = std::move(result.normals);
  out.indices = std::move(result.indices);
  out.origin = result.origin;
  out.input_triangles = simplified.input_triangles;
  out.output_triangles = simplified.output_triangles;
  out.cavities_removed = simplified.cavities_dropped;
  return out;
}

}  // namespace korvo::processing
