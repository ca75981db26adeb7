/*
 * Decides which corners of 3D rings can be dropped because they lie on a straight line in the
 * rings that use them. note_ring gathers a record per position, settle withdraws corners whose
 * removal would leave a badly triangulated polygon, and kept_corners lists what remains of a ring.
 * Note the rings first, then settle, then ask, because a later ring can still pin a corner. The
 * corner map and the cell grid are shared by these steps; settle changes only the map.
 */
#include "korvo/geometry/straight_corners.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "korvo/geometry/numeric.hpp"

namespace korvo::geometry::triangulation {
namespace {

constexpr std::size_t kSmallRing = 8;
constexpr std::size_t kMinTestedRing = 4;
constexpr std::size_t kMaxTestedRing = 32;

Point3 sub(const Point3& a, const Point3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double dot(const Point3& a, const Point3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Point3 cross(const Point3& a, const Point3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double length(const Point3& a) { return std::sqrt(dot(a, a)); }

std::uint64_t fx_mix(std::uint64_t h, std::uint64_t w) {
  return (std::rotl(h, 5) ^ w) * 0x51'7c'c1'b7'27'22'0a'95ULL;
}

// An overflow can only happen in the direction of b, so its sign picks the limit. A cell at the
// edge of the range then has itself as neighbour instead of one at the far end.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

// A thinned polygon's triangulation is bad when it does not hold h - 2 triangles or holds a
// sliver (doubled area at most 1e-4 times its longest edge squared).
template <typename Index>
bool triangulation_is_bad(std::span<const Point3> poly, std::span<const Index> tris) {
  const std::size_t h = poly.size();
  // settle passes polygons of at least 4 corners, so h - 2 cannot wrap.
  if (tris.size() != 3 * (h - 2)) return true;
  for (std::size_t t = 0; t + 2 < tris.size(); t += 3) {
    const Point3& a = poly[tris[t]];
    const Point3& b = poly[tris[t + 1]];
    const Point3& c = poly[tris[t + 2]];
    const double ab = dot(sub(b, a), sub(b, a));
    const double bc = dot(sub(c, b), sub(c, b));
    const double ca = dot(sub(a, c), sub(a, c));
    const double longest_sq = std::max({ab, bc, ca});
    // Doubled area is the longest edge times the height over it, so this limits the height to 1e-4
    // of that edge: for an edge of 10, a height of 0.001 or less is bad.
    if (length(cross(sub(b, a), sub(c, a))) <= 1e-4 * longest_sq) return true;
  }
  return false;
}

}  // namespace

std::size_t StraightCorners::KeyHash::operator()(const Key& key) const noexcept {
  return static_cast<std::size_t>(fx_mix(fx_mix(fx_mix(0, key[0]), key[1]), key[2]));
}

std::size_t StraightCorners::CellHash::operator()(const Cell& cell) const noexcept {
  return static_cast<std::size_t>(fx_mix(fx_mix(fx_mix(0, static_cast<std::uint64_t>(cell[0])),
                                                static_cast<std::uint64_t>(cell[1])),
                                         static_cast<std::uint64_t>(cell[2])));
}

// Positions match only bit for bit: 0.0 and -0.0 are different keys. Corners that differ by
// rounding meet through the grid instead.
StraightCorners::Key StraightCorners::key_of(const Point3& p) {
  return {std::bit_cast<std::uint64_t>(p.x), std::bit_cast<std::uint64_t>(p.y), std::bit_cast<std::uint64_t>(p.z)};
}

StraightCorners::Cell StraightCorners::cell_of(const Point3& p) const {
  return {saturate_to_i64(std::floor(p.x / cell_size_)), saturate_to_i64(std::floor(p.y / cell_size_)),
          saturate_to_i64(std::floor(p.z / cell_size_))};
}

const StraightCorners::Record* StraightCorners::record_of(const Point3& p) const {
  const auto it = corners_.find(key_of(p));
  return it == corners_.end() ? nullptr : &it->second;
}

// Once a ring of more than 8 corners uses a straight corner, it goes only if such a ring was seen
// to lose an edge there.
bool StraightCorners::dissolvable(const Record& r) {
  return r.straight_everywhere && (r.largest_ring <= kSmallRing || r.loses_edge);
}

// The spread runs over the three axes together: x from 1000 to 1001 with y and z at 0 gives 1001 *
// 1e-5 = 0.01001. A result of 0 stands for no usable spread.
double StraightCorners::cell_size_for(std::span<const Point3> points) {
  if (points.empty()) return 0.0;
  double lo = points[0].x;
  double hi = lo;
  for (const Point3& p : points) {
    lo = std::min({lo, p.x, p.y, p.z});
    hi = std::max({hi, p.x, p.y, p.z});
  }
  const double size = 1e-5 * (hi - lo);
  return (size > 0.0 && std::isfinite(size)) ? size : 0.0;
}

// For a = (0,0,0) and b = (10,0,0), p = (4,0.000005,0) gives t = 0.4 and an offset of 5e-6, within
// the allowed 1e-5. A spike at (12,0,0) gives t = 1.2 and is refused although it is on the line.
bool StraightCorners::is_straight(const Point3& a, const Point3& p, const Point3& b) {
  const Point3 h = sub(b, a);
  const double len_sq = dot(h, h);
  if (!(len_sq > 0.0)) return false;
  const Point3 ap = sub(p, a);
  const double t = dot(ap, h) / len_sq;
  if (!(t > 0.0 && t < 1.0)) return false;
  const Point3 off{ap.x - t * h.x, ap.y - t * h.y, ap.z - t * h.z};
  return length(off) <= 1e-6 * std::sqrt(len_sq);
}

void StraightCorners::note_ring(std::span<const Point3> ring, bool no_straight) {
  const std::size_t n = ring.size();
  std::vector<bool> straight(n, false);
  bool any_straight = false;
  // Rings outside this size range leave their corners marked as not straight, which pins those
  // positions in other rings too.
  if (!no_straight && n >= kMinTestedRing && n <= kMaxTestedRing) {
    for (std::size_t i = 0; i < n; ++i) {
      straight[i] = is_straight(ring[(i + n - 1) % n], ring[i], ring[(i + 1) % n]);
      any_straight = any_straight || straight[i];
    }
  }
  std::vector<bool> lost(n, false);
  if (n > kSmallRing && any_straight) lost = corners_losing_an_edge(ring);

  for (std::size_t i = 0; i < n; ++i) {
    Record& r = corners_[key_of(ring[i])];
    const std::size_t old = r.largest_ring;
    r.straight_everywhere = r.straight_everywhere && straight[i];
    if (straight[i]) r.loses_edge = r.loses_edge || lost[i];
    r.largest_ring = std::max(old, n);
    // A size of 0 marks a position not met before, so it enters the grid once however many rings
    // share it.
    if (old == 0 && cell_size_ > 0.0) grid_[cell_of(ring[i])].push_back(ring[i]);
  }
}

// A corner also stays when a recorded corner in its own or a touching cell has to stay, so
// near-duplicates of one position are not treated differently. Without a cell size there is no
// grid to ask.
bool StraightCorners::dissolves(const Point3& position) const {
  if (cell_size_ == 0.0) return true;
  const Cell centre = cell_of(position);
  for (std::int64_t dx = -1; dx <= 1; ++dx) {
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
      for (std::int64_t dz = -1; dz <= 1; ++dz) {
        const Cell cell{saturating_add(centre[0], dx), saturating_add(centre[1], dy), saturating_add(centre[2], dz)};
        const auto it = grid_.find(cell);
        if (it == grid_.end()) continue;
        for (const Point3& p : it->second) {
          const Record* r = record_of(p);
          if (r == nullptr || !dissolvable(*r)) return false;
        }
      }
    }
  }
  return true;
}

std::optional<std::vector<std::size_t>> StraightCorners::kept_corners(std::span<const Point3> ring) const {
  const std::size_t n = ring.size();
  std::vector<std::size_t> kept;
  kept.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Record* r = corners_.empty() ? nullptr : record_of(ring[i]);
    const bool goes = r != nullptr && dissolvable(*r) && dissolves(ring[i]);
    if (!goes) kept.push_back(i);
  }
  if (kept.size() < 3 || kept.size() == n) return std::nullopt;
  // A quad that still has a straight corner is turned to start there, so that quad_split_3d cuts
  // from it. For (0,0), (1,0), (2,0), (2,2) the cut 0-2 would leave a flat triangle; starting at
  // (1,0) gives two real ones.
  if (kept.size() == 4) {
    for (std::size_t k = 0; k < 4; ++k) {
      const Point3& prev = ring[kept[(k + 3) % 4]];
      const Point3& next = ring[kept[(k + 1) % 4]];
      if (is_straight(prev, ring[kept[k]], next)) {
        std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(k), kept.end());
        break;
      }
    }
  }
  return kept;
}

void StraightCorners::settle(std::span<const Ring3> rings) {
  std::vector<bool> done(rings.size(), false);
  bool changed = true;
  // Pinning the corners of one ring gives its neighbours more corners, which can make their
  // triangulation bad in turn, so passes repeat. The loop ends because a repeat needs a ring newly
  // marked done.
  while (changed) {
    changed = false;
    for (std::size_t r = 0; r < rings.size(); ++r) {
      if (done[r]) continue;
      const Ring3& ring = rings[r];
      const auto kept = kept_corners(ring);
      if (!kept) continue;
      const std::size_t h = kept->size();
      if (h <= 3) continue;
      std::vector<Point3> poly;
      poly.reserve(h);
      for (const std::size_t i : *kept) poly.push_back(ring[i]);

      bool bad = false;
      if (h == 4) {
        const auto quad = quad_split_3d(poly[0], poly[1], poly[2], poly[3]);
        bad = triangulation_is_bad<std::uint32_t>(poly, quad);
      } else {
        const auto tris = triangulate_planar_face(poly, {});
        if (!tris) continue;
        bad = triangulation_is_bad<std::uint32_t>(poly, *tris);
      }
      if (!bad) continue;

      // Every corner of this ring is kept from now on, in every ring.
      for (const Point3& p : ring) {
        const auto it = corners_.find(key_of(p));
        if (it != corners_.end()) it->second.straight_everywhere = false;
      }
      done[r] = true;
      changed = true;
    }
  }
}

}  // namespace korvo::geometry::triangulation
