#pragma once
// Straight corners across the rings of one face set.
//
// Decides, for a set of planar faces sharing corner positions, which ring corners may be left
// out when each face is triangulated: a corner may go only when it lies on the straight line
// between its neighbours in every ring that uses its position, when it is a corner of small
// rings only (at most 8 corners) or one that ear clipping would lose anyway, and when every
// corner position recorded near it may go as well. The decision is per position, so two faces
// meeting at a position agree on it; a face whose thinned polygon triangulates badly gets all
// its corners back, in every face. One record serves one face-set evaluation on one thread.
//
// Calling order: note_ring on every face's outer ring (no_straight set when the face has an
// inner bound of at least 3 points) and on every inner bound (no_straight set); settle on the
// outer rings; then kept_corners on the outer ring of every face without such an inner bound.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "korvo/geometry/triangulation.hpp"

namespace korvo::geometry::triangulation {

class StraightCorners {
 public:
  // `cell_size` 0 switches the neighbourhood grid off.
  explicit StraightCorners(double cell_size = 0.0) : cell_size_(cell_size) {}

  // The cell size a face-set evaluation uses: 1e-5 times (the largest coordinate value of its
  // points on any axis minus the smallest), or 0 when that is not a positive finite number.
  [[nodiscard]] static double cell_size_for(std::span<const Point3> points);

  // Records every corner of one ring.
  void note_ring(std::span<const Point3> ring, bool no_straight);

  // Gives the corners back to rings whose thinned polygon triangulates badly, until nothing
  // changes.
  void settle(std::span<const Ring3> rings);

  // Nothing: triangulate the ring as it is. Otherwise the corner numbers to keep, in ring order
  // (a kept quad starts at its first straight corner, if any).
  [[nodiscard]] std::optional<std::vector<std::size_t>> kept_corners(std::span<const Point3> ring) const;

  // Whether a position with a dissolvable record may go: every position recorded in the 27
  // grid cells around it must be dissolvable too (always true with cell size 0).
  [[nodiscard]] bool dissolves(const Point3& position) const;

  // Straight test of corner p between a and b: the projection onto the chord a-b falls strictly
  // inside it and p lies within 1e-6 chord lengths of it.
  [[nodiscard]] static bool is_straight(const Point3& a, const Point3& p, const Point3& b);

 private:
  struct Record {
    std::size_t largest_ring = 0;
    bool straight_everywhere = true;
    bool loses_edge = false;
  };
  using Key = std::array<std::uint64_t, 3>;
  using Cell = std::array<std::int64_t, 3>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  struct CellHash {
    std::size_t operator()(const Cell& cell) const noexcept;
  };

  static Key key_of(const Point3& p);
  [[nodiscard]] Cell cell_of(const Point3& p) const;
  [[nodiscard]] const Record* record_of(const Point3& p) const;
  [[nodiscard]] static bool dissolvable(const Record& r);

  std::unordered_map<Key, Record, KeyHash> corners_;
  std::unordered_map<Cell, std::vector<Point3>, CellHash> grid_;
  double cell_size_ = 0.0;
};

}  // namespace korvo::geometry::triangulation
