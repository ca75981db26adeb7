// A host and cutters decoded from bytes, run down the cut ladder. Layout: one byte of cutter count,
// then floats: the host box (six), each cutter's box (six) and a kind byte (axis box, framed box,
// mesh cutter). Short input is padded with zeros.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "program/openings/execution.hpp"
#include "router/voids/geom/opening_frame.hpp"
#include "router/voids/malformed_opening_repair.hpp"

using namespace korvo::geometry;
using program::openings::CutterKind;

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size, at = 0;
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  double real() {
    float f = 0.0F;
    std::uint8_t b[4] = {byte(), byte(), byte(), byte()};
    std::memcpy(&f, b, 4);
    return f;
  }
};

Mesh box(const Vec3d& lo, const Vec3d& hi) {
  std::array<Vec3d, 8> q{};
  for (int c = 0; c < 8; ++c) {
    const int r = c % 4;
    q[static_cast<std::size_t>(c)] = {(r == 1 || r == 2) ? hi[0] : lo[0], r >= 2 ? hi[1] : lo[1], c >= 4 ? hi[2] : lo[2]};
  }
  return router::voids::malformed_opening_repair::box_mesh_of_corners(q);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r{data, size};
  const std::size_t n = r.byte() % 40;
  Vec3d hlo{r.real(), r.real(), r.real()}, hhi{r.real(), r.real(), r.real()};
  Mesh host = box(hlo, hhi);
  program::openings::VoidContext context;
  for (std::size_t i = 0; i < n; ++i) {
    Vec3d lo{r.real(), r.real(), r.real()}, hi{r.real(), r.real(), r.real()};
    const std::uint8_t kind = r.byte() % 3;
    const auto id = static_cast<std::uint32_t>(i + 1);
    Mesh m = box(lo, hi);
    if (kind == 0) {
      context.cutters.push_back(CutterKind::axis_box({lo, hi, Vec3d{0, 1, 0}}, {id}));
    } else if (kind == 1) {
      auto frame = router::voids::geom::opening_frame::infer_opening_frame(m, std::nullopt);
      if (frame) context.cutters.push_back(CutterKind::framed_box(*frame, std::move(m), {id}));
    } else {
      context.cutters.push_back(CutterKind::mesh_cutter({lo, hi, std::nullopt}, std::move(m), {id}));
    }
  }
  context.merged = context.cutters;
  program::openings::Execution execution;
  const Mesh out = execution.apply_void_context(std::move(host), context, 1);
  (void)out;
  return 0;
}
