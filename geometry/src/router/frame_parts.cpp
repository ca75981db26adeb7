// Frame parts of a product and of a mapped source, and their placement.
#include "korvo/geometry/router/frame_parts.hpp"

#include <cmath>

#include <fmt/format.h>

#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/router.hpp"
#include "router/state.hpp"

namespace korvo::geometry::router {

namespace {

using Stop = core::ProgramStop;

// One unit of work for each candidate examined while accounting is active.
std::expected<void, Stop> charge_candidate() {
  // With no active context this charges nothing and succeeds, so the scans that call it run
  // through to their end.
  if (!resource::is_active()) return {};
  resource::ResourceRequest request;
  request.work = 1;
  auto reservation = resource::charge(request);
  if (!reservation) return std::unexpected(reservation.error());
  return {};
}

// Merges `mesh` into `target`: accounted while a context is active (a refusal leaves the target
// unchanged); the charged storage stays charged.
std::expected<void, Stop> merge_into(Mesh& target, const Mesh& mesh) {
  if (!resource::is_active()) {
    target.merge(mesh);
    return {};
  }
  auto reservation = resource::mesh::merge_mesh(target, mesh);
  if (!reservation) return std::unexpected(reservation.error());
  reservation->keep_charged();
  return {};
}

// Charges room for one more element header and keeps the charge. Callers run it just before
// push_back, so a refusal returns while the list still holds its old elements. With no active
// context it does nothing and push_back grows the vector by itself.
template <class T>
std::expected<void, Stop> reserve_one(std::vector<T>& list) {
  if (!resource::is_active()) return {};
  auto reservation = resource::storage::reserve_headers(list, 1);
  if (!reservation) return std::unexpected(reservation.error());
  reservation->keep_charged();
  return {};
}

// A number wins over NaN: min_keep(NaN, 2) is 2 and min_keep(1, NaN) is 1. The bare comparison
// would return NaN in the second case, because 1 < NaN is false and b would be chosen. Two NaN
// values still give NaN.
float min_keep(float a, float b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}
// The same NaN rule as min_keep, for the upper side of a box.
float max_keep(float a, float b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

// Entries 0 to 2 are the minima and 3 to 5 the maxima. For example {0,0,0,1,1,1} and
// {-2,0,0,0,3,1} give {-2,0,0,1,3,1}.
Bounds6 widen(const Bounds6& a, const Bounds6& b) noexcept {
  return {min_keep(a[0], b[0]), min_keep(a[1], b[1]), min_keep(a[2], b[2]),
          max_keep(a[3], b[3]), max_keep(a[4], b[4]), max_keep(a[5], b[5])};
}

// The first part whose origin matches, with a candidate charge per part examined.
std::expected<std::optional<std::size_t>, Stop> matching_part(const std::vector<SourcePart>& parts,
                                                              const Vec3d& origin) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (auto charged = charge_candidate(); !charged) return std::unexpected(charged.error());
    if (frame_parts::frames_match(parts[i].mesh.origin, origin)) return i;
  }
  return std::optional<std::size_t>{};
}

// Starts a part by merging into an empty mesh instead of copying, so its storage passes through
// the same accounting as later merges. Empty bounds mean that the box is unknown.
std::expected<SourcePart, Stop> new_part(const Mesh& mesh, std::optional<Bounds6> bounds) {
  SourcePart part;
  if (auto merged = merge_into(part.mesh, mesh); !merged) return std::unexpected(merged.error());
  part.bounds = bounds;
  return part;
}

// The spread is the largest difference along any one axis over all pairs, not a straight distance:
// origins (0,0,0) and (3000,4000,0) give "4000.000". NaN differences are skipped. The pairwise
// loop is quadratic, but it runs only when an error message is built.
std::string spread_text(const std::vector<Mesh>& meshes) {
  double spread = 0.0;
  for (std::size_t i = 0; i < meshes.size(); ++i) {
    for (std::size_t j = i + 1; j < meshes.size(); ++j) {
      for (std::size_t a = 0; a < 3; ++a) {
        const double d = std::fabs(meshes[i].origin[a] - meshes[j].origin[a]);
        if (!std::isnan(d) && d > spread) spread = d;
      }
    }
  }
  return fmt::format("{:.3f}", spread);
}

}  // namespace

// Adds a mesh to the first part in its frame, or opens a new part. Unlike SourceParts::merge, the
// box is required and a mesh without positions is not skipped, so it can still widen a box or open
// a part.
std::expected<void, Stop> FrameParts::merge(const Mesh& mesh, const Bounds6& bounds) {
  auto found = matching_part(parts, mesh.origin);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    SourcePart& part = parts[**found];
    // The merge comes before the widening, so a refused merge leaves the part's box as it was.
    if (auto merged = merge_into(part.mesh, mesh); !merged) return merged;
    part.bounds = part.bounds ? widen(*part.bounds, bounds) : bounds;
    return {};
  }
  auto part = new_part(mesh, bounds);
  if (!part) return std::unexpected(part.error());
  if (auto room = reserve_one(parts); !room) return room;
  parts.push_back(std::move(*part));
  return {};
}

// Here the box is optional, and a part keeps one only while each mesh merged into it brought one.
// Meshes without positions are dropped at once and do not affect the box.
std::expected<void, Stop> SourceParts::merge(const Mesh& mesh) {
  if (mesh.positions.empty()) return {};
  auto found = matching_part(parts, mesh.origin);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    SourcePart& part = parts[**found];
    if (auto merged = merge_into(part.mesh, mesh); !merged) return merged;
    if (part.bounds && mesh.local_bounds) {
      part.bounds = widen(*part.bounds, *mesh.local_bounds);
    } else {
      // One unknown box makes the union unknown, since keeping the old box could understate the
      // part. The loss is lasting: later merges find part.bounds empty and come back to this
      // branch.
      part.bounds.reset();
    }
    return {};
  }
  auto part = new_part(mesh, mesh.local_bounds);
  if (!part) return std::unexpected(part.error());
  if (auto room = reserve_one(parts); !room) return room;
  parts.push_back(std::move(*part));
  return {};
}

// Moves the meshes out, which is why it can only be called on an expiring object. On success the
// list has at least one mesh: with no parts it holds a single empty one.
std::expected<std::vector<Mesh>, Stop> SourceParts::into_parts() && {
  std::vector<Mesh> out;
  if (resource::is_active()) {
    if (auto stop = resource::check_current()) return std::unexpected(*stop);
    auto reservation = resource::storage::reserve_headers(out, parts.empty() ? 1 : parts.size());
    if (!reservation) return std::unexpected(reservation.error());
    reservation->keep_charged();
  }
  if (parts.empty()) {
    out.emplace_back();
    return out;
  }
  out.reserve(parts.size());
  for (SourcePart& part : parts) {
    // The box tracked beside the mesh replaces whatever the merges left in it, including when the
    // tracked box is empty.
    part.mesh.local_bounds = part.bounds;
    out.push_back(std::move(part.mesh));
  }
  return out;
}

namespace frame_parts {

// Each axis must differ by less than 1000: 999.9 matches and 1000 does not. The negated test also
// rejects NaN, so a NaN origin does not match even itself. Matching is not transitive: 0 and 1800
// each match 900 but not each other, so the result of a scan depends on the order of the parts.
bool frames_match(const Vec3d& a, const Vec3d& b) noexcept {
  for (std::size_t i = 0; i < 3; ++i) {
    if (!(std::fabs(a[i] - b[i]) < 1000.0)) return false;
  }
  return true;
}

std::expected<std::optional<std::size_t>, Stop> matching_frame(std::span<const Mesh> meshes, const Vec3d& origin) {
  for (std::size_t i = 0; i < meshes.size(); ++i) {
    if (auto charged = charge_candidate(); !charged) return std::unexpected(charged.error());
    if (frames_match(meshes[i].origin, origin)) return i;
  }
  return std::optional<std::size_t>{};
}

// Reduces the outcome to a flag: false means the merge was refused, and the reason for the stop is
// dropped.
bool merge_admitted(Mesh& target, const Mesh& mesh) { return merge_into(target, mesh).has_value(); }

// No meshes give an empty mesh and one mesh is moved out. Two or more are an error without
// comparing their origins again, so the list must already be grouped by frame.
Result<Mesh> single_frame(std::uint32_t element_id, std::vector<Mesh> meshes) {
  if (meshes.empty()) return Mesh{};
  if (meshes.size() == 1) return std::move(meshes.front());
  const std::string spread = spread_text(meshes);
  return std::unexpected(Error::geometry(fmt::format(
      "Element #{}: body items lie in {} frames up to {} m apart; one f32 Mesh cannot keep all of them to 1e-5 m "
      "(#6349). Use the *_parts router API.",
      element_id, meshes.size(), spread)));
}

// Follows the same rule as single_frame, with the source's name and id in the message.
Result<Mesh> single_frame_source(std::string_view name, std::uint32_t id, std::vector<Mesh> meshes) {
  if (meshes.empty()) return Mesh{};
  if (meshes.size() == 1) return std::move(meshes.front());
  const std::string spread = spread_text(meshes);
  return std::unexpected(Error::geometry(fmt::format(
      "{} #{}: mapped source items lie in {} frames up to {} m apart; one f32 Mesh cannot keep all of them to "
      "1e-5 m (#6446). Use the *_parts router API.",
      name, id, meshes.size(), spread)));
}

}  // namespace frame_parts

}  // namespace korvo::geometry::router

namespace korvo::geometry {

// The result keeps a fixed order: `first`, then the parts, then `last` if it found no matching
// frame. `first` goes in as it comes, with no thin-triangle removal or placement here, while the
// others get both.
std::expected<std::vector<Mesh>, core::ProgramStop> GeometryRouter::place_frame_parts(const PlacementStep& placement,
                                                                                     std::uint8_t selector, Mesh first,
                                                                                     router::FrameParts parts,
                                                                                     router::SourcePart last) {
  // Only the low two bits of the selector count, so 6 reads as 2 and gives mode 2. The indexed
  // colour flag overrides the table with mode 0.
  static constexpr std::uint8_t kModes[4] = {1, 0, 2, 0};
  const std::uint8_t mode = state_->indexed_colour_flag ? 0 : kModes[selector & 3];
  std::vector<Mesh> out;
  if (resource::is_active()) {
    if (auto stop = resource::check_current()) return std::unexpected(*stop);
    auto room = router::reserve_one(out);
    if (!room) return std::unexpected(room.error());
  }
  out.push_back(std::move(first));
  for (router::SourcePart& part : parts.parts) {
    Mesh mesh = std::move(part.mesh);
    mesh.local_bounds = part.bounds;
    // Thin triangles are dropped before placement, so the height test sees the coordinates the
    // part had before place_mesh.
    mesh.drop_thin_triangles_inner(mode, Mesh::kThinHeight);
    place_mesh(mesh, placement);
    if (auto room = router::reserve_one(out); !room) return std::unexpected(room.error());
    out.push_back(std::move(mesh));
  }
  if (!last.mesh.positions.empty()) {
    Mesh mesh = std::move(last.mesh);
    mesh.drop_thin_triangles_inner(mode, Mesh::kThinHeight);
    place_mesh(mesh, placement);
    // The frame is looked up after placement, using the origin that place_mesh left, and among all
    // the meshes already in `out`, `first` included.
    std::optional<std::size_t> match;
    if (resource::is_active()) {
      auto found = router::frame_parts::matching_frame(out, mesh.origin);
      if (!found) return std::unexpected(found.error());
      match = *found;
    } else {
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (router::frame_parts::frames_match(out[i].origin, mesh.origin)) {
          match = i;
          break;
        }
      }
    }
    if (!match) {
      mesh.local_bounds = last.bounds;
      if (auto room = router::reserve_one(out); !room) return std::unexpected(room.error());
      out.push_back(std::move(mesh));
    } else {
      Mesh& target = out[*match];
      if (auto merged = router::merge_into(target, mesh); !merged) return std::unexpected(merged.error());
      if (last.bounds) target.local_bounds = target.local_bounds ? router::widen(*target.local_bounds, *last.bounds)
                                                                 : *last.bounds;
    }
  }
  return out;
}

// Applies the mapping, if there is one, to each mesh, then marks a lone mesh as an instance of its
// source.
void GeometryRouter::place_mapped_parts(std::uint32_t source_id, std::vector<Mesh>& meshes,
                                        const std::optional<Matrix4>& mapping) {
  if (mapping) {
    for (Mesh& mesh : meshes) router::transform_mesh_local(mesh, *mapping);
  }
  // With several meshes no single one stands for the whole source, so none is marked.
  if (meshes.size() != 1) return;
  InstanceSource block;
  block.representation_hash = source_id;
  if (mapping) {
    RowMajorMatrix4 r{};
    // The copy writes row by row, so the x translation at (0, 3) lands in r[3].
    for (std::size_t row = 0; row < 4; ++row)
      for (std::size_t col = 0; col < 4; ++col) r[4 * row + col] = (*mapping)(row, col);
    block.first_factor = r;
  }
  block.instanceable = true;
  meshes.front().instance_source = block;
}

}  // namespace korvo::geometry
