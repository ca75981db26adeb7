// Candidate lists for the searches of one retriangulation once its mesh is large: a uniform grid
// over the approximate projected positions of its triangles and vertices, and the triangles of
// each edge and of each vertex. A triangle carrying thousands of constraints would otherwise have
// every point insertion and every constraint scan the whole mesh, work quadratic in the constraints.
//
// The index never decides anything. It only leaves out triangles and vertices that the box
// prefilters or the exact tests would reject anyway (a long triangle is filed in the cells that
// the triangle, grown by the error of its approximate corners, can reach); whatever it hands out
// goes through the same box and exact tests, in ascending triangle index order, as a scan of the
// whole mesh would, so every answer stays the same. Anything without a usable (finite) position is
// always handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "korvo/geometry/flat_hash_map.hpp"
#include "kernel/interner.hpp"
#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::retriangulate {

struct Mesh2d;

namespace detail {

// A query box in the projection; the bounds are inclusive.
struct QueryBox {
  double min[2];
  double max[2];
};

// The triangles of one undirected edge, ascending: up to two held in place (every edge of a
// valid triangulation), more in the index's `edge_more_` once a third arrives. An edge that loses its last
// triangle held in place leaves the table (a sliver fan replaced again and again would otherwise
// fill it with the edges of all its past triangles); one that once had a list keeps its entry.
struct EdgeTris {
  std::uint64_t s[2];
  std::uint32_t n = 0;
  std::uint32_t more = 0;  // 1 + its list in edge_more_, else 0
};
// The edges' triangles by edge key (smaller id in the high word), open addressing with the key
// and its triangles side by side in one 32-byte slot: the walks along a piece look an edge up at
// every step, and a map keeping flags, keys and values in three arrays cost three cache misses
// per look-up once the mesh of a face with thousands of constraints outgrew the cache.
class EdgeTable {
 public:
  EdgeTris& operator[](std::uint64_t k);
  [[nodiscard]] const EdgeTris* find(std::uint64_t k) const noexcept;
  [[nodiscard]] EdgeTris* find(std::uint64_t k) noexcept {
    return const_cast<EdgeTris*>(static_cast<const EdgeTable*>(this)->find(k));
  }
  // Empties the table, keeping its storage.
  void clear() noexcept;
  // Removes k's entry, if any (the entries after it in its probe run move up, so no marks of
  // removed entries lengthen later runs).
  void erase(std::uint64_t k) noexcept;

 private:
  struct Slot {
    std::uint64_t key;
    EdgeTris tris;
  };
  // The key of (1, 0), which no edge has: an empty slot.
  static constexpr std::uint64_t kEmpty = std::uint64_t{1} << 32;
  void grow();
  geometry::detail::SeededKeyHash hash_{};
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

class MeshIndex {
 public:
  // Triangle serial numbers: every triangle gets the next one when it enters the mesh. Kept
  // triangles keep their relative order and new ones are appended, so serials ascend along `tris`
  // and ascending serials are ascending indices.
  std::vector<std::uint64_t> serial;
  std::uint64_t next_serial = 0;
  const interner::Interner* in = nullptr;

  // Builds the index over the mesh as it is.
  void build(Mesh2d& mesh, const interner::Interner& interner);
  // Follows replace_tris: the triangles of the serials `gone` (with their corners) left, the ones
  // from index `first_new` on are new. `serial` already holds the kept serials.
  void unlink(std::uint64_t s, const VidTri& t);
  void link_new(Mesh2d& mesh, std::size_t first_new);
  // Records the indices of the triangles from `from` on, after `serial` changed there.
  void reindex(std::size_t from);

  // The searches below answer in lists the index keeps and fills again on the next search of the
  // same kind: a retriangulation searches once per point and per piece, and a fresh list each time
  // cost an allocation and a free apiece. Callers read an answer before they search again.
  // Ascending indices of triangles that may meet q, every one that meets it among them (loose
  // triangles included); `visited` counts the entries looked at.
  [[nodiscard]] const std::vector<std::size_t>& tris_near(Mesh2d& mesh, const QueryBox& q, std::uint64_t& visited);
  // Live vertices whose position may lie in q, and every live vertex without a position, in no
  // particular order.
  [[nodiscard]] const std::vector<std::uint32_t>& verts_near(Mesh2d& mesh, const QueryBox& q, std::uint64_t& visited);
  // Ascending indices of the triangles with the undirected edge a-b, or with the vertex v.
  [[nodiscard]] std::vector<std::size_t> edge_tris(std::uint32_t a, std::uint32_t b) const;
  // The first of edge_tris(a, b) for which `keep` holds, without the list; none when no one does.
  template <class F>
  [[nodiscard]] std::optional<std::size_t> first_edge_tri(std::uint32_t a, std::uint32_t b, F&& keep) const {
    std::optional<std::size_t> found;
    const EdgeTris* l = find_edge(a, b);
    if (l == nullptr) return found;
    each_edge_tri(*l, [&](std::uint64_t s) {
      if (found) return;
      const std::size_t i = *index_of(s);
      if (keep(i)) found = i;
    });
    return found;
  }
  [[nodiscard]] const std::vector<std::size_t>& vertex_tris(std::uint32_t v);
  // The first of vertex_tris(v), none when that is empty.
  [[nodiscard]] std::optional<std::size_t> first_vertex_tri(std::uint32_t v) const;
  // What edge_tris(a, b) would list, without the list: how many, and the first two of them. A walk
  // along a piece asks this at every step and needs an edge of exactly two triangles.
  struct EdgePair {
    std::size_t count = 0;
    std::size_t first[2] = {0, 0};
  };
  [[nodiscard]] EdgePair edge_pair(std::uint32_t a, std::uint32_t b) const;
  [[nodiscard]] bool has_edge(std::uint32_t a, std::uint32_t b) const;
  // Whether v is a corner of a live triangle.
  [[nodiscard]] bool has_vertex(std::uint32_t v) const { return vertices_.contains(v); }
  // Across the edge a-b of triangle m: the index of the other triangle, kBorder when m is the
  // edge's only triangle, kOdd when the edge has more triangles or does not hold m.
  static constexpr std::int64_t kBorder = -1, kOdd = -2;
  [[nodiscard]] std::int64_t across(std::uint32_t a, std::uint32_t b, std::size_t m) const;
  // The largest magnitude of the upper box corner coordinates of any filed triangle (every live
  // one is filed).
  [[nodiscard]] double max_abs(Mesh2d& mesh) {
    tri_grid(mesh);
    return max_abs_;
  }

 private:
  [[nodiscard]] std::optional<std::size_t> index_of(std::uint64_t s) const;
  [[nodiscard]] const EdgeTris* find_edge(std::uint32_t a, std::uint32_t b) const;
  [[nodiscard]] bool live(std::uint64_t s) const { return s < at_.size() && (at_[s] & kAlive) != 0; }
  [[nodiscard]] std::size_t pos_of(std::uint64_t s) const { return static_cast<std::size_t>(at_[s] & ~kAlive); }
  void file_tri(Mesh2d& mesh, std::size_t m);
  void file_vertex(Mesh2d& mesh, std::uint32_t v);
  void link(std::uint64_t s, const VidTri& t);
  void make_grid(Mesh2d& mesh);
  // The grids are made on their first search, not with the index: the point insertions of a
  // retriangulation find their triangles by walking and never search them, and the triangles
  // they make and replace (a fan of long slivers at each corner) would each have been filed.
  void tri_grid(Mesh2d& mesh);
  void vert_grid(Mesh2d& mesh);
  [[nodiscard]] int cell_x(double x) const;
  [[nodiscard]] int cell_y(double y) const;

  // Per serial its triangle's index in the mesh, with the top bit set while the triangle is in
  // it: one word, since a look-up asks both of a serial met at random.
  static constexpr std::uint64_t kAlive = std::uint64_t{1} << 63;
  std::vector<std::uint64_t> at_;
  // The triangles around one vertex, ascending, with the serials of replaced triangles left in
  // place until they outnumber the live ones (a corner of the cut triangle carries a fan of
  // slivers, and erasing each from the middle of its list cost the fan's size).
  // The list holds its first few serials in place: most vertices have a handful of triangles, and
  // a list on the heap cost several allocations as it grew, every time a vertex was filed again.
  class SerialList {
   public:
    [[nodiscard]] bool empty() const noexcept { return n_ == 0; }
    [[nodiscard]] std::size_t size() const noexcept { return n_; }
    [[nodiscard]] const std::uint64_t* begin() const noexcept { return data(); }
    [[nodiscard]] const std::uint64_t* end() const noexcept { return data() + n_; }
    [[nodiscard]] std::uint64_t back() const noexcept { return data()[n_ - 1]; }
    void push_back(std::uint64_t s) {
      if (spilled_) {
        heap_.push_back(s);
      } else if (n_ < kInPlace) {
        in_place_[n_] = s;
      } else {
        heap_.reserve(2 * kInPlace);
        heap_.assign(in_place_, in_place_ + n_);
        heap_.push_back(s);
        spilled_ = true;
      }
      ++n_;
    }
    // Drops the serials for which `gone` holds, keeping the order of the rest.
    template <class F>
    void erase_if(F&& gone) {
      std::uint64_t* d = spilled_ ? heap_.data() : in_place_;
      std::size_t keep = 0;
      for (std::size_t k = 0; k < n_; ++k) {
        if (!gone(d[k])) d[keep++] = d[k];
      }
      n_ = keep;
      if (spilled_) heap_.resize(keep);
    }

   private:
    static constexpr std::size_t kInPlace = 6;
    [[nodiscard]] const std::uint64_t* data() const noexcept { return spilled_ ? heap_.data() : in_place_; }
    std::uint64_t in_place_[kInPlace]{};
    std::size_t n_ = 0;
    bool spilled_ = false;
    std::vector<std::uint64_t> heap_;
  };
  struct VertexTris {
    SerialList serials;
    std::size_t live = 0;
  };
  template <class F>
  void each_edge_tri(const EdgeTris& e, F&& f) const {
    if (e.more != 0) {
      for (const std::uint64_t s : edge_more_[e.more - 1]) f(s);
      return;
    }
    for (std::uint32_t k = 0; k < e.n; ++k) f(e.s[k]);
  }
  [[nodiscard]] std::size_t edge_size(const EdgeTris& e) const {
    return e.more != 0 ? edge_more_[e.more - 1].size() : e.n;
  }
  EdgeTable edges_;
  std::vector<std::vector<std::uint64_t>> edge_more_;
  std::unordered_map<std::uint32_t, VertexTris> vertices_;

  bool extent_ = false, tris_filed_ = false, verts_filed_ = false;
  int gx_ = 1, gy_ = 1;
  double x0_ = 0, y0_ = 0, ix_ = 0, iy_ = 0;
  std::size_t built_at_ = 0;
  std::vector<std::vector<std::uint64_t>> tri_cells_;
  std::vector<std::uint64_t> tri_loose_;
  std::vector<std::vector<std::uint32_t>> vert_cells_;
  std::vector<std::uint32_t> vert_loose_;
  std::unordered_set<std::uint32_t> vert_filed_;
  // The kept answers of the searches, and the serials tris_near gathers on the way.
  std::vector<std::uint64_t> found_serials_;
  std::vector<std::size_t> near_tris_, around_;
  std::vector<std::uint32_t> near_verts_;
  double max_abs_ = 0;
};

// Holds a mesh's index; a copied mesh starts without one and builds its own when needed.
struct IndexHolder {
  std::shared_ptr<MeshIndex> p;
  IndexHolder() = default;
  IndexHolder(const IndexHolder&) {}
  IndexHolder& operator=(const IndexHolder&) {
    p.reset();
    return *this;
  }
  IndexHolder(IndexHolder&&) noexcept = default;
  IndexHolder& operator=(IndexHolder&&) noexcept = default;
  ~IndexHolder() = default;
};

// The mesh's index, built on first use once the mesh has more than 32 triangles; none for smaller
// meshes, whose searches scan everything.
[[nodiscard]] MeshIndex* index_of(Mesh2d& mesh, const interner::Interner& in);

}  // namespace detail
}  // namespace korvo::geometry::kernel::retriangulate
