// One record line converted between IFC4X3, IFC4 and IFC2X3: renamed, reshaped by its type's plan,
// handed to the structural converters, proxied when the target cannot carry it, then reconciled
// with the target's enumerations and required slots.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "generated/conversion_tables.hpp"
#include "korvo/core/guid.hpp"
#include "korvo/core/slots.hpp"
#include "korvo/core/schema_version.hpp"
#include "korvo/exports/schema.hpp"
#include "korvo/exports/step.hpp"
#include "schema/structural.hpp"
#include "schema/text.hpp"

namespace korvo::exports::schema {

namespace {

bool needs_upper(std::string_view k) noexcept {
  for (const char c : k) {
    if ((c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// A value that holds exactly one "$" between white space and complete comments.
bool unset(std::string_view v) noexcept {
  std::size_t p = text::skip_trivia(v, 0);
  if (p == std::string_view::npos || p >= v.size() || v[p] != '$') return false;
  return text::skip_trivia(v, p + 1) == v.size();
}

void count_required_ifc4(std::string_view result, ConversionChecks& checks) {
  const std::size_t eq = result.find('=');
  if (eq == std::string_view::npos) return;
  const std::size_t open = result.find('(', eq);
  if (open == std::string_view::npos) return;
  const std::string_view keyword = text::trim(result.substr(eq + 1, open - eq - 1));
  const auto rows = generated::IFC4_REQUIRED_SLOTS;
  const auto it = std::lower_bound(rows.begin(), rows.end(), keyword,
                                   [](const generated::RequiredRow& r, std::string_view k) { return r.keyword < k; });
  if (it == rows.end() || it->keyword != keyword) return;
  const std::size_t close = result.rfind(')');
  if (close == std::string_view::npos || close < open) return;
  const auto values = text::split(result.substr(open + 1, close - open - 1));
  if (!values || values->size() != it->attribute_count) return;
  for (const auto& slot : it->slots) {
    if (unset((*values)[slot.position])) ++checks.conversion_required_slots;
  }
}

std::uint64_t set_from(const std::vector<std::string>& values, std::size_t from) {
  std::uint64_t n = 0;
  for (std::size_t i = from; i < values.size(); ++i) n += text::is_set(values[i]) ? 1 : 0;
  return n;
}

template <class Row>
bool has_row(std::span<const Row> rows, std::string_view keyword) {
  const auto it = std::lower_bound(rows.begin(), rows.end(), keyword,
                                   [](const Row& r, std::string_view k) { return r.keyword < k; });
  return it != rows.end() && it->keyword == keyword;
}

// Whether the structural steps may touch a record of this (upper-case) type: they all look at
// structural entities, their relationships and boundary conditions only.
bool structural_type(std::string_view keyword) noexcept {
  return keyword.starts_with("IFCSTRUCTURAL") || keyword.starts_with("IFCRELCONNECTSSTRUCTURAL") ||
         keyword.starts_with("IFCBOUNDARY") || keyword == "IFCRELASSOCIATESPROFILEPROPERTIES" ||
         keyword == "IFCRELASSIGNSTOPRODUCT";
}

// Whether a type's records take their shape from their plan's Copy, Truncate or Pad alone: no
// structural step looks at them.
bool shaped_by_plan(std::string_view keyword, const Plan& plan) {
  if (structural_type(keyword)) return false;
  if (plan.kind != PlanKind::Copy && plan.kind != PlanKind::Truncate && plan.kind != PlanKind::Pad) return false;
  return !structural_type(plan.target ? *plan.target : keyword);
}

// Whether a type's records need nothing but their plan's Copy, Truncate or Pad: every other step
// of the conversion would leave them as they are.
bool plain_type(std::string_view keyword, const Plan& plan, std::string_view source, std::string_view target) {
  if (!shaped_by_plan(keyword, plan)) return false;
  const std::string_view e = plan.target ? *plan.target : keyword;
  if (target == "IFC4") {
    // (Required slots are counted for IFC2X3 sources only on structural records.)
    return !has_row(generated::enum_reconciliation::IFC4_ENUM_SLOTS, e) &&
           (source == "IFC2X3" || !has_row(generated::IFC4_REQUIRED_SLOTS, e));
  }
  if (target == "IFC2X3") {
    return !has_row(generated::enum_reconciliation::IFC2X3_ENUM_SLOTS, e) &&
           !has_row(generated::IFC2X3_REQUIRED_SLOTS, e) && !rooted_type::is_rooted_type(e);
  }
  if (target == "IFC4X3") return !has_row(generated::enum_reconciliation::IFC4X3_ENUM_SLOTS, e);
  return true;
}

// The converted line of a plain type, written straight from the record's slots (left in `slots`);
// none when the slots do not split or their count calls for the values to go by name (the full
// path decides).
std::optional<std::string> plain_line(std::string_view head, std::string_view keyword, std::string_view args,
                                      const PlanEntry& entry, ConversionChecks& checks,
                                      std::optional<std::vector<std::string_view>>& slots) {
  slots = core::split_step_slots(args);
  if (!slots) return std::nullopt;
  const Plan& plan = entry.plan;
  const std::size_t n = slots->size();
  if ((plan.kind == PlanKind::Copy || plan.kind == PlanKind::Pad) && plan.source_names && plan.target_names &&
      n != 0 && n != plan.target_names->size() && (plan.kind == PlanKind::Copy || n > plan.count)) {
    return std::nullopt;
  }
  const std::string_view e = plan.target ? *plan.target : keyword;
  std::string out;
  out.reserve(head.size() + e.size() + args.size() + 3 +
              (plan.kind == PlanKind::Pad && plan.count > n ? 2 * (plan.count - n) : 0));
  out.append(head);
  out.append(e);
  out.push_back('(');
  std::uint64_t dropped = 0;
  switch (plan.kind) {
    case PlanKind::Truncate:
      if (n != 0) {
        const std::size_t k = std::min(plan.count, n);
        for (std::size_t i = k; i < n; ++i) dropped += text::is_set((*slots)[i]) ? 1 : 0;
        for (std::size_t i = 0; i < k; ++i) {
          if (i > 0) out.push_back(',');
          out.append((*slots)[i]);
        }
        break;
      }
      out.append(args);
      break;
    case PlanKind::Pad:
      out.append(args);
      if (n != 0) {
        for (std::size_t i = n; i < plan.count; ++i) out.append(",$");
      }
      break;
    default:
      out.append(args);
      break;
  }
  out.append(");");
  checks.conversion_dropped_attributes += dropped;
  if (entry.unknown) checks.unknown_type(e);
  return out;
}

// Whether the IFC2X3 fill leaves a line `plain_line` wrote from `slots` as it stands, told from
// those slots as the plan placed them (a value past them is a padded "$"); when it does, what the
// fill would count is counted. When it would change the line nothing is counted: the fill itself
// runs then.
bool ifc2x3_fill_keeps(const std::vector<std::string_view>& slots, const PlanEntry& entry, Ifc2x3SlotFill& fill) {
  const Plan& plan = entry.plan;
  const std::size_t n = slots.size();
  std::size_t size = n;
  if (n != 0 && plan.kind == PlanKind::Truncate) size = std::min(plan.count, n);
  if (n != 0 && plan.kind == PlanKind::Pad) size = std::max(plan.count, n);
  const auto unset_at = [&](std::size_t i) { return i >= n || text::trim(slots[i]) == "$"; };
  bool missing_owner = false;
  if (entry.rooted && size >= 2 && unset_at(1)) {
    if (fill.owner_history) return false;
    missing_owner = true;
  }
  std::uint64_t unfilled = 0;
  if (entry.ifc2x3_required_row >= 0) {
    const generated::RequiredRow& row =
        generated::IFC2X3_REQUIRED_SLOTS[static_cast<std::size_t>(entry.ifc2x3_required_row)];
    if (size == row.attribute_count) {
      for (const generated::RequiredSlot& slot : row.slots) {
        if (!unset_at(slot.position)) continue;
        if (!slot.fill.empty()) return false;
        ++unfilled;
      }
    }
  }
  if (missing_owner) ++fill.missing_owner_history;
  fill.unfilled_required_slots += unfilled;
  return true;
}

}  // namespace

UnrepresentedEntityError unrepresented_entity_error(std::string_view type_name, std::string_view target,
                                                    std::uint32_t id) {
  return UnrepresentedEntityError{
      std::string(type_name), std::string(target), id,
      fmt::format("Cannot convert #{} ({}) to {}: {} has no representation in {} and is not an IfcRoot subtype, so it "
                  "can be neither dropped (the referencing entity would dangle) nor replaced with IFCPROXY (an "
                  "IfcProduct, not a valid substitute for a representation item or resource type). Remove or "
                  "pre-convert this entity before targeting {}.",
                  id, type_name, target, type_name, target, target)};
}

namespace convert {

std::string remap_attrs_by_name(const std::vector<std::string>& values, std::span<const std::string_view> s,
                                std::span<const std::string_view> t) {
  core::TextViewHashMap<std::size_t> paired;
  const std::size_t n = std::min(values.size(), s.size());
  for (std::size_t i = 0; i < n; ++i) paired.insert_or_assign(s[i], i);
  std::vector<std::string> out;
  out.reserve(t.size());
  for (const std::string_view name : t) {
    const auto it = paired.find(name);
    if (it == paired.end() || text::trim(values[it->second]) == "$") {
      out.emplace_back("$");
    } else {
      out.push_back(values[it->second]);
    }
  }
  return text::join(out);
}

std::uint64_t values_without_a_name(const std::vector<std::string>& values, std::span<const std::string_view> s,
                                    std::span<const std::string_view> t) {
  core::TextViewHashSet names(t.begin(), t.end());
  std::uint64_t count = 0;
  const std::size_t n = std::min(values.size(), s.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (text::is_set(values[i]) && !names.contains(s[i])) ++count;
  }
  return count;
}

std::string product_proxy(std::string_view head, std::string_view global_id, std::string_view keyword,
                          const std::vector<std::string>& values) {
  const auto at = [&](std::size_t i) -> std::string { return i < values.size() ? values[i] : std::string("$"); };
  const auto named = [&](std::size_t i) -> std::string {
    if (i >= values.size() || text::trim(values[i]) == "$") return fmt::format("'{}'", keyword);
    return values[i];
  };
  return fmt::format("{}IFCPROXY('{}',{},{},{},{},{},{},.NOTDEFINED.,$);", head, global_id, at(1), named(2), at(3),
                     named(4), at(5), at(6));
}

std::expected<std::string, UnrepresentedEntityError> resolve_unrepresented_entity(std::string_view head,
                                                                                 std::string_view keyword,
                                                                                 std::string_view target,
                                                                                 std::uint32_t id) {
  if (rooted_type::is_rooted_type(keyword)) {
    return fmt::format("{}IFCPROXY('{}',$,'{}',$,$,$,$,.NOTDEFINED.,$);", head, core::guid::placeholder(id), keyword);
  }
  return std::unexpected(unrepresented_entity_error(keyword, target, id));
}

}  // namespace convert

std::expected<std::string, UnrepresentedEntityError> convert_step_line(std::string_view line,
                                                                       std::string_view source_label,
                                                                       std::string_view target_label, std::uint32_t id,
                                                                       Ifc2x3SlotFill& slot_fill,
                                                                       ConversionChecks* checks) {
  const std::string_view source = canonical_label(source_label);
  const std::string_view target = canonical_label(target_label);
  if (source == target) return std::string(line);

  std::string result;
  std::optional<std::string> fast;  // a plain type's line, final as it stands
  const PlanEntry* shaped = nullptr;  // the entry of a line its plan shaped, its final steps to come
  std::optional<UnrepresentedEntityError> error;
  [&] {
    // 2. Parse.
    std::string_view t = line;
    while (!t.empty() && text::is_blank(t.back())) t.remove_suffix(1);
    if (!t.empty() && t.back() == ';') t.remove_suffix(1);
    const std::size_t eq = t.find('=');
    std::size_t open = eq == std::string_view::npos ? eq : t.find('(', eq);
    const std::size_t close = t.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
      result = std::string(line);
      return;
    }
    const std::string_view head = t.substr(0, eq + 1);
    std::string_view written = text::trim(t.substr(eq + 1, open - eq - 1));
    // Comments may stand on either side of the keyword (and hold a "("): the keyword is the name
    // between them, or the record would be converted as a type called "IFCWALL /* ... */".
    if (written.find("/*") != std::string_view::npos) {
      const std::size_t k0 = text::skip_trivia(t, eq + 1);
      std::size_t k1 = k0;
      while (k1 < t.size() && (std::isalnum(static_cast<unsigned char>(t[k1])) != 0 || t[k1] == '_')) ++k1;
      const std::size_t after = k0 == std::string_view::npos ? k0 : text::skip_trivia(t, k1);
      if (k1 > k0 && after != std::string_view::npos && after < close && t[after] == '(') {
        written = t.substr(k0, k1 - k0);
        open = after;
      }
    }
    // Most records are of types that take their shape from their plan alone: those are reshaped
    // from their slots without the steps below (which would leave them as they are).
    if (checks != nullptr && !needs_upper(written) && head.find('(') == std::string_view::npos) {
      PlanEntry& entry = checks->plans.entry(written, source_label, target);
      if (entry.plain < 0) {
        entry.plain = plain_type(written, entry.plan, source, target) ? 1
                      : shaped_by_plan(written, entry.plan)               ? 2
                                                                          : 0;
        const std::string_view e = entry.plan.target ? *entry.plan.target : written;
        entry.unknown = (target == "IFC2X3" || target == "IFC4" || target == "IFC4X3") &&
                        !core::attribute_names_for_schema(target, e);
        if (target == "IFC4") {
          entry.enum_slots = has_row(generated::enum_reconciliation::IFC4_ENUM_SLOTS, e);
        } else if (target == "IFC2X3") {
          entry.enum_slots = has_row(generated::enum_reconciliation::IFC2X3_ENUM_SLOTS, e);
        } else if (target == "IFC4X3") {
          entry.enum_slots = has_row(generated::enum_reconciliation::IFC4X3_ENUM_SLOTS, e);
        } else {
          entry.enum_slots = false;
        }
        entry.ifc4_required = has_row(generated::IFC4_REQUIRED_SLOTS, e);
        entry.rooted = rooted_type::is_rooted_type(e);
        const auto rows = generated::IFC2X3_REQUIRED_SLOTS;
        const auto row = std::lower_bound(rows.begin(), rows.end(), e, [](const generated::RequiredRow& r,
                                                                          std::string_view k) { return r.keyword < k; });
        entry.ifc2x3_required_row =
            row != rows.end() && row->keyword == e ? static_cast<std::int32_t>(row - rows.begin()) : -1;
        entry.ifc2x3_fill = entry.rooted || entry.ifc2x3_required_row >= 0;
      }
      if (entry.plain != 0) {
        std::optional<std::vector<std::string_view>> slots;
        if (auto plain = plain_line(head, written, t.substr(open + 1, close - open - 1), entry, *checks, slots)) {
          // Final as it stands for a plain type; else on to the enumerations and required slots.
          // (Most shaped records of an IFC2X3 target hold every slot the fill would look at: the
          // slots they were written from tell so without reading the line again.)
          if (entry.plain == 1 || (target == "IFC2X3" && !entry.enum_slots &&
                                   (!entry.ifc2x3_fill || ifc2x3_fill_keeps(*slots, entry, slot_fill)))) {
            fast = std::move(*plain);
          } else {
            result = std::move(*plain);
            shaped = &entry;
          }
          return;
        }
      }
    }
    auto values = text::split(t.substr(open + 1, close - open - 1));
    if (!values) {
      result = std::string(line);
      return;
    }
    const std::string keyword = needs_upper(written) ? text::upper(written) : std::string(written);

    // 3. Structural steps.
    std::optional<std::string> axis;
    if (checks != nullptr) {
      if (const auto body = checks->structural.rewrite(id, keyword, *values)) {
        result = fmt::format("{}{};", head, *body);
        return;
      }
      axis = checks->structural.axes.lookup(source, target, id, keyword, *values);
      if (keyword == "IFCRELCONNECTSSTRUCTURALELEMENT" && source == "IFC2X3" &&
          (target == "IFC4" || target == "IFC5" || target == "IFC4X3")) {
        checks->structural.record(
            "IfcRelConnectsStructuralElement is mapped to IfcRelAssignsToProduct; the relationship kind is not kept "
            "in the target file");
      } else {
        structural::name_check(checks->structural, keyword, *values, source, target, axis.has_value());
      }
      if (axis) {
        result = fmt::format("{}{}({},{});", head, keyword, text::join(*values), *axis);
        return;
      }
    }
    if (const auto list = structural::attributes(keyword, *values, source, target)) {
      if (checks != nullptr && structural::constant_action(keyword)) {
        const auto s = schema_attribute_names(source, keyword);
        const auto tn = schema_attribute_names(target, keyword);
        if (s && tn) checks->conversion_dropped_attributes += convert::values_without_a_name(*values, *s, *tn);
      }
      const auto renamed = rename_type(keyword, source, target);
      result = fmt::format("{}{}({});", head, renamed ? *renamed : std::string_view(keyword), *list);
      return;
    }

    // 4. The plan.
    const Plan plan = checks != nullptr ? checks->plans.get(keyword, source_label, target)
                                        : plan_for(keyword, source_label, target);
    const std::string_view e = plan.target ? *plan.target : std::string_view(keyword);
    std::uint64_t dropped = 0;
    std::string args;
    PlanKind kind = plan.kind;
    // A record whose value count matches neither list (written by an edition of its schema with
    // another attribute count) would keep the wrong count under Copy or Pad: its values go by name,
    // and those past the source's names are dropped and counted.
    if ((kind == PlanKind::Copy || kind == PlanKind::Pad) && plan.source_names && plan.target_names &&
        !values->empty() && values->size() != plan.target_names->size() &&
        (kind == PlanKind::Copy || values->size() > plan.count)) {
      dropped = set_from(*values, plan.source_names->size());
      kind = PlanKind::ByName;
    }
    switch (kind) {
      case PlanKind::Proxy:
        if (checks != nullptr) checks->conversion_dropped_attributes += set_from(*values, 7);
        result = convert::product_proxy(head, core::guid::placeholder(id), keyword, *values);
        return;
      case PlanKind::Unrepresented: {
        auto r = convert::resolve_unrepresented_entity(head, keyword, target, id);
        if (!r) {
          error = std::move(r.error());
          return;
        }
        result = std::move(*r);
        return;
      }
      case PlanKind::Copy:
        args = std::string(t.substr(open + 1, close - open - 1));
        break;
      case PlanKind::Truncate:
        if (!values->empty()) {
          const std::size_t k = std::min(plan.count, values->size());
          dropped = set_from(*values, k);
          values->resize(k);
          args = text::join(*values);
        } else {
          args = std::string(t.substr(open + 1, close - open - 1));
        }
        break;
      case PlanKind::Pad:
        args = std::string(t.substr(open + 1, close - open - 1));
        if (!values->empty() && plan.count > values->size()) {
          for (std::size_t i = values->size(); i < plan.count; ++i) args.append(",$");
        }
        break;
      case PlanKind::ByName:
        if (keyword == "IFCGRIDPLACEMENT" && plan.target_names && values->size() == plan.target_names->size()) {
          args = std::string(t.substr(open + 1, close - open - 1));
        } else {
          const std::span<const std::string_view> empty;
          const auto s = plan.source_names ? *plan.source_names : empty;
          const auto tn = plan.target_names ? *plan.target_names : empty;
          dropped += convert::values_without_a_name(*values, s, tn);
          args = convert::remap_attrs_by_name(*values, s, tn);
        }
        break;
    }
    if (checks != nullptr) {
      checks->conversion_dropped_attributes += dropped;
      // A keyword the target does not define is kept as written, and counted: the file is then
      // not valid against its header.
      if ((target == "IFC2X3" || target == "IFC4" || target == "IFC4X3") &&
          !core::attribute_names_for_schema(target, e)) {
        checks->unknown_type(e);
      }
    }
    result = fmt::format("{}{}({});", head, e, args);
  }();
  if (error) return std::unexpected(std::move(*error));
  if (fast) return std::move(*fast);
  // 5. Final steps.
  // (A line its plan shaped is written "head KEYWORD(...);" with the renamed keyword: each step
  // below would find that keyword's row, which its entry tells beforehand.)
  if (checks != nullptr) {
    if (shaped == nullptr || shaped->enum_slots) result = checks->enums.apply(std::move(result), target);
    if (target == "IFC4" && (shaped == nullptr || shaped->ifc4_required)) {
      const std::size_t eq = result.find('=');
      const bool structural_record =
          eq != std::string::npos && std::string_view(result).substr(eq + 1).starts_with("IFCSTRUCTURAL");
      if (source != "IFC2X3" || structural_record) count_required_ifc4(result, *checks);
    }
  }
  if (target == "IFC2X3" && (shaped == nullptr || shaped->ifc2x3_fill)) result = slot_fill.apply(std::move(result));
  return result;
}

}  // namespace korvo::exports::schema
