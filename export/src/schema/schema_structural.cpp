// Structural analysis records between IFC2X3 and IFC4: member axes, physical-to-analytical links,
// varying loads, stiffness values, constant actions and the notes of what each record loses.
#include <cmath>

#include <fmt/format.h>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/schema_version.hpp"
#include "korvo/core/step_record.hpp"
#include "korvo/exports/schema.hpp"
#include "korvo/exports/step.hpp"
#include "schema/record_walk.hpp"
#include "schema/structural.hpp"
#include "schema/text.hpp"

namespace korvo::exports::schema {

namespace {

// The slots of a scanned record: the text between its first "(" and its last ")".
std::optional<std::vector<std::string>> scan_slots(std::string_view t) {
  // Searches for the closing bracket from the end, so nested lists stay whole and the final ";" is
  // left out. For "#5=IFCDIRECTION((1.,0.,0.));" the text to split is "(1.,0.,0.)". A record
  // without both brackets gives no slots.
  const std::size_t close = t.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::size_t open = t.substr(0, close).find('(');
  if (open == std::string_view::npos) return std::nullopt;
  return text::split(t.substr(open + 1, close - open - 1));
}

// Calls `fn` on each record the writer's index holds that `wants` picks; the cheap `wants` is asked
// first, so that most records of a large file never reach the index.
// With the index's records given, only those are read, where the index says they are.
template <class Wants, class Fn>
void each_record(std::string_view bytes, const StructuralAxes::IndexTest& indexed, const IndexedRecords& records,
                 Wants&& wants, Fn&& fn) {
  // Without an index test no record is visited, so the scans built on this function return empty
  // results.
  if (!indexed) return;
  const auto picked = [&](const core::ScannedRecord& rec) { return wants(rec) && indexed(rec.id, rec.start); };
  const auto visit = [&](const core::ScannedRecord& rec) { fn(rec, bytes.substr(rec.start, rec.end - rec.start)); };
  // The listed positions are a shortcut. If there are none, or each_indexed_record reports false,
  // the whole text is scanned with the same tests.
  if (!records.ids.empty() && each_indexed_record(bytes, records.ids, records.spans, picked, visit)) return;
  each_wanted_record(bytes, picked, visit);
}

// The PredefinedType values with which scan_ifc4 accepts an IFC4 action for conversion to a
// varying one. They are compared without regard to case.
constexpr std::string_view kLinearPredefined[] = {".NOTDEFINED.", ".LINEAR.", ".POLYGONAL."};
constexpr std::string_view kPlanarPredefined[] = {".NOTDEFINED.", ".BILINEAR."};
// The IFC2X3 and IFC4 names of the action, the two load types it may carry, the accepted
// PredefinedType values and the smallest number of loads. Candidates and conversions keep pointers
// to these two objects, so they must remain at namespace scope.
const StructuralVarying::Kind kLinear{"IFCSTRUCTURALLINEARACTIONVARYING", "IFCSTRUCTURALCURVEACTION",
                                      "IFCSTRUCTURALLOADLINEARFORCE",     "IFCSTRUCTURALLOADTEMPERATURE",
                                      kLinearPredefined,                  2};
const StructuralVarying::Kind kPlanar{"IFCSTRUCTURALPLANARACTIONVARYING", "IFCSTRUCTURALSURFACEACTION",
                                      "IFCSTRUCTURALLOADPLANARFORCE",     "IFCSTRUCTURALLOADTEMPERATURE",
                                      kPlanarPredefined,                  3};

// Asks the IFC2X3 schema even while an IFC4 file is read. IFCSTRUCTURALLOADCONFIGURATION does not
// exist there, so first_pass does not file it as a load and can treat it separately.
bool is_ifc2x3_load(std::string_view keyword) {
  return core::SchemaVersion(core::SchemaVersion::Ifc2x3).is_subtype_of(keyword, "IfcStructuralLoad");
}

// Writes ids as STEP references without the surrounding brackets: 4 and 7 give "#4,#7". Callers
// add the brackets.
std::string refs_text(std::span<const std::uint32_t> ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(fmt::format("#{}", ids[i]));
  }
  return out;
}

}  // namespace

// ---- small readers

namespace structural {

// Splits a bracketed list by dressing it up as a record, so that the record parser deals with
// nesting, strings and comments. "(#4,#7)" is read as "#0=IFCDIRECTION(#4,#7);" and gives two
// items. The keyword is a mere carrier. Text that does not open with a bracket is no list and
// gives an empty result.
std::optional<std::vector<std::string>> list_items(std::string_view t) {
  const std::size_t p = text::skip_trivia(t, 0);
  if (p == std::string_view::npos || p >= t.size() || t[p] != '(') return std::nullopt;
  const std::string record = std::string("#0=IFCDIRECTION") + std::string(t) + ";";
  const auto frame = step_record_frame::record_frame(record);
  if (!frame) return std::nullopt;
  return step_slot::split_top_level_args(frame->args(record));
}

std::optional<std::uint32_t> reference(std::string_view t) { return text::ref_id(t); }

// Reads a slot that consists of one reference and nothing else. Trivia around it and blanks after
// the "#" are allowed.
std::optional<std::uint32_t> slot_ref(std::string_view t) {
  std::size_t p = text::skip_trivia(t, 0);
  if (p == std::string_view::npos || p >= t.size() || t[p] != '#') return std::nullopt;
  ++p;
  while (p < t.size() && text::is_blank(t[p])) ++p;
  const std::size_t d = p;
  std::uint64_t v = 0;
  while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
    v = v * 10 + static_cast<std::uint64_t>(t[p] - '0');
    // Testing after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap. 4294967295 is accepted and 4294967296 is refused.
    if (v > 0xFFFFFFFFull) return std::nullopt;
    ++p;
  }
  // Refuses a "#" without digits as well as text left over after the number.
  if (p == d || text::skip_trivia(t, p) != t.size()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Recognises an IFCRELASSIGNSTOPRODUCT that has the shape attributes() gives a converted
// element-member link: seven slots, one related object in slot 4, "$" in slot 5 and the product in
// slot 6. The pair holds the member first, then the element. A list of two or more objects does
// not qualify, since the IFC2X3 link has room for one member.
std::optional<std::pair<std::uint32_t, std::uint32_t>> endpoints(const std::vector<std::string>& slots) {
  if (slots.size() != 7 || !text::scalar_equals(slots[5], "$")) return std::nullopt;
  const auto items = list_items(slots[4]);
  if (!items || items->size() != 1) return std::nullopt;
  const auto member = slot_ref((*items)[0]);
  const auto element = slot_ref(slots[6]);
  if (!member || !element) return std::nullopt;
  return std::pair{*member, *element};
}

// All or nothing: one item that is not a reference empties the whole result, so a caller does not
// work with a shortened list.
std::optional<std::vector<std::uint32_t>> refs(std::string_view t) {
  const auto items = list_items(t);
  if (!items) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (const auto& i : *items) {
    const auto r = text::ref_id(i);
    if (!r) return std::nullopt;
    out.push_back(*r);
  }
  return out;
}

// Gathers the loads of an IFC2X3 varying action in order: the first from slot 7, the others from
// the list in slot 13. "#10" and "(#11,#12)" give 10, 11, 12. A result has at least one load and
// also proves that the record has 14 slots, which scan_ifc2x3 relies on when it reads slot 12.
std::optional<std::vector<std::uint32_t>> varying_loads(const std::vector<std::string>& slots) {
  if (slots.size() != 14) return std::nullopt;
  const auto first = text::ref_id(slots[7]);
  const auto rest = refs(slots[13]);
  if (!first || !rest) return std::nullopt;
  std::vector<std::uint32_t> out{*first};
  out.insert(out.end(), rest->begin(), rest->end());
  return out;
}

// Gives the measure type that wraps a stiffness value in IFC4, by slot. Slot 0 is the name and has
// none. Slots 1 to 3 are translations, 4 to 6 rotations, and 7 exists only for the warping
// condition. Asking for slot 1 also serves attributes() as the test for a boundary condition.
std::optional<std::string> stiffness_type(std::string_view keyword, std::size_t index) {
  if (index == 0) return std::nullopt;
  if (keyword == "IFCBOUNDARYNODECONDITION" || keyword == "IFCBOUNDARYNODECONDITIONWARPING") {
    if (index <= 3) return "IFCLINEARSTIFFNESSMEASURE";
    if (index <= 6) return "IFCROTATIONALSTIFFNESSMEASURE";
    if (index == 7 && keyword == "IFCBOUNDARYNODECONDITIONWARPING") return "IFCWARPINGMOMENTMEASURE";
    return std::nullopt;
  }
  if (keyword == "IFCBOUNDARYEDGECONDITION") {
    if (index <= 3) return "IFCMODULUSOFLINEARSUBGRADEREACTIONMEASURE";
    if (index <= 6) return "IFCMODULUSOFROTATIONALSUBGRADEREACTIONMEASURE";
    return std::nullopt;
  }
  // A face condition has just the three translational values, so slots from 4 up have no type.
  if (keyword == "IFCBOUNDARYFACECONDITION" && index <= 3) return "IFCMODULUSOFSUBGRADEREACTIONMEASURE";
  return std::nullopt;
}

bool constant_action(std::string_view keyword) {
  return keyword == "IFCSTRUCTURALLINEARACTION" || keyword == "IFCSTRUCTURALPLANARACTION";
}

namespace {

// A STEP number between trivia, as a double.
std::optional<double> step_number(std::string_view t) {
  // Checks the spelling by hand before strtod sees it, because strtod would also take forms such
  // as "inf" or hexadecimal that are not STEP numbers.
  std::size_t p = text::skip_trivia(t, 0);
  if (p == std::string_view::npos) return std::nullopt;
  const std::size_t start = p;
  if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
  const std::size_t d = p;
  while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
  // At least one digit must precede the point: "1." and "-1.0" pass, ".5" does not.
  if (p == d) return std::nullopt;
  if (p < t.size() && t[p] == '.') {
    ++p;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
  }
  if (p < t.size() && (t[p] == 'E' || t[p] == 'e')) {
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    const std::size_t e = p;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
    // An exponent letter must be followed by digits, so "1E" is refused and not read as 1.
    if (p == e) return std::nullopt;
  }
  const std::size_t end = p;
  if (text::skip_trivia(t, end) != t.size()) return std::nullopt;
  // strtod needs a terminated string, which a view into the record does not provide.
  std::string copy(t.substr(start, end - start));
  if (!copy.empty() && copy[0] == '+') copy.erase(0, 1);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

// Builds the argument text, without keyword or brackets, for records whose values need more than a
// copy. An empty result means that no special form was produced for this record.
std::optional<std::string> attributes(std::string_view keyword, const std::vector<std::string>& slots,
                                      std::string_view source, std::string_view target) {
  // A. The element-member relationship, for every newer target.
  if (keyword == "IFCRELCONNECTSSTRUCTURALELEMENT" && source == "IFC2X3" &&
      (target == "IFC4X3" || target == "IFC4" || target == "IFC5")) {
    if (slots.size() != 6) return std::nullopt;
    // The last two slots change places and the member goes into a list. With element #5 in slot 4
    // and member #8 in slot 5, the new end is "(#8),$,#5". StructuralLinks::link performs the
    // opposite step.
    return fmt::format("{},{},{},{},({}),$,{}", slots[0], slots[1], slots[2], slots[3], slots[5], slots[4]);
  }
  // B. The rest is a matter of IFC2X3 and IFC4 only.
  if (!((source == "IFC2X3" && target == "IFC4") || (source == "IFC4" && target == "IFC2X3"))) return std::nullopt;
  // C. Constant actions.
  if (!stiffness_type(keyword, 1)) {
    if (!constant_action(keyword)) return std::nullopt;
    const auto s = schema_attribute_names(source, keyword);
    const auto t = schema_attribute_names(target, keyword);
    if (!s || !t) return std::nullopt;
    std::vector<std::string> out;
    // Walks the target's attribute list and fetches each value by its source name, so the result
    // has the target's order and length even if the source record is too short.
    for (const std::string_view name : *t) {
      const auto at = std::find(s->begin(), s->end(), name);
      const auto i = static_cast<std::size_t>(at - s->begin());
      if (at != s->end() && i < slots.size()) {
        out.push_back(slots[i]);
      } else {
        // An attribute the source lacks is left unset, except PredefinedType: these two action
        // types carry a constant load, so .CONST. states what the record already means.
        out.emplace_back(name == "PredefinedType" ? ".CONST." : "$");
      }
    }
    return text::join(out);
  }
  // D. Stiffness values of boundary conditions.
  if (slots.size() < 2) return text::join(slots);
  // Starts from a copy, so the name in slot 0 and the slots skipped in the loop pass through
  // unchanged.
  std::vector<std::string> out = slots;
  for (std::size_t i = 1; i < out.size(); ++i) {
    const auto m = stiffness_type(keyword, i);
    if (!m || text::scalar_equals(out[i], "$")) continue;
    const std::string t(text::trim(out[i]));
    if (target == "IFC4") {
      // IFC2X3 writes -1 for a rigid restraint, where IFC4 uses a true boolean. "-1." becomes
      // "IFCBOOLEAN(.T.)", while "100." in slot 1 of a node condition becomes
      // "IFCLINEARSTIFFNESSMEASURE(100.)". Zero is wrapped as a measure too. The original digits
      // are reused, so nothing is lost to reformatting.
      const auto v = step_number(t);
      out[i] = v && std::isfinite(*v) && *v == -1.0 ? "IFCBOOLEAN(.T.)" : fmt::format("{}({})", *m, t);
      continue;
    }
    // For the way back to IFC2X3 the typed value is parsed as a small record: "IFCBOOLEAN(.T.)" is
    // read as "#0=IFCBOOLEAN(.T.);".
    const std::string record = "#0=" + t + ";";
    const auto parsed = core::StepRecord::parse(record);
    if (!parsed) return std::nullopt;
    const auto kw = parsed->keyword_bytes();
    if (!kw) return std::nullopt;
    auto items = parsed->items();
    std::vector<std::string_view> values;
    while (auto item = items.next()) values.push_back(*item);
    // Running out of items is not enough: the list must also have ended at its closing bracket and
    // hold exactly one value.
    if (items.state() != core::StepListItems::State::ListClosed || values.size() != 1) return std::nullopt;
    if (text::iequals(*kw, "IFCBOOLEAN")) {
      if (text::scalar_equals(values[0], ".T.")) {
        // The counterpart of the -1 rule above: a true boolean returns to the rigid marker and a
        // false one to zero stiffness.
        out[i] = "-1.";
      } else if (text::scalar_equals(values[0], ".F.")) {
        out[i] = "0.";
      } else {
        return std::nullopt;
      }
    } else if (text::iequals(*kw, *m)) {
      out[i] = std::string(values[0]);
    } else {
      // A value of another type gives up the entire record and not just this slot, so a
      // half-converted condition is not written.
      return std::nullopt;
    }
  }
  return text::join(out);
}

}  // namespace structural

// ---- axes

StructuralAxes StructuralAxes::scan(std::string_view bytes, const IndexTest& indexed, const IndexedRecords& records) {
  // Gathers usable directions and member-to-direction links in one pass. The two may come in
  // either order in the file, so they are matched later, in lookup.
  StructuralAxes a;
  const auto wanted = [](const core::ScannedRecord& rec) {
    return text::iequals(rec.keyword, "IFCDIRECTION") || text::iequals(rec.keyword, "IFCRELASSOCIATESPROFILEPROPERTIES");
  };
  each_record(bytes, indexed, records, wanted, [&](const core::ScannedRecord& rec, std::string_view t) {
    const bool direction = text::iequals(rec.keyword, "IFCDIRECTION");
    if (!direction && !text::iequals(rec.keyword, "IFCRELASSOCIATESPROFILEPROPERTIES")) return;
    const auto slots = scan_slots(t);
    if (!slots) return;
    if (direction) {
      if (slots->empty()) return;
      const auto items = structural::list_items((*slots)[0]);
      // A member axis is a direction in space, so two-dimensional directions are left out.
      if (!items || items->size() != 3) return;
      const auto parsed = core::StepRecord::parse(t);
      const auto p = parsed ? parsed->point_at() : std::nullopt;
      if (!p) return;
      // A vector of zero length points nowhere and could not serve as an axis.
      if ((*p)[0] == 0.0 && (*p)[1] == 0.0 && (*p)[2] == 0.0) return;
      a.directions.insert(rec.id);
      return;
    }
    if (slots->size() != 8) return;
    // The reference may be empty. It is recorded all the same, so that a member whose association
    // names no direction counts as undecided.
    const auto d = structural::reference((*slots)[7]);
    const auto members = structural::list_items((*slots)[4]);
    if (!members) return;
    // The first association sets a member's axis and a later one that differs clears it. If #9 is
    // linked to #20 and then to #21, its axis becomes empty and a third link to #20 does not bring
    // it back. Repeating the same direction does no harm.
    for (const auto& m : *members) {
      const auto id = structural::reference(m);
      if (!id) continue;
      const auto it = a.axes.find(*id);
      if (it == a.axes.end()) {
        a.axes.emplace(*id, d);
      } else if (it->second && it->second != d) {
        it->second.reset();
      }
    }
  });
  return a;
}

// Gives the reference for the Axis slot that IFC4 adds to curve members, for the step from IFC2X3
// to IFC4 only.
std::optional<std::string> StructuralAxes::lookup(std::string_view source, std::string_view target, std::uint32_t id,
                                                  std::string_view keyword,
                                                  const std::vector<std::string>& slots) const {
  if (source != "IFC2X3" || target != "IFC4") return std::nullopt;
  if (keyword != "IFCSTRUCTURALCURVEMEMBER" && keyword != "IFCSTRUCTURALCURVEMEMBERVARYING") return std::nullopt;
  // The member must have its eight IFC2X3 slots and no placement in slot 5; otherwise no axis is
  // offered.
  if (slots.size() != 8 || text::trim(slots[5]) != "$") return std::nullopt;
  const auto it = axes.find(id);
  // Three things can be absent: an association for the member, an undisputed direction, or a
  // usable record behind that direction. The last test also covers references to records that are
  // not directions.
  if (it == axes.end() || !it->second || !directions.contains(*it->second)) return std::nullopt;
  return fmt::format("#{}", *it->second);
}

// ---- links

StructuralLinks StructuralLinks::scan(std::string_view bytes, const StructuralAxes::IndexTest& indexed,
                                      const IndexedRecords& records) {
  // Works in two passes, because a relationship may precede the records it names. The first pass
  // collects the ids at both ends, the second finds out what those records are.
  StructuralLinks l;
  core::IdHashSet candidates;
  const auto assignments = [](const core::ScannedRecord& rec) { return text::iequals(rec.keyword, "IFCRELASSIGNSTOPRODUCT"); };
  each_record(bytes, indexed, records, assignments, [&](const core::ScannedRecord& rec, std::string_view t) {
    if (!text::iequals(rec.keyword, "IFCRELASSIGNSTOPRODUCT")) return;
    const auto slots = scan_slots(t);
    if (!slots) return;
    if (const auto e = structural::endpoints(*slots)) {
      candidates.insert(e->first);
      candidates.insert(e->second);
    }
  });
  // A file without suitable relationships is spared the second pass.
  if (candidates.empty()) return l;
  // Remembers the two subtype answers per keyword, so the schema is asked once for each type and
  // not for each record.
  core::TextHashMap<std::pair<bool, bool>> kinds;
  const core::SchemaVersion v2(core::SchemaVersion::Ifc2x3);
  const auto candidate = [&](const core::ScannedRecord& rec) { return candidates.contains(rec.id); };
  each_record(bytes, indexed, records, candidate, [&](const core::ScannedRecord& rec, std::string_view) {
    if (!candidates.contains(rec.id)) return;
    const std::string keyword = text::upper(rec.keyword);
    auto it = kinds.find(keyword);
    if (it == kinds.end()) {
      // The subtype test runs against the IFC2X3 schema, so newer types must be renamed first.
      // IFCCHIMNEY is judged as IFCBUILDINGELEMENTPROXY, which is an element there.
      const auto renamed = rename_type(keyword, "IFC4", "IFC2X3");
      const std::string_view name = renamed ? *renamed : std::string_view(keyword);
      it = kinds.emplace(keyword, std::pair{v2.is_subtype_of(name, "IfcStructuralMember"),
                                            v2.is_subtype_of(name, "IfcElement")})
               .first;
    }
    if (it->second.first) {
      l.members.insert(rec.id);
    } else if (it->second.second) {
      l.elements.insert(rec.id);
    }
  });
  return l;
}

// Writes the arguments of the IFC2X3 link, but only if the record at each end has the right kind;
// otherwise an ordinary assignment would be turned into a structural link. The element goes before
// the member: "(#8),$,#5" at the end of the source becomes "#5,#8".
std::optional<std::string> StructuralLinks::link(std::string_view keyword, const std::vector<std::string>& slots) const {
  if (keyword != "IFCRELASSIGNSTOPRODUCT") return std::nullopt;
  // A successful match guarantees seven slots, so reading slots 0 to 3 below stays in range.
  const auto e = structural::endpoints(slots);
  if (!e || !members.contains(e->first) || !elements.contains(e->second)) return std::nullopt;
  return fmt::format("{},{},{},{},#{},#{}", slots[0], slots[1], slots[2], slots[3], e->second, e->first);
}

// ---- varying loads

namespace {

// An action that might be converted, kept with its slots until the whole file has been read and
// the records it refers to are known.
struct Candidate {
  std::uint32_t id;
  const StructuralVarying::Kind* kind;
  std::vector<std::string> slots;
};

// Everything first_pass collects, held by id so that the references of a candidate can be followed
// regardless of record order.
struct VaryingSource {
  std::vector<Candidate> candidates;
  core::IdHashMap<std::string> loads;
  // From a representation to the shape aspects that belong to it, each with the number of its
  // shape representations. The number is empty if the list could not be read, and convertible then
  // refuses the aspect.
  core::IdHashMap<std::vector<std::pair<std::uint32_t, std::optional<std::size_t>>>> aspects;
  core::IdHashMap<std::vector<std::uint32_t>> configurations;

  // Checks that loads and locations can be paired without doubt, and returns the shape aspect that
  // holds the locations. Both directions of conversion use it.
  std::optional<std::uint32_t> convertible(const StructuralVarying::Kind& k, std::string_view representation,
                                           const std::vector<std::uint32_t>& load_ids, bool check,
                                           std::uint32_t location) const {
    const auto r = text::ref_id(representation);
    if (!r) return std::nullopt;
    const auto it = aspects.find(*r);
    // With two aspects on one representation it would be unclear which of them gives the
    // locations.
    if (it == aspects.end() || it->second.size() != 1) return std::nullopt;
    const auto [aspect, n] = it->second.front();
    // An IFC2X3 action names its location aspect itself, and it must be the one found here. IFC4
    // has no such slot, so scan_ifc4 switches the check off.
    if (check && location != aspect) return std::nullopt;
    // There must be one location for each load. A linear action with 2 loads and an aspect with 3
    // shape representations fails, as does a planar action with only 2 loads. The minimum also
    // ensures that front() below has something to return.
    if (load_ids.size() < k.min_loads || !n || *n != load_ids.size()) return std::nullopt;
    const auto first = loads.find(load_ids.front());
    if (first == loads.end() || (first->second != k.load_a && first->second != k.load_b)) return std::nullopt;
    // The loads must share one type, so forces and temperatures cannot be mixed within an action.
    for (const std::uint32_t l : load_ids) {
      const auto x = loads.find(l);
      if (x == loads.end() || x->second != first->second) return std::nullopt;
    }
    return aspect;
  }
};

std::optional<std::vector<std::string>> varying_record(std::string_view t) {
  const auto head = step_record_frame::record_head(t);
  if (!head) return std::nullopt;
  auto frame = step_record_frame::frame_with(t, *head, false);
  if (!frame) frame = step_record_frame::frame_with(t, *head, true);
  if (!frame) return std::nullopt;
  return text::split(frame->args(t));
}

// Sorts the relevant records into VaryingSource in one pass. The flag decides which side's action
// names make candidates, and load configurations are collected for IFC4 only.
VaryingSource first_pass(std::string_view bytes, const StructuralAxes::IndexTest& indexed, const IndexedRecords& records,
                         bool ifc4) {
  VaryingSource src;
  const auto wanted = [](const core::ScannedRecord& rec) {
    return text::iequals(rec.keyword, "IFCSHAPEASPECT") || text::istarts_with(rec.keyword, "IFCSTRUCTURAL");
  };
  each_record(bytes, indexed, records, wanted, [&](const core::ScannedRecord& rec, std::string_view t) {
    if (!text::iequals(rec.keyword, "IFCSHAPEASPECT") && !text::istarts_with(rec.keyword, "IFCSTRUCTURAL")) return;
    const std::string keyword = text::upper(rec.keyword);
    // Tested before the action names, since load types share the IFCSTRUCTURAL prefix. The
    // upper-case keyword is stored because convertible compares it exactly.
    if (is_ifc2x3_load(keyword)) {
      src.loads.insert_or_assign(rec.id, keyword);
      return;
    }
    if (!ifc4 && (keyword == kLinear.ifc2x3 || keyword == kPlanar.ifc2x3)) {
      if (auto slots = varying_record(t)) {
        src.candidates.push_back({rec.id, keyword == kLinear.ifc2x3 ? &kLinear : &kPlanar, std::move(*slots)});
      }
      return;
    }
    if (ifc4 && keyword == "IFCSTRUCTURALLOADCONFIGURATION") {
      const auto slots = varying_record(t);
      if (slots && slots->size() > 1) {
        const auto values = structural::refs((*slots)[1]);
        // An empty or unreadable configuration is not stored, so an action that refers to it is
        // passed over in scan_ifc4.
        if (values && !values->empty()) src.configurations.insert_or_assign(rec.id, *values);
      }
      return;
    }
    if (ifc4 && (keyword == kLinear.ifc4 || keyword == kPlanar.ifc4)) {
      if (auto slots = varying_record(t)) {
        src.candidates.push_back({rec.id, keyword == kLinear.ifc4 ? &kLinear : &kPlanar, std::move(*slots)});
      }
      return;
    }
    if (keyword == "IFCSHAPEASPECT") {
      const auto slots = varying_record(t);
      if (!slots || slots->size() < 5) return;
      const auto p = text::ref_id((*slots)[4]);
      if (!p) return;
      const auto items = structural::list_items((*slots)[0]);
      // Aspects are appended and not replaced, since convertible needs to see that a
      // representation has more than one.
      src.aspects[*p].emplace_back(rec.id, items ? std::optional<std::size_t>(items->size()) : std::nullopt);
    }
  });
  return src;
}

}  // namespace

// Selects the IFC2X3 varying actions to convert and reserves an id for the load configuration each
// of them will need. next_free_id is both input and output: it moves past the ids taken here.
StructuralVarying StructuralVarying::scan_ifc2x3(std::string_view bytes, const StructuralAxes::IndexTest& indexed,
                                                 std::optional<std::uint32_t>& next_free_id,
                                                 const IndexedRecords& records) {
  StructuralVarying v;
  const VaryingSource src = first_pass(bytes, indexed, records, false);
  std::vector<std::pair<std::uint32_t, ToIfc4>> kept;
  for (const Candidate& c : src.candidates) {
    const auto loads = structural::varying_loads(c.slots);
    if (!loads) continue;
    const auto location = text::ref_id(c.slots[12]);
    if (!location || !src.convertible(*c.kind, c.slots[6], *loads, true, *location)) continue;
    // The 0 holds the place of the configuration id, which is given out after sorting.
    kept.emplace_back(c.id, ToIfc4{c.kind, *loads, 0});
  }
  // Sorting by record id makes the new ids independent of the order in which records were visited.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [id, to] : kept) {
    // When the ids run out, the remaining actions are left unconverted. With 500 free, actions #12
    // and #30 receive 500 and 501 and next_free_id ends at 502. The highest 32-bit id can still be
    // given out, after which the value becomes empty instead of wrapping to 0.
    if (!next_free_id) break;
    to.configuration = *next_free_id;
    next_free_id = *next_free_id == 0xFFFFFFFFu ? std::nullopt : std::optional<std::uint32_t>(*next_free_id + 1);
    v.to_ifc4.insert_or_assign(id, std::move(to));
  }
  return v;
}

// Selects the IFC4 actions that can become varying ones, and works out which load configurations
// are then no longer needed.
StructuralVarying StructuralVarying::scan_ifc4(std::string_view bytes, const StructuralAxes::IndexTest& indexed,
                                               const IndexedRecords& records) {
  StructuralVarying v;
  const VaryingSource src = first_pass(bytes, indexed, records, true);
  for (const Candidate& c : src.candidates) {
    if (c.slots.size() != 12) continue;
    const std::string_view predefined = text::trim(c.slots[11]);
    if (std::none_of(c.kind->predefined.begin(), c.kind->predefined.end(),
                     [&](std::string_view p) { return text::iequals(p, predefined); })) {
      continue;
    }
    const auto config = text::ref_id(c.slots[7]);
    if (!config) continue;
    const auto values = src.configurations.find(*config);
    if (values == src.configurations.end()) continue;
    bool elsewhere = false;
    // Slot 7 is the regular place for the configuration. If another slot also refers to a stored
    // configuration, the action is left as it is, because the IFC2X3 form would lose that
    // reference.
    for (std::size_t i = 0; i < c.slots.size() && !elsewhere; ++i) {
      if (i == 7) continue;
      for (const RefSpan& s : step_text::ref_spans(c.slots[i])) {
        if (s.valid && src.configurations.contains(s.id)) elsewhere = true;
      }
    }
    if (elsewhere) continue;
    const auto aspect = src.convertible(*c.kind, c.slots[6], values->second, false, 0);
    if (!aspect) continue;
    v.to_ifc2x3.insert_or_assign(c.id, ToIfc2x3{c.kind, values->second, *aspect});
    // Provisional: the configuration is marked for removal here, and the scan below takes it off
    // the list again if another record still refers to it.
    v.drops.insert(*config);
  }
  if (!v.drops.empty()) {
    // Only a record naming a configuration to drop (other than itself) can keep one; the test reads
    // the set as the scan began, which holds every id the visits below may still take out of it.
    const auto names_a_drop = [&](const core::ScannedRecord& rec) {
      // Converted actions do not count as users, because their new form refers to the loads
      // directly.
      if (v.to_ifc2x3.contains(rec.id)) return false;
      for (const RefSpan& s : step_text::ref_spans(bytes.substr(rec.start, rec.end - rec.start))) {
        if (s.valid && s.id != rec.id && v.drops.contains(s.id)) return true;
      }
      return false;
    };
    each_record(bytes, indexed, records, names_a_drop, [&](const core::ScannedRecord& rec, std::string_view t) {
      if (v.to_ifc2x3.contains(rec.id)) return;
      for (const RefSpan& s : step_text::ref_spans(t)) {
        // If #40 is marked and some unconverted record also names it, #40 is erased from the set
        // and stays in the output; otherwise that record would point at nothing.
        if (s.valid && s.id != rec.id) v.drops.erase(s.id);
      }
    });
  }
  return v;
}

// Produces the new text of one action from the decisions made by the scans. An id that was not
// selected, or a record whose keyword or slot count does not fit, gives an empty result.
std::optional<StructuralVarying::Rewrite> StructuralVarying::rewrite(std::uint32_t id, std::string_view keyword,
                                                                     const std::vector<std::string>& slots) {
  if (const auto it = to_ifc4.find(id); it != to_ifc4.end()) {
    const ToIfc4& to = it->second;
    if (keyword != to.kind->ifc2x3 || slots.size() != 14) return std::nullopt;
    // The new configuration record is queued under its reserved id. Keying by id means that
    // rewriting the same action twice still leaves one record.
    pending.insert_or_assign(to.configuration, fmt::format("#{}=IFCSTRUCTURALLOADCONFIGURATION($,({}),$);",
                                                           to.configuration, refs_text(to.loads)));
    Rewrite r;
    r.messages.emplace_back(
        "an IFC2X3 varying action is written as an IFC4 curve or surface action with PredefinedType NOTDEFINED and an "
        "IfcStructuralLoadConfiguration holding its loads without Locations; the IfcShapeAspect of its representation "
        "keeps the locations");
    if (text::trim(slots[10]) != "$") {
      r.messages.push_back(fmt::format("{}.CausedBy has no slot in IFC4; its value is omitted", keyword));
    }
    // The 14 slots become 12: 0 to 6 are kept, 7 becomes the configuration, then come 8, 9 and 11,
    // and a PredefinedType closes the list. Slot 10 is reported above if set, slot 12 stays
    // reachable through the representation, and the loads of slot 13 are now in the configuration.
    std::vector<std::string> v(slots.begin(), slots.begin() + 7);
    v.push_back(fmt::format("#{}", to.configuration));
    v.push_back(slots[8]);
    v.push_back(slots[9]);
    v.push_back(slots[11]);
    v.emplace_back(".NOTDEFINED.");
    r.body = fmt::format("{}({})", to.kind->ifc4, text::join(v));
    return r;
  }
  if (const auto it = to_ifc2x3.find(id); it != to_ifc2x3.end()) {
    const ToIfc2x3& to = it->second;
    if (keyword != to.kind->ifc4 || slots.size() != 12) return std::nullopt;
    Rewrite r;
    r.messages.emplace_back(
        "an IFC4 curve or surface action with an IfcStructuralLoadConfiguration is written as an IFC2X3 varying action, "
        "its locations taken from the one IfcShapeAspect of its representation; the configuration Name, Locations and "
        "the action PredefinedType have no slot in IFC2X3");
    if (text::trim(slots[9]) == "$") {
      r.messages.push_back(fmt::format(
          "{}.DestabilizingLoad is unknown; IFC2X3 requires a boolean, so the writer substitutes .F.", keyword));
    }
    // The 12 slots become 14. Slot 7 takes the first load, slot 10 is a new unset CausedBy, the
    // old slot 10 moves to 11, and the aspect and the remaining loads fill 12 and 13. The old slot
    // 11, PredefinedType, has no place.
    std::vector<std::string> v(slots.begin(), slots.begin() + 7);
    v.push_back(fmt::format("#{}", to.loads.front()));
    v.push_back(slots[8]);
    v.push_back(slots[9]);
    v.emplace_back("$");
    v.push_back(slots[10]);
    v.push_back(fmt::format("#{}", to.aspect));
    // Loads 10, 11, 12 give "#10" in slot 7 and "(#11,#12)" here, which is the layout
    // varying_loads reads. The minimum of two loads keeps this list from being empty.
    v.push_back(fmt::format("({})", refs_text(std::span(to.loads).subspan(1))));
    r.body = fmt::format("{}({})", to.kind->ifc2x3, text::join(v));
    return r;
  }
  return std::nullopt;
}

// ---- diagnostics

std::vector<std::string> StructuralDiagnostics::warnings() const {
  // Equal messages are reported once with their number, so a large model gives one line for each
  // kind of loss.
  std::vector<std::string> out;
  for (const auto& [message, count] : counts) {
    out.push_back(fmt::format("{} structural conversion record(s): {} (#9668).", count, message));
  }
  return out;
}

// Tries the link first, then the varying actions, and notes what is lost as it goes. An empty
// result tells the caller that neither rewrite applies to the record.
std::optional<std::string> StructuralDiagnostics::rewrite(std::uint32_t id, std::string_view keyword,
                                                          const std::vector<std::string>& slots) {
  if (const auto l = links.link(keyword, slots)) {
    record(
        "IfcRelAssignsToProduct linking one structural member to its element is written as "
        "IfcRelConnectsStructuralElement, the IFC2X3 physical-to-analytical link");
    return fmt::format("IFCRELCONNECTSSTRUCTURALELEMENT({})", *l);
  }
  if (auto r = varying.rewrite(id, keyword, slots)) {
    for (auto& m : r->messages) record(std::move(m));
    return std::move(r->body);
  }
  return std::nullopt;
}

namespace structural {

// Compares the attribute lists of both schemas and notes what a record loses. It changes no slots,
// so it expects the source keyword and the source values, not converted ones.
void name_check(StructuralDiagnostics& d, std::string_view keyword, const std::vector<std::string>& slots,
                std::string_view source, std::string_view target, bool axis_found) {
  if (!((source == "IFC2X3" && target == "IFC4") || (source == "IFC4" && target == "IFC2X3"))) return;
  const bool eligible = text::istarts_with(keyword, "IFCSTRUCTURAL") ||
                        text::istarts_with(keyword, "IFCRELCONNECTSSTRUCTURAL") ||
                        keyword == "IFCRELASSOCIATESPROFILEPROPERTIES";
  // The prefix tests above ignore case, but the tables and comparisons below use upper case, so
  // other spellings are turned away here.
  if (!eligible || !keyword.starts_with("IFC")) return;
  const auto s = core::attribute_names_for_schema(source, keyword);
  if (!s) return;
  const auto renamed = rename_type(keyword, source, target);
  const auto t = core::attribute_names_for_schema(target, renamed ? *renamed : keyword);
  if (!t) {
    d.record(fmt::format("{} has no representation in {}; {}", keyword, target,
                         target == "IFC4" ? "record remains unconverted; output does not conform to IFC4"
                                          : "the original entity semantics cannot be retained"));
    return;
  }
  const bool action = keyword == "IFCSTRUCTURALSURFACEACTION" || keyword == "IFCSTRUCTURALLINEARACTION" ||
                      keyword == "IFCSTRUCTURALPLANARACTION" || keyword == "IFCSTRUCTURALCURVEACTION";
  // Stops at the shorter of the two lengths, since a record may have fewer slots than its type has
  // attributes.
  for (std::size_t i = 0; i < s->size() && i < slots.size(); ++i) {
    const std::string_view n = (*s)[i];
    const std::string_view v = text::trim(slots[i]);
    // A constant action loses nothing without this value, because the IFC2X3 action type already
    // implies it. It is the value attributes() adds on the way to IFC4.
    if (n == "PredefinedType" && v == ".CONST." && action) continue;
    if (n == "DestabilizingLoad" && v == "$" && target == "IFC2X3") {
      d.record(fmt::format("{}.DestabilizingLoad is unknown; IFC2X3 requires a boolean, so the writer substitutes .F.",
                           keyword));
    }
    if (std::find(t->begin(), t->end(), n) != t->end()) continue;
    // Unset, derived and empty slots carry no information, so leaving them out deserves no note.
    if (v != "$" && v != "*" && !v.empty()) {
      d.record(fmt::format("{}.{} has no slot in {}; its value is omitted{}", keyword, n, target,
                           n == "ConditionCoordinateSystem"
                               ? "; restraint directions in that coordinate system are not preserved"
                               : ""));
    }
  }
  // Concerns types for which IFC4 adds an Axis that the source type lacks. The note is left out
  // when the caller reports that an axis was found.
  if (target == "IFC4" && !axis_found && std::find(t->begin(), t->end(), "Axis") != t->end() &&
      std::find(s->begin(), s->end(), "Axis") == s->end()) {
    d.record(fmt::format(
        "{}.Axis is required by IFC4 but unknown; output does not conform until the model's section orientation is "
        "resolved",
        keyword));
  }
}

}  // namespace structural

}  // namespace korvo::exports::schema
