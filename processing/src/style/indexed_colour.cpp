/*
 * Turns an indexed colour map entity into a colour table with one 0-based position per face, then
 * answers questions from that table. Resolving comes first and reads through the decoder; the
 * functions after it work on the resolved map alone. The guard and the split both look for two
 * neighbouring faces with different positions, so they agree on which maps use more than one
 * colour. Bad colours and indices mostly clear `all_valid` instead of failing the map, so callers
 * that need exact data have to look at that flag.
 */
#include "style/indexed_colour.hpp"

#include <algorithm>
#include <map>

namespace korvo::processing::style {
namespace {

// Other kinds give none, and the caller picks the outcome: a missing opacity becomes 1, a missing
// colour component drops the entry.
std::optional<double> number_of(const core::AttributeValue& value) {
  using core::AttributeValue;
  switch (value.kind()) {
    case AttributeValue::Kind::Integer:
    case AttributeValue::Kind::Float:
    case AttributeValue::Kind::TypedValue: return value.as_float();
    default: return std::nullopt;
  }
}

// A NaN fails both comparisons and so counts as out of range.
bool in_unit_range(float v) noexcept { return v >= 0.0F && v <= 1.0F; }

}  // namespace

Rgba FullIndexedColourMap::dominant() const {
  std::vector<std::size_t> counts(colours.size(), 0);
  for (const std::size_t p : indices) {
    if (p < counts.size()) ++counts[p];
  }
  std::size_t best = 0;
  for (std::size_t p = 1; p < counts.size(); ++p) {
    // The strict comparison keeps the smaller position on a tie: counts {2, 2} leave `best` at 0,
    // while indices {0, 1, 1} count to {1, 2} and move it to 1.
    if (counts[p] > counts[best]) best = p;
  }
  // `best` is 0 even for an empty table, so the emptiness test has to come before the lookup.
  return colours.empty() ? Rgba{} : colours[best];
}

std::optional<FullIndexedColourMap> resolve_indexed_colour_map_full(const core::DecodedEntity& map,
                                                                    core::EntityDecoder& decoder) {
  // Attributes 0 and 1 are dereferenced below without a null test and rely on this size check; 2
  // and 3 are tested for null instead.
  if (map.size() < 2) return std::nullopt;
  const auto face_set = map.get(0)->as_entity_ref();
  if (!face_set) return std::nullopt;
  const auto opacity_value = number_of(*map.get(1));
  const float opacity = static_cast<float>(std::clamp(opacity_value.value_or(1.0), 0.0, 1.0));

  const core::AttributeValue* colours_ref = map.get(2);
  const core::AttributeValue* index_value = map.get(3);
  if (colours_ref == nullptr || !colours_ref->as_entity_ref() || index_value == nullptr) return std::nullopt;
  const auto* colour_index = index_value->as_list();
  if (colour_index == nullptr || colour_index->empty()) return std::nullopt;
  const auto colours_entity = decoder.decode_by_id(*colours_ref->as_entity_ref());
  if (!colours_entity || colours_entity->size() == 0) return std::nullopt;
  const auto* colour_list = colours_entity->get(0)->as_list();
  if (colour_list == nullptr) return std::nullopt;

  FullIndexedColourMap out;
  out.map_id = map.id;
  out.face_set_id = *face_set;
  for (const auto& entry : *colour_list) {
    const auto* components = entry.as_list();
    std::optional<double> c[3];
    if (components != nullptr && components->size() >= 3) {
      for (int i = 0; i < 3; ++i) c[i] = number_of((*components)[static_cast<std::size_t>(i)]);
    }
    // An unusable entry takes no place in the table, so positions count usable entries.
    if (!c[0] || !c[1] || !c[2]) {
      out.all_valid = false;
      continue;
    }
    const Rgba colour{static_cast<float>(*c[0]), static_cast<float>(*c[1]), static_cast<float>(*c[2]), opacity};
    // A colour outside 0..1 is kept as it stands; just the flag records it.
    if (!in_unit_range(colour.r) || !in_unit_range(colour.g) || !in_unit_range(colour.b)) out.all_valid = false;
    out.colours.push_back(colour);
  }
  if (out.colours.empty()) return std::nullopt;

  const auto count = static_cast<std::int64_t>(out.colours.size());
  out.indices.reserve(colour_index->size());
  for (const auto& entry : *colour_index) {
    const auto* integer = entry.get_if<core::attr::Integer>();
    if (integer == nullptr) {
      // A placeholder keeps one position per face, which the split's face count test depends on.
      out.indices.push_back(0);
      out.all_valid = false;
      continue;
    }
    // Clamped before the subtraction: v - 1 overflows for the least 64-bit value.
    const std::int64_t v = integer->value;
    // File indices are 1-based. With two colours, 1 gives 0, 2 gives 1, and the outliers 0 and 5
    // give 0 and 1.
    const std::int64_t position = v <= 1 ? 0 : (v > count ? count - 1 : v - 1);
    if (v < 1 || v > count) out.all_valid = false;
    out.indices.push_back(static_cast<std::size_t>(position));
  }
  return out;
}

std::shared_ptr<const FaceSetIds> indexed_colour_split_guard_ids(const FullIndexedColours& maps) {
  FaceSetIds ids;
  for (const auto& [face_set, map] : maps) {
    // No differing neighbours means one colour throughout, which also holds for an empty list or a
    // single face.
    const bool uniform = std::adjacent_find(map.indices.begin(), map.indices.end(), std::not_equal_to<>()) ==
                         map.indices.end();
    if (!uniform) ids.insert(map.face_set_id);
  }
  if (ids.empty()) return nullptr;
  return std::make_shared<const FaceSetIds>(std::move(ids));
}

std::optional<std::vector<SplitPart>> split_mesh_by_indexed_colour(const geometry::Mesh& mesh,
                                                                  const FullIndexedColourMap& map) {
  if (mesh.indices.size() < 3 || mesh.indices.size() / 3 != map.indices.size()) return std::nullopt;
  if (std::adjacent_find(map.indices.begin(), map.indices.end(), std::not_equal_to<>()) == map.indices.end()) {
    return std::nullopt;
  }
  const bool with_normals = mesh.normals.size() == mesh.positions.size();
  const std::size_t vertex_count = mesh.positions.size() / 3;
  std::map<std::size_t, geometry::Mesh> groups;
  for (std::size_t t = 0; t < map.indices.size(); ++t) {
    const std::uint32_t* tri = &mesh.indices[3 * t];
    // Skipped before `groups` is touched, so a colour whose triangles are all dropped makes no
    // group.
    if (tri[0] >= vertex_count || tri[1] >= vertex_count || tri[2] >= vertex_count) continue;
    geometry::Mesh& group = groups[map.indices[t]];
    for (int k = 0; k < 3; ++k) {
      const std::size_t v = tri[k];
      // Taken before the vertex is appended, so it is that vertex's own number in the group: 0, 1,
      // 2 for the first triangle, then 3.
      group.indices.push_back(static_cast<std::uint32_t>(group.positions.size() / 3));
      group.positions.insert(group.positions.end(), &mesh.positions[3 * v], &mesh.positions[3 * v] + 3);
      if (with_normals) group.normals.insert(group.normals.end(), &mesh.normals[3 * v], &mesh.normals[3 * v] + 3);
    }
  }
  std::vector<SplitPart> parts;
  for (auto& [position, group] : groups) {
    if (group.indices.empty()) continue;
    geometry::Mesh part;
    part.positions = std::move(group.positions);
    part.normals = std::move(group.normals);
    part.indices = std::move(group.indices);
    part.origin = mesh.origin;
    part.world_transform = mesh.world_transform;
    part.rtc_rebased = mesh.rtc_rebased;
    part.placed = mesh.placed;
    const Rgba colour = position < map.colours.size() ? map.colours[position] : Rgba{};
    parts.push_back(SplitPart{position, colour, std::move(part)});
  }
  // Dropped triangles can leave one colour, or none, even though the map uses several.
  if (parts.size() < 2) return std::nullopt;
  return parts;
}

}  // namespace korvo::processing::style
