#include "router/voids/cutter.hpp"

#include <algorithm>

#include "router/voids/malformed_opening_repair.hpp"
#include "router/voids/vec.hpp"

namespace korvo::geometry::router::voids {

const Mesh* CutterKind::mesh() const noexcept {
  if (const auto* f = std::get_if<FramedBox>(&value)) return &f->mesh;
  if (const auto* m = std::get_if<MeshCutter>(&value)) return &m->mesh;
  return nullptr;
}

Mesh* CutterKind::mesh() noexcept { return const_cast<Mesh*>(std::as_const(*this).mesh()); }

const OpeningBounds* CutterKind::bounds() const noexcept {
  if (const auto* a = std::get_if<AxisBox>(&value)) return &a->bounds;
  if (const auto* m = std::get_if<MeshCutter>(&value)) return &m->bounds;
  return nullptr;
}

CutterKind CutterKind::translated(const Vec3d& offset) const {
  CutterKind out;
  out.openings = openings;
  if (const auto* a = std::get_if<AxisBox>(&value)) {
    OpeningBounds b = a->bounds;
    b.min = vec::sub(b.min, offset);
    b.max = vec::sub(b.max, offset);
    out.value = AxisBox{b};
  } else if (const auto* f = std::get_if<FramedBox>(&value)) {
    out.value = FramedBox{f->frame, malformed_opening_repair::translate_cutter_mesh(f->mesh, offset)};
  } else {
    const auto& m = std::get<MeshCutter>(value);
    OpeningBounds b = m.bounds;
    b.min = vec::sub(b.min, offset);
    b.max = vec::sub(b.max, offset);
    out.value = MeshCutter{b, malformed_opening_repair::translate_cutter_mesh(m.mesh, offset)};
  }
  return out;
}

CutterKind CutterKind::axis_box(OpeningBounds bounds, std::vector<std::uint32_t> openings) {
  return CutterKind{AxisBox{bounds}, std::move(openings)};
}
CutterKind CutterKind::framed_box(OpeningFrame frame, Mesh mesh, std::vector<std::uint32_t> openings) {
  return CutterKind{FramedBox{frame, std::move(mesh)}, std::move(openings)};
}
CutterKind CutterKind::mesh_cutter(OpeningBounds bounds, Mesh mesh, std::vector<std::uint32_t> openings) {
  return CutterKind{MeshCutter{bounds, std::move(mesh)}, std::move(openings)};
}

std::vector<std::uint32_t> union_ids(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::vector<std::uint32_t> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace korvo::geometry::router::voids
