/*
 * Adds up figures over the type table and prints them as one JSON object. A first loop visits each
 * kind number below kKnownCount, a second each schema version code, and both feed the object built
 * at the end.
 */
#include <cstdio>

#include <nlohmann/json.hpp>

#include "korvo/core/ifc_type.hpp"
#include "korvo/core/schema_version.hpp"
#include "probe.hpp"

namespace probe {

// Figures of the generated IFC type tables: the union, ALL, and each schema version.
int cmd_types(std::span<const std::string_view>) {
  using korvo::core::IfcType;
  using korvo::core::SchemaVersion;

  std::size_t abstract = 0;
  std::size_t roots = 0;
  std::size_t attributes = 0;
  for (std::size_t i = 0; i < IfcType::kKnownCount; ++i) {
    const IfcType t(static_cast<IfcType::Kind>(i));
    abstract += t.is_abstract() ? 1 : 0;
    roots += t.parent() ? 0 : 1;
    attributes += t.attribute_names().size();
  }
  nlohmann::json versions = nlohmann::json::object();
  nlohmann::json enumerations = nlohmann::json::object();
  for (std::uint8_t code = 0; code < SchemaVersion::kCount; ++code) {
    // The dereference relies on from_code accepting each code below kCount.
    const SchemaVersion v = *SchemaVersion::from_code(code);
    versions[std::string(v.base_label())] = v.declared_type_count();
    enumerations[std::string(v.base_label())] = v.enumerations().size();
  }
  // legacy_only is a difference of sizes, so it is right only while ALL is a subset of the known
  // kinds: 10 known and 8 in ALL give 2.
  const nlohmann::json out{
      {"known", IfcType::kKnownCount},
      {"all", IfcType::ALL.size()},
      {"legacy_only", IfcType::kKnownCount - IfcType::ALL.size()},
      {"abstract", abstract},
      {"roots", roots},
      {"attributes", attributes},
      {"versions", versions},
      {"enumeration_types", enumerations},
  };
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace probe
