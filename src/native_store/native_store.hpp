#pragma once
// The entity store payload ("QXVB", version 9): what the web application receives when it opens a
// model natively. Entity records of the model's main entities with their identity texts and byte
// positions, the relationship edge groups, the ids of further entities grouped by keyword, five
// lookup maps from objects to their property sets, quantity sets, classifications, materials and
// documents, then the STEP header text and the length unit's scale.
//
// Everything is little-endian without padding; a text is a u32 byte length and the bytes. The
// body comes from two linear scans of the mapped bytes: the first reads the relationships, the
// second classifies every record by its keyword (once per distinct keyword) and decodes only those
// that get an entity record.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "native_model/native_model.hpp"
#include "native_model/seeded_hash.hpp"

namespace ostrel::native_store {

inline constexpr std::uint32_t kStoreVersion = 9;
inline constexpr std::size_t kHeaderSearchBytes = 65'536;

// Kind codes of the association relationships (the table of the others is in the source).
inline constexpr std::uint8_t kKindDefinesByProperties = 10;
inline constexpr std::uint8_t kKindAssociatesMaterial = 20;
inline constexpr std::uint8_t kKindAssociatesClassification = 30;
inline constexpr std::uint8_t kKindAssociatesDocument = 31;

// One row of the relationship kind table.
struct RelationshipKind {
  std::string_view keyword;
  std::uint8_t relating;  // attribute index of the one side (a single reference)
  std::uint8_t related;   // attribute index of the many side (a reference or a list)
  std::uint8_t kind;
  std::optional<std::uint8_t> second_kind;  // recorded first, under the same ids
};

// The 50 rows, sorted by keyword.
[[nodiscard]] const std::vector<RelationshipKind>& relationship_kinds();
[[nodiscard]] const RelationshipKind* find_relationship_kind(std::string_view keyword);

// A map from object id to a list of ids, in the order objects were first given an id.
class IdListMap {
 public:
  // Appends unless the object's list already holds the value.
  void push_unique(std::uint32_t key, std::uint32_t value);
  // Appends, duplicates kept.
  void push(std::uint32_t key, std::uint32_t value);

  [[nodiscard]] const std::vector<std::uint32_t>& keys() const noexcept { return keys_; }
  [[nodiscard]] const std::vector<std::uint32_t>* find(std::uint32_t key) const;
  [[nodiscard]] std::size_t size() const noexcept { return keys_.size(); }

 private:
  std::vector<std::uint32_t>& list(std::uint32_t key);

  std::vector<std::uint32_t> keys_;
  std::vector<std::vector<std::uint32_t>> lists_;  // parallel to keys_
  model_data::FlatMap<std::uint32_t> position_;    // key -> position in keys_
  model_data::FlatSet members_;  // (key, value) of push_unique, so that the test is not a search
};

// The five lookup maps, by tag 1 to 5.
struct OnDemandMaps {
  IdListMap property_sets;    // 1
  IdListMap quantity_sets;    // 2
  IdListMap classifications;  // 3
  IdListMap materials;        // 4
  IdListMap documents;        // 5
};

struct EdgeKey {
  std::uint32_t relating = 0;
  std::uint8_t kind = 0;
  std::uint32_t relationship = 0;
  friend bool operator==(const EdgeKey&, const EdgeKey&) = default;
};

struct EdgeGroup {
  EdgeKey key;
  std::vector<std::uint32_t> related;
  std::uint32_t next = UINT32_MAX;  // the next group with the same relating and relationship ids
};

// Edge groups by key; each key forms one group in the order its ids were collected.
class EdgeMap {
 public:
  void append(const EdgeKey& key, const std::vector<std::uint32_t>& related);
  // The groups sorted by relationship id, kind, relating id.
  [[nodiscard]] std::vector<const EdgeGroup*> sorted() const;
  [[nodiscard]] std::size_t size() const noexcept { return groups_.size(); }

 private:
  std::vector<EdgeGroup> groups_;
  model_data::FlatMap<std::uint32_t> first_;  // (relationship, relating) -> first group of the chain
};

struct RelationshipScan {
  std::uint32_t project_id = 0;
  EdgeMap edges;
  OnDemandMaps maps;
};

// The relationship rules alone (project id, edge groups and lookup maps) over a whole file.
[[nodiscard]] RelationshipScan relationship_edges(std::string_view bytes);

// The classification of one keyword.
struct TypeInfo {
  bool listed = false;   // gets an entity record
  bool is_root = false;  // IfcRoot or a subtype
  bool is_object = false;
  bool is_product = false;
  bool grouped = false;  // listed in its keyword's group
  std::string display_name;
};
[[nodiscard]] TypeInfo classify_keyword(std::string_view keyword);

// Sections 1 to 5 of the payload.
[[nodiscard]] std::vector<std::uint8_t> build_store_payload(std::string_view bytes);

// The number of the STEP header text's bytes: through the "ENDSEC;" after the first "HEADER;" of
// the first 64 KiB, else those 64 KiB (or the whole shorter file).
[[nodiscard]] std::size_t header_length(std::string_view bytes);

// The whole payload of an open model: the body, the header text and the length unit's scale.
[[nodiscard]] std::vector<std::uint8_t> store_payload(const native_model::NativeModel& model);

// The command (application library): opens (counts) the model and replies its payload.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> get_native_store(const std::string& path);

}  // namespace ostrel::native_store
