// Per-thread diagnostic channels of the face readers: refused face types and the capped-curve flag.
#include <algorithm>
#include <utility>

#include "korvo/geometry/advanced_face/bounds.hpp"
#include "korvo/geometry/advanced_face/bspline.hpp"

namespace korvo::geometry::advanced_face {
namespace {

thread_local std::vector<core::IfcType> FACE_REFUSED;
thread_local bool CURVE_CAPPED = false;

}  // namespace

namespace bounds {

void note_face_refused(const core::IfcType& type) {
  if (std::find(FACE_REFUSED.begin(), FACE_REFUSED.end(), type) == FACE_REFUSED.end()) FACE_REFUSED.push_back(type);
}

std::span<const core::IfcType> face_refused() { return FACE_REFUSED; }

std::vector<core::IfcType> take_face_refused() { return std::exchange(FACE_REFUSED, {}); }

void clear_face_refused() { FACE_REFUSED.clear(); }

}  // namespace bounds

namespace bspline {

bool curve_capped() noexcept { return CURVE_CAPPED; }
void set_curve_capped(bool capped) noexcept { CURVE_CAPPED = capped; }
bool take_curve_capped() noexcept { return std::exchange(CURVE_CAPPED, false); }

}  // namespace bspline
}  // namespace korvo::geometry::advanced_face
