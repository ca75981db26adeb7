// The source's property and quantity sets of the entities an edit log touches, read straight from
// the indexed text on the first question about an entity.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "korvo/core/ifc_type.hpp"
#include "korvo/core/limits.hpp"
#include "korvo/core/project_units.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/exports/step_log.hpp"
#include "step_log/id_texts.hpp"

namespace korvo::exports::step_log {
namespace {

// Written as a negated comparison so that NaN also gives 0. The upper bound is clamped before the
// cast, because converting a double outside the 32-bit range is undefined; a fraction is cut off,
// so 12.7 gives 12.
std::uint32_t id_of(double x) {
  if (!(x > 0)) return 0;
  if (x >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(x);
}

// Accepts a single reference or a list of them, since a relationship may hold either. Items that
// are not numbers, or are below 1, are dropped, so 0 never appears as an id.
std::vector<std::uint32_t> refs(const JsVal& v) {
  std::vector<std::uint32_t> out;
  if (v.kind == JsVal::Kind::Number) {
    if (v.number >= 1) out.push_back(id_of(v.number));
  } else if (v.kind == JsVal::Kind::List) {
    for (const JsVal& item : v.items) {
      if (item.kind == JsVal::Kind::Number && item.number >= 1) out.push_back(id_of(item.number));
    }
  }
  return out;
}

// Keeps the order of first appearance, which becomes the order of the sets in the results. The
// search is linear, which suits short lists.
void append_once(std::vector<std::uint32_t>& list, std::uint32_t id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

bool is_blank_text(std::string_view t) { return core::unicode::trim(t).empty(); }

}  // namespace

// The state that complex_value_at carries from one call to the next; it is created on the first
// question about a complex property.
struct BaseSets::Complex {
  // The two counters differ in scope: remaining runs down over the whole walk, while visited
  // restarts for each complex property that is rendered from a set.
  core::limits::complex_property::ComplexPropertyBudget budget;
  core::IdHashMap<std::pair<Json, std::size_t>> memo;  // complex record -> (value, cost)
  core::IdHashMap<core::IdHashMap<Json>> values;  // set -> position -> value
  std::size_t next = 0;  // the first property set in file order not rendered yet
};

namespace {

namespace cp = core::limits::complex_property;

// The member texts serve just to work out the cost that the memo stores; a nested level's list is
// dropped and its value counts as one text of the level above.
struct Rendered {
  Json value;
  std::vector<std::string> member_texts;
};

// Renders a complex property as one value from its members, calling itself for nested ones. Fewer
// than three arguments give null; a missing or empty member list gives the usage text, or null if
// that is empty too. The budget is passed by reference, so nested levels draw on the same
// counters.
Rendered render_complex(const BaseSets& base, const Source& source, const std::vector<JsVal>& args, std::size_t depth,
                        cp::ComplexPropertyBudget& budget) {
  Rendered out;
  if (args.size() < 3) return out;
  const std::string usage = args[2].kind == JsVal::Kind::String ? args[2].text : std::string();
  const auto usage_or_null = [&]() { return usage.empty() ? Json(nullptr) : Json(usage); };
  if (args.size() == 3 || args[3].kind != JsVal::Kind::List || args[3].items.empty()) {
    out.value = usage_or_null();
    return out;
  }
  // The outermost property has depth 0, so levels 0 to kMaxDepth - 1 are expanded and the next one
  // becomes a marker, placed after its usage text if it has one. This also ends the recursion when
  // a property contains itself.
  if (depth >= cp::kMaxDepth) {
    const std::string marker = cp::complex_property_depth_marker();
    out.value = usage.empty() ? marker : usage + " " + marker;
    return out;
  }
  std::vector<std::string> parts;
  bool truncated = false;
  for (const JsVal& item : args[3].items) {
    if (item.kind != JsVal::Kind::Number) continue;
    // Checked before each member is read: 1024 may be visited in one rendering, nested members
    // included, and the next sets truncated. Members whose record cannot be read have been counted
    // by then too.
    if (budget.visited > 1023 || budget.remaining == 0) {
      truncated = true;
      break;
    }
    ++budget.visited;
    const auto line = source.line(id_of(item.number));
    const auto member = line ? extract_entity(*line) : std::nullopt;
    if (!member) continue;
    const std::string name =
        !member->args.empty() && member->args[0].kind == JsVal::Kind::String ? member->args[0].text : std::string();
    Json value = member->type_name == "IFCCOMPLEXPROPERTY"
                     ? render_complex(base, source, member->args, depth + 1, budget).value
                     : base.property_value(member->type_name, member->args).value;
    const std::string text = value.is_null() ? std::string() : json_to_js_string(value);
    // A member for which no part is returned enters neither list, so it adds nothing to the stored
    // cost.
    if (auto part = cp::member_part(budget, name, text)) {
      parts.push_back(std::move(*part));
      out.member_texts.push_back(text);
    }
  }
  if (auto level = cp::level_value(budget, parts, truncated)) {
    out.value = std::move(*level);
  } else {
    out.value = usage_or_null();
  }
  // The marker is recorded as one more member text, so a cut-off value also costs more when it is
  // reused.
  if (truncated) out.member_texts.emplace_back(cp::kBudgetMarker);
  return out;
}

}  // namespace

// The sets are rendered in file order, sharing one budget and one memo: a set's values depend on
// the sets before it and on none after it. So the walk stops at the set asked about and goes on
// from there when a later one is asked: an edit of an early set does not render every complex
// property of the file (a generated model has one in each of its hundreds of thousands of sets).
Json BaseSets::complex_value_at(std::uint32_t set, std::size_t position) {
  if (!complex_) {
    complex_ = std::make_shared<Complex>();
    const std::size_t length = source_.text().size();
    // The allowance is sixteen times the text length but at least 1048576: a text of 10000 bytes
    // gets 1048576, one of 100000 gets 1600000. The division guards the multiplication against
    // wrapping around.
    complex_->budget.remaining = std::max<std::size_t>(1048576, length > SIZE_MAX / 16 ? SIZE_MAX : length * 16);
  }
  const auto& sets = source_.by_type("IFCPROPERTYSET");
  // Only the sets of that list ever get values; a set beyond the walk is rendered up to and with it.
  if (complex_->next < sets.size() && !complex_->values.contains(set)) {
    const auto at = std::find(sets.begin() + static_cast<std::ptrdiff_t>(complex_->next), sets.end(), set);
    // The stop lies one past the set asked about, so that set is rendered as well. A set that is
    // not found leaves stop at next, and the loop does not run.
    const std::size_t stop = at == sets.end() ? complex_->next : static_cast<std::size_t>(at - sets.begin()) + 1;
    for (; complex_->next < stop; ++complex_->next) {
      const std::uint32_t p = sets[complex_->next];
      const auto line = source_.line(p);
      const auto record = line ? extract_entity(*line) : std::nullopt;
      // A set skipped here still counts as walked, because the loop header advances next; it is
      // not read again.
      if (!record || record->args.size() <= 4 || record->args[4].kind != JsVal::Kind::List) continue;
      const auto& items = record->args[4].items;
      for (std::size_t k = 0; k < items.size(); ++k) {
        if (items[k].kind != JsVal::Kind::Number) continue;
        const std::uint32_t c = id_of(items[k].number);
        if (!source_.has_type(c, "IFCCOMPLEXPROPERTY")) continue;
        const auto c_line = source_.line(c);
        const auto complex = c_line ? extract_entity(*c_line) : std::nullopt;
        if (!complex || complex->args.empty() || complex->args[0].kind != JsVal::Kind::String) continue;
        Json value;
        // A property shared by several sets is rendered once, but its stored cost is charged again
        // on each reuse, since its text is given out again. Once nothing remains, the reuse yields
        // the marker in place of the value.
        if (const auto hit = complex_->memo.find(c); hit != complex_->memo.end()) {
          if (complex_->budget.remaining > 0) {
            complex_->budget.charge(hit->second.second);
            value = hit->second.first;
          } else {
            value = std::string(cp::kBudgetMarker);
          }
        } else {
          // Just the member count starts afresh here. Resetting remaining as well would lift the
          // limit on the total over the file.
          complex_->budget.visited = 0;
          Rendered r = render_complex(*this, source_, complex->args, 0, complex_->budget);
          std::size_t cost = r.value.is_string() ? r.value.get_ref<const std::string&>().size() : 0;
          // The cost is the length of the value plus, for each member text, its length and 16. A
          // value of 40 characters with member texts of 5 and 7 costs 40 + 21 + 23 = 84.
          for (const std::string& t : r.member_texts) cost += t.size() + 16;
          complex_->memo.emplace(c, std::pair{r.value, cost});
          value = std::move(r.value);
        }
        // The key is the index in the set's raw member list, skipped items included.
        // psets_from_ids counts in the same way when it asks.
        complex_->values[p].emplace(static_cast<std::uint32_t>(k), std::move(value));
      }
    }
  }
  if (const auto it = complex_->values.find(set); it != complex_->values.end()) {
    if (const auto at = it->second.find(static_cast<std::uint32_t>(position)); at != it->second.end()) return at->second;
  }
  // Reached for a set outside the list of property sets and for a position the walk passed over.
  return std::string(cp::kBudgetMarker);
}

// Collects just the ids of the sets assigned to each touched entity; the sets themselves are read
// later by psets and qsets. With nothing touched, no relationship is looked at.
BaseSets::BaseSets(const Source& source, const core::IdHashSet& touched) : source_(source) {
  if (touched.empty()) return;
  const IdTexts touched_texts(touched);
  for (const std::uint32_t r : source.by_type("IFCRELDEFINESBYPROPERTIES")) {
    const auto line = source.line(r);
    // The tests go from cheap to exact: a filter on the text, then a scan of the references, then
    // the parsed record. Most of the work is avoided for relationships that name no touched
    // entity.
    if (!line || !touched_texts.may_name(*line)) continue;
    // Only relationships that name a touched entity are read.
    bool names_touched = false;
    for (const RefSpan& s : step_text::ref_spans(*line)) {
      if (s.valid && touched.contains(s.id)) {
        names_touched = true;
        break;
      }
    }
    if (!names_touched) continue;
    const auto record = extract_entity(*line);
    if (!record || record->args.size() < 6) continue;
    const auto objects = refs(record->args[4]);
    // The scan above accepts a touched id anywhere in the line. This check makes sure that it
    // stands among the related objects and not in some other argument.
    if (std::none_of(objects.begin(), objects.end(), [&](std::uint32_t o) { return touched.contains(o); })) continue;
    for (const std::uint32_t definition : refs(record->args[5])) {
      // Only the few relationships of touched entities get here: their definitions' keywords are read.
      const auto keyword = source.type_of(definition);
      auto* target = keyword == "IFCPROPERTYSET"       ? &pset_ids_
                     : keyword == "IFCELEMENTQUANTITY" ? &qset_ids_
                                                       : nullptr;
      if (target == nullptr) continue;
      for (const std::uint32_t o : objects) {
        // Two relationships that assign the same set to an entity leave one entry, at the place of
        // the first.
        if (touched.contains(o)) append_once((*target)[o], definition);
      }
    }
  }
}

// A reference value is shown by the text of the entity it points to: its Name or, if that is
// missing or blank, its Identification. The argument position is looked up by the target's type,
// because it differs between types. If neither gives text, or the target cannot be read, the
// general parser handles the arguments.
PropertyValue BaseSets::property_value(std::string_view type_name, const std::vector<JsVal>& args) const {
  if (type_name == "IFCPROPERTYREFERENCEVALUE" && args.size() > 3 && args[3].kind == JsVal::Kind::Number) {
    if (const auto line = source_.line(id_of(args[3].number))) {
      if (const auto target = extract_entity(*line)) {
        const auto names = core::IfcType::from_str(core::unicode::to_ascii_upper(target->type_name)).attribute_names();
        for (const std::string_view wanted : {std::string_view("Name"), std::string_view("Identification")}) {
          const auto it = std::find(names.begin(), names.end(), wanted);
          if (it == names.end()) continue;
          const auto pos = static_cast<std::size_t>(it - names.begin());
          if (pos < target->args.size() && target->args[pos].kind == JsVal::Kind::String &&
              !is_blank_text(target->args[pos].text)) {
            return PropertyValue{0, target->args[pos].text, std::nullopt};
          }
        }
      }
    }
  }
  return parse_property_value(type_name, args);
}

// Reads the sets in the order of the ids. Ids that are not readable property sets are passed over,
// and so are members without a non-empty string name. It may advance the shared walk of
// complex_value_at, so it is not const.
std::vector<PSet> BaseSets::psets_from_ids(const std::vector<std::uint32_t>& ids) {
  std::vector<PSet> out;
  for (const std::uint32_t id : ids) {
    const auto line = source_.line(id);
    if (!line) continue;
    const auto record = extract_entity(*line);
    if (!record || record->type_name != "IFCPROPERTYSET" || record->args.size() < 3) continue;
    PSet set;
    if (record->args[0].kind == JsVal::Kind::String) set.global_id = record->args[0].text;
    if (record->args[2].kind == JsVal::Kind::String) set.name = record->args[2].text;
    if (record->args.size() > 4 && record->args[4].kind == JsVal::Kind::List) {
      for (std::size_t position = 0; position < record->args[4].items.size(); ++position) {
        const JsVal& item = record->args[4].items[position];
        if (item.kind != JsVal::Kind::Number) continue;
        const auto member_line = source_.line(id_of(item.number));
        if (!member_line) continue;
        const auto member = extract_entity(*member_line);
        if (!member || member->args.empty() || member->args[0].kind != JsVal::Kind::String ||
            member->args[0].text.empty()) {
          continue;
        }
        Prop prop;
        prop.name = member->args[0].text;
        if (member->type_name == "IFCCOMPLEXPROPERTY") {
          // Taken from the walk and not rendered here, so that the value and the budget spent do
          // not depend on which entity is asked about first. Kind and value type keep their
          // defaults.
          prop.value = complex_value_at(id, position);
        } else {
          PropertyValue value = property_value(member->type_name, member->args);
          prop.value = std::move(value.value);
          prop.kind = value.kind;
          prop.value_type = std::move(value.value_type);
        }
        // Zero means that the type has no unit argument, which is unambiguous because argument 0
        // holds the name.
        std::size_t unit_at = 0;
        if (member->type_name == "IFCPROPERTYLISTVALUE" || member->type_name == "IFCPROPERTYSINGLEVALUE") unit_at = 3;
        if (member->type_name == "IFCPROPERTYBOUNDEDVALUE") unit_at = 4;
        if (unit_at != 0 && member->args.size() > unit_at && member->args[unit_at].kind == JsVal::Kind::Number) {
          const std::uint32_t unit_id = id_of(member->args[unit_at].number);
          const auto unit_line = source_.line(unit_id);
          const auto unit = unit_line ? extract_entity(*unit_line) : std::nullopt;
          if (unit && unit->type_name == "IFCCONVERSIONBASEDUNIT") {
            const std::string name =
                unit->args.size() > 2 && unit->args[2].kind == JsVal::Kind::String ? unit->args[2].text : "";
            std::string symbol = core::conversion_unit_symbol(name);
            // A conversion-based unit without a known symbol leaves the property without a unit.
            if (!symbol.empty()) prop.unit = std::move(symbol);
          } else {
            // Other units, and unit records that cannot be read, are given by reference, for
            // example "#57".
            prop.unit = "#" + std::to_string(unit_id);
          }
        }
        set.props.push_back(std::move(prop));
      }
    }
    // A set in which no member could be used is left out altogether.
    if (!set.props.empty()) out.push_back(std::move(set));
  }
  return out;
}

// A type object has sets of its own in its record besides those assigned by relationships; other
// entities have just the assigned ones. Assignments are known for touched ids alone, so another id
// can yield no more than a type's own sets.
std::vector<PSet> BaseSets::psets(std::uint32_t id) {
  if (const auto it = pset_cache_.find(id); it != pset_cache_.end()) return it->second;
  std::vector<PSet> result;
  const auto type = source_.type_of(id);
  const auto assigned_it = pset_ids_.find(id);
  const std::vector<std::uint32_t> assigned = assigned_it == pset_ids_.end() ? std::vector<std::uint32_t>{}
                                                                             : assigned_it->second;
  if (type && type->size() > 3 && type->ends_with("TYPE")) {
    const auto line = source_.line(id);
    const auto record = line ? extract_entity(*line) : std::nullopt;
    if (record) {
      std::vector<std::uint32_t> own;
      if (record->args.size() > 5 && record->args[5].kind == JsVal::Kind::List) {
        for (const JsVal& item : record->args[5].items) {
          if (item.kind == JsVal::Kind::Number) append_once(own, id_of(item.number));
        }
      }
      result = psets_from_ids(own);
      std::vector<std::pair<std::string, std::string>> pairs;
      for (const PSet& s : result) pairs.emplace_back(s.name, s.global_id);
      std::vector<std::uint32_t> rest;
      for (const std::uint32_t a : assigned) {
        // An id already in the type's own list is dropped before reading, so its set is not
        // rendered twice.
        if (std::find(own.begin(), own.end(), a) == own.end()) rest.push_back(a);
      }
      for (PSet& s : psets_from_ids(rest)) {
        const std::pair<std::string, std::string> key{s.name, s.global_id};
        // Sets under different ids but with equal name and global id count as one, and the first
        // is kept. If both are empty there is nothing to compare by, so such sets are all kept.
        if (!s.name.empty() || !s.global_id.empty()) {
          if (std::find(pairs.begin(), pairs.end(), key) != pairs.end()) continue;
          pairs.push_back(key);
        }
        result.push_back(std::move(s));
      }
    }
  } else {
    result = psets_from_ids(assigned);
  }
  // Empty results are stored too, so a repeated question reads nothing. Callers receive a copy and
  // cannot alter the cached sets.
  pset_cache_.emplace(id, result);
  return result;
}

// Uses relationships alone, with no separate path for type objects. A set whose record cannot be
// read, or which ends up without quantities, is left out.
std::vector<QSet> BaseSets::qsets(std::uint32_t id) {
  if (const auto it = qset_cache_.find(id); it != qset_cache_.end()) return it->second;
  std::vector<QSet> result;
  if (const auto it = qset_ids_.find(id); it != qset_ids_.end()) {
    for (const std::uint32_t q : it->second) {
      const auto line = source_.line(q);
      const auto record = line ? extract_entity(*line) : std::nullopt;
      if (!record || record->args.size() < 3) continue;
      QSet set;
      if (record->args[2].kind == JsVal::Kind::String) set.name = record->args[2].text;
      if (record->args.size() <= 5 || record->args[5].kind != JsVal::Kind::List) continue;
      for (const JsVal& item : record->args[5].items) {
        if (item.kind != JsVal::Kind::Number) continue;
        const auto member_line = source_.line(id_of(item.number));
        const auto member = member_line ? extract_entity(*member_line) : std::nullopt;
        if (!member || member->type_name == "IFCPHYSICALCOMPLEXQUANTITY") continue;
        if (member->args.empty() || member->args[0].kind != JsVal::Kind::String || member->args[0].text.empty()) continue;
        Quantity quantity;
        quantity.name = member->args[0].text;
        if (member->args.size() > 3) {
          const JsVal& v = member->args[3];
          // A number that cannot be represented drops the whole quantity, whereas a value that is
          // not a number, such as "$", is kept as 0.
          if (is_unrepresentable_numeric(v)) continue;
          quantity.value = v.kind == JsVal::Kind::Number ? v.number : 0;
        }
        static constexpr std::string_view kKinds[] = {"IFCQUANTITYLENGTH", "IFCQUANTITYAREA", "IFCQUANTITYVOLUME",
                                                      "IFCQUANTITYCOUNT",  "IFCQUANTITYWEIGHT", "IFCQUANTITYTIME",
                                                      "IFCQUANTITYNUMBER"};
        // The kind is the index in kKinds, so IFCQUANTITYAREA gives 1. A type not in the list
        // keeps 3, the same as IFCQUANTITYCOUNT. Reordering the list changes the meaning of kind.
        quantity.kind = 3;
        for (std::uint8_t k = 0; k < std::size(kKinds); ++k) {
          if (member->type_name == kKinds[k]) quantity.kind = k;
        }
        set.quantities.push_back(std::move(quantity));
      }
      if (!set.quantities.empty()) result.push_back(std::move(set));
    }
  }
  qset_cache_.emplace(id, result);
  return result;
}

}  // namespace korvo::exports::step_log
