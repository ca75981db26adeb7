/*
 * Sweeps a circle along a sampled directrix and returns a closed tube mesh, solid or hollow.
 * SweptDiskSolidProcessor::lower reads the item, samples the directrix, refuses unusable input and
 * fixes the number of segments. SweptDiskPlan::evaluate then builds the tube, checks the stored
 * floats and adds normals, in that order. The ring layout made in build_tube is the contract
 * between its positions and its indices: all outer rings, then either all inner rings or two cap
 * centres.
 */
#include "processors/swept/disk.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "korvo/core/decoder.hpp"
#include "processors/swept/limits.hpp"
#include "program/constructor.hpp"
#include "swept_disk_range.hpp"

namespace korvo::geometry::processors {

namespace swept {

namespace {

// Divides without testing the length, so callers must pass a vector that is not zero.
Vector3 normalised(Vector3 v) { return v / v.norm(); }

}  // namespace

Result<bool> directrix_is_sweepable(std::span<const Point3> points) {
  for (const Point3& p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
      return std::unexpected(Error::geometry("swept solid directrix has a non-finite coordinate"));
    }
  }
  if (points.empty()) return false;
  // Distances are measured from the first point, not between neighbours, so many tiny steps that
  // add up to 1e-9 still count. build_tube_rmf compares with its last kept point, so a directrix
  // accepted here has at least two distinct points there.
  return std::ranges::any_of(points, [&](const Point3& p) { return (p - points.front()).norm() >= 1e-9; });
}

// Works on two lists: distinct drops points that repeat their predecessor, and owner maps each
// input point back to its kept one. Points A, A, B give distinct A, B and owner 0, 0, 1. The
// output still has one frame for each input point, as build_tube needs when it indexes frames and
// points together.
TubeFrames build_tube_rmf(std::span<const Point3> points) {
  const std::size_t n = points.size();
  std::vector<Point3> distinct;
  std::vector<std::size_t> owner(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (distinct.empty() || (points[i] - distinct.back()).norm() >= 1e-9) distinct.push_back(points[i]);
    owner[i] = distinct.size() - 1;
  }
  const std::size_t m = distinct.size();
  // The x axis stands in as tangent when all points coincide, since there is then no difference to
  // normalise.
  std::vector<Vector3> distinct_tangents(m, Vector3{1, 0, 0});
  if (m >= 2) {
    for (std::size_t i = 0; i < m; ++i) {
      Vector3 d;
      if (i == 0) {
        d = distinct[1] - distinct[0];
      } else if (i + 1 == m) {
        d = distinct[m - 1] - distinct[m - 2];
      } else {
        d = (distinct[i + 1] - distinct[i - 1]) * 0.5;
        // A hairpin returns to its previous point: the central difference vanishes, so the
        // segment ahead gives the direction instead of 0/0.
        if (d.norm() <= 1e-12) d = distinct[i + 1] - distinct[i];
      }
      distinct_tangents[i] = normalised(d);
    }
  }

  TubeFrames frames;
  frames.tangents.reserve(n);
  frames.normals.reserve(n);
  frames.binormals.reserve(n);
  for (std::size_t i = 0; i < n; ++i) frames.tangents.push_back(distinct_tangents[owner[i]]);
  if (n == 0) return frames;

  const Vector3 t0 = frames.tangents[0];
  // The reference axis must not be nearly parallel to the tangent, or the cross product would
  // approach zero. When |x| is 0.9 or more, a unit tangent has a y of at most about 0.44, so the y
  // axis is far enough away. Tangent (0, 0, 1) takes the x axis and gives normal (0, 1, 0) and
  // binormal (-1, 0, 0).
  const Vector3 r = std::fabs(t0.x) < 0.9 ? Vector3{1, 0, 0} : Vector3{0, 1, 0};
  Vector3 normal = normalised(t0.cross(r));
  Vector3 binormal = normalised(t0.cross(normal));
  frames.normals.push_back(normal);
  frames.binormals.push_back(binormal);
  for (std::size_t h = 1; h < n; ++h) {
    const Vector3 a = frames.tangents[h - 1];
    const Vector3 b = frames.tangents[h];
    const Vector3 k = a.cross(b);
    const double k_len = k.norm();
    // Rounding can push the dot product of two unit vectors slightly past 1, so it is clamped
    // before 1 - c * c is used as a squared sine.
    const double c = std::clamp(a.dot(b), -1.0, 1.0);
    if (k_len > 1e-9 && c < 0.999999999999) {
      const Vector3 axis = k / k_len;
      const double s = std::sqrt(std::max(1.0 - c * c, 0.0));
      // Rodrigues' rotation of the normal about the axis a x b, by the angle between the tangents.
      // The sine can be taken as non-negative because the axis already carries the sense of the
      // turn. From tangent (0, 0, 1) to (1, 0, 0) the axis is (0, 1, 0), so a normal of (0, 1, 0)
      // stays put and the binormal becomes (0, 0, 1).
      normal = normalised(normal * c + axis.cross(normal) * s + axis * (axis.dot(normal) * (1.0 - c)));
      binormal = normalised(b.cross(normal));
    }
    frames.normals.push_back(normal);
    frames.binormals.push_back(binormal);
  }
  return frames;
}

TubeBuffers build_tube(std::span<const Point3> points, std::optional<double> inner_radius, double radius,
                       std::uint32_t segments) {
  const std::size_t n = points.size();
  const std::size_t s = segments;
  const std::size_t rings = inner_radius ? 2 : 1;
  TubeBuffers out;
  // The extra 6 floats are the two cap centres of a solid tube.
  out.positions.reserve(3 * n * s * rings + 6);
  // This is exact for both shapes once there is a point. Solid sides take 6s(n - 1) indices and
  // the two fans 6s, together 6sn; a hollow tube needs twice that, with the annular ends in place
  // of the fans.
  out.indices.reserve(n * s * 6 * rings);
  const TubeFrames frames = build_tube_rmf(points);

  // Outer and inner rings share these angles, so point k of an inner ring lies on the same radius
  // as point k of the outer ring and the annular ends can pair them directly.
  std::vector<std::pair<double, double>> angles(s);
  for (std::size_t k = 0; k < s; ++k) {
    const double theta = static_cast<double>(k) * 2.0 * std::numbers::pi / static_cast<double>(s);
    angles[k] = {std::cos(theta), std::sin(theta)};
  }
  auto add_rings = [&](double r) {
    for (std::size_t i = 0; i < n; ++i) {
      for (const auto& [cos_k, sin_k] : angles) {
        const Point3 p = points[i] + (frames.normals[i] * cos_k + frames.binormals[i] * sin_k) * r;
        out.positions.insert(out.positions.end(),
                             {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)});
      }
    }
  };
  auto tri = [&](std::size_t a, std::size_t b, std::size_t c) {
    out.indices.insert(out.indices.end(),
                       {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c)});
  };
  const auto v = [&](std::size_t i, std::size_t k) { return i * s + k; };
  // Inner rings follow all n outer rings. With n = 2 and s = 4, v(1, 3) is 7 and w(0, 0) is 8. The
  // result is meaningful only after add_rings has run for the inner radius.
  const auto w = [&](std::size_t i, std::size_t k) { return (n + i) * s + k; };
  const std::size_t last = n == 0 ? 0 : n - 1;

  add_rings(radius);
  if (n > 1 && s > 0) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
      for (std::size_t k = 0; k < s; ++k) {
        const std::size_t k2 = (k + 1) % s;
        // Since normal x binormal points along the tangent, k runs counter-clockwise about it, and
        // this vertex order makes the side face outwards. k2 wraps from the last segment to point
        // 0, closing the ring without duplicate vertices.
        tri(v(i, k), v(i + 1, k2), v(i + 1, k));
        tri(v(i, k), v(i, k2), v(i + 1, k2));
      }
    }
  }
  if (inner_radius) {
    add_rings(*inner_radius);
    if (n > 1 && s > 0) {
      for (std::size_t i = 0; i + 1 < n; ++i) {
        for (std::size_t k = 0; k < s; ++k) {
          const std::size_t k2 = (k + 1) % s;
          // The order is the reverse of the outer side, so the inner wall faces the axis.
          tri(w(i, k), w(i + 1, k), w(i + 1, k2));
          tri(w(i, k), w(i + 1, k2), w(i, k2));
        }
      }
    }
    if (n > 0) {
      for (std::size_t k = 0; k < s; ++k) {
        const std::size_t k2 = (k + 1) % s;
        // The start annulus faces against the tangent and the end annulus below faces along it,
        // hence the swapped order in the second loop.
        tri(v(0, k), w(0, k), w(0, k2));
        tri(v(0, k), w(0, k2), v(0, k2));
      }
      for (std::size_t k = 0; k < s; ++k) {
        const std::size_t k2 = (k + 1) % s;
        tri(v(last, k), w(last, k2), w(last, k));
        tri(v(last, k), v(last, k2), w(last, k2));
      }
    }
  } else if (n > 0) {
    // These indices hold only for a solid tube, where the centres are appended straight after the
    // outer rings: with n = 2 and s = 4 they are 8 and 9. The loop below must append the start
    // point first.
    const std::size_t c0 = n * s;
    const std::size_t c1 = n * s + 1;
    for (const Point3& p : {points[0], points[last]}) {
      out.positions.insert(out.positions.end(),
                           {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)});
    }
    for (std::size_t k = 0; k < s; ++k) {
      const std::size_t k2 = (k + 1) % s;
      tri(c0, v(0, k2), v(0, k));
      tri(c1, v(last, k), v(last, k2));
    }
  }
  return out;
}

void smooth_normals(Mesh& mesh) {
  const std::size_t count = mesh.vertex_count();
  std::vector<Vector3> sums(count);
  const auto at = [&](std::uint32_t i) {
    return Vector3{mesh.positions[3 * i], mesh.positions[3 * i + 1], mesh.positions[3 * i + 2]};
  };
  for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
    const std::uint32_t a = mesh.indices[t], b = mesh.indices[t + 1], c = mesh.indices[t + 2];
    if (a >= count || b >= count || c >= count) continue;
    const Vector3 p0 = at(a);
    // The cross product is left unnormalised: its length is twice the triangle's area, which gives
    // larger triangles more weight in the sums. Caps and sides of a tube share their rim vertices,
    // so the normals there blend both directions.
    const Vector3 face = (at(b) - p0).cross(at(c) - p0);
    sums[a] += face;
    sums[b] += face;
    sums[c] += face;
  }
  mesh.normals.resize(3 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const double len = sums[i].norm();
    const Vector3 n = len > 1e-6 ? sums[i] / len : Vector3{0, 0, 1};
    mesh.normals[3 * i] = static_cast<float>(n.x);
    mesh.normals[3 * i + 1] = static_cast<float>(n.y);
    mesh.normals[3 * i + 2] = static_cast<float>(n.z);
  }
  // A stray trailing position value has no normal; keep the arrays the same length.
  mesh.normals.resize(mesh.positions.size(), 0.0f);
}

Result<void> admit_positions(const Mesh& mesh) {
  for (const float value : mesh.positions) {
    if (!std::isfinite(value)) {
      return std::unexpected(Error::geometry("swept solid vertex is non-finite or beyond f32 range"));
    }
  }
  return {};
}

}  // namespace swept

Result<Mesh> SweptDiskPlan::evaluate() const {
  const auto* tube = std::get_if<Tube>(&plan);
  if (!tube) return Mesh{};
  auto buffers = swept::build_tube(tube->directrix, tube->inner_radius, tube->radius, tube->segments);
  Mesh mesh;
  mesh.positions = std::move(buffers.positions);
  mesh.indices = std::move(buffers.indices);
  // A mesh without vertices leaves early, with no normals. Otherwise positions are checked before
  // smooth_normals reads them, so an overflowed coordinate ends in an error and not in a bad
  // normal.
  if (mesh.vertex_count() == 0) return mesh;
  if (auto admitted = swept::admit_positions(mesh); !admitted) return std::unexpected(std::move(admitted.error()));
  swept::smooth_normals(mesh);
  return mesh;
}

Result<SweptDiskPlan> SweptDiskSolidProcessor::lower(const core::DecodedEntity& entity, core::EntityDecoder& decoder,
                                                     TessellationQuality quality) {
  if (entity.size() == 0) return std::unexpected(Error::geometry("SweptDiskSolid missing Directrix"));
  const auto radius = entity.get_float(1);
  // An infinite or NaN radius has no tube to give.
  if (!radius || !std::isfinite(*radius)) return std::unexpected(Error::geometry("SweptDiskSolid missing Radius"));
  const auto inner = entity.get_float(2);
  const auto start = entity.get_float(3);
  const auto end = entity.get_float(4);
  const auto directrix_id = entity.get(0)->as_entity_ref();
  if (!directrix_id) return std::unexpected(Error::geometry("Failed to resolve Directrix"));
  auto directrix = decoder.decode_by_id(*directrix_id);
  if (!directrix) return std::unexpected(Error(std::move(directrix.error())));

  const auto [from, to] = swept_disk_range::effective_range(directrix->ifc_type, start, end, decoder);
  auto points = profiles_.get_directrix_points(*directrix, decoder, from, to, quality);
  if (!points) return std::unexpected(std::move(points.error()));
  auto sweepable = swept::directrix_is_sweepable(*points);
  if (!sweepable) return std::unexpected(std::move(sweepable.error()));
  // A directrix whose points all coincide is not an error; it becomes the Empty plan, while a
  // non-finite coordinate has already been returned as a failure.
  if (!*sweepable) return SweptDiskPlan{SweptDiskPlan::Empty{}};

  // The radius is scaled by the file's length unit first, so the segment count follows the scaled
  // size and not the number written: at a scale of 0.001, a radius of 25 is passed as 0.025.
  const std::uint32_t segments = quality.swept_disk_segments(*radius * decoder.length_unit_scale());
  std::optional<double> inner_radius;
  // An unusable inner radius is dropped and the tube becomes solid; an inner radius of 5 with a
  // radius of 5, for example, does not fail.
  if (inner && std::isfinite(*inner) && *inner > 0.0 && *inner < *radius) inner_radius = *inner;
  const std::uint64_t ring_vertices =
      sweep::times(sweep::times(points->size(), segments), inner_radius ? 2 : 1);
  // The count is checked while only the directrix has been sampled, before build_tube allocates
  // any rings. Ten points with 12 segments count as 240 ring vertices when hollow and 120 when
  // solid; the two cap centres are not included.
  if (auto checked = sweep::check_ring_vertices(ring_vertices, false, entity.id); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return SweptDiskPlan{SweptDiskPlan::Tube{inner_radius, std::move(*points), *radius, segments}};
}

Result<Mesh> SweptDiskSolidProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                              const core::IfcSchema&, TessellationQuality quality) {
  auto plan = lower(item, decoder, quality);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return plan->evaluate();
}

LowerOutcome SweptDiskSolidProcessor::lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                  TessellationQuality quality, std::optional<Vector3> rebase) {
  if (rebase) return std::optional<program::OwnedConstructor>{};
  auto plan = lower(item, decoder, quality);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<program::OwnedConstructor>{program::OwnedConstructor{std::move(*plan)}};
}

std::vector<core::IfcType> SweptDiskSolidProcessor::supported_types() const {
  return {core::IfcType::IfcSweptDiskSolid};
}

}  // namespace korvo::geometry::processors
