// Decoder queries about the whole model: record types by id, the project, its unit scales and the
// site placements.
#include <algorithm>
#include <limits>

#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/project_locator.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/core/units.hpp"

namespace korvo::core {

// Gives a view into content_ rather than a copy, so it must not outlive that text. The index is
// built on demand.
std::optional<std::string_view> EntityDecoder::record_text(std::uint32_t id) {
  build_index();
  if (!index_) return std::nullopt;
  const auto span = index_->lookup(id);
  // An index entry may not fit this content, so reversed or overlong spans are dropped before the
  // unsigned subtraction below can wrap.
  if (!span || span->start > span->end || span->end > content_.size()) return std::nullopt;
  return content_.substr(span->start, span->end - span->start);
}

bool EntityDecoder::record_is(std::uint32_t id, std::string_view keyword) {
  const auto text = record_text(id);
  if (!text) return false;
  EntityScanner scanner(*text);
  const auto record = scanner.next_entity();
  return record && record->keyword.size() == keyword.size() &&
         unicode::equals_ascii_ignore_case(record->keyword, keyword);
}

std::optional<std::uint32_t> EntityDecoder::project_id() {
  // The search runs once, and its failure is remembered as Absent so that a model without a
  // project is not scanned again.
  if (project_search_ == ProjectSearch::NotSearched) {
    std::optional<std::uint32_t> found;
    // The quick locator's answer is only a candidate. Unless the record it names really is an
    // IFCPROJECT, the scan decides.
    if (const auto quick = project_locator::find_project_id(content_); quick && record_is(*quick, "IFCPROJECT")) {
      found = quick;
    } else {
      found = project_locator::scan_for_project_id(content_);
    }
    project_search_ = found ? ProjectSearch::Found : ProjectSearch::Absent;
    cached_project_id_ = found.value_or(0);
  }
  if (project_search_ == ProjectSearch::Found) return cached_project_id_;
  return std::nullopt;
}

// Falls back to 1.0 when there is no project or no scale can be extracted, and caches that
// fallback like a real result.
double EntityDecoder::length_unit_scale() {
  if (cached_length_unit_scale_) return *cached_length_unit_scale_;
  double scale = 1.0;
  if (const auto project = project_id()) {
    const auto extracted = units::extract_length_unit_scale(*this, *project);
    if (extracted) {
      scale = *extracted;
    } else if (const auto* unusable = extracted.error().get_if<Error::UnusableUnitFactor>()) {
      // In strict mode the factor's record is refused and the scale stays 1.0. Otherwise an
      // overflowed factor becomes infinity, which callers can tell apart from the fallback.
      if (strict_reals_) {
        (void)refuse_record(unusable->factor);
      } else if (unusable->overflowed) {
        scale = std::numeric_limits<double>::infinity();
      }
    }
  }
  cached_length_unit_scale_ = scale;
  return scale;
}

double EntityDecoder::plane_angle_to_radians() {
  if (cached_plane_angle_to_radians_) return *cached_plane_angle_to_radians_;
  double factor = 1.0;
  if (const auto project = project_id()) {
    if (const auto extracted = units::extract_plane_angle_to_radians(*this, *project)) factor = *extracted;
  }
  cached_plane_angle_to_radians_ = factor;
  return factor;
}

// The scales are stored last, after both notifications, and from then on the two getters return
// them without looking at the project.
void EntityDecoder::seed_unit_scales(double length_scale, double plane_angle_factor) {
  revoke_cache_authority();
  owner_.changed();
  cached_length_unit_scale_ = length_scale;
  cached_plane_angle_to_radians_ = plane_angle_factor;
}

bool EntityDecoder::is_site_placement(std::uint32_t placement_id) {
  // The placement list is gathered on the first query and reused by later ones.
  const auto& placements = grid_axis_index_->site_placement_ids.get_or_init([this] {
    std::vector<std::uint32_t> sites;
    for (const std::uint32_t candidate : project_locator::find_site_ids(content_)) {
      if (record_is(candidate, "IFCSITE")) sites.push_back(candidate);
    }
    // The scan runs only if no quick candidate proved to be an IFCSITE.
    if (sites.empty()) sites = project_locator::scan_for_site_ids(content_);
    std::vector<std::uint32_t> out;
    for (const std::uint32_t site : sites) {
      const auto entity = decode_by_id(site);
      if (!entity) continue;
      // Index 5 is the site's ObjectPlacement, counting attributes from 0. Sites that fail to
      // decode or hold no reference there are left out.
      const AttributeValue* placement = entity->get(5);
      if (const auto ref = placement ? placement->as_entity_ref() : std::nullopt) out.push_back(*ref);
    }
    return out;
  });
  return std::find(placements.begin(), placements.end(), placement_id) != placements.end();
}

}  // namespace korvo::core
