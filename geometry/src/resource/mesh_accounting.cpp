// Accounted copies and merges of meshes.
#include <algorithm>

#include "korvo/geometry/resource.hpp"

namespace korvo::geometry::resource::mesh {
namespace {

constexpr std::uint64_t kVertexFloatLimit = 3ULL << 32;  // more vertices than 32-bit indices address
constexpr std::uint64_t kArrayLimit = 1ULL << 61;

// Both helpers return false on overflow, and out then holds a wrapped value that must not be used.
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Reserving first gives assign one allocation to fill, for the element count that clone_mesh has
// charged.
template <class T>
std::vector<T> exact_copy(const std::vector<T>& v) {
  std::vector<T> out;
  out.reserve(v.size());
  out.assign(v.begin(), v.end());
  return out;
}

}  // namespace

// Charges for the whole copy before allocating any of it. The reservation is returned with the
// mesh and should be held as long as the copy lives, because releasing it gives the live bytes
// back. For 9 position floats, 9 normal floats and 3 indices this is 21 words: 84 bytes and 21
// units of work.
std::expected<std::pair<Mesh, Reservation>, ProgramStop> clone_mesh(const Mesh& mesh) {
  if (mesh.positions.size() >= kVertexFloatLimit) return std::unexpected(overflow_stop());
  std::uint64_t words = 0;
  std::uint64_t bytes = 0;
  if (!add(mesh.positions.size(), mesh.normals.size(), words) || !add(words, mesh.indices.size(), words) ||
      !mul(words, 4, bytes)) {
    return std::unexpected(overflow_stop());
  }
  if (mesh.plane_tags) {
    std::uint64_t tag_bytes = 0;
    // Each plane tag is counted as 32 bytes, so one tag raises the 84 bytes above to 116 and the
    // work to 29.
    if (!mul(mesh.plane_tags->size(), 32, tag_bytes) || !add(bytes, tag_bytes, bytes)) {
      return std::unexpected(overflow_stop());
    }
  }
  auto reservation = charge({.work = bytes / 4, .copy_bytes = bytes, .output_bytes = bytes, .live_bytes = bytes});
  if (!reservation) return std::unexpected(reservation.error());
  try {
    Mesh copy;
    copy.positions = exact_copy(mesh.positions);
    copy.normals = exact_copy(mesh.normals);
    copy.indices = exact_copy(mesh.indices);
    if (mesh.plane_tags) copy.plane_tags = exact_copy(*mesh.plane_tags);
    copy.origin = mesh.origin;
    copy.instance_source = mesh.instance_source;
    copy.world_transform = mesh.world_transform;
    copy.local_bounds = mesh.local_bounds;
    copy.rtc_rebased = mesh.rtc_rebased;
    copy.placed = mesh.placed;
    return std::pair{std::move(copy), std::move(*reservation)};
  } catch (const std::bad_alloc&) {
    // Only the live bytes are returned; the work, copy and output amounts stay spent on the
    // account.
    reservation->release();
    return std::unexpected(allocation_stop());
  } catch (const std::length_error&) {
    reservation->release();
    return std::unexpected(allocation_stop());
  }
}

// Appends s to d in the order check sizes, charge, check indices, allocate, install. d is not
// modified until every step that can be refused has passed.
std::expected<Reservation, ProgramStop> merge_mesh(Mesh& d, const Mesh& s) {
  // An empty request costs nothing but still reports a stop that is already pending.
  if (s.positions.empty()) return charge({});
  const std::uint64_t d_pos = d.positions.size();
  const std::uint64_t s_pos = s.positions.size();
  const std::uint64_t pos = d_pos + s_pos;  // both below 2^34 after the first check
  const std::uint64_t nrm = static_cast<std::uint64_t>(d.normals.size()) + s.normals.size();
  const std::uint64_t idx = static_cast<std::uint64_t>(d.indices.size()) + s.indices.size();
  if (d_pos >= kVertexFloatLimit || s_pos >= kVertexFloatLimit || pos >= kVertexFloatLimit || nrm >= kArrayLimit ||
      idx >= kArrayLimit) {
    return std::unexpected(overflow_stop());
  }
  // Every product below is at most 4 * 2^61 and every sum of three of them stays below 2^64.
  const std::uint64_t output = 4 * (s_pos + s.normals.size() + s.indices.size());
  std::uint64_t live = 0;
  std::uint64_t copy = 0;
  // An array with enough capacity adds nothing. Otherwise the full new buffer counts as live and
  // the old contents as copied: capacity 12, length 9 and 9 more floats give 18 elements, so 72
  // live bytes and 36 copied.
  auto plan = [&](std::uint64_t capacity, std::uint64_t length, std::uint64_t combined) {
    if (capacity < combined) {
      live += 4 * combined;
      copy += 4 * length;
    }
  };
  plan(d.positions.capacity(), d_pos, pos);
  plan(d.normals.capacity(), d.normals.size(), nrm);
  plan(d.indices.capacity(), d.indices.size(), idx);
  std::uint64_t copy_total = 0;
  std::uint64_t work = 0;
  // Work is one unit per word written plus one per source index. With 36 copied and 84 output
  // bytes and 3 indices, that is 120 / 4 + 3 = 33.
  if (!add(copy, output, copy_total) || !add(copy_total / 4, s.indices.size(), work)) {
    return std::unexpected(overflow_stop());
  }
  auto reservation =
      charge({.work = work, .copy_bytes = copy_total, .output_bytes = output, .live_bytes = live});
  if (!reservation) return reservation;

  if (!s.indices.empty()) {
    const std::uint64_t largest = *std::max_element(s.indices.begin(), s.indices.end());
    // Appended vertices start at d_pos / 3, so the largest source index plus that base must fit in
    // 32 bits. With 9 floats in d, source index 2 becomes 5. The scan runs after the charge
    // because it is part of the work paid for.
    if (largest + d_pos / 3 > 0xFFFFFFFFULL) {
      reservation->release();
      return std::unexpected(overflow_stop());
    }
  }

  auto positions = replacement(d.positions, s_pos);
  auto normals = positions ? replacement(d.normals, s.normals.size()) : decltype(replacement(d.normals, 0)){};
  auto indices = (positions && normals) ? replacement(d.indices, s.indices.size())
                                        : decltype(replacement(d.indices, 0)){};
  // All three results are tested before any is installed, so a failed allocation leaves d with its
  // old arrays.
  if (!positions || !normals || !indices) {
    reservation->release();
    return std::unexpected(allocation_stop());
  }
  if (*positions) d.positions = std::move(**positions);
  if (*normals) d.normals = std::move(**normals);
  if (*indices) d.indices = std::move(**indices);
  d.merge(s);
  return reservation;
}

}  // namespace korvo::geometry::resource::mesh
