// Oriented boxes, clearances of points against surfaces, penetration depths and the verdict of a
// contact. Element coordinates come from 32-bit floats, so a measured depth or clearance counts only
// when it exceeds an error bound scaled from 2^-22.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "korvo/clash/clash.hpp"
#include "plato/plato.hpp"
#include "vec.hpp"

namespace korvo::clash {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
// The first block of samples whose inside flags contained_solid_is_buried works out together.
constexpr std::size_t kFirstBlock = 32;
// The most triangles near the samples of that test looked at one by one for each sample. A search of
// the tree from a sample costs some thousands of instructions (about 15,000 on a rail model's
// inner solids, most of them searches of a fine ground or embankment), a triangle looked at some
// tens; with at most 32 a third of that model's buried tests found too many near and searched the
// tree for every sample.
constexpr std::size_t kNearMost = 128;
}  // namespace

const std::optional<Obb>& TriMesh::obb() {
  if (obb_state_ == ObbState::NotLooked) {
    obb_ = obb::obb_detect::detect_obb(*this);
    obb_state_ = ObbState::Looked;
  }
  return obb_;
}

namespace depth {

double direction_error(const Vec3& n, const Aabb& a, const Aabb& b) noexcept {
  const double span = kEps * (plato::ext(a) + plato::ext(b));
  double e = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double c =
        std::max({1.0, std::fabs(a.min[i]), std::fabs(a.max[i]), std::fabs(b.min[i]), std::fabs(b.max[i])});
    e += std::fabs(n[i]) * (span + kEps * c);
  }
  return e;
}

namespace {
// surface_clearance from the nearest surface point q of p at distance d.
std::pair<bool, double> clearance_of(const Vec3& p, double d, const Vec3& q, const Aabb& a, const Aabb& b) noexcept {
  if (!(d > 0.0)) return {false, d};
  const Vec3 n = scale(sub(p, q), 1.0 / d);
  return {d > direction_error(n, a, b), d};
}
}  // namespace

std::pair<bool, double> surface_clearance(const TriMesh& mesh, const Vec3& p, const Aabb& a, const Aabb& b,
                                          Work* work) {
  const auto [d, q] = mesh.closest_on_surface(p, work);
  return clearance_of(p, d, q, a, b);
}

bool clearly_inside(const TriMesh& mesh, const Vec3& p, const Aabb& a, const Aabb& b, Work* work) {
  return mesh.contains_point(p, work) && surface_clearance(mesh, p, a, b, work).first;
}

bool contained_solid_is_buried(const TriMesh& inner, const TriMesh& outer, const Aabb& a, const Aabb& b, Work* work) {
  if (inner.tri_count() == 0) return false;
  const std::size_t nv = inner.vertex_count();
  const TriMesh::Centroid kept = inner.vertex_centroid(work);
  const Vec3& centroid = kept.point;
  const bool with_centroid = kept.inside;
  const auto sample = [&](std::size_t k) { return with_centroid ? (k == 0 ? centroid : inner.vertex(k - 1)) : inner.vertex(k); };
  const std::size_t count = nv + (with_centroid ? 1 : 0);
  if (count == 0 || (work != nullptr && work->exceeded())) return false;
  // Any sample inside and clear of the outer surface decides, so a buried solid's first sample
  // usually ends the test before the others are looked at.
  if (outer.contains_point(sample(0), work) && surface_clearance(outer, sample(0), a, b, work).first) return true;
  // The samples' first occurrences in order: the centroid when taken, then the vertices that
  // repeat neither an earlier vertex nor the centroid bit for bit. A repeat would answer as its
  // first occurrence did, which decided nothing, so only these are looked at.
  std::vector<std::uint32_t> own_firsts;
  const std::vector<std::uint32_t>* distinct = inner.known_first_vertices();
  if (distinct == nullptr) {
    own_firsts = inner.first_vertices();
    distinct = &own_firsts;
  }
  const auto same_bits = [](const Vec3& p, const Vec3& q) { return std::memcmp(p.data(), q.data(), sizeof p) == 0; };
  // Written in place rather than appended: a call per point cost as much as the rest of the loop.
  std::vector<Vec3> firsts(distinct->size() + 1);
  std::size_t taken = 0;
  if (with_centroid) firsts[taken++] = centroid;
  for (const std::uint32_t v : *distinct) {
    const Vec3 p = inner.vertex(v);
    if (with_centroid && same_bits(p, centroid)) continue;
    firsts[taken++] = p;
  }
  firsts.resize(taken);
  // Most clearances asked below lie within the largest error bound a direction can have (samples of
  // a solid resting on the outer surface), and most meshes' triangles near all of the samples are
  // few: the nearest points are then found among those, once gathered, instead of by a search of
  // the whole tree per sample (same answers; see TriMesh::near_surface).
  std::optional<TriMesh::NearSurface> near;
  const auto clearance = [&](const Vec3& s) {
    if (!near) {
      Aabb region = Aabb::empty();
      for (const Vec3& f : firsts) region.expand(f);
      near = outer.near_surface(region, direction_error(Vec3{1.0, 1.0, 1.0}, a, b), kNearMost);
    }
    if (const auto found = outer.closest_near(s, *near, work)) return clearance_of(s, found->first, found->second, a, b);
    return surface_clearance(outer, s, a, b, work);
  };
  // The others in blocks that double in size, each block's inside flags worked out together: when
  // one sample decides it is mostly among the first few, and the rest are then never tested (each
  // flag is the one contains_point gives the point alone, whatever the block).
  std::vector<std::uint8_t> inside;
  std::size_t block = kFirstBlock;
  for (std::size_t from = 1; from < firsts.size(); from += block, block *= 2) {
    const std::size_t n = std::min(block, firsts.size() - from);
    outer.contains_points(std::span<const Vec3>(firsts).subspan(from, n), inside, work, true);
    for (std::size_t k = 0; k < n; ++k) {
      if (work != nullptr && work->exceeded()) return false;
      if (inside[k] != 0 && clearance(firsts[from + k]).first) return true;
    }
  }
  double best_d = -kInf;
  std::optional<Vec3> best;
  for (const Vec3& s : firsts) {
    if (work != nullptr && work->exceeded()) return false;
    const auto [certified, d] = clearance(s);
    if (certified) return false;
    if (d > best_d) {
      best_d = d;
      best = s;
    }
  }
  return best && outer.contains_point(*best, work);
}

std::optional<VertexPenetration> crossing_vertex_penetration(const TriMesh& mesh, const TriMesh& other,
                                                             std::span<const std::uint8_t> marks, Work* work) {
  if (marks.empty()) return std::nullopt;
  std::vector<std::uint32_t> marked;
  for (std::size_t t = 0; t < mesh.tri_count() && t < marks.size(); ++t) {
    if (marks[t] != 0) marked.push_back(static_cast<std::uint32_t>(t));
  }
  return crossing_vertex_penetration_of(mesh, other, marked, work);
}

std::optional<VertexPenetration> crossing_vertex_penetration_of(const TriMesh& mesh, const TriMesh& other,
                                                                std::span<const std::uint32_t> marked, Work* work) {
  // The vertices of the marked triangles in visiting order, each once: the work stays with the
  // crossing triangles however large the mesh is.
  const auto& idx = mesh.indices();
  std::vector<std::uint32_t> order;
  order.reserve(3 * marked.size());
  for (const std::uint32_t t : marked) {
    if (t >= mesh.tri_count()) continue;
    for (int k = 0; k < 3; ++k) order.push_back(idx[3 * std::size_t{t} + k]);
  }
  std::vector<std::uint64_t> keyed(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) keyed[k] = (std::uint64_t{order[k]} << 32) | k;
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint8_t> first(order.size(), 0);
  for (std::size_t k = 0; k < keyed.size(); ++k) {
    if (k == 0 || (keyed[k] >> 32) != (keyed[k - 1] >> 32)) first[keyed[k] & 0xFFFFFFFFu] = 1;
  }
  std::vector<Vec3> points;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (first[k] != 0) points.push_back(mesh.vertex(order[k]));
  }
  std::vector<std::uint8_t> inside;
  other.contains_points(points, inside, work);
  double best = 0.0;
  std::optional<VertexPenetration> out;
  for (std::size_t k = 0; k < points.size(); ++k) {
    if (work != nullptr && work->exceeded()) return out;
    if (inside[k] == 0) continue;
    const Vec3& v = points[k];
    const auto [d, q] = other.closest_on_surface(v, work);
    if (d > best) {
      best = d;
      out = VertexPenetration{d, scale(sub(v, q), 1.0 / d)};
    }
  }
  return out;
}

std::optional<BoxPenetration> box_penetration(TriMesh& m1, TriMesh& m2) {
  const std::optional<Obb>& b1 = m1.obb();
  if (!b1) return std::nullopt;
  const std::optional<Obb>& b2 = m2.obb();
  if (!b2) return std::nullopt;
  const auto pen = obb::obb_penetration(*b1, *b2);
  if (!pen) return std::nullopt;
  const bool pierces = obb::pierces_along(*b1, *b2, sub(b2->centre, b1->centre)) ||
                       obb::pierces_along(*b2, *b1, sub(b1->centre, b2->centre));
  return BoxPenetration{pen->first, pen->second, pierces};
}

std::optional<PairHit> depth_clash_result(const std::optional<BoxPenetration>& p,
                                          const std::optional<VertexPenetration>& v, const Aabb& a, const Aabb& b,
                                          bool report_touch, double box_depth, const Vec3& point,
                                          const Aabb& contact) {
  const double f = plato::Box3::EstimateFloor(a, b);
  const double e = p ? direction_error(p->axis, a, b) : 0.0;
  bool certified = box_depth > f && (!p || p->depth > e);
  if (certified && v && (!p || p->pierces)) certified = v->depth > direction_error(v->direction, a, b);
  PairHit hit;
  hit.point = point;
  hit.box_min = contact.min;
  hit.box_max = contact.max;
  if (!certified) {
    if (!report_touch) return std::nullopt;
    hit.kind = static_cast<std::uint8_t>(ClashKind::Touch);
    hit.distance = 0.0;
    hit.depth_estimated = false;
    return hit;
  }
  hit.kind = static_cast<std::uint8_t>(ClashKind::Hard);
  double depth = 0.0;
  if (!p) {
    depth = box_depth;
    hit.floor = f;
    hit.depth_estimated = true;
  } else if (p->pierces) {
    if (box_depth <= p->depth) {
      depth = box_depth;
      hit.floor = f;
    } else {
      depth = p->depth;
      hit.floor = e;
    }
    hit.depth_estimated = true;
  } else {
    depth = p->depth;
    hit.floor = e;
    hit.depth_estimated = false;
  }
  hit.distance = -depth;
  return hit;
}

}  // namespace depth

namespace obb {

namespace obb_detect {

std::optional<Obb> detect_obb(const TriMesh& mesh) {
  const std::size_t tc = mesh.tri_count();
  if (tc == 0) return std::nullopt;
  const Vec3 r = mesh.tri(0)[0];
  struct Direction {
    Vec3 c;       // first canonical normal
    double t;     // its tolerance
    Vec3 sum{};   // summed normal
    double weight = 0.0;
  };
  std::vector<Direction> dirs;
  std::vector<std::int8_t> assigned(tc, -1);
  double e_max = 0.0;
  for (std::size_t t = 0; t < tc; ++t) {
    const auto [a, b, c] = mesh.tri(t);
    double l[3] = {norm(sub(b, a)), norm(sub(c, b)), norm(sub(a, c))};
    std::sort(l, l + 3);
    const double s1 = l[0];
    const double s2 = l[1];
    const Vec3 n = cross(sub(b, a), sub(c, a));
    const double n2 = norm2(n);
    const double nl = std::sqrt(n2);
    const double bound = 0.001 * s1 * s2;
    if (!(std::isfinite(nl) && std::isfinite(n2) && std::isfinite(bound) && nl >= bound && n2 > 0.0)) continue;
    Vec3 nh = scale(n, 1.0 / nl);
    int big = 0;
    for (int i = 1; i < 3; ++i) {
      if (std::fabs(nh[i]) > std::fabs(nh[big])) big = i;
    }
    if (nh[big] < 0.0) nh = scale(nh, -1.0);
    double largest = 1.0;
    for (const Vec3& p : {a, b, c}) {
      for (int i = 0; i < 3; ++i) largest = std::max(largest, std::fabs(p[i]));
    }
    const double e_t = kEps * largest;
    e_max = std::max(e_max, e_t);
    const double tol = (1.0 / s1 + 1.0 / s2) * e_t / (nl / (s1 * s2));
    int joined = -1;
    for (std::size_t j = 0; j < dirs.size(); ++j) {
      const double m = std::min(dirs[j].t + tol, 0.1);
      if (1.0 - dot(dirs[j].c, nh) <= std::max(m * m * 0.5, 1e-6)) {
        joined = static_cast<int>(j);
        break;
      }
    }
    if (joined < 0) {
      if (dirs.size() == 3) return std::nullopt;
      dirs.push_back(Direction{nh, tol});
      joined = static_cast<int>(dirs.size() - 1);
    }
    Direction& d = dirs[static_cast<std::size_t>(joined)];
    d.sum = add(d.sum, dot(n, d.c) < 0.0 ? scale(n, -1.0) : n);
    d.weight += nl * tol;
    assigned[t] = static_cast<std::int8_t>(joined);
  }
  if (dirs.size() != 3) return std::nullopt;
  Vec3 axis[3];
  double tau[3];
  for (int j = 0; j < 3; ++j) {
    const double len = norm(dirs[j].sum);
    if (!(len > 0.0)) return std::nullopt;
    axis[j] = scale(dirs[j].sum, 1.0 / len);
    tau[j] = dirs[j].weight / len;
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      if (!(std::fabs(dot(axis[i], axis[j])) <= std::max(std::min(tau[i] + tau[j], 0.1), 1e-6))) return std::nullopt;
    }
  }
  int order[3] = {0, 1, 2};
  std::stable_sort(order, order + 3, [&](int x, int y) { return tau[x] < tau[y]; });
  Vec3 frame[3];
  frame[order[0]] = axis[order[0]];
  const Vec3 w = sub(axis[order[1]], scale(frame[order[0]], dot(axis[order[1]], frame[order[0]])));
  const double wl = norm(w);
  if (!(wl >= 0.001 * norm(axis[order[1]]))) return std::nullopt;
  frame[order[1]] = scale(w, 1.0 / wl);
  Vec3 third = cross(frame[order[0]], frame[order[1]]);
  if (dot(third, axis[order[2]]) < 0.0) third = scale(third, -1.0);
  frame[order[2]] = third;
  double lo[3] = {kInf, kInf, kInf};
  double hi[3] = {-kInf, -kInf, -kInf};
  for (std::size_t t = 0; t < tc; ++t) {
    if (assigned[t] < 0) continue;
    const int j = assigned[t];
    for (const Vec3& p : mesh.tri(t)) {
      const double s = dot(sub(p, r), frame[j]);
      lo[j] = std::min(lo[j], s);
      hi[j] = std::max(hi[j], s);
    }
  }
  // The mesh's radius about its first corner, taken only now: most meshes have a fourth direction
  // and are put out above, and the radius costs a root per corner.
  double big_r = 0.0;
  for (std::size_t t = 0; t < tc; ++t) {
    for (const Vec3& p : mesh.tri(t)) big_r = std::max(big_r, norm(sub(p, r)));
  }
  double z[3];
  for (int j = 0; j < 3; ++j) {
    z[j] = std::max(std::min(tau[j], 0.1) * big_r + e_max,
                    1e-6 * std::max({1.0, std::fabs(lo[j]), std::fabs(hi[j])}));
  }
  for (std::size_t t = 0; t < tc; ++t) {
    if (assigned[t] < 0) continue;
    const int j = assigned[t];
    for (const Vec3& p : mesh.tri(t)) {
      const double s = dot(sub(p, r), frame[j]);
      if (!(std::fabs(s - lo[j]) <= z[j] || std::fabs(s - hi[j]) <= z[j])) return std::nullopt;
    }
  }
  Obb box;
  box.centre = r;
  for (int j = 0; j < 3; ++j) {
    const double h = (hi[j] - lo[j]) / 2.0;
    if (!(h > 1e-6)) return std::nullopt;
    box.half[j] = h;
    box.axes[j] = frame[j];
    box.centre = add(box.centre, scale(frame[j], (lo[j] + hi[j]) / 2.0));
  }
  return box;
}

}  // namespace obb_detect

std::optional<std::pair<double, Vec3>> obb_penetration(const Obb& a, const Obb& b) {
  const Vec3 delta = sub(b.centre, a.centre);
  double sc = std::fabs(delta[0]) + std::fabs(delta[1]) + std::fabs(delta[2]);
  for (int i = 0; i < 3; ++i) sc += a.half[i] + b.half[i];
  double best = kInf;
  Vec3 best_axis{0.0, 0.0, 0.0};
  const auto test = [&](const Vec3& l) -> bool {
    const double l2 = norm2(l);
    if (!(l2 > 0.0)) return true;
    const double ll = std::sqrt(l2);
    const Vec3 n = scale(l, 1.0 / ll);
    double d = 0.0;
    for (int i = 0; i < 3; ++i) d += std::fabs(dot(a.axes[i], n)) * a.half[i];
    for (int i = 0; i < 3; ++i) d += std::fabs(dot(b.axes[i], n)) * b.half[i];
    d -= std::fabs(dot(delta, n));
    if (std::fabs(d) <= 1.7763568394002505e-15 * sc / ll) {
      if (best > 0.0) {
        best = 0.0;
        best_axis = n;
      }
    } else if (d <= 0.0) {
      return false;
    } else if (d < best) {
      best = d;
      best_axis = n;
    }
    return true;
  };
  for (int i = 0; i < 3; ++i) {
    if (!test(a.axes[i])) return std::nullopt;
  }
  for (int i = 0; i < 3; ++i) {
    if (!test(b.axes[i])) return std::nullopt;
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (!test(cross(a.axes[i], b.axes[j]))) return std::nullopt;
    }
  }
  if (!std::isfinite(best)) return std::nullopt;
  return std::pair{best, best_axis};
}

bool pierces_along(const Obb& a, const Obb& b, const Vec3& d) {
  bool covers[3];
  bool inside[3];
  for (int k = 0; k < 3; ++k) {
    double rk = 0.0;
    for (int i = 0; i < 3; ++i) rk += std::fabs(dot(b.axes[i], a.axes[k])) * b.half[i];
    const double tol = std::max(rk, 1.0) * 1e-6;
    const double ok = std::fabs(dot(d, a.axes[k]));
    covers[k] = rk + tol >= a.half[k] + ok;
    inside[k] = a.half[k] > ok + rk + tol;
  }
  for (int k = 0; k < 3; ++k) {
    if (inside[k] && covers[(k + 1) % 3] && covers[(k + 2) % 3]) return true;
  }
  return false;
}

}  // namespace obb

}  // namespace korvo::clash
