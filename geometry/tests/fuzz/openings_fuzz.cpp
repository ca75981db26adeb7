// A host and cutters decoded from bytes, run down the cut ladder. Layout: one byte of cutter count,
// then floats: the host box (six), each cutter's box (six) and a kind byte (axis box, framed box,
// mesh cutter); then a byte of flags: 1 gives the context the boxes as parametric rectangles, 2 a
// 2D cut of the host's x-y rectangle by the cutters' x-y rectangles, extruded along z; 8 first runs
// the coaxial union of the exact tail on the host and cutters as they are. Short input is padded
// with zeros.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "program/openings/execution.hpp"
#include "router/voids/coaxial_union.hpp"
#include "router/voids/geom/opening_frame.hpp"
#include "router/voids/malformed_opening_repair.hpp"
#include "router/voids/synthesis/merge.hpp"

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
  context.merged = router::voids::synthesis::merge_rectangular_openings(context.cutters);
  const std::uint8_t flags = r.byte();
  const auto param = [](const Vec3d& lo, const Vec3d& hi, std::uint32_t id) {
    program::openings::RectParam p;
    p.axes = {Vec3d{1, 0, 0}, Vec3d{0, 1, 0}, Vec3d{0, 0, 1}};
    for (std::size_t a = 0; a < 3; ++a) {
      p.centre[a] = (lo[a] + hi[a]) / 2;
      p.half[a] = (hi[a] - lo[a]) / 2;
    }
    p.opening = id;
    return p;
  };
  if ((flags & 1) != 0) {
    std::vector<program::openings::RectParam> openings;
    for (const CutterKind& c : context.cutters)
      if (const auto* b = c.bounds()) openings.push_back(param(b->min, b->max, c.openings.front()));
    context.rect.emplace(std::move(openings), param(hlo, hhi, 0));
  }
  if ((flags & 2) != 0) {
    program::openings::Bool2dCut cut;
    cut.profile = Profile2D({{hlo[0], hlo[1]}, {hhi[0], hlo[1]}, {hhi[0], hhi[1]}, {hlo[0], hhi[1]}});
    for (const CutterKind& c : context.cutters) {
      if (const auto* b = c.bounds()) {
        cut.footprints.push_back({{b->min[0], b->min[1]}, {b->max[0], b->min[1]}, {b->max[0], b->max[1]}, {b->min[0], b->max[1]}});
        cut.openings.push_back(c.openings.front());
      }
    }
    cut.depth = hhi[2] - hlo[2];
    cut.transform[14] = hlo[2];
    if ((flags & 4) != 0 && !context.cutters.empty()) {
      auto rest = std::make_unique<program::openings::VoidContext>();
      rest->cutters.push_back(context.cutters.back());
      rest->merged = rest->cutters;
      cut.rest = std::move(rest);
    }
    context.bool2d = std::move(cut);
  }
  if ((flags & 8) != 0) {
    Mesh united = host;
    std::vector<bool> consumed(context.cutters.size(), false);
    bool changed = false;
    csg::ClippingProcessor processor;
    router::voids::coaxial_union::prepass(flags >> 4, united, context.cutters, consumed, changed, processor, true);
  }
  program::openings::Execution execution;
  const Mesh out = execution.apply_void_context(std::move(host), context, 1);
  (void)out;
  return 0;
}
