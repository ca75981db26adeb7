/*
 * Gives access to the three-way cutter variant, builds and moves its values, and takes an opening
 * part apart when its shells run into each other. The split runs in stages that feed one another:
 * vertices are classed by exact position, triangles link the classes, edges are checked for
 * closure, shell boxes are compared, and the meshes are written last. The input is only read, and
 * a condition that fails on the way returns an empty list instead of a partial split.
 */
#include "router/voids/cutter.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <cmath>
#include <numeric>
#include <tuple>

#include "router/voids/malformed_opening_repair.hpp"
#include "router/voids/vec.hpp"

namespace korvo::geometry::router::voids {

// Null for an AxisBox, which is held as corners alone, so callers must test the pointer.
const Mesh* CutterKind::mesh() const noexcept {
  if (const auto* f = std::get_if<FramedBox>(&value)) return &f->mesh;
  if (const auto* m = std::get_if<MeshCutter>(&value)) return &m->mesh;
  return nullptr;
}

// The const overload does the lookup; casting its result back is allowed because this overload is
// reached through a non-const cutter.
Mesh* CutterKind::mesh() noexcept { return const_cast<Mesh*>(std::as_const(*this).mesh()); }

const OpeningBounds* CutterKind::bounds() const noexcept {
  if (const auto* a = std::get_if<AxisBox>(&value)) return &a->bounds;
  if (const auto* m = std::get_if<MeshCutter>(&value)) return &m->bounds;
  return nullptr;
}

CutterKind CutterKind::translated(const Vec3d& offset) const {
  CutterKind out;
  out.openings = openings;
  if (const auto* a = std::get_if<AxisBox>(&value)) {
    // Copying the whole bounds keeps the optional depth direction; only the corners move. The
    // offset is subtracted, so a corner at 5 with offset 3 lands at 2.
    OpeningBounds b = a->bounds;
    b.min = vec::sub(b.min, offset);
    b.max = vec::sub(b.max, offset);
    out.value = AxisBox{b};
  } else if (const auto* f = std::get_if<FramedBox>(&value)) {
    out.value = FramedBox{f->frame, malformed_opening_repair::translate_cutter_mesh(f->mesh, offset)};
  } else {
    const auto& m = std::get<MeshCutter>(value);
    OpeningBounds b = m.bounds;
    b.min = vec::sub(b.min, offset);
    b.max = vec::sub(b.max, offset);
    out.value = MeshCutter{b, malformed_opening_repair::translate_cutter_mesh(m.mesh, offset)};
  }
  return out;
}

CutterKind CutterKind::axis_box(OpeningBounds bounds, std::vector<std::uint32_t> openings) {
  return CutterKind{AxisBox{bounds}, std::move(openings)};
}
CutterKind CutterKind::framed_box(OpeningFrame frame, Mesh mesh, std::vector<std::uint32_t> openings) {
  return CutterKind{FramedBox{frame, std::move(mesh)}, std::move(openings)};
}
CutterKind CutterKind::mesh_cutter(OpeningBounds bounds, Mesh mesh, std::vector<std::uint32_t> openings) {
  return CutterKind{MeshCutter{bounds, std::move(mesh)}, std::move(openings)};
}

namespace {

// Union-find over position classes, smaller root wins so that the classes come out in a fixed order.
std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t x) {
  // Path halving: each step points an entry at its grandparent, which shortens later walks. The
  // loop ends because links run from a larger class number to a smaller one, and a root is its own
  // parent.
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

}  // namespace

std::vector<Mesh> overlapping_shells(const Mesh& part) {
  const std::size_t n = part.vertex_count();
  // Fewer than six indices is a single triangle at most, which cannot hold two shells. The size
  // and index checks must come first, since the loops below read positions without testing again.
  if (part.positions.size() != 3 * n || part.indices.size() < 6 || part.indices.size() % 3 != 0) return {};
  for (const std::uint32_t i : part.indices)
    if (i >= n) return {};
  // Position classes: vertices at the same point (bit for bit, -0 as +0) are one class.
  std::vector<std::array<std::uint32_t, 3>> keys(n);
  for (std::size_t v = 0; v < n; ++v) {
    for (std::size_t a = 0; a < 3; ++a) {
      const float c = part.positions[3 * v + a];
      if (!std::isfinite(c)) return {};
      // Adding +0 turns -0 into +0 and leaves other finite values alone, so comparing bit patterns
      // then agrees with comparing coordinates.
      keys[v][a] = std::bit_cast<std::uint32_t>(c + 0.0f);
    }
  }
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Equal positions become neighbours, and the vertex index as tie-break makes the order total, so
  // the result does not depend on how the sort treats equal keys.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::tie(keys[a], a) < std::tie(keys[b], b);
  });
  std::vector<std::uint32_t> cls(n);
  std::uint32_t classes = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0 && keys[order[k]] != keys[order[k - 1]]) ++classes;
    cls[order[k]] = classes;
  }
  // Until here the variable held the last class number; one more makes it the count. There is at
  // least one vertex, because the indices were checked against n.
  ++classes;
  std::vector<std::uint32_t> parent(classes);
  std::iota(parent.begin(), parent.end(), 0u);
  const std::size_t triangles = part.indices.size() / 3;
  for (std::size_t t = 0; t < triangles; ++t) {
    const std::uint32_t a = find_root(parent, cls[part.indices[3 * t]]);
    for (std::size_t c = 1; c < 3; ++c) {
      const std::uint32_t b = find_root(parent, cls[part.indices[3 * t + c]]);
      if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
  }
  // Shells in the order of their first triangle.
  std::vector<std::uint32_t> shell_of_root(classes, UINT32_MAX);
  std::vector<std::uint32_t> shell(triangles);
  std::size_t shells = 0;
  for (std::size_t t = 0; t < triangles; ++t) {
    const std::uint32_t r = find_root(parent, cls[part.indices[3 * t]]);
    if (shell_of_root[r] == UINT32_MAX) {
      // Tested when a further root turns up, so exactly kMaxShells shells still pass and the next
      // one gives up.
      if (shells == kMaxShells) return {};
      shell_of_root[r] = static_cast<std::uint32_t>(shells++);
    }
    shell[t] = shell_of_root[r];
  }
  if (shells < 2) return {};
  // Every shell closed: each edge between position classes used once in each direction.
  std::vector<std::array<std::uint32_t, 3>> edges;  // (lower class, higher class, forward)
  edges.reserve(part.indices.size());
  for (std::size_t t = 0; t < triangles; ++t) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::uint32_t a = cls[part.indices[3 * t + c]], b = cls[part.indices[3 * t + (c + 1) % 3]];
      // Two corners at one position make an edge without a direction, which could not be paired
      // below, so a single collapsed triangle rejects the part.
      if (a == b) return {};
      // The edge from class 3 to 7 is stored as (3, 7, 1) and the one from 7 to 3 as (3, 7, 0), so
      // after sorting a proper pair is adjacent with the backward use first.
      edges.push_back({std::min(a, b), std::max(a, b), a < b ? 1u : 0u});
    }
  }
  std::sort(edges.begin(), edges.end());
  for (std::size_t k = 0; k < edges.size(); k += 2) {
    // An odd count leaves the last edge without a partner. An edge shared by four triangles sorts
    // as 0, 0, 1, 1 and fails on its first pair, so it rejects the part even when its directions
    // balance.
    if (k + 1 >= edges.size() || edges[k][0] != edges[k + 1][0] || edges[k][1] != edges[k + 1][1] ||
        edges[k][2] != 0 || edges[k + 1][2] != 1)
      return {};
  }
  // Does any pair of shells overlap inside (by more than the 2^-16 grid on every axis)?
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::vector<std::array<float, 6>> box(shells, {kInf, kInf, kInf, -kInf, -kInf, -kInf});
  for (std::size_t t = 0; t < triangles; ++t) {
    auto& b = box[shell[t]];
    for (std::size_t c = 0; c < 3; ++c) {
      const float* p = &part.positions[3 * part.indices[3 * t + c]];
      for (std::size_t a = 0; a < 3; ++a) {
        b[a] = std::min(b[a], p[a]);
        b[3 + a] = std::max(b[3 + a], p[a]);
      }
    }
  }
  constexpr double kGrid = 1.52587890625e-05;
  bool overlap = false;
  for (std::size_t i = 0; i < shells && !overlap; ++i) {
    for (std::size_t j = i + 1; j < shells && !overlap; ++j) {
      bool inside = true;
      for (std::size_t a = 0; a < 3 && inside; ++a) {
        // The shared interval of the two boxes on this axis: [0, 1] and [1, 2] give 0, which is
        // touching, while [0, 1] and [0.5, 2] give 0.5. All three axes must exceed kGrid.
        const double lo = std::max<double>(box[i][a], box[j][a]), hi = std::min<double>(box[i][3 + a], box[j][3 + a]);
        inside = hi - lo > kGrid;
      }
      overlap = inside;
    }
  }
  if (!overlap) return {};
  // Each shell a mesh of its own, its vertices in first-use order.
  const bool with_normals = part.normals.size() == part.positions.size();
  std::vector<Mesh> out(shells);
  std::vector<std::uint32_t> remap(n, UINT32_MAX);
  for (std::size_t t = 0; t < triangles; ++t) {
    Mesh& m = out[shell[t]];
    for (std::size_t c = 0; c < 3; ++c) {
      const std::uint32_t v = part.indices[3 * t + c];
      if (remap[v] == UINT32_MAX) {
        // Read before the insert, so the new index equals the number of vertices the shell already
        // holds.
        remap[v] = static_cast<std::uint32_t>(m.positions.size() / 3);
        m.positions.insert(m.positions.end(), &part.positions[3 * v], &part.positions[3 * v] + 3);
        if (with_normals) m.normals.insert(m.normals.end(), &part.normals[3 * v], &part.normals[3 * v] + 3);
      }
      m.indices.push_back(remap[v]);
    }
    // Tags are carried only when there is one per triangle; each shell then gets a tag with each
    // triangle it receives, and the two lists stay in step.
    if (part.plane_tags && part.plane_tags->size() == triangles) {
      if (!m.plane_tags) m.plane_tags.emplace();
      m.plane_tags->push_back((*part.plane_tags)[t]);
    }
  }
  for (Mesh& m : out) {
    // The positions were copied as stored, so each shell needs the part's origin as well or it
    // would sit elsewhere in the model.
    m.origin = part.origin;
    m.rtc_rebased = part.rtc_rebased;
    m.placed = part.placed;
  }
  return out;
}

std::vector<std::uint32_t> union_ids(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::vector<std::uint32_t> out;
  out.reserve(a.size() + b.size());
  // Both inputs must be ascending. An id present in both comes out once: {1, 4} and {2, 4} give
  // {1, 2, 4}.
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace korvo::geometry::router::voids
