// The entity store payload: keyword classification, the second scan and the byte layout.

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "korvo/core/compatibility.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/report_sink.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/core/units.hpp"
#include "native_model/byte_writer.hpp"
#include "native_store/native_store.hpp"
#include "native_store/relationship_collector.hpp"

namespace ostrel::native_store {

using korvo::core::AttributeValue;
using korvo::core::DecodedEntity;
using korvo::core::EntityDecoder;
using korvo::core::EntityScanner;
using korvo::core::IfcType;
using namespace ostrel::model_data;

namespace {

// These are never listed, although the IFCREL prefix or the root test in classify_keyword would
// accept some of them. They end up grouped instead: IFCRELDEFINESBYPROPERTIES gets no record of
// its own, only its id in the keyword's group.
constexpr std::string_view kExcluded[] = {
    "IFCRELDEFINESBYPROPERTIES", "IFCPROPERTYSET", "IFCELEMENTQUANTITY", "IFCRELASSOCIATESMATERIAL",
    "IFCRELASSOCIATESDOCUMENT", "IFCRELASSOCIATESCLASSIFICATION",
};

// Properties and quantities with a value get neither a record nor a group, since classify_keyword
// turns off both flags for them.
constexpr std::string_view kValueKeywords[] = {
    "IFCPROPERTYSINGLEVALUE", "IFCPROPERTYENUMERATEDVALUE", "IFCPROPERTYBOUNDEDVALUE", "IFCPROPERTYLISTVALUE",
    "IFCPROPERTYTABLEVALUE",  "IFCPROPERTYREFERENCEVALUE",  "IFCQUANTITYLENGTH",       "IFCQUANTITYAREA",
    "IFCQUANTITYVOLUME",      "IFCQUANTITYCOUNT",           "IFCQUANTITYWEIGHT",       "IFCQUANTITYTIME",
    "IFCQUANTITYNUMBER",
};

// Keywords that are wanted as records but that the root, suffix and prefix tests miss. The match
// is exact, so a longer keyword that merely starts with one of these is not covered.
constexpr std::string_view kListedByName[] = {
    "IFCGEOMETRICREPRESENTATIONCONTEXT",
    "IFCGEOMETRICREPRESENTATIONSUBCONTEXT",
    "IFCUNITASSIGNMENT",
    "IFCSIUNIT",
    "IFCCONVERSIONBASEDUNIT",
    "IFCDERIVEDUNIT",
    "IFCDERIVEDUNITELEMENT",
    "IFCMEASUREWITHUNIT",
    "IFCDIMENSIONALEXPONENTS",
    "IFCMAPCONVERSION",
    "IFCPROJECTEDCRS",
    "IFCMATERIAL",
    "IFCMATERIALLAYER",
    "IFCMATERIALLAYERSET",
    "IFCMATERIALLAYERSETUSAGE",
    "IFCMATERIALCONSTITUENT",
    "IFCMATERIALCONSTITUENTSET",
    "IFCMATERIALPROFILE",
    "IFCMATERIALPROFILESET",
    "IFCCLASSIFICATION",
    "IFCCLASSIFICATIONREFERENCE",
    "IFCDOCUMENTINFORMATION",
    "IFCDOCUMENTREFERENCE",
};

// Taking the array by reference lets N be deduced, so the tables can grow without a separate
// count. The search is linear, but the scan runs it once per distinct keyword, not once per
// record.
template <std::size_t N>
bool one_of(std::string_view keyword, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), keyword) != std::end(names);
}

// Attribute k as text: a string (through typed values) that is not empty, else the empty text.
std::string_view text_at(const DecodedEntity& entity, std::size_t k) {
  const AttributeValue* value = entity.get(k);
  if (value == nullptr) return {};
  return value->as_string().value_or(std::string_view{});
}

// Writes one record: id, representation flag, 64-bit start, 32-bit length, then five texts. The
// attribute positions are those of rooted IFC entities: 0 the global id, 2 the name, 3 the
// description, 4 the object type, 6 the representation. Positions 0 and 2 are read for other
// entities too, so IFCMATERIAL('Steel') puts "Steel" in the text after the display name.
void put_record(Bytes& out, const DecodedEntity& entity, const TypeInfo& info, std::uint64_t start,
                std::uint64_t end) {
  const AttributeValue* representation = entity.get(6);
  const bool has_representation = info.is_product && entity.size() > 6 && representation != nullptr &&
                                  !representation->is_null() && !representation->is_derived();
  put_u32(out, entity.id);
  put_u8(out, has_representation ? 1 : 0);
  put_u64(out, start);
  put_u32(out, static_cast<std::uint32_t>(end - start));
  put_text(out, info.display_name);
  put_text(out, text_at(entity, 0));
  put_text(out, text_at(entity, 2));
  // Position 3 means a description only under IfcRoot, and position 4 an object type only under
  // IfcObject. Other entities get an empty text rather than none, so that a record has the same
  // number of fields whatever its type.
  put_text(out, info.is_root ? text_at(entity, 3) : std::string_view{});
  put_text(out, info.is_object ? text_at(entity, 4) : std::string_view{});
}

// A 32-bit count followed by the ids copied as raw memory, hence in the byte order of the machine.
// Three ids take 4 + 12 = 16 bytes.
void put_ids(Bytes& out, const std::vector<std::uint32_t>& ids) {
  put_u32(out, static_cast<std::uint32_t>(ids.size()));
  const std::size_t at = out.size();
  out.resize(at + ids.size() * sizeof(std::uint32_t));
  // The target address is taken after the resize, which may have moved the buffer. An empty vector
  // may have a null data pointer, which memcpy must not be given even for zero bytes.
  if (!ids.empty()) std::memcpy(out.data() + at, ids.data(), ids.size() * sizeof(std::uint32_t));
}

// One tagged map: the tag, the number of keys, then each key with its id list. The lookup result
// is dereferenced unchecked, so keys() must name only keys that find() knows.
void put_map(Bytes& out, std::uint8_t tag, const IdListMap& map) {
  put_u8(out, tag);
  put_u32(out, static_cast<std::uint32_t>(map.size()));
  for (const std::uint32_t key : map.keys()) {
    put_u32(out, key);
    put_ids(out, *map.find(key));
  }
}

// Only the presence of a valid UTF-8 value counts, not what it says: "0" turns the diagnostics on
// as well.
bool auto_open_diagnostics() {
  const char* value = std::getenv("IFC_AUTO_OPEN");
  return value != nullptr && korvo::core::unicode::is_valid_utf8(value);
}

}  // namespace

// Decides what becomes of a keyword's records; listed and grouped are never both set. IFCWALL is
// listed as a root, IFCLOCALPLACEMENT matches no test and is grouped, and IFCCARTESIANPOINT is a
// geometry item and gets neither.
TypeInfo classify_keyword(std::string_view keyword) {
  TypeInfo info;
  const IfcType type = korvo::core::ifc_type_from_keyword(keyword);
  info.is_root = type.is_subtype_of(IfcType::IfcRoot);
  info.is_object = type.is_subtype_of(IfcType::IfcObject);
  info.is_product = type.is_subtype_of(IfcType::IfcProduct);
  // A keyword the schema table does not know keeps its spelling from the file, so its records can
  // still be named.
  info.display_name = type.is_known() ? std::string(type.name()) : std::string(keyword);
  const bool value_keyword = one_of(keyword, kValueKeywords);
  if (!one_of(keyword, kExcluded) && !value_keyword) {
    info.listed = keyword.ends_with("TYPE") || info.is_root || keyword.ends_with("STYLE") ||
                  keyword.starts_with("IFCREL") || one_of(keyword, kListedByName);
  }
  // IfcStyledItem is a representation item in the schema, but it is exempted here so that its ids
  // are still grouped.
  const bool geometry_item =
      type.is_subtype_of(IfcType::IfcRepresentationItem) && !type.is_subtype_of(IfcType::IfcStyledItem);
  info.grouped = !info.listed && !geometry_item && !value_keyword;
  return info;
}

// Writes the sections back to back: a 16-byte head, the entity records, the edge groups, the
// keyword groups and the tagged maps. A reader has to walk them in this order, since no section
// offsets are stored.
std::vector<std::uint8_t> build_store_payload(std::string_view bytes) {
  Bytes out;
  // Only a starting capacity, about a quarter of the input: a file of 4,000,000 bytes reserves
  // 1,001,024. A larger payload just makes the vector grow.
  out.reserve(bytes.size() / 4 + 1024);
  put_bytes(out, "QXVB");
  put_u32(out, kStoreVersion);
  // Two places kept for the record count at offset 8 and the project id at offset 12, neither of
  // which is known until the scan has ended.
  put_u32(out, 0);
  put_u32(out, 0);

  // One pass does the work of both scans: the relationship rules and the records need nothing of
  // each other, and a relationship that gets a record is decoded once for both.
  struct KeywordInfo {
    TypeInfo type;
    RelationKeyword relation;
    std::size_t group = SIZE_MAX;  // position in `groups`, once the keyword has one
  };
  RelationshipCollector relationships(bytes.size());
  // Keyword groups in the order their keywords first appear; keys are slices of the file.
  std::vector<std::pair<std::string_view, std::vector<std::uint32_t>>> groups;
  TextHashMap<KeywordInfo> infos;
  // Points into infos. It is set again after each lookup or insertion, so an insertion cannot
  // leave it aimed at an entry's former place.
  KeywordInfo* last = nullptr;
  std::string_view last_keyword;
  const EntityDecoder decoder(bytes);
  EntityScanner scanner(bytes);
  std::uint32_t records = 0;
  while (const auto record = scanner.next_entity()) {
    // Records of one keyword often come in runs: the last classification is tried first.
    if (last == nullptr || record->keyword != last_keyword) {
      auto found = infos.find(record->keyword);
      if (found == infos.end()) {
        found = infos.emplace(record->keyword, KeywordInfo{classify_keyword(record->keyword),
                                                           relation_keyword(record->keyword)})
                    .first;
      }
      last = &found->second;
      last_keyword = record->keyword;
    }
    KeywordInfo& info = *last;
    // Relations that need no attributes are noted by id alone, which spares them the decoding
    // below.
    if (info.relation.role != RelationRole::None && !info.relation.decoded()) relationships.note(info.relation, record->id);
    if (info.type.listed || info.relation.decoded()) {
      // A record that does not decode gets no entity record; a grouped one stays grouped.
      if (const auto entity = decoder.decode_at_uncached(record->start, record->end)) {
        if (info.relation.decoded()) relationships.take(info.relation, *entity, record->id);
        if (info.type.listed) {
          put_record(out, *entity, info.type, record->start, record->end);
          ++records;
        }
      }
    }
    if (info.type.grouped) {
      // An index is kept rather than a pointer, because adding a group can move the existing ones.
      if (info.group == SIZE_MAX) {
        info.group = groups.size();
        groups.emplace_back(record->keyword, std::vector<std::uint32_t>{});
      }
      groups[info.group].second.push_back(record->id);
    }
  }
  // finish() consumes the collector, so every note and take has to come before this line.
  const RelationshipScan relationships_done = std::move(relationships).finish();
  // The mark and the version take four bytes each, which puts the record count at 8 and the
  // project id at 12.
  patch_u32(out, 12, relationships_done.project_id);
  patch_u32(out, 8, records);

  const auto edges = relationships_done.edges.sorted();
  put_u32(out, static_cast<std::uint32_t>(edges.size()));
  // An ordered map, so that the diagnostic line names the kinds in ascending order.
  std::map<unsigned, std::size_t> per_kind;
  for (const EdgeGroup* group : edges) {
    put_u32(out, group->key.relating);
    put_u8(out, group->key.kind);
    put_u32(out, group->key.relationship);
    put_ids(out, group->related);
    ++per_kind[group->key.kind];
  }

  put_u32(out, static_cast<std::uint32_t>(groups.size()));
  for (const auto& [keyword, ids] : groups) {
    put_text(out, keyword);
    put_ids(out, ids);
  }

  const OnDemandMaps& maps = relationships_done.maps;
  // The number of tagged maps that follow; it has to change together with the put_map calls below.
  put_u8(out, 5);
  put_map(out, 1, maps.property_sets);
  put_map(out, 2, maps.quantity_sets);
  put_map(out, 3, maps.classifications);
  put_map(out, 4, maps.materials);
  put_map(out, 5, maps.documents);

  if (auto_open_diagnostics()) {
    std::string kinds;
    for (const auto& [kind, count] : per_kind) {
      if (!kinds.empty()) kinds += ", ";
      kinds += fmt::format("{}: {}", kind, count);
    }
    korvo::core::report_sink::emit_raw(fmt::format("[native-store] entities={} edge groups={} by kind {{{}}} payload={} bytes",
                                                   records, edges.size(), kinds, out.size()));
  }
  return out;
}

// Returns the length up to and including the first "ENDSEC;" after "HEADER;". With "ENDSEC;" at
// 100 the result is 107, as the token has seven characters. If either token is missing from the
// searched window, the whole window counts as the header.
std::size_t header_length(std::string_view bytes) {
  const std::size_t c = std::min(bytes.size(), kHeaderSearchBytes);
  if (bytes.size() < 7) return c;
  const std::string_view window = bytes.substr(0, c);
  const std::size_t header = window.find("HEADER;");
  if (header == std::string_view::npos) return c;
  const std::size_t endsec = window.find("ENDSEC;", header);
  if (endsec == std::string_view::npos) return c;
  return endsec + 7;
}

// Appends the file's header text and the length unit scale to the store payload. Both go at the
// end, so the offsets used by build_store_payload stay as they are.
std::vector<std::uint8_t> store_payload(const native_model::NativeModel& model) {
  const std::string_view bytes = model.bytes();
  Bytes out = build_store_payload(bytes);
  const std::size_t header = header_length(bytes);
  put_text(out, bytes.substr(0, header));

  std::uint32_t project_id = 0;
  // Reads back the project id that build_store_payload patched in at offset 12, which avoids a
  // second search. memcpy is used because a byte buffer gives no alignment promise for a 32-bit
  // read.
  std::memcpy(&project_id, out.data() + 12, sizeof project_id);
  double scale = 0.0;
  // A scale of 0.0 tells the reader that none was found, whether for want of a project, a decoder
  // or a usable unit.
  if (project_id != 0) {
    if (auto decoder = model.decoder()) {
      scale = korvo::core::units::try_extract_length_unit_scale(*decoder, project_id).value_or(0.0);
    }
  }
  put_f64(out, scale);
  return out;
}

}  // namespace ostrel::native_store
