// Generated property and quantity sets: one new set record per edited set, new property and
// quantity records for its members (unchanged source properties reused), and its relationship, or
// the rewritten HasPropertySets of a type object. GlobalIds derive from the owner and the new id.
#include <algorithm>
#include <charconv>

#include "korvo/core/guid.hpp"
#include "korvo/core/schema_version.hpp"
#include "step_log/pass.hpp"

namespace korvo::exports::step_log {
namespace {

// Works in three steps whose order matters. New property set records are written first, then the
// type objects' HasPropertySets lists, which need the ids of those sets, and last the quantity
// sets. Ids come from pass.allocate, members before their set and the set before its relationship,
// and each element's lines are gathered locally and handed to the pass once it is done. For type
// objects the log itself created, the list goes into pass.type_set_values for write_created to
// pick up. An error returns at once, with earlier elements' lines already in the pass.
std::string quote_name(std::string_view text) { return "'" + step_text::escape(text) + "'"; }

// Record text put together by appending: a log may have the export generate hundreds of thousands
// of records, where formatting each through a format string costs as much as the rest of its work.
void append_id(std::string& out, std::uint32_t id) {
  // An id has at most ten digits, so the buffer always suffices. to_chars writes no terminator,
  // which is why the length is passed on.
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}
void append_ref(std::string& out, std::uint32_t id) {
  out.push_back('#');
  append_id(out, id);
}
// "#id=KEYWORD(" to start a record line.
std::string line_start(std::uint32_t id, std::string_view keyword, std::size_t room) {
  std::string out;
  out.reserve(keyword.size() + 16 + room);
  append_ref(out, id);
  out.push_back('=');
  out.append(keyword);
  out.push_back('(');
  return out;
}
// The relationship of a generated set: "#k=IFCRELDEFINESBYPROPERTIES('gid',owner,$,$,(#e),#m);".
std::string relationship_line(std::uint32_t k, std::string_view global_id, std::string_view owner, std::uint32_t e,
                              std::uint32_t m) {
  // The fixed text after the opening parenthesis takes 13 characters and two references up to 22.
  // Those 35 fit in the 32 asked for here plus the 3 that line_start has to spare.
  std::string out = line_start(k, "IFCRELDEFINESBYPROPERTIES", global_id.size() + owner.size() + 32);
  out.push_back('\'');
  out.append(global_id);
  out += "',";
  out.append(owner);
  out += ",$,$,(";
  append_ref(out, e);
  out += "),";
  append_ref(out, m);
  out += ");";
  return out;
}
// A generated set record: "#m=KEYWORD('gid',owner,'name',$,[more,](members));".
std::string set_line(std::uint32_t m, std::string_view keyword, std::string_view global_id, std::string_view owner,
                     std::string_view quoted_name, std::string_view more, std::string_view members) {
  // The owner and the quoted name go in as they are, so the caller has to pass a finished token
  // and a name already escaped.
  std::string out =
      line_start(m, keyword, global_id.size() + owner.size() + quoted_name.size() + members.size() + 16);
  out.push_back('\'');
  out.append(global_id);
  out += "',";
  out.append(owner);
  out.push_back(',');
  out.append(quoted_name);
  out += ",$,";
  // Holds the slots between the description and the members: none for a property set, "$," for
  // IFCELEMENTQUANTITY, which has its method of measurement there.
  out.append(more);
  out.push_back('(');
  out.append(members);
  out += "));";
  return out;
}

std::string unit_token(const Pass& pass, const std::optional<std::string>& unit) {
  // No unit, an empty one, or one without a matching length unit in the source is written as $.
  if (!unit || unit->empty()) return "$";
  const std::string canonical = units::normalize_map_unit_name(*unit);
  const auto found = units::find_length_unit_reference(canonical, pass.source(),
                                                       [&](std::uint32_t id) { return pass.is_omitted(id); });
  return found ? "#" + std::to_string(*found) : "$";
}

std::string_view quantity_keyword(std::uint8_t kind, std::string_view label) {
  static constexpr std::string_view kKeywords[] = {"IFCQUANTITYLENGTH", "IFCQUANTITYAREA", "IFCQUANTITYVOLUME",
                                                   "IFCQUANTITYCOUNT",  "IFCQUANTITYWEIGHT", "IFCQUANTITYTIME",
                                                   "IFCQUANTITYNUMBER"};
  // The kind indexes the table, so values of 7 and above are caught before the read and written as
  // counts.
  if (kind >= std::size(kKeywords)) return "IFCQUANTITYCOUNT";
  // Only IFC4X3 has number quantities; elsewhere they are counts.
  if (kind == 6 && label != "IFC4X3" && label != "IFC5") return "IFCQUANTITYCOUNT";
  return kKeywords[kind];
}

bool has_formula(std::string_view keyword, std::string_view label) {
  auto names = core::attribute_names_for_schema(label == "IFC5" ? "IFC4X3" : label, keyword);
  // When the label gives no attribute list for the keyword, the IFC4X3 list decides.
  if (!names || names->empty()) names = core::SchemaVersion(core::SchemaVersion::Ifc4x3).attribute_names(keyword);
  return names && std::find(names->begin(), names->end(), std::string_view("Formula")) != names->end();
}

}  // namespace

// Returns the owner's first argument, its GlobalId, if the source has a readable record whose
// first argument is a string. Otherwise the seed is the id itself, such as "#42".
std::string global_id_seed(const Source& source, std::uint32_t owner) {
  if (const auto line = source.line(owner)) {
    if (const auto record = extract_entity(*line); record && !record->args.empty() &&
                                                   record->args[0].kind == JsVal::Kind::String) {
      return record->args[0].text;
    }
  }
  return "#" + std::to_string(owner);
}

// The same seed and id give the same GlobalId on each export. A set and its relationship share the
// seed but have different ids, so their texts differ. Changing the prefix would change the
// GlobalIds of generated records.
std::string generated_global_id(std::string_view seed, std::uint32_t id) {
  std::string text;
  // The prefix is 15 characters, the slash 1 and the id at most 10, so 28 is enough.
  text.reserve(seed.size() + 28);
  text += "korvo/step-log/";
  text.append(seed);
  text.push_back('/');
  append_id(text, id);
  return core::guid::deterministic(text);
}

// Reads the owner's record on each call; generate keeps the seeds in a map instead.
std::string generated_global_id(const Source& source, std::uint32_t owner, std::uint32_t id) {
  return generated_global_id(global_id_seed(source, owner), id);
}

std::expected<void, Unwritable> generate(Pass& pass, Collected collected) {
  const Source& source = pass.source();
  // An element's GlobalId is read once for all the records generated for it.
  core::IdHashMap<std::string> seeds;
  const auto global_id = [&](std::uint32_t owner, std::uint32_t id) {
    auto it = seeds.find(owner);
    if (it == seeds.end()) it = seeds.emplace(owner, global_id_seed(source, owner)).first;
    return generated_global_id(it->second, id);
  };
  // New set ids per element, filled by the first loop and read when the HasPropertySets lists are
  // built.
  core::IdHashMap<std::vector<std::pair<std::string, std::uint32_t>>> type_owned_new;
  // A log may edit the sets of tens of thousands of type objects, each with many sets: every lookup
  // below goes through a hash, never a search of a list per element or per set.
  core::IdHashMap<core::TextHashSet> type_names_of;
  for (const auto& [t, names] : pass.type_set_names) type_names_of.try_emplace(t, names.begin(), names.end());

  // Property sets.
  for (auto& entry : collected.psets) {
    const std::uint32_t e = entry.element;
    if (!pass.will_be_emitted(e)) continue;
    const auto type_names_it = type_names_of.find(e);
    // Null unless the element is a type object with set names to rewrite; it decides below between
    // a list entry and a relationship.
    const core::TextHashSet* type_names = type_names_it == type_names_of.end() ? nullptr : &type_names_it->second;
    const std::string owner = pass.owner_history_token(e);
    std::vector<std::pair<std::uint32_t, std::string>> lines;
    // The type object's new set per name, in the order first generated (its HasPropertySets order).
    std::vector<std::pair<std::string, std::uint32_t>> owned;
    core::TextHashMap<std::size_t> owned_at;
    for (const PSet& set : entry.sets) {
      // An empty set gets no record. For a type object its name still counts as touched, so the
      // old set of that name leaves the list.
      if (set.props.empty()) continue;
      const auto reuse = entry.reuse.find(set.name);
      std::string members;
      for (const Prop& p : set.props) {
        if (!members.empty()) members.push_back(',');
        if (reuse != entry.reuse.end()) {
          // A source property is reused only if its own record will be in the file; otherwise a
          // new one is written, so the set does not point at a record left out.
          if (const auto r = reuse->second.find(p.name);
              r != reuse->second.end() && pass.will_be_emitted(r->second) && !pass.withheld.contains(r->second)) {
            append_ref(members, r->second);
            continue;
          }
        }
        // If allocate hands out ids from 101 on, a set with two new properties uses 101 and 102
        // for them, 103 for the set and 104 for the relationship.
        auto n = pass.allocate();
        if (!n) return std::unexpected(n.error());
        const std::string nominal = nominal::serialize_nominal_value(p.value, p.kind, p.value_type, pass.label());
        std::string_view keyword = "IFCPROPERTYSINGLEVALUE";
        std::string value = nominal;
        // An empty list is written as $ in a list property, a value in parentheses as a list
        // property, and other values as a single value.
        if (nominal == "()") {
          keyword = "IFCPROPERTYLISTVALUE";
          value = "$";
        } else if (nominal.starts_with("(")) {
          keyword = "IFCPROPERTYLISTVALUE";
        }
        const std::string name = quote_name(p.name);
        const std::string unit = unit_token(pass, p.unit);
        std::string line = line_start(*n, keyword, name.size() + value.size() + unit.size() + 8);
        line += name;
        line += ",$,";
        line += value;
        line.push_back(',');
        line += unit;
        line += ");";
        lines.emplace_back(*n, std::move(line));
        append_ref(members, *n);
      }
      auto m = pass.allocate();
      if (!m) return std::unexpected(m.error());
      lines.emplace_back(*m, set_line(*m, "IFCPROPERTYSET", global_id(e, *m), owner, quote_name(set.name), "",
                                      members));
      // A type object holds its sets through HasPropertySets, so no relationship record is written
      // for them.
      if (type_names != nullptr && type_names->contains(set.name)) {
        const auto [at, added] = owned_at.try_emplace(set.name, owned.size());
        if (added) {
          owned.emplace_back(set.name, *m);
        } else {
          // A later set of the same name replaces the id and keeps the place: A 103, B 105, A 108
          // ends as A 108, B 105.
          owned[at->second].second = *m;
        }
        continue;
      }
      auto k = pass.allocate();
      if (!k) return std::unexpected(k.error());
      lines.emplace_back(*k, relationship_line(*k, global_id(e, *k), owner, e, *m));
    }
    // Nothing goes into the ledger for an element whose sets were all empty.
    if (!lines.empty()) pass.ledger.record_withheld(e, Kind::PropertySets);
    pass.additions += lines.size();
    for (auto& line : lines) pass.generated_lines.push_back(std::move(line));
    type_owned_new[e] = std::move(owned);
  }

  // HasPropertySets of type objects.
  core::IdHashMap<std::size_t> type_value_at;
  for (std::size_t i = 0; i < pass.type_set_values.size(); ++i) {
    type_value_at.try_emplace(pass.type_set_values[i].first, i);
  }
  // A copy, so the loop does not depend on the pass keeping this list unchanged while lines are
  // mutated.
  const auto type_set_names = pass.type_set_names;
  for (const auto& [t, names] : type_set_names) {
    if (!pass.will_be_emitted(t)) continue;
    const core::TextHashSet& touched = type_names_of.at(t);
    // Adds an empty entry for a type object that got no new sets, so fresh is valid and just has
    // nothing in it.
    const auto& fresh = type_owned_new[t];
    core::TextHashMap<std::uint32_t> fresh_by_name;
    for (const auto& [name, id] : fresh) fresh_by_name.try_emplace(name, id);
    const auto current_it = pass.type_set_ids.find(t);
    const std::vector<std::uint32_t> current =
        current_it == pass.type_set_ids.end() ? std::vector<std::uint32_t>{} : current_it->second;
    std::vector<std::uint32_t> list;
    core::TextHashSet placed;
    // With current sets A 10, B 11 and C 12, touched names A, C and D, and new sets A 103 and D
    // 107, the list becomes 103, 11, 107. A is replaced in place, B stays, C has no replacement
    // and goes, and D is added at the end. A set whose name cannot be read is kept.
    for (const std::uint32_t c : current) {
      const auto name = set_name(source, c, "IFCPROPERTYSET");
      if (name && touched.contains(*name)) {
        if (const auto it = fresh_by_name.find(*name); it != fresh_by_name.end()) {
          list.push_back(it->second);
          placed.insert(it->first);
        }
        continue;
      }
      list.push_back(c);
    }
    for (const auto& [name, id] : fresh) {
      if (!placed.contains(name)) list.push_back(id);
    }
    std::string slot = "$";
    if (!list.empty()) {
      slot = "(";
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) slot.push_back(',');
        slot.append("#" + std::to_string(list[i]));
      }
      slot.push_back(')');
    }
    // A created type object has no source line to rewrite. The references are stored as JSON
    // strings, or null for an empty list, and write_created puts them into slot 5.
    if (pass.is_created(t)) {
      Json value = nullptr;
      if (!list.empty()) {
        value = Json::array();
        for (const std::uint32_t id : list) value.push_back("#" + std::to_string(id));
      }
      // The size is taken before the append, so it is the index the new entry will have.
      const auto [at, added] = type_value_at.try_emplace(t, pass.type_set_values.size());
      if (added) {
        pass.type_set_values.emplace_back(t, std::move(value));
      } else {
        pass.type_set_values[at->second].second = std::move(value);
      }
      continue;
    }
    const auto line = source.line(t);
    if (!line) {
      pass.warnings.push_back(fmt::format(
          "Type object #{}: no source bytes were available to rewrite, so its property-set change was not applied "
          "and no line was written for it.",
          t));
      continue;
    }
    // The log's other edits go in first and the list second, so the new list wins in slot 5.
    auto mutated = pass.mutate_line(t, *line);
    if (!mutated) return std::unexpected(mutated.error());
    std::string text = mutated->line;
    bool replaced = false;
    if (auto with_slot = lines::replace_argument(text, 5, slot)) {
      text = std::move(*with_slot);
      replaced = true;
    } else {
      pass.warnings.push_back(fmt::format(
          "Type object #{}: its source line does not parse as a STEP record with a HasPropertySets slot (slot {}), "
          "so its property-set change was not applied. The line was kept as it stands, carrying the session's other "
          "edits, rather than dropped \u2014 but any replacement property set this export generated for it is "
          "unreferenced. Repair the record in the source file and export again.",
          t, 5));
    }
    // Has to be worked out before text is moved away on the next line. The line is kept even when
    // nothing changed, but only a changed one is entered in the ledger.
    const bool differs = text != *line;
    pass.rewritten_type_lines.emplace_back(t, std::move(text));
    if (differs) {
      if (replaced) pass.ledger.record_withheld(t, Kind::PropertySets);
      if (mutated->delivery.attributes_changed) pass.ledger.record_emitted(t, Kind::NamedAttributes);
      if (mutated->delivery.retyped) pass.ledger.record_emitted(t, Kind::Retype);
      if (mutated->delivery.positions_changed) pass.ledger.record_emitted(t, Kind::PositionalAttributes);
      pass.nominees.nominate_delivered(pass.ledger, t, mutated->delivery);
    }
  }

  // Quantity sets.
  for (const auto& [e, sets] : collected.qsets) {
    if (!pass.will_be_emitted(e)) continue;
    const std::string owner = pass.owner_history_token(e);
    std::vector<std::pair<std::uint32_t, std::string>> lines;
    // Unlike properties, quantities are not reused from the source, and each set with members gets
    // a relationship.
    for (const QSet& set : sets) {
      if (set.quantities.empty()) continue;
      std::string members;
      for (const Quantity& q : set.quantities) {
        auto n = pass.allocate();
        if (!n) return std::unexpected(n.error());
        const std::string_view keyword = quantity_keyword(q.kind, pass.label());
        auto value = to_step_real(q.value);
        // A value that cannot be written as a REAL ends the export instead of costing a warning.
        if (!value) return std::unexpected(value.error());
        // The slots are name, description, unit and value. Where the schema has Formula a fifth is
        // added, so a width of 2.5 ends in "2.5,$);" there and in "2.5);" elsewhere.
        lines.emplace_back(*n, fmt::format("#{}={}({},$,$,{}{});", *n, keyword, quote_name(q.name), *value,
                                           has_formula(keyword, pass.label()) ? ",$" : ""));
        if (!members.empty()) members.push_back(',');
        members.append("#" + std::to_string(*n));
      }
      auto m = pass.allocate();
      if (!m) return std::unexpected(m.error());
      lines.emplace_back(*m, set_line(*m, "IFCELEMENTQUANTITY", global_id(e, *m), owner, quote_name(set.name), "$,",
                                      members));
      auto k = pass.allocate();
      if (!k) return std::unexpected(k.error());
      lines.emplace_back(*k, relationship_line(*k, global_id(e, *k), owner, e, *m));
    }
    if (!lines.empty()) pass.ledger.record_withheld(e, Kind::QuantitySets);
    // Counted before the loop below moves the lines out.
    pass.additions += lines.size();
    for (auto& line : lines) pass.generated_lines.push_back(std::move(line));
  }
  return {};
}

}  // namespace korvo::exports::step_log
