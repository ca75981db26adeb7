// World and local frames: placing item meshes relative to the run's offset or an origin of their own.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "korvo/core/error.hpp"
#include "korvo/geometry/router/frames.hpp"
#include "mesh/fresh_arrays.hpp"

namespace korvo::geometry::router {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool nonzero(const Vec3d& v) noexcept {
  // NaN compares unequal to 0 and so counts as not 0.
  return v[0] != 0.0 || v[1] != 0.0 || v[2] != 0.0;
}

// The subtracted offset: the frame's when it is not zero and the mesh is not relative already.
Vec3d subtracted(const Vec3d& offset, const Mesh& mesh, bool& applied) noexcept {
  applied = nonzero(offset) && !mesh.rtc_rebased;
  return applied ? offset : Vec3d{0.0, 0.0, 0.0};
}

Vec3d sub(const Vec3d& a, const Vec3d& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Per-axis float minimum and maximum over complete triples, NaN ignored; none without a triple.
std::optional<std::pair<std::array<float, 3>, std::array<float, 3>>> float_bounds(
    std::span<const float> positions) noexcept {
  const std::size_t whole = positions.size() / 3 * 3;
  if (whole == 0) return std::nullopt;
  // Six scalars, so that they stay in registers through the loop.
  constexpr float kFInf = std::numeric_limits<float>::infinity();
  float lo0 = kFInf, lo1 = kFInf, lo2 = kFInf, hi0 = -kFInf, hi1 = -kFInf, hi2 = -kFInf;
  const float* p = positions.data();
  for (std::size_t i = 0; i < whole; i += 3) {
    const float x = p[i], y = p[i + 1], z = p[i + 2];
    if (x < lo0) lo0 = x;
    if (x > hi0) hi0 = x;
    if (y < lo1) lo1 = y;
    if (y > hi1) hi1 = y;
    if (z < lo2) lo2 = z;
    if (z > hi2) hi2 = z;
  }
  const std::array<float, 3> lo{lo0, lo1, lo2};
  const std::array<float, 3> hi{hi0, hi1, hi2};
  return std::pair{lo, hi};
}

RowMajorMatrix4 row_major(const Matrix4& m) noexcept {
  RowMajorMatrix4 r{};
  for (std::size_t row = 0; row < 4; ++row)
    for (std::size_t col = 0; col < 4; ++col) r[4 * row + col] = m(row, col);
  return r;
}

}  // namespace

float round_down_f32(double value) noexcept {
  const auto f = static_cast<float>(value);
  if (std::isnan(value) || (std::isinf(f) && f < 0)) return f;
  if (static_cast<double>(f) > value) return std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

float round_up_f32(double value) noexcept {
  const auto f = static_cast<float>(value);
  if (std::isnan(value) || (std::isinf(f) && f > 0)) return f;
  if (static_cast<double>(f) < value) return std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

bool local_frame_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("KORVO_LOCAL_FRAME");
    return value != nullptr && !core::Utf8Error::check(value).has_value();
  }();
  return enabled;
}

bool WorldFrame::needs_local_frame(const Mesh& mesh, const Matrix4& placement) const {
  return needs_local_frame(mesh, mesh.positions, placement);
}

bool WorldFrame::needs_local_frame(const Mesh& mesh, std::span<const float> positions, const Matrix4& placement) const {
  bool applied = false;
  const Vec3d s = subtracted(offset, mesh, applied);
  const Vec3d& o = mesh.origin;
  if (nonzero(o)) {
    const Vec3d placed = sub(transform_projective(placement, o), s);
    for (const double c : placed) {
      if (std::fabs(c) >= 1000.0) return true;
    }
  }
  if (!nonzero(offset)) return false;
  if (positions.empty()) return false;
  Vec3d c = o;
  if (const auto b = float_bounds(positions)) {
    for (std::size_t a = 0; a < 3; ++a) {
      c[a] = o[a] + (static_cast<double>(b->first[a]) + static_cast<double>(b->second[a])) * 0.5;
    }
  }
  const Vec3d placed = sub(transform_projective(placement, c), s);
  for (const double v : placed) {
    if (std::fabs(v) >= 1'000'000.0) return true;
  }
  return false;
}

void WorldFrame::transform_mesh_world_framed(Mesh& mesh, const Matrix4& placement, bool local) const {
  place(mesh, mesh.positions, mesh.normals, placement, local);
}

void WorldFrame::transform_mesh_world_framed(Mesh& mesh, std::span<const float> positions,
                                             std::span<const float> normals, const Matrix4& placement,
                                             bool local) const {
  // New arrays of exactly the source's length (the old ones may be longer), written once by the
  // placement below. The old ones (never the sources) go first: made while they were still held,
  // the new arrays of each placed copy of a representation landed beside the old ones' heap room,
  // and what later allocations left of that room stayed unused between the run's meshes to its end
  // (on the 07 railway file 2,108 holes of 4.5 KB and 4,014 of 1 KB, 15 MB at the run's peak).
  std::vector<float>().swap(mesh.positions);
  std::vector<float>().swap(mesh.normals);
  mesh.positions = fresh_arrays::zeros<float>(positions.size());
  mesh.normals = fresh_arrays::zeros<float>(normals.size());
  place(mesh, positions, normals, placement, local);
}

// The placement itself: reads the source arrays (which may be the mesh's own) and writes the
// mesh's arrays, which are as long as them. Every value is read before its own slot is written.
void WorldFrame::place(Mesh& mesh, std::span<const float> positions, std::span<const float> normals,
                       const Matrix4& placement, bool local) const {
  // 1. Object-frame bounds, unless present.
  if (!mesh.local_bounds && !positions.empty()) {
    const std::size_t whole = positions.size() / 3 * 3;
    constexpr float kFInf = std::numeric_limits<float>::infinity();
    std::array<float, 6> bounds{kFInf, kFInf, kFInf, -kFInf, -kFInf, -kFInf};
    if (whole > 0) {
      if (!nonzero(mesh.origin)) {
        const auto b = float_bounds(positions);
        bounds = {b->first[0], b->first[1], b->first[2], b->second[0], b->second[1], b->second[2]};
      } else {
        std::array<double, 3> lo{kInf, kInf, kInf};
        std::array<double, 3> hi{-kInf, -kInf, -kInf};
        for (std::size_t i = 0; i < whole; i += 3) {
          for (std::size_t a = 0; a < 3; ++a) {
            const double v = static_cast<double>(positions[i + a]) + mesh.origin[a];
            if (v < lo[a]) lo[a] = v;
            if (v > hi[a]) hi[a] = v;
          }
        }
        for (std::size_t a = 0; a < 3; ++a) {
          bounds[a] = round_down_f32(lo[a]);
          bounds[a + 3] = round_up_f32(hi[a]);
        }
      }
    }
    mesh.local_bounds = bounds;
  }
  // 2. The placement it was placed with.
  mesh.world_transform = row_major(placement);
  // 3. The subtracted offset.
  bool applied = false;
  const Vec3d s = subtracted(offset, mesh, applied);
  const Vec3d o = mesh.origin;
  const std::size_t whole = positions.size() / 3 * 3;
  const float* in = positions.data();
  float* out = mesh.positions.data();
  // A stray value after the last whole triple is carried over as it is.
  for (std::size_t r = whole; r < positions.size(); ++r) out[r] = in[r];
  if (!local) {
    for (std::size_t i = 0; i < whole; i += 3) {
      const Vec3d p{static_cast<double>(in[i]) + o[0], static_cast<double>(in[i + 1]) + o[1],
                    static_cast<double>(in[i + 2]) + o[2]};
      const Vec3d t = sub(transform_projective(placement, p), s);
      out[i] = static_cast<float>(t[0]);
      out[i + 1] = static_cast<float>(t[1]);
      out[i + 2] = static_cast<float>(t[2]);
    }
    mesh.origin = {0.0, 0.0, 0.0};
  } else {
    std::vector<Vec3d> placed;
    placed.reserve(whole / 3);
    std::array<double, 3> lo{kInf, kInf, kInf};
    std::array<double, 3> hi{-kInf, -kInf, -kInf};
    for (std::size_t i = 0; i < whole; i += 3) {
      const Vec3d p{static_cast<double>(in[i]) + o[0], static_cast<double>(in[i + 1]) + o[1],
                    static_cast<double>(in[i + 2]) + o[2]};
      const Vec3d t = sub(transform_projective(placement, p), s);
      for (std::size_t a = 0; a < 3; ++a) {
        if (t[a] < lo[a]) lo[a] = t[a];
        if (t[a] > hi[a]) hi[a] = t[a];
      }
      placed.push_back(t);
    }
    Vec3d c{0.0, 0.0, 0.0};
    if (!placed.empty()) {
      for (std::size_t a = 0; a < 3; ++a) c[a] = std::round((lo[a] + hi[a]) * 0.5 * 65536.0) / 65536.0;
    }
    for (std::size_t k = 0; k < placed.size(); ++k) {
      for (std::size_t a = 0; a < 3; ++a) out[3 * k + a] = static_cast<float>(placed[k][a] - c[a]);
    }
    mesh.origin = c;
  }
  if (applied) mesh.rtc_rebased = true;
  math::normals::transform_normals(normals, mesh.normals, placement);
}

void transform_mesh_local(Mesh& mesh, const Matrix4& t) {
  if (mesh.local_bounds) {
    const auto& b = *mesh.local_bounds;
    std::array<double, 3> lo{kInf, kInf, kInf};
    std::array<double, 3> hi{-kInf, -kInf, -kInf};
    for (int corner = 0; corner < 8; ++corner) {
      const Vec3d p{double(b[(corner & 1) ? 3 : 0]), double(b[(corner & 2) ? 4 : 1]), double(b[(corner & 4) ? 5 : 2])};
      const Vec3d q = transform_projective(t, p);
      for (std::size_t a = 0; a < 3; ++a) {
        if (q[a] < lo[a]) lo[a] = q[a];
        if (q[a] > hi[a]) hi[a] = q[a];
      }
    }
    mesh.local_bounds = std::array<float, 6>{round_down_f32(lo[0]), round_down_f32(lo[1]), round_down_f32(lo[2]),
                                             round_up_f32(hi[0]),   round_up_f32(hi[1]),   round_up_f32(hi[2])};
  }
  const std::size_t whole = mesh.positions.size() / 3 * 3;
  const auto small = [](double v) { return !(std::fabs(v) >= 1000.0); };
  if (!nonzero(mesh.origin) && small(t.m[12]) && small(t.m[13]) && small(t.m[14])) {
    for (std::size_t i = 0; i < whole; i += 3) {
      const Vec3d q = transform_projective(t, {mesh.positions[i], mesh.positions[i + 1], mesh.positions[i + 2]});
      mesh.positions[i] = static_cast<float>(q[0]);
      mesh.positions[i + 1] = static_cast<float>(q[1]);
      mesh.positions[i + 2] = static_cast<float>(q[2]);
    }
  } else {
    mesh.origin = transform_projective(t, mesh.origin);
    for (std::size_t i = 0; i < whole; i += 3) {
      Vec3d p{mesh.positions[i], mesh.positions[i + 1], mesh.positions[i + 2]};
      const double w = (t.m[3] * p[0] + t.m[7] * p[1]) + t.m[11] * p[2];
      if (w != 0.0) p = {p[0] / w, p[1] / w, p[2] / w};
      mesh.positions[i] = static_cast<float>((t.m[0] * p[0] + t.m[4] * p[1]) + t.m[8] * p[2]);
      mesh.positions[i + 1] = static_cast<float>((t.m[1] * p[0] + t.m[5] * p[1]) + t.m[9] * p[2]);
      mesh.positions[i + 2] = static_cast<float>((t.m[2] * p[0] + t.m[6] * p[1]) + t.m[10] * p[2]);
    }
  }
  math::normals::transform_normals_in_place(mesh.normals, t);
}

}  // namespace korvo::geometry::router
