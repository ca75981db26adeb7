// The mesh record's basic operations: creation, vertex appending, merging with rebasing, bounds,
// index validation, subdivision and box clipping; and the sub-mesh collection.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry {

// Reserves storage only, so the mesh still has no vertices. The second count is indices, three per
// triangle, not triangles.
Mesh Mesh::with_capacity(std::size_t vertex_count, std::size_t index_count) {
  Mesh m;
  m.positions.reserve(3 * vertex_count);
  m.normals.reserve(3 * vertex_count);
  m.indices.reserve(index_count);
  return m;
}

// Coordinates are narrowed to float as given, without subtracting the origin. Both arrays grow by
// three, which keeps a normal at the same offset as its position.
void Mesh::add_vertex(const Vec3d& position, const Vec3d& normal) {
  for (double v : position) positions.push_back(static_cast<float>(v));
  for (double v : normal) normals.push_back(static_cast<float>(v));
}

namespace {
// Room for `needed` elements, growing geometrically: merging many small meshes one after another
// into one stays linear in the total size (an exact reserve would reallocate on every merge).
template <class T>
void reserve_growing(std::vector<T>& v, std::size_t needed) {
  // With capacity 100 and 101 needed this reserves 200, so the next small merges fit without
  // moving the data.
  if (v.capacity() < needed) v.reserve(std::max(needed, 2 * v.capacity()));
}
}  // namespace

// Appends the other mesh's vertices and triangles, re-expressing its positions relative to this
// mesh's origin. A mesh without positions changes nothing here, not even the flags.
void Mesh::merge(const Mesh& other) {
  if (other.positions.empty()) return;
  // Must come before the offset is computed: after adopting a finite origin the offset is zero,
  // and the first merge copies positions bit for bit.
  if (positions.empty()) origin = other.origin;
  // A stray trailing value would shift every appended vertex by one slot.
  positions.resize(3 * vertex_count());
  // Taken before anything is appended, since it is the shift for the incoming indices: with 4
  // vertices here, incoming index 2 becomes 6.
  const auto base = static_cast<std::uint32_t>(vertex_count());
  placed = false;

  // With origin 10 here and 12 there the offset is 2, so a stored 1 becomes 3 and both mean 13.
  // The sum is done in double and rounded to float once.
  const Vec3d d{other.origin[0] - origin[0], other.origin[1] - origin[1], other.origin[2] - origin[2]};
  const std::size_t whole = 3 * other.vertex_count();
  reserve_growing(positions, positions.size() + whole);
  // Exactly zero on every axis (a NaN is not zero): the block is copied as it is.
  if (d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0) {
    positions.insert(positions.end(), other.positions.begin(), other.positions.begin() + static_cast<std::ptrdiff_t>(whole));
  } else {
    for (std::size_t i = 0; i < whole; i += 3) {
      for (std::size_t k = 0; k < 3; ++k) {
        positions.push_back(static_cast<float>(static_cast<double>(other.positions[i + k]) + d[k]));
      }
    }
  }
  // Normals are directions, so the change of origin leaves them as they are.
  normals.insert(normals.end(), other.normals.begin(), other.normals.end());
  reserve_growing(indices, indices.size() + other.indices.size());
  for (std::uint32_t i : other.indices) indices.push_back(i + base);  // wraps like u32 arithmetic
  if (other.rtc_rebased) rtc_rebased = true;
}

// Box of the stored positions, without the origin added. fmin and fmax skip NaN coordinates; an
// axis with nothing but NaN keeps its starting values, so its low end lies above its high end.
std::pair<Vec3f, Vec3f> Mesh::bounds() const {
  if (positions.empty()) return {Vec3f{0, 0, 0}, Vec3f{0, 0, 0}};
  constexpr float kMax = std::numeric_limits<float>::max();
  Vec3f lo{kMax, kMax, kMax};
  Vec3f hi{-kMax, -kMax, -kMax};
  const std::size_t whole = 3 * vertex_count();
  for (std::size_t i = 0; i < whole; i += 3) {
    for (std::size_t k = 0; k < 3; ++k) {
      lo[k] = std::fmin(lo[k], positions[i + k]);
      hi[k] = std::fmax(hi[k], positions[i + k]);
    }
  }
  return {lo, hi};
}

// Drops triangles that name a missing vertex, along with a trailing partial triangle, and keeps
// the order of the rest. Compaction works in place because the write position never passes the
// read position.
void Mesh::validate_indices() {
  const std::size_t before = indices.size();
  if (positions.size() <= 2) {
    indices.clear();
  } else {
    const std::size_t vc = vertex_count();
    std::size_t out = 0;
    const std::size_t whole = 3 * triangle_count();
    for (std::size_t t = 0; t < whole; t += 3) {
      if (indices[t] < vc && indices[t + 1] < vc && indices[t + 2] < vc) {
        indices[out] = indices[t];
        indices[out + 1] = indices[t + 1];
        indices[out + 2] = indices[t + 2];
        out += 3;
      }
    }
    indices.resize(out);
  }
  // Compared with the size before the drop: capacity that was already spare triggers the shrink,
  // while slots freed by dropped triangles alone do not.
  if (indices.capacity() > before) indices.shrink_to_fit();
}

// Each level splits every valid triangle into four through its edge midpoints, so 10 triangles
// become 160 after two levels. Level 0 returns a plain copy.
Mesh Mesh::subdivided(std::uint32_t levels) const {
  Mesh current = *this;
  for (std::uint32_t level = 0; level < levels; ++level) {
    const std::size_t vc = current.vertex_count();
    const bool use_normals = current.normals.size() == current.positions.size();

    std::vector<float> pos(current.positions.begin(), current.positions.begin() + static_cast<std::ptrdiff_t>(3 * vc));
    std::vector<float> nrm;
    if (use_normals) nrm.assign(current.normals.begin(), current.normals.begin() + static_cast<std::ptrdiff_t>(3 * vc));
    std::vector<std::uint32_t> idx;
    idx.reserve(4 * current.indices.size());
    std::unordered_map<std::uint64_t, std::uint32_t> edge_mid;

    auto midpoint = [&](std::uint32_t p, std::uint32_t q) -> std::uint32_t {
      // The smaller index goes in the high half, so edges 3-7 and 7-3 share one key. Neighbouring
      // triangles then get the same midpoint vertex and no crack opens between them.
      const std::uint64_t key = (std::uint64_t{std::min(p, q)} << 32) | std::max(p, q);
      if (auto it = edge_mid.find(key); it != edge_mid.end()) return it->second;
      const auto v = static_cast<std::uint32_t>(pos.size() / 3);
      for (std::size_t k = 0; k < 3; ++k) pos.push_back((pos[3 * std::size_t{p} + k] + pos[3 * std::size_t{q} + k]) * 0.5F);
      if (use_normals) {
        float n[3];
        for (std::size_t k = 0; k < 3; ++k) n[k] = (nrm[3 * std::size_t{p} + k] + nrm[3 * std::size_t{q} + k]) * 0.5F;
        const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // Opposite normals average to nearly zero and have no direction to normalise, so the
        // midpoint takes the normal of p, the corner passed first when the edge was first met.
        if (len > 1e-6F) {
          for (float& c : n) c /= len;
        } else {
          for (std::size_t k = 0; k < 3; ++k) n[k] = nrm[3 * std::size_t{p} + k];
        }
        nrm.insert(nrm.end(), n, n + 3);
      }
      edge_mid.emplace(key, v);
      return v;
    };

    const std::size_t whole = 3 * current.triangle_count();
    for (std::size_t t = 0; t < whole; t += 3) {
      const std::uint32_t a = current.indices[t], b = current.indices[t + 1], c = current.indices[t + 2];
      // The midpoint lambda reads positions without a range check, so bad triangles have to be
      // skipped before it runs.
      if (a >= vc || b >= vc || c >= vc) continue;
      const std::uint32_t ab = midpoint(a, b);
      const std::uint32_t bc = midpoint(b, c);
      const std::uint32_t ca = midpoint(c, a);
      // Three corner triangles and the middle one, all listed in the same turning direction as a,
      // b, c, so the facing is preserved.
      const std::uint32_t tris[12] = {a, ab, ca, ab, b, bc, ca, bc, c, ab, bc, ca};
      idx.insert(idx.end(), tris, tris + 12);
    }

    // Fields not copied below fall back to their defaults after the first level; a new member that
    // must survive subdivision has to be added here.
    Mesh next;
    next.positions = std::move(pos);
    next.normals = std::move(nrm);
    next.indices = std::move(idx);
    next.origin = current.origin;
    next.world_transform = current.world_transform;
    next.local_bounds = current.local_bounds;
    next.rtc_rebased = current.rtc_rebased;
    current = std::move(next);
  }
  return current;
}

// Keeps whole triangles whose three corners lie in the box widened by the tolerance, and cuts none
// at the border. Returns how many were removed.
std::size_t Mesh::clip_triangles_to_aabb(const Vec3f& lo, const Vec3f& hi, float tolerance) {
  if (indices.empty()) return 0;
  const std::size_t vc = vertex_count();
  Vec3f wlo, whi;
  for (std::size_t k = 0; k < 3; ++k) {
    wlo[k] = lo[k] - tolerance;
    whi[k] = hi[k] + tolerance;
  }
  auto inside = [&](std::uint32_t v) {
    if (v >= vc) return false;
    for (std::size_t k = 0; k < 3; ++k) {
      const float c = positions[3 * std::size_t{v} + k];
      if (!(wlo[k] <= c && c <= whi[k])) return false;  // a NaN fails
    }
    return true;
  };

  const std::size_t tris = triangle_count();
  std::vector<std::uint32_t> kept;
  kept.reserve(indices.size());
  for (std::size_t t = 0; t < 3 * tris; t += 3) {
    if (inside(indices[t]) && inside(indices[t + 1]) && inside(indices[t + 2])) {
      kept.insert(kept.end(), indices.begin() + static_cast<std::ptrdiff_t>(t),
                  indices.begin() + static_cast<std::ptrdiff_t>(t + 3));
    }
  }
  const std::size_t kept_tris = kept.size() / 3;
  // A box that holds no triangle leaves the mesh untouched, just like one that holds them all, so
  // a result of 0 does not prove that everything lies inside.
  if (kept_tris == 0 || kept_tris == tris) return 0;

  // Compact: vertices renumbered in order of first use by the kept triangles.
  const bool with_normals = normals.size() == positions.size();
  constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> remap(vc, kUnset);
  std::vector<float> pos, nrm;
  pos.reserve(kept.size() * 3);
  if (with_normals) nrm.reserve(kept.size() * 3);
  // The reference rewrites each index in place: kept indices 5, 9, 5 become 0, 1, 0, and vertices
  // 5 and 9 are copied once each.
  for (std::uint32_t& i : kept) {
    if (remap[i] == kUnset) {
      remap[i] = static_cast<std::uint32_t>(pos.size() / 3);
      const auto at = static_cast<std::ptrdiff_t>(3 * std::size_t{i});
      pos.insert(pos.end(), positions.begin() + at, positions.begin() + at + 3);
      if (with_normals) nrm.insert(nrm.end(), normals.begin() + at, normals.begin() + at + 3);
    }
    i = remap[i];
  }
  positions = std::move(pos);
  // When the normals did not match the positions in size, nrm is empty and this clears them.
  normals = std::move(nrm);
  indices = std::move(kept);
  return tris - kept_tris;
}

void SubMeshCollection::add(std::uint32_t item_id, Mesh mesh) {
  // Skipped meshes leave no entry, so positions in sub_meshes need not line up with the calls
  // made.
  if (mesh.is_empty()) return;
  SubMesh sub;
  sub.mesh = std::move(mesh);
  sub.item_id = item_id;
  sub_meshes.push_back(std::move(sub));
}

// An empty mesh discards its uvs and texture as well; otherwise all three are moved into the new
// entry.
void SubMeshCollection::add_textured(std::uint32_t item_id, Mesh mesh, std::vector<float> uvs,
                                     TextureAttachment texture) {
  if (mesh.is_empty()) return;
  SubMesh sub;
  sub.mesh = std::move(mesh);
  sub.uvs = std::move(uvs);
  sub.texture = std::move(texture);
  sub.item_id = item_id;
  sub_meshes.push_back(std::move(sub));
}

}  // namespace korvo::geometry
