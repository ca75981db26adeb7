// Retyping a record line: the keyword replaced, the attribute values carried over to the new type by
// attribute name, and the PredefinedType set to a value the new type has.
#include <algorithm>

#include "korvo/core/schema_version.hpp"
#include "korvo/core/slots.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log::retype {
namespace {

using core::SchemaVersion;

// What retype_tokens needs to know of one entity type. The old type's names tell what its tokens
// are, and the new type's names give the order and number of tokens written out.
struct TypeInfo {
  // Slot order matters: names[i] belongs to the i-th argument of the record.
  std::vector<std::string_view> names;
  // Empty when the type has no such enumeration, and then no value passes the check in
  // retype_tokens.
  std::span<const std::string_view> predefined;  // the PredefinedType enumeration's literals
};

// The match is exact and case-sensitive. IFC5 is read with the IFC4X3 tables; for an unknown label
// the callers fall back to IFC4.
std::optional<SchemaVersion> version_of(std::string_view label) {
  if (label == "IFC2X3") return SchemaVersion::Ifc2x3;
  if (label == "IFC4") return SchemaVersion::Ifc4;
  if (label == "IFC4X3" || label == "IFC5") return SchemaVersion::Ifc4x3;
  return std::nullopt;
}

std::optional<TypeInfo> in_schema(SchemaVersion version, const std::string& upper) {
  if (!version.declares(upper)) return std::nullopt;
  const auto layout = version.attribute_layout(upper);
  if (!layout) return std::nullopt;
  TypeInfo info;
  info.names.assign(layout->names.begin(), layout->names.end());
  // A type without attributes gets one slot with an empty name, so names is not empty and that
  // slot pairs with nothing but the slot of another such type.
  if (info.names.empty()) info.names.emplace_back();
  if (const auto* e = version.attribute_enumeration(upper, "PredefinedType")) info.predefined = e->literals;
  return info;
}

// The label's own schema goes first and IFC4 second, so an IFC2X3 file can still take a type that
// only IFC4 declares. The old and the new type are looked up separately and may come from
// different schemas.
std::optional<TypeInfo> lookup(std::string_view label, std::string_view type_name) {
  const std::string upper = core::unicode::to_upper(type_name);
  if (const auto v = version_of(label)) {
    if (auto info = in_schema(*v, upper)) return info;
  }
  return in_schema(SchemaVersion::Ifc4, upper);
}

std::string_view trim(std::string_view t) { return core::unicode::trim(t); }

}  // namespace

// Stricter than lookup: a known label is checked against its own schema alone, so a type found
// only through the IFC4 fallback is reported as unknown here.
bool known_type(std::string_view label, std::string_view type_name) {
  const auto v = version_of(label);
  return SchemaVersion(v.value_or(SchemaVersion::Ifc4)).declares(core::unicode::to_upper(type_name));
}

Tokens retype_tokens(const std::vector<std::string>& tokens, std::string_view old_type, std::string_view new_type,
                     const std::optional<std::string>& predefined, std::string_view label) {
  const auto old_info = lookup(label, old_type);
  const auto new_info = lookup(label, new_type);
  // Without both layouts no attribute can be matched by name. The tokens go back untouched with
  // changed false, and retype_line then replaces the keyword alone.
  if (!old_info || !new_info) return {tokens, false};
  // Pairs by name; a name given twice keeps its later token.
  std::vector<std::pair<std::string_view, const std::string*>> paired;
  // Tokens beyond the old layout have no name and are dropped; names beyond the tokens stay
  // unpaired and later become "$".
  const std::size_t n = std::min(tokens.size(), old_info->names.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto it = std::find_if(paired.begin(), paired.end(), [&](const auto& p) { return p.first == old_info->names[i]; });
    if (it != paired.end()) {
      it->second = &tokens[i];
    } else {
      paired.emplace_back(old_info->names[i], &tokens[i]);
    }
  }
  Tokens out;
  out.changed = true;
  for (const std::string_view name : new_info->names) {
    auto it = std::find_if(paired.begin(), paired.end(), [&](const auto& p) { return p.first == name; });
    // The output has exactly one token per attribute of the new type. With old names A, B, C and
    // new names A, C, D, the tokens 1,2,3 become 1,3,$.
    out.tokens.push_back(it != paired.end() ? *it->second : std::string("$"));
  }
  const auto& names = new_info->names;
  const auto pt = std::find(names.begin(), names.end(), std::string_view("PredefinedType"));
  // A type without the attribute has no slot for the requested value, which is then ignored.
  if (pt == names.end()) return out;
  const auto pos = static_cast<std::size_t>(pt - names.begin());
  // Compares the bare literal, without dots and with case, so callers strip the dots first.
  const auto is_value = [&](std::string_view v) {
    return std::find(new_info->predefined.begin(), new_info->predefined.end(), v) != new_info->predefined.end();
  };
  if (predefined && !predefined->empty()) {
    std::string_view t = trim(*predefined);
    // The dots are optional in the request: " .solidwall. " is trimmed, loses its dots and becomes
    // SOLIDWALL for the check.
    if (t.size() >= 2 && t.front() == '.' && t.back() == '.') t = t.substr(1, t.size() - 2);
    const std::string value = core::unicode::to_upper(trim(t));
    if (is_value(value)) {
      out.tokens[pos] = "." + value + ".";
    } else {
      // A value the enumeration lacks is kept as user-defined, with its text moved to ObjectType
      // or, failing that, ElementType. With neither attribute the text is lost.
      out.tokens[pos] = ".USERDEFINED.";
      auto label_slot = std::find(names.begin(), names.end(), std::string_view("ObjectType"));
      if (label_slot == names.end()) label_slot = std::find(names.begin(), names.end(), std::string_view("ElementType"));
      if (label_slot != names.end()) {
        // The text goes in as it was given, not upper-cased or stripped, and replaces a token
        // carried over from the old type.
        out.tokens[static_cast<std::size_t>(label_slot - names.begin())] = step_text::quoted(*predefined);
      }
    }
  } else {
    // With no request, the token carried over by name must still fit. An enumeration literal the
    // new type lacks becomes "$", while tokens without enclosing dots, such as "$" or "*", stay.
    const std::string_view inherited = trim(out.tokens[pos]);
    if (inherited.size() >= 2 && inherited.front() == '.' && inherited.back() == '.' &&
        !is_value(inherited.substr(1, inherited.size() - 2))) {
      out.tokens[pos] = "$";
    }
  }
  return out;
}

// A line that can't be parsed as a record with separable arguments comes back as it was, old
// keyword included.
std::string retype_line(std::string_view line, std::string_view old_type, std::string_view new_type,
                        const std::optional<std::string>& predefined, std::string_view label) {
  const auto head = step_record_frame::record_head(line);
  if (!head) return std::string(line);
  auto frame = step_record_frame::frame_with(line, *head, false);
  if (!frame) frame = step_record_frame::frame_with(line, *head, true);
  if (!frame) return std::string(line);
  const auto slots = core::split_step_slots(frame->args(line));
  if (!slots) return std::string(line);
  std::vector<std::string> tokens(slots->begin(), slots->end());
  const Tokens result = retype_tokens(tokens, old_type, new_type, predefined, label);
  std::string out;
  out.reserve(line.size() + 32);
  out.append(line.substr(0, frame->keyword_start));
  out.append(core::unicode::to_upper(new_type));
  if (result.changed) {
    // Copies from the end of the keyword through the opening parenthesis, so blanks between them
    // survive: in "#5=IFCWALL (" keyword_end is 10 and open is 11, which gives two characters.
    out.append(line.substr(frame->keyword_end, frame->open + 1 - frame->keyword_end));
    for (std::size_t i = 0; i < result.tokens.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.append(result.tokens[i]);
    }
    // The closing parenthesis and what follows it are kept as written.
    out.append(line.substr(frame->close));
  } else {
    out.append(line.substr(frame->keyword_end));
  }
  return out;
}

}  // namespace korvo::exports::step_log::retype
