// What the plane weld must not break: the exact incidences of cutter corners on host triangles
// (through exactly coplanar, overlapping cutter faces), the finite edge index of a soup (edge uses,
// arrises, closure), and the guard that refuses to pull a cutter corner off one host surface onto a
// different, merely nearly coplanar one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvo/geometry/flat_hash_map.hpp"
#include "kernel/broadphase/bvh.hpp"
#include "kernel/near_band.hpp"
#include "kernel/plane_weld/selection.hpp"
#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::plane_weld {

// A corner's key with -0 stored as +0.
[[nodiscard]] near_band::VertexKey positive_zero_key(const Point3& p) noexcept;

// Per cutter corner, the host triangles it already lies on through an exactly coplanar,
// overlapping cutter face (the lowest such host triangle per cutter triangle).
class ExactFaceIncidences {
 public:
  [[nodiscard]] static ExactFaceIncidences make(std::span<const Triangle3> cutter, std::span<const Triangle3> host);
  // The same with the host's hierarchy already built.
  [[nodiscard]] static ExactFaceIncidences make(std::span<const Triangle3> cutter, std::span<const Triangle3> host,
                                                const broadphase::Bvh& tree);
  // Whether moving the corner at `source` to `p` keeps it on every host triangle it lies on.
  [[nodiscard]] bool admits(const Point3& source, const Point3& p, std::span<const Triangle3> host) const;
  [[nodiscard]] const std::vector<std::uint32_t>* of(const Point3& corner) const;

 private:
  detail::FlatHashMap<near_band::VertexKey, std::vector<std::uint32_t>, near_band::VertexKeyHash> map_;
};

// The finite edge index of a soup.
struct EdgeUse {
  bool forward;  // the triangle runs from the smaller key endpoint to the larger
  Point3 wing;   // the triangle's third corner
};
struct Edge {
  Point3 a, b;  // in the order of the first triangle that recorded the edge
  std::array<std::optional<EdgeUse>, 2> uses;
  bool third = false;
};
class Edges {
 public:
  using Key = std::array<std::uint64_t, 6>;
  struct KeyHash {
    std::uint64_t seed = detail::key_hash_seed();
    [[nodiscard]] std::uint64_t operator()(const Key& k) const noexcept {
      std::uint64_t h = seed;
      for (const std::uint64_t x : k) h = detail::mix64(h ^ x);
      return h;
    }
  };
  // None when the incidence-work budget trips while building (7 units per triangle).
  [[nodiscard]] static std::optional<Edges> make(std::span<const Triangle3> tris);
  [[nodiscard]] static Key key(const Point3& a, const Point3& b) noexcept;
  [[nodiscard]] const Edge* find(const Point3& a, const Point3& b) const { return map_.find(key(a, b)); }
  [[nodiscard]] const std::vector<Key>& order() const noexcept { return order_; }
  [[nodiscard]] const Edge* find(const Key& k) const { return map_.find(k); }
  // Every triangle sound, every edge used exactly twice in opposite directions, at least one edge.
  [[nodiscard]] bool closed() const noexcept { return closed_; }

 private:
  detail::FlatHashMap<Key, Edge, KeyHash> map_;
  std::vector<Key> order_;
  bool closed_ = false;
};

// The point lies on the closed segment a-b (exactly).
[[nodiscard]] bool on_segment(const Point3& a, const Point3& b, const Point3& p) noexcept;
// Two opposite uses, finite, and the two faces at the edge not coplanar.
[[nodiscard]] bool is_arris(const Edge& e) noexcept;
// 1 when all of a's corners lie in b's band, 0 when not, 2 when the incidence budget tripped.
[[nodiscard]] std::uint8_t checked_band(const selection::Face& a, const selection::Face& b) noexcept;

// Whether host faces are joined to a selected face by a continuous, nearly flat patch of the host.
class Guard {
 public:
  Guard(std::span<const selection::Face> faces, std::span<const Triangle3> host) : faces_(faces), host_(host) {}
  // 1 separate, 0 joined, 2 the budget tripped.
  [[nodiscard]] std::uint8_t separate(std::size_t s, const std::vector<std::size_t>& targets);
  // The host edge index's closed flag (built on first need); 2 when the budget tripped.
  [[nodiscard]] std::uint8_t closed_edge_incidence();
  // The host edge index (built on first need); null when the budget tripped.
  [[nodiscard]] const Edges* host_edges();

 private:
  std::span<const selection::Face> faces_;
  std::span<const Triangle3> host_;
  std::optional<Edges> edges_;
  bool edges_failed_ = false;
  std::optional<detail::FlatHashMap<near_band::VertexKey, std::vector<std::uint32_t>, near_band::VertexKeyHash>>
      adjacency_;
  std::optional<std::size_t> cached_s_;
  std::vector<std::size_t> cached_targets_;
  std::uint8_t cached_answer_ = 0;
};

}  // namespace korvo::geometry::kernel::plane_weld
