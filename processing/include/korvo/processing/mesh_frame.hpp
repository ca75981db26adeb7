// The coordinate frame of a processing run's meshes, and the matrix from native model coordinates
// into the site-local (baked) frame. Coordinates stay Z-up throughout.
//
// A site matrix is a list of at least 16 doubles holding a 4x4 matrix column by column: the X axis
// in entries 0-2, Y in 4-6, Z in 8-10, the translation in 12-14. Its rotation counts as identity
// when each of the nine rotation entries is within 1e-9 of the identity's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace korvo::processing {

class MeshFrame {
 public:
  // The form's code as the result records it.
  enum class Kind : std::uint8_t { SiteLocal = 0, ModelRtc = 1, RawIfc = 2 };

  struct Identity {
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  struct Offset {
    std::array<double, 3> translation{};
    friend bool operator==(const Offset&, const Offset&) = default;
  };
  struct SiteLocal {
    std::array<double, 12> rotation{};  // the first three columns of the site matrix, four values each
    std::array<double, 3> translation{};
    double last = 1.0;                  // the site matrix's entry 15
    friend bool operator==(const SiteLocal&, const SiteLocal&) = default;
  };

  MeshFrame() = default;
  explicit MeshFrame(Identity f) : v_(f) {}
  explicit MeshFrame(Offset f) : v_(f) {}
  explicit MeshFrame(SiteLocal f) : v_(f) {}

  // The run's frame: `not_site_local` set, or no usable site matrix, uses the identity rotation;
  // an identity rotation gives an offset frame when a translation component exceeds 1e-9 in
  // magnitude, else the identity frame; any other rotation gives the site-local frame.
  [[nodiscard]] static MeshFrame from_parts(bool not_site_local, const std::array<double, 3>& translation,
                                            std::optional<std::span<const double>> site_matrix);

  [[nodiscard]] Kind kind() const noexcept;
  [[nodiscard]] bool is_site_local() const noexcept { return kind() == Kind::SiteLocal; }
  [[nodiscard]] const auto& variant() const noexcept { return v_; }

  // Column by column; takes a frame point q to R q + t.
  [[nodiscard]] std::array<double, 16> world_matrix() const;

  friend bool operator==(const MeshFrame&, const MeshFrame&) = default;

 private:
  std::variant<Identity, Offset, SiteLocal> v_;
};

// Whether the nine rotation entries of a site matrix (at least 16 values) are within 1e-9 of the
// identity.
[[nodiscard]] bool site_rotation_is_identity(std::span<const double> site_matrix) noexcept;

// Row by row: takes a native point p to R^T (p - t), with R the site rotation when the flag is
// clear and the site matrix is usable and not identity, else the identity.
[[nodiscard]] std::array<double, 16> native_to_baked(bool not_site_local,
                                                     std::optional<std::span<const double>> site_matrix,
                                                     const std::array<double, 3>& translation);

}  // namespace korvo::processing
