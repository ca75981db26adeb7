/*
 * Decides in which frame mesh coordinates are kept and builds the matrices that lead between that
 * frame and the world. The site rotation is used only if the caller allows it, the matrix has at
 * least 16 entries and it differs from identity; otherwise a plain offset or nothing remains.
 * from_parts and native_to_baked make this same test and must stay in step.
 */
#include "korvo/processing/mesh_frame.hpp"

#include <cmath>

namespace korvo::processing {
namespace {

constexpr double kIdentityTolerance = 1e-9;

bool usable(const std::optional<std::span<const double>>& site) { return site && site->size() >= 16; }

}  // namespace

// A matrix with fewer than 16 entries counts as identity, which callers read as no rotation to
// apply. Only the upper 3x3 block is compared; the translation plays no part.
bool site_rotation_is_identity(std::span<const double> m) noexcept {
  if (m.size() < 16) return true;
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) {
      const double expected = r == c ? 1.0 : 0.0;
      // A NaN entry fails the test, so it never counts as identity.
      if (!(std::abs(m[static_cast<std::size_t>(4 * c + r)] - expected) < kIdentityTolerance)) return false;
    }
  }
  return true;
}

MeshFrame MeshFrame::from_parts(bool not_site_local, const std::array<double, 3>& translation,
                                std::optional<std::span<const double>> site_matrix) {
  // The size test comes before the dereference, so an absent matrix is never read.
  const bool rotated = !not_site_local && usable(site_matrix) && !site_rotation_is_identity(*site_matrix);
  if (!rotated) {
    for (const double t : translation) {
      // One component beyond the tolerance is enough for an offset frame.
      if (std::abs(t) > kIdentityTolerance) return MeshFrame(Offset{translation});
    }
    return MeshFrame(Identity{});
  }
  SiteLocal frame;
  for (std::size_t i = 0; i < 12; ++i) frame.rotation[i] = (*site_matrix)[i];
  frame.translation = translation;
  frame.last = (*site_matrix)[15];
  return MeshFrame(frame);
}

MeshFrame::Kind MeshFrame::kind() const noexcept {
  // The cases are positions in the variant, so reordering its alternatives changes the kinds
  // reported.
  switch (v_.index()) {
    case 0: return Kind::RawIfc;
    case 1: return Kind::ModelRtc;
    default: return Kind::SiteLocal;
  }
}

std::array<double, 16> MeshFrame::world_matrix() const {
  std::array<double, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  if (const auto* offset = std::get_if<Offset>(&v_)) {
    m[12] = offset->translation[0];
    m[13] = offset->translation[1];
    m[14] = offset->translation[2];
  } else if (const auto* site = std::get_if<SiteLocal>(&v_)) {
    // The identity test wants 16 entries, so the 12 stored ones are padded with zeros.
    std::array<double, 16> as_matrix{};
    for (std::size_t i = 0; i < 12; ++i) as_matrix[i] = site->rotation[i];
    if (!site_rotation_is_identity(as_matrix)) {
      for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t r = 0; r < 3; ++r) m[4 * c + r] = site->rotation[4 * c + r];
      }
    }
    m[12] = site->translation[0];
    m[13] = site->translation[1];
    m[14] = site->translation[2];
  }
  return m;
}

std::array<double, 16> native_to_baked(bool not_site_local, std::optional<std::span<const double>> site_matrix,
                                       const std::array<double, 3>& t) {
  double x[3] = {1, 0, 0}, y[3] = {0, 1, 0}, z[3] = {0, 0, 1};
  if (!not_site_local && usable(site_matrix) && !site_rotation_is_identity(*site_matrix)) {
    const auto& m = *site_matrix;
    for (std::size_t r = 0; r < 3; ++r) {
      x[r] = m[r];
      y[r] = m[4 + r];
      z[r] = m[8 + r];
    }
  }
  auto dot_t = [&](const double* axis) { return (axis[0] * t[0] + axis[1] * t[1]) + axis[2] * t[2]; };
  // Written row by row, unlike world_matrix, with each axis as a row and the translation in
  // entries 3, 7 and 11. Without rotation, t = (10, 20, 30) gives -10, -20 and -30 there, so the
  // point (10, 20, 30) maps to the origin.
  return {x[0], x[1], x[2], -dot_t(x), y[0], y[1], y[2], -dot_t(y), z[0], z[1], z[2], -dot_t(z), 0, 0, 0, 1};
}

}  // namespace korvo::processing
