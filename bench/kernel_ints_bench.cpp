// Figures of the exact kernel's fixed-width integers and fixed-point predicates, each against GMP in
// the same run:
//   bench_kernel_ints
// - checked multiplication and addition at 4, 8, 16 and 32 limbs on one-limb, half-width and
//   near-full operands, against mpz_mul / mpz_add into preallocated mpz_t and against mpz_class
//   temporaries (goal: at least 2x the preallocated mpz_mul at 4 and 8 limbs on every set);
// - w256 indirect_orient3d on grid line-plane points lying on the test plane, against the same
//   formula in preallocated mpz_t (goal 4x) and against the rational level (goal 20x);
// - heap allocations of 10^5 interval-level and fixed-point-level predicate calls (goal 0).
// Each figure is the best of several timed rounds. The last line is JSON.
#include <gmp.h>
#include <gmpxx.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/fixed/instances.hpp"
#include "kernel/fixed/level.hpp"
#include "kernel/interval.hpp"
#include "kernel/rational.hpp"

// Counting replacement of the global allocation functions; GCC cannot see that the pair matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts every C++ heap allocation of the process.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace kernel = korvo::geometry::kernel;
using kernel::ImplicitPoint;
using kernel::Point3;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr std::size_t kPairs = 512;

// Nanoseconds per call of `body(i)` over i in [0, count), best of the rounds.
template <class Body>
double best_ns(std::size_t count, int repeat, Body&& body) {
  double best = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = Clock::now();
    for (int k = 0; k < repeat; ++k) {
      for (std::size_t i = 0; i < count; ++i) body(i);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                      (static_cast<double>(count) * repeat);
    best = std::min(best, ns);
  }
  return best;
}

// A random signed value of the given bit length (at most 64 N - 1).
mpz_class random_value(gmp_randclass& rng, std::mt19937_64& bits, unsigned length) {
  mpz_class x = rng.get_z_bits(length);
  mpz_setbit(x.get_mpz_t(), length - 1);
  if (bits() & 1) x = -x;
  return x;
}

template <std::size_t N>
kernel::fixed_int::FixedInt<N> to_fixed(const mpz_class& x) {
  mpz_class m = x;
  if (m < 0) m += mpz_class(1) << static_cast<mp_bitcnt_t>(64 * N);
  kernel::fixed_int::FixedInt<N> r;
  std::size_t count = 0;
  mpz_export(r.limbs.data(), &count, -1, 8, 0, 0, m.get_mpz_t());
  return r;
}

volatile std::uint64_t g_sink = 0;

// One operand set at one width: checked multiplication and addition against GMP.
template <std::size_t N>
nlohmann::json measure_set(unsigned length, int repeat, std::uint64_t seed) {
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(seed);
  std::mt19937_64 bits(seed);
  std::vector<mpz_class> a(kPairs), b(kPairs);
  std::vector<kernel::fixed_int::FixedInt<N>> fa(kPairs), fb(kPairs);
  for (std::size_t i = 0; i < kPairs; ++i) {
    a[i] = random_value(rng, bits, length);
    b[i] = random_value(rng, bits, length);
    fa[i] = to_fixed<N>(a[i]);
    fb[i] = to_fixed<N>(b[i]);
  }
  // Preallocated mpz_t: operands and a result wide enough for the full product.
  std::vector<mpz_t> ma(kPairs), mb(kPairs), mr(kPairs);
  for (std::size_t i = 0; i < kPairs; ++i) {
    mpz_init2(ma[i], 64 * N);
    mpz_init2(mb[i], 64 * N);
    mpz_init2(mr[i], 2 * 64 * N + 64);
    mpz_set(ma[i], a[i].get_mpz_t());
    mpz_set(mb[i], b[i].get_mpz_t());
  }
  nlohmann::json out;
  std::uint64_t sink = 0;
  // The sums read the lowest and the highest limb of each result: the highest depends on every
  // limb product and carry, so the compiler cannot drop work that mpz_mul does.
  kernel::fixed_int::FixedInt<N> r;
  out["mul"]["fixed_ns"] = best_ns(kPairs, repeat, [&](std::size_t i) {
    sink += kernel::fixed_int::mul_into(r, fa[i], fb[i]) ? r.limbs[0] ^ r.limbs[N - 1] : 1;
  });
  out["mul"]["mpz_ns"] = best_ns(kPairs, repeat, [&](std::size_t i) {
    mpz_mul(mr[i], ma[i], mb[i]);
    sink += mpz_getlimbn(mr[i], 0);
  });
  out["mul"]["mpz_class_ns"] = best_ns(kPairs, repeat, [&](std::size_t i) {
    const mpz_class p = a[i] * b[i];
    sink += mpz_getlimbn(p.get_mpz_t(), 0);
  });
  out["add"]["fixed_ns"] = best_ns(kPairs, repeat, [&](std::size_t i) {
    sink += kernel::fixed_int::add_into(r, fa[i], fb[i]) ? r.limbs[0] ^ r.limbs[N - 1] : 1;
  });
  out["add"]["mpz_ns"] = best_ns(kPairs, repeat, [&](std::size_t i) {
    mpz_add(mr[i], ma[i], mb[i]);
    sink += mpz_getlimbn(mr[i], 0);
  });
  out["add"]["mpz_class_ns"] = best_ns(kPairs, repeat, [&](std::size_t i) {
    const mpz_class p = a[i] + b[i];
    sink += mpz_getlimbn(p.get_mpz_t(), 0);
  });
  for (std::size_t i = 0; i < kPairs; ++i) {
    mpz_clear(ma[i]);
    mpz_clear(mb[i]);
    mpz_clear(mr[i]);
  }
  g_sink = g_sink + sink;
  return out;
}

template <std::size_t N>
void measure_width(nlohmann::json& mul, nlohmann::json& add, int repeat) {
  const std::string key = std::to_string(N);
  const struct {
    const char* name;
    unsigned length;
  } sets[] = {{"one_limb", 62}, {"half_width", 32 * N - 2}, {"near_full", 64 * N - 3}};
  for (const auto& s : sets) {
    const nlohmann::json m = measure_set<N>(s.length, repeat, 17 * N + s.length);
    mul[key][s.name] = m["mul"];
    add[key][s.name] = m["add"];
    const double fixed = m["mul"]["fixed_ns"], mpz = m["mul"]["mpz_ns"];
    std::printf("%2zu limbs, %-10s mul %6.2f ns (mpz_mul %6.2f ns, mpz_class %6.2f ns, %.1fx)  add %5.2f ns (mpz_add %5.2f ns)\n",
                N, s.name, fixed, mpz, m["mul"]["mpz_class_ns"].get<double>(), mpz / fixed,
                m["add"]["fixed_ns"].get<double>(), m["add"]["mpz_ns"].get<double>());
  }
}

// ---- The predicate: w256 indirect_orient3d on line-plane points lying on the test plane ----

struct Question {
  ImplicitPoint p;
  Point3 a, b, c;
};

// Lines through a grid point x meeting planes through x; the test plane passes through x too.
std::vector<Question> grid_questions(std::size_t count) {
  std::mt19937_64 rng(42);
  const auto grid = [&rng] {
    return static_cast<double>(static_cast<std::int64_t>(rng() % 2048) - 1024) + static_cast<double>(rng() % 4) * 0.25;
  };
  const auto pt = [&] { return Point3{grid(), grid(), grid()}; };
  std::vector<Question> out;
  while (out.size() < count) {
    const Point3 x = pt(), d = pt(), u = pt(), v = pt(), e = pt(), f = pt();
    const Point3 p{x[0] - d[0], x[1] - d[1], x[2] - d[2]}, q{x[0] + d[0], x[1] + d[1], x[2] + d[2]};
    const Point3 s{x[0] + u[0], x[1] + u[1], x[2] + u[2]}, t{x[0] + v[0], x[1] + v[1], x[2] + v[2]};
    Question qu{ImplicitPoint::make_lpi(p, q, x, s, t), {x[0] + e[0], x[1] + e[1], x[2] + e[2]},
                {x[0] + f[0], x[1] + f[1], x[2] + f[2]}, {x[0] - e[0], x[1] - e[1], x[2] - e[2]}};
    // Keep proper points and planes only: the line meets its plane in one point, e and f span a plane.
    const auto l = kernel::rational::lambda_of(qu.p);
    if (kernel::rational::sign_of(l->den) == kernel::Sign::Zero) continue;
    if (e[1] * f[2] == e[2] * f[1] && e[2] * f[0] == e[0] * f[2] && e[0] * f[1] == e[1] * f[0]) continue;
    out.push_back(qu);
  }
  return out;
}

// The same steps as the fixed-point instance, in preallocated GMP integers on the 2^16 grid.
class MpzOrient3d {
 public:
  MpzOrient3d() {
    for (mpz_t& v : t_) mpz_init2(v, 512);
  }
  ~MpzOrient3d() {
    for (mpz_t& v : t_) mpz_clear(v);
  }
  MpzOrient3d(const MpzOrient3d&) = delete;
  MpzOrient3d& operator=(const MpzOrient3d&) = delete;

  int operator()(const Question& q) {
    // Grid integers: p q r s t (0..14), a b c (15..23).
    for (int k = 0; k < 5; ++k) {
      for (int i = 0; i < 3; ++i) mpz_set_si(t_[3 * k + i], static_cast<long>(q.p.pts[k][i] * 65536.0));
    }
    const Point3* abc[3] = {&q.a, &q.b, &q.c};
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < 3; ++i) mpz_set_si(t_[15 + 3 * k + i], static_cast<long>((*abc[k])[i] * 65536.0));
    }
    // A = q - p (24..26), B = s - r (27..29), C = t - r (30..32), E = p - r (33..35).
    for (int i = 0; i < 3; ++i) {
      mpz_sub(t_[24 + i], t_[3 + i], t_[i]);
      mpz_sub(t_[27 + i], t_[9 + i], t_[6 + i]);
      mpz_sub(t_[30 + i], t_[12 + i], t_[6 + i]);
      mpz_sub(t_[33 + i], t_[i], t_[6 + i]);
    }
    det3(36, 24, 27, 30);  // D
    det3(37, 33, 27, 30);  // n
    // u = (D p - n A) - D c (38..40).
    for (int i = 0; i < 3; ++i) {
      mpz_mul(t_[41], t_[36], t_[i]);
      mpz_mul(t_[42], t_[37], t_[24 + i]);
      mpz_sub(t_[38 + i], t_[41], t_[42]);
      mpz_mul(t_[41], t_[36], t_[21 + i]);
      mpz_sub(t_[38 + i], t_[38 + i], t_[41]);
    }
    // a' = a - c (43..45), b' = b - c (46..48).
    for (int i = 0; i < 3; ++i) {
      mpz_sub(t_[43 + i], t_[15 + i], t_[21 + i]);
      mpz_sub(t_[46 + i], t_[18 + i], t_[21 + i]);
    }
    det3(49, 38, 43, 46);
    return mpz_sgn(t_[49]) * mpz_sgn(t_[36]);
  }

 private:
  // t[out] = det of the rows starting at a, b, c.
  void det3(int out, int a, int b, int c) {
    mpz_t* t = t_;
    mpz_mul(t[50], t[b + 1], t[c + 2]);
    mpz_submul(t[50], t[b + 2], t[c + 1]);
    mpz_mul(t[51], t[b + 2], t[c + 0]);
    mpz_submul(t[51], t[b + 0], t[c + 2]);
    mpz_mul(t[52], t[b + 0], t[c + 1]);
    mpz_submul(t[52], t[b + 1], t[c + 0]);
    mpz_mul(t[out], t[a], t[50]);
    mpz_addmul(t[out], t[a + 1], t[51]);
    mpz_addmul(t[out], t[a + 2], t[52]);
  }
  mpz_t t_[53];
};

}  // namespace

int main() {
  nlohmann::json mul, add;
  measure_width<4>(mul, add, 200);
  measure_width<8>(mul, add, 200);
  measure_width<16>(mul, add, 60);
  measure_width<32>(mul, add, 20);

  const std::vector<Question> qs = grid_questions(2000);
  MpzOrient3d mpz;
  std::uint64_t sink = 0;
  for (const Question& q : qs) {
    if (mpz(q) != 0) {
      std::fputs("bench_kernel_ints: the GMP formula disagrees with w256\n", stderr);
      return 1;
    }
  }
  const double fixed_ns = best_ns(qs.size(), 5, [&](std::size_t i) {
    sink += static_cast<std::uint64_t>(kernel::fixed::w256::indirect_orient3d(qs[i].p, qs[i].a, qs[i].b, qs[i].c));
  });
  const double mpz_ns = best_ns(qs.size(), 5, [&](std::size_t i) { sink += static_cast<std::uint64_t>(mpz(qs[i]) + 1); });
  const double rational_ns = best_ns(qs.size(), 1, [&](std::size_t i) {
    sink += static_cast<std::uint64_t>(kernel::rational::lpi_orient3d(qs[i].p.lpi_points(), qs[i].a, qs[i].b, qs[i].c));
  });
  std::printf("w256 indirect_orient3d on the plane: %.0f ns; preallocated mpz %.0f ns (%.1fx); rational %.0f ns (%.1fx)\n",
              fixed_ns, mpz_ns, mpz_ns / fixed_ns, rational_ns, rational_ns / fixed_ns);

  // Heap allocations of 10^5 calls of each level.
  std::vector<kernel::interval::IntervalLambda> lambdas;
  lambdas.reserve(qs.size());
  for (const Question& q : qs) lambdas.push_back(kernel::interval::lambda_of(q.p));
  const std::uint64_t a0 = g_allocations.load();
  for (int i = 0; i < 100000; ++i) {
    const Question& q = qs[static_cast<std::size_t>(i) % qs.size()];
    sink += static_cast<std::uint64_t>(kernel::interval::indirect_orient3d(lambdas[static_cast<std::size_t>(i) % qs.size()], q.a, q.b, q.c));
    sink += static_cast<std::uint64_t>(kernel::interval::cmp_lex(q.p, ImplicitPoint::make_explicit(q.a)));
  }
  const std::uint64_t a1 = g_allocations.load();
  for (int i = 0; i < 100000; ++i) {
    const Question& q = qs[static_cast<std::size_t>(i) % qs.size()];
    sink += static_cast<std::uint64_t>(kernel::fixed::indirect_orient3d(q.p, q.a, q.b, q.c));
    sink += static_cast<std::uint64_t>(kernel::fixed::cmp_lex(q.p, ImplicitPoint::make_explicit(q.a)));
  }
  const std::uint64_t a2 = g_allocations.load();
  g_sink = g_sink + sink;
  std::printf("allocations in 10^5 calls: interval %llu, fixed %llu\n", static_cast<unsigned long long>(a1 - a0),
              static_cast<unsigned long long>(a2 - a1));

  const nlohmann::json out{{"mul", mul},
                           {"add", add},
                           {"predicate", {{"fixed_ns", fixed_ns}, {"mpz_ns", mpz_ns}, {"rational_ns", rational_ns}}},
                           {"allocations", {{"interval", a1 - a0}, {"fixed", a2 - a1}}}};
  std::puts(out.dump().c_str());
  return 0;
}
