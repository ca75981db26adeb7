// Empty containers: before anything is written, the identity decisions the writer will take are
// replayed over all models (spatial unification, GlobalId identity, the single-parent claims of
// containment and aggregation), a containment graph is built over merged container nodes, and every
// container that neither holds anything nor contains a container that does is marked for dropping.
#include <algorithm>
#include <cmath>

#include "korvo/core/guid.hpp"
#include "korvo/core/schema_family.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/exports/merged.hpp"
#include "korvo/exports/schema.hpp"
#include "step/lexical.hpp"

namespace korvo::exports::merged::empty {

// The match is exact and case-sensitive, so a type outside this list counts as ordinary content.
// IFCPROJECT is not listed, so a project never becomes a node of the graph.
bool is_container_type(std::string_view t) {
  static constexpr std::string_view kTypes[] = {
      "IFCSITE",   "IFCBUILDING",      "IFCBUILDINGSTOREY", "IFCSPACE",    "IFCFACILITY",
      "IFCFACILITYPARTCOMMON", "IFCBRIDGE", "IFCBRIDGEPART", "IFCROAD",   "IFCROADPART",
      "IFCRAILWAY", "IFCRAILWAYPART", "IFCMARINEFACILITY", "IFCMARINEPART"};
  return std::find(std::begin(kTypes), std::end(kTypes), t) != std::end(kTypes);
}

namespace {

// A container in the merged file: (model position, own id).
struct Node {
  // Containers that the merge unifies share one Node, which carries the position and id of the
  // model that supplied it first. The defaulted ordering below is what lets Node serve as a key in
  // std::set and std::map.
  std::uint32_t model = 0;
  std::uint32_t id = 0;
  friend bool operator==(const Node&, const Node&) = default;
  friend auto operator<=>(const Node&, const Node&) = default;
};

// The sum is formed in 64 bits and clamped, so 0xFFFFFFF0 + 0x20 gives 0xFFFFFFFF instead of
// wrapping round to 0x10, which could collide with a real low id.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = static_cast<std::uint64_t>(a) + b;
  return s > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
}

// The tolerance is relative to the larger magnitude: 1.0 and 1.0000005 match, 1.0 and 1.000002 do
// not. Testing equality first also covers equal infinities, whose difference would be NaN.
bool same_scale(double s, double base) {
  return s == base || (s == 0 && base == 0) || std::abs(s - base) <= 1e-6 * std::max(std::abs(s), std::abs(base));
}

bool is_rel(std::string_view t) { return t.size() >= 6 && t.starts_with("IFCREL"); }

// The GlobalId registry of the replay.
struct PlannerEntry {
  // When set, the GlobalId is taken but later entities carrying it must not be merged into this
  // one; the remaining fields then keep their defaults.
  bool no_merge = false;
  // Id in the merged output, with the owning model's offset already added.
  std::uint32_t merged = 0;
  double scale = 1.0;
  bool container = false;
};

// What plan_guids needs to know about one model. The pointers are borrowed from locals of the
// current loop pass in plan_drops and are dereferenced without a null check, so they must be set
// before the call.
struct PlanContext {
  double scale = 1.0;
  const ModelIndex* index = nullptr;
  const IncludedSet* included = nullptr;
  const core::IdHashMap<std::uint32_t>* spatial = nullptr;
  std::uint32_t offset = 0;
  bool is_first = false;
  bool shares = false;
  bool schema_differs = false;
};

// Returns own id to output id for the entities that merge into one from an earlier model. Lookup
// and registration are separate passes over the candidates, so entities of the same model cannot
// match each other through the registry.
core::IdHashMap<std::uint32_t> plan_guids(core::TextHashMap<PlannerEntry>& registry, const PlanContext& c,
                                          double base_scale) {
  struct Candidate {
    std::uint32_t id;
    std::string_view type;
    std::string guid;
  };
  std::vector<Candidate> candidates;
  core::IdHashSet projects(c.index->project_ids.begin(), c.index->project_ids.end());
  const bool merged = !c.is_first && c.shares;
  for (const std::uint32_t id : c.index->order) {
    // Spatially unified entities already have a target; the caller adds those pairs to the result
    // afterwards.
    if (c.spatial->contains(id)) continue;
    if (merged && projects.contains(id)) continue;
    const std::string_view type = c.index->type_of(id);
    if (!rooted_type::is_rooted_type(type)) continue;
    const auto bytes = c.index->line_bytes(id);
    if (!bytes) continue;
    const auto g = core::guid::leading_global_id(*bytes);
    if (!g) continue;
    candidates.push_back({id, type, std::string(*g)});
  }
  // A GlobalId used twice within this model is ambiguous, so neither entity is remapped even if an
  // earlier model registered it.
  core::TextHashMap<std::size_t> occurrences;
  for (const Candidate& k : candidates) ++occurrences[k.guid];
  core::IdHashMap<std::uint32_t> remap;
  for (const Candidate& k : candidates) {
    const auto hit = registry.find(k.guid);
    if (hit == registry.end()) continue;
    const PlannerEntry& e = hit->second;
    // All conditions must hold: the registered entity accepts merging, the GlobalId is unique
    // here, the model shares the project, the registered scale matches the base, the entity is no
    // relationship, and both sides agree on being a container.
    if (!e.no_merge && occurrences[k.guid] == 1 && c.shares && same_scale(e.scale, base_scale) && !is_rel(k.type) &&
        is_container_type(k.type) == e.container) {
      remap.insert_or_assign(k.id, e.merged);
    }
  }
  for (const Candidate& k : candidates) {
    // The first entity to register a GlobalId keeps it, across models and, for duplicates, within
    // one model in index order.
    if (registry.contains(k.guid)) continue;
    PlannerEntry e;
    if (c.schema_differs || is_rel(k.type)) {
      e.no_merge = true;
    } else {
      // With an offset of 1000, entity 42 is registered as 1042, the id that later models will be
      // remapped to.
      e.merged = saturating_add(k.id, c.offset);
      e.scale = c.scale;
      e.container = is_container_type(k.type);
    }
    registry.emplace(k.guid, e);
  }
  return remap;
}

// The (relationship, child) pairs the writer's single-parent claims will remove.
std::set<std::pair<std::uint32_t, std::uint32_t>> withheld(std::map<std::string, core::IdHashSet, std::less<>>& claims,
                                                           std::string_view family, const ModelIndex& index,
                                                           const IncludedSet& included,
                                                           const core::IdHashMap<std::uint32_t>& remap,
                                                           std::uint32_t offset, bool merged) {
  // Pairs hold the model's own ids, which is how the containment pass in plan_drops looks them up.
  std::set<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const std::uint32_t id : index.order) {
    if (!included.contains(id)) continue;
    const std::string_view type = index.type_of(id);
    if (type != "IFCRELCONTAINEDINSPATIALSTRUCTURE" && type != "IFCRELAGGREGATES") continue;
    const auto rules = single_parents::rules_of(type, family);
    if (rules.empty()) continue;
    const auto bytes = index.line_bytes(id);
    if (!bytes) continue;
    std::string storage;
    const std::string_view text = core::unicode::to_utf8_lossy(*bytes, storage);
    const auto side = single_parents::read_side(text, rules.front().one_side);
    const auto* list = std::get_if<std::vector<std::uint32_t>>(&side);
    // If the attribute does not read as a list of ids, the relationship neither claims nor loses
    // children.
    if (list == nullptr) continue;
    // Claims persist across models and are kept apart by inverse name, so a child is compared only
    // with claims made under the same inverse.
    auto& claimed = claims[std::string(rules.front().inverse)];
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const std::uint32_t child : *list) {
      if (!included.contains(child)) continue;
      const auto r = remap.find(child);
      // Claims are compared as output ids. With offset 100, child 7 claims 107 unless it was
      // remapped to, say, 42; it then clashes with an earlier claim on 42.
      pairs.emplace_back(child, r != remap.end() ? r->second : saturating_add(child, offset));
    }
    // The whole list is tested before any of it is claimed, so a child repeated in one
    // relationship does not block itself. A second relationship in the same merged model is
    // blocked. Models that are not merged still record claims but lose nothing.
    if (merged) {
      for (const auto& [child, m] : pairs)
        if (claimed.contains(m)) out.emplace(id, child);
    }
    for (const auto& [child, m] : pairs) claimed.insert(m);
  }
  return out;
}

}  // namespace

// Returns nullopt when the option is off, as distinct from a plan that drops nothing. Models must
// be visited in order, because the registry, the claims, the container GlobalIds and the offset
// all carry over from one model to the next.
std::optional<DropPlan> plan_drops(const std::vector<MergedModel>& models, const MergedOptions& options,
                                   const spatial::SpatialLookup& lookup, const std::vector<units::ModelUnitMode>& modes,
                                   double base_scale, const std::vector<const ModelIndex*>& indexes) {
  if (!options.drop_empty_containers) return std::nullopt;
  // 1. The output's family.
  const std::string output = header::output_schema(models, options);
  const auto family_code = core::SchemaFamily::from_label(output);
  const std::string family = family_code ? std::string(family_code->label()) : "IFC4";

  DropPlan plan;
  plan.per_model.resize(models.size());
  std::set<Node> containers, holding, referenced;
  // Maps a child to its parents, the direction the final walk needs. A node can have several
  // parents once containers from different models coincide.
  std::map<Node, std::vector<Node>> parents;
  core::TextHashMap<PlannerEntry> registry;
  core::TextHashMap<Node> container_guids;
  std::map<std::string, core::IdHashSet, std::less<>> claims;
  std::vector<std::vector<std::pair<std::uint32_t, Node>>> model_nodes(models.size());

  // 2. Every model in turn.
  std::uint32_t offset = 0;
  for (std::size_t k = 0; k < models.size(); ++k) {
    std::optional<ModelIndex> built;
    // A supplied index is reused only if it views the very same buffer, by address and length;
    // otherwise one is built and kept alive in `built` for this pass.
    const bool given = k < indexes.size() && indexes[k] != nullptr && indexes[k]->bytes.data() == models[k].bytes.data() &&
                      indexes[k]->bytes.size() == models[k].bytes.size();
    const ModelIndex& index = given ? *indexes[k] : built.emplace(ModelIndex::build(models[k].bytes));
    const IncludedSet included = plan::resolve_included(index, models[k].included);
    // Stops before output ids would exceed 32 bits, for instance at offset 4294967000 with a
    // highest id of 500. This model and those after it add no nodes, so nothing in them is marked
    // for dropping.
    if (included.max() && static_cast<std::uint64_t>(offset) + *included.max() > 0xFFFFFFFFull) break;
    const bool shares = k == 0 || (k < modes.size() && modes[k].shares_project);
    const bool merged = k > 0 && shares;
    core::IdHashMap<std::uint32_t> spatial;
    core::IdHashSet spatial_drop;
    if (merged) {
      plan::unify_spatial(lookup, index, spatial, spatial_drop, options.merge_sites, options.merge_buildings, 1.0,
                          options.merge_storeys);
    }
    const auto kk = static_cast<std::uint32_t>(k);
    // e. Container nodes.
    core::IdHashMap<Node> node_of;
    for (const std::uint32_t id : index.order) {
      if (!included.contains(id)) continue;
      const std::string_view type = index.type_of(id);
      if (!is_container_type(type)) continue;
      Node node{kk, id};
      if (const auto s = spatial.find(id); s != spatial.end()) {
        // Unification targets are ids of the first model, whose offset is 0, so its own ids and
        // output ids coincide.
        node = Node{0, s->second};
      } else if (shares && rooted_type::is_rooted_type(type)) {
        const auto bytes = index.line_bytes(id);
        const auto g = bytes ? core::guid::leading_global_id(*bytes) : std::nullopt;
        if (g) {
          // The first container seen with this GlobalId supplies the node and later ones join it,
          // so they are kept or dropped together. Containers of models that do not share the
          // project skip this and stay separate.
          auto [it, inserted] = container_guids.try_emplace(std::string(*g), Node{kk, id});
          node = it->second;
        }
      }
      containers.insert(node);
      node_of.insert_or_assign(id, node);
      model_nodes[k].emplace_back(id, node);
    }
    // f. The GlobalId replay, with the spatial remap.
    PlanContext pc;
    pc.scale = k < modes.size() ? modes[k].scale : 1.0;
    pc.index = &index;
    pc.included = &included;
    pc.spatial = &spatial;
    pc.offset = offset;
    pc.is_first = k == 0;
    pc.shares = shares;
    pc.schema_differs = schema::needs_conversion(schema::detect_schema(models[k].bytes), output);
    core::IdHashMap<std::uint32_t> remap = plan_guids(registry, pc, base_scale);
    // These pairs must be in the map before withheld runs, or claims on unified containers would
    // be made under the wrong output ids.
    for (const auto& [id, m] : spatial) remap.insert_or_assign(id, m);
    // g. Children the writer will withhold.
    const auto held = withheld(claims, family, index, included, remap, offset, merged);
    // h. Containment.
    for (const std::uint32_t id : index.order) {
      if (!included.contains(id)) continue;
      const std::string_view type = index.type_of(id);
      std::size_t children_at = 0, parent_at = 0;
      if (type == "IFCRELCONTAINEDINSPATIALSTRUCTURE" || type == "IFCRELREFERENCEDINSPATIALSTRUCTURE") {
        // Attribute positions count from zero. Containment and reference relationships list the
        // children before the parent, while IFCRELAGGREGATES has the parent first.
        children_at = 4;
        parent_at = 5;
      } else if (type == "IFCRELAGGREGATES") {
        children_at = 5;
        parent_at = 4;
      } else {
        continue;
      }
      const auto bytes = index.line_bytes(id);
      if (!bytes) continue;
      std::string storage;
      const std::string_view text = core::unicode::to_utf8_lossy(*bytes, storage);
      const auto parent_attr = spatial::nth_attr(text, parent_at);
      if (!parent_attr) continue;
      const auto parent_id = lex::parse_ref(lex::trim_ws(*parent_attr));
      if (!parent_id) continue;
      const auto parent = node_of.find(*parent_id);
      // A parent that is not a container, such as a project, yields no edge.
      if (parent == node_of.end()) continue;
      const auto side = single_parents::read_side(text, children_at);
      const auto* list = std::get_if<std::vector<std::uint32_t>>(&side);
      if (list == nullptr) continue;
      for (const std::uint32_t c : *list) {
        // A withheld child will be missing from this relationship in the output, so it must not
        // keep the parent alive.
        if (!included.contains(c) || held.contains({id, c})) continue;
        if (const auto child = node_of.find(c); child != node_of.end()) {
          // A child container proves nothing by itself; it only passes its own state upwards
          // later. Any other child makes the parent a holder at once.
          parents[child->second].push_back(parent->second);
        } else {
          holding.insert(parent->second);
        }
      }
    }
    // i. References that keep a container.
    if (!node_of.empty()) {
      std::vector<std::uint32_t> remembered;
      // Collected over the whole model before any reference is judged, since a relationship may be
      // pointed at by a line that comes later.
      core::IdHashSet referenced_rels;
      for (const std::uint32_t id : index.order) {
        if (!included.contains(id)) continue;
        const auto bytes = index.line_bytes(id);
        if (!bytes) continue;
        bool names_container = false;
        for (const std::uint32_t r : line_edit::arg_refs(*bytes)) {
          if (node_of.contains(r)) names_container = true;
          if (is_rel(index.type_of(r))) referenced_rels.insert(r);
        }
        if (names_container) remembered.push_back(id);
      }
      for (const std::uint32_t id : remembered) {
        const auto bytes = index.line_bytes(id);
        std::string storage;
        const std::string_view text = core::unicode::to_utf8_lossy(*bytes, storage);
        // A relationship that nothing points to does not keep a container it names directly,
        // otherwise the mere link to a parent would save every empty storey. Its nested references
        // still count.
        const bool plain = is_rel(index.type_of(id)) && !referenced_rels.contains(id);
        if (const auto refs = line_edit::classify_refs(text)) {
          for (const auto& [r, slot] : *refs) {
            const auto n = node_of.find(r);
            if (n == node_of.end()) continue;
            if (plain && slot != line_edit::RefSlot::Nested) continue;
            referenced.insert(n->second);
          }
        } else {
          // When the references cannot be classified, each container named on the line is kept,
          // which errs towards not dropping.
          for (const std::uint32_t r : line_edit::arg_refs(text)) {
            if (const auto n = node_of.find(r); n != node_of.end()) referenced.insert(n->second);
          }
        }
      }
    }
    // j. The next model's range.
    if (included.max()) offset += *included.max();
  }

  // 3. Kept: holders, referenced containers and everything above them.
  std::set<Node> kept(holding.begin(), holding.end());
  kept.insert(referenced.begin(), referenced.end());
  std::vector<Node> work(kept.begin(), kept.end());
  // Walks upwards from the kept nodes: an element in a space keeps the space, its storey, building
  // and site, but not an empty sibling storey. Only newly inserted nodes are queued, so cycles end
  // and shared parents are expanded once.
  while (!work.empty()) {
    const Node n = work.back();
    work.pop_back();
    const auto p = parents.find(n);
    if (p == parents.end()) continue;
    for (const Node& up : p->second)
      if (kept.insert(up).second) work.push_back(up);
  }
  // 4. The empty ones, per model.
  for (const Node& n : containers)
    if (!kept.contains(n)) ++plan.dropped;
  // The sets take each model's own ids, whereas the dropped count is of merged nodes: one empty
  // storey shared by two models counts once but appears in both sets.
  for (std::size_t k = 0; k < models.size(); ++k) {
    for (const auto& [id, node] : model_nodes[k])
      if (!kept.contains(node)) plan.per_model[k].insert(id);
  }
  return plan;
}

}  // namespace korvo::exports::merged::empty
