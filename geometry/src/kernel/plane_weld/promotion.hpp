// The plane weld: cutter corners lying within a small, scale-relative band of a host face plane
// (but not on it) move exactly onto that plane, so the arrangement sees an exact coplanar contact
// instead of a sliver gap or overlap. Moves keep axis-aligned cutter faces axis-aligned, keep exact
// contacts that already exist, and are refused where they would change how the cutter touches the
// host. Only corner positions change; the count of triangles and their order stay.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "kernel/broadphase/bvh.hpp"
#include "kernel/plane_weld/selection.hpp"
#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::plane_weld::promotion {

// A host prepared once for many cutters: its corners, faces and hierarchies.
struct PreparedHost {
  explicit PreparedHost(std::span<const Triangle3> soup);
  std::span<const Triangle3> host;
  VertexSet vertices;
  selection::FaceIndex index;
  broadphase::Bvh tree;
  Extents extents;  // those the face bands are sized for
};

// Before a difference: with the guard that keeps a corner on the host surface it touches. Answers
// the number of corners whose position changed (0 when the incidence budget tripped on the way).
std::size_t promote_subtract_cutter_onto_host_faces(Soup& cutter, std::span<const Triangle3> host);
// Before a union: without that guard.
std::size_t promote_cutter_verts_onto_host_faces(Soup& cutter, std::span<const Triangle3> host);
// The same onto a prepared host.
std::size_t promote_subtract_cutter_onto_host_faces(Soup& cutter, PreparedHost& host);
std::size_t promote_cutter_verts_onto_host_faces(Soup& cutter, PreparedHost& host);
// The general routine, with the extents given (the mutual passes use those of all operands).
std::size_t promote(Soup& cutter, std::span<const Triangle3> host, const Extents& extents, bool subtract);
std::size_t promote(Soup& cutter, PreparedHost& host, const Extents& extents, bool subtract);
// Every operand against the others near it, up to four passes until one moves nothing.
void promote_operands_mutually(std::vector<Soup>& operands);

}  // namespace korvo::geometry::kernel::plane_weld::promotion
