/*
 * Replaces the parameter pair with an empty one when a polyline directrix carries exactly 0 and 1
 * and the project's owning application matches by name. The type and value tests run first, so the
 * entity links are decoded only for pairs that pass them.
 */
#include "swept_disk_range.hpp"

#include <string_view>

#include "korvo/core/decoder.hpp"

namespace korvo::geometry::swept_disk_range {

namespace {

// Folds only A to Z and needs equal length, so a name followed by a version number does not match;
// absent text never does.
bool names_the_application(std::optional<std::string_view> text) {
  constexpr std::string_view kName = "allplan";
  if (!text || text->size() != kName.size()) return false;
  for (std::size_t i = 0; i < kName.size(); ++i) {
    char c = (*text)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

// The owning application of the project's owner history, when every link resolves.
bool written_by_the_application(core::EntityDecoder& decoder) {
  const auto project_id = decoder.project_id();
  if (!project_id) return false;
  auto project = decoder.decode_by_id(*project_id);
  // Attribute 1 is read next, so a shorter entity ends the walk as a non-match.
  if (!project || project->size() < 2) return false;
  const auto history_id = project->get(1)->as_entity_ref();
  if (!history_id) return false;
  auto history = decoder.decode_by_id(*history_id);
  if (!history || history->ifc_type != core::IfcType::IfcOwnerHistory || history->size() < 2) return false;
  const auto application_id = history->get(1)->as_entity_ref();
  if (!application_id) return false;
  auto application = decoder.decode_by_id(*application_id);
  if (!application || application->ifc_type != core::IfcType::IfcApplication) return false;
  return names_the_application(application->get_string(2)) || names_the_application(application->get_string(3));
}

}  // namespace

std::pair<std::optional<double>, std::optional<double>> effective_range(const core::IfcType& directrix_type,
                                                                         std::optional<double> start,
                                                                         std::optional<double> end,
                                                                         core::EntityDecoder& decoder) {
  // The comparison is exact: 0 to 0.5 or 0 to 2 stays as given. On a five-vertex polyline, 0 to 1
  // taken literally would cover just the first of four segments.
  if (directrix_type != core::IfcType::IfcPolyline || !start || !end || *start != 0.0 || *end != 1.0) {
    return {start, end};
  }
  if (written_by_the_application(decoder)) return {std::nullopt, std::nullopt};
  return {start, end};
}

}  // namespace korvo::geometry::swept_disk_range
