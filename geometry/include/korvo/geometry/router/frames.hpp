// World, local and cut frames: how a finished item mesh (32-bit positions relative to a 64-bit
// origin) is moved into the model's world frame relative to the run's relative-to-centre offset,
// or kept relative to an origin of its own when it lies far from that offset; and the cut frame in
// which a far site's hosts and openings are cut before the finished host is carried to the world.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry {

class GeometryRouter;

namespace router {

// A double rounded to the nearest float, then stepped one float down (up) when that float lies
// above (below) the double, so that a stored box always contains the double box.
[[nodiscard]] float round_down_f32(double value) noexcept;
[[nodiscard]] float round_up_f32(double value) noexcept;

// M·p for a point, divided by w' unless w' is exactly 0. Inline: the placements call it for every
// vertex.
[[nodiscard]] inline Vec3d transform_projective(const Matrix4& m, const Vec3d& p) noexcept {
  const double x = ((m.m[0] * p[0] + m.m[4] * p[1]) + m.m[8] * p[2]) + m.m[12];
  const double y = ((m.m[1] * p[0] + m.m[5] * p[1]) + m.m[9] * p[2]) + m.m[13];
  const double z = ((m.m[2] * p[0] + m.m[6] * p[1]) + m.m[10] * p[2]) + m.m[14];
  const double w = ((m.m[3] * p[0] + m.m[7] * p[1]) + m.m[11] * p[2]) + m.m[15];
  // An affine placement gives w = 1 exactly, and a division by 1 returns its dividend bit for bit.
  if (w == 0.0 || w == 1.0) return {x, y, z};
  return {x / w, y / w, z / w};
}

// The process-wide local-frame switch: on when KORVO_LOCAL_FRAME is present (any value, also an
// empty one), read once on first use.
[[nodiscard]] bool local_frame_enabled();

// The offset a world placement subtracts: the router's relative-to-centre offset, or zero while a
// cut frame is current.
struct WorldFrame {
  Vec3d offset{0.0, 0.0, 0.0};

  // Whether the mesh must be placed relative to an origin of its own even when local-frame mode is
  // off: its placed origin lies 1000 or more from the offset, or its placed bounds centre
  // 1,000,000 or more.
  [[nodiscard]] bool needs_local_frame(const Mesh& mesh, const Matrix4& placement) const;
  // The same for the mesh with `positions` in place of its own.
  [[nodiscard]] bool needs_local_frame(const Mesh& mesh, std::span<const float> positions,
                                       const Matrix4& placement) const;
  // Places the mesh in place: records its object-frame bounds (unless present) and the placement,
  // transforms positions (world mode: relative to the world origin less the offset; local mode:
  // relative to a new origin snapped to a 1/65536 grid), sets the relative-to-centre flag when the
  // offset was applied, and transforms the normals.
  void transform_mesh_world_framed(Mesh& mesh, const Matrix4& placement, bool local) const;
  // The same for the mesh with `positions` and `normals` in place of its own, which it receives
  // placed (arrays of exactly their length, written once) - the same values placing a mesh holding
  // them would give. Its own arrays are released first: the sources must lie elsewhere.
  void transform_mesh_world_framed(Mesh& mesh, std::span<const float> positions, std::span<const float> normals,
                                   const Matrix4& placement, bool local) const;

 private:
  void place(Mesh& mesh, std::span<const float> positions, std::span<const float> normals,
             const Matrix4& placement, bool local) const;
};

// Applies a transform inside an object frame (no offset): large translations move into the mesh's
// origin instead of the 32-bit positions. Object-frame bounds are transformed with it.
void transform_mesh_local(Mesh& mesh, const Matrix4& transform);

// The cut frame of one product.
class CutFrame {
 public:
  struct Framed {
    std::optional<Matrix4> object_frame_map;  // frame coordinates to the product's object frame
    Matrix4 frame_to_world;                  // world matrix of the root placement (model units)
    Matrix4 product_world_placement;         // frame_to_world · placement relative to the root
    Vec3d world_offset{0.0, 0.0, 0.0};       // the router's offset when the frame was chosen
    std::uint32_t root_placement_id = 0;
  };

  [[nodiscard]] bool undecided() const noexcept { return std::holds_alternative<Undecided>(state_); }
  [[nodiscard]] bool none() const noexcept { return std::holds_alternative<None>(state_); }
  [[nodiscard]] const Framed* framed() const noexcept { return std::get_if<Framed>(&state_); }

  // Decides an undecided frame once: the site's placement frame when the product's chain ends at a
  // site placement that is not the identity, else none. `allowed` is the caller's verdict.
  void choose(const core::DecodedEntity& product, bool allowed, GeometryRouter& router,
              core::EntityDecoder& decoder);
  // True (and the frame becomes none) when a mesh reaches beyond 1000 in the frame.
  bool outgrown_by(std::span<const Mesh> meshes);
  bool outgrown_by(std::span<const Mesh* const> meshes);

  void set_framed(Framed framed) { state_ = std::move(framed); }
  void set_none() noexcept { state_ = None{}; }

 private:
  struct Undecided {};
  struct None {};
  std::variant<Undecided, None, Framed> state_;
};

// Makes a framed cut frame the router's current frame until it ends; scopes nest.
class CutFrameScope {
 public:
  CutFrameScope(GeometryRouter& router, const CutFrame::Framed& frame);
  CutFrameScope(const CutFrameScope&) = delete;
  CutFrameScope& operator=(const CutFrameScope&) = delete;
  ~CutFrameScope();

 private:
  GeometryRouter* router_;
  std::optional<std::uint32_t> previous_;
};

namespace cut_frame {
// The mesh's bounds (positions plus origin) after the matrix, min x, y, z then max x, y, z;
// (+inf, +inf, +inf, -inf, -inf, -inf) without a complete vertex.
[[nodiscard]] std::array<double, 6> bounds_in(const Mesh& mesh, const Matrix4& matrix);
}  // namespace cut_frame

}  // namespace router
}  // namespace korvo::geometry
