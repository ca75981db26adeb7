#pragma once
// Values of decoded IFC attributes as the web application's JavaScript sees them, and their text
// exactly as JavaScript prints it: numbers by the ECMAScript Number-to-String conversion, arrays
// joined with commas. The property records (single, bounded, list, enumerated, table, reference and
// complex properties) are rendered into one such value.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "native_model/seeded_hash.hpp"

namespace ostrel::native_model {
class NativeModel;
}

namespace ostrel::native_query {

struct JsVal;
using JsArray = std::vector<JsVal>;

// null, boolean, number, string or array (in this order), owned by value.
struct JsVal {
  using Variant = std::variant<std::monostate, bool, double, std::string, JsArray>;
  enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array };

  Variant v;

  JsVal() = default;
  JsVal(bool b) : v(b) {}                   // NOLINT: implicit, like the JavaScript value
  JsVal(double d) : v(d) {}                 // NOLINT
  JsVal(std::string s) : v(std::move(s)) {}  // NOLINT
  JsVal(const char* s) : v(std::string(s)) {}  // NOLINT
  JsVal(JsArray a) : v(std::move(a)) {}      // NOLINT

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v.index()); }
  [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::Null; }
  [[nodiscard]] const bool* boolean() const noexcept { return std::get_if<bool>(&v); }
  [[nodiscard]] const double* number() const noexcept { return std::get_if<double>(&v); }
  [[nodiscard]] const std::string* string() const noexcept { return std::get_if<std::string>(&v); }
  [[nodiscard]] const JsArray* array() const noexcept { return std::get_if<JsArray>(&v); }
  friend bool operator==(const JsVal&, const JsVal&) = default;
};

// An attribute value as a JsVal: references as numbers, enumerations as ".NAME.", typed values as
// [type name, inner value], $ as null, * as "*".
[[nodiscard]] JsVal js_of(const korvo::core::AttributeValue& value);

// The upper-cased (ASCII) keyword and the attributes of the record with that id, decoded through
// the caller's decoder; none when the id has no span or the record does not decode.
struct JsRecord {
  std::string keyword;
  JsArray attributes;
};
[[nodiscard]] std::optional<JsRecord> decode_js(const native_model::NativeModel& model,
                                                korvo::core::EntityDecoder& decoder, std::uint32_t id);

// decode_js by id for one batch of work: each distinct record is read and converted once, however
// often the batch's sets and complex properties name it, so that a record named many times costs
// its size once.
class JsRecordCache {
 public:
  // The record of the id, or nullptr when decode_js gives nothing.
  const JsRecord* get(const native_model::NativeModel& model, korvo::core::EntityDecoder& decoder, std::uint32_t id);

 private:
  model_data::FlatMap<std::uint32_t> slot_;  // id -> position in records_
  std::deque<std::optional<JsRecord>> records_;
};

[[nodiscard]] std::string js_number(double x);
[[nodiscard]] std::string js_string(const JsVal& v);
[[nodiscard]] std::vector<std::string> list_strings(const JsArray& items);

// The value of a simple property record.
[[nodiscard]] JsVal parse_property_value(std::string_view keyword, const JsArray& attributes);

// Nesting levels that complex_value renders.
inline constexpr std::size_t kComplexDepthCap = 8;
// Members that one top-level complex_value call visits, and bytes of member text it collects; once
// either is spent, further members are skipped. A complex property that lists itself (or a long
// member) many times would otherwise cost and print exponentially much.
inline constexpr std::size_t kComplexMemberVisits = 10'000;
inline constexpr std::size_t kComplexTextBytes = 64 * 1024;

struct ComplexBudget {
  std::size_t visits = kComplexMemberVisits;
  std::size_t text_bytes = kComplexTextBytes;
};

// The value of an IFCCOMPLEXPROPERTY from its attributes. The two-argument form is the top-level
// call with a fresh budget.
[[nodiscard]] JsVal complex_value(const native_model::NativeModel& model, korvo::core::EntityDecoder& decoder,
                                  const JsArray& attributes, std::size_t depth);
[[nodiscard]] JsVal complex_value(const native_model::NativeModel& model, korvo::core::EntityDecoder& decoder,
                                  const JsArray& attributes, std::size_t depth, ComplexBudget& budget,
                                  JsRecordCache& records);

// The number of an array item that names an entity: clamped to 0..4294967295 and truncated.
[[nodiscard]] std::uint32_t id_of_number(double x) noexcept;

}  // namespace ostrel::native_query
