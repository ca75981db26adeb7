// Fuzz target: two triangle soups of at most 64 triangles each on the 2^-3 grid, made from the input
// bytes as for the arrangement target, through difference, union and intersection and a
// three-operand union. Nothing may hang or crash; over strictly closed operands a conforming answer
// is closed, and difference and intersection volumes add up to the host's (to rounding of the
// crossing points).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "booleans_fixtures.hpp"
#include "exact_topology/exact_topology.hpp"
#include "kernel/arrangement/boolean.hpp"
#include "korvo/geometry/kernel/budget.hpp"

namespace {

using namespace korvo::geometry::kernel;
namespace boolean = arrangement::boolean;
using arrangement::classify::Op;

void check(bool ok) {
  if (!ok) std::abort();
}

void begin_op() {
  incidence_work::op() = 0;
  budget::begin();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t na = data[0] % 65;
  Soup a, b;
  std::size_t at = 1;
  while (at + 9 <= size && a.size() + b.size() < 128) {
    Triangle3 t;
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) t[c][k] = static_cast<double>(data[at++] % 64) / 8.0 - 4.0;
    }
    if (a.size() < na) a.push_back(t);
    else if (b.size() < 64) b.push_back(t);
  }
  const bool closed = korvo::geometry::exact_topology::strict_closed(a) && korvo::geometry::exact_topology::strict_closed(b);
  double vol[3] = {0, 0, 0};
  bool all = true;
  for (const Op op : {Op::Difference, Op::Union, Op::Intersection}) {
    begin_op();
    const auto r = boolean::boolean_with_conformity(a, b, op);
    const bool ok = r.conforming && !budget::tripped();
    if (ok && closed) check(testing::soup_closed(r.soup));
    all = all && ok;
    vol[static_cast<int>(op)] = testing::volume(r.soup).get_d();
  }
  if (closed && all) {
    const double va = testing::volume(a).get_d();
    check(std::fabs(vol[0] + vol[2] - va) <= 1e-6 * (1 + std::fabs(va)));
  }
  begin_op();
  const std::vector<Soup> ops{a, b, a};
  const auto u = boolean::union_all(ops);
  if (u.conforming && closed && !budget::tripped()) check(testing::soup_closed(u.soup));
  return 0;
}
