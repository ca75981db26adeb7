// `korvo-probe predicate` on the committed case file of the kernel's edge cases, checked against the
// exact oracle: every ladder answer and every decided level is exact, `decided_by` names the first
// deciding level in ladder order, the charge is one exactly where the interval level leaves an
// orientation or a lexicographic comparison open, off-grid questions are refused by that grid's
// instances, and questions on the 2^-16 grid below 2^20 never reach the rational level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/predicates.hpp"
#include "kernel/rational.hpp"
#include "kernel_oracle.hpp"

namespace korvo::geometry::kernel {
namespace {

using questions::Op;

struct Case {
  bool point = false;     // a `point` line
  // True only for an orientation whose points are all explicit. Comparisons leave it false even
  // between explicit points, because the test expects their ordinary level order and charge.
  bool explicit_only = false;
  questions::Question q;  // p[0] alone for a point line
  std::size_t count = 0;  // points of the question
};

// The case file's grammar, strictly: none for a malformed line.
std::optional<Case> parse(const std::string& line) {
  // Splits on whitespace, then the two lambdas below consume tokens through the shared index at.
  // The line must hold at least one token, since t[0] is read unchecked; the caller drops blank
  // lines first.
  std::istringstream in(line);
  std::vector<std::string> t;
  for (std::string s; in >> s;) t.push_back(s);
  std::size_t at = 1;
  const auto number = [&](double& out) {
    if (at >= t.size()) return false;
    char* end = nullptr;
    out = std::strtod(t[at].c_str(), &end);
    // The whole token has to be consumed, so "1.5x" is refused, while hexadecimal floats, inf and
    // nan are accepted as strtod reads them. The index advances even on failure, which is harmless
    // because any failure rejects the line.
    return end != t[at++].c_str() && *end == '\0';
  };
  const auto point = [&](ImplicitPoint& out) {
    if (at >= t.size()) return false;
    const std::string kind = t[at++];
    // The letter sets how many points follow: E takes 3 numbers, L takes 15 and T takes 27. Any
    // other letter gives 0 and rejects the line.
    const std::size_t n = kind == "E" ? 1 : kind == "L" ? 5 : kind == "T" ? 9 : 0;
    if (n == 0) return false;
    std::array<Point3, 9> pts{};
    for (std::size_t k = 0; k < n; ++k) {
      for (double& c : pts[k]) {
        if (!number(c)) return false;
      }
    }
    out = n == 1 ? ImplicitPoint::make_explicit(pts[0])
                 : n == 5 ? ImplicitPoint::make_lpi(pts[0], pts[1], pts[2], pts[3], pts[4]) : ImplicitPoint::make_tpi(pts);
    return true;
  };
  Case c;
  const std::string& op = t[0];
  bool axis = false;
  if (op == "point") {
    c.point = true, c.count = 1;
  } else if (op == "orient3d") {
    c.q.op = Op::Orient3d, c.count = 4;
  } else if (op == "orient2d" || op == "orient2d_any") {
    c.q.op = op == "orient2d" ? Op::Orient2d : Op::Orient2dAny, c.count = 3, axis = true;
  } else if (op == "cmp_lex" || op == "cmp_along") {
    c.q.op = op == "cmp_lex" ? Op::CmpLex : Op::CmpAlong, c.count = 2;
  } else {
    return std::nullopt;
  }
  if (axis) {
    double a = 0;
    // The negated range test also refuses NaN, which fails both comparisons. Any whole byte is
    // accepted, so 7 is a valid axis while 256 and 1.5 are malformed.
    if (!number(a) || !(a >= 0 && a <= 255) || std::trunc(a) != a) return std::nullopt;
    c.q.axis = static_cast<std::uint8_t>(a);
  }
  // Starts as true for orientations only; the loop below clears it at the first implicit point.
  c.explicit_only = !c.point && c.q.op != Op::CmpLex && c.q.op != Op::CmpAlong;
  for (std::size_t k = 0; k < c.count; ++k) {
    if (!point(c.q.p[k])) return std::nullopt;
    c.explicit_only = c.explicit_only && c.q.p[k].is_explicit();
  }
  // A point line never sets q.op, so the flag is tested as well and the default operation cannot
  // decide whether w is read.
  if (c.q.op == Op::CmpAlong && !c.point) {
    for (double& w : c.q.w) {
      if (!number(w)) return std::nullopt;
    }
  }
  // Leftover tokens make the line malformed, so a surplus coordinate is not silently ignored.
  if (at != t.size()) return std::nullopt;
  return c;
}

// The limit is a strict bound on the unscaled magnitude; passing HUGE_VAL leaves only the grid
// test.
bool on_grid(double c, double scale, double limit) {
  const double s = c * scale;
  return std::isfinite(s) && std::trunc(s) == s && std::fabs(s) < 9e18 && std::fabs(c) < limit;
}

bool question_on_grid(const Case& c, double scale, double limit) {
  for (std::size_t k = 0; k < c.count; ++k) {
    for (const Point3& p : c.q.p[k].defining_points()) {
      for (double x : p) {
        if (!on_grid(x, scale, limit)) return false;
      }
    }
  }
  if (c.q.op == Op::CmpAlong) {
    for (double x : c.q.w) {
      if (!on_grid(x, scale, limit)) return false;
    }
  }
  return true;
}

// The direction w counts only for a cmp_along question, since no other operation reads it.
bool finite_case(const Case& c) {
  for (std::size_t k = 0; k < c.count; ++k) {
    if (!c.q.p[k].finite()) return false;
  }
  return c.q.op != Op::CmpAlong || c.point || finite3(c.q.w);
}

// The exact coordinates the rational level gives: the point, or for a degenerate point the average
// of its line's points (Lpi) or of its first plane's points (Tpi).
std::optional<oracle::Exact3> exact_point(const ImplicitPoint& p) {
  const auto s = oracle::solve(p);
  if (!s) return std::nullopt;
  if (!s->degenerate) return s->x;
  // The average is formed in rationals, so dividing by 3 stays exact. For a line through (0, 0, 5)
  // and (1, 0, 5) that runs parallel to its plane, the result is (0.5, 0, 5).
  const std::size_t n = p.kind == ImplicitPoint::Kind::Lpi ? 2 : 3;
  oracle::Exact3 sum{0, 0, 0};
  for (std::size_t k = 0; k < n; ++k) {
    for (int i = 0; i < 3; ++i) sum[i] += oracle::Q(p.pts[k][i]);
  }
  for (auto& v : sum) v /= static_cast<long>(n);
  return sum;
}

void check_point(const nlohmann::json& r, const ImplicitPoint& p, const std::string& where) {
  const auto exact = exact_point(p);
  if (!exact) {
    EXPECT_TRUE(r["rational"].is_null()) << where;
    EXPECT_TRUE(r["f64"].is_null()) << where;
    return;
  }
  ASSERT_TRUE(r["rational"].is_array()) << where;
  for (int k = 0; k < 3; ++k) {
    const double want = rational::to_f64((*exact)[k]);
    // The rational coordinates must equal the correctly converted exact value, while the two
    // fixed-point conversions below get two units in the last place.
    EXPECT_EQ(r["rational"][k].get<double>(), want) << where;
    for (const char* field : {"f64", "from_lam"}) {
      // Either conversion may be absent; a present one is always checked.
      if (r[field].is_null()) continue;
      const double got = r[field][k].get<double>();
      const double ulp = std::max(std::fabs(std::nextafter(want, HUGE_VAL) - want), 0x1p-1074);
      EXPECT_LE(std::fabs(got - want), 2 * ulp) << where << " " << field;
      const oracle::Q scaled = (*exact)[k] * oracle::Q(mpz_class(1) << 36);
      if (scaled.get_den() == 1 && std::fabs(want) < 1024) {
        EXPECT_EQ(got, want) << where << " " << field;
      }
    }
  }
  EXPECT_EQ(r["cached"].get<bool>(), !r["from_lam"].is_null()) << where;
}

TEST(ProbePredicate, CaseFileAgreesWithTheOracle) {
  std::ifstream in(KORVO_PREDICATE_CASES);
  ASSERT_TRUE(in) << KORVO_PREDICATE_CASES;
  std::vector<std::pair<std::string, std::optional<Case>>> cases;
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    // A malformed line is kept as an empty entry, so cases and results stay aligned by index.
    cases.emplace_back(line, parse(line));
  }
  const std::string command = std::string(KORVO_PROBE) + " predicate " + KORVO_PREDICATE_CASES;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  // Output is drained to its end before pclose, so the child cannot block on a full pipe and its
  // exit status can be collected.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  // The probe must exit with zero even though the file holds malformed lines: those are reported
  // per result, not as a failed run.
  ASSERT_EQ(pclose(pipe), 0) << command;
  const auto json = nlohmann::json::parse(out);
  const auto& results = json["results"];
  ASSERT_EQ(results.size(), cases.size());

  std::size_t errors = 0, nonfinite = 0;
  std::uint64_t charged = 0;
  static constexpr const char* kInstances[7] = {"w256", "w512", "w1024", "f256", "f512", "f1024", "f2048"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [line, c] = cases[i];
    const nlohmann::json& r = results[i];
    const std::string where = "line: " + line;
    if (!c) {
      ++errors;
      EXPECT_TRUE(r.contains("error")) << where;
      continue;
    }
    ASSERT_FALSE(r.contains("error")) << where;
    // Counted before the point branch, so point lines with infinities or NaNs are part of the
    // total.
    if (!finite_case(*c)) ++nonfinite;
    if (c->point) {
      check_point(r, c->q.p[0], where);
      continue;
    }
    const int ladder = r["ladder"].get<int>();
    const std::uint64_t charge = r["charged"].get<std::uint64_t>();
    charged += charge;
    EXPECT_EQ(r["elem_charged"].get<std::uint64_t>(), charge) << where;
    // Holds even for non-finite questions: the ladder answers one of the three signs and never the
    // undecided code 255.
    EXPECT_TRUE(ladder == 0 || ladder == 1 || ladder == 2) << where;
    const std::optional<Sign> want = oracle::oracle(c->q);
    if (!want) {
      EXPECT_EQ(r["rational"].get<int>(), 1) << where;
      continue;
    }
    const int exact = static_cast<int>(*want);
    EXPECT_EQ(ladder, exact) << where;
    EXPECT_EQ(r["rational"].get<int>(), exact) << where;
    const std::string by = r["decided_by"].get<std::string>();
    // A null interval means the question has no filter levels to report, so the rational level
    // decides and nothing is charged.
    if (r["interval"].is_null()) {
      EXPECT_EQ(by, "rational") << where;
      EXPECT_EQ(charge, 0u) << where;
      continue;
    }
    const int iv = r["interval"].get<int>();
    EXPECT_TRUE(iv == 255 || iv == exact) << where;
    // Rebuilds the deciding level from the reported answers. With the interval at 255 and
    // instances 255, 255, 2, the first decided name is w1024, and decided_by has to agree.
    std::string first = iv != 255 ? "interval" : "";
    for (int k = 0; k < 7; ++k) {
      const int s = r["instances"][k].get<int>();
      EXPECT_TRUE(s == 255 || s == exact) << where << " " << kInstances[k];
      if (first.empty() && s != 255) first = kInstances[k];
    }
    if (first.empty()) first = "rational";
    // Explicit orientations take their own route, so the levels reported above are checked for
    // correctness but do not predict decided_by.
    if (c->explicit_only) {
      EXPECT_TRUE(by == "adaptive" || by == "rational") << where;
      EXPECT_EQ(charge, 0u) << where;
    } else {
      EXPECT_EQ(by, first) << where;
      // An undecided interval costs one unit whichever later level settles the question; cmp_along
      // is never charged.
      EXPECT_EQ(charge, c->q.op != Op::CmpAlong && iv == 255 ? 1u : 0u) << where;
    }
    // A lexicographic comparison is exempt because it can be settled on an early axis before an
    // off-grid coordinate is read.
    if (c->q.op != Op::CmpLex) {
      for (int k = 0; k < 7; ++k) {
        if (!question_on_grid(*c, k < 3 ? 0x1p16 : 0x1p36, HUGE_VAL)) {
          EXPECT_EQ(r["instances"][k].get<int>(), 255) << where << " " << kInstances[k];
        }
      }
    }
    if (question_on_grid(*c, 0x1p16, 0x1p20)) {
      EXPECT_NE(by, "rational") << where;
    }
  }
  EXPECT_EQ(json["errors"].get<std::size_t>(), errors);
  // The case file has to contain at least one malformed line, or the error path would go untested.
  EXPECT_GT(errors, 0u);
  EXPECT_EQ(json["nonfinite"].get<std::size_t>(), nonfinite);
  EXPECT_EQ(json["charged"].get<std::uint64_t>(), charged);
  // Malformed lines are left out of this count, while point lines and non-finite questions are
  // included.
  EXPECT_EQ(json["cases"].get<std::size_t>(), cases.size() - errors);
}

}  // namespace
}  // namespace korvo::geometry::kernel
