// The hairline-crack closure test. A seam split at a vertex that the other side lacks leaves open
// edges although no gap exists: all of them on one straight line, the two sides running along it
// in opposite directions over the same stretch. Tolerances are in key-grid units.
#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <tuple>

#include "korvo/geometry/mesh_check.hpp"

namespace korvo::geometry::mesh_check::hairline {

namespace {

constexpr std::size_t kMaxOpenEdges = 64;
constexpr double kLineDistance = 2.0;  // how far an end point may lie from a crack line
constexpr double kMaxRun = 2.0;        // longest uncancelled stretch along a line
constexpr double kSame = 1e-6;         // breakpoints closer than this are one

using V3 = std::array<double, 3>;

struct WorkEdge {
  V3 a, b;
  std::int64_t surplus;
};

struct Line {
  std::vector<std::size_t> members;
  V3 origin;
  V3 direction;
};

double dot(const V3& u, const V3& v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }
V3 sub(const V3& u, const V3& v) { return {u[0] - v[0], u[1] - v[1], u[2] - v[2]}; }

// IEEE total order key of a double.
std::int64_t total_order(double d) {
  const auto b = std::bit_cast<std::int64_t>(d);
  return b < 0 ? b ^ std::numeric_limits<std::int64_t>::max() : b;
}

bool close_to(const Line& l, const V3& p) {
  const V3 w = sub(p, l.origin);
  const double along = dot(w, l.direction);
  const V3 off{w[0] - along * l.direction[0], w[1] - along * l.direction[1], w[2] - along * l.direction[2]};
  return std::sqrt(dot(off, off)) <= kLineDistance;
}

std::optional<std::vector<Line>> group_collinear(const std::vector<WorkEdge>& edges) {
  std::vector<std::size_t> order(edges.size());
  std::vector<double> len2(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    order[i] = i;
    const V3 d = sub(edges[i].b, edges[i].a);
    len2[i] = dot(d, d);
  }
  // Longest first, stable, by the total order of the squared lengths.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return total_order(len2[x]) > total_order(len2[y]); });
  std::vector<Line> lines;
  for (std::size_t i : order) {
    const WorkEdge& e = edges[i];
    const V3 d = sub(e.b, e.a);
    const double l = std::sqrt(dot(d, d));
    if (l < 1e-12 || !std::isfinite(l)) return std::nullopt;
    auto it = std::find_if(lines.begin(), lines.end(), [&](const Line& ln) { return close_to(ln, e.a) && close_to(ln, e.b); });
    if (it != lines.end()) {
      it->members.push_back(i);
    } else {
      const double inv = 1.0 / l;
      lines.push_back(Line{{i}, e.a, {d[0] * inv, d[1] * inv, d[2] * inv}});
    }
  }
  return lines;
}

bool line_nets_to_zero(const std::vector<WorkEdge>& edges, const Line& line) {
  struct Interval {
    double lo, hi;
    std::int64_t count;
  };
  std::vector<Interval> iv;
  std::vector<double> breaks;
  for (std::size_t m : line.members) {
    const double ta = dot(sub(edges[m].a, line.origin), line.direction);
    const double tb = dot(sub(edges[m].b, line.origin), line.direction);
    iv.push_back({std::min(ta, tb), std::max(ta, tb), tb >= ta ? edges[m].surplus : -edges[m].surplus});
    breaks.push_back(ta);
    breaks.push_back(tb);
  }
  std::sort(breaks.begin(), breaks.end(), [](double x, double y) { return total_order(x) < total_order(y); });
  double run = 0.0;
  for (std::size_t i = 0; i + 1 < breaks.size(); ++i) {
    const double p = breaks[i], q = breaks[i + 1];
    const double gap = q - p;
    if (gap <= kSame) continue;
    const double mid = (p + q) * 0.5;
    std::int64_t sum = 0;
    for (const Interval& v : iv) {
      if (v.lo - kSame <= mid && v.hi + kSame >= mid) sum += v.count;
    }
    if (sum != 0) {
      run += gap;
      if (run > kMaxRun) return false;
    } else {
      run = 0.0;
    }
  }
  return true;
}

}  // namespace

bool hairline_closed(std::span<const ledger::OpenEdge> open_edges) {
  if (open_edges.empty()) return true;
  if (open_edges.size() > kMaxOpenEdges) return false;
  std::vector<ledger::OpenEdge> sorted(open_edges.begin(), open_edges.end());
  std::sort(sorted.begin(), sorted.end(), [](const ledger::OpenEdge& x, const ledger::OpenEdge& y) {
    return std::tie(x.from, x.to) < std::tie(y.from, y.to);
  });
  std::vector<WorkEdge> edges;
  edges.reserve(sorted.size());
  for (const auto& e : sorted) {
    edges.push_back({{double(e.from[0]), double(e.from[1]), double(e.from[2])},
                     {double(e.to[0]), double(e.to[1]), double(e.to[2])},
                     e.surplus});
  }
  const auto lines = group_collinear(edges);
  if (!lines) return false;
  for (const Line& l : *lines) {
    if (!line_nets_to_zero(edges, l)) return false;
  }
  return true;
}

bool closed_enough_to_emit(const Mesh& mesh) {
  const auto v = closure::ClosureVerdict::for_mesh(mesh);
  if (!v.has_edges) return false;
  if (v.open_edges.empty()) return true;
  return hairline_closed(v.open_edges);
}

}  // namespace korvo::geometry::mesh_check::hairline
