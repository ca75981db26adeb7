/*
 * Runs a cut mesh through a fixed chain of finishing steps, each taking what the one before left.
 * The host filter is the last step to change the mesh, so the triangle count recorded after it is
 * that of the returned mesh. prefer_refined and clip_tolerance hold the numeric rules apart from
 * the mesh work.
 */
#include "router/voids/post.hpp"

#include <algorithm>
#include <cmath>

#include "korvo/geometry/facet_weld.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "router/voids/malformed_opening_repair.hpp"
#include "router/voids/sweep.hpp"

namespace korvo::geometry::router::voids::post {

bool prefer_refined(std::size_t s1, double w1, std::size_t s0, double w0, std::size_t defects1,
                    std::size_t defects0) {
  const bool fewer = s1 < s0 || (s1 == s0 && w1 < w0);
  // With w0 = 10, a refinement with fewer slivers but w1 = 16 is refused, since 16 exceeds 15; w1
  // = 14 passes if it adds no defects.
  return fewer && w1 <= 1.5 * w0 && defects1 <= defects0;
}

float clip_tolerance(double diagonal) {
  // A diagonal of 7 gives 0.007, while 2 is raised to 0.005 and 50 lowered to 0.01.
  return static_cast<float>(std::min(0.01, std::max(0.005, 0.001 * diagonal)));
}

Mesh finish(Mesh mesh, const FinishInputs& in) {
  // Kept aside because mesh may be replaced below by a refined or rebuilt one, which is then given
  // this origin again.
  const Vec3d origin = mesh.origin;
  auto [r1, r0] = facet_weld::refine_high_aspect_slivers_and_plain(mesh, std::nullopt);
  if (r1) {
    Mesh zero = r0 ? std::move(*r0) : mesh;
    const auto [s1, w1] = mesh_check::triangle_shape(*r1);
    const auto [s0, w0] = mesh_check::triangle_shape(zero);
    // The closure defects are counted only when the shapes already favour the refinement.
    const bool shapes = (s1 < s0 || (s1 == s0 && w1 < w0)) && w1 <= 1.5 * w0;
    const bool refined = shapes && prefer_refined(s1, w1, s0, w0, mesh_check::closure::undirected_defect_count(*r1),
                                                  mesh_check::closure::undirected_defect_count(zero));
    mesh = refined ? std::move(*r1) : std::move(zero);
    mesh.origin = origin;
  }
  std::vector<malformed_opening_repair::OpeningBox> boxes;
  for (const CutterKind& c : in.context->cutters)
    if (const auto* m = std::get_if<MeshCutter>(&c.value))
      if (auto box = malformed_opening_repair::opening_obb_if_malformed(m->mesh)) boxes.push_back(*box);
  if (!boxes.empty()) malformed_opening_repair::recut_malformed_openings(mesh, boxes);
  Vec3f lo{}, hi{};
  double diagonal2 = 0.0;
  for (std::size_t a = 0; a < 3; ++a) {
    lo[a] = static_cast<float>(in.work_lo[a]);
    hi[a] = static_cast<float>(in.work_hi[a]);
    const double d = static_cast<double>(hi[a]) - static_cast<double>(lo[a]);
    diagonal2 += d * d;
  }
  mesh.clip_triangles_to_aabb(lo, hi, clip_tolerance(std::sqrt(diagonal2)));
  // host_before is read only here, so it may stay null while host_changed is false.
  if (in.host_changed) mesh = sweep::drop_faces_outside_host(std::move(mesh), *in.host_before);
  in.execution->record_host_cut_effect(in.host_id, in.triangles_before, mesh.indices.size() / 3,
                                       in.context->axis_box_count(), in.bounds);
  return mesh;
}

}  // namespace korvo::geometry::router::voids::post
