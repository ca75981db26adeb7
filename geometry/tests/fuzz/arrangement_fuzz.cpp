// Fuzz target: two triangle soups of at most 64 triangles each on the 2^-3 grid, made from the input
// bytes (first byte: the first soup's triangle count; then nine bytes per corner triple, each byte
// a coordinate in [-4, 4)), arranged by the binary and the multi-operand arrangement. Nothing may
// hang or crash, and a conforming arrangement's pieces must tile each operand: their exact vector
// area equals the operand's.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "arrangement_fixtures.hpp"
#include "kernel/arrangement/binary.hpp"
#include "kernel/arrangement/mod.hpp"
#include "korvo/geometry/kernel/budget.hpp"

namespace {

using namespace korvo::geometry::kernel;

void check(bool ok) {
  if (!ok) std::abort();
}

using Vec = std::array<mpq_class, 3>;

void add_area(Vec& sum, const rational::Triple& a, const rational::Triple& b, const rational::Triple& c) {
  const rational::Triple u = rational::sub3(b, a), v = rational::sub3(c, a);
  sum[0] += u[1] * v[2] - u[2] * v[1];
  sum[1] += u[2] * v[0] - u[0] * v[2];
  sum[2] += u[0] * v[1] - u[1] * v[0];
}

Vec soup_area(const Soup& s) {
  Vec sum{0, 0, 0};
  for (const Triangle3& t : s) add_area(sum, *rational::vec(t[0]), *rational::vec(t[1]), *rational::vec(t[2]));
  return sum;
}

Vec pieces_area(std::span<const VidTri> tris, std::span<const ImplicitPoint> pts) {
  Vec sum{0, 0, 0};
  for (const VidTri& t : tris) add_area(sum, *rational::point_of(pts[t[0]]), *rational::point_of(pts[t[1]]), *rational::point_of(pts[t[2]]));
  return sum;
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

  begin_op();
  auto r = arrangement::binary::arrange(a, b);
  if (r.failures == 0 && !budget::tripped()) {
    check(pieces_area(r.host_pieces, r.vertices) == soup_area(a));
    check(pieces_area(r.cutter_pieces, r.vertices) == soup_area(b));
    check(r.cutter_piece_component.size() == r.cutter_pieces.size());
  }

  begin_op();
  const std::vector<Soup> ops{a, b};
  const auto many = arrangement::arrange_many(ops);
  if (many.failures == 0 && !budget::tripped()) {
    for (std::size_t k = 0; k < ops.size(); ++k) check(pieces_area(many.tris[k], many.interner.points()) == soup_area(ops[k]));
  }
  return 0;
}
