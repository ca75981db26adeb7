// korvo-probe predicate FILE: asks the exact kernel's predicate ladder the questions of a text file,
// one per line, and prints every level's answer.
//
//   orient3d P P P P | orient2d AXIS P P P | orient2d_any AXIS P P P | cmp_lex P P |
//   cmp_along P P WX WY WZ | point P
//
// A point P is `E x y z`, `L` and 15 numbers (p, q, r, s, t: the line through p and q meets the
// plane through r, s, t) or `T` and 27 numbers (three planes of three points). Numbers are read as
// strtod reads them (decimal, 0x hexadecimal, inf, nan). Blank lines and lines starting with '#'
// are skipped. Per question: the ladder's answer and the level that decided it, each level's answer
// as the ladder asks it (255 undecided, null where the ladder has no such level) and the change of
// the two work counters; per point its double coordinates from the fixed-point lambdas and from the
// exact rationals. A malformed line gives {"op", "error"}; past 100,000 questions only the counts
// grow.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/fixed/level.hpp"
#include "kernel/fixed/materialize.hpp"
#include "kernel/ladder_trace.hpp"
#include "kernel/predicates.hpp"
#include "kernel/rational.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "probe.hpp"

namespace probe {

namespace {

namespace kernel = korvo::geometry::kernel;
using kernel::ImplicitPoint;
using kernel::Point3;
using kernel::Sign;
using Op = kernel::ladder_trace::Op;

constexpr std::size_t kMaxResults = 100000;

struct Tokens {
  std::vector<std::string> items;
  std::size_t pos = 0;
  [[nodiscard]] bool done() const { return pos >= items.size(); }
};

std::optional<double> number(Tokens& t) {
  if (t.done()) return std::nullopt;
  const std::string& s = t.items[t.pos++];
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0') return std::nullopt;
  return v;
}

std::optional<Point3> triple(Tokens& t) {
  Point3 p;
  for (double& c : p) {
    const auto v = number(t);
    if (!v) return std::nullopt;
    c = *v;
  }
  return p;
}

std::optional<ImplicitPoint> point(Tokens& t) {
  if (t.done()) return std::nullopt;
  const std::string kind = t.items[t.pos++];
  const std::size_t count = kind == "E" ? 1 : kind == "L" ? 5 : kind == "T" ? 9 : 0;
  if (count == 0) return std::nullopt;
  std::array<Point3, 9> pts{};
  for (std::size_t k = 0; k < count; ++k) {
    const auto p = triple(t);
    if (!p) return std::nullopt;
    pts[k] = *p;
  }
  if (count == 1) return ImplicitPoint::make_explicit(pts[0]);
  if (count == 5) return ImplicitPoint::make_lpi(pts[0], pts[1], pts[2], pts[3], pts[4]);
  return ImplicitPoint::make_tpi(pts);
}

std::optional<std::uint8_t> axis(Tokens& t) {
  const auto v = number(t);
  if (!v || !(*v >= 0 && *v <= 255) || std::trunc(*v) != *v) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

nlohmann::json sign_json(Sign s) { return static_cast<int>(s); }

nlohmann::json triple_json(const std::optional<Point3>& p) {
  if (!p) return nullptr;
  return {(*p)[0], (*p)[1], (*p)[2]};
}

bool finite_question(const std::vector<ImplicitPoint>& pts, Op op, const Point3& w) {
  for (const ImplicitPoint& p : pts) {
    if (!p.finite()) return false;
  }
  return op != Op::CmpAlong || kernel::finite3(w);
}

struct Totals {
  std::size_t cases = 0, errors = 0, nonfinite = 0;
  std::uint64_t charged = 0;
  std::array<std::size_t, kernel::ladder_trace::kLevelCount> decided{};
};

// One question line, or an error text.
nlohmann::json run_line(const std::string& line, Totals& totals) {
  Tokens t;
  std::istringstream in(line);
  for (std::string s; in >> s;) t.items.push_back(s);
  const std::string op_name = t.items[t.pos++];
  nlohmann::json out{{"op", op_name}};
  const auto fail = [&](const char* text) {
    ++totals.errors;
    out["error"] = text;
    return out;
  };

  if (op_name == "point") {
    const auto p = point(t);
    if (!p || !t.done()) return fail("expected: point P");
    ++totals.cases;
    if (!p->finite()) ++totals.nonfinite;
    const auto cached = kernel::fixed::cached_lambda(*p);
    out["f64"] = triple_json(kernel::fixed::materialize::point_to_f64(*p));
    out["cached"] = cached.has_value();
    out["from_lam"] = cached ? triple_json(kernel::fixed::materialize::point_to_f64_from_lam(*cached)) : nullptr;
    std::optional<Point3> exact;
    if (const auto x = kernel::rational::point_of(*p)) {
      exact = Point3{kernel::rational::to_f64((*x)[0]), kernel::rational::to_f64((*x)[1]),
                     kernel::rational::to_f64((*x)[2])};
    }
    out["rational"] = triple_json(exact);
    return out;
  }

  Op op;
  std::size_t count;
  bool with_axis = false;
  if (op_name == "orient3d") {
    op = Op::Orient3d, count = 4;
  } else if (op_name == "orient2d") {
    op = Op::Orient2d, count = 3, with_axis = true;
  } else if (op_name == "orient2d_any") {
    op = Op::Orient2dAny, count = 3, with_axis = true;
  } else if (op_name == "cmp_lex") {
    op = Op::CmpLex, count = 2;
  } else if (op_name == "cmp_along") {
    op = Op::CmpAlong, count = 2;
  } else {
    return fail("unknown question");
  }
  std::uint8_t ax = 2;
  if (with_axis) {
    const auto a = axis(t);
    if (!a) return fail("the axis is a whole number from 0 to 255");
    ax = *a;
  }
  std::vector<ImplicitPoint> pts;
  for (std::size_t k = 0; k < count; ++k) {
    const auto p = point(t);
    if (!p) return fail("a point is E and 3 numbers, L and 15, or T and 27");
    pts.push_back(*p);
  }
  Point3 w{};
  if (op == Op::CmpAlong) {
    const auto d = triple(t);
    if (!d) return fail("cmp_along needs a direction of three numbers");
    w = *d;
  }
  if (!t.done()) return fail("unexpected text after the question");
  while (pts.size() < 4) pts.push_back(ImplicitPoint{});

  ++totals.cases;
  if (!finite_question(std::vector<ImplicitPoint>(pts.begin(), pts.begin() + static_cast<std::ptrdiff_t>(count)), op, w)) {
    ++totals.nonfinite;
  }
  namespace budget = kernel::budget;
  const std::uint64_t count_before = budget::count(), elem_before = budget::elem_count();
  Sign ladder = Sign::Undecided;
  switch (op) {
    case Op::Orient3d:
      ladder = kernel::predicates::orient3d(pts[0], pts[1], pts[2], pts[3]);
      break;
    case Op::Orient2d:
      ladder = kernel::predicates::orient2d(pts[0], pts[1], pts[2], ax);
      break;
    case Op::Orient2dAny:
      ladder = kernel::predicates::orient2d_any(pts[0], pts[1], pts[2], ax);
      break;
    case Op::CmpLex:
      ladder = kernel::predicates::cmp_lex_ladder(pts[0], pts[1]);
      break;
    case Op::CmpAlong:
      ladder = kernel::predicates::cmp_along_ladder(pts[0], pts[1], w);
      break;
  }
  const std::uint64_t charged = budget::count() - count_before, elem_charged = budget::elem_count() - elem_before;
  totals.charged += charged;
  const kernel::ladder_trace::Trace tr = kernel::ladder_trace::trace(op, pts.data(), ax, w);
  ++totals.decided[static_cast<std::size_t>(tr.decided_by)];
  out["ladder"] = sign_json(ladder);
  out["decided_by"] = kernel::ladder_trace::level_name(tr.decided_by);
  if (tr.has_levels) {
    out["interval"] = sign_json(tr.interval);
    nlohmann::json inst = nlohmann::json::array();
    for (Sign s : tr.instances) inst.push_back(sign_json(s));
    out["instances"] = inst;
  } else {
    out["interval"] = nullptr;
    out["instances"] = nullptr;
  }
  out["rational"] = sign_json(tr.rational);
  out["charged"] = charged;
  out["elem_charged"] = elem_charged;
  return out;
}

}  // namespace

int cmd_predicate(std::span<const std::string_view> args) {
  if (args.size() != 1) {
    std::fputs("usage: korvo-probe predicate FILE\n", stderr);
    return 2;
  }
  std::ifstream in{std::string(args[0])};
  if (!in) {
    std::fprintf(stderr, "korvo-probe predicate: cannot read %.*s\n", static_cast<int>(args[0].size()), args[0].data());
    return 1;
  }
  Totals totals;
  nlohmann::json results = nlohmann::json::array();
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    nlohmann::json r = run_line(line, totals);
    if (results.size() < kMaxResults) results.push_back(std::move(r));
  }
  if (in.bad()) {
    std::fprintf(stderr, "korvo-probe predicate: cannot read %.*s\n", static_cast<int>(args[0].size()), args[0].data());
    return 1;
  }
  nlohmann::json decided = nlohmann::json::object();
  for (int k = 0; k < kernel::ladder_trace::kLevelCount; ++k) {
    decided[kernel::ladder_trace::level_name(static_cast<kernel::ladder_trace::Level>(k))] = totals.decided[static_cast<std::size_t>(k)];
  }
  const nlohmann::json out{{"cases", totals.cases},     {"errors", totals.errors}, {"nonfinite", totals.nonfinite},
                           {"charged", totals.charged}, {"decided", decided},      {"results", results}};
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace probe
