// Half-space solids: the operand read as a plane, the host clipped by it, and the opening the clip
// leaves closed with triangulated caps.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/placement.hpp"
#include "korvo/geometry/triangulation.hpp"
#include "processors/boolean/boolean.hpp"
#include "router/decode_util.hpp"

namespace korvo::geometry::processors {

using diagnostics::BoolFailureKind;

namespace {

// Above this many box and edge tests the nesting of a section's loops is not traced: the section is
// left uncapped and unsnapped, like one whose boundary cannot be followed. Real sections, even with
// thousands of loops, stay far below it; a crafted one of tens of thousands of loops would make the
// nesting quadratic.
constexpr std::uint64_t kNestingVisitLimit = 64'000'000;

// A process-wide seed for the hash maps keyed by coordinates read from the file.
std::uint64_t hash_seed() {
  // The seed is drawn once per process, two draws filling the high and low halves, and every table
  // shares it. Iteration order over these tables can therefore change between runs, so code that
  // walks one must not let that order decide its result.
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t(device()) << 32) ^ device();
  }();
  return seed;
}

// Xor-shifts and odd multiplications can each be undone, so two different inputs never give the
// same 64-bit output; collisions arise only when a table reduces the value to a bucket.
std::uint64_t mix(std::uint64_t z) noexcept {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  z ^= z >> 31;
  return z;
}

// Grid cell of a vertex: each coordinate divided by the weld tolerance and rounded. Vertices with
// equal keys are welded into one.
struct CellKey {
  std::int64_t x, y, z;
  friend bool operator==(const CellKey&, const CellKey&) = default;
};
struct CellHash {
  std::uint64_t seed = hash_seed();
  // Each coordinate is folded in after the previous one has been mixed, so the order counts and
  // (1, 2, 0) does not simply cancel against (2, 1, 0) as a plain xor would.
  std::size_t operator()(const CellKey& k) const noexcept {
    std::uint64_t h = mix(seed ^ std::uint64_t(k.x));
    h = mix(h ^ std::uint64_t(k.y));
    return static_cast<std::size_t>(mix(h ^ std::uint64_t(k.z)));
  }
};
struct SeededHash {
  std::uint64_t seed = hash_seed();
  std::size_t operator()(std::uint64_t v) const noexcept { return static_cast<std::size_t>(mix(seed ^ v)); }
};

// Nearest integer, halves away from zero, saturated; NaN gives 0.
std::int64_t round_saturated(double v) noexcept {
  // NaN and values outside the integer range must be caught before the cast, which is undefined
  // for them.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The bound is 2^63, which a double holds exactly while the largest int64 does not; hence the
  // test is "at or above", not "above".
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Signed distance for a unit `n`: positive on the side `n` points to. A longer `n` would scale the
// result, so callers normalise first.
double plane_distance(const Vec3d& v, const Vec3d& point, const Vec3d& n) noexcept {
  return ((v[0] - point[0]) * n[0] + (v[1] - point[1]) * n[1]) + (v[2] - point[2]) * n[2];
}

// A tighter test than the weld tolerance. The bound grows with the size of the terms that were
// subtracted, to absorb their single-precision rounding: with n = (0, 0, 1) and both heights near
// 10, scale is 20 and the bound about 1.9e-5.
bool exactly_on_plane(const Vec3d& v, const Vec3d& point, const Vec3d& n, double d) noexcept {
  double scale = 0.0;
  for (std::size_t a = 0; a < 3; ++a) scale += (std::fabs(v[a]) + std::fabs(point[a])) * std::fabs(n[a]);
  return std::fabs(d) <= 0x1p-20 * scale + 0x1p-1022;
}

Vec3d vertex(const Mesh& mesh, std::size_t i) noexcept {
  return {mesh.positions[3 * i], mesh.positions[3 * i + 1], mesh.positions[3 * i + 2]};
}

Vector3 to_vec(const Vec3d& v) noexcept { return {v[0], v[1], v[2]}; }

// Shoelace sum: positive for a counterclockwise ring, negative for a clockwise one. The unit
// square (0,0), (1,0), (1,1), (0,1) sums to 2 and gives 1. The capping code relies on the sign to
// orient outer rings and holes.
double signed_area(const std::vector<Point2>& ring) noexcept {
  double sum = 0.0;
  for (std::size_t i = 0; i < ring.size(); ++i) sum += ring[i].perp_dot(ring[(i + 1) % ring.size()]);
  return 0.5 * sum;
}

// Even-odd containment of a point in a ring, counting edge visits.
bool contains(const std::vector<Point2>& ring, const Point2& p, std::uint64_t& visits) noexcept {
  bool inside = false;
  visits += ring.size();
  for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const Point2& a = ring[i];
    const Point2& b = ring[j];
    // The two strict comparisons put a corner level with the point on one side only, so a crossing
    // through a corner is not counted twice. A level edge fails the first test, which also keeps
    // the division from having a zero divisor.
    if ((p.y < a.y) != (p.y < b.y) && p.x < a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y)) inside = !inside;
  }
  return inside;
}

// Starts inverted, with minimum above maximum, so that the first point sets both ends.
struct Box2 {
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  double max_x = -std::numeric_limits<double>::infinity(), max_y = max_x;
  // Whether the point may lie inside: NaN coordinates are never excluded by the box.
  [[nodiscard]] bool may_contain(const Point2& p) const noexcept {
    return !(p.x < min_x || p.x > max_x || p.y < min_y || p.y > max_y);
  }
};

Box2 widened_box(const std::vector<Point2>& ring) noexcept {
  Box2 box;
  bool nan = false;
  for (const Point2& p : ring) {
    // `std::min` and `std::max` with these argument orders silently drop a NaN, so it has to be
    // noted separately.
    if (std::isnan(p.x) || std::isnan(p.y)) nan = true;
    box.min_x = std::min(box.min_x, p.x);
    box.max_x = std::max(box.max_x, p.x);
    box.min_y = std::min(box.min_y, p.y);
    box.max_y = std::max(box.max_y, p.y);
  }
  if (nan || ring.empty()) {
    // A ring with a NaN coordinate excludes nothing by its box.
    const double inf = std::numeric_limits<double>::infinity();
    return Box2{-inf, -inf, inf, inf};
  }
  // Widened by a relative margin so that the box never rejects a point the ring test would accept.
  const double margin_x = (box.max_x - box.min_x) * 1e-9 + std::fabs(box.max_x) * 1e-12 + std::fabs(box.min_x) * 1e-12;
  // For y from 0 to 10 the margin is about 1e-8. The terms in the absolute values keep it above
  // zero for a flat box lying away from the origin.
  const double margin_y = (box.max_y - box.min_y) * 1e-9 + std::fabs(box.max_y) * 1e-12 + std::fabs(box.min_y) * 1e-12;
  box.min_x -= margin_x;
  box.max_x += margin_x;
  box.min_y -= margin_y;
  box.max_y += margin_y;
  return box;
}

// For each loop, the other loops whose ring contains its first point (even-odd rule), in
// ascending order; none when the work passes the limit. The loops met are those whose box, along
// the sweep axis, holds the point: the axis is the one on which the boxes hold fewer of the points.
std::optional<std::vector<std::vector<std::size_t>>> first_point_containers(
    const std::vector<std::vector<Point2>>& rings, const std::vector<Box2>& boxes) {
  const std::size_t n = rings.size();
  std::vector<std::vector<std::size_t>> containers(n);
  const auto coordinate = [](const Point2& p, bool y) { return y ? p.y : p.x; };
  const auto low = [](const Box2& b, bool y) { return y ? b.min_y : b.min_x; };
  const auto high = [](const Box2& b, bool y) { return y ? b.max_y : b.max_x; };
  // Points whose coordinate on an axis is not a number are in every box there; they are tested
  // against every loop.
  const auto stabs = [&](bool y) {
    // Counts how many (point, box) pairs overlap along one axis without testing each pair, by
    // sorting box starts and box ends separately.
    std::vector<double> lows(n), highs(n);
    for (std::size_t m = 0; m < n; ++m) {
      lows[m] = low(boxes[m], y);
      highs[m] = high(boxes[m], y);
    }
    std::sort(lows.begin(), lows.end());
    std::sort(highs.begin(), highs.end());
    std::uint64_t total = 0;
    for (std::size_t l = 0; l < n; ++l) {
      const double c = coordinate(rings[l].front(), y);
      if (std::isnan(c)) {
        total += n;
        continue;
      }
      // Boxes that have started at `c` minus those that ended before it are the boxes holding `c`.
      // With boxes 0..2, 1..6 and 5..9 and c = 3, two have started and one has ended, which leaves
      // one.
      const auto started = std::upper_bound(lows.begin(), lows.end(), c) - lows.begin();
      const auto ended = std::lower_bound(highs.begin(), highs.end(), c) - highs.begin();
      total += static_cast<std::uint64_t>(std::max<std::ptrdiff_t>(started - ended, 0));
    }
    return total;
  };
  // A tie goes to x. The choice affects the amount of work, not which containers are found.
  const bool along_y = stabs(true) < stabs(false);

  std::uint64_t visits = 0;
  const auto visit = [&](std::size_t l, std::size_t m) {
    // Counted before the early return, so pairs rejected by their box also use up the limit;
    // `contains` then adds the ring's edge count.
    ++visits;
    const Point2& p = rings[l].front();
    if (m == l || rings[m].size() <= 2 || !boxes[m].may_contain(p)) return;
    if (contains(rings[m], p, visits)) containers[l].push_back(m);
  };
  std::vector<std::size_t> points;
  std::vector<std::size_t> unplaced;
  for (std::size_t l = 0; l < n; ++l) {
    (std::isnan(coordinate(rings[l].front(), along_y)) ? unplaced : points).push_back(l);
  }
  // A NaN coordinate has no place in a sorted order and would break the comparison in the sort
  // below, so these points are kept out of the sweep.
  for (const std::size_t l : unplaced) {
    for (std::size_t m = 0; m < n; ++m) visit(l, m);
    if (visits > kNestingVisitLimit) return std::nullopt;
  }
  // Equal coordinates fall back to the index, which makes the order complete and repeatable.
  std::sort(points.begin(), points.end(), [&](std::size_t a, std::size_t b) {
    const double ca = coordinate(rings[a].front(), along_y);
    const double cb = coordinate(rings[b].front(), along_y);
    return ca != cb ? ca < cb : a < b;
  });
  std::vector<std::size_t> by_low(n);
  for (std::size_t m = 0; m < n; ++m) by_low[m] = m;
  std::sort(by_low.begin(), by_low.end(), [&](std::size_t a, std::size_t b) {
    const double la = low(boxes[a], along_y);
    const double lb = low(boxes[b], along_y);
    return la != lb ? la < lb : a < b;
  });
  std::vector<std::size_t> active;
  std::size_t next = 0;
  // The sweep: `active` gains the boxes whose low end has been reached and loses those whose high
  // end has been passed, so each point meets just the boxes that span it on this axis.
  for (const std::size_t l : points) {
    const double c = coordinate(rings[l].front(), along_y);
    while (next < n && !(low(boxes[by_low[next]], along_y) > c)) active.push_back(by_low[next++]);
    std::size_t kept = 0;
    for (const std::size_t m : active) {
      // The points come in ascending order: a box that ends before this one holds no later one.
      if (high(boxes[m], along_y) < c) continue;
      // Compacts the list in place while reading it. `kept` never runs ahead of the element being
      // read, so nothing unread is overwritten; the resize has to wait until the loop is over.
      active[kept++] = m;
      visit(l, m);
    }
    active.resize(kept);
    if (visits > kNestingVisitLimit) return std::nullopt;
  }
  // The sweep found containers in order of their low ends; the sort restores ascending loop
  // indices.
  for (auto& list : containers) std::sort(list.begin(), list.end());
  return containers;
}

}  // namespace

// Only the presence of the variable counts, not its value, and it is read once: setting it after
// the first call has no effect.
bool half_space_caps_disabled() {
  static const bool disabled = std::getenv("KORVO_HALFSPACE_CAP_OFF") != nullptr;
  return disabled;
}

// Follows the references from half-space to base surface to its position, and stops with an error
// at the first one that is missing or does not resolve. Only a plane is accepted as the base
// surface.
Result<HalfSpacePlan> HalfSpacePlan::lower(const core::DecodedEntity& half_space, core::EntityDecoder& decoder) {
  if (half_space.size() == 0) return std::unexpected(Error::geometry("HalfSpaceSolid missing BaseSurface"));
  const auto surface_id = half_space.get(0)->as_entity_ref();
  if (!surface_id) return std::unexpected(Error::geometry("Failed to resolve BaseSurface"));
  auto surface = decode_util::decode_if_present(decoder, *surface_id);
  if (!surface) return std::unexpected(Error(std::move(surface.error())));
  if (!*surface) return std::unexpected(Error::geometry("Failed to resolve BaseSurface"));
  HalfSpacePlan plan;
  if (half_space.size() >= 2) {
    // Only an explicit false clears the flag; a value that is not an enumeration counts as
    // agreement.
    const auto flag = half_space.get(1)->as_enum();
    plan.agreement = !(flag && (*flag == "F" || *flag == "FALSE"));
  }
  const core::DecodedEntity& plane = **surface;
  if (plane.ifc_type != core::IfcType::IfcPlane) {
    return std::unexpected(
        Error::geometry(fmt::format("Expected IfcPlane for HalfSpaceSolid, got {}", plane.ifc_type.name())));
  }
  if (plane.size() == 0) return std::unexpected(Error::geometry("IfcPlane missing Position"));
  const auto position_id = plane.get(0)->as_entity_ref();
  if (!position_id) return std::unexpected(Error::geometry("Failed to resolve Plane position"));
  auto position = decode_util::decode_if_present(decoder, *position_id);
  if (!position) return std::unexpected(Error(std::move(position.error())));
  if (!*position) return std::unexpected(Error::geometry("Failed to resolve Plane position"));
  auto placement = Axis2Placement::read_3d(**position, decoder);
  if (!placement) return std::unexpected(Error(std::move(placement.error())));
  const Matrix4 frame = placement->matrix();
  // The plane's normal is the Z axis of its placement, and its point is the placement's origin.
  const Vector3 z = frame.column3(2);
  const double length = z.norm();
  const Vector3 origin = frame.column3(3);
  plan.point = {origin.x, origin.y, origin.z};
  plan.normal = {z.x / length, z.y / length, z.z / length};
  return plan;
}

Result<Mesh> HalfSpacePlan::clip(const Mesh& host) const {
  // A half-space without agreement is cut with the reversed normal. The clip and the caps must get
  // the same `n`, because the caps take their facing from it.
  const Vec3d n = agreement ? normal : Vec3d{-normal[0], -normal[1], -normal[2]};
  const double length = std::sqrt((n[0] * n[0] + n[1] * n[1]) + n[2] * n[2]);
  csg::ClippingProcessor clipper(1.0);
  Mesh clipped = clipper.clip_mesh(host, csg::Plane{point, {n[0] / length, n[1] / length, n[2] / length}});
  // The result is not consulted: when the section cannot be fully capped, the clipped mesh is
  // returned all the same.
  cap_half_space_clip(clipped, point, n);
  return clipped;
}

// Turns any error of `lower` into a recorded difference failure that carries the operand's type
// name; the error's own text is not kept. The caller sees just an empty optional.
std::optional<HalfSpacePlan> half_space_plane_or_record(BooleanClippingProcessor& processor,
                                                        const core::DecodedEntity& half_space,
                                                        core::EntityDecoder& decoder) {
  auto plan = HalfSpacePlan::lower(half_space, decoder);
  if (plan) return *plan;
  processor.record_failure(BoolOp::Difference, BoolFailureReason::with_text(BoolFailureKind::UnsupportedOperand,
                                                                           std::string(half_space.ifc_type.name())));
  return std::nullopt;
}

// Merges vertices that round to the same cell. With a tolerance of 0.001, 0.0097 and 0.0104 both
// give cell 10 and weld. `remap` gets one entry per mesh vertex; the other lists have one entry
// per welded vertex.
SectionWeld weld_section(const Mesh& mesh, const Vec3d& point, const Vec3d& n, double tolerance) {
  SectionWeld weld;
  const std::size_t count = mesh.vertex_count();
  weld.remap.reserve(count);
  std::unordered_map<CellKey, std::uint32_t, CellHash> cells;
  cells.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Vec3d v = vertex(mesh, i);
    const CellKey key{round_saturated(v[0] / tolerance), round_saturated(v[1] / tolerance),
                      round_saturated(v[2] / tolerance)};
    const double d = plane_distance(v, point, n);
    const bool exact = exactly_on_plane(v, point, n, d);
    const auto [it, inserted] = cells.try_emplace(key, static_cast<std::uint32_t>(weld.positions.size()));
    if (inserted) {
      weld.positions.push_back(v);
      weld.on_section.push_back(std::fabs(d) <= tolerance);
      weld.exact.push_back(exact);
    } else {
      const std::uint32_t w = it->second;
      // The first vertex of a cell represents it until one lying exactly on the plane arrives,
      // which then takes over position and flags. Later exact vertices change nothing, so the
      // representative depends on mesh order alone.
      if (!weld.exact[w] && exact) {
        weld.exact[w] = true;
        weld.on_section[w] = true;
        weld.positions[w] = v;
      }
    }
    weld.remap.push_back(it->second);
  }
  return weld;
}

// Gives wall vertices on the cut the position of their welded representative, from which the caps
// are built, so both sides of the seam meet. Vertices that are merely within the weld tolerance
// stay where they are.
void snap_to_section(Mesh& mesh, const Vec3d& point, const Vec3d& n, const SectionWeld& weld) {
  // The weld is older than the caps: cap vertices appended since have no `remap` entry and are
  // left alone.
  const std::size_t count = std::min(mesh.vertex_count(), weld.remap.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t w = weld.remap[i];
    if (!weld.on_section[w]) continue;
    const Vec3d v = vertex(mesh, i);
    if (!exactly_on_plane(v, point, n, plane_distance(v, point, n))) continue;
    mesh.positions[3 * i] = static_cast<float>(weld.positions[w][0]);
    mesh.positions[3 * i + 1] = static_cast<float>(weld.positions[w][1]);
    mesh.positions[3 * i + 2] = static_cast<float>(weld.positions[w][2]);
  }
}

// Returns true only when the whole section was closed. On false, caps of some loops may already
// have been added, but no vertex has been snapped.
bool cap_half_space_clip(Mesh& mesh, const Vec3d& point, const Vec3d& normal) {
  if (half_space_caps_disabled()) return false;
  if (mesh.indices.size() < 3 || mesh.positions.size() < 9) return false;
  const double n_len = std::sqrt((normal[0] * normal[0] + normal[1] * normal[1]) + normal[2] * normal[2]);
  // Written as a negation so that a NaN length is refused too.
  if (!(n_len > 1e-12)) return false;
  const Vec3d n{normal[0] / n_len, normal[1] / n_len, normal[2] / n_len};

  // Weld tolerance from the box diagonal, computed in single precision.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::array<float, 3> lo{kInf, kInf, kInf};
  std::array<float, 3> hi{-kInf, -kInf, -kInf};
  for (std::size_t i = 0; i < mesh.positions.size() / 3 * 3; ++i) {
    const float v = mesh.positions[i];
    if (std::isnan(v)) continue;
    lo[i % 3] = std::min(lo[i % 3], v);
    hi[i % 3] = std::max(hi[i % 3], v);
  }
  const float ex = hi[0] - lo[0], ey = hi[1] - lo[1], ez = hi[2] - lo[2];
  const float diagonal = std::sqrt(ex * ex + ey * ey + ez * ez);
  // A diagonal of 10 gives 1e-4; below a diagonal of 0.1 the floor of 1e-6 applies.
  const double tol = std::max(1e-5 * double(diagonal), 1e-6);

  const SectionWeld weld = weld_section(mesh, point, n, tol);

  // Directed edges of the welded triangles.
  std::unordered_set<std::uint64_t, SeededHash> edges;
  edges.reserve(mesh.indices.size());
  const std::size_t count = mesh.vertex_count();
  // The start vertex fills the high half and the end vertex the low half, so an edge and its
  // reverse have different keys.
  const auto edge_key = [](std::uint32_t a, std::uint32_t b) { return (std::uint64_t(a) << 32) | b; };
  for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
    const std::uint32_t ia = mesh.indices[t], ib = mesh.indices[t + 1], ic = mesh.indices[t + 2];
    if (ia >= count || ib >= count || ic >= count) continue;
    const std::uint32_t a = weld.remap[ia], b = weld.remap[ib], c = weld.remap[ic];
    // A triangle with two corners in one cell has shrunk to a line. Its remaining sides run along
    // one edge in both directions and would make an open edge there look closed.
    if (a == b || b == c || a == c) continue;
    edges.insert(edge_key(a, b));
    edges.insert(edge_key(b, c));
    edges.insert(edge_key(c, a));
  }
  // Open section edges: a successor for each section vertex that starts one.
  std::unordered_map<std::uint32_t, std::uint32_t, SeededHash> next;
  for (const std::uint64_t e : edges) {
    const auto u = static_cast<std::uint32_t>(e >> 32);
    const auto v = static_cast<std::uint32_t>(e);
    // An edge also present in reverse has a triangle on both sides; one without its reverse
    // borders an opening. Open edges off the plane were not made by this cut and are passed over
    // next.
    if (edges.contains(edge_key(v, u))) continue;
    if (!weld.on_section[u] || !weld.on_section[v]) continue;
    const auto [it, inserted] = next.try_emplace(u, v);
    // Edges come in hash order, which varies with the seed, so the smallest end vertex wins
    // instead of the first one met.
    if (!inserted && v < it->second) it->second = v;  // a fixed choice among several
  }
  // Loops, walked from the smallest unvisited key.
  std::vector<std::uint32_t> starts;
  starts.reserve(next.size());
  for (const auto& [u, v] : next) starts.push_back(u);
  std::sort(starts.begin(), starts.end());
  std::unordered_set<std::uint32_t, SeededHash> visited;
  std::vector<std::vector<std::uint32_t>> loops;
  bool incomplete = false;
  for (const std::uint32_t s : starts) {
    if (visited.contains(s)) continue;
    std::vector<std::uint32_t> loop;
    std::uint32_t cur = s;
    bool closed = false;
    while (true) {
      if (!loop.empty() && cur == s) {
        closed = true;
        break;
      }
      // Reaching a visited vertex other than the start means the path runs into itself or into an
      // earlier one, so it is not a loop.
      if (!visited.insert(cur).second) break;
      loop.push_back(cur);
      const auto it = next.find(cur);
      if (it == next.end()) break;
      cur = it->second;
    }
    if (!closed) {
      // Loops that do close are still capped, but the section can no longer count as complete.
      incomplete = true;
      continue;
    }
    if (loop.size() >= 3) loops.push_back(std::move(loop));
  }
  if (loops.empty()) return false;

  // In-plane basis.
  Vector3 e{0.0, 0.0, 1.0};
  // Picks the axis on which the normal has its smallest component, so the cross product below
  // stays well away from zero.
  const double ax = std::fabs(n[0]), ay = std::fabs(n[1]), az = std::fabs(n[2]);
  if (ax <= ay && ax <= az) {
    e = {1.0, 0.0, 0.0};
  } else if (ay <= az) {
    e = {0.0, 1.0, 0.0};
  }
  const Vector3 nv = to_vec(n);
  Vector3 u = e.cross(nv);
  u = u / u.norm();
  // This order makes u × v equal to -n. For n = (0, 0, 1), u is (0, -1, 0) and v is (-1, 0, 0), so
  // a counterclockwise ring in (u, v) faces -n, as the caps must.
  Vector3 v = u.cross(nv);
  v = v / v.norm();
  // Measuring from a vertex of the section keeps the 2D coordinates small when the model lies far
  // from the origin.
  const Vector3 o = to_vec(weld.positions[loops.front().front()]);
  std::vector<std::vector<Point2>> rings(loops.size());
  std::vector<Box2> boxes(loops.size());
  for (std::size_t l = 0; l < loops.size(); ++l) {
    rings[l].reserve(loops[l].size());
    for (const std::uint32_t w : loops[l]) {
      const Vector3 p = to_vec(weld.positions[w]) - o;
      rings[l].push_back(Point2{p.dot(u), p.dot(v)});
    }
    boxes[l] = widened_box(rings[l]);
  }

  // Nesting depth of each loop: the loops that contain its first point. A sweep meets only the
  // loops whose box may hold the point; every loop met and every edge tested counts against the
  // limit. The containers found give the holes of every outer loop as well, so that a section
  // given up for its size stays wholly uncapped.
  const auto containers = first_point_containers(rings, boxes);
  if (!containers) return false;
  // Even depth bounds material, odd depth a hole. An outline, a hole in it and an island in that
  // hole have depths 0, 1 and 2.
  std::vector<std::size_t> depth(loops.size(), 0);
  for (std::size_t l = 0; l < loops.size(); ++l) depth[l] = (*containers)[l].size();
  std::vector<std::vector<std::size_t>> holes_of(loops.size());
  for (std::size_t m = 0; m < loops.size(); ++m) {
    for (const std::size_t l : (*containers)[m]) {
      // A hole belongs to the container exactly one level above it: a hole at depth 3 goes to the
      // island at depth 2, not to the outline at depth 0.
      if (depth[l] % 2 == 0 && depth[m] == depth[l] + 1) holes_of[l].push_back(m);
    }
  }

  bool any_outer = false;
  bool all_triangulated = true;
  for (std::size_t l = 0; l < loops.size(); ++l) {
    if (depth[l] % 2 != 0) continue;
    any_outer = true;
    std::vector<Point2> outer = rings[l];
    // Outer rings are passed on counterclockwise and holes clockwise, whatever direction the walk
    // gave them.
    if (signed_area(outer) < 0.0) std::reverse(outer.begin(), outer.end());
    std::vector<triangulation::Ring2> holes;
    for (const std::size_t m : holes_of[l]) {
      std::vector<Point2> hole = rings[m];
      if (signed_area(hole) > 0.0) std::reverse(hole.begin(), hole.end());
      holes.push_back(std::move(hole));
    }
    auto triangulated = triangulation::refined_impl(outer, holes);
    if (!triangulated) {
      all_triangulated = false;
      continue;
    }
    // Taken before any cap vertex is added, since the triangulation's indices start at 0. Caps get
    // vertices of their own, so the walls keep their normals.
    const auto base = static_cast<std::uint32_t>(mesh.vertex_count());
    const Vec3d cap_normal{-n[0], -n[1], -n[2]};
    std::vector<Vector3> placed;
    placed.reserve(triangulated->vertices.size());
    for (const Point2& q : triangulated->vertices) {
      const Vector3 p = o + u * q.x + v * q.y;
      placed.push_back(p);
      mesh.add_vertex({p.x, p.y, p.z}, cap_normal);
    }
    const auto& idx = triangulated->indices;
    for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
      const std::size_t i = idx[t], j = idx[t + 1], k = idx[t + 2];
      if (i >= placed.size() || j >= placed.size() || k >= placed.size()) continue;
      const Vector3 facing = (placed[j] - placed[i]).cross(placed[k] - placed[i]);
      const auto bi = base + static_cast<std::uint32_t>(i);
      const auto bj = base + static_cast<std::uint32_t>(j);
      const auto bk = base + static_cast<std::uint32_t>(k);
      // Triangles facing along `n` have two corners swapped, so that the winding agrees with
      // `cap_normal`.
      if (facing.dot(nv) > 0.0) {
        mesh.indices.insert(mesh.indices.end(), {bi, bk, bj});
      } else {
        mesh.indices.insert(mesh.indices.end(), {bi, bj, bk});
      }
    }
  }
  if (!any_outer || !all_triangulated || incomplete) return false;
  // Must come after the caps are built and only for a closed section; otherwise walls would move
  // without a complete cap to meet.
  snap_to_section(mesh, point, n, weld);
  return true;
}

}  // namespace korvo::geometry::processors
