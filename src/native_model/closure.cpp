// Entity text and the reference closure: raw record text straight from the mapped file.

#include <deque>

#include "korvo/core/compatibility.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/ifc_type.hpp"
#include "native_model/byte_writer.hpp"
#include "native_model/native_model.hpp"
#include "native_model/seeded_hash.hpp"

namespace ostrel::native_model {

using korvo::core::ByteSpan;
using korvo::core::IfcType;
using namespace ostrel::model_data;

namespace {

// Plain ASCII ranges, independent of the locale and good for any byte value.
bool is_keyword_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// For "#12=IFCWALL(...);" the digits end at index 3, the keyword starts at 4 and the '(' stands at
// 11, which gives the 7 letters between. Other spellings, such as a blank before the '=', go to
// the scanner.
std::optional<std::string_view> record_keyword(std::string_view bytes, ByteSpan span) {
  // Tested first, since a reversed span would make the subtraction below wrap.
  if (span.start > span.end || span.end > bytes.size()) return std::nullopt;
  const std::string_view text = bytes.substr(span.start, span.end - span.start);
  // The common shape "#12=KEYWORD(...);" of a record the scanner delimited gives its keyword at
  // once: without the letters DATA in it, the scanner's own scan would start at its first byte and
  // find this same run.
  std::size_t i = 1;
  if (!text.empty() && text[0] == '#' && text.back() == ';') {
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i > 1 && i < text.size() && text[i] == '=') {
      const std::size_t start = ++i;
      if (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) {
        while (i < text.size() && is_keyword_byte(text[i])) ++i;
        if (i > start && i < text.size() && text[i] == '(' && !korvo::core::find_keyword(text, "DATA")) {
          return text.substr(start, i - start);
        }
      }
    }
  }
  korvo::core::EntityScanner scanner(text);
  const auto record = scanner.next_entity();
  if (!record) return std::nullopt;
  return record->keyword;
}

// A record without a readable keyword gives an empty text, so entity_text_payload still writes it,
// with keyword length 0.
std::string_view keyword_at(std::string_view bytes, ByteSpan span) {
  return record_keyword(bytes, span).value_or(std::string_view{});
}

// A u32 count, then for each record the id, its start, its byte length, the keyword with its own
// length, and the raw bytes. A 100-byte IFCWALL record takes 20 + 7 + 100 = 127 bytes. Ids without
// a span are left out; repeated ids are written again.
std::vector<std::uint8_t> entity_text_payload(const NativeModel& model, const std::vector<std::uint32_t>& ids) {
  Bytes out;
  // The guess of 128 bytes a record is capped at 2^20 ids, so a long list reserves about 128 MiB
  // at most up front.
  out.reserve(4 + 128 * std::min<std::size_t>(ids.size(), 1 << 20));
  // Holds the place of the count, known only once the ids without a span have been skipped.
  put_u32(out, 0);
  std::uint32_t count = 0;
  const std::string_view bytes = model.bytes();
  for (const std::uint32_t id : ids) {
    const auto span = model.span(id);
    if (!span) continue;
    const std::string_view keyword = keyword_at(bytes, *span);
    put_u32(out, id);
    put_u64(out, span->start);
    put_u32(out, static_cast<std::uint32_t>(span->end - span->start));
    put_text(out, keyword);
    put_bytes(out, bytes.substr(span->start, span->end - span->start));
    ++count;
  }
  patch_u32(out, 0, count);
  return out;
}

namespace {

Walk walk_class_of(std::string_view keyword) {
  static const IfcType kGeometryRoots[] = {
      IfcType::IfcRepresentationItem, IfcType::IfcRepresentation,   IfcType::IfcProductRepresentation,
      IfcType::IfcRepresentationMap,  IfcType::IfcObjectPlacement, IfcType::IfcRepresentationContext,
  };
  const IfcType type = korvo::core::ifc_type_from_keyword(keyword);
  for (const IfcType& root : kGeometryRoots) {
    if (type.is_subtype_of(root)) return Walk::Geometry;
  }
  if (type.is_subtype_of(IfcType::IfcProduct)) return Walk::Product;
  return Walk::General;
}

// Calls `take(id)` for every reference written outside strings after the record's '='.
template <class F>
void for_each_reference(std::string_view record, F&& take) {
  // Starting after the '=' keeps the record's own id out: "#12=IFCWALL('a#9',#5);" gives only 5.
  const std::size_t eq = record.find('=');
  if (eq == std::string_view::npos) return;
  bool in_string = false;
  for (std::size_t i = eq + 1; i < record.size(); ++i) {
    const char c = record[i];
    if (c == '\'') {
      // A quote inside a string is written twice, which flips the flag twice and leaves it as it
      // was.
      in_string = !in_string;
      continue;
    }
    if (in_string || c != '#') continue;
    std::size_t j = i + 1;
    std::uint64_t value = 0;
    bool overflow = false;
    while (j < record.size() && record[j] >= '0' && record[j] <= '9') {
      if (!overflow) {
        value = value * 10 + static_cast<std::uint64_t>(record[j] - '0');
        // Digits are still consumed but no longer added, so an id past 32 bits is dropped instead
        // of wrapping into another record's id.
        if (value > UINT32_MAX) overflow = true;
      }
      ++j;
    }
    if (j > i + 1 && !overflow) take(static_cast<std::uint32_t>(value));
    i = j - 1;
  }
}

}  // namespace

// Walks breadth first, so roots come first and then records by distance. The cap is tested after a
// record is added: with a cap of 100 and records of 60 bytes, two are returned.
std::vector<std::uint32_t> closure_ids(const NativeModel& model, const std::vector<std::uint32_t>& roots,
                                       bool geometry, std::uint64_t byte_cap) {
  struct Pending {
    std::uint32_t id;
    bool root;
  };
  std::deque<Pending> queue;
  // Ids ever queued: a reference to one of them would be taken after it and skipped as visited,
  // so queueing it again changes nothing but the queue's size.
  IdHashSet queued;
  IdHashSet visited;
  TextHashMap<Walk> classes;
  std::vector<std::uint32_t> result;
  std::uint64_t total = 0;
  const std::string_view bytes = model.bytes();

  // All roots are marked before the walk, so a root that another root refers to keeps its root
  // flag. Repeated roots are queued again and dropped by visited.
  for (const std::uint32_t id : roots) {
    queue.push_back({id, true});
    queued.insert(id);
  }
  while (!queue.empty()) {
    const Pending next = queue.front();
    queue.pop_front();
    if (!visited.insert(next.id).second) continue;
    const auto span = model.span(next.id);
    if (!span) continue;
    bool follow = true;
    // Roots skip the class rules: a product given as a root is followed, and a geometry root is
    // listed even when geometry is false.
    if (!next.root) {
      const std::string_view keyword = keyword_at(bytes, *span);
      auto found = classes.find(keyword);
      if (found == classes.end()) found = classes.emplace(keyword, walk_class_of(keyword)).first;
      switch (found->second) {
        case Walk::Geometry:
          // Leaves the record out altogether, so nothing is reached through it either.
          if (!geometry) continue;
          break;
        case Walk::Product:
          // Listed but not entered, so the walk does not spread from one product into all that it
          // refers to.
          follow = false;
          break;
        case Walk::General:
          break;
      }
    }
    result.push_back(next.id);
    total += span->end - span->start;
    if (total > byte_cap) break;
    if (!follow) continue;
    for_each_reference(bytes.substr(span->start, span->end - span->start), [&](std::uint32_t ref) {
      // Marking at queueing time also ends cycles: if #1 and #2 refer to each other, neither is
      // queued twice.
      if (queued.insert(ref).second) queue.push_back({ref, false});
    });
  }
  return result;
}

}  // namespace ostrel::native_model
