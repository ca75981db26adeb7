// Two small meshes from the input bytes through the narrow phase, with and without skipping: no
// crash, and both walks agree.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "korvo/clash/clash.hpp"

namespace {

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

// Coordinates from a small grid or, with one byte in 16, a raw double (NaN, infinities, huge).
double coordinate(Reader& r) {
  const std::uint8_t b = r.byte();
  if ((b & 0xF0) == 0xF0 && r.n >= 8) {
    double d;
    std::memcpy(&d, r.p, 8);
    r.p += 8;
    r.n -= 8;
    return d;
  }
  return 0.125 * static_cast<double>(b & 0x3F);
}

korvo::clash::TriMesh mesh(Reader& r, korvo::clash::Aabb& bounds) {
  const std::size_t verts = r.byte() % 12;
  const std::size_t tris = r.byte() % 16;
  std::vector<double> v;
  bounds = korvo::clash::Aabb::empty();
  for (std::size_t i = 0; i < verts; ++i) {
    korvo::clash::Vec3 p{coordinate(r), coordinate(r), coordinate(r)};
    v.insert(v.end(), p.begin(), p.end());
    bounds.expand(p);
  }
  std::vector<std::uint32_t> idx;
  for (std::size_t i = 0; i < 3 * tris; ++i) idx.push_back(r.byte() % 13);
  return korvo::clash::TriMesh(std::move(v), std::move(idx));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r{data, size};
  korvo::clash::narrow::Settings s;
  s.mode = r.byte() % 3;
  s.tolerance = 0.01 * (r.byte() % 8);
  s.clearance = 0.05 * (r.byte() % 8);
  s.report_touch = (r.byte() & 1) != 0;
  korvo::clash::Aabb ba;
  korvo::clash::Aabb bb;
  korvo::clash::TriMesh a = mesh(r, ba);
  korvo::clash::TriMesh b = mesh(r, bb);
  const auto h1 = korvo::clash::narrow::test_pair(ba, a, bb, b, s);
  s.prune = false;
  const auto h2 = korvo::clash::narrow::test_pair(ba, a, bb, b, s);
  if (h1.has_value() != h2.has_value()) __builtin_trap();
  if (h1 && (h1->kind != h2->kind || h1->point != h2->point || h1->box_min != h2->box_min)) {
    if (h1->point == h1->point) __builtin_trap();  // NaN points compare unequal
  }
  return 0;
}
