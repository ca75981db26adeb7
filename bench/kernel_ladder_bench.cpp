// The predicate ladder on the questions an exact arrangement of real models would ask:
//   bench_kernel_ladder FILE...
// Each model is meshed with the processing pipeline and its world positions snapped to the 2^-16
// grid (halves away from zero). Triangles of different products whose boxes touch are paired (sort
// and sweep along x), and for each pair: orient3d of every corner against the other's plane; for
// every edge crossing or touching the other's plane the line-plane point, with orient2d against the
// other's edges in its projection, cmp_lex against the other's corners and against the pair's other
// crossings, cmp_along along the normals' cross product (rescaled to 2^20 and rounded), orient2d_any
// of two crossings and a corner; for consecutive pairs sharing a triangle, the three-plane point
// with orient3d against a fourth triangle and cmp_lex against the pairs' crossings.
// The same questions are answered by the rational level alone and (orient3d, cmp_lex) by CGAL's
// exact-construction kernel; answers that differ from the rational level's are wrong. Per file and
// over all files: questions, the share each level decides, the interval level's share of the
// questions with a non-zero answer (also without the lexicographic comparisons whose x tie exactly,
// which the interval level cannot certify), the shares of those ties and of zero answers, and
// nanoseconds per question. KORVO_LADDER_ONLY=1 times the ladder alone (for profiling). The last
// line is JSON.
#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/intersections.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/interval.hpp"
#include "kernel/ladder_trace.hpp"
#include "kernel/predicates.hpp"
#include "kernel/rational.hpp"
#include "kernel/retriangulate/projection_axis.hpp"
#include "korvo/core/mapped_file.hpp"
#include "korvo/processing/process.hpp"

namespace {

namespace kernel = korvo::geometry::kernel;
using kernel::ImplicitPoint;
using kernel::Point3;
using kernel::Sign;
using Op = kernel::ladder_trace::Op;
using Clock = std::chrono::steady_clock;
using Epeck = CGAL::Exact_predicates_exact_constructions_kernel;

struct Tri {
  std::array<Point3, 3> v;
  std::uint32_t product = 0;
  Point3 lo, hi;
  std::uint8_t axis = 0;
};

struct Question {
  Op op;
  std::uint8_t axis = 2;
  std::array<std::uint32_t, 4> p{};  // indices into the point pool
  Point3 w{};
};

double snap(double x) { return std::round(x * 65536.0) / 65536.0; }  // halves away from zero

// The model's triangles in world coordinates on the 2^-16 grid; degenerate ones dropped.
std::vector<Tri> load(const std::string& path) {
  std::vector<Tri> tris;
  auto file = korvo::core::MappedFile::open(path);
  if (!file) {
    std::fprintf(stderr, "bench_kernel_ladder: cannot read %s\n", path.c_str());
    return tris;
  }
  korvo::processing::ProcessingRequest request;
  korvo::processing::OnBatch sink([&](std::span<const korvo::processing::MeshData> batch, std::size_t, std::size_t) {
    for (const auto& m : batch) {
      for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
        Tri tri;
        tri.product = m.express_id;
        bool ok = true;
        for (int k = 0; k < 3; ++k) {
          const std::size_t i = m.indices[t + static_cast<std::size_t>(k)];
          if (3 * i + 2 >= m.positions.size()) ok = false;
          if (!ok) break;
          for (int c = 0; c < 3; ++c) tri.v[k][c] = snap(m.origin[c] + static_cast<double>(m.positions[3 * i + c]));
        }
        if (!ok) continue;
        const auto [axis, sign] = kernel::retriangulate::projection_axis(tri.v[0], tri.v[1], tri.v[2]);
        if (axis == kernel::retriangulate::kNoAxis) continue;
        tri.axis = axis;
        for (int c = 0; c < 3; ++c) {
          tri.lo[c] = std::min({tri.v[0][c], tri.v[1][c], tri.v[2][c]});
          tri.hi[c] = std::max({tri.v[0][c], tri.v[1][c], tri.v[2][c]});
        }
        tris.push_back(tri);
      }
    }
  });
  (void)korvo::processing::process(file->bytes(), request, sink);
  return tris;
}

// Pairs of triangles of different products whose boxes touch: sort by the lower x, then sweep.
std::vector<std::pair<std::uint32_t, std::uint32_t>> touching_pairs(std::vector<Tri>& tris, std::size_t cap) {
  std::sort(tris.begin(), tris.end(), [](const Tri& a, const Tri& b) { return a.lo[0] < b.lo[0]; });
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::size_t i = 0; i < tris.size() && pairs.size() < cap; ++i) {
    for (std::size_t j = i + 1; j < tris.size() && tris[j].lo[0] <= tris[i].hi[0]; ++j) {
      const Tri &a = tris[i], &b = tris[j];
      if (a.product == b.product) continue;
      if (a.lo[1] > b.hi[1] || b.lo[1] > a.hi[1] || a.lo[2] > b.hi[2] || b.lo[2] > a.hi[2]) continue;
      pairs.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
    }
  }
  return pairs;
}

Point3 cross(const Point3& u, const Point3& v) {
  return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}
Point3 normal(const Tri& t) {
  return cross({t.v[1][0] - t.v[0][0], t.v[1][1] - t.v[0][1], t.v[1][2] - t.v[0][2]},
               {t.v[2][0] - t.v[0][0], t.v[2][1] - t.v[0][1], t.v[2][2] - t.v[0][2]});
}

// The direction the triangle intersection orders crossings along: the normals' cross product,
// rescaled so that its largest component is 2^20 and rounded.
Point3 along_direction(const Tri& a, const Tri& b) {
  Point3 w = cross(normal(a), normal(b));
  const double m = std::max({std::fabs(w[0]), std::fabs(w[1]), std::fabs(w[2])});
  if (std::isfinite(m) && m > 0) {
    for (double& c : w) c = std::round(c * (0x1p20 / m));
  }
  return w;
}

struct Questions {
  std::vector<ImplicitPoint> pool;
  std::vector<Question> list;

  std::uint32_t add(const ImplicitPoint& p) {
    pool.push_back(p);
    return static_cast<std::uint32_t>(pool.size() - 1);
  }
  void ask(Op op, std::uint8_t axis, std::array<std::uint32_t, 4> p, Point3 w = {}) { list.push_back({op, axis, p, w}); }
};

// The questions of one pair; returns the crossings' pool indices.
std::vector<std::uint32_t> pair_questions(Questions& qs, const Tri& a, const Tri& b) {
  std::array<std::uint32_t, 3> ca, cb;
  for (int k = 0; k < 3; ++k) {
    ca[k] = qs.add(ImplicitPoint::make_explicit(a.v[k]));
    cb[k] = qs.add(ImplicitPoint::make_explicit(b.v[k]));
  }
  std::array<Sign, 3> sa, sb;
  for (int k = 0; k < 3; ++k) {
    qs.ask(Op::Orient3d, 0, {ca[k], cb[0], cb[1], cb[2]});
    qs.ask(Op::Orient3d, 0, {cb[k], ca[0], ca[1], ca[2]});
    sa[k] = kernel::predicates::orient3d(qs.pool[ca[k]], qs.pool[cb[0]], qs.pool[cb[1]], qs.pool[cb[2]]);
    sb[k] = kernel::predicates::orient3d(qs.pool[cb[k]], qs.pool[ca[0]], qs.pool[ca[1]], qs.pool[ca[2]]);
  }
  std::vector<std::uint32_t> crossings;
  const auto edges = [&](const Tri& t, const Tri& other, const std::array<Sign, 3>& s,
                         const std::array<std::uint32_t, 3>& other_corners) {
    for (int k = 0; k < 3; ++k) {
      const int k1 = (k + 1) % 3;
      if (s[k] == s[k1]) continue;  // neither crossing nor touching (or lying in the plane)
      const std::uint32_t x = qs.add(ImplicitPoint::make_lpi(t.v[k], t.v[k1], other.v[0], other.v[1], other.v[2]));
      for (int e = 0; e < 3; ++e) {
        qs.ask(Op::Orient2d, other.axis, {x, other_corners[e], other_corners[(e + 1) % 3], 0});
        qs.ask(Op::CmpLex, 0, {x, other_corners[e], 0, 0});
      }
      crossings.push_back(x);
    }
  };
  edges(a, b, sa, cb);
  edges(b, a, sb, ca);
  const Point3 w = along_direction(a, b);
  for (std::size_t i = 0; i < crossings.size(); ++i) {
    for (std::size_t j = i + 1; j < crossings.size(); ++j) {
      qs.ask(Op::CmpLex, 0, {crossings[i], crossings[j], 0, 0});
      qs.ask(Op::CmpAlong, 0, {crossings[i], crossings[j], 0, 0}, w);
      qs.ask(Op::Orient2dAny, b.axis, {crossings[i], crossings[j], cb[0], 0});
    }
  }
  return crossings;
}

[[gnu::noinline]] Sign ask_ladder(const Questions& qs, const Question& q) {
  const auto& P = qs.pool;
  switch (q.op) {
    case Op::Orient3d:
      return kernel::predicates::orient3d(P[q.p[0]], P[q.p[1]], P[q.p[2]], P[q.p[3]]);
    case Op::Orient2d:
      return kernel::predicates::orient2d(P[q.p[0]], P[q.p[1]], P[q.p[2]], q.axis);
    case Op::Orient2dAny:
      return kernel::predicates::orient2d_any(P[q.p[0]], P[q.p[1]], P[q.p[2]], q.axis);
    case Op::CmpLex:
      return kernel::predicates::cmp_lex_ladder(P[q.p[0]], P[q.p[1]]);
    case Op::CmpAlong:
      return kernel::predicates::cmp_along_ladder(P[q.p[0]], P[q.p[1]], q.w);
  }
  return Sign::Undecided;
}

Sign ask_rational(const Questions& qs, const Question& q) {
  namespace r = kernel::rational;
  const auto& P = qs.pool;
  const ImplicitPoint& a = P[q.p[0]];
  switch (q.op) {
    case Op::Orient3d: {
      const Point3 &pb = P[q.p[1]].coords(), &pc = P[q.p[2]].coords(), &pd = P[q.p[3]].coords();
      if (a.kind == ImplicitPoint::Kind::Lpi) return r::lpi_orient3d(a.lpi_points(), pb, pc, pd);
      if (a.kind == ImplicitPoint::Kind::Tpi) return r::tpi_orient3d(a.tpi_points(), pb, pc, pd);
      return r::orient3d_points(a, P[q.p[1]], P[q.p[2]], P[q.p[3]]);
    }
    case Op::Orient2d:
      return r::lpi_orient2d(a.lpi_points(), P[q.p[1]].coords(), P[q.p[2]].coords(), q.axis);
    case Op::Orient2dAny:
      return r::orient2d_3i(a, P[q.p[1]], P[q.p[2]], q.axis);
    case Op::CmpLex:
      return r::cmp_lex(a, P[q.p[1]]);
    case Op::CmpAlong:
      return r::cmp_along(a, P[q.p[1]], q.w);
  }
  return Sign::Undecided;
}

// CGAL's exact-construction point of an implicit point; none when it is degenerate.
std::optional<Epeck::Point_3> epeck_point(const ImplicitPoint& p) {
  const auto e = [](const Point3& x) { return Epeck::Point_3(x[0], x[1], x[2]); };
  if (p.is_explicit()) return e(p.coords());
  if (p.kind == ImplicitPoint::Kind::Lpi) {
    const Epeck::Line_3 line(e(p.pts[0]), e(p.pts[1]));
    const Epeck::Plane_3 plane(e(p.pts[2]), e(p.pts[3]), e(p.pts[4]));
    if (line.is_degenerate() || plane.is_degenerate()) return std::nullopt;
    const auto hit = CGAL::intersection(line, plane);
    if (!hit) return std::nullopt;
    if (const auto* pt = boost::get<Epeck::Point_3>(&*hit)) return *pt;
    return std::nullopt;
  }
  const Epeck::Plane_3 a(e(p.pts[0]), e(p.pts[1]), e(p.pts[2])), b(e(p.pts[3]), e(p.pts[4]), e(p.pts[5])),
      c(e(p.pts[6]), e(p.pts[7]), e(p.pts[8]));
  if (a.is_degenerate() || b.is_degenerate() || c.is_degenerate()) return std::nullopt;
  const auto hit = CGAL::intersection(a, b, c);
  if (!hit) return std::nullopt;
  if (const auto* pt = boost::get<Epeck::Point_3>(&*hit)) return *pt;
  return std::nullopt;
}

// CGAL's answer for orient3d and cmp_lex questions; none for other questions and degenerate points.
std::optional<Sign> ask_epeck(const Questions& qs, const Question& q) {
  if (q.op != Op::Orient3d && q.op != Op::CmpLex) return std::nullopt;
  const std::size_t n = q.op == Op::Orient3d ? 4 : 2;
  std::array<Epeck::Point_3, 4> pts;
  for (std::size_t k = 0; k < n; ++k) {
    const auto p = epeck_point(qs.pool[q.p[k]]);
    if (!p) return std::nullopt;
    pts[k] = *p;
  }
  if (q.op == Op::CmpLex) {
    const CGAL::Comparison_result c = CGAL::compare_xyz(pts[0], pts[1]);
    return c == CGAL::SMALLER ? Sign::Negative : c == CGAL::LARGER ? Sign::Positive : Sign::Zero;
  }
  // det[a - d; b - d; c - d] is the opposite of CGAL's orientation(a, b, c, d).
  const CGAL::Orientation o = CGAL::orientation(pts[0], pts[1], pts[2], pts[3]);
  return o == CGAL::POSITIVE ? Sign::Negative : o == CGAL::NEGATIVE ? Sign::Positive : Sign::Zero;
}

struct Totals {
  std::size_t questions = 0, wrong = 0, epeck_questions = 0, epeck_wrong = 0;
  // Per kind of question: laddered questions with a non-zero answer, and those the interval level decided.
  std::array<std::size_t, 5> kind_nonzero{}, kind_interval{};
  std::array<std::size_t, kernel::ladder_trace::kLevelCount> decided{};
  std::size_t laddered = 0, laddered_nonzero = 0, interval_nonzero = 0;
  // Lexicographic comparisons decided on y or z: their x (and y) tie exactly, which the interval
  // level cannot certify, so it leaves them to the fixed-point level like a zero.
  std::size_t tied_axis = 0, interval_untied = 0;
  double ladder_s = 0, rational_s = 0, epeck_s = 0, ladder_epeck_s = 0;
};

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void run_file(const std::string& path, Totals& all) {
  std::vector<Tri> tris = load(path);
  const auto pairs = touching_pairs(tris, 20000);
  Questions qs;
  std::vector<std::vector<std::uint32_t>> crossings(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) crossings[i] = pair_questions(qs, tris[pairs[i].first], tris[pairs[i].second]);
  // Consecutive pairs sharing their first triangle: the three-plane point of the three triangles.
  for (std::size_t i = 0; i + 2 < pairs.size(); ++i) {
    if (pairs[i].first != pairs[i + 1].first) continue;
    const Tri &a = tris[pairs[i].first], &b = tris[pairs[i].second], &c = tris[pairs[i + 1].second];
    const Tri& d = tris[pairs[i + 2].second];
    std::array<Point3, 9> planes;
    for (int k = 0; k < 3; ++k) planes[k] = a.v[k], planes[3 + k] = b.v[k], planes[6 + k] = c.v[k];
    const std::uint32_t t = qs.add(ImplicitPoint::make_tpi(planes));
    std::array<std::uint32_t, 3> dc;
    for (int k = 0; k < 3; ++k) dc[k] = qs.add(ImplicitPoint::make_explicit(d.v[k]));
    qs.ask(Op::Orient3d, 0, {t, dc[0], dc[1], dc[2]});
    for (const auto* list : {&crossings[i], &crossings[i + 1]}) {
      for (std::uint32_t x : *list) qs.ask(Op::CmpLex, 0, {t, x, 0, 0});
    }
  }

  Totals f;
  f.questions = qs.list.size();
  std::vector<Sign> ladder(qs.list.size()), exact(qs.list.size());
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < qs.list.size(); ++i) ladder[i] = ask_ladder(qs, qs.list[i]);
  f.ladder_s = seconds(t0);
  if (std::getenv("KORVO_LADDER_ONLY") != nullptr) {  // for profiling the ladder alone
    std::printf("%s: %zu questions, ladder %.1f ns per question\n", path.c_str(), f.questions,
                1e9 * f.ladder_s / static_cast<double>(std::max<std::size_t>(f.questions, 1)));
    return;
  }
  t0 = Clock::now();
  for (std::size_t i = 0; i < qs.list.size(); ++i) exact[i] = ask_rational(qs, qs.list[i]);
  f.rational_s = seconds(t0);
  for (std::size_t i = 0; i < qs.list.size(); ++i) f.wrong += ladder[i] != exact[i] ? 1 : 0;
  // CGAL on its subset, and the ladder on the same subset.
  std::vector<std::size_t> subset;
  for (std::size_t i = 0; i < qs.list.size(); ++i) {
    if (qs.list[i].op == Op::Orient3d || qs.list[i].op == Op::CmpLex) subset.push_back(i);
  }
  t0 = Clock::now();
  for (std::size_t i : subset) {
    const auto s = ask_epeck(qs, qs.list[i]);
    if (!s) continue;
    ++f.epeck_questions;
    f.epeck_wrong += *s != ladder[i] ? 1 : 0;
  }
  f.epeck_s = seconds(t0);
  std::size_t sink = 0;
  t0 = Clock::now();
  for (std::size_t i : subset) sink += static_cast<std::size_t>(ask_ladder(qs, qs.list[i]));
  f.ladder_epeck_s = seconds(t0);
  if (sink == 1) std::puts("");
  f.wrong += f.epeck_wrong;
  // Who decides (not timed).
  for (const Question& q : qs.list) {
    std::array<ImplicitPoint, 4> pts;
    for (int k = 0; k < 4; ++k) pts[k] = qs.pool[q.p[k]];
    const auto t = kernel::ladder_trace::trace(q.op, pts.data(), q.axis, q.w);
    ++f.decided[static_cast<std::size_t>(t.decided_by)];
    const bool explicit_only = t.decided_by == kernel::ladder_trace::Level::Adaptive;
    if (!t.has_levels || explicit_only) continue;
    ++f.laddered;
    if (t.ladder != Sign::Zero) {
      ++f.laddered_nonzero;
      f.interval_nonzero += t.interval != Sign::Undecided ? 1 : 0;
      ++f.kind_nonzero[static_cast<std::size_t>(q.op)];
      f.kind_interval[static_cast<std::size_t>(q.op)] += t.interval != Sign::Undecided ? 1 : 0;
      bool tied = false;
      if (q.op == Op::CmpLex) {
        const auto a = kernel::rational::point_of(pts[0]), b = kernel::rational::point_of(pts[1]);
        tied = a && b && (*a)[0] == (*b)[0];
      }
      if (tied) {
        ++f.tied_axis;
      } else {
        f.interval_untied += t.interval != Sign::Undecided ? 1 : 0;
      }
    }
  }
  const double n = static_cast<double>(std::max<std::size_t>(f.questions, 1));
  std::printf("%s: %zu triangles, %zu pairs, %zu questions (%zu wrong; %zu by CGAL, %zu disagree)\n", path.c_str(),
              tris.size(), pairs.size(), f.questions, f.wrong, f.epeck_questions, f.epeck_wrong);
  std::printf("  decided by:");
  for (int k = 0; k < kernel::ladder_trace::kLevelCount; ++k) {
    if (f.decided[static_cast<std::size_t>(k)] == 0) continue;
    std::printf(" %s %.4f%%", kernel::ladder_trace::level_name(static_cast<kernel::ladder_trace::Level>(k)),
                100.0 * static_cast<double>(f.decided[static_cast<std::size_t>(k)]) / n);
  }
  std::printf("\n  interval level on non-zero answers %.4f%%; without comparisons tied on x %.4f%% (ties %.2f%%, zeros %.2f%% of the laddered questions)\n",
              100.0 * static_cast<double>(f.interval_nonzero) / std::max<double>(1.0, static_cast<double>(f.laddered_nonzero)),
              100.0 * static_cast<double>(f.interval_untied) /
                  std::max<double>(1.0, static_cast<double>(f.laddered_nonzero - f.tied_axis)),
              100.0 * static_cast<double>(f.tied_axis) / std::max<double>(1.0, static_cast<double>(f.laddered)),
              100.0 * static_cast<double>(f.laddered - f.laddered_nonzero) / std::max<double>(1.0, static_cast<double>(f.laddered)));
  static constexpr const char* kKinds[5] = {"orient3d", "orient2d", "orient2d_any", "cmp_lex", "cmp_along"};
  std::printf("  non-zero answers decided by intervals, per kind:");
  for (std::size_t k = 0; k < 5; ++k) {
    if (f.kind_nonzero[k] == 0) continue;
    std::printf(" %s %.2f%% of %zu", kKinds[k], 100.0 * static_cast<double>(f.kind_interval[k]) / static_cast<double>(f.kind_nonzero[k]),
                f.kind_nonzero[k]);
  }
  std::printf("\n");
  std::printf("  ns per question: ladder %.1f, rational %.1f (%.1fx); CGAL %.1f against the ladder's %.1f (%.1fx)\n",
              1e9 * f.ladder_s / n, 1e9 * f.rational_s / n, f.rational_s / f.ladder_s,
              1e9 * f.epeck_s / std::max<double>(1.0, static_cast<double>(subset.size())),
              1e9 * f.ladder_epeck_s / std::max<double>(1.0, static_cast<double>(subset.size())), f.epeck_s / f.ladder_epeck_s);
  all.questions += f.questions;
  all.wrong += f.wrong;
  all.epeck_questions += subset.size();
  all.laddered += f.laddered;
  all.laddered_nonzero += f.laddered_nonzero;
  all.interval_nonzero += f.interval_nonzero;
  all.tied_axis += f.tied_axis;
  all.interval_untied += f.interval_untied;
  for (std::size_t k = 0; k < f.decided.size(); ++k) all.decided[k] += f.decided[k];
  all.ladder_s += f.ladder_s;
  all.rational_s += f.rational_s;
  all.epeck_s += f.epeck_s;
  all.ladder_epeck_s += f.ladder_epeck_s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: bench_kernel_ladder FILE...\n", stderr);
    return 2;
  }
  Totals all;
  for (int i = 1; i < argc; ++i) run_file(argv[i], all);
  const double n = static_cast<double>(std::max<std::size_t>(all.questions, 1));
  const double ne = static_cast<double>(std::max<std::size_t>(all.epeck_questions, 1));
  nlohmann::json share = nlohmann::json::object();
  for (int k = 0; k < kernel::ladder_trace::kLevelCount; ++k) {
    share[kernel::ladder_trace::level_name(static_cast<kernel::ladder_trace::Level>(k))] =
        static_cast<double>(all.decided[static_cast<std::size_t>(k)]) / n;
  }
  const nlohmann::json out{
      {"questions", all.questions},
      {"share", share},
      {"interval_share_nonzero",
       static_cast<double>(all.interval_nonzero) / std::max<double>(1.0, static_cast<double>(all.laddered_nonzero))},
      {"interval_share_nonzero_untied", static_cast<double>(all.interval_untied) /
                                            std::max<double>(1.0, static_cast<double>(all.laddered_nonzero - all.tied_axis))},
      {"tied_share", static_cast<double>(all.tied_axis) / std::max<double>(1.0, static_cast<double>(all.laddered))},
      {"zero_share", static_cast<double>(all.laddered - all.laddered_nonzero) /
                         std::max<double>(1.0, static_cast<double>(all.laddered))},
      {"wrong", all.wrong},
      {"ns",
       {{"ladder", 1e9 * all.ladder_s / n},
        {"rational", 1e9 * all.rational_s / n},
        {"epeck", 1e9 * all.epeck_s / ne},
        {"ladder_epeck_set", 1e9 * all.ladder_epeck_s / ne}}}};
  std::puts(out.dump().c_str());
  return 0;
}
