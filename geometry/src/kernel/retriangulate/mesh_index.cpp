#include "kernel/retriangulate/mesh_index.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "kernel/retriangulate/mesh2d.hpp"
#include "kernel/fminmax.hpp"

namespace korvo::geometry::kernel::retriangulate::detail {

namespace {

// A triangle whose box covers more cells than this is filed row by row in the cells it can reach
// (a long sliver's box covers far more cells than the sliver itself).
constexpr std::size_t kMaxCellsPerTri = 64;

std::uint64_t edge_key(std::uint32_t a, std::uint32_t b) {
  if (a > b) std::swap(a, b);
  return std::uint64_t{a} << 32 | b;
}

void erase_one(std::vector<std::uint64_t>& list, std::uint64_t s) {
  const auto it = std::lower_bound(list.begin(), list.end(), s);
  if (it != list.end() && *it == s) list.erase(it);
}

bool finite_box(const Mesh2d::TriBox& b) {
  return b.state == 2 && std::isfinite(b.min[0]) && std::isfinite(b.min[1]) && std::isfinite(b.max[0]) &&
         std::isfinite(b.max[1]);
}

}  // namespace

MeshIndex* index_of(Mesh2d& mesh, const interner::Interner& in) {
  if (mesh.index.p) return mesh.index.p.get();
  compact(mesh);
  if (mesh.tris.size() <= 32) return nullptr;
  mesh.index.p = std::make_shared<MeshIndex>();
  mesh.index.p->build(mesh, in);
  return mesh.index.p.get();
}

std::optional<std::size_t> MeshIndex::index_of(std::uint64_t s) const {
  if (!live(s)) return std::nullopt;
  return pos_of(s);
}

void MeshIndex::reindex(std::size_t from) {
  if (at_.size() < next_serial) at_.resize(next_serial, 0);
  for (std::size_t m = from; m < serial.size(); ++m) at_[serial[m]] = (at_[serial[m]] & kAlive) | m;
}

const EdgeTris* EdgeTable::find(std::uint64_t k) const noexcept {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash_(k) & mask; slots_[i].key != kEmpty; i = (i + 1) & mask) {
    if (slots_[i].key == k) return &slots_[i].tris;
  }
  return nullptr;
}

EdgeTris& EdgeTable::operator[](std::uint64_t k) {
  // Grown at three quarters full, so that probe runs stay short.
  if (4 * (size_ + 1) > 3 * slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash_(k) & mask;
  for (; slots_[i].key != kEmpty; i = (i + 1) & mask) {
    if (slots_[i].key == k) return slots_[i].tris;
  }
  slots_[i] = Slot{k, EdgeTris{}};
  ++size_;
  return slots_[i].tris;
}

void EdgeTable::clear() noexcept {
  if (size_ == 0) return;
  for (Slot& slot : slots_) slot.key = kEmpty;
  size_ = 0;
}

void EdgeTable::erase(std::uint64_t k) noexcept {
  if (slots_.empty()) return;
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash_(k) & mask;
  for (; slots_[i].key != k; i = (i + 1) & mask) {
    if (slots_[i].key == kEmpty) return;
  }
  // Backward shift: an entry further along the run moves into the hole unless its home slot lies
  // cyclically after the hole and at or before the entry itself.
  for (std::size_t j = (i + 1) & mask; slots_[j].key != kEmpty; j = (j + 1) & mask) {
    const std::size_t home = hash_(slots_[j].key) & mask;
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i].key = kEmpty;
  --size_;
}

void EdgeTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{kEmpty, EdgeTris{}});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.key == kEmpty) continue;
    std::size_t i = hash_(slot.key) & mask;
    while (slots_[i].key != kEmpty) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void MeshIndex::link(std::uint64_t s, const VidTri& t) {
  // Serials only grow, so appending keeps every list ascending.
  if (at_.size() <= s) at_.resize(s + 1, 0);
  at_[s] |= kAlive;
  // A triangle that repeats a corner names an edge or a vertex twice; it is listed once.
  for (int e = 0; e < 3; ++e) {
    EdgeTris& l = edges_[edge_key(t[e], t[(e + 1) % 3])];
    if (l.more != 0) {
      std::vector<std::uint64_t>& m = edge_more_[l.more - 1];
      if (m.empty() || m.back() != s) m.push_back(s);
      continue;
    }
    if (l.n != 0 && l.s[l.n - 1] == s) continue;
    if (l.n < 2) {
      l.s[l.n++] = s;
      continue;
    }
    edge_more_.push_back({l.s[0], l.s[1], s});
    l.more = static_cast<std::uint32_t>(edge_more_.size());
  }
  for (const std::uint32_t v : t) {
    VertexTris& l = vertices_[v];
    if (l.serials.empty() || l.serials.back() != s) {
      l.serials.push_back(s);
      ++l.live;
    }
  }
}

void MeshIndex::unlink(std::uint64_t s, const VidTri& t) {
  if (s < at_.size()) at_[s] &= ~kAlive;
  for (int e = 0; e < 3; ++e) {
    EdgeTris* l = edges_.find(edge_key(t[e], t[(e + 1) % 3]));
    if (l == nullptr) continue;
    if (l->more != 0) {
      erase_one(edge_more_[l->more - 1], s);
      continue;
    }
    for (std::uint32_t k = 0; k < l->n; ++k) {
      if (l->s[k] != s) continue;
      if (k + 1 < l->n) l->s[k] = l->s[k + 1];
      --l->n;
      break;
    }
    if (l->n == 0) edges_.erase(edge_key(t[e], t[(e + 1) % 3]));
  }
  for (int k = 0; k < 3; ++k) {
    const std::uint32_t v = t[k];
    if ((k > 0 && t[0] == v) || (k > 1 && t[1] == v)) continue;
    const auto it = vertices_.find(v);
    if (it == vertices_.end()) continue;
    VertexTris& l = it->second;
    if (l.live <= 1) {
      vertices_.erase(it);
      continue;
    }
    --l.live;
    if (l.serials.size() > 2 * l.live + 8) {
      l.serials.erase_if([&](std::uint64_t x) { return !live(x); });
    }
  }
}

int MeshIndex::cell_x(double x) const {
  if (ix_ == 0) return 0;
  const double c = std::floor((x - x0_) * ix_);
  if (!(c > 0)) return 0;
  if (c >= gx_ - 1) return gx_ - 1;
  return static_cast<int>(c);
}

int MeshIndex::cell_y(double y) const {
  if (iy_ == 0) return 0;
  const double c = std::floor((y - y0_) * iy_);
  if (!(c > 0)) return 0;
  if (c >= gy_ - 1) return gy_ - 1;
  return static_cast<int>(c);
}

void MeshIndex::file_tri(Mesh2d& mesh, std::size_t m) {
  const Mesh2d::TriBox& b = tri_box(mesh, *in, m);
  const std::uint64_t s = serial[m];
  if (!finite_box(b)) {
    tri_loose_.push_back(s);
    return;
  }
  max_abs_ = fmax_inline(max_abs_, fmax_inline(std::fabs(b.max[0]), std::fabs(b.max[1])));
  const int x0 = cell_x(b.min[0]), x1 = cell_x(b.max[0]), y0 = cell_y(b.min[1]), y1 = cell_y(b.max[1]);
  const std::size_t box_cells = static_cast<std::size_t>(x1 - x0 + 1) * static_cast<std::size_t>(y1 - y0 + 1);
  if (box_cells <= kMaxCellsPerTri) {
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) tri_cells_[static_cast<std::size_t>(y) * gx_ + x].push_back(s);
    }
    return;
  }
  // A long sliver: filed row by row in the cells that the triangle, grown by the error of its
  // approximate corners, can reach, instead of every cell of its box. Point insertion in
  // lexicographic order leaves many slivers across the whole triangle; filed by box (or kept loose)
  // each would be a candidate of nearly every search.
  std::array<double, 2> c[3];
  for (int k = 0; k < 3; ++k) c[k] = *cached_projection(mesh, *in, mesh.tris[m][k]);
  const double big = fmax_inline(fmax_inline(std::fabs(b.min[0]), std::fabs(b.max[0])),
                               fmax_inline(std::fabs(b.min[1]), std::fabs(b.max[1])));
  // Each true corner lies within big * 1e-9 + 1e-6 of its approximation; twice that also covers
  // the rounding of the row bounds and of the interpolation below.
  const double g = 2 * (big * 1e-9 + 1e-6);
  std::vector<std::pair<int, int>> rows;
  rows.reserve(static_cast<std::size_t>(y1 - y0 + 1));
  std::size_t cells = 0;
  for (int y = y0; y <= y1; ++y) {
    // The row's band of y values, open at the grid's border rows (cell_y clamps there).
    const double lo = y == 0 ? -INFINITY : y0_ + y / iy_ - g;
    const double hi = y == gy_ - 1 ? INFINITY : y0_ + (y + 1) / iy_ + g;
    double xmin = INFINITY, xmax = -INFINITY;
    for (int e = 0; e < 3; ++e) {
      const std::array<double, 2>& a = c[e];
      const std::array<double, 2>& z = c[(e + 1) % 3];
      const double ylo = fmax_inline(fmin_inline(a[1], z[1]), lo), yhi = fmin_inline(fmax_inline(a[1], z[1]), hi);
      if (ylo > yhi) continue;
      if (a[1] == z[1]) {
        xmin = fmin_inline(xmin, fmin_inline(a[0], z[0]));
        xmax = fmax_inline(xmax, fmax_inline(a[0], z[0]));
        continue;
      }
      const double t = (z[0] - a[0]) / (z[1] - a[1]);
      for (const double yy : {ylo, yhi}) {
        double x = a[0] + (yy - a[1]) * t;
        // Interpolation never leaves the edge's own x range.
        x = fmax_inline(fmin_inline(x, fmax_inline(a[0], z[0])), fmin_inline(a[0], z[0]));
        xmin = fmin_inline(xmin, x);
        xmax = fmax_inline(xmax, x);
      }
    }
    if (!(xmin <= xmax)) {
      rows.emplace_back(1, 0);
      continue;
    }
    const int cx0 = cell_x(xmin - g), cx1 = cell_x(xmax + g);
    rows.emplace_back(cx0, cx1);
    cells += static_cast<std::size_t>(cx1 - cx0 + 1);
  }
  if (cells > 4 * static_cast<std::size_t>(gx_ + gy_) + kMaxCellsPerTri) {
    tri_loose_.push_back(s);
    return;
  }
  for (int y = y0; y <= y1; ++y) {
    const auto [cx0, cx1] = rows[static_cast<std::size_t>(y - y0)];
    for (int x = cx0; x <= cx1; ++x) tri_cells_[static_cast<std::size_t>(y) * gx_ + x].push_back(s);
  }
}

void MeshIndex::file_vertex(Mesh2d& mesh, std::uint32_t v) {
  if (!vert_filed_.insert(v).second) return;
  const Approx p = cached_projection(mesh, *in, v);
  if (!p || !std::isfinite((*p)[0]) || !std::isfinite((*p)[1])) {
    vert_loose_.push_back(v);
    return;
  }
  vert_cells_[static_cast<std::size_t>(cell_y((*p)[1])) * gx_ + cell_x((*p)[0])].push_back(v);
}

void MeshIndex::make_grid(Mesh2d& mesh) {
  // The grid spans the finite positions of the vertices the mesh has now, with about two
  // triangles per cell; positions outside it fall into the border cells. It is made again
  // whenever the mesh has grown fourfold, which keeps the total work linear. Only the grids that
  // searches asked for are filled.
  double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
  for (const auto& [v, l] : vertices_) {
    const Approx p = cached_projection(mesh, *in, v);
    if (!p) continue;
    for (int k = 0; k < 2; ++k) {
      if (!std::isfinite((*p)[k])) continue;
      lo[k] = fmin_inline(lo[k], (*p)[k]);
      hi[k] = fmax_inline(hi[k], (*p)[k]);
    }
  }
  const std::size_t n = live_count(mesh);
  const int g = static_cast<int>(std::clamp(std::ceil(std::sqrt(static_cast<double>(n) / 2.0)), 1.0, 1024.0));
  gx_ = gy_ = g;
  auto scale = [&](int k, double& origin, double& inv) {
    origin = std::isfinite(lo[k]) ? lo[k] : 0.0;
    const double span = hi[k] - lo[k];
    inv = std::isfinite(span) && span > 0 ? g / span : 0.0;
    if (!std::isfinite(inv)) inv = 0.0;
  };
  scale(0, x0_, ix_);
  scale(1, y0_, iy_);
  extent_ = true;
  built_at_ = n;
  if (tris_filed_) {
    tris_filed_ = false;
    tri_grid(mesh);
  }
  if (verts_filed_) {
    verts_filed_ = false;
    vert_grid(mesh);
  }
}

void MeshIndex::tri_grid(Mesh2d& mesh) {
  if (tris_filed_) return;
  if (!extent_) make_grid(mesh);
  tris_filed_ = true;
  tri_cells_.assign(static_cast<std::size_t>(gx_) * static_cast<std::size_t>(gy_), {});
  tri_loose_.clear();
  for (std::size_t m = 0; m < mesh.tris.size(); ++m) {
    if (!is_gone(mesh, m)) file_tri(mesh, m);
  }
}

void MeshIndex::vert_grid(Mesh2d& mesh) {
  if (verts_filed_) return;
  if (!extent_) make_grid(mesh);
  verts_filed_ = true;
  vert_cells_.assign(static_cast<std::size_t>(gx_) * static_cast<std::size_t>(gy_), {});
  vert_loose_.clear();
  vert_filed_.clear();
  for (const auto& [v, l] : vertices_) file_vertex(mesh, v);
}

void MeshIndex::build(Mesh2d& mesh, const interner::Interner& interner) {
  in = &interner;
  serial.resize(mesh.tris.size());
  edges_.clear();
  edge_more_.clear();
  vertices_.clear();
  // Only the live flags: a serial's index is read only while its triangle is live, and is set
  // again for every one below.
  for (std::uint64_t& a : at_) a &= ~kAlive;
  for (std::size_t m = 0; m < mesh.tris.size(); ++m) {
    serial[m] = next_serial++;
    link(serial[m], mesh.tris[m]);
  }
  reindex(0);
  max_abs_ = 0;
  extent_ = tris_filed_ = verts_filed_ = false;
}

void MeshIndex::link_new(Mesh2d& mesh, std::size_t first_new) {
  for (std::size_t m = first_new; m < mesh.tris.size(); ++m) link(serial[m], mesh.tris[m]);
  if (!extent_) return;
  if (live_count(mesh) > 4 * built_at_) {
    make_grid(mesh);
    return;
  }
  for (std::size_t m = first_new; m < mesh.tris.size(); ++m) {
    if (tris_filed_) file_tri(mesh, m);
    if (verts_filed_) {
      for (const std::uint32_t v : mesh.tris[m]) file_vertex(mesh, v);
    }
  }
}

const std::vector<std::size_t>& MeshIndex::tris_near(Mesh2d& mesh, const QueryBox& q, std::uint64_t& visited) {
  tri_grid(mesh);
  std::vector<std::uint64_t>& found = found_serials_;
  found.clear();
  // Entries of triangles that left the mesh are dropped as they are met.
  auto take = [&](std::vector<std::uint64_t>& list) {
    std::size_t keep = 0;
    for (const std::uint64_t s : list) {
      ++visited;
      if (!live(s)) continue;
      list[keep++] = s;
      found.push_back(s);
    }
    list.resize(keep);
  };
  take(tri_loose_);
  const int x0 = cell_x(q.min[0]), x1 = cell_x(q.max[0]), y0 = cell_y(q.min[1]), y1 = cell_y(q.max[1]);
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) take(tri_cells_[static_cast<std::size_t>(y) * gx_ + x]);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  near_tris_.clear();
  for (const std::uint64_t s : found) near_tris_.push_back(*index_of(s));
  return near_tris_;
}

const std::vector<std::uint32_t>& MeshIndex::verts_near(Mesh2d& mesh, const QueryBox& q, std::uint64_t& visited) {
  vert_grid(mesh);
  std::vector<std::uint32_t>& found = near_verts_;
  found.clear();
  auto take = [&](std::vector<std::uint32_t>& list) {
    std::size_t keep = 0;
    for (const std::uint32_t v : list) {
      ++visited;
      if (!vertices_.contains(v)) {
        vert_filed_.erase(v);
        continue;
      }
      list[keep++] = v;
      found.push_back(v);
    }
    list.resize(keep);
  };
  take(vert_loose_);
  const int x0 = cell_x(q.min[0]), x1 = cell_x(q.max[0]), y0 = cell_y(q.min[1]), y1 = cell_y(q.max[1]);
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) take(vert_cells_[static_cast<std::size_t>(y) * gx_ + x]);
  }
  return found;
}

std::vector<std::size_t> MeshIndex::edge_tris(std::uint32_t a, std::uint32_t b) const {
  std::vector<std::size_t> out;
  const EdgeTris* l = edges_.find(edge_key(a, b));
  if (l == nullptr) return out;
  out.reserve(edge_size(*l));
  each_edge_tri(*l, [&](std::uint64_t s) { out.push_back(*index_of(s)); });
  return out;
}

const EdgeTris* MeshIndex::find_edge(std::uint32_t a, std::uint32_t b) const {
  return edges_.find(edge_key(a, b));
}

MeshIndex::EdgePair MeshIndex::edge_pair(std::uint32_t a, std::uint32_t b) const {
  EdgePair out;
  const EdgeTris* l = edges_.find(edge_key(a, b));
  if (l == nullptr) return out;
  each_edge_tri(*l, [&](std::uint64_t s) {
    if (out.count < 2) out.first[out.count] = *index_of(s);
    ++out.count;
  });
  return out;
}

const std::vector<std::size_t>& MeshIndex::vertex_tris(std::uint32_t v) {
  around_.clear();
  const auto it = vertices_.find(v);
  if (it == vertices_.end()) return around_;
  for (const std::uint64_t s : it->second.serials) {
    if (live(s)) around_.push_back(pos_of(s));
  }
  return around_;
}

std::optional<std::size_t> MeshIndex::first_vertex_tri(std::uint32_t v) const {
  const auto it = vertices_.find(v);
  if (it == vertices_.end()) return std::nullopt;
  for (const std::uint64_t s : it->second.serials) {
    if (live(s)) return pos_of(s);
  }
  return std::nullopt;
}

std::int64_t MeshIndex::across(std::uint32_t a, std::uint32_t b, std::size_t m) const {
  const EdgeTris* l = edges_.find(edge_key(a, b));
  if (l == nullptr || l->more != 0 || l->n == 0) return kOdd;
  const auto at = [&](std::uint32_t k) { return live(l->s[k]) ? static_cast<std::int64_t>(pos_of(l->s[k])) : kOdd; };
  const auto self = static_cast<std::int64_t>(m);
  if (l->n == 1) return at(0) == self ? kBorder : kOdd;
  if (at(0) == self) return at(1);
  return at(1) == self ? at(0) : kOdd;
}

bool MeshIndex::has_edge(std::uint32_t a, std::uint32_t b) const {
  if (a == b) return vertices_.contains(a);
  const EdgeTris* l = edges_.find(edge_key(a, b));
  return l != nullptr && edge_size(*l) != 0;
}

}  // namespace korvo::geometry::kernel::retriangulate::detail
