/*
 * Turns a list of optional numbers, addressed by attribute index, into the outline of one profile
 * shape. build_parametric_profile drives the work: build_outline reads and checks the dimensions
 * through Dims and lays out the corners, then recentre moves the region's bounding box to the
 * origin, and a clockwise outer ring is reversed. Corners may therefore be laid out from whatever
 * origin and in whatever direction suits the shape. Failures travel back as message strings, and
 * the first one ends the build. apply_profile_position is a separate step for the caller, to run
 * on the finished, centred region.
 */
#include "profiles/parametric.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "korvo/geometry/decimal.hpp"
#include "profiles/outline.hpp"

namespace korvo::geometry::profiles {

namespace {

constexpr double kPi = std::numbers::pi;
using Unexpected = std::unexpected<std::string>;

// Reads a shape's dimensions by attribute index and remembers each one read, so that values that
// are not finite can be refused after the shape's own checks.
class Dims {
 public:
  Dims(std::span<const std::optional<double>> attrs, const char* shape) : attrs_(attrs), shape_(shape) {}

  // Fails only when the attribute is absent. An infinite or NaN value is returned and remembered,
  // so the shape's own checks can report it before finite() does.
  std::expected<double, std::string> required(std::size_t index, const char* name) {
    if (auto v = get(index)) {
      remember(name, *v);
      return *v;
    }
    return Unexpected(fmt::format("{} missing {}", shape_, name));
  }
  // An absent value is not remembered, so a default chosen by the caller is not seen by finite().
  // The defaults used below come from dimensions that are remembered themselves.
  std::optional<double> optional(std::size_t index, const char* name) {
    auto v = get(index);
    if (v) remember(name, *v);
    return v;
  }
  // A fillet, edge or rounding radius. Radii are never refused: whatever their value, the clamps
  // of each shape keep the corner within the profile (an infinite radius clamps to its bound), and
  // a radius that is not a number counts as 0, a sharp corner. They are not part of the finite
  // check below, which is for the dimensions that size the profile.
  std::optional<double> radius(std::size_t index) const {
    const auto v = get(index);
    if (v && std::isnan(*v)) return 0.0;
    return v;
  }
  // Only absence is an error here: a NaN radius has already become 0 in radius().
  std::expected<double, std::string> required_radius(std::size_t index, const char* name) const {
    if (const auto v = radius(index)) return *v;
    return Unexpected(fmt::format("{} missing {}", shape_, name));
  }
  // The label joins shape and dimension, giving messages that start like "U-Shape Depth must be a
  // positive length".
  std::expected<void, std::string> positive(const char* name, double v) const {
    return steel_shapes::require_positive(fmt::format("{} {}", shape_, name), v);
  }
  // An infinite or NaN dimension would give infinite or NaN outline points reported as success.
  std::expected<void, std::string> finite() const {
    // Walks the values in the order they were read, so with two bad dimensions the message names
    // the one read first.
    for (std::size_t i = 0; i < count_; ++i) {
      if (!std::isfinite(read_[i].second)) {
        return Unexpected(
            fmt::format("{} {} must be a finite length, got {}", shape_, read_[i].first, Decimal{read_[i].second}));
      }
    }
    return {};
  }

 private:
  // An index past the end counts as absent, so a short attribute list behaves like one padded with
  // empty values.
  std::optional<double> get(std::size_t index) const {
    return index < attrs_.size() ? attrs_[index] : std::nullopt;
  }
  void remember(const char* name, double v) {
    // Values beyond the array's ten places are dropped and would escape finite(). The largest
    // user, AsymmetricI, remembers six; a shape with more than ten needs a larger array.
    if (count_ < read_.size()) read_[count_++] = {name, v};
  }

  // The span and the shape name are views, not copies, so the attributes must outlive this object.
  std::span<const std::optional<double>> attrs_;
  const char* shape_;
  std::array<std::pair<const char*, double>, 10> read_{};
  std::size_t count_ = 0;
};

// c(v, L): v (0 when absent) clamped into [0, max(0, limit)].
double clamp_radius(std::optional<double> v, double limit) {
  // A negative limit means there is no room for an arc and becomes 0. With v = 12, a limit of 8
  // gives 8 and a limit of -3 gives 0.
  const double l = std::max(0.0, limit);
  double r = v.value_or(0.0);
  if (r < 0.0) r = 0.0;
  if (r > l) r = l;
  return r;
}

// Puts n points at equal angles, without repeating the first at the end. The clockwise ring visits
// the same angles backwards: for n = 4 the order of i is 3, 2, 1, 0.
std::vector<Point2> circle_ring(double radius, std::uint32_t n, bool clockwise) {
  std::vector<Point2> ring;
  ring.reserve(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint32_t i = clockwise ? n - 1 - k : k;
    const double theta = (2.0 * static_cast<double>(i)) * kPi / static_cast<double>(n);
    ring.push_back({radius * std::cos(theta), radius * std::sin(theta)});
  }
  return ring;
}

// Declares var as a plain double, or returns the error from the enclosing function. It expands to
// several statements and adds a name ending in _r, so it needs a braced scope and can't be the
// body of a bare if.
#define KORVO_TRY_DIM(var, expr)      \
  auto var##_r = (expr);              \
  if (!var##_r) return Unexpected(std::move(var##_r.error())); \
  const double var = *var##_r
// The do-while keeps check_r in its own scope, so the macro can be used several times in one
// block.
#define KORVO_TRY_CHECK(expr)         \
  do {                                \
    auto check_r = (expr);            \
    if (!check_r) return Unexpected(std::move(check_r.error())); \
  } while (false)

// Cases read their required dimensions first, then run the shape's own checks, then finite(), and
// only then compute corners. That order decides which message a caller gets when several things
// are wrong. The corners are not centred yet, and their direction is not settled here.
std::expected<Profile2D, std::string> build_outline(ParametricShape shape, std::span<const std::optional<double>> attrs,
                                                    TessellationQuality quality) {
  // Below level 2 the I, U, L and T shapes get radius 0, so their corners stay sharp. The two
  // rounded rectangle shapes don't consult this flag.
  const bool radii = quality.level() >= 2;
  const std::uint32_t fseg = fillet_segments(quality);
  switch (shape) {
    case ParametricShape::Rectangle: {
      Dims d(attrs, "Rectangle");
      KORVO_TRY_DIM(x, d.required(3, "XDim"));
      KORVO_TRY_DIM(y, d.required(4, "YDim"));
      KORVO_TRY_CHECK(d.finite());
      const double hx = x / 2.0, hy = y / 2.0;
      return Profile2D({{-hx, -hy}, {hx, -hy}, {hx, hy}, {-hx, hy}});
    }
    case ParametricShape::RoundedRectangle: {
      Dims d(attrs, "RoundedRectangle");
      KORVO_TRY_DIM(x, d.required(3, "XDim"));
      KORVO_TRY_DIM(y, d.required(4, "YDim"));
      KORVO_TRY_DIM(rr, d.required_radius(5, "RoundingRadius"));
      KORVO_TRY_CHECK(d.finite());
      const double hx = x / 2.0, hy = y / 2.0;
      // Limits the radius to the shorter half side, so opposite arcs can at most touch. For a 200
      // by 100 rectangle, a radius of 80 becomes min(50, min(100, 80)) = 50.
      const double r = std::min(hy, std::min(hx, std::max(rr, 0.0)));
      // A radius under 1e-9 would only add nearly coincident points, so the plain four corners are
      // used.
      if (r >= 1e-9) return Profile2D(rounded_rectangle_outline(true, quality, hx, hy, r));
      return Profile2D({{-hx, -hy}, {hx, -hy}, {hx, hy}, {-hx, hy}});
    }
    case ParametricShape::RectangleHollow: {
      Dims d(attrs, "RectangleHollow");
      KORVO_TRY_DIM(x, d.required(3, "XDim"));
      KORVO_TRY_DIM(y, d.required(4, "YDim"));
      KORVO_TRY_DIM(t, d.required(5, "WallThickness"));
      const auto inner_fillet = d.radius(6);
      const auto outer_fillet = d.radius(7);
      const double hx = x / 2.0, hy = y / 2.0;
      // Equality is refused too: a width of 100 with a wall of 50 leaves no opening. Running
      // before finite() means an infinite wall gets this message, while a NaN wall fails both
      // comparisons and is caught by finite().
      if (t >= hx || t >= hy) {
        return Unexpected(fmt::format("RectangleHollow WallThickness {} exceeds half dimensions ({}, {})", Decimal{t},
                                      Decimal{hx}, Decimal{hy}));
      }
      KORVO_TRY_CHECK(d.finite());
      // Both inner halves are positive after the wall check. With halves 100 and 50 and a wall of
      // 10 they are 90 and 40, so the inner fillet is limited to 40.
      const double ihx = hx - t, ihy = hy - t;
      const double ri = std::min(ihy, std::min(ihx, std::max(inner_fillet.value_or(0.0), 0.0)));
      const double ro = std::min(hy, std::min(hx, std::max(outer_fillet.value_or(0.0), 0.0)));
      Profile2D region(rounded_rectangle_outline(true, quality, hx, hy, ro));
      region.add_hole(rounded_rectangle_outline(false, quality, ihx, ihy, ri));
      return region;
    }
    case ParametricShape::Circle: {
      Dims d(attrs, "Circle");
      KORVO_TRY_DIM(r, d.required(3, "Radius"));
      KORVO_TRY_CHECK(d.finite());
      return Profile2D(circle_ring(r, circle_segments(quality), false));
    }
    case ParametricShape::CircleHollow: {
      Dims d(attrs, "CircleHollow");
      KORVO_TRY_DIM(r, d.required(3, "Radius"));
      KORVO_TRY_DIM(t, d.required(4, "WallThickness"));
      // A wall equal to the radius is refused because the hole would shrink to a point.
      if (t >= r) {
        return Unexpected(fmt::format("CircleHollow WallThickness {} exceeds Radius {}", Decimal{t}, Decimal{r}));
      }
      KORVO_TRY_CHECK(d.finite());
      // Both rings use the same n, so inner and outer vertices lie at the same angles. The hole
      // runs clockwise, opposite to the outer ring.
      const std::uint32_t n = circle_segments(quality);
      Profile2D region(circle_ring(r, n, false));
      region.add_hole(circle_ring(r - t, n, true));
      return region;
    }
    case ParametricShape::IShape: {
      Dims d(attrs, "I-Shape");
      KORVO_TRY_DIM(w, d.required(3, "OverallWidth"));
      KORVO_TRY_DIM(depth, d.required(4, "OverallDepth"));
      KORVO_TRY_DIM(tw, d.required(5, "WebThickness"));
      KORVO_TRY_DIM(tf, d.required(6, "FlangeThickness"));
      const auto fillet = d.radius(7);
      KORVO_TRY_CHECK(d.finite());
      const double hw = w / 2.0, hd = depth / 2.0, htw = tw / 2.0;
      // Two fillets share each side of the web, so each may take half its clear height; the other
      // limit is the flange overhang. With w = 200, depth = 400, tw = 10 and tf = 20 the limit is
      // min(180, 95) = 95.
      const double r = radii ? clamp_radius(fillet, std::min((depth - 2.0 * tf) / 2.0, (w - tw) / 2.0)) : 0.0;
      // Counter-clockwise from the lower left. Corners 3, 4, 9 and 10 are the inner ones, where
      // web meets flange. The fillets refer to corners by position, so reordering this list means
      // renumbering them.
      const Point2 outline[] = {{-hw, -hd},       {hw, -hd},       {hw, tf - hd},   {htw, tf - hd},
                                {htw, hd - tf},   {hw, hd - tf},   {hw, hd},        {-hw, hd},
                                {-hw, hd - tf},   {-htw, hd - tf}, {-htw, tf - hd}, {-hw, tf - hd}};
      const Fillet fillets[] = {{3, r}, {4, r}, {9, r}, {10, r}};
      return Profile2D(fillet_outline(outline, fillets, fseg));
    }
    case ParametricShape::AsymmetricIShape: {
      Dims d(attrs, "AsymmetricI");
      KORVO_TRY_DIM(wb, d.required(3, "BottomFlangeWidth"));
      KORVO_TRY_DIM(depth, d.required(4, "OverallDepth"));
      KORVO_TRY_DIM(tw, d.required(5, "WebThickness"));
      KORVO_TRY_DIM(tb, d.required(6, "BottomFlangeThickness"));
      KORVO_TRY_DIM(wt, d.required(8, "TopFlangeWidth"));
      // Without a top flange thickness both flanges are equally thick.
      const double tt = d.optional(9, "TopFlangeThickness").value_or(tb);
      // The flanges must leave some height for the web: a depth of 300 with two flanges of 150 is
      // refused.
      if (tb + tt >= depth) {
        return Unexpected(fmt::format(
            "AsymmetricI: OverallDepth {} must exceed BottomFlangeThickness + TopFlangeThickness ({} + {} = {})",
            Decimal{depth}, Decimal{tb}, Decimal{tt}, Decimal{tb + tt}));
      }
      KORVO_TRY_CHECK(d.finite());
      const double hd = depth / 2.0, htw = tw / 2.0, hb = wb / 2.0, ht = wt / 2.0;
      // Same corner order as the I-shape, but the lower four flange corners use hb and the upper
      // four use ht. The corners stay sharp.
      return Profile2D({{-hb, -hd},
                        {hb, -hd},
                        {hb, tb - hd},
                        {htw, tb - hd},
                        {htw, hd - tt},
                        {ht, hd - tt},
                        {ht, hd},
                        {-ht, hd},
                        {-ht, hd - tt},
                        {-htw, hd - tt},
                        {-htw, tb - hd},
                        {-hb, tb - hd}});
    }
    case ParametricShape::UShape: {
      Dims d(attrs, "U-Shape");
      KORVO_TRY_DIM(depth, d.required(3, "Depth"));
      KORVO_TRY_DIM(fw, d.required(4, "FlangeWidth"));
      KORVO_TRY_DIM(tw, d.required(5, "WebThickness"));
      KORVO_TRY_DIM(tf, d.required(6, "FlangeThickness"));
      // require_positive also refuses infinite and NaN values, so such a dimension is reported
      // here as not positive, before finite() runs.
      KORVO_TRY_CHECK(d.positive("Depth", depth));
      KORVO_TRY_CHECK(d.positive("FlangeWidth", fw));
      KORVO_TRY_CHECK(d.positive("WebThickness", tw));
      KORVO_TRY_CHECK(d.positive("FlangeThickness", tf));
      const auto fillet = d.radius(7);
      const auto edge = d.radius(8);
      KORVO_TRY_CHECK(d.finite());
      const double hd = depth / 2.0;
      // The root fillet must fit the flange's inner face and half the clear web height. With depth
      // = 200, fw = 80, tw = 8 and tf = 12 the limit is min(72, 88) = 72.
      const double r1 = radii ? clamp_radius(fillet, std::min(fw - tw, hd - tf)) : 0.0;
      // Staying just under the flange thickness leaves a short straight piece at the tip: tf = 12
      // allows at most 11.988. A full-thickness arc would end on the outer corner.
      const double r2 = radii ? clamp_radius(edge, 0.999 * tf) : 0.0;
      // The back of the web lies on x = 0 and the flanges point towards +x. Corners 2 and 5 are
      // the flange tips, 3 and 4 the roots.
      const Point2 outline[] = {{0, -hd},       {fw, -hd}, {fw, tf - hd}, {tw, tf - hd},
                                {tw, hd - tf},  {fw, hd - tf}, {fw, hd},  {0, hd}};
      const Fillet fillets[] = {{2, r2}, {3, r1}, {4, r1}, {5, r2}};
      return Profile2D(fillet_outline(outline, fillets, fseg));
    }
    case ParametricShape::CShape: {
      Dims d(attrs, "C-Shape");
      KORVO_TRY_DIM(depth, d.required(3, "Depth"));
      KORVO_TRY_DIM(w, d.required(4, "Width"));
      KORVO_TRY_DIM(t, d.required(5, "WallThickness"));
      KORVO_TRY_CHECK(d.positive("Depth", depth));
      KORVO_TRY_CHECK(d.positive("Width", w));
      KORVO_TRY_CHECK(d.positive("WallThickness", t));
      // The girth is the lip height measured from the outer face, so the default of 2t leaves a
      // lip of t above the flange. With depth = 100 and t = 3, the lower lip ends at y = 6 - 50 =
      // -44.
      const double g = d.optional(6, "Girth").value_or(2.0 * t);
      // The three required dimensions are known to be finite by now, so only a given Girth can
      // still fail.
      KORVO_TRY_CHECK(d.finite());
      const double hd = depth / 2.0;
      return Profile2D({{0, -hd},
                        {w, -hd},
                        {w, g - hd},
                        {w - t, g - hd},
                        {w - t, t - hd},
                        {t, t - hd},
                        {t, hd - t},
                        {w - t, hd - t},
                        {w - t, hd - g},
                        {w, hd - g},
                        {w, hd},
                        {0, hd}});
    }
    case ParametricShape::LShape: {
      Dims d(attrs, "L-Shape");
      KORVO_TRY_DIM(depth, d.required(3, "Depth"));
      KORVO_TRY_DIM(w, d.required(4, "Width"));
      KORVO_TRY_DIM(t, d.required(5, "Thickness"));
      KORVO_TRY_CHECK(d.positive("Depth", depth));
      KORVO_TRY_CHECK(d.positive("Width", w));
      KORVO_TRY_CHECK(d.positive("Thickness", t));
      const auto fillet = d.radius(6);
      const auto edge = d.radius(7);
      KORVO_TRY_CHECK(d.finite());
      // The inner fillet may not run past the end of either leg: with w = 100, depth = 150 and t =
      // 10 the limit is min(90, 140) = 90.
      const double r1 = radii ? clamp_radius(fillet, std::min(w - t, depth - t)) : 0.0;
      const double r2 = radii ? clamp_radius(edge, 0.999 * t) : 0.0;
      // Built point by point, counter-clockwise from the outer heel at the origin. Each rounded
      // corner is replaced by its arc, or by the single corner when the radius is negligible.
      std::vector<Point2> outer;
      outer.reserve(4 + 3 * (std::size_t{fseg} + 1));
      outer.push_back({0, 0});
      outer.push_back({w, 0});
      if (r2 > 1e-9) {
        // With w = 100, t = 10 and r2 = 4 the centre is (96, 6), and the arc runs from (100, 6) to
        // (96, 10).
        push_arc(outer, fseg, w - r2, t - r2, r2, 0.0, kPi / 2.0);
      } else {
        outer.push_back({w, t});
      }
      if (r1 > 1e-9) {
        // This corner is concave, so the angle falls from 270 to 180 degrees. With t = 10 and r1 =
        // 12 the centre is (22, 22), and the arc runs from (22, 10) to (10, 22).
        push_arc(outer, fseg, t + r1, t + r1, r1, 3.0 * kPi / 2.0, kPi);
      } else {
        outer.push_back({t, t});
      }
      if (r2 > 1e-9) {
        push_arc(outer, fseg, t - r2, depth - r2, r2, 0.0, kPi / 2.0);
      } else {
        outer.push_back({t, depth});
      }
      outer.push_back({0, depth});
      return Profile2D(std::move(outer));
    }
    case ParametricShape::TShape: {
      Dims d(attrs, "T-Shape");
      KORVO_TRY_DIM(depth, d.required(3, "Depth"));
      KORVO_TRY_DIM(fw, d.required(4, "FlangeWidth"));
      KORVO_TRY_DIM(tw, d.required(5, "WebThickness"));
      KORVO_TRY_DIM(tf, d.required(6, "FlangeThickness"));
      KORVO_TRY_CHECK(d.positive("Depth", depth));
      KORVO_TRY_CHECK(d.positive("FlangeWidth", fw));
      KORVO_TRY_CHECK(d.positive("WebThickness", tw));
      KORVO_TRY_CHECK(d.positive("FlangeThickness", tf));
      const auto fillet = d.radius(7);
      const auto flange_edge = d.radius(8);
      const auto web_edge = d.radius(9);
      KORVO_TRY_CHECK(d.finite());
      const double hfw = fw / 2.0, htw = tw / 2.0;
      const double rf = radii ? clamp_radius(fillet, std::min(hfw - htw, depth - tf)) : 0.0;
      const double rfe = radii ? clamp_radius(flange_edge, 0.999 * tf) : 0.0;
      // Both corners of the web's end are rounded, so each gets just under half the thickness: tw
      // = 10 allows 4.995 each and the arcs don't meet.
      const double rwe = radii ? clamp_radius(web_edge, 0.999 * htw) : 0.0;
      // This ring runs clockwise, up the left side and down the right, and is reversed later by
      // build_parametric_profile. The fillet positions refer to the order written here.
      const Point2 outline[] = {{-htw, 0},          {-htw, depth - tf}, {-hfw, depth - tf}, {-hfw, depth},
                                {hfw, depth},       {hfw, depth - tf},  {htw, depth - tf},  {htw, 0}};
      const Fillet fillets[] = {{0, rwe}, {1, rf}, {2, rfe}, {5, rfe}, {6, rf}, {7, rwe}};
      return Profile2D(fillet_outline(outline, fillets, fseg));
    }
    case ParametricShape::ZShape: {
      Dims d(attrs, "Z-Shape");
      KORVO_TRY_DIM(depth, d.required(3, "Depth"));
      KORVO_TRY_DIM(fw, d.required(4, "FlangeWidth"));
      KORVO_TRY_DIM(tw, d.required(5, "WebThickness"));
      KORVO_TRY_DIM(tf, d.required(6, "FlangeThickness"));
      KORVO_TRY_CHECK(d.positive("Depth", depth));
      KORVO_TRY_CHECK(d.positive("FlangeWidth", fw));
      KORVO_TRY_CHECK(d.positive("WebThickness", tw));
      KORVO_TRY_CHECK(d.positive("FlangeThickness", tf));
      KORVO_TRY_CHECK(d.finite());
      const double hd = depth / 2.0, htw = tw / 2.0;
      // FlangeWidth counts from the face of the web, so the total width is 2 * fw + tw: 128 for fw
      // = 60 and tw = 8. The lower flange points left and the upper one right.
      return Profile2D({{-htw - fw, -hd},
                        {htw, -hd},
                        {htw, hd - tf},
                        {htw + fw, hd - tf},
                        {htw + fw, hd},
                        {-htw, hd},
                        {-htw, tf - hd},
                        {-htw - fw, tf - hd}});
    }
  }
  // Each case above returns, so this is reached only by a value outside the enumerators.
  return Unexpected(std::string("unknown parametric shape"));
}

#undef KORVO_TRY_DIM
#undef KORVO_TRY_CHECK

// Re-centres the region on the bounding box of its outer ring (NaN coordinates ignored).
void recentre(Profile2D& region) {
  if (region.outer.empty()) return;
  // fmin and fmax return the other operand when one is NaN. Starting from opposite infinities
  // leaves min above max on an axis where no number was seen, which the test below relies on.
  double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
  for (const Point2& p : region.outer) {
    min_x = std::fmin(min_x, p.x);
    max_x = std::fmax(max_x, p.x);
    min_y = std::fmin(min_y, p.y);
    max_y = std::fmax(max_y, p.y);
  }
  // An axis without a single number keeps its coordinates.
  const double cx = min_x <= max_x ? (min_x + max_x) / 2.0 : 0.0;
  const double cy = min_y <= max_y ? (min_y + max_y) / 2.0 : 0.0;
  if (cx == 0.0 && cy == 0.0) return;
  // An L-shape of width 100 and depth 150 has c = (50, 75), so its heel moves from (0, 0) to (-50,
  // -75).
  const Vector2 c{cx, cy};
  for (Point2& p : region.outer) p = p - c;
  // Holes move by the outer ring's offset, not their own, which keeps them in place within the
  // region.
  for (auto& hole : region.holes)
    for (Point2& p : hole) p = p - c;
}

// Shoelace sum over the closed ring: positive for counter-clockwise, negative for clockwise, 0 for
// an empty ring. A counter-clockwise unit square sums to 2 and gives 1.
double signed_area(const std::vector<Point2>& ring) {
  double sum = 0.0;
  const std::size_t n = ring.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point2 a = ring[i];
    const Point2 b = ring[(i + 1) % n];
    sum += a.x * b.y - b.x * a.y;
  }
  return sum / 2.0;
}

}  // namespace

std::expected<void, std::string> steel_shapes::require_positive(std::string_view label, double v) {
  // The isfinite test is needed because infinity is greater than 0; NaN, zero and negative values
  // fail too.
  if (std::isfinite(v) && v > 0.0) return {};
  return Unexpected(fmt::format("{} must be a positive length, got {}", label, Decimal{v}));
}

std::expected<Profile2D, std::string> build_parametric_profile(ParametricShape shape,
                                                               std::span<const std::optional<double>> attrs,
                                                               TessellationQuality quality) {
  auto region = build_outline(shape, attrs, quality);
  if (!region) return region;
  recentre(*region);
  // Moving the ring doesn't change its direction, so this can follow recentre. Only the outer ring
  // is reversed; holes keep the direction they were built with.
  if (region->outer.size() >= 3 && signed_area(region->outer) < 0.0) {
    std::reverse(region->outer.begin(), region->outer.end());
  }
  return region;
}

void apply_profile_position(Profile2D& region, const Matrix4& m) noexcept {
  if (std::fabs(m(0, 3)) < 1e-10 && std::fabs(m(1, 3)) < 1e-10 && std::fabs(m(0, 0) - 1.0) < 1e-10 &&
      std::fabs(m(1, 0)) < 1e-10) {
    return;
  }
  auto place = [&m](Point2& p) {
    // The new point is complete before it is assigned, so y is computed from the old x. A quarter
    // turn with M00 = 0, M01 = -1, M10 = 1, M11 = 0 and a shift of 5 in x sends (2, 1) to (4, 2).
    p = {(m(0, 0) * p.x + m(0, 1) * p.y) + m(0, 3), (m(1, 0) * p.x + m(1, 1) * p.y) + m(1, 3)};
  };
  for (Point2& p : region.outer) place(p);
  for (auto& hole : region.holes)
    for (Point2& p : hole) place(p);
}

}  // namespace korvo::geometry::profiles
