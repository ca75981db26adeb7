// The export plan of an edit export: the sets to write anew per element, the relationships elements
// leave (a set touched for one element is never edited in place), the sets type objects give up,
// and which old sets, relationships and property records are still written (copy-on-write).
#include <algorithm>

#include <cmath>
#include <tuple>

#include "korvo/core/step_string.hpp"
#include "step_log/id_texts.hpp"
#include "step_log/pass.hpp"
#include "step_log/record.hpp"

namespace korvo::exports::step_log {
namespace {

// is_type_class runs a binary search over this table, so the entries must stay upper case and in
// ascending byte order. A name inserted out of place can make lookups of other names fail as well
// as its own.
constexpr std::string_view kTypeClasses[] = {
    "IFCACTUATORTYPE", "IFCAIRTERMINALBOXTYPE", "IFCAIRTERMINALTYPE", "IFCAIRTOAIRHEATRECOVERYTYPE",
    "IFCALARMTYPE", "IFCAUDIOVISUALAPPLIANCETYPE", "IFCBEAMTYPE", "IFCBEARINGTYPE", "IFCBOILERTYPE",
    "IFCBUILDINGELEMENTPARTTYPE", "IFCBUILDINGELEMENTPROXYTYPE", "IFCBUILDINGELEMENTTYPE",
    "IFCBUILTELEMENTTYPE", "IFCBURNERTYPE", "IFCCABLECARRIERFITTINGTYPE", "IFCCABLECARRIERSEGMENTTYPE",
    "IFCCABLEFITTINGTYPE", "IFCCABLESEGMENTTYPE", "IFCCAISSONFOUNDATIONTYPE", "IFCCHILLERTYPE",
    "IFCCHIMNEYTYPE", "IFCCIVILELEMENTTYPE", "IFCCOILTYPE", "IFCCOLUMNTYPE", "IFCCOMMUNICATIONSAPPLIANCETYPE",
    "IFCCOMPRESSORTYPE", "IFCCONDENSERTYPE", "IFCCONSTRUCTIONEQUIPMENTRESOURCETYPE",
    "IFCCONSTRUCTIONMATERIALRESOURCETYPE", "IFCCONSTRUCTIONPRODUCTRESOURCETYPE", "IFCCONSTRUCTIONRESOURCETYPE",
    "IFCCONTROLLERTYPE", "IFCCONVEYORSEGMENTTYPE", "IFCCOOLEDBEAMTYPE", "IFCCOOLINGTOWERTYPE", "IFCCOURSETYPE",
    "IFCCOVERINGTYPE", "IFCCREWRESOURCETYPE", "IFCCURTAINWALLTYPE", "IFCDAMPERTYPE", "IFCDEEPFOUNDATIONTYPE",
    "IFCDISCRETEACCESSORYTYPE", "IFCDISTRIBUTIONBOARDTYPE", "IFCDISTRIBUTIONCHAMBERELEMENTTYPE",
    "IFCDISTRIBUTIONCONTROLELEMENTTYPE", "IFCDISTRIBUTIONELEMENTTYPE", "IFCDISTRIBUTIONFLOWELEMENTTYPE",
    "IFCDOORSTYLE", "IFCDOORTYPE", "IFCDUCTFITTINGTYPE", "IFCDUCTSEGMENTTYPE", "IFCDUCTSILENCERTYPE",
    "IFCELECTRICAPPLIANCETYPE", "IFCELECTRICDISTRIBUTIONBOARDTYPE", "IFCELECTRICFLOWSTORAGEDEVICETYPE",
    "IFCELECTRICFLOWTREATMENTDEVICETYPE", "IFCELECTRICGENERATORTYPE", "IFCELECTRICHEATERTYPE",
    "IFCELECTRICMOTORTYPE", "IFCELECTRICTIMECONTROLTYPE", "IFCELEMENTASSEMBLYTYPE", "IFCELEMENTCOMPONENTTYPE",
    "IFCELEMENTTYPE", "IFCENERGYCONVERSIONDEVICETYPE", "IFCENGINETYPE", "IFCEVAPORATIVECOOLERTYPE",
    "IFCEVAPORATORTYPE", "IFCEVENTTYPE", "IFCFANTYPE", "IFCFASTENERTYPE", "IFCFILTERTYPE",
    "IFCFIRESUPPRESSIONTERMINALTYPE", "IFCFLOWCONTROLLERTYPE", "IFCFLOWFITTINGTYPE", "IFCFLOWINSTRUMENTTYPE",
    "IFCFLOWMETERTYPE", "IFCFLOWMOVINGDEVICETYPE", "IFCFLOWSEGMENTTYPE", "IFCFLOWSTORAGEDEVICETYPE",
    "IFCFLOWTERMINALTYPE", "IFCFLOWTREATMENTDEVICETYPE", "IFCFOOTINGTYPE", "IFCFURNISHINGELEMENTTYPE",
    "IFCFURNITURETYPE", "IFCGASTERMINALTYPE", "IFCGEOGRAPHICELEMENTTYPE", "IFCHEATEXCHANGERTYPE",
    "IFCHUMIDIFIERTYPE", "IFCIMPACTPROTECTIONDEVICETYPE", "IFCINTERCEPTORTYPE", "IFCJUNCTIONBOXTYPE",
    "IFCKERBTYPE", "IFCLABORRESOURCETYPE", "IFCLAMPTYPE", "IFCLIGHTFIXTURETYPE", "IFCLIQUIDTERMINALTYPE",
    "IFCMECHANICALFASTENERTYPE", "IFCMEDICALDEVICETYPE", "IFCMEMBERTYPE",
    "IFCMOBILETELECOMMUNICATIONSAPPLIANCETYPE", "IFCMOORINGDEVICETYPE", "IFCMOTORCONNECTIONTYPE",
    "IFCNAVIGATIONELEMENTTYPE", "IFCOUTLETTYPE", "IFCPAVEMENTTYPE", "IFCPILETYPE", "IFCPIPEFITTINGTYPE",
    "IFCPIPESEGMENTTYPE", "IFCPLATETYPE", "IFCPROCEDURETYPE", "IFCPROTECTIVEDEVICETRIPPINGUNITTYPE",
    "IFCPROTECTIVEDEVICETYPE", "IFCPUMPTYPE", "IFCRAILINGTYPE", "IFCRAILTYPE", "IFCRAMPFLIGHTTYPE",
    "IFCRAMPTYPE", "IFCREINFORCINGBARTYPE", "IFCREINFORCINGELEMENTTYPE", "IFCREINFORCINGMESHTYPE",
    "IFCROOFTYPE", "IFCSANITARYTERMINALTYPE", "IFCSENSORTYPE", "IFCSHADINGDEVICETYPE", "IFCSIGNALTYPE",
    "IFCSIGNTYPE", "IFCSLABTYPE", "IFCSOLARDEVICETYPE", "IFCSPACEHEATERTYPE", "IFCSPACETYPE",
    "IFCSPATIALELEMENTTYPE", "IFCSPATIALSTRUCTUREELEMENTTYPE", "IFCSPATIALZONETYPE", "IFCSTACKTERMINALTYPE",
    "IFCSTAIRFLIGHTTYPE", "IFCSTAIRTYPE", "IFCSUBCONTRACTRESOURCETYPE", "IFCSWITCHINGDEVICETYPE",
    "IFCSYSTEMFURNITUREELEMENTTYPE", "IFCTANKTYPE", "IFCTASKTYPE", "IFCTENDONANCHORTYPE",
    "IFCTENDONCONDUITTYPE", "IFCTENDONTYPE", "IFCTRACKELEMENTTYPE", "IFCTRANSFORMERTYPE",
    "IFCTRANSPORTATIONDEVICETYPE", "IFCTRANSPORTELEMENTTYPE", "IFCTUBEBUNDLETYPE", "IFCTYPEOBJECT",
    "IFCTYPEPROCESS", "IFCTYPEPRODUCT", "IFCTYPERESOURCE", "IFCUNITARYCONTROLELEMENTTYPE",
    "IFCUNITARYEQUIPMENTTYPE", "IFCVALVETYPE", "IFCVEHICLETYPE", "IFCVIBRATIONDAMPERTYPE",
    "IFCVIBRATIONISOLATORTYPE", "IFCWALLTYPE", "IFCWASTETERMINALTYPE", "IFCWINDOWSTYLE", "IFCWINDOWTYPE",
};

// Turns a parsed number into a record id. Negative numbers, zero and NaN give 0, because NaN fails
// the comparison too, and values from 4294967295 up are clamped to that id. Both tests come before
// the cast, since casting an out-of-range double is undefined. A fraction is cut off: 12.9 gives
// 12.
std::uint32_t id_of(double x) {
  if (!(x > 0)) return 0;
  if (x >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(x);
}

using refs::authored_refs;

// Covers the space and the control characters from tab to carriage return, line feed included, so
// a record broken over several lines still parses. It does not depend on the locale.
bool is_blank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Touched set names per entity, in first-touch order.
using Groups = std::vector<std::pair<std::uint32_t, std::vector<std::string>>>;

// Keeps the touches of one kind, 0 for property sets and 1 for quantity sets, and drops repeats of
// the same entity and name. Touches (7,A), (9,B), (7,A), (7,C) give 7 with A and C, then 9 with B.
Groups groups(const std::vector<Touched>& touched, std::uint8_t quantity) {
  Groups out;
  // Maps an entity to its index in the result. An index stays valid while the vector grows, where
  // a pointer or reference to an entry would not.
  core::IdHashMap<std::size_t> at;
  core::TextHashSet seen;
  for (const Touched& t : touched) {
    if (t.quantity != quantity) continue;
    auto [it, inserted] = at.try_emplace(t.entity, out.size());
    if (inserted) out.emplace_back(t.entity, std::vector<std::string>{});
    if (seen.insert(set_key(t.entity, t.name)).second) out[it->second].second.push_back(t.name);
  }
  return out;
}

// The relating set and the related ids of a relationship line.
std::optional<std::pair<std::uint32_t, std::vector<std::uint32_t>>> read_definition(std::string_view line) {
  // Works backwards from the closing parenthesis, because the relating reference is the last
  // argument. A record ending in (#1,#2),#5) gives relating 5 and related 1 and 2.
  const auto frame = step_record_frame::record_frame(line);
  if (!frame) return std::nullopt;
  const std::size_t e = frame->close;
  std::size_t i = e;
  while (i > 0 && is_blank(line[i - 1])) --i;
  const std::size_t digits_end = i;
  while (i > 0 && line[i - 1] >= '0' && line[i - 1] <= '9') --i;
  // The last argument must be a plain reference. A "$", a list or a bare number in that place
  // means there is no single set to read, so the line yields nothing.
  if (i == digits_end || i == 0 || line[i - 1] != '#') return std::nullopt;
  std::uint64_t relating = 0;
  for (std::size_t k = i; k < digits_end; ++k) {
    relating = relating * 10 + static_cast<std::uint64_t>(line[k] - '0');
    // Checked after each digit, so the 64-bit sum cannot overflow however long the digit run is,
    // and the later cast to 32 bits loses nothing.
    if (relating > 0xFFFFFFFFull) return std::nullopt;
  }
  std::size_t before = i - 1;
  while (before > 0 && is_blank(line[before - 1])) --before;
  // A comma must come before the reference, which proves that it follows another argument and is
  // not the sole one.
  if (before == 0 || line[before - 1] != ',') return std::nullopt;
  std::vector<std::uint32_t> related;
  // The list whose closing parenthesis is followed by the relating reference and the end. Each
  // parenthesis is looked at once: a ")" ends the candidates that start before it.
  std::size_t open = line.find('(', frame->open + 1);
  while (open != std::string_view::npos && open < e) {
    const std::size_t close = line.find(')', open + 1);
    if (close == std::string_view::npos || close >= e) break;
    const std::string_view inner = line.substr(open + 1, close - open - 1);
    // An inner "(" means this is not the innermost list. The search jumps to the last such
    // parenthesis, whose index in the line is open + 1 + nested, and tries again with the same
    // closing one.
    const std::size_t nested = inner.rfind('(');
    if (nested != std::string_view::npos) {
      open += 1 + nested;
      continue;
    }
    std::size_t k = close + 1;
    // An empty list is never accepted, and the tests below then leave it unmatched.
    bool match = !inner.empty();
    while (k < e && is_blank(line[k])) ++k;
    match = match && k < e && line[k] == ',';
    if (match) {
      ++k;
      while (k < e && is_blank(line[k])) ++k;
      // Needs "#" and at least one digit before the end of the arguments. The bound on k + 1 keeps
      // the look-ahead inside the record.
      match = k + 1 < e && line[k] == '#' && line[k + 1] >= '0' && line[k + 1] <= '9';
      if (match) {
        ++k;
        while (k < e && line[k] >= '0' && line[k] <= '9') ++k;
        while (k < e && is_blank(line[k])) ++k;
        // Anything left between the reference and the closing parenthesis means this list is not
        // the second to last argument, so the search goes on.
        match = k == e;
      }
    }
    if (match) {
      related = readers::hash_ids(inner);
      break;
    }
    open = line.find('(', close + 1);
  }
  // When no list matched, the relating id is still returned, with an empty member list. Callers
  // must therefore handle a definition without members.
  return std::pair{static_cast<std::uint32_t>(relating), std::move(related)};
}

// Elements that leave one relationship, with the set it assigns. Whether the relationship survives
// is decided after all of them are gathered.
struct Detachment {
  std::uint32_t relationship;
  std::uint32_t set;
  core::IdHashSet elements;
};

// Pairs two vectors, which keep first-seen order, with maps from an id to its index in them. Add
// entries through the two methods so that the maps and vectors stay in step.
struct Detachments {
  std::vector<Detachment> detachments;
  core::IdHashMap<std::size_t> detachment_at;
  std::vector<std::pair<std::uint32_t, core::IdHashSet>> type_owned;
  core::IdHashMap<std::size_t> type_owned_at;

  // The first call for a relationship fixes its set, and later calls only add elements. This
  // relies on a relationship being passed with the same set each time, as collect does by using
  // the one definition it read.
  void detach(std::uint32_t r, std::uint32_t s, std::uint32_t e) {
    auto [it, inserted] = detachment_at.try_emplace(r, detachments.size());
    if (inserted) detachments.push_back({r, s, {}});
    detachments[it->second].elements.insert(e);
  }
  // Records that type t gives up set s. One set can collect several types, and collect later looks
  // for owners that are not among them.
  void withhold_type_owned(std::uint32_t s, std::uint32_t t) {
    auto [it, inserted] = type_owned_at.try_emplace(s, type_owned.size());
    if (inserted) type_owned.emplace_back(s, core::IdHashSet{});
    type_owned[it->second].second.insert(t);
  }
};

// Marks the set and the properties it lists as not to be written. A property that another set
// still lists is marked too, and retain_shared_atoms takes it out again. A set without a source
// line has just its own id marked.
void withhold_set(Pass& pass, std::uint32_t s) {
  pass.withheld.insert(s);
  if (const auto line = pass.source().line(s)) {
    for (const std::uint32_t p : readers::property_ids_in_set(*line)) pass.withheld.insert(p);
  }
}

// Finds, by set name and then property name, the old property record that a newly written set can
// point to again. The offered map remembers which old set first supplied each name.
struct ReuseByName {
  core::TextHashMap<core::TextHashMap<std::uint32_t>> by_name;
  core::TextHashMap<std::uint32_t> offered;

  void offer(const Pass& pass, const core::TextHashSet& kept, std::uint32_t e, const std::string& name,
             std::uint32_t s) {
    if (!kept.contains(name)) return;
    if (const auto it = offered.find(name); it != offered.end()) {
      // Two different old sets with one name make the source of a property ambiguous, so nothing
      // is reused for that name. If #20 and then #21 are offered as "A", the map is emptied and
      // stays empty. The same set offered twice, through a relationship and through a type,
      // changes nothing.
      if (it->second != s) by_name[name].clear();
      return;
    }
    offered.emplace(name, s);
    core::TextHashMap<std::uint32_t> members;
    if (const auto line = pass.source().line(s)) {
      for (const std::uint32_t p : readers::property_ids_in_set(*line)) {
        const auto member_line = pass.source().line(p);
        const auto record = member_line ? extract_entity(*member_line) : std::nullopt;
        if (!record || record->args.empty() || record->args[0].kind != JsVal::Kind::String) continue;
        const std::string& q = record->args[0].text;
        // The first property of a given name wins. A property with an edit is left out, because
        // its old record no longer holds the wanted value.
        if (members.contains(q) || pass.overlay.prop_edit(e, name, q) != nullptr) continue;
        members.emplace(q, p);
      }
    }
    by_name[name] = std::move(members);
  }
};

}  // namespace

// Gives nothing when the record has no source line, or when no name or an empty one is read from
// it. Callers take that as a set to pass over.
std::optional<std::string> set_name(const Source& source, std::uint32_t s, std::string_view keyword) {
  const auto line = source.line(s);
  if (!line) return std::nullopt;
  const auto name = readers::quoted_third(*line, keyword);
  if (!name || name->empty()) return std::nullopt;
  // Compared with the log's names, which are decoded text: "Pset_W\X2\00E4\X0\rme" is "Pset_Wärme".
  const std::string quoted = "'" + std::string(*name) + "'";
  // The quotes are put back because the decoder takes a whole literal. Text that it cannot decode
  // is compared as it stands in the file.
  if (auto decoded = core::decode_step_literal(quoted)) return std::move(*decoded).into_owned();
  return std::string(*name);
}

// The match is exact and case-sensitive: "IFCWALLTYPE" is found and "IfcWallType" is not.
bool is_type_class(std::string_view keyword) {
  return std::binary_search(std::begin(kTypeClasses), std::end(kTypeClasses), keyword);
}

// Reads the sets a type object lists itself, in its sixth attribute (index 5), as opposed to those
// assigned by relationships. For a created type a positional edit of that attribute replaces the
// stored value, and the last such edit wins.
std::vector<std::uint32_t> type_owned_ids(const Pass& pass, std::uint32_t t) {
  if (const LogNewEntity* created = pass.overlay.created(t)) {
    Json value = created->attributes.size() >= 6 ? created->attributes[5] : Json(nullptr);
    if (const auto it = pass.overlay.positional_edits.find(t); it != pass.overlay.positional_edits.end()) {
      for (const auto& [position, v] : it->second) {
        if (position == 5) value = v;
      }
    }
    return authored_refs(value);
  }
  std::vector<std::uint32_t> out;
  const auto line = pass.source().line(t);
  const auto record = line ? extract_entity(*line) : std::nullopt;
  // Fewer than six arguments, or a sixth that is not a list, such as "$", means that the type owns
  // no sets.
  if (!record || record->args.size() < 6 || record->args[5].kind != JsVal::Kind::List) return out;
  for (const JsVal& item : record->args[5].items) {
    if (item.kind == JsVal::Kind::Number) out.push_back(std::isnan(item.number) ? 0 : id_of(item.number));
  }
  return out;
}

// Runs in a fixed order: read the relationships, go through property sets and then quantity sets,
// and settle last. A relationship can lose elements in both passes, so its fate is known only
// after them. Besides the returned sets, the results go into pass as withheld ids, detached
// members and rewritten types.
Collected collect(Pass& pass, BaseSets& base) {
  const Source& source = pass.source();
  Overlay& overlay = pass.overlay;
  Collected collected;
  for (const std::uint32_t id : overlay.attribute_order) pass.queue_attributes(id, overlay.named_edits.at(id));
  const Groups pset_groups = groups(overlay.touched_sets, 0);
  const Groups qset_groups = groups(overlay.touched_sets, 1);

  // Relationships and what they assign.
  std::vector<std::uint32_t> gone_with_members;
  // Holds full member lists, untouched elements included, because settling must know whether
  // anyone stays behind in a relationship.
  core::IdHashMap<std::vector<std::uint32_t>> members_by_relationship;
  // Element to pairs of relationship and set, in the order the relationships were read.
  core::IdHashMap<std::vector<std::pair<std::uint32_t, std::uint32_t>>> assignments_by_element;
  // Deletions alone also need the scan, since a relationship may have lost all its members.
  const bool needs_scan = !pset_groups.empty() || !qset_groups.empty() || !overlay.deleted_ids.empty();
  // What the relationships assign is asked about the elements whose sets are touched, except when
  // a type object's sets are: then whether its sets are still in use asks about every element.
  // Otherwise only relationships that name a touched element are kept (files hold tens of
  // thousands of them).
  core::IdHashSet asked;
  for (const auto* g : {&pset_groups, &qset_groups}) {
    for (const auto& [e, names] : *g) asked.insert(e);
  }
  const bool every_element = std::any_of(pset_groups.begin(), pset_groups.end(), [&](const auto& g) {
    if (pass.is_omitted(g.first)) return false;
    const auto type = pass.type_of(g.first);
    return type && is_type_class(*type);
  });
  // A relationship read from its line matters only when it names an asked element or a deleted
  // one: a line that can name neither is passed over unread.
  const IdTexts asked_texts(asked);
  const IdTexts deleted_texts(overlay.deleted_ids);
  if (needs_scan) {
    for (const std::uint32_t r : pass.of_type("IFCRELDEFINESBYPROPERTIES")) {
      if (pass.is_created(r)) continue;
      const auto line = source.line(r);
      if (!line) continue;
      std::optional<std::pair<std::uint32_t, std::vector<std::uint32_t>>> definition;
      const auto positional = overlay.positional_edits.find(r);
      if (pass.attribute_edits(r) != nullptr || (positional != overlay.positional_edits.end() && !positional->second.empty())) {
        // Read as the edits leave it, by attribute name.
        const auto effective = record::effective_record(pass, r);
        const Slot* related = effective ? effective->named("RelatedObjects") : nullptr;
        const Slot* relating = effective ? effective->named("RelatingPropertyDefinition") : nullptr;
        if (related == nullptr || relating == nullptr) continue;
        const auto set = refs::slot_refs(*relating);
        // Without a set there is nothing to detach. If several references are given, the first one
        // is used.
        if (set.empty()) continue;
        definition.emplace(set.front(), refs::slot_refs(*related));
      } else {
        // The text test can let through a line that names none of these elements, so the parsed
        // members are checked again below. It saves parsing and decides nothing else.
        if (!every_element && !asked_texts.may_name(*line) && !deleted_texts.may_name(*line)) continue;
        definition = read_definition(*line);
      }
      if (!definition) continue;
      const std::vector<std::uint32_t>& members = definition->second;
      // A relationship of deleted members only goes with them.
      if (!overlay.deleted_ids.empty() && !members.empty() &&
          std::all_of(members.begin(), members.end(), [&](std::uint32_t e) { return pass.is_omitted(e); })) {
        // The emptiness test above matters: all_of is true for an empty list, so a relationship
        // without members would otherwise be withheld here.
        gone_with_members.push_back(r);
      }
      if (!every_element &&
          std::none_of(members.begin(), members.end(), [&](std::uint32_t e) { return asked.contains(e); })) {
        continue;
      }
      for (const std::uint32_t e : members) {
        if (every_element || asked.contains(e)) assignments_by_element[e].emplace_back(r, definition->first);
      }
      // The move must come last, because members refers to the same vector and the loop above
      // still reads it.
      members_by_relationship[r] = std::move(definition->second);
    }
    for (const std::uint32_t r : gone_with_members) pass.withheld.insert(r);
  }

  Detachments detachments;
  for (const auto& [e, names] : pset_groups) {
    if (pass.is_omitted(e)) continue;
    if (!pass.is_created(e) && source.has(e)) pass.ledger.nominate(e, Kind::PropertySets);
    const core::TextHashSet touched(names.begin(), names.end());
    std::vector<PSet> kept_sets;
    core::TextHashSet kept;
    // Touched sets that still exist after the edits are written anew. With A and B touched and A
    // and C in effect, A is rewritten, B just disappears and C is left alone.
    for (PSet& set : effective::psets_for(overlay, base, e)) {
      if (!touched.contains(set.name)) continue;
      kept.insert(set.name);
      kept_sets.push_back(std::move(set));
    }
    ReuseByName reuse;
    core::TextHashSet assigned;
    if (const auto it = assignments_by_element.find(e); it != assignments_by_element.end()) {
      for (const auto& [r, s] : it->second) {
        const auto name = set_name(source, s, "IFCPROPERTYSET");
        if (!name) continue;
        // Recorded before the touched test. The type branch below uses it to tell names that
        // arrive through a relationship from names the type must list itself.
        assigned.insert(*name);
        if (!touched.contains(*name)) continue;
        // The element leaves the old relationship even when the set is being edited and not
        // removed, since other elements may share that set and must not see the change.
        detachments.detach(r, s, e);
        reuse.offer(pass, kept, e, *name, s);
        pass.ledger.record_withheld(e, Kind::PropertySets);
      }
    }
    if (const auto type = pass.type_of(e); type && is_type_class(*type)) {
      const std::vector<std::uint32_t> owned = type_owned_ids(pass, e);
      std::vector<std::string> handled;
      core::TextHashSet handled_set;
      for (const std::uint32_t s : owned) {
        const auto name = set_name(source, s, "IFCPROPERTYSET");
        if (!name || !touched.contains(*name)) continue;
        reuse.offer(pass, kept, e, *name, s);
        if (handled_set.insert(*name).second) handled.push_back(*name);
        detachments.withhold_type_owned(s, e);
      }
      for (const std::string& name : names) {
        // Touched names with no old set on either path are added to the type's own list. With A, B
        // and C touched, A owned and B assigned by a relationship, handled becomes A, C.
        if (!assigned.contains(name) && handled_set.insert(name).second) handled.push_back(name);
      }
      if (!handled.empty()) {
        pass.type_set_names.emplace_back(e, std::move(handled));
        // Stores all owned ids, untouched sets included, beside the names that were handled.
        pass.type_set_ids[e] = owned;
        pass.rewritten_types.insert(e);
      }
    }
    if (!kept_sets.empty()) collected.psets.push_back({e, std::move(kept_sets), std::move(reuse.by_name)});
  }

  for (const auto& [e, names] : qset_groups) {
    if (pass.is_omitted(e)) continue;
    if (!pass.is_created(e) && source.has(e)) pass.ledger.nominate(e, Kind::QuantitySets);
    const core::TextHashSet touched(names.begin(), names.end());
    std::vector<QSet> kept_sets;
    // Same scheme as for property sets, but without reuse of old members and without sets owned by
    // type objects.
    for (QSet& set : effective::qsets_for(overlay, base, e)) {
      if (touched.contains(set.name)) kept_sets.push_back(std::move(set));
    }
    if (!kept_sets.empty()) collected.qsets.emplace_back(e, std::move(kept_sets));
    if (const auto it = assignments_by_element.find(e); it != assignments_by_element.end()) {
      for (const auto& [r, s] : it->second) {
        const auto name = set_name(source, s, "IFCELEMENTQUANTITY");
        // Any touched name detaches: a quantity set whose members were all deleted one by one
        // leaves too.
        if (!name || !touched.contains(*name)) continue;
        detachments.detach(r, s, e);
        pass.ledger.record_withheld(e, Kind::QuantitySets);
      }
    }
  }

  // Settle: which relationships stay (without the detached elements) and which sets go.
  core::IdHashSet in_use;
  core::IdHashSet seen_relationships;
  for (Detachment& d : detachments.detachments) {
    seen_relationships.insert(d.relationship);
    const auto members = members_by_relationship.find(d.relationship);
    // A relationship stays if at least one member is neither detached nor deleted. Say #50 gives
    // #20 to #1, #2 and #3, with #1 touched and #2 deleted: #3 keeps both alive. If #3 is touched
    // as well, #50 and #20 are withheld.
    const bool keep = members != members_by_relationship.end() &&
                      std::any_of(members->second.begin(), members->second.end(), [&](std::uint32_t m) {
                        return !d.elements.contains(m) && !pass.is_omitted(m);
                      });
    if (keep) {
      pass.detached_members[d.relationship] = d.elements;
      in_use.insert(d.set);
    } else {
      pass.withheld.insert(d.relationship);
      withhold_set(pass, d.set);
    }
  }
  if (!detachments.type_owned.empty()) {
    for (const auto& [x, pairs] : assignments_by_element) {
      if (pass.is_omitted(x)) continue;
      for (const auto& [r, s] : pairs) {
        // Detached relationships were settled in the loop above, so this looks at the rest. One
        // that is itself withheld does not keep a set in use.
        if (!seen_relationships.contains(r) && detachments.type_owned_at.contains(s) && !pass.withheld.contains(r)) {
          in_use.insert(s);
        }
      }
    }
    // A live type object that lists the set and is not giving it up keeps it. If types #30 and #31
    // both list #20 and only #30 was touched, #20 stays because of #31.
    const auto still_owned = [&](std::uint32_t h) {
      if (pass.is_omitted(h)) return;
      const auto type = pass.type_of(h);
      if (!type || !is_type_class(*type)) return;
      for (const std::uint32_t a : type_owned_ids(pass, h)) {
        const auto it = detachments.type_owned_at.find(a);
        if (it != detachments.type_owned_at.end() && !detachments.type_owned[it->second].second.contains(h)) {
          in_use.insert(a);
        }
      }
    };
    // Only type objects can own sets: look at the records whose keyword ends in TYPE (or STYLE).
    for (const std::uint32_t h : source.ids()) {
      // Created entities are skipped here because the next loop visits them.
      if (!pass.is_created(h)) still_owned(h);
    }
    for (const LogNewEntity& entity : overlay.new_entities) still_owned(entity.express_id);
    for (const auto& [s, types] : detachments.type_owned) {
      // Must follow both ownership loops, as any of their entries can still put the set in use.
      if (!in_use.contains(s)) withhold_set(pass, s);
    }
  }

  // Property records a new set reuses are written even when their old set is withheld.
  for (const auto& entry : collected.psets) {
    for (const auto& [name, members] : entry.reuse) {
      // Has to come after the last withhold_set call, which would otherwise mark these records
      // again.
      for (const auto& [prop, id] : members) pass.withheld.erase(id);
    }
  }
  for (const std::uint32_t id : overlay.attribute_order) {
    if (!pass.is_created(id) && !pass.is_omitted(id) && source.has(id)) pass.nominees.first_nominees.insert(id);
  }
  return collected;
}

// Takes back withheld records that a remaining property or quantity set still lists, so that no
// written set points to a missing record. It needs pass.withheld already filled, so it belongs
// after collect.
void retain_shared_atoms(Pass& pass) {
  if (pass.withheld.empty()) return;
  const Source& source = pass.source();
  std::vector<std::uint32_t> rescued;
  // Few records are withheld as a rule, and most sets name none of them.
  const IdTexts withheld_texts(pass.withheld);
  // Checks the keyword on the source line itself, ignoring ASCII case. A missing line or an
  // unreadable head counts as no match.
  const auto source_type_is = [&](std::uint32_t id, std::string_view upper) {
    const auto line = source.line(id);
    const auto head = line ? step_record_frame::record_head(*line) : std::nullopt;
    return head && core::unicode::equals_ascii_ignore_case(
                       line->substr(head->keyword_start, head->keyword_end - head->keyword_start), upper);
  };
  // The position is the zero-based index of the member list: the fifth argument for property sets
  // and the sixth for quantity sets.
  for (const auto& [keyword, member, position] :
       {std::tuple{std::string_view("IFCPROPERTYSET"), std::string_view("HasProperties"), std::size_t{4}},
        std::tuple{std::string_view("IFCELEMENTQUANTITY"), std::string_view("Quantities"), std::size_t{5}}}) {
    for (const std::uint32_t p : pass.of_type(keyword)) {
      if (pass.withheld.contains(p)) continue;
      if (pass.is_created(p)) {
        const auto effective = record::effective_record(pass, p);
        const Slot* slot = effective ? effective->named(member) : nullptr;
        if (slot != nullptr && slot->is_authored()) {
          for (const auto id : authored_refs(*slot->as_authored())) rescued.push_back(id);
        }
        continue;
      }
      // The member list is taken from a positional edit first, then a named edit, then the source
      // line. The first one found decides, and continue skips the rest, because an edited list
      // replaces the one in the line.
      if (const auto it = pass.overlay.positional_edits.find(p); it != pass.overlay.positional_edits.end()) {
        const auto slot = std::find_if(it->second.begin(), it->second.end(), [&](const auto& e) { return e.first == position; });
        if (slot != it->second.end()) {
          for (const auto id : authored_refs(slot->second)) rescued.push_back(id);
          continue;
        }
      }
      if (const auto* named = pass.attribute_edits(p)) {
        const auto edit = std::find_if(named->begin(), named->end(), [&](const auto& e) { return e.name == member; });
        if (edit != named->end()) {
          for (const auto id : readers::authored_entity_refs(edit->value)) rescued.push_back(id);
          continue;
        }
      }
      if (const auto line = source.line(p); line && withheld_texts.may_name(*line) && source_type_is(p, keyword)) {
        {
          // Only a set that names a withheld record can rescue one: the others are passed over
          // without reading their member list.
          bool names_withheld = false;
          bool head = true;
          for (const RefSpan& r : step_text::ref_spans(*line)) {
            // The first reference on the line is the set's own id, as in "#20=", and is skipped so
            // that only what the set refers to counts.
            if (!head && r.valid && pass.withheld.contains(r.id)) {
              names_withheld = true;
              break;
            }
            head = false;
          }
          if (!names_withheld) continue;
          // Adds the whole member list, withheld or not, since erasing an id that is not withheld
          // does nothing.
          for (const auto id : readers::property_ids_in_set(*line)) rescued.push_back(id);
        }
      }
    }
  }
  // Erased only after the scan, so that each set is judged against the same withheld ids and the
  // order of the sets does not matter.
  for (const std::uint32_t id : rescued) pass.withheld.erase(id);
}

}  // namespace korvo::exports::step_log
