// Fuzz target: a host and up to four openings decoded from bytes go through the prism strategy.
// Coordinates are 16-bit fixed-point values (1/256 units), with two codes for NaN and infinity, so
// that most inputs are geometry rather than noise. Layout:
//   host kind (0: box with bytes perturbing its corners, 1: free mesh), the host, then the number
//   of openings and each opening: kind (0 axis box, 1 framed box, 2 mesh), its box or mesh.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "router/voids/cutter.hpp"
#include "router/voids/prism_cut/driver.hpp"

namespace geo = korvo::geometry;
namespace voids = korvo::geometry::router::voids;

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  double coord() {
    const auto v = static_cast<int16_t>(static_cast<uint16_t>(u8() | (u8() << 8)));
    if (v == 0x7fff) return NAN;
    if (v == 0x7ffe) return INFINITY;
    return v / 256.0;
  }
  geo::Vec3d vec() { return {coord(), coord(), coord()}; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

geo::Mesh read_mesh(Reader& r) {
  geo::Mesh m;
  const int nv = r.u8() % 24 + 1;
  for (int i = 0; i < nv; ++i) {
    const geo::Vec3d p = r.vec();
    m.positions.insert(m.positions.end(), {float(p[0]), float(p[1]), float(p[2])});
  }
  const int nt = r.u8() % 40;
  for (int i = 0; i < 3 * nt; ++i) m.indices.push_back(r.u8() % (nv + 1));  // one past the end too
  if (r.u8() & 1) m.origin = r.vec();
  return m;
}

geo::Mesh box_mesh(const geo::Vec3d& lo, const geo::Vec3d& hi, Reader& r) {
  geo::Mesh m;
  for (int i = 0; i < 8; ++i) {
    const double jitter = (r.u8() % 4 == 0) ? r.coord() / 64.0 : 0.0;
    m.positions.push_back(float(((i & 1) ? hi[0] : lo[0]) + jitter));
    m.positions.push_back(float((i & 2) ? hi[1] : lo[1]));
    m.positions.push_back(float((i & 4) ? hi[2] : lo[2]));
  }
  m.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4, 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r(data, size);
  geo::Mesh host;
  if (r.u8() % 2 == 0) {
    const geo::Vec3d lo = r.vec(), hi = r.vec();
    host = box_mesh(lo, hi, r);
  } else {
    host = read_mesh(r);
  }
  std::vector<voids::CutterKind> openings;
  const int n = r.u8() % 5;
  for (int i = 0; i < n; ++i) {
    const int kind = r.u8() % 3;
    voids::OpeningBounds b{r.vec(), r.vec(), std::nullopt};
    if (r.u8() & 1) b.depth = r.vec();
    if (kind == 0) {
      openings.push_back(voids::CutterKind::axis_box(b));
      continue;
    }
    geo::Mesh m = (r.u8() & 1) ? box_mesh(b.min, b.max, r) : read_mesh(r);
    if (kind == 1) {
      voids::OpeningFrame f;
      f.depth = r.vec();
      openings.push_back(voids::CutterKind::framed_box(f, std::move(m)));
    } else {
      openings.push_back(voids::CutterKind::mesh_cutter(b, std::move(m)));
    }
  }
  const auto result = voids::prism_cut::driver::run(host, openings, r.u8() % 5);
  if (result) {
    // The answer is a mesh with whole triangles whose indices name its vertices.
    if (result->mesh.indices.size() % 3 != 0) __builtin_trap();
    for (std::uint32_t i : result->mesh.indices) {
      if (i >= result->mesh.vertex_count()) __builtin_trap();
    }
    for (std::size_t k : result->leftover) {
      if (k >= openings.size()) __builtin_trap();
    }
  }
  return 0;
}
