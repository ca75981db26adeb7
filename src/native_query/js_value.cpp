/*
 * Turns decoded model records into JavaScript-like values and those into the text shown for a
 * property. decode_js reads one record and maps its attributes with js_of; parse_property_value
 * then picks attributes by position according to the record's keyword. complex_value does the same
 * for a property made of other properties, recursing through member ids with one JsRecordCache and
 * one ComplexBudget shared by all levels. Numbers and strings are formatted by JavaScript's rules,
 * through js_number and js_string.
 */
#include "native_query/js_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/unicode.hpp"
#include "native_model/native_model.hpp"

namespace ostrel::native_query {

using korvo::core::AttributeValue;
namespace attr = korvo::core::attr;

// The mapping loses some types, and the code below depends on how. References become plain
// numbers, enums get their dots back (T becomes ".T.", which single_value looks for), and a typed
// value becomes the two-element array [name, inner]. Kinds without a branch here become null.
JsVal js_of(const AttributeValue& value) {
  return std::visit(
      [](const auto& v) -> JsVal {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, attr::EntityRef>) {
          return static_cast<double>(v.id);
        } else if constexpr (std::is_same_v<T, attr::String> || std::is_same_v<T, attr::Binary>) {
          return v.text;
        } else if constexpr (std::is_same_v<T, attr::Integer>) {
          return static_cast<double>(v.value);
        } else if constexpr (std::is_same_v<T, attr::Float>) {
          return v.value;
        } else if constexpr (std::is_same_v<T, attr::Enum>) {
          return "." + v.name + ".";
        } else if constexpr (std::is_same_v<T, attr::List>) {
          JsArray items;
          items.reserve(v.items.size());
          for (const auto& item : v.items) items.push_back(js_of(item));
          return items;
        } else if constexpr (std::is_same_v<T, attr::TypedValue>) {
          return JsArray{JsVal(v.name), js_of(*v.inner)};
        } else if constexpr (std::is_same_v<T, attr::Derived>) {
          return "*";
        } else {
          return JsVal();
        }
      },
      value.variant());
}

// Gives nothing when the id has no span, the keyword cannot be read or decoding fails; callers
// cannot tell these apart. The keyword is upper-cased because later comparisons are exact and use
// upper-case names.
std::optional<JsRecord> decode_js(const native_model::NativeModel& model, korvo::core::EntityDecoder& decoder,
                                  std::uint32_t id) {
  const auto span = model.span(id);
  if (!span) return std::nullopt;
  const auto keyword = native_model::record_keyword(model.bytes(), *span);
  if (!keyword) return std::nullopt;
  JsRecord out;
  out.keyword = korvo::core::unicode::to_ascii_upper(*keyword);
  const auto entity = decoder.decode_at_with_id(id, span->start, span->end);
  if (!entity) return std::nullopt;
  out.attributes.reserve(entity->size());
  for (std::size_t i = 0; i < entity->size(); ++i) out.attributes.push_back(js_of(*entity->get(i)));
  return out;
}

// Failed decodes are stored as well, so a bad id is tried once. The key is the id alone, so one
// cache must serve one model. complex_value keeps the returned pointer across recursive calls that
// add records, so records_ must be a container whose push_back leaves earlier elements in place.
const JsRecord* JsRecordCache::get(const native_model::NativeModel& model, korvo::core::EntityDecoder& decoder,
                                   std::uint32_t id) {
  auto [slot, fresh] = slot_.try_emplace(id, static_cast<std::uint32_t>(records_.size()));
  if (fresh) records_.push_back(decode_js(model, decoder, id));
  const auto& record = records_[*slot];
  return record ? &*record : nullptr;
}

std::string js_number(double x) {
  if (std::isnan(x)) return "NaN";
  // Also catches negative zero, which JavaScript prints without a sign.
  if (x == 0) return "0";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // d[.ddd]e±xx: the shortest digits that read back to the same double.
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int e = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  // n is the number of digits before the decimal point. For 1500 the digits are "15", e is 3 and n
  // is 4, so two zeros are appended. For 12.5 they are "125" with n 2, giving "12" and "5" around
  // the point.
  const int n = e + 1;
  std::string out = x < 0 ? "-" : "";
  // JavaScript's limits for plain notation: 1e20 is written out in full, 1e21 becomes "1e+21",
  // 0.000001 stays plain and 1e-7 does not.
  if (e >= 0 && e <= 20) {
    if (k <= n) {
      out += digits;
      out.append(static_cast<std::size_t>(n - k), '0');
    } else {
      out += digits.substr(0, static_cast<std::size_t>(n));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(n));
    }
  } else if (e >= -6 && e <= -1) {
    out += "0.";
    // Here n is zero or negative: 0.00125 has digits "125", e -3 and n -2, so two zeros follow the
    // point.
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += e >= 0 ? "e+" : "e-";
    out += std::to_string(e >= 0 ? e : -e);
  }
  return out;
}

namespace {

void append_js_string(std::string& out, const JsVal& v) {
  switch (v.kind()) {
    case JsVal::Kind::Null:
      out += "null";
      break;
    case JsVal::Kind::Boolean:
      out += *v.boolean() ? "true" : "false";
      break;
    case JsVal::Kind::Number:
      out += js_number(*v.number());
      break;
    case JsVal::Kind::String:
      out += *v.string();
      break;
    case JsVal::Kind::Array: {
      bool first = true;
      for (const JsVal& item : *v.array()) {
        if (!first) out += ',';
        first = false;
        // Null is "null" by itself but empty inside an array, as in JavaScript's join: [1, null,
        // 2] gives "1,,2". Nested arrays come out flat, without brackets.
        if (!item.is_null()) append_js_string(out, item);
      }
      break;
    }
  }
}

// Length is the whole test, so a plain list of two items also counts as a pair.
bool is_typed_pair(const JsVal& v) {
  const JsArray* a = v.array();
  return a != nullptr && a->size() == 2;
}

// A position past the end reads as null, so short records need no length checks in the callers.
// The static null outlives the returned reference.
const JsVal& at(const JsArray& attributes, std::size_t i) {
  static const JsVal kNull;
  return i < attributes.size() ? attributes[i] : kNull;
}

// A bound of a bounded value: a number, or a typed pair holding one.
std::optional<double> bound_number(const JsVal& v) {
  if (const double* d = v.number()) return *d;
  if (is_typed_pair(v)) {
    if (const double* d = (*v.array())[1].number()) return *d;
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

JsVal single_value(const JsVal& v) {
  switch (v.kind()) {
    case JsVal::Kind::Null:
    case JsVal::Kind::Boolean:
    case JsVal::Kind::Number:
      return v;
    case JsVal::Kind::String: {
      const std::string& s = *v.string();
      if (s == ".T.") return true;
      if (s == ".F.") return false;
      if (s == ".U." || s == ".X.") return JsVal();
      return v;
    }
    case JsVal::Kind::Array:
      break;
  }
  // A list that is not a pair becomes comma-separated text: [1, 2, 3] gives "1,2,3".
  if (!is_typed_pair(v)) return js_string(v);
  const JsVal& type = (*v.array())[0];
  const JsVal& inner = (*v.array())[1];
  const std::string t = korvo::core::unicode::to_upper(js_string(type));
  const std::string* text = inner.string();
  // A substring match, so a type name such as IFCBOOLEAN is caught. Anything but true or ".T."
  // counts as false here, whereas LOGICAL below keeps ".U." and ".X." as null.
  if (t.find("BOOLEAN") != std::string::npos) {
    if (const bool* b = inner.boolean()) return *b;
    return text != nullptr && *text == ".T.";
  }
  if (t.find("LOGICAL") != std::string::npos) {
    if (const bool* b = inner.boolean()) return *b;
    if (text != nullptr && (*text == ".U." || *text == ".X.")) return JsVal();
    return text != nullptr && *text == ".T.";
  }
  if (const double* d = inner.number()) return *d;
  return js_string(inner);
}

}  // namespace

std::string js_string(const JsVal& v) {
  std::string out;
  append_js_string(out, v);
  return out;
}

// Typed items are shown by their inner value, and nulls are dropped by comparing the text, which
// also drops a string reading "null". [["IFCLABEL", "A"], null, 3] gives "A" and "3". Empty
// strings are kept.
std::vector<std::string> list_strings(const JsArray& items) {
  std::vector<std::string> out;
  for (const JsVal& item : items) {
    const JsVal& shown = is_typed_pair(item) ? (*item.array())[1] : item;
    std::string text = js_string(shown);
    if (text == "null" || text == "undefined") continue;
    out.push_back(std::move(text));
  }
  return out;
}

// Expects the keyword in upper case, as decode_js stores it. Null means there is no value to show.
JsVal parse_property_value(std::string_view keyword, const JsArray& attributes) {
  if (keyword == "IFCPROPERTYLISTVALUE" || keyword == "IFCPROPERTYENUMERATEDVALUE") {
    const JsArray* items = at(attributes, 2).array();
    if (items == nullptr) return JsVal();
    const auto texts = list_strings(*items);
    if (texts.empty()) return JsVal();
    std::string text = joined(texts, ", ");
    // Reached with a single empty item; two of them give ", ", which is kept.
    if (text.empty()) return JsVal();
    return text;
  }
  if (keyword == "IFCPROPERTYTABLEVALUE") {
    const JsArray* defining = at(attributes, 2).array();
    // The second column only has to be a list; its length is not compared. The row count is that
    // of the first.
    if (defining != nullptr && !defining->empty() && at(attributes, 3).array() != nullptr) {
      return "Table (" + std::to_string(defining->size()) + " rows)";
    }
    return JsVal();
  }
  if (keyword == "IFCPROPERTYREFERENCEVALUE") {
    if (const double* d = at(attributes, 3).number()) return "#" + js_number(*d);
    return JsVal();
  }
  if (keyword == "IFCPROPERTYBOUNDEDVALUE") {
    const auto upper = bound_number(at(attributes, 2));
    const auto lower = bound_number(at(attributes, 3));
    const auto set_point = bound_number(at(attributes, 5));
    std::string text;
    // The set point leads, then the upper bound, then the lower; the range follows only if both
    // bounds exist. Upper 10, lower 2 and set point 5 give "5 [2 – 10]"; without the set point it
    // is "10 [2 – 10]".
    if (set_point) {
      text = js_number(*set_point);
    } else if (upper) {
      text = js_number(*upper);
    } else if (lower) {
      text = js_number(*lower);
    }
    if (upper && lower) text += " [" + js_number(*lower) + " \u2013 " + js_number(*upper) + "]";
    if (text.empty()) return JsVal();
    return text;
  }
  return single_value(at(attributes, 2));
}

// Converting a double outside the uint32 range is undefined in C++, so both ends are clamped
// before the cast. Fractions are cut off: 12.7 becomes 12.
std::uint32_t id_of_number(double x) noexcept {
  if (!(x > 0)) return 0;  // NaN and negatives
  if (x >= 4294967295.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(x);
}

// Starts a fresh budget and cache, so limits and decoded records are not shared between separate
// calls of this overload.
JsVal complex_value(const native_model::NativeModel& model, korvo::core::EntityDecoder& decoder,
                    const JsArray& attributes, std::size_t depth) {
  ComplexBudget budget;
  JsRecordCache records;
  return complex_value(model, decoder, attributes, depth, budget, records);
}

// Joins the members as "name: value" with commas. The property's own label appears only when no
// member yields text or the depth cap is hit.
JsVal complex_value(const native_model::NativeModel& model, korvo::core::EntityDecoder& decoder,
                    const JsArray& attributes, std::size_t depth, ComplexBudget& budget, JsRecordCache& records) {
  const std::string* label_text = at(attributes, 2).string();
  const std::string label = label_text != nullptr ? *label_text : std::string();
  const auto label_or_null = [&]() -> JsVal { return label.empty() ? JsVal() : JsVal(label); };
  const JsArray* members = at(attributes, 3).array();
  if (members == nullptr || members->empty()) return label_or_null();
  // Bounds the recursion even when a property reaches itself through its members.
  if (depth >= kComplexDepthCap) {
    std::string text = "(truncated: nesting deeper than " + std::to_string(kComplexDepthCap) + " levels)";
    if (!label.empty()) text = label + " " + text;
    // Stops at 0 instead of wrapping around, since the loops test for exactly 0.
    budget.text_bytes = text.size() >= budget.text_bytes ? 0 : budget.text_bytes - text.size();
    return text;
  }
  std::vector<std::string> parts;
  for (const JsVal& item : *members) {
    // The budget is shared, so once it is spent the enclosing levels stop as well, keeping the
    // parts gathered so far. The test comes before the work, so the last part may exceed the text
    // limit.
    if (budget.visits == 0 || budget.text_bytes == 0) break;
    const double* number = item.number();
    if (number == nullptr) continue;
    // Charged before the lookup, so unreadable and already cached members count too; the cache
    // saves decoding, not visits.
    --budget.visits;
    const JsRecord* member = records.get(model, decoder, id_of_number(*number));
    if (member == nullptr) continue;
    const std::string* name_text = at(member->attributes, 0).string();
    const std::string name = name_text != nullptr ? *name_text : std::string();
    const JsVal value = member->keyword == "IFCCOMPLEXPROPERTY"
                            ? complex_value(model, decoder, member->attributes, depth + 1, budget, records)
                            : parse_property_value(member->keyword, member->attributes);
    if (value.is_null()) continue;
    std::string text = js_string(value);
    if (text.empty()) continue;
    std::string part = name.empty() ? std::move(text) : name + ": " + text;
    // Only what this level adds is charged: nested text was charged where it was made.
    const std::size_t added = part.size() - (value.string() != nullptr && member->keyword == "IFCCOMPLEXPROPERTY"
                                                 ? value.string()->size()
                                                 : 0);
    budget.text_bytes = added >= budget.text_bytes ? 0 : budget.text_bytes - added;
    parts.push_back(std::move(part));
  }
  if (parts.empty()) return label_or_null();
  return joined(parts, ", ");
}

}  // namespace ostrel::native_query
