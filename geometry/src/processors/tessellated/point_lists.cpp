/*
 * Reads coordinates and indices into flat arrays, from the raw record text where it can be parsed
 * and from decoded attributes otherwise. read_point_list picks the route and hands its result to
 * admit_point_list, which decides between the points, an empty list and a refusal. The index
 * readers keep a sentinel in place of an unusable entry, so later entries hold their positions.
 */
#include "processors/tessellated/point_lists.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include "korvo/core/decoder.hpp"
#include "korvo/core/fast_parse.hpp"
#include "korvo/core/list_items.hpp"
#include "korvo/core/step_number.hpp"
#include "router/decode_util.hpp"

namespace korvo::geometry::tessellated {

namespace {

// The raw-text tokenizer of the offset path: every number of the span flattened in order, or none
// when the span is not a well-formed nested list of numbers.
std::optional<std::vector<double>> tokenize_numbers(std::string_view span) {
  // A small state machine: depth counts open lists, value_ended means a number or a closed list
  // was just read, and after_comma means another value must follow. "((1,2),(3,4))" gives 1, 2, 3,
  // 4. The nesting itself is not recorded.
  std::vector<double> out;
  // A guess of one number per eight characters; it affects reallocation, not the result.
  out.reserve(span.size() / 8);
  std::size_t depth = 0;
  bool value_ended = false;
  bool after_comma = false;
  std::size_t i = 0;
  while (i < span.size()) {
    const char c = span[i];
    switch (c) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
        ++i;
        continue;
      case '(':
        // A list cannot start right after a value without a comma, so "(1(2))" is refused.
        if (value_ended) return std::nullopt;
        ++depth;
        after_comma = false;
        ++i;
        continue;
      case ')':
        // Refuses an unmatched parenthesis and a trailing comma as in "(1,)", while "()" passes
        // and adds no numbers.
        if (depth == 0 || after_comma) return std::nullopt;
        --depth;
        value_ended = true;
        after_comma = false;
        ++i;
        continue;
      case ',':
        // Refuses a comma with no value before it, as in "(,1)" or "(1,,2)".
        if (!value_ended) return std::nullopt;
        after_comma = true;
        value_ended = false;
        ++i;
        continue;
      default: {
        if (value_ended) return std::nullopt;
        // The parser returns the number and how many characters it used, which is how far i
        // advances.
        const auto number = core::parse_step_numeric(span.substr(i));
        if (!number) return std::nullopt;
        out.push_back(number->first);
        value_ended = true;
        after_comma = false;
        i += number->second;
        continue;
      }
    }
  }
  if (after_comma || depth != 0) return std::nullopt;
  return out;
}

// A number inside an attribute value: a real, an integer or a typed value holding one; else 0.
double number_or_zero(const core::AttributeValue* value) noexcept {
  if (value == nullptr) return 0.0;
  return value->as_float().value_or(0.0);
}

// The points of a CoordList value by the point item rule, each component less its offset and
// narrowed; items that are not lists are skipped.
std::vector<float> decoded_points(const core::AttributeValue& coord_list, const std::optional<Vector3>& offset) {
  // Each list item yields exactly three floats: (1,2) becomes 1, 2, 0, and a fourth component is
  // ignored. The offset also applies to a filled-in zero, so with an offset z of 5 the missing z
  // becomes -5.
  std::vector<float> out;
  const auto* items = coord_list.as_list();
  if (items == nullptr) return out;
  out.reserve(items->size() * 3);
  for (const core::AttributeValue& item : *items) {
    const auto* point = item.as_list();
    if (point == nullptr) continue;
    const std::array<double, 3> o = offset ? std::array<double, 3>{offset->x, offset->y, offset->z}
                                           : std::array<double, 3>{0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < 3; ++k) {
      const double v = number_or_zero(k < point->size() ? &(*point)[k] : nullptr);
      // The subtraction comes before the narrowing, because floats near 500000 are 0.03125 apart:
      // 500000.123 less 500000 keeps its 0.123 this way.
      out.push_back(static_cast<float>(offset ? v - o[k] : v));
    }
  }
  return out;
}

// The record's coordinates do not fit in single precision: it is refused like a record holding a
// REAL beyond the double range.
core::Error refuse_record(core::EntityDecoder& decoder, std::uint32_t id) { return decoder.refuse_record(id); }

}  // namespace

// Given raw points, it returns them, after a finiteness scan if check is set. Given none, it
// decodes the record just to learn whether it must be refused, and otherwise answers with an empty
// list.
Result<std::vector<float>> admit_point_list(core::EntityDecoder& decoder, std::uint32_t id,
                                            std::optional<std::vector<float>> raw, bool check) {
  if (raw) {
    if (check) {
      for (const float v : *raw) {
        if (!std::isfinite(v)) return std::unexpected(Error(refuse_record(decoder, id)));
      }
    }
    return std::move(*raw);
  }
  auto entity = decoder.decode_by_id(id);
  if (!entity) {
    // An unrepresentable real is passed on as an error; any other decoding failure counts as an
    // empty point list.
    if (entity.error().kind() == core::ErrorKind::UnrepresentableReal) return std::unexpected(Error(entity.error()));
    return std::vector<float>{};
  }
  if (const core::AttributeValue* coords = entity->get(0)) {
    // The points are decoded without an offset and then discarded, since this pass looks only for
    // values that do not fit a float, such as 1e39.
    for (const float v : decoded_points(*coords, std::nullopt)) {
      if (!std::isfinite(v)) return std::unexpected(Error(refuse_record(decoder, id)));
    }
  }
  return std::vector<float>{};
}

Result<std::vector<float>> read_point_list(core::EntityDecoder& decoder, std::uint32_t id,
                                           const std::optional<Vector3>& offset) {
  if (const auto record = decode_util::record_text(decoder, id)) {
    const auto span = core::fast_parse::coordinate_list_span(*record);
    // Text without a coordinate list is not an error in itself; the admission turns it into an
    // empty list or a refusal.
    if (!span) return admit_point_list(decoder, id, std::nullopt, false);
    if (!offset) return admit_point_list(decoder, id, core::fast_parse::try_parse_coordinates_direct(*span), false);
    // tokenize_numbers has no case for a slash, so text containing one goes to the other parser.
    std::optional<std::vector<double>> numbers = span->find('/') != std::string_view::npos
                                                     ? core::fast_parse::parse_coordinates_f64(*span)
                                                     : tokenize_numbers(*span);
    std::optional<std::vector<float>> narrowed;
    if (numbers) {
      const std::array<double, 3> o{offset->x, offset->y, offset->z};
      narrowed.emplace();
      narrowed->reserve(numbers->size());
      for (std::size_t i = 0; i < numbers->size(); ++i) {
        // The nesting is gone, so the axis comes from the position: number 7 has 7 % 3 = 1 and
        // loses the y offset. This relies on three numbers per point.
        narrowed->push_back(static_cast<float>((*numbers)[i] - o[i % 3]));
      }
    }
    return admit_point_list(decoder, id, std::move(narrowed), true);
  }
  // Reached when the decoder has no text for the record. Here a failed decode or a missing list is
  // returned as an error, not as an empty list.
  auto entity = decoder.decode_by_id(id);
  if (!entity) return std::unexpected(Error(std::move(entity.error())));
  if (entity->size() == 0) return std::unexpected(Error::geometry("CartesianPointList3D missing CoordList"));
  const core::AttributeValue& coords = *entity->get(0);
  if (coords.as_list() == nullptr) return std::unexpected(Error::geometry("Expected coordinate list"));
  return admit_point_list(decoder, id, decoded_points(coords, offset), true);
}

// The largest accepted value, 4294967295, becomes 4294967294, so a converted index cannot equal
// the sentinel. A real such as 3.0 is not accepted as an index.
std::uint32_t convert_index(const core::AttributeValue& value) noexcept {
  if (value.kind() != core::AttributeValue::Kind::Integer) return kIndexSentinel;
  const auto v = value.as_int();
  if (!v || *v < 1 || *v > std::int64_t{0xFFFFFFFF}) return kIndexSentinel;
  return static_cast<std::uint32_t>(*v - 1);
}

namespace indices {

namespace {

// The text between the record's outermost parentheses.
std::optional<std::string_view> argument_text(std::string_view record) {
  // The search for the opening parenthesis starts at the equals sign, if there is one, and the
  // closing one is sought from the end. "#5=X(a,(b));" gives "a,(b)".
  const std::size_t eq = record.find('=');
  const std::size_t open = record.find('(', eq == std::string_view::npos ? 0 : eq);
  const std::size_t close = record.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return std::nullopt;
  return record.substr(open + 1, close - open - 1);
}

}  // namespace

Result<std::vector<std::uint32_t>> read_triangle_coord_index(const core::DecodedEntity& face_set,
                                                             core::EntityDecoder& decoder) {
  if (const auto record = decode_util::record_text(decoder, face_set.id)) {
    if (const auto args = argument_text(*record)) {
      const auto items = core::split_top_level_args_str(*args);
      if (items.size() > 3) {
        // If the text cannot be read as an index list, control falls through to the decoded
        // attributes below.
        if (auto list = core::fast_parse::read_coord_index(items[3])) return std::move(*list);
      }
    }
  }
  if (face_set.size() < 4) return std::unexpected(Error::geometry("TriangulatedFaceSet missing CoordIndex"));
  const auto* list = face_set.get(3)->as_list();
  if (list == nullptr) return std::unexpected(Error::geometry("Expected face index list"));
  std::vector<std::uint32_t> out;
  out.reserve(list->size() * 3);
  for (const core::AttributeValue& item : *list) {
    const auto* triangle = item.as_list();
    if (triangle != nullptr && triangle->size() == 3) {
      for (const core::AttributeValue& v : *triangle) out.push_back(convert_index(v));
    } else {
      // An item that is not a triple still takes three entries, so the triangles after it keep
      // their numbers.
      out.insert(out.end(), {kIndexSentinel, kIndexSentinel, kIndexSentinel});
    }
  }
  return out;
}

std::optional<std::vector<std::uint32_t>> read_pn_index(const core::DecodedEntity& entity, std::size_t position) {
  const core::AttributeValue* value = entity.get(position);
  if (value == nullptr) return std::nullopt;
  const auto* list = value->as_list();
  if (list == nullptr) return std::nullopt;
  std::vector<std::uint32_t> out;
  out.reserve(list->size());
  for (const core::AttributeValue& item : *list) {
    // One nested list rejects the whole index, whereas another unusable item becomes a sentinel
    // and keeps the length.
    if (item.as_list() != nullptr) return std::nullopt;
    out.push_back(convert_index(item));
  }
  return out;
}

}  // namespace indices

bool orients_outward(const core::AttributeValue* value) noexcept {
  if (value == nullptr) return false;
  const auto text = value->as_enum();
  // The text is compared without the enclosing dots and with case respected.
  return text && (*text == "T" || *text == "TRUE");
}

}  // namespace korvo::geometry::tessellated
