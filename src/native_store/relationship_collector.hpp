#pragma once
// The relationship rules of the entity store, record by record, so that the store's one scan
// feeds them while it writes the entity records (a relationship is decoded once for both).

#include <string_view>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "native_store/native_store.hpp"

namespace ostrel::native_store {

// What the relationship rules do with a keyword.
enum class RelationRole : std::uint8_t {
  None,
  Project,           // IFCPROJECT
  PropertySet,       // IFCPROPERTYSET
  QuantitySet,       // IFCELEMENTQUANTITY
  DefinesByProperties,
  AssociatesMaterial,
  AssociatesClassification,
  AssociatesDocument,
  Table,  // a row of the relationship kind table
};

struct RelationKeyword {
  RelationRole role = RelationRole::None;
  const RelationshipKind* row = nullptr;  // for Table
  // Whether the record must be decoded for the rules.
  [[nodiscard]] bool decoded() const noexcept { return role >= RelationRole::DefinesByProperties; }
};

[[nodiscard]] RelationKeyword relation_keyword(std::string_view keyword);

class RelationshipCollector {
 public:
  explicit RelationshipCollector(std::uint64_t file_bytes);

  // A record whose keyword has a role that needs no decoding (project, sets).
  void note(const RelationKeyword& role, std::uint32_t id);
  // A decoded record whose keyword's role needs it.
  void take(const RelationKeyword& role, const korvo::core::DecodedEntity& entity, std::uint32_t id);
  // The lookup maps of the sets and materials, once every record has been seen.
  [[nodiscard]] RelationshipScan finish() &&;

 private:
  struct MaterialAssociation {
    std::uint32_t relationship;
    std::uint32_t material;
    std::vector<std::uint32_t> related;
  };
  struct PropertyDefinition {
    std::vector<std::uint32_t> relating;
    std::vector<std::uint32_t> related;
  };

  RelationshipScan out_;
  bool project_seen_ = false;
  std::uint64_t extra_pairs_;
  model_data::FlatSet property_sets_;
  model_data::FlatSet quantity_sets_;
  std::vector<MaterialAssociation> materials_;
  std::vector<PropertyDefinition> definitions_;
};

}  // namespace ostrel::native_store
