/*
 * Collects an opening's body items and its placement so that later steps can work item by item.
 * The shape is resolved first, and without one the function returns before it looks at the
 * placement. The placement's translation is then scaled, and each admitted representation appends
 * its items to one flat list. Failures are sorted on the way: shape errors and stops end the call,
 * while other placement or item errors only lose that part.
 */
#include "router/voids/probe/source.hpp"

#include "korvo/geometry/placement.hpp"
#include "korvo/geometry/representation.hpp"
#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/router.hpp"

namespace korvo::geometry::router::voids::probe {

using core::DecodedEntity;
using core::EntityDecoder;
using representation::ShapeError;

Result<ProbeSource> opening_probe_source(GeometryRouter& router, const DecodedEntity& opening,
                                         EntityDecoder& decoder) {
  auto shape = representation::product_shape_with_type_check(opening, decoder, false);
  if (!shape) {
    if (shape.error().is<ShapeError::NoRepresentationAttribute>())
      return std::unexpected(Error::geometry("Element has no representation attribute"));
    if (shape.error().is<ShapeError::MissingRepresentations>())
      return std::unexpected(Error::geometry("ProductDefinitionShape missing Representations"));
    return std::unexpected(std::move(shape.error()).into_error());
  }
  ProbeSource out;
  if (!*shape) return out;
  auto placement = router.placement_in_frame(opening, decoder);
  if (placement) {
    // An empty placement leaves the transform as ProbeSource initialised it.
    if (*placement) out.transform = **placement;
  } else {
    auto seen = resource::observe<int>(std::unexpected(Error(std::move(placement.error()))));
    if (!seen && seen.error().is_stop()) return std::unexpected(std::move(seen.error()));
  }
  const double scale = router.unit_scale();
  // Elements 12 to 14 hold the translation, so the rotation part stays untouched: with a unit
  // scale of 0.001, an offset of 2500 becomes 2.5.
  for (std::size_t i = 12; i < 15; ++i) out.transform.m[i] *= scale;
  const auto& reps = (*shape)->representations;
  // Worked out over the whole list before the loop, because whether one representation is admitted
  // can depend on its siblings. A representation of three attributes or fewer has no Items at
  // index 3 and is passed over.
  const bool has_body = representation::has_direct_body(opening, reps);
  for (const DecodedEntity& rep : reps) {
    if (!representation::admits(representation::Select::Meshed, opening, rep, has_body) || rep.size() <= 3) continue;
    Result<std::vector<DecodedEntity>> items = [&]() -> Result<std::vector<DecodedEntity>> {
      auto r = representation::rep_items(rep, decoder);
      if (!r) return std::unexpected(std::move(r.error()).into_error());
      return std::move(*r);
    }();
    items = resource::observe(std::move(items));
    if (!items) {
      if (items.error().is_stop()) return std::unexpected(std::move(items.error()));
      continue;
    }
    out.items.insert(out.items.end(), std::make_move_iterator(items->begin()), std::make_move_iterator(items->end()));
  }
  return out;
}

}  // namespace korvo::geometry::router::voids::probe
