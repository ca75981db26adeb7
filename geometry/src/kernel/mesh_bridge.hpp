// The exact kernel's front door: meshes become triangle soups on the 2^-16 grid, oriented outward;
// cutters are welded onto the host's faces; the exact drivers run; results become flat-shaded
// meshes again. A tripped work budget gives an empty or refused answer, never an error.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "korvo/geometry/mesh.hpp"
#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::mesh_bridge {

// A coordinate snapped to the nearest multiple of 2^-16, halves away from zero.
[[nodiscard]] double snap(double v) noexcept;
// One triangle per complete index triple, in order; a triple with an index past the positions or a
// non-finite coordinate is skipped. Positions are taken as stored (the origin is not added).
[[nodiscard]] Soup mesh_to_tris(const Mesh& mesh);
// The soup with every triangle's last two corners swapped when its signed volume is negative.
[[nodiscard]] Soup orient_outward(Soup soup);
// A flat-shaded mesh, three fresh vertices per triangle; with `keep_planes` one plane tag per
// triangle (a degenerate triangle gets the normal (0, 0, 1) through its first corner).
[[nodiscard]] Mesh tris_to_mesh_impl(std::span<const Triangle3> soup, bool keep_planes);

// Starts an exact operation: the operation's incidence work and exact evaluations start from zero.
void start_operation() noexcept;

struct SubtractChange {
  Mesh mesh;
  bool changed = false;   // a host piece was dropped or a cutter piece added
  bool complete = false;  // the arrangement conformed and no budget tripped
};
// Host minus one cutter, the cutter welded onto the host's faces first (the subtract form of the
// weld when `subtract_promotion`). The caller starts the operation.
[[nodiscard]] SubtractChange subtract_with_change(const Mesh& host, const Mesh& cutter, bool subtract_promotion);

enum class ManyResult : std::uint8_t { Difference, Unchanged, Refused };
struct SubtractManyOutcome {
  ManyResult result = ManyResult::Refused;
  Mesh difference;                  // with Difference
  bool exact = false;               // every batch came from the exact difference
  std::optional<Mesh> unchanged_mesh;
  // What happened on the way, for reports.
  std::size_t moved_corners = 0;  // corners the weld moved
  std::size_t components = 0;     // after the abutting merge
  std::size_t batches = 0;        // conflict-free batches subtracted in turn
};
// Host minus many cutters: weld, merge abutting cutters, then the exact difference batch by batch
// (cutters that overlap go in different batches), falling back per batch to the lenient difference
// checked by a volume audit. The caller starts the operation.
[[nodiscard]] SubtractManyOutcome subtract_many_with_conformity(const Mesh& host, std::span<const Mesh> cutters,
                                                                bool subtract_promotion, bool keep_unchanged);

struct UnionConformity {
  Mesh mesh;
  bool complete = false;
};
[[nodiscard]] UnionConformity union_with_conformity(const Mesh& a, const Mesh& b);

struct IntersectionTris {
  Soup soup;
  bool complete = false;  // a partial intersection must be refused by the caller
};
[[nodiscard]] IntersectionTris intersection_tris(const Mesh& a, const Mesh& b);

}  // namespace korvo::geometry::kernel::mesh_bridge
