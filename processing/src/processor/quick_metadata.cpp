/*
 * Turns raw record text into a spatial tree in two phases. While records stream in, `observe`
 * keeps spatial nodes and relationship links as bare ids, and `note_element` keeps element
 * summaries, since a link may name a record that comes later. `finish` then resolves storey
 * elevations, turns the links into edges between known nodes, picks a root and has
 * `build_quick_spatial_tree_node` walk down from it. That walk places a node at most once and
 * records the aggregation and depth edges it drops, so cyclic input still ends.
 */
#include "processor/quick_metadata.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "discovery.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/core/ifc_type.hpp"
#include "korvo/core/step_number.hpp"
#include "korvo/core/step_record.hpp"
#include "korvo/core/step_string.hpp"
#include "korvo/core/unicode.hpp"

namespace korvo::processing::quick {
namespace {

using core::unicode::equals_ascii_ignore_case;

// Bounds the recursion of `subtree`. The root has depth 0 and a node at depth 60 takes no
// children, so a path holds at most 61 nodes.
constexpr std::uint32_t kDepthLimit = 60;

bool is_blank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_ascii(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_spatial_keyword(std::string_view keyword) {
  for (const std::string_view name : quick_spatial_type_names()) {
    if (name.size() == keyword.size() && equals_ascii_ignore_case(name, keyword)) return true;
  }
  return false;
}

// An id without a Visit has not been placed. `done` false means its subtree is still being built,
// so it is an ancestor of the current node; `done` true means it is placed under `parent`.
struct Visit {
  bool done = false;
  std::uint32_t parent = 0;
};

struct TreeBuild {
  const SpatialNodes& nodes;
  const ElementSummaries& summaries;
  core::IdHashSet plan;
  core::IdHashMap<Visit> visits;
  std::vector<QuickMetadataPrunedEdge> pruned;
  std::string error;

  // Builds depth first. The caller must enter `id` in `visits` beforehand, or an edge back to it
  // would not be seen as a cycle. An id missing from `nodes` abandons the whole tree, not just
  // this branch.
  std::optional<QuickMetadataSpatialNode> subtree(std::uint32_t id, std::uint32_t depth) {
    const auto it = nodes.find(id);
    if (it == nodes.end()) {
      error = fmt::format("Quick spatial node #{} not found", id);
      return std::nullopt;
    }
    const QuickSpatialNodeEntry& entry = it->second;
    QuickMetadataSpatialNode node;
    auto visit_child = [&](std::uint32_t child, bool contained) -> bool {
      const auto seen = visits.find(child);
      // Aggregation outranks containment: a contained child already placed, or planned for
      // placement through aggregation, is passed over without a pruned edge.
      if (contained && (seen != visits.end() || plan.contains(child))) return true;
      if (seen != visits.end()) {
        std::uint8_t reason = QuickMetadataPrunedEdge::kCycle;
        // An unfinished child is an ancestor, hence a cycle. If node 5 lists 7 twice, the second
        // edge is a repeat; if node 6 lists 7 after that, the reason is another parent.
        if (seen->second.done) {
          reason = seen->second.parent == id ? QuickMetadataPrunedEdge::kRepeated : QuickMetadataPrunedEdge::kOtherParent;
        }
        pruned.push_back({id, child, reason});
        return true;
      }
      // The child is not entered in `visits` here, so a shallower node reached later can still
      // take it.
      if (depth == kDepthLimit) {
        pruned.push_back({id, child, QuickMetadataPrunedEdge::kDepthLimit});
        return true;
      }
      visits[child] = Visit{false, 0};
      auto child_node = subtree(child, depth + 1);
      if (!child_node) return false;
      node.children.push_back(std::move(*child_node));
      // Looked up afresh because the recursion may have added entries to the map since the child
      // was marked.
      visits[child] = Visit{true, id};
      return true;
    };
    for (const std::uint32_t child : entry.aggregated_children) {
      if (!visit_child(child, false)) return std::nullopt;
    }
    for (const std::uint32_t child : entry.contained_spatial) {
      if (!visit_child(child, true)) return std::nullopt;
    }
    node.elements.reserve(entry.elements.size());
    for (const std::uint32_t element : entry.elements) {
      // Elements never passed to `note_element` have no summary and appear under a generic name,
      // such as "IfcProduct #42".
      const auto s = summaries.find(element);
      node.elements.push_back(s != summaries.end() ? s->second : element_placeholder(element, "IfcProduct"));
    }
    QuickMetadataEntitySummary& summary = node.summary;
    summary.element_total = entry.elements.size();
    summary.elevation = entry.resolved_elevation;
    summary.type_name = entry.type_name;
    summary.name = entry.name;
    summary.kind = "spatial";
    summary.express_id = entry.express_id;
    summary.has_children = !node.children.empty() || !entry.elements.empty();
    return node;
  }
};

}  // namespace

const std::vector<std::string_view>& quick_spatial_type_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const core::IfcType& type : core::IfcType::ALL) {
      // IfcProject descends from IfcContext rather than IfcSpatialElement, so the subtype test
      // alone would lose it.
      const bool spatial = type.is_subtype_of(core::IfcType::IfcSpatialElement) &&
                           !type.is_subtype_of(core::IfcType::IfcExternalSpatialStructureElement);
      if (type == core::IfcType::IfcProject || spatial) out.push_back(type.as_str());
    }
    return out;
  }();
  return names;
}

QuickMetadataEntitySummary element_placeholder(std::uint32_t id, std::string_view type_name) {
  QuickMetadataEntitySummary s;
  s.type_name = std::string(type_name);
  s.name = fmt::format("{} #{}", type_name, id);
  s.kind = "element";
  s.express_id = id;
  return s;
}

// A record that does not parse still yields an entry, with a fallback name and no elevation, so
// that links naming its id keep working.
QuickSpatialNodeEntry spatial_node_entry(std::string_view record_text, std::string_view type_name,
                                         std::uint32_t id) {
  QuickSpatialNodeEntry entry;
  entry.type_name = std::string(type_name);
  entry.express_id = id;
  entry.is_storey = equals_ascii_ignore_case(type_name, "IFCBUILDINGSTOREY");
  const auto record = core::StepRecord::parse(record_text);
  std::optional<std::string> name;
  if (record) {
    if (const auto attribute = discovery::attribute_at(*record, 2)) {
      if (const auto literal = core::decode_step_literal(*attribute)) {
        if (const auto text = core::optional_text(literal->view())) name = std::string(*text);
      }
    }
  }
  entry.name = name ? std::move(*name) : fmt::format("{} #{}", type_name, id);
  if (entry.is_storey && record) {
    core::StepListItems items = record->items();
    for (std::size_t i = 0;; ++i) {
      const auto item = items.next();
      if (!item) break;
      // Counting from zero, attribute 9 of IfcBuildingStorey is Elevation. It counts as direct
      // only when the number takes up the whole trimmed text.
      if (i == 9) {
        const std::string_view trimmed = trim_ascii(*item);
        const auto number = core::parse_step_numeric(trimmed);
        if (number && number->second == trimmed.size()) entry.direct_elevation = number->first;
      }
      if (const auto real = core::parse_step_real(*item)) entry.elevation_candidates.push_back(*real);
    }
  }
  return entry;
}

// Positions count from zero. An unreadable relating reference discards the link, while an empty
// related list still gives one.
std::optional<RelLink> rel_links(std::string_view record_text, std::size_t relating, std::size_t related) {
  const auto record = core::StepRecord::parse(record_text);
  if (!record) return std::nullopt;
  const auto relating_text = discovery::attribute_at(*record, relating);
  if (!relating_text) return std::nullopt;
  const auto relating_id = discovery::parse_ref(*relating_text);
  if (!relating_id) return std::nullopt;
  return RelLink{*relating_id, discovery::ref_items(record, related)};
}

void QuickCollector::observe(std::string_view content, std::uint32_t id, std::string_view keyword,
                             std::uint64_t start, std::uint64_t end) {
  auto text = [&] {
    // Clamping the end first and then the start keeps `substr` in range and the length from
    // wrapping: with 100 bytes of content, 90 to 120 becomes 90 to 100, and 150 to 160 becomes
    // empty.
    const std::uint64_t e = std::min<std::uint64_t>(end, content.size());
    const std::uint64_t s = std::min(start, e);
    return content.substr(s, e - s);
  };
  // The length check spares most keywords the string comparisons. Another keyword of the same
  // length falls through to the spatial test below.
  switch (keyword.size()) {
    case 16:
      if (equals_ascii_ignore_case(keyword, "IFCRELAGGREGATES")) {
        if (auto link = rel_links(text(), 4, 5)) aggregates_.push_back(std::move(*link));
        return;
      }
      break;
    case 33:
      if (equals_ascii_ignore_case(keyword, "IFCRELCONTAINEDINSPATIALSTRUCTURE")) {
        // The positions are swapped compared with aggregation: containment and reference records
        // list the related objects at 4 and name the structure at 5.
        if (auto link = rel_links(text(), 5, 4)) contained_.push_back(std::move(*link));
        return;
      }
      break;
    case 34:
      if (equals_ascii_ignore_case(keyword, "IFCRELREFERENCEDINSPATIALSTRUCTURE")) {
        if (auto link = rel_links(text(), 5, 4)) referenced_.push_back(std::move(*link));
        return;
      }
      break;
    default: break;
  }
  // The first record with a given id wins here, whereas `note_element` lets the last one win.
  if (is_spatial_keyword(keyword) && !spatial_nodes_.contains(id)) {
    spatial_nodes_.emplace(id, spatial_node_entry(text(), keyword, id));
  }
}

void QuickCollector::note_element(std::uint32_t id, std::string_view keyword) {
  element_summaries_.insert_or_assign(id, element_placeholder(id, keyword));
}

std::pair<std::optional<QuickMetadataSpatialNode>, std::vector<QuickMetadataPrunedEdge>>
build_quick_spatial_tree_node(std::uint32_t root, const SpatialNodes& nodes, const ElementSummaries& summaries,
                              std::string* error) {
  // Every id that some node aggregates, whether or not that node can be reached from the root.
  core::IdHashSet claimed;
  for (const auto& [id, entry] : nodes) claimed.insert(entry.aggregated_children.begin(), entry.aggregated_children.end());

  // This first walk finds what the root reaches, using an explicit stack. If 1 contains 5 but only
  // an unreachable 9 aggregates 5, then 5 stays out of the plan and containment may place it under
  // 1.
  TreeBuild build{nodes, summaries, {}, {}, {}, {}};
  core::IdHashSet reached{root};
  std::vector<std::uint32_t> stack{root};
  while (!stack.empty()) {
    const std::uint32_t id = stack.back();
    stack.pop_back();
    const auto it = nodes.find(id);
    if (it == nodes.end()) continue;
    auto reach = [&](std::uint32_t next) {
      if (reached.insert(next).second) stack.push_back(next);
    };
    for (const std::uint32_t child : it->second.aggregated_children) reach(child);
    for (const std::uint32_t child : it->second.contained_spatial) {
      if (!claimed.contains(child)) reach(child);
    }
  }
  for (const std::uint32_t id : reached) {
    if (claimed.contains(id)) build.plan.insert(id);
  }
  build.visits[root] = Visit{false, 0};
  auto tree = build.subtree(root, 0);
  if (!tree && error != nullptr) *error = build.error;
  return {std::move(tree), std::move(build.pruned)};
}

QuickMetadataBootstrap QuickCollector::finish(std::string_view schema, std::uint64_t entity_count,
                                              double scale) && {
  for (auto& [id, entry] : spatial_nodes_) {
    if (!entry.is_storey) continue;
    if (entry.direct_elevation) {
      entry.resolved_elevation = *entry.direct_elevation * scale;
    } else {
      // Without a direct elevation, the first candidate under 1000 in magnitude after scaling is
      // taken. At scale 0.001, 2500000 gives 2500 and is passed over, then 3200 gives 3.2. If none
      // fits, the elevation stays empty.
      for (const double c : entry.elevation_candidates) {
        if (std::abs(c * scale) < 1000.0) {
          entry.resolved_elevation = c * scale;
          break;
        }
      }
    }
    entry.elevation_candidates.clear();
    entry.direct_elevation.reset();
  }
  for (const auto& [relating, related] : aggregates_) {
    const auto parent = spatial_nodes_.find(relating);
    if (parent == spatial_nodes_.end()) continue;
    for (const std::uint32_t child : related) {
      const auto c = spatial_nodes_.find(child);
      // Aggregated ids that are not spatial nodes are dropped, unlike contained ones, which become
      // elements of the parent.
      if (c == spatial_nodes_.end()) continue;
      parent->second.aggregated_children.push_back(child);
      c->second.has_parent = true;
    }
  }
  for (const auto& [relating, related] : contained_) {
    const auto parent = spatial_nodes_.find(relating);
    if (parent == spatial_nodes_.end()) continue;
    for (const std::uint32_t child : related) {
      const auto c = spatial_nodes_.find(child);
      if (c != spatial_nodes_.end()) {
        parent->second.contained_spatial.push_back(child);
        c->second.has_parent = true;
      } else {
        parent->second.elements.push_back(child);
      }
    }
  }
  for (const auto& [relating, related] : referenced_) {
    const auto parent = spatial_nodes_.find(relating);
    if (parent == spatial_nodes_.end()) continue;
    for (const std::uint32_t child : related) {
      // A reference to a spatial node adds no edge; only elements are listed through references.
      if (!spatial_nodes_.contains(child)) parent->second.elements.push_back(child);
    }
  }

  QuickMetadataBootstrap out;
  out.schema = std::string(schema);
  out.entity_count = entity_count;
  std::optional<std::uint32_t> root;
  for (const auto& [id, entry] : spatial_nodes_) {
    // Taking the lowest id makes the choice independent of the map's iteration order.
    if (equals_ascii_ignore_case(entry.type_name, "IFCPROJECT") && (!root || id < *root)) root = id;
  }
  if (!root) {
    std::optional<std::pair<bool, std::uint32_t>> best;
    for (const auto& [id, entry] : spatial_nodes_) {
      // False sorts before true, so nodes without a parent come first, then lower ids: among
      // (true, 3), (false, 8) and (false, 12), node 8 becomes the root.
      const std::pair<bool, std::uint32_t> key{entry.has_parent, id};
      if (!best || key < *best) best = key;
    }
    if (best) root = best->second;
  }
  if (!root) return out;
  // The root and both ends of every edge were checked against `spatial_nodes_` above, so no error
  // text is asked for.
  auto [tree, pruned] = build_quick_spatial_tree_node(*root, spatial_nodes_, element_summaries_);
  if (tree) {
    out.spatial_tree = std::move(tree);
    out.pruned_edges = std::move(pruned);
  }
  return out;
}

}  // namespace korvo::processing::quick
