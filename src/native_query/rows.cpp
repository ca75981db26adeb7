// Property rows (from the query index), the catalogue of property names (a fresh scan of the raw
// record text) and the attribute string query (a fresh scan with decoding of requested keywords).

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/step_record.hpp"
#include "korvo/core/step_string.hpp"
#include "korvo/core/unicode.hpp"
#include "native_model/byte_writer.hpp"
#include "native_query/query_index.hpp"

namespace ostrel::native_query {

using korvo::core::EntityDecoder;
using korvo::core::EntityScanner;
using korvo::core::StepRecord;
using native_model::NativeModel;
using namespace ostrel::model_data;

namespace {

// Builds three little binary replies about a model's properties. Rows come from a prepared index:
// matching members are expanded to one row per element of their set, cut at a byte cap, sorted if
// type sets exist, then written out. The catalogue and the attribute strings instead walk the
// model's raw records with a scanner, the former interning names so that duplicates can be dropped
// by a number key. Each reply begins with a u32 entry count, and the capped replies add up entry
// sizes beforehand, so the size sums must stay in step with the writers.
constexpr std::uint32_t kNotTypeAttached = UINT32_MAX;

struct Row {
  std::uint32_t element;
  std::uint32_t ordinal;
  // Points into the index's member list, so a row is valid only while the index lives and its
  // members do not move.
  const Member* member;
};

void put_row(Bytes& out, const QueryIndex& index, const Row& row) {
  const Member& m = *row.member;
  const SetInfo& set = index.sets[m.set];
  // The numeric field is written for every kind to keep the layout fixed. Null and the default
  // kind 3 leave it at 0.0, so a reader must look at the kind before using the number.
  const JsVal& value = m.value();
  std::uint8_t flags = 0;
  if (m.number()) flags |= 1;
  if (row.ordinal != kNotTypeAttached) flags |= 2;
  std::uint8_t kind = 3;
  double number = 0.0;
  switch (value.kind()) {
    case JsVal::Kind::Null:
      kind = 0;
      break;
    case JsVal::Kind::Boolean:
      kind = 1;
      number = *value.boolean() ? 1.0 : 0.0;
      break;
    case JsVal::Kind::Number:
      kind = 2;
      number = *value.number();
      break;
    default:
      break;
  }
  put_u32(out, row.element);
  put_u32(out, set.id);
  put_u8(out, flags);
  put_u8(out, kind);
  put_f64(out, number);
  put_text(out, set.name);
  put_text(out, m.name());
  put_text(out, m.text());
}

// The fixed 30 bytes are two u32 ids (8), flags and kind (2), the f64 (8) and three u32 text
// lengths (12). Any change to the fields in put_row must change this sum too, as the cap and the
// reservation rest on it.
std::uint64_t row_bytes(const QueryIndex& index, const Member& m) {
  return 30 + index.sets[m.set].name.size() + m.name().size() + m.text().size();
}

}  // namespace

std::vector<std::uint8_t> property_rows(const QueryIndex& index, std::string_view name,
                                        const std::optional<std::string>& set, std::uint64_t byte_cap) {
  // A missing filter and one that trims to nothing both end up empty, which means that no set is
  // filtered out.
  const std::string filter =
      set ? korvo::core::unicode::to_lower(korvo::core::unicode::trim(*set)) : std::string();
  // Whether a set's lower-cased name is the filter, found once per set when a filter asks.
  std::vector<std::optional<bool>> set_matches(filter.empty() ? 0 : index.sets.size());
  const auto set_passes = [&](std::size_t pos) {
    // This return must come first: without a filter set_matches has no elements, and indexing it
    // would be out of bounds.
    if (filter.empty()) return true;
    auto& cached = set_matches[pos];
    if (!cached) cached = korvo::core::unicode::to_lower(index.sets[pos].name) == filter;
    return *cached;
  };

  std::vector<Row> rows;
  // Starts at 4 for the row count at the head of the reply.
  std::uint64_t bytes = 4;
  bool full = false;
  for (const std::size_t position : matching_members(index, name)) {
    const Member& member = index.members[position];
    const SetInfo& info = index.sets[member.set];
    if (info.elements.empty() || !set_passes(member.set)) continue;
    const std::uint64_t each = row_bytes(index, member);
    for (const std::uint32_t element : info.elements) {
      // The first row that does not fit ends the collection for all remaining members too, even if
      // a later row would be smaller. With a cap of 100 and rows of 40 bytes, the total goes 4,
      // 44, 84, and the third row stops it.
      if (bytes + each > byte_cap) {
        full = true;
        break;
      }
      bytes += each;
      rows.push_back({element, index.type_order(info.id, element).value_or(kNotTypeAttached), &member});
    }
    if (full) break;
  }
  // Sorting happens after the cap, so the cap keeps rows by member order and not by element. Rows
  // without a type order carry UINT32_MAX and therefore come last within their element, and the
  // stable sort leaves equal rows in member order.
  if (!index.type_set_order.empty()) {
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      if (a.element != b.element) return a.element < b.element;
      return a.ordinal < b.ordinal;
    });
  }
  Bytes out;
  out.reserve(bytes);
  put_u32(out, static_cast<std::uint32_t>(rows.size()));
  for (const Row& row : rows) put_row(out, index, row);
  return out;
}

namespace {

// The decoded text of a record's first string item, when it is a non-empty string literal.
std::optional<std::string> literal_item(korvo::core::StepListItems& items) {
  // Consumes exactly one item even when the result is empty, so the caller decides which attribute
  // is read by how far it has advanced the iterator.
  const auto item = items.next();
  if (!item) return std::nullopt;
  auto text = korvo::core::decode_step_literal(*item);
  if (!text) return std::nullopt;
  std::string out = std::move(*text).into_owned();
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_physical_complex_quantity(const StepRecord& view) {
  static constexpr std::string_view kKeyword = "IFCPHYSICALCOMPLEXQUANTITY";
  // The usual path; the backward search below runs only when the record yields no keyword.
  if (const auto keyword = view.keyword_bytes()) {
    return korvo::core::unicode::equals_ascii_ignore_case(*keyword, kKeyword);
  }
  // Without a plain keyword run: the bytes just before the attribute list.
  const std::string_view text = view.text();
  std::size_t end = std::min(view.open_at(), text.size());
  while (end > 0 && (text[end - 1] == ' ' || (text[end - 1] >= 9 && text[end - 1] <= 13))) --end;
  // Asks for one byte more than the 26 of the keyword, so that text[start - 1] in the next check
  // exists.
  if (end < kKeyword.size() + 1) return false;
  const std::size_t start = end - kKeyword.size();
  // An identifier byte in front means that the match is only the tail of a longer keyword.
  if (is_identifier_byte(text[start - 1])) return false;
  return korvo::core::unicode::equals_ascii_ignore_case(text.substr(start, kKeyword.size()), kKeyword);
}

// Texts by number, each distinct text stored once.
class Interned {
 public:
  std::uint32_t id(std::string text) {
    // Ids count up from 0 in order of first appearance, because the size is taken before the new
    // text is added. A known text returns its earlier id and leaves texts_ alone.
    auto [it, fresh] = ids_.try_emplace(std::move(text), static_cast<std::uint32_t>(texts_.size()));
    if (fresh) texts_.push_back(&it->first);
    return it->second;
  }
  [[nodiscard]] const std::string& text(std::uint32_t id) const { return *texts_[id]; }

 private:
  OwnedTextHashMap<std::uint32_t> ids_;
  // Points at the map's own keys, indexed by id. This relies on keys keeping their address while
  // the map grows.
  std::vector<const std::string*> texts_;
};

constexpr std::uint32_t kNoName = UINT32_MAX;

}  // namespace

std::vector<std::uint8_t> property_catalog(const NativeModel& model, std::uint64_t byte_cap) {
  const std::string_view bytes = model.bytes();
  EntityDecoder decoder = model.any_decoder();
  Interned names;
  // A member's name id (kNoName: the member is skipped), found once per member and kind however
  // many sets list it.
  FlatMap<std::uint32_t> member_names;
  FlatSet seen;  // (kind, set name id, property name id)
  struct Entry {
    bool quantity;
    std::uint32_t set;
    std::uint32_t property;
  };
  std::vector<Entry> entries;
  std::uint64_t reply_bytes = 4;
  std::vector<std::uint32_t> member_ids;
  EntityScanner scanner(bytes);
  while (const auto record = scanner.next_entity()) {
    const bool quantity = record->keyword == "IFCELEMENTQUANTITY";
    if (!quantity && record->keyword != "IFCPROPERTYSET") continue;
    const auto view = StepRecord::parse(bytes.substr(record->start, record->end - record->start));
    if (!view) continue;
    auto items = view->items();
    // Steps over the first two attributes so that literal_item reads the third, the set's name.
    // Sets without a usable name are left out.
    if (!items.next() || !items.next()) continue;
    auto set_name = literal_item(items);
    if (!set_name) continue;
    // The member list is attribute 4 of a property set but 5 of an element quantity, counted from
    // 0.
    if (!view->ref_list_at(quantity ? 5 : 4, member_ids)) continue;
    const std::uint32_t set_id = names.id(std::move(*set_name));
    for (const std::uint32_t member_id : member_ids) {
      // The kind is part of the key because quantities must pass extra tests below: member 21 is
      // stored under 42 for a property set and 43 for a quantity set. The slot starts as kNoName,
      // so each early continue below also records the member as skipped for later sets.
      auto [name_slot, fresh] = member_names.try_emplace((std::uint64_t{member_id} << 1) | (quantity ? 1 : 0), kNoName);
      if (fresh) {
        const auto span = model.span(member_id);
        if (!span) continue;
        const auto member = StepRecord::parse(bytes.substr(span->start, span->end - span->start));
        if (!member) continue;
        auto member_items = member->items();
        auto property = literal_item(member_items);
        if (!property) continue;
        if (quantity) {
          if (is_physical_complex_quantity(*member)) continue;
          const auto entity = decoder.decode_at_with_id(member_id, span->start, span->end);
          if (!entity) continue;
          // Only a real value that is infinite or not a number excludes the quantity; a missing
          // value or one of another type is let through.
          if (const auto* value = entity->get(3)) {
            const auto* real = value->get_if<korvo::core::attr::Float>();
            if (real != nullptr && !std::isfinite(real->value)) continue;
          }
        }
        *name_slot = names.id(std::move(*property));
      }
      const std::uint32_t property_id = *name_slot;
      if (property_id == kNoName) continue;
      // Interned ids below 2^31 each: the key holds the kind, the set name and the property name.
      const std::uint64_t key = (std::uint64_t{quantity ? 1U : 0U} << 63) | (std::uint64_t{set_id} << 32) | property_id;
      // The key is recorded before the cap is tested, so an entry that did not fit is not tried
      // again when it recurs.
      if (!seen.insert(key)) continue;
      // One byte for the kind and two u32 text lengths make the 9; names of 4 and 5 bytes give an
      // entry of 18.
      const std::uint64_t entry_bytes = 9 + names.text(set_id).size() + names.text(property_id).size();
      // Unlike the rows above, an oversized entry is passed over and the scan goes on, so shorter
      // ones after it can still be listed.
      if (reply_bytes + entry_bytes > byte_cap) continue;
      reply_bytes += entry_bytes;
      entries.push_back({quantity, set_id, property_id});
    }
  }
  Bytes out;
  out.reserve(reply_bytes);
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& entry : entries) {
    put_u8(out, entry.quantity ? 1 : 0);
    put_text(out, names.text(entry.set));
    put_text(out, names.text(entry.property));
  }
  return out;
}

std::vector<std::uint8_t> attribute_strings(const NativeModel& model, const std::vector<AttributeSlot>& slots) {
  OwnedTextHashMap<const AttributeSlot*> by_keyword;
  // When two slots name the same keyword, the later one wins. The map stores pointers into the
  // caller's vector.
  for (const auto& slot : slots) by_keyword[slot.keyword] = &slot;

  Bytes out;
  // Reserves the first four bytes for the count, which is known only after the scan and patched in
  // at the end.
  put_u32(out, 0);
  std::uint32_t count = 0;
  if (!by_keyword.empty()) {
    const std::string_view bytes = model.bytes();
    const EntityDecoder decoder(bytes);
    EntityScanner scanner(bytes);
    while (const auto record = scanner.next_entity()) {
      auto found = by_keyword.find(record->keyword);
      if (found == by_keyword.end()) {
        // Upper-casing is tried only after the exact lookup fails and a lower-case letter is
        // present, which spares the many unrelated upper-case keywords a second lookup. Slots must
        // be given in upper case to be found this way.
        const bool has_lower =
            std::any_of(record->keyword.begin(), record->keyword.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        if (!has_lower) continue;
        found = by_keyword.find(korvo::core::unicode::to_ascii_upper(record->keyword));
        if (found == by_keyword.end()) continue;
      }
      const AttributeSlot& slot = *found->second;
      const auto entity = decoder.decode_at_uncached(record->start, record->end);
      // The size check must precede the dereference of get below; records too short for the slot
      // give no row.
      if (!entity || slot.index >= entity->size()) continue;
      const korvo::core::AttributeValue& value = *entity->get(slot.index);
      using Kind = korvo::core::AttributeValue::Kind;
      if (value.kind() == Kind::Enum && slot.reject_enum) continue;
      // Only these kinds turn into strings; anything else would give no row.
      if (value.kind() != Kind::String && value.kind() != Kind::Binary && value.kind() != Kind::Enum &&
          value.kind() != Kind::Derived) {
        continue;
      }
      const JsVal js = js_of(value);
      const std::string* text = js.string();
      if (text == nullptr || text->empty()) continue;
      put_u32(out, record->id);
      put_text(out, *text);
      ++count;
    }
  }
  patch_u32(out, 0, count);
  return out;
}

}  // namespace ostrel::native_query
