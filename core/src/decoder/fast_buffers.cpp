// Decoder fast paths over record text: reference lists, poly-loops, face bounds and plain faces.
#include <cmath>

#include "decoder/fast_buffers.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/step_record.hpp"
#include "parser/text_rules.hpp"

namespace korvo::core {

using namespace text_rules;

namespace fast_buffers {
namespace {

// "#" and digits as the poly-loop readers take them: nine digits accumulate directly, longer runs
// with an overflow check.
std::optional<RefRead> loop_ref(std::string_view text, std::size_t at) noexcept { return read_ref(text, at); }

// Blanks only (no comments) between the tokens of a canonical face.
std::size_t skip_blanks(std::string_view text, std::size_t pos) noexcept {
  while (pos < text.size() && is_ws(text[pos])) ++pos;
  // May equal the text length, so callers test the position before reading a character there.
  return pos;
}

}  // namespace

// Walks the text once from left to right and gives up at the first departure from the canonical
// form. "#12 = IFCFACE((#30,#31));" yields 12.
std::optional<std::uint32_t> plain_face_declared_id(std::string_view text) {
  std::size_t pos = skip_blanks(text, 0);
  const auto declared = loop_ref(text, pos);
  if (!declared) return std::nullopt;
  pos = skip_blanks(text, declared->end);
  // Takes one expected character and the blanks behind it; on a mismatch the position stays where
  // it was.
  const auto expect = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    pos = skip_blanks(text, pos + 1);
    return true;
  };
  if (!expect('=')) return std::nullopt;
  // The comparison is case-sensitive, so a lower-case keyword is not treated as canonical.
  if (text.substr(pos, 7) != "IFCFACE") return std::nullopt;
  pos += 7;
  // Turns away longer keywords that begin with the same seven letters, such as IFCFACEBOUND.
  if (pos < text.size() && is_ident(text[pos])) return std::nullopt;
  pos = skip_blanks(text, pos);
  if (!expect('(') || !expect('(')) return std::nullopt;
  // Each round demands a reference, so an empty list and a comma before the closing parenthesis
  // both fail.
  for (;;) {
    const auto ref = loop_ref(text, pos);
    if (!ref) return std::nullopt;
    pos = skip_blanks(text, ref->end);
    if (pos < text.size() && text[pos] == ',') {
      pos = skip_blanks(text, pos + 1);
      continue;
    }
    break;
  }
  if (!expect(')') || !expect(')')) return std::nullopt;
  if (pos >= text.size() || text[pos] != ';') return std::nullopt;
  return declared->id;
}

}  // namespace fast_buffers

// Reads the coordinates straight from the record text, without creating a decoded entity and
// without consulting or filling the point cache.
std::optional<EntityDecoder::Point3> EntityDecoder::get_cartesian_point_fast(std::uint32_t id) {
  const auto text = record_text(id);
  if (!text) return std::nullopt;
  const auto view = StepRecord::parse(*text);
  if (!view) return std::nullopt;
  return view->point_at();
}

namespace {

std::optional<std::vector<std::uint32_t>> first_ref_list(std::optional<std::string_view> text, std::size_t room) {
  if (!text) return std::nullopt;
  const auto view = StepRecord::parse(*text);
  if (!view) return std::nullopt;
  std::vector<std::uint32_t> ids;
  ids.reserve(room);
  // An empty list counts as failure, so callers that receive a list can rely on at least one id.
  if (!view->ref_list_at(0, ids) || ids.empty()) return std::nullopt;
  return ids;
}

}  // namespace

// The number is only the initial room for ids; longer lists grow as usual.
std::optional<std::vector<std::uint32_t>> EntityDecoder::get_entity_ref_list_fast(std::uint32_t id) {
  return first_ref_list(record_text(id), 32);
}

std::optional<std::vector<std::uint32_t>> EntityDecoder::get_polyloop_point_ids_fast(std::uint32_t id) {
  return first_ref_list(record_text(id), 8);
}

// Walks the reference list in the text and resolves each point as it is met, from the point cache
// or else from the point's own record. Any failure leaves out empty, so no partial loop is seen,
// but points already resolved stay cached for other loops.
bool EntityDecoder::get_polyloop_coords_cached_into(std::uint32_t id, std::vector<Point3>& out) {
  out.clear();
  out.reserve(8);
  const auto fail = [&out] {
    out.clear();
    return false;
  };
  const auto text = record_text(id);
  if (!text) return fail();
  const auto view = StepRecord::parse(*text);
  if (!view) return fail();
  const std::string_view t = *text;
  // Steps past the record's opening parenthesis to reach the one that opens the list.
  auto pos = skip_ws_comments(t, view->open_at() + 1);
  if (!pos || *pos >= t.size() || t[*pos] != '(') return fail();
  pos = skip_ws_comments(t, *pos + 1);
  if (!pos || *pos >= t.size() || t[*pos] == ')') return fail();
  for (;;) {
    const auto ref = read_ref(t, *pos);
    if (!ref) return fail();
    // Skips the lookup while the cache is still empty; it counts as a miss like any other.
    const Point3* cached = point_cache_.empty() ? nullptr : point_cache_.find(ref->id);
    if (cached != nullptr) {
      ++point_cache_hits_;
      out.push_back(*cached);
    } else {
      ++point_cache_misses_;
      const auto point_text = record_text(ref->id);
      if (!point_text) return fail();
      const auto point_view = StepRecord::parse(*point_text);
      if (!point_view) return fail();
      const auto point = point_view->point_at();
      if (!point) return fail();
      point_cache_.insert_or_assign(ref->id, *point);
      out.push_back(*point);
    }
    pos = skip_ws_comments(t, ref->end);
    if (!pos || *pos >= t.size()) return fail();
    if (t[*pos] == ')') break;
    if (t[*pos] != ',') return fail();
    pos = skip_ws_comments(t, *pos + 1);
    // After a comma the loop goes back to read_ref, so "(#1,#2,#3,)" fails instead of ending at
    // the parenthesis.
    if (!pos) return fail();
  }
  // Fewer than three points cannot bound an area. Repeated references are counted each time, as
  // nothing is deduplicated here.
  if (out.size() < 3) return fail();
  return true;
}

std::optional<std::vector<EntityDecoder::Point3>> EntityDecoder::get_polyloop_coords_cached(std::uint32_t id) {
  std::vector<Point3> points;
  if (!get_polyloop_coords_cached_into(id, points)) return std::nullopt;
  return points;
}

std::optional<EntityDecoder::FaceBound> EntityDecoder::get_face_bound_fast(std::uint32_t id) {
  const auto text = record_text(id);
  if (!text) return std::nullopt;
  const auto view = StepRecord::parse(*text);
  if (!view) return std::nullopt;
  const bool outer = view->keyword_is("IFCFACEOUTERBOUND");
  const auto bound = view->ref_and_enum();
  if (!bound) return std::nullopt;
  // Only F or f reverses the bound. A missing or different enum value leaves the orientation flag
  // true.
  const bool reversed = bound->second && (*bound->second == "F" || *bound->second == "f");
  return FaceBound{bound->first, !reversed, outer};
}

// An id that already has a decoded entity is answered false before its text is looked at.
bool EntityDecoder::is_plain_face(std::uint32_t id) {
  if (!entity_cache_.empty() && entity_cache_.contains(id)) return false;
  const auto text = record_text(id);
  if (!text) return false;
  // Compares an optional with the id: text that is not canonical gives none, which equals no id,
  // and a record declaring another id fails as well.
  return fast_buffers::plain_face_declared_id(*text) == id;
}

// Finds out whether a loop involves a point with a number too large to represent. It records and
// returns the first such point and does not look at the rest; a loop whose list cannot be read
// gives no refusal.
std::optional<Error> EntityDecoder::polyloop_refusal(std::uint32_t id) {
  const auto ids = first_ref_list(record_text(id), 8);
  if (!ids) return std::nullopt;
  for (const std::uint32_t point_id : *ids) {
    const bool strict = strict_reals_;
    // Under strict reals the decode itself could fail and hide the value. Switched off, the
    // overflowing coordinate comes back and can be tested below.
    strict_reals_ = false;
    const auto point = decode_by_id(point_id);
    strict_reals_ = strict;
    // A point that cannot be decoded for some other reason is passed over, since only non-finite
    // coordinates count here.
    if (!point) continue;
    const AttributeValue* first = point->get(0);
    const auto* items = first ? first->as_list() : nullptr;
    if (items == nullptr) continue;
    for (const auto& item : *items) {
      const auto v = item.as_float();
      if (v && !std::isfinite(*v)) return refuse_record(point_id);
    }
  }
  return std::nullopt;
}

}  // namespace korvo::core
