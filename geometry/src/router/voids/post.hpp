// The finish of the direct stage of the last rung: slivers refined when that does not make the mesh
// worse, malformed openings re-cut as boxes, stray triangles clipped to the working box, faces
// outside the host dropped, and the host-cut effect recorded.
#pragma once

#include <array>
#include <cstdint>

#include "program/openings/execution.hpp"

namespace korvo::geometry::router::voids::post {

struct FinishInputs {
  program::openings::Execution* execution = nullptr;
  const program::openings::VoidContext* context = nullptr;
  const Mesh* host_before = nullptr;  // the host as the stage received it
  std::uint64_t triangles_before = 0;
  program::openings::HostBounds bounds{};
  Vec3d work_lo{0.0, 0.0, 0.0}, work_hi{0.0, 0.0, 0.0};  // stored coordinates
  std::uint32_t host_id = 0;
  bool host_changed = false;
};

[[nodiscard]] Mesh finish(Mesh mesh, const FinishInputs& in);

// The sliver refinement's choice between the refined mesh (1) and the merely rebuilt one (0):
// fewer slivers (or as many with a strictly better worst ratio), a worst ratio at most 1.5 times
// the other's, and no more closure defects.
[[nodiscard]] bool prefer_refined(std::size_t s1, double w1, std::size_t s0, double w0, std::size_t defects1,
                                  std::size_t defects0);

// The clip tolerance for a working box of the given diagonal: 0.001 x diagonal within [0.005, 0.01].
[[nodiscard]] float clip_tolerance(double diagonal);

}  // namespace korvo::geometry::router::voids::post
