// The 2D profile rung: the host's profile minus the opening footprints, extruded again. The host
// mesh must first prove to be that extrusion; the result must be strictly closed. Openings the
// footprints could not take are cut afterwards by the whole ladder on the 2D result (staged).
#include <cmath>
#include <limits>

#include "bool2d/bool2d.hpp"
#include "exact_topology/exact_topology.hpp"
#include "extrusion/extrusion.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/telemetry_transaction.hpp"
#include "router/voids/bool2d_path.hpp"
#include "router/voids/prism_cut/planar_correction.hpp"
#include "router/voids/strategy/strategies.hpp"
#include "router/voids/switches.hpp"

namespace korvo::geometry::router::voids::strategy::bool2d {

using program::openings::Bool2dCut;
using diagnostics::OpeningOutcomeKind;

namespace {

Matrix4 matrix_of(const std::array<double, 16>& columns) {
  Matrix4 m;
  m.m = columns;
  return m;
}

// The extruded result and the residual pieces (staged only), or none.
std::optional<std::pair<Mesh, std::vector<Mesh>>> try_bool2d_cut(const Mesh& host, const Bool2dCut& cut, bool staged) {
  std::optional<Matrix4> pre;
  // A negative direction shifts the extrusion by -depth along the profile's local z before the
  // placement is applied; a depth of 0.3 gives a shift of -0.3. The same shift serves the
  // reference solid, the result and the residual pieces, so they line up.
  if (cut.direction_sign < 0.0) {
    Matrix4 t = Matrix4::identity();
    t.m[14] = -cut.depth;
    pre = t;
  }
  const Matrix4 transform = matrix_of(cut.transform);
  auto solid = extrusion::extrude_profile(cut.profile, cut.depth, pre);
  if (!solid) return std::nullopt;
  extrusion_generic::apply_transform_generic(*solid, transform);
  // This has to come before the subtraction: the result is built from the profile alone, so any
  // host detail the profile does not describe would vanish without notice.
  if (!bool2d_path::reconcile_solid(host, *solid)) return std::nullopt;
  auto subtracted = staged ? geometry::bool2d::subtract_staged_2d_counted(cut.profile, cut.footprints)
                           : geometry::bool2d::subtract_multiple_2d_counted(cut.profile, cut.footprints);
  if (!subtracted) return std::nullopt;
  // The remaining profile must be one piece and must have gained a hole. With one hole beforehand
  // it needs at least two now, so a footprint that merely notches the outline is turned down here.
  if (subtracted->pieces != 1 || subtracted->profile.holes.size() <= cut.profile.holes.size()) return std::nullopt;
  Matrix4 rebased = transform;
  // The host's origin is taken out of the translation here and put back as the mesh's origin in
  // the lambda below. The two steps belong together; doing one alone would shift the result by the
  // origin.
  for (std::size_t r = 0; r < 3; ++r) rebased.m[12 + r] -= host.origin[r];
  const auto extrude = [&](const Profile2D& profile) -> std::optional<Mesh> {
    auto mesh = extrusion::extrude_profile_watertight(profile, cut.depth, pre);
    if (!mesh) return std::nullopt;
    extrusion_generic::apply_transform_generic(*mesh, rebased);
    mesh->origin = host.origin;
    return std::move(*mesh);
  };
  auto mesh = extrude(subtracted->profile);
  if (!mesh) return std::nullopt;
  // Thin triangles go before the closure test, so a gap left by their removal is caught by it.
  mesh->drop_thin_triangles_inner(Mesh::kThinRemoveOnly, Mesh::kThinHeight);
  if (!exact_topology::strict_closed_mesh(*mesh)) return std::nullopt;
  std::vector<Mesh> residuals;
  for (const Profile2D& r : subtracted->residuals) {
    auto piece = extrude(r);
    if (!piece) return std::nullopt;
    residuals.push_back(std::move(*piece));
  }
  // Recorded after the last point of failure, so an abandoned attempt does not count as fired.
  telemetry_transaction::record(telemetry_transaction::Event::bool2d_path_fired(cut.footprints.size()));
  return std::pair{std::move(*mesh), std::move(residuals)};
}

// Open edges on the 1e-4 grid: a closed host must come back closed; an open one at most four
// times as open (64 edges at least).
bool audit_accepts(std::size_t host_defects, std::size_t result_defects) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (host_defects == 0) return result_defects == 0;
  // Saturates instead of overflowing. Ten host defects give 40, which the minimum lifts to 64; a
  // hundred give 400.
  const std::size_t four = host_defects > kMax / 4 ? kMax : 4 * host_defects;
  return result_defects <= std::max<std::size_t>(four, 64);
}

// Cuts the footprints first, runs the remaining openings on that result in a child execution, then
// corrects for the residual pieces and audits against the untouched host. The caller must have
// checked that cut.rest is set, as it is dereferenced here.
std::optional<Mesh> try_staged_bool2d(Execution& execution, const Mesh& host, const Bool2dCut& cut,
                                      std::uint32_t host_id) {
  auto first = try_bool2d_cut(host, cut, true);
  if (!first) return std::nullopt;
  if (!first->second.empty() && !switches::prism_enabled()) return std::nullopt;
  Execution child(execution.quality());
  Mesh laddered = child.apply_void_context(std::move(first->first), *cut.rest, host_id);
  auto corrected = prism_cut::planar_correction::correct_planar_overlap(laddered, first->second);
  if (!corrected) return std::nullopt;
  if (!audit_accepts(mesh_check::closure::undirected_defect_count(host),
                     mesh_check::closure::undirected_defect_count(*corrected)))
    return std::nullopt;
  // The child is accepted only after the audit, so each earlier return drops it together with
  // whatever it recorded.
  execution.accept(std::move(child));
  return corrected;
}

}  // namespace

bool staged_audit_accepts(std::size_t host_defects, std::size_t result_defects) {
  return audit_accepts(host_defects, result_defects);
}

std::optional<StrategyCut> try_cut(Execution& execution, const Mesh& host, const VoidContext& context,
                                   std::uint32_t host_id) {
  if (!context.bool2d) return std::nullopt;
  const Bool2dCut& cut = *context.bool2d;
  std::optional<Mesh> mesh;
  if (cut.rest) {
    // Telemetry raised during the staged attempt is held back and committed only when the cut
    // stands. The plain path needs no capture, since its one event in this code is recorded on
    // success.
    auto [staged, events] = telemetry_transaction::capture([&] { return try_staged_bool2d(execution, host, cut, host_id); });
    if (!staged) return std::nullopt;
    std::move(events).commit();
    mesh = std::move(staged);
  } else {
    auto plain = try_bool2d_cut(host, cut, false);
    if (!plain) return std::nullopt;
    mesh = std::move(plain->first);
  }
  // Covers cut.openings only; the remaining openings of a staged cut were handled through the
  // child execution.
  execution.record_outcomes(host_id, cut.openings, OpeningOutcomeKind::Cut, "bool2d");
  return StrategyCut{std::move(*mesh), std::nullopt};
}

}  // namespace korvo::geometry::router::voids::strategy::bool2d
