/*
 * Reads two or three coordinates out of point and direction records, trying the raw record text
 * first and the decoded entity second. fast_leaf accepts a narrow grammar, and its nullopt means
 * "not handled here" rather than "bad input". leaf3 joins the two routes and refuses a record as
 * malformed once slow_leaf has declined it too. The accessors built on them differ in the keyword
 * and type they pass, and in whether a failure becomes an error or an empty result.
 */
#include "decoder/leaf_read.hpp"

#include <cmath>
#include <cstring>
#include <variant>

#include "korvo/core/decoder.hpp"
#include "parser/text_rules.hpp"

namespace korvo::core::leaf_read {

using namespace text_rules;

namespace {

// A number at `pos` as a finite double: an integer converted to the nearest double, a real as read.
std::optional<std::pair<double, std::size_t>> leaf_number(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto number = read_step_number(text.substr(pos));
  if (!number) return std::nullopt;
  return std::visit(
      [&](const auto& n) -> std::optional<std::pair<double, std::size_t>> {
        using T = std::decay_t<decltype(n)>;
        // An integer such as 3 is widened to 3.0. The position returned is absolute in text: a
        // two-character number at 23 gives 25.
        if constexpr (std::is_same_v<T, StepNumber::Integer>) {
          return std::pair{static_cast<double>(n.value), pos + number->second};
        } else if constexpr (std::is_same_v<T, StepNumber::Real>) {
          return std::pair{n.value, pos + number->second};
        } else {
          return std::nullopt;
        }
      },
      number->first.value);
}

}  // namespace

std::optional<std::array<double, 3>> fast_leaf(std::string_view record, std::string_view keyword) {
  const void* eq = record.empty() ? nullptr : std::memchr(record.data(), '=', record.size());
  if (eq == nullptr) return std::nullopt;
  std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(eq) - record.data()) + 1;
  auto at = skip_ws_comments(record, pos);
  // Demands at least one byte after the keyword, so the substr below has its full length. In
  // #12=IFCCARTESIANPOINT((0.,1.,2.)); the '=' is at 3, the keyword starts at 4 and has 17
  // characters, so the first '(' is looked for from 21.
  if (!at || *at + keyword.size() >= record.size()) return std::nullopt;
  const std::string_view candidate = record.substr(*at, keyword.size());
  if (candidate != keyword && !equals_ignore_case(candidate, keyword)) return std::nullopt;
  const auto expect = [&](std::size_t from, char c) -> std::optional<std::size_t> {
    const auto p = skip_ws_comments(record, from);
    if (!p || *p >= record.size() || record[*p] != c) return std::nullopt;
    return *p + 1;
  };
  // Insisting on '(' next also rejects a longer type name that merely begins with the keyword.
  auto p = expect(*at + keyword.size(), '(');
  if (!p) return std::nullopt;
  p = expect(*p, '(');
  if (!p) return std::nullopt;
  std::array<double, 3> values{0.0, 0.0, 0.0};
  // Reads the number at *p and leaves p on the first character after it that is neither blank nor
  // comment, so the tests below can look at record[*p] directly. On failure values[k] may already
  // be set, but every caller then returns nullopt.
  const auto number = [&](std::size_t k) -> bool {
    const auto start = skip_ws_comments(record, *p);
    if (!start) return false;
    const auto n = leaf_number(record, *start);
    if (!n) return false;
    values[k] = n->first;
    const auto end = skip_ws_comments(record, n->second);
    if (!end) return false;
    p = *end;
    return true;
  };
  if (!number(0) || *p >= record.size() || record[*p] != ',') return std::nullopt;
  ++*p;
  if (!number(1) || *p >= record.size()) return std::nullopt;
  // Without this second comma the list has two numbers and values[2] keeps its 0.0, so ((1.,2.))
  // reads as 1, 2, 0.
  if (record[*p] == ',') {
    ++*p;
    if (!number(2) || *p >= record.size() || record[*p] != ')') return std::nullopt;
  } else if (record[*p] != ')') {
    return std::nullopt;
  }
  p = expect(*p + 1, ')');
  if (!p) return std::nullopt;
  const auto end = skip_ws_comments(record, *p);
  if (!end) return std::nullopt;
  // The record must stop here or go on with ';', so a second attribute or stray text sends the
  // caller to the slow route.
  if (*end == record.size() || record[*end] == ';') return values;
  return std::nullopt;
}

}  // namespace korvo::core::leaf_read

// ---- the slow leaf and the decoder's point and direction readers

namespace korvo::core::leaf_read {

std::optional<std::array<double, 3>> slow_leaf(const DecodedEntity& entity, const IfcType& expected) {
  // The size test comes before get(0), whose result is dereferenced without a null check.
  if (!(entity.ifc_type == expected) || entity.size() != 1) return std::nullopt;
  const auto* items = entity.get(0)->as_list();
  if (items == nullptr || items->size() < 2 || items->size() > 3) return std::nullopt;
  std::array<double, 3> out{0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < items->size(); ++k) {
    const AttributeValue& item = (*items)[k];
    double v = 0.0;
    if (const auto* i = item.get_if<attr::Integer>()) {
      v = static_cast<double>(i->value);
    } else if (const auto* f = item.get_if<attr::Float>()) {
      v = f->value;
    } else {
      return std::nullopt;
    }
    // One infinite or NaN coordinate rejects the whole leaf, so no partly filled array gets out.
    if (!std::isfinite(v)) return std::nullopt;
    out[k] = v;
  }
  return out;
}

}  // namespace korvo::core::leaf_read

namespace korvo::core {
namespace {

const IfcType& cartesian_point_type() {
  static const IfcType type = IfcType::from_str("IFCCARTESIANPOINT");
  return type;
}

const IfcType& direction_type() {
  static const IfcType type = IfcType::from_str("IFCDIRECTION");
  return type;
}

}  // namespace

// A failed text read is not reported, because an unusual layout may still decode. An error from
// decode_by_id is passed on unchanged, while MalformedRecord is kept for records that decode but
// have the wrong type or shape.
std::expected<EntityDecoder::Point3, Error> EntityDecoder::leaf3(std::uint32_t id, std::string_view keyword,
                                                                 const IfcType& type) {
  if (const auto text = record_text(id)) {
    if (const auto fast = leaf_read::fast_leaf(*text, keyword)) return *fast;
  }
  const auto entity = decode_by_id(id);
  if (!entity) return std::unexpected(entity.error());
  if (const auto slow = leaf_read::slow_leaf(*entity, type)) return *slow;
  return std::unexpected(refuse_malformed(id));
}

std::expected<EntityDecoder::Point3, Error> EntityDecoder::point3(std::uint32_t id) {
  return leaf3(id, "IFCCARTESIANPOINT", cartesian_point_type());
}

std::expected<EntityDecoder::Point3, Error> EntityDecoder::direction3(std::uint32_t id) {
  return leaf3(id, "IFCDIRECTION", direction_type());
}

std::expected<std::optional<EntityDecoder::Point3>, Error> EntityDecoder::leaf3_at(const DecodedEntity& entity,
                                                                                  std::size_t index,
                                                                                  std::string_view keyword,
                                                                                  const IfcType& type) {
  const AttributeValue* value = entity.get(index);
  // An index past the end, a null and a derived value all count as absent, which is a success
  // holding an empty optional.
  if (value == nullptr || value->is_null() || value->is_derived()) return std::optional<Point3>{};
  const auto ref = value->as_entity_ref();
  // A value that is present but no reference is blamed on the entity holding it, whereas leaf3
  // blames the referenced record.
  if (!ref) return std::unexpected(refuse_malformed(entity.id));
  const auto point = leaf3(*ref, keyword, type);
  if (!point) return std::unexpected(point.error());
  return std::optional<Point3>{*point};
}

std::expected<std::optional<EntityDecoder::Point3>, Error> EntityDecoder::point3_at(const DecodedEntity& entity,
                                                                                   std::size_t index) {
  return leaf3_at(entity, index, "IFCCARTESIANPOINT", cartesian_point_type());
}

std::expected<std::optional<EntityDecoder::Point3>, Error> EntityDecoder::direction3_at(const DecodedEntity& entity,
                                                                                       std::size_t index) {
  return leaf3_at(entity, index, "IFCDIRECTION", direction_type());
}

// The entity is already decoded, so the text route is skipped. Unlike direction3_of, a failure
// here is also registered through refuse_malformed.
std::expected<EntityDecoder::Point3, Error> EntityDecoder::point3_decoded(const DecodedEntity& point) const {
  if (const auto slow = leaf_read::slow_leaf(point, cartesian_point_type())) return *slow;
  return std::unexpected(refuse_malformed(point.id));
}

std::optional<EntityDecoder::Point3> EntityDecoder::direction3_of(const DecodedEntity& direction) const {
  return leaf_read::slow_leaf(direction, direction_type());
}

// Uses the text route alone and registers no refusal, so nullopt does not prove that the record is
// malformed.
std::optional<EntityDecoder::Point3> EntityDecoder::point3_fast(std::uint32_t id) {
  const auto text = record_text(id);
  if (!text) return std::nullopt;
  return leaf_read::fast_leaf(*text, "IFCCARTESIANPOINT");
}

}  // namespace korvo::core
