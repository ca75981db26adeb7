// Cutters that abut face to face along a coordinate axis: which of them face each other across a
// hairline gap (at most 2^-16), and the weld that closes such gaps by moving the upper face of
// each facing pair onto the lower one, so that their union has no sliver between them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::abutting::weld {

// The largest gap across which two faces still abut.
inline constexpr double kAbutGap = 0x1p-16;

// The faces of one component that lie in one plane perpendicular to an axis and face one way: their
// bounds in the plane's own coordinates u = axis + 1 and w = axis + 2 (mod 3), and the offset.
struct AxisPlane {
  double min_u;
  double min_w;
  double max_u;
  double max_w;
  double coord;
};

struct AxisPlanes {
  std::vector<AxisPlane> positive;  // faces looking towards +axis
  std::vector<AxisPlane> negative;  // faces looking towards -axis
};

// The planes of the component's triangles whose three corners share the axis coordinate bit for
// bit, merged by coordinate bit pattern, each list stably sorted by the total order of the offset.
[[nodiscard]] AxisPlanes axis_planes(std::span<const Triangle3> component, int axis);

// A positive plane P and a negative plane Q that face each other: 0 <= Q - P <= 2^-16 and their
// rectangles overlap with positive area.
[[nodiscard]] bool facing(const AxisPlane& p, const AxisPlane& q) noexcept;

// Whether, on some axis, the two components have a facing pair (either way round).
[[nodiscard]] bool face_each_other(std::span<const Triangle3> a, std::span<const Triangle3> b);

// A component that is borrowed until the weld changes it, then owned.
class Component {
 public:
  explicit Component(std::span<const Triangle3> borrowed) : view_(borrowed) {}
  Component(Component&&) noexcept = default;
  Component& operator=(Component&&) noexcept = default;
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;
  [[nodiscard]] std::span<const Triangle3> tris() const noexcept { return view_; }
  [[nodiscard]] bool owned() const noexcept { return owned_; }
  // The triangles to change, copied on first use.
  Soup& own() {
    if (!owned_) {
      copy_.assign(view_.begin(), view_.end());
      owned_ = true;
    }
    view_ = copy_;
    return copy_;
  }
  // The triangles as a soup (a copy unless owned).
  [[nodiscard]] Soup take() { return owned_ ? std::move(copy_) : Soup(view_.begin(), view_.end()); }

 private:
  std::span<const Triangle3> view_;
  Soup copy_;
  bool owned_ = false;
};

// The weld of one axis: true when two of the components are in exact contact on it or a gap was
// closed.
bool weld_axis(std::vector<Component>& components, int axis);
// weld_axis over x, y and z in turn (a weld on one axis is seen by the later ones).
bool weld_facing_planes(std::vector<Component>& components);

}  // namespace korvo::geometry::kernel::abutting::weld
