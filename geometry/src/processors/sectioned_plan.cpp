/*
 * Lowers a horizontal sectioned solid into an owned plan of sections, placed rings and frames, and
 * hands it to the mesher. lower reads the entity, resolves each profile and position into a
 * Station, and passes them to sample, which sorts them, inserts intermediate stations and places
 * every section. The size of the loft is checked in both: on the stations as they are read, and
 * again with the inserted ones before these are built. process evaluates the plan at once, while
 * lower_owned returns it. Both go through profiles_, whose budgets and quality lower changes.
 */
#include "processors/sectioned_plan.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "alignment/curve_cache.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/id_map.hpp"
#include "processors/swept/limits.hpp"
#include "program/constructor.hpp"

namespace korvo::geometry::processors {

namespace sectioned {

namespace {

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::geometry(std::move(text))); }

// The number of vertices one placed copy of the section needs, holes included.
std::uint64_t ring_points(const CrossSection& section) {
  std::uint64_t n = 0;
  for (const Profile2D& profile : section) {
    n = sweep::plus(n, profile.outer.size());
    for (const auto& hole : profile.holes) n = sweep::plus(n, hole.size());
  }
  return n;
}

bool several_rings(const CrossSection& section) {
  return section.size() > 1 || std::ranges::any_of(section, [](const Profile2D& p) { return !p.holes.empty(); });
}

// Stable, ascending, NaN last.
bool before(const Station& a, const Station& b) {
  const double x = a.position.distance_along;
  const double y = b.position.distance_along;
  // A plain `<` would make NaN equivalent to every number, which breaks the ordering that sorting
  // requires. Here NaNs are equivalent only to each other.
  if (std::isnan(y)) return !std::isnan(x);
  return x < y;
}

}  // namespace

// An outer ring with fewer than three points encloses nothing and drops the whole region; a hole
// that small is dropped alone.
std::optional<Profile2D> clean_region(const Profile2D& region) {
  if (region.outer.size() < 3) return std::nullopt;
  Profile2D out(region.outer);
  for (const auto& hole : region.holes) {
    if (hole.size() >= 3) out.add_hole(hole);
  }
  return out;
}

// Compares counts only, never coordinates: profiles, holes and points are later paired by index,
// both in interpolate_section and in the side walls.
bool same_topology(const CrossSection& a, const CrossSection& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].outer.size() != b[i].outer.size() || a[i].holes.size() != b[i].holes.size()) return false;
    for (std::size_t h = 0; h < a[i].holes.size(); ++h) {
      if (a[i].holes[h].size() != b[i].holes[h].size()) return false;
    }
  }
  return true;
}

// Requires same_topology(a, b), because b is indexed with the sizes of a. The result has that
// topology too, so walls can run through all the inserted stations.
CrossSection interpolate_section(const CrossSection& a, const CrossSection& b, double t) {
  const auto blend = [t](const std::vector<Point2>& p, const std::vector<Point2>& q) {
    std::vector<Point2> out(p.size());
    for (std::size_t k = 0; k < p.size(); ++k) out[k] = p[k] * (1.0 - t) + q[k] * t;
    return out;
  };
  CrossSection out;
  out.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    Profile2D profile(blend(a[i].outer, b[i].outer));
    for (std::size_t h = 0; h < a[i].holes.size(); ++h) profile.add_hole(blend(a[i].holes[h], b[i].holes[h]));
    out.push_back(std::move(profile));
  }
  return out;
}

PlacedSection place_section(const CrossSection& section, const SectionFrame& frame) {
  const auto place = [&](const std::vector<Point2>& ring) {
    std::vector<Point3> out;
    out.reserve(ring.size());
    // The profile's z does not exist here: a point (2, 3) lands at origin + 2·x_axis + 3·y_axis.
    for (const Point2& q : ring) out.push_back((frame.origin + frame.x_axis * q.x) + frame.y_axis * q.y);
    return out;
  };
  PlacedSection out;
  out.reserve(section.size());
  for (const Profile2D& profile : section) {
    std::vector<std::vector<Point3>> rings;
    rings.reserve(1 + profile.holes.size());
    rings.push_back(place(profile.outer));
    for (const auto& hole : profile.holes) rings.push_back(place(hole));
    out.push_back(std::move(rings));
  }
  return out;
}

Result<SectionedPlan> sample(std::vector<Station> stations, const AlignmentCurve* curve, const ArcLengthMap* map,
                             bool fixed_axis_vertical, TessellationQuality quality, std::uint32_t entity_id) {
  // Stability matters for two sections at the same distance: they keep the order of the file,
  // which decides which one ends the stretch before and which one starts the next.
  std::ranges::stable_sort(stations, before);
  // intervals[j] belongs to the stretch from station j - 1 to j; entry 0 has no stretch and is not
  // read.
  std::vector<std::uint32_t> intervals(stations.size(), 1);
  std::uint64_t estimate = stations.empty() ? 0 : ring_points(*stations.front().section);
  bool several = false;
  for (std::size_t j = 0; j < stations.size(); ++j) {
    several = several || several_rings(*stations[j].section);
    if (j == 0) continue;
    intervals[j] = subdivisions(stations[j - 1].position, stations[j].position, curve, map, quality);
    // Where topologies differ, an inserted station may take either section, so the larger one is
    // counted. Two stations of 4 points with 46 intervals give 4 + 4 · 46 = 188, the points of 47
    // stations.
    const std::uint64_t widest =
        std::max(ring_points(*stations[j - 1].section), ring_points(*stations[j].section));
    estimate = sweep::plus(estimate, sweep::times(widest, intervals[j]));
  }
  // Must come before the expansion below, which allocates in proportion to this estimate.
  if (auto checked = sweep::check_ring_vertices(estimate, several, entity_id); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  // The expanded stations: shared sections, interpolated ones owned here.
  std::vector<std::shared_ptr<const CrossSection>> sections;
  // Runs parallel to `sections`: each push to one is matched by a push to the other, and the
  // placing loop relies on equal lengths.
  std::vector<PositionAlongDirectrix> positions;
  if (!stations.empty()) {
    sections.push_back(stations.front().section);
    positions.push_back(stations.front().position);
  }
  for (std::size_t j = 1; j < stations.size(); ++j) {
    const Station& a = stations[j - 1];
    const Station& b = stations[j];
    const std::uint32_t k = intervals[j];
    const bool same = same_topology(*a.section, *b.section);
    // Only the inner stations: k = 4 gives t = 0.25, 0.5 and 0.75, and k = 1 gives none. The end
    // station is added afterwards as it was read, free of blending error.
    for (std::uint32_t i = 1; i < k; ++i) {
      const double t = static_cast<double>(i) / static_cast<double>(k);
      if (same) {
        sections.push_back(std::make_shared<const CrossSection>(interpolate_section(*a.section, *b.section, t)));
      } else {
        // Unlike sections cannot be blended, so the profile switches at the middle. With k = 4 the
        // station at 0.25 takes a, those at 0.5 and 0.75 take b.
        sections.push_back(t < 0.5 ? a.section : b.section);
      }
      positions.push_back(lerp_position(a.position, b.position, t));
    }
    sections.push_back(b.section);
    positions.push_back(b.position);
  }

  SectionedPlan plan;
  plan.sections.reserve(sections.size());
  plan.placed_sections.reserve(sections.size());
  plan.frames.reserve(sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    auto frame = compute_frame(curve, map, positions[i], fixed_axis_vertical);
    if (!frame) return std::unexpected(std::move(frame.error()));
    // Placed from the same section and frame that are stored beside it, so the three lists of the
    // plan agree index by index.
    plan.placed_sections.push_back(place_section(*sections[i], *frame));
    plan.sections.push_back(*sections[i]);
    plan.frames.push_back(*frame);
  }
  return plan;
}

namespace plan {

Result<SectionedPlan> lower(const core::DecodedEntity& entity, core::EntityDecoder& decoder,
                            TessellationQuality quality, ProfileProcessor& profiles) {
  // The size is tested before each get(), whose result is dereferenced at once. The order of these
  // checks also decides which message an entity with several defects gets.
  const auto directrix_id = entity.size() > 0 ? entity.get(0)->as_entity_ref() : std::nullopt;
  if (!directrix_id) return fail("IfcSectionedSolidHorizontal missing Directrix");
  if (entity.size() == 1) return fail("IfcSectionedSolidHorizontal missing CrossSections");
  const auto* cross_sections = entity.get(1)->as_list();
  if (!cross_sections) return fail("CrossSections must be a list");
  if (entity.size() < 3) return fail("IfcSectionedSolidHorizontal missing CrossSectionPositions");
  const auto* positions = entity.get(2)->as_list();
  if (!positions) return fail("CrossSectionPositions must be a list");
  if (cross_sections->size() != positions->size()) {
    return fail(fmt::format(
        "IfcSectionedSolidHorizontal: CrossSections ({}) and CrossSectionPositions ({}) must have equal length",
        cross_sections->size(), positions->size()));
  }
  if (cross_sections->size() < 2) return fail("IfcSectionedSolidHorizontal needs at least 2 cross-sections to loft");
  // Only an explicit false turns this off; an absent attribute counts as true.
  const bool fixed_axis_vertical = entity.get_bool(3) != false;

  auto directrix = decoder.decode_by_id(*directrix_id);
  if (!directrix) return std::unexpected(Error(std::move(directrix.error())));
  // One directrix usually carries hundreds of solids: parsed once per decoder.
  auto alignment = alignment_cache::parsed(*directrix, decoder);
  if (!alignment) return std::unexpected(std::move(alignment.error()));
  // Points into what `alignment` holds, which therefore has to stay in scope until sample returns.
  // Null when the directrix yields no alignment curve; compute_frame then uses the y axis.
  const AlignmentCurve* curve = (*alignment)->curve() ? &*(*alignment)->curve() : nullptr;

  // These two budgets are set once and cover all sections of the solid together, whereas the curve
  // budgets in the loop start afresh for each profile resolved.
  profiles.region_budget = ProfileProcessor::kRegionBudget;
  profiles.point_budget = ProfileProcessor::kPointBudget;
  // A profile named by many stations is resolved once and shared. A reuse charges the region and
  // point budgets what the first resolution spent; when they cannot cover it the profile is
  // resolved again, so that the budget's own refusal comes out exactly where it would.
  struct Resolved {
    std::shared_ptr<const CrossSection> section;
    std::uint32_t regions_spent = 0;
    std::uint32_t points_spent = 0;
  };
  // Keyed by ids the file chooses: the seeded map, which chosen ids cannot crowd into one run.
  core::IdMap<Resolved> resolved;
  std::vector<Station> stations;
  std::uint64_t total_points = 0;
  for (std::size_t i = 0; i < cross_sections->size(); ++i) {
    const auto section_id = (*cross_sections)[i].as_entity_ref();
    if (!section_id) return fail("CrossSection must be an entity reference");
    std::shared_ptr<const CrossSection> section;
    const Resolved* seen = resolved.find(*section_id);
    // Both budgets are tested before either is charged, so a refusal leaves them untouched and
    // neither can drop below zero. If the first resolution spent 3 regions and 200 points, each
    // reuse takes 3 and 200 again.
    if (seen != nullptr && profiles.region_budget >= seen->regions_spent &&
        profiles.point_budget >= seen->points_spent) {
      profiles.region_budget -= seen->regions_spent;
      profiles.point_budget -= seen->points_spent;
      section = seen->section;
    } else {
      auto profile = decoder.decode_by_id(*section_id);
      if (!profile) return std::unexpected(Error(std::move(profile.error())));
      profiles.set_quality(quality);
      profiles.curve_budget = ProfileProcessor::kCurveBudget;
      profiles.curve_point_allowance = ProfileProcessor::kCurvePointAllowance;
      const std::uint32_t regions_before = profiles.region_budget;
      const std::uint32_t points_before = profiles.point_budget;
      auto regions = profiles.regions_with_depth(*profile, decoder, 0, false);
      if (!regions) return std::unexpected(std::move(regions.error()));
      CrossSection kept;
      for (const Profile2D& region : *regions) {
        // May leave `kept` empty. The empty section is stored as well, so later stations naming it
        // are not resolved again while the budgets cover it.
        if (auto cleaned = clean_region(region)) kept.push_back(std::move(*cleaned));
      }
      section = std::make_shared<const CrossSection>(std::move(kept));
      // Assigns over an existing entry, since a profile already seen comes here again when the
      // budgets could not cover its reuse.
      resolved.insert_or_assign(*section_id, Resolved{section, regions_before - profiles.region_budget,
                                                      points_before - profiles.point_budget});
    }
    // Skipped before its position is read, so a faulty position of an empty section does not fail
    // the solid.
    if (section->empty()) continue;
    const auto position_id = (*positions)[i].as_entity_ref();
    if (!position_id) return fail("CrossSectionPosition must be an entity reference");
    auto position_entity = decoder.decode_by_id(*position_id);
    if (!position_entity) return std::unexpected(Error(std::move(position_entity.error())));
    auto position = PositionAlongDirectrix::parse(*position_entity, decoder, *directrix_id);
    if (!position) return std::unexpected(std::move(position.error()));
    // Every station's rings are placed at least once: past the ceiling the loft is refused here,
    // before the stations' points are copied anywhere.
    total_points = sweep::plus(total_points, ring_points(*section));
    if (auto checked = sweep::check_ring_vertices(total_points, false, entity.id); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    stations.push_back({std::move(section), *position});
  }
  // Counted again after the filter: three sections of which two came out empty leave one station
  // and nothing to join it to.
  if (stations.size() < 2) {
    return fail(
        "IfcSectionedSolidHorizontal: <2 valid stations after filtering degenerate cross-sections — nothing to loft");
  }

  // Arc lengths are requested only if some position is a 3D length; otherwise station_of would not
  // consult the map.
  const ArcLengthMap* map = nullptr;
  if (curve && std::ranges::any_of(stations, [](const Station& s) { return !s.position.along_horizontal; })) {
    map = &(*alignment)->arc_lengths();
  }
  // The stations are moved in, and the plan that comes back holds no pointer to the curve or the
  // map.
  return sample(std::move(stations), curve, map, fixed_axis_vertical, quality, entity.id);
}

}  // namespace plan
}  // namespace sectioned

Result<Mesh> SectionedSolidHorizontalProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                        const core::IfcSchema&, TessellationQuality quality) {
  auto plan = sectioned::plan::lower(item, decoder, quality, profiles_);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return plan->evaluate();
}

LowerOutcome SectionedSolidHorizontalProcessor::lower_owned(const core::DecodedEntity& item,
                                                            core::EntityDecoder& decoder, TessellationQuality quality,
                                                            std::optional<Vector3> rebase) {
  // With a rebase offset it returns success with an empty optional, which is distinct from an
  // error, and reads nothing.
  if (rebase) return std::optional<program::OwnedConstructor>{};
  auto plan = sectioned::plan::lower(item, decoder, quality, profiles_);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<program::OwnedConstructor>{program::OwnedConstructor{std::move(*plan)}};
}

std::vector<core::IfcType> SectionedSolidHorizontalProcessor::supported_types() const {
  return {core::IfcType::IfcSectionedSolidHorizontal};
}

}  // namespace korvo::geometry::processors
