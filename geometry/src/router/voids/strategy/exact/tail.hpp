// The exact tail: the cutters no cheaper rung took, subtracted from the host one by one with the
// clipping processor's exact booleans. Box cutters become closed box meshes first; every cutter is
// extended through the host before it is subtracted. A cutter that engulfs the host removes it; a
// subtraction refused for its budget, or left unchanged, falls back to clipping the host surface
// inside the cutter's box. Each opening ends with an outcome.
#pragma once

#include <optional>
#include <vector>

#include "korvo/geometry/csg/clipping.hpp"
#include "program/openings/execution.hpp"

namespace korvo::geometry::router::voids::strategy::exact {

// The axis of the box's largest overshoot through the host (beyond 1e-6), else its thinnest axis.
[[nodiscard]] Vec3d infer_box_penetration_dir(const Vec3d& box_lo, const Vec3d& box_hi, const Vec3d& host_lo,
                                              const Vec3d& host_hi);
// The stated direction when longer than 1e-12, else the thinnest axis of the mesh's bounds.
[[nodiscard]] Vec3d cutter_direction(const Mesh& cutter, const std::optional<Vec3d>& stated);
// The cutter extended through the host along its direction.
[[nodiscard]] Mesh sequential_cutter(const Mesh& cutter, const std::optional<Vec3d>& stated, const Mesh& host);

// The extended cutter welded, when closed (every edge used as often each way).
[[nodiscard]] std::optional<Mesh> batch_cutter(const Mesh& cutter, const std::optional<Vec3d>& stated, const Mesh& host);

// A planned batch member: its index in the tail's cutter list and its batch cutter mesh.
struct BatchEntry {
  std::size_t index = 0;
  Mesh mesh;
};
// Every member's batch mesh gives, on the 2^-16 grid, the triangles of a fresh sequential cutter.
[[nodiscard]] bool batch_cutters_match_sequential(const Mesh& host, const std::vector<CutterKind>& cutters,
                                                  const std::vector<BatchEntry>& entries);
// First-fit grouping of the boxes, in order: each joins the earliest group with no member it
// overlaps (touching counts), else opens a new group.
[[nodiscard]] std::vector<std::vector<std::size_t>> first_fit_groups(const std::vector<std::pair<Vec3d, Vec3d>>& boxes);

// The tail's cutters: every axis box as a box mesh cutter (extended along its depth, or given the
// inferred one), then the framed boxes and the mesh cutters that are not malformed, in order.
[[nodiscard]] std::vector<CutterKind> prepare_cutters(const std::vector<CutterKind>& merged, const Vec3d& host_lo,
                                                      const Vec3d& host_hi);

struct TailResult {
  Mesh host;
  bool host_changed = false;
};

// Never declines: the host cut as far as possible. Outcomes go to the execution.
[[nodiscard]] TailResult run(program::openings::Execution& execution, Mesh host, const std::vector<CutterKind>& cutters,
                             csg::ClippingProcessor& processor, std::uint32_t host_id);

}  // namespace korvo::geometry::router::voids::strategy::exact
