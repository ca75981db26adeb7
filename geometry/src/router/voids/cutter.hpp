// The cutters of the opening ladder and the frames of openings.
//
// Every opening reaches the cut as one or more cutters: an axis-aligned box given by its corners, a
// box in its own oriented frame together with its mesh, or a free mesh with its bounding box. A
// cutter owns its mesh and carries the ids of the openings it stands for (merging boxes unions
// them), so that each rung can say what happened to each opening.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router::voids {

// Lengths and cross products at or below this count as zero.
inline constexpr double kZeroLength = 1e-12;
// A direction counts as axis-aligned when its largest absolute component exceeds cos(1 degree).
inline constexpr double kAxisAlignedCos = 0.999847695;

// An opening's box in the host's cut frame, with its depth (penetration) direction when known.
struct OpeningBounds {
  Vec3d min{0.0, 0.0, 0.0};
  Vec3d max{0.0, 0.0, 0.0};
  std::optional<Vec3d> depth;
};

// A right-handed frame of unit axes: the opening's depth and two lateral directions.
struct OpeningFrame {
  Vec3d depth{0.0, 0.0, 1.0};
  Vec3d first_lateral{1.0, 0.0, 0.0};
  Vec3d second_lateral{0.0, 1.0, 0.0};
  bool hinted = false;  // made from a given depth direction

  // The frame whose depth is `direction` normalised, laterals from world Z (or world Y when the
  // direction is within about 25 degrees of Z); none for a direction no longer than 1e-12.
  [[nodiscard]] static std::optional<OpeningFrame> from_depth(const Vec3d& direction);
  [[nodiscard]] bool is_axis_aligned() const noexcept;
  // Each of this frame's axes within 1 degree of one of `axes`.
  [[nodiscard]] bool is_axis_aligned_in(const std::array<Vec3d, 3>& axes) const noexcept;
};

struct AxisBox {
  OpeningBounds bounds;
};
struct FramedBox {
  OpeningFrame frame;
  Mesh mesh;  // the box itself, its faces along the frame's axes
};
struct MeshCutter {
  OpeningBounds bounds;
  Mesh mesh;
};

struct CutterKind {
  // The classification kind: the index of the variant.
  enum class Kind : std::uint8_t { AxisBox = 0, FramedBox = 1, MeshCutter = 2 };

  std::variant<AxisBox, FramedBox, MeshCutter> value;
  std::vector<std::uint32_t> openings;  // the opening ids this cutter stands for, ascending

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  [[nodiscard]] const Mesh* mesh() const noexcept;
  [[nodiscard]] Mesh* mesh() noexcept;
  // The corners for AxisBox and MeshCutter; none for FramedBox.
  [[nodiscard]] const OpeningBounds* bounds() const noexcept;

  // A copy moved by -offset: box corners shifted, meshes rebuilt at origin zero with
  // `translate_cutter_mesh`; frames and depths are directions and stay.
  [[nodiscard]] CutterKind translated(const Vec3d& offset) const;

  [[nodiscard]] static CutterKind axis_box(OpeningBounds bounds, std::vector<std::uint32_t> openings = {});
  [[nodiscard]] static CutterKind framed_box(OpeningFrame frame, Mesh mesh, std::vector<std::uint32_t> openings = {});
  [[nodiscard]] static CutterKind mesh_cutter(OpeningBounds bounds, Mesh mesh,
                                              std::vector<std::uint32_t> openings = {});
};

// The closed shells of an opening part when the interiors of two of them overlap, each as a mesh of
// its own (in shell order, by first triangle); empty when the part is one shell, when its shells lie
// apart or only touch, when a shell is open, or when the part has more than `kMaxShells` shells.
// Shells are found by shared positions (bit for bit), so the items a product program merged into
// one part come apart again. A mesh of overlapping shells bounds no solid: cut as one it is
// self-intersecting, while each shell is a closed solid the ladder can cut.
inline constexpr std::size_t kMaxShells = 256;
[[nodiscard]] std::vector<Mesh> overlapping_shells(const Mesh& part);

// The sorted union of two ascending id lists.
[[nodiscard]] std::vector<std::uint32_t> union_ids(const std::vector<std::uint32_t>& a,
                                                   const std::vector<std::uint32_t>& b);

}  // namespace korvo::geometry::router::voids
