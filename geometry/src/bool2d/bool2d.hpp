// 2D polygon booleans of the opening cutters: a host profile minus opening outlines (in one
// overlay, or staged so that overlapping openings leave residual pieces), and the union of
// outlines. The policy (orientation, degenerate contours, the largest piece, counting) lives here;
// the polygon library is asked only for the overlay itself.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "korvo/geometry/error.hpp"
#include "korvo/geometry/profile.hpp"

namespace korvo::geometry::bool2d {

using Contour = std::vector<Point2>;
// One overlay result: the outer boundary first, then its holes.
using Shape = std::vector<Contour>;

// 0.5 x the shoelace sum with the closing edge; 0 for fewer than 3 points.
[[nodiscard]] double signed_area(const Contour& c) noexcept;
[[nodiscard]] Contour ensure_ccw(const Contour& c);
[[nodiscard]] Contour ensure_cw(const Contour& c);
[[nodiscard]] std::vector<Contour> ccw_paths(const std::vector<Contour>& contours);
[[nodiscard]] std::vector<Contour> profile_to_paths(const Profile2D& profile);
// The largest shape as a profile (outer counter-clockwise, holes clockwise, degenerate holes dropped).
[[nodiscard]] std::expected<Profile2D, Error> shapes_to_profile(const std::vector<Shape>& shapes);

[[nodiscard]] std::vector<Profile2D> union_contours_to_shapes(const std::vector<Contour>& contours);

struct Subtracted {
  Profile2D profile;
  std::size_t pieces = 0;
  std::vector<Profile2D> residuals;  // staged only
};
[[nodiscard]] std::expected<Subtracted, Error> subtract_multiple_2d_counted(const Profile2D& profile,
                                                                           const std::vector<Contour>& openings);
[[nodiscard]] std::expected<Subtracted, Error> subtract_staged_2d_counted(const Profile2D& profile,
                                                                         const std::vector<Contour>& openings);

// The overlay itself. Non-finite input gives no shape.
enum class Op { Union, Difference, Intersection };
enum class Fill { EvenOdd, NonZero };
[[nodiscard]] std::vector<Shape> overlay(const std::vector<Contour>& subject, const std::vector<Contour>& clip, Op op,
                                         Fill fill);

}  // namespace korvo::geometry::bool2d
