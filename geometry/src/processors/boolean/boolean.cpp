// The boolean clipping processor: its interface, failure records, operator reading, the guard
// against removing a whole host and the checked subtraction.
#include "processors/boolean/boolean.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "korvo/core/decoder.hpp"
#include "processors/boolean/emptied_host.hpp"
#include "processors/boolean/operand_machine.hpp"

namespace korvo::geometry::processors {

using diagnostics::BoolFailureKind;

void BoolFailureList::record_failure(BoolOp op, BoolFailureReason reason) {
  BoolFailure failure;
  failure.reason = std::move(reason);
  failure.op = op;
  records_.push_back(std::move(failure));
}

Result<Mesh> BooleanClippingProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                               const core::IfcSchema&, TessellationQuality quality) {
  return drain_boolean_machine(item, *this, decoder, quality);
}

std::vector<core::IfcType> BooleanClippingProcessor::supported_types() const {
  return {core::IfcType::IfcBooleanResult, core::IfcType::IfcBooleanClippingResult};
}

// The dots around the enum text are stripped for the comparison only, so ".UNION." matches but an
// unknown operator is returned as it was written. The DIFFERENCE default of a clipping result
// applies when attribute 0 is absent or not an enum; an enum that matches none of the three names
// is still returned as text.
std::variant<BoolOp, std::string> boolean_operator(const core::DecodedEntity& entity) {
  if (const core::AttributeValue* op = entity.get(0)) {
    if (const auto text = op->as_enum()) {
      std::string_view trimmed = *text;
      while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
      while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
      if (trimmed == "UNION") return BoolOp::Union;
      if (trimmed == "DIFFERENCE") return BoolOp::Difference;
      if (trimmed == "INTERSECTION") return BoolOp::Intersection;
      return std::string(*text);
    }
  }
  if (entity.ifc_type == core::IfcType::IfcBooleanClippingResult) return BoolOp::Difference;
  return std::string("<unreadable>");
}

// Tests the eight corners of the host's box, not its faces, so a slanted plane that touches a
// single corner counts too. The dot product is a distance only when the normal has unit length. A
// box of 3 by 4 by 12 has diagonal 13 and so a tolerance of 0.013; below a diagonal of 1 the floor
// of 0.001 takes over.
bool plane_is_coincident_with_host_face(const Mesh& host, const Vec3d& point, const Vec3d& normal) {
  std::array<float, 3> lo{0.0f, 0.0f, 0.0f};
  std::array<float, 3> hi{0.0f, 0.0f, 0.0f};
  if (!host.positions.empty()) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    lo = {kInf, kInf, kInf};
    hi = {-kInf, -kInf, -kInf};
    // Rounding down to whole triples leaves out a trailing partial vertex, and i % 3 then gives
    // the axis of each value.
    const std::size_t whole = host.positions.size() / 3 * 3;
    for (std::size_t i = 0; i < whole; ++i) {
      const float v = host.positions[i];
      if (std::isnan(v)) continue;
      if (v < lo[i % 3]) lo[i % 3] = v;
      if (v > hi[i % 3]) hi[i % 3] = v;
    }
    for (std::size_t a = 0; a < 3; ++a) {
      if (lo[a] > hi[a]) lo[a] = hi[a] = 0.0f;  // no value on that axis
    }
  }
  const double dx = double(hi[0]) - double(lo[0]);
  const double dy = double(hi[1]) - double(lo[1]);
  const double dz = double(hi[2]) - double(lo[2]);
  const double d2 = (dx * dx + dy * dy) + dz * dz;
  if (d2 == 0.0) return false;
  const double t = std::max(0.001 * std::sqrt(d2), 0.001);
  for (int corner = 0; corner < 8; ++corner) {
    const double cx = (corner & 1) ? hi[0] : lo[0];
    const double cy = (corner & 2) ? hi[1] : lo[1];
    const double cz = (corner & 4) ? hi[2] : lo[2];
    const double d = ((cx - point[0]) * normal[0] + (cy - point[1]) * normal[1]) + (cz - point[2]) * normal[2];
    if (std::fabs(d) <= t) return true;
  }
  return false;
}

// A cut counts as having emptied the host in two cases: the result has no positions, or the result
// lies wholly in the band around the plane while the host did not. In both, the plane must also
// touch a corner of the host's box; a host that vanished under a plane far from its box corners is
// not reported here.
bool cut_emptied_host(const Mesh& host, const Mesh& result, const Vec3d& point, const Vec3d& normal) {
  if (host.positions.size() < 3) return false;
  // The band of the plane clip: the host's largest coordinate on each axis times 2^-22, weighted by
  // the normal, and at least 1e-6. Corners inside it count as on the plane.
  std::array<double, 3> largest{0.0, 0.0, 0.0};
  const std::size_t whole = host.positions.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; ++i) {
    const double v = std::fabs(double(host.positions[i]));
    if (v > largest[i % 3]) largest[i % 3] = v;
  }
  // For a normal along z and a largest z of 100 the band is about 2.4e-5; for a largest z of 1 the
  // product is about 2.4e-7 and the floor of 1e-6 applies.
  double band = 0.0;
  for (std::size_t a = 0; a < 3; ++a) band += largest[a] * 2.384185791015625e-7 * std::fabs(normal[a]);
  band = std::max(band, 1e-6);
  // A mesh whose every triangle lies in the band has no interior: the flat leftover that the band
  // keeps of a host face on the plane.
  const auto off_plane = [&](const Mesh& m) {
    // Vertices are reached through the indices, so positions that no triangle uses do not count,
    // and an index past the end is skipped rather than read.
    const std::size_t vertices = m.positions.size() / 3;
    for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
      for (std::size_t c = 0; c < 3; ++c) {
        const std::size_t v = m.indices[t + c];
        if (v >= vertices) continue;
        const double d = (double(m.positions[3 * v]) - point[0]) * normal[0] +
                         (double(m.positions[3 * v + 1]) - point[1]) * normal[1] +
                         (double(m.positions[3 * v + 2]) - point[2]) * normal[2];
        if (std::fabs(d) > band) return true;
      }
    }
    return false;
  };
  // The host is tested as well because one that was already flat in the band has lost nothing by
  // giving a flat result.
  if (!result.positions.empty() && (off_plane(result) || !off_plane(host))) return false;
  return plane_is_coincident_with_host_face(host, point, normal);
}

// Both meshes are taken by value, so whichever is kept is returned without a copy. The record is
// the caller's only sign that the returned mesh is the uncut host.
Mesh BooleanClippingProcessor::guard_against_full_host_removal(Mesh host, Mesh result, const Vec3d& point,
                                                               const Vec3d& normal) {
  if (cut_emptied_host(host, result, point, normal)) {
    record_failure(BoolOp::Difference, BoolFailureReason::of(BoolFailureKind::DifferenceEmptiedHost));
    return host;
  }
  return result;
}

std::optional<Mesh> BooleanClippingProcessor::subtract_checked(csg::ClippingProcessor& clipper, const Mesh& host,
                                                               const Mesh& cutter) {
  csg::SubtractOutcome outcome = clipper.subtract_single(host, cutter, false);
  // The gate rejection has to be told apart first, since the next line turns every other rejection
  // into a copy of the host. That copy still passes through the checks below, so an empty host
  // gives none.
  if (outcome.is_rejected() && outcome.reject == csg::GroupReject::GateRejected) return std::nullopt;
  Mesh candidate = outcome.is_rejected() ? host.clone() : std::move(outcome.mesh);
  if (candidate.positions.empty()) return std::nullopt;
  if (csg::ClippingProcessor::difference_result_looks_degenerate(host, candidate)) return std::nullopt;
  return candidate;
}

}  // namespace korvo::geometry::processors
