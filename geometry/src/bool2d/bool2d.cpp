/*
 * Cuts openings out of a profile and unites outlines by running polygon overlays on an integer
 * grid. Each overlay picks one scale for both inputs, rounds the points to integers, runs the
 * library and flattens its result tree into shapes, outer contour first. The callers around it fix
 * contour orientation beforehand, because the non-zero fill rule depends on it, and afterwards
 * turn shapes into profiles, dropping tiny contours. A subtraction keeps only the largest piece,
 * so it counts the pieces before that choice is made.
 */
#include "bool2d/bool2d.hpp"

#include <algorithm>
#include <cmath>

#include <clipper.hpp>

namespace korvo::geometry::bool2d {

namespace {

constexpr double kDegenerateArea = 1e-10;

// The polygon library works on 64-bit integers: every call scales by a power of two that keeps
// the largest coordinate below 2^52, and back.
int scale_exponent(const std::vector<Contour>& a, const std::vector<Contour>& b) {
  // Both lists share one exponent, since subject and clip must lie on the same grid. A largest
  // coordinate of 10 gives e = 4 and exponent 48. Empty or all-zero input returns 0, which leaves
  // coordinates unscaled.
  double largest = 0.0;
  for (const auto* list : {&a, &b})
    for (const Contour& c : *list)
      for (const Point2& p : c) largest = std::max({largest, std::fabs(p.x), std::fabs(p.y)});
  if (!(largest > 0.0)) return 0;
  int e = 0;
  std::frexp(largest, &e);  // largest < 2^e
  return 52 - e;
}

ClipperLib::Paths to_paths(const std::vector<Contour>& contours, int exponent) {
  ClipperLib::Paths out;
  out.reserve(contours.size());
  for (const Contour& c : contours) {
    ClipperLib::Path path;
    path.reserve(c.size());
    // Scaling by a power of two only shifts the binary exponent, so precision is lost in the
    // rounding to integers, by at most half a grid step.
    for (const Point2& p : c)
      path.emplace_back(static_cast<ClipperLib::cInt>(std::llround(std::ldexp(p.x, exponent))),
                        static_cast<ClipperLib::cInt>(std::llround(std::ldexp(p.y, exponent))));
    out.push_back(std::move(path));
  }
  return out;
}

Contour from_path(const ClipperLib::Path& path, int exponent) {
  Contour c;
  c.reserve(path.size());
  for (const ClipperLib::IntPoint& p : path)
    c.push_back({std::ldexp(static_cast<double>(p.X), -exponent), std::ldexp(static_cast<double>(p.Y), -exponent)});
  return c;
}

// Every outer contour of the tree with its holes; islands inside holes are shapes of their own.
void collect(const ClipperLib::PolyNode& node, int exponent, std::vector<Shape>& shapes) {
  // Tree levels alternate between outer contours and holes, so the recursion enters at a hole,
  // whose children are outers again. A ring with an island in its hole gives two shapes: the ring
  // with its hole, then the island.
  for (const ClipperLib::PolyNode* outer : node.Childs) {
    Shape shape{from_path(outer->Contour, exponent)};
    for (const ClipperLib::PolyNode* hole : outer->Childs) shape.push_back(from_path(hole->Contour, exponent));
    shapes.push_back(std::move(shape));
    for (const ClipperLib::PolyNode* hole : outer->Childs) collect(*hole, exponent, shapes);
  }
}

bool finite(const std::vector<Contour>& contours) {
  for (const Contour& c : contours)
    for (const Point2& p : c)
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  return true;
}

}  // namespace

// The result is positive for a counter-clockwise contour and negative for a clockwise one;
// ensure_ccw and ensure_cw rely on that sign.
double signed_area(const Contour& c) noexcept {
  const std::size_t n = c.size();
  if (n < 3) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Point2& a = c[i];
    const Point2& b = c[(i + 1) % n];
    sum += a.x * b.y - a.y * b.x;
  }
  return 0.5 * sum;
}

Contour ensure_ccw(const Contour& c) {
  // The negated test returns a contour of zero or NaN area unchanged, as it has no direction to
  // correct.
  if (c.size() < 3 || !(signed_area(c) < 0.0)) return c;
  return {c.rbegin(), c.rend()};
}

Contour ensure_cw(const Contour& c) {
  if (c.size() < 3 || !(signed_area(c) > 0.0)) return c;
  return {c.rbegin(), c.rend()};
}

std::vector<Contour> ccw_paths(const std::vector<Contour>& contours) {
  std::vector<Contour> out;
  out.reserve(contours.size());
  for (const Contour& c : contours) out.push_back(ensure_ccw(c));
  return out;
}

std::vector<Contour> profile_to_paths(const Profile2D& profile) {
  std::vector<Contour> out;
  out.reserve(1 + profile.holes.size());
  // Opposite directions make holes work under the non-zero rule: inside a hole the outer's +1 and
  // the hole's -1 add up to 0, which counts as outside.
  out.push_back(ensure_ccw(profile.outer));
  for (const Contour& h : profile.holes) out.push_back(ensure_cw(h));
  return out;
}

std::vector<Shape> overlay(const std::vector<Contour>& subject, const std::vector<Contour>& clip, Op op, Fill fill) {
  // This must come before scaling, because frexp and llround give no usable value for infinity or
  // NaN.
  if (!finite(subject) || !finite(clip)) return {};
  const int exponent = scale_exponent(subject, clip);
  ClipperLib::Clipper clipper;
  // A path the library refuses (fewer than 3 distinct points) is simply not part of the overlay.
  clipper.AddPaths(to_paths(subject, exponent), ClipperLib::ptSubject, true);
  if (!clip.empty()) clipper.AddPaths(to_paths(clip, exponent), ClipperLib::ptClip, true);
  const ClipperLib::ClipType type = op == Op::Union          ? ClipperLib::ctUnion
                                    : op == Op::Difference   ? ClipperLib::ctDifference
                                                             : ClipperLib::ctIntersection;
  const ClipperLib::PolyFillType rule = fill == Fill::EvenOdd ? ClipperLib::pftEvenOdd : ClipperLib::pftNonZero;
  ClipperLib::PolyTree tree;
  // A failed run returns the same empty list as an overlay that leaves nothing; shapes_to_profile
  // turns both into an error.
  if (!clipper.Execute(type, tree, rule, rule)) return {};
  std::vector<Shape> shapes;
  collect(tree, exponent, shapes);
  return shapes;
}

std::expected<Profile2D, Error> shapes_to_profile(const std::vector<Shape>& shapes) {
  if (shapes.empty()) return std::unexpected(Error::invalid_profile("Boolean operation resulted in empty geometry"));
  std::size_t choice = 0;
  double best = 0.0;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    if (shapes[i].empty()) continue;
    const double area = std::fabs(signed_area(shapes[i].front()));
    // Only the outer contour's area counts, holes are not deducted, and the strict comparison lets
    // the first of equals win: areas 4, 9, 9 choose index 1. If every area is 0, index 0 stays
    // chosen.
    if (area > best) {
      best = area;
      choice = i;
    }
  }
  const Shape& shape = shapes[choice];
  if (shape.empty()) return std::unexpected(Error::invalid_profile("Selected shape has no contours"));
  Profile2D out(ensure_ccw(shape.front()));
  for (std::size_t i = 1; i < shape.size(); ++i)
    if (shape[i].size() >= 3 && std::fabs(signed_area(shape[i])) > kDegenerateArea) out.add_hole(ensure_cw(shape[i]));
  return out;
}

std::vector<Profile2D> union_contours_to_shapes(const std::vector<Contour>& contours) {
  std::vector<Contour> subject;
  for (const Contour& c : contours)
    if (c.size() >= 3) subject.push_back(ensure_ccw(c));
  if (subject.empty()) return {};
  std::vector<Profile2D> out;
  const auto usable = [](const Contour& c) { return c.size() >= 3 && std::fabs(signed_area(c)) > kDegenerateArea; };
  for (const Shape& shape : overlay(subject, {}, Op::Union, Fill::NonZero)) {
    if (shape.empty() || shape.front().empty()) continue;
    if (!usable(shape.front())) continue;
    Profile2D p(ensure_ccw(shape.front()));
    for (std::size_t i = 1; i < shape.size(); ++i)
      if (!shape[i].empty() && usable(shape[i])) p.add_hole(ensure_cw(shape[i]));
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

std::size_t count_pieces(const std::vector<Shape>& shapes) {
  return static_cast<std::size_t>(
      std::count_if(shapes.begin(), shapes.end(), [](const Shape& s) { return !s.empty() && s.front().size() > 2; }));
}

}  // namespace

std::expected<Subtracted, Error> subtract_multiple_2d_counted(const Profile2D& profile,
                                                             const std::vector<Contour>& openings) {
  std::vector<Contour> clip;
  for (const Contour& c : openings)
    if (c.size() >= 3) clip.push_back(ensure_ccw(c));
  // Without a usable opening the profile is returned as it came, with its orientation untouched.
  if (clip.empty()) return Subtracted{profile, 1, {}};
  // Overlapping openings act as their union here: a point under two of them has winding 2, which
  // is still non-zero and is removed once.
  const std::vector<Shape> shapes = overlay(profile_to_paths(profile), clip, Op::Difference, Fill::NonZero);
  // Counted before shapes_to_profile, which keeps one shape, so a value above 1 tells the caller
  // that material was split off and dropped.
  const std::size_t pieces = count_pieces(shapes);
  auto result = shapes_to_profile(shapes);
  if (!result) return std::unexpected(std::move(result.error()));
  return Subtracted{std::move(*result), pieces, {}};
}

std::expected<Subtracted, Error> subtract_staged_2d_counted(const Profile2D& profile,
                                                           const std::vector<Contour>& openings) {
  // Openings keep their direction in this stage, because the even-odd rule counts crossings and
  // ignores orientation.
  std::vector<Contour> clip;
  for (const Contour& c : openings)
    if (c.size() >= 3) clip.push_back(c);
  if (clip.empty()) return Subtracted{profile, 1, {}};
  // Under even-odd, an area covered by two openings counts as outside the clip and survives.
  // Openings of equal height over x 0..4 and 2..6 remove 0..2 and 4..6 but leave the strip 2..4.
  const std::vector<Shape> stage1 = overlay(profile_to_paths(profile), clip, Op::Difference, Fill::EvenOdd);
  const std::size_t pieces = count_pieces(stage1);
  auto first = shapes_to_profile(stage1);
  if (!first) return std::unexpected(std::move(first.error()));
  Subtracted out{std::move(*first), pieces, {}};
  // What still lies under any opening becomes a residual, here the strip 2..4. The subject is the
  // stage one profile, so pieces dropped there leave no residuals. The non-zero rule needs the
  // openings counter-clockwise this time.
  for (const Shape& shape : overlay(profile_to_paths(out.profile), ccw_paths(openings), Op::Intersection, Fill::NonZero)) {
    auto residual = shapes_to_profile({shape});
    if (!residual) return std::unexpected(std::move(residual.error()));
    out.residuals.push_back(std::move(*residual));
  }
  return out;
}

}  // namespace korvo::geometry::bool2d
