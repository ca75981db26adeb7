/*
 * Decides from an entity keyword whether the type carries geometry and whether it is a spatial
 * container that has none. The answers for the types in IfcType::ALL and three extra names are
 * computed once into a shared table. A lookup upper-cases the keyword, probes that table and, on a
 * miss, runs the same compute functions that filled it, so both routes follow one set of rules.
 * Call the compute functions with upper-case names: their alias and prefix tests are
 * case-sensitive.
 */
#include "korvo/core/schema_helpers.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "korvo/core/once_cell.hpp"

namespace korvo::core {

namespace {

constexpr std::array<std::string_view, 3> kStratumAliases = {"IFCSOLIDSTRATUM", "IFCVOIDSTRATUM", "IFCWATERSTRATUM"};

constexpr std::uint64_t kFxSeed = 0x517cc1b727220a95ULL;

// The rotation makes the order of the words count; the multiplication is meant to wrap modulo
// 2^64.
constexpr std::uint64_t fx_add(std::uint64_t hash, std::uint64_t word) noexcept {
  return (std::rotl(hash, 5) ^ word) * kFxSeed;
}

bool has_ascii_lower(std::string_view name) noexcept {
  return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// A function-local static is constructed on first use, so callers running during static
// initialisation still find a live cell.
OnceCell<ClassificationTable>& table_cell() {
  static OnceCell<ClassificationTable> cell;
  return cell;
}

ClassificationTable build_table() {
  ClassificationTable table;
  table.reserve(kClassificationCount);
  const auto add = [&table](std::string_view name) {
    table.emplace(name, TypeClassification{compute_has_geometry(name),
                                           compute_is_representationless_spatial_container(name)});
  };
  for (const IfcType& type : IfcType::ALL) add(type.as_str());
  for (std::string_view alias : kStratumAliases) add(alias);
  return table;
}

}  // namespace

// Takes 8-byte words, then at most one 4-byte word, then up to three single bytes: the 15
// characters of IFCSOLIDSTRATUM make 8 + 4 + 3, five rounds in all. Empty text hashes to 0. Words
// are read in native byte order, so do not store the result or share it between platforms.
std::size_t FxStringHash::operator()(std::string_view text) const noexcept {
  std::uint64_t hash = 0;
  const char* p = text.data();
  std::size_t n = text.size();
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    hash = fx_add(hash, word);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    hash = fx_add(hash, word);
    p += 4;
    n -= 4;
  }
  for (; n > 0; --n, ++p) hash = fx_add(hash, static_cast<unsigned char>(*p));
  return static_cast<std::size_t>(hash);
}

bool is_exporter_stratum_alias(std::string_view name) noexcept {
  return std::find(kStratumAliases.begin(), kStratumAliases.end(), name) != kStratumAliases.end();
}

const ClassificationTable& classifications() { return table_cell().get_or_init(build_table); }

TypeClassification classify_keyword(std::string_view keyword) {
  const UppercaseName upper = normalise_uppercase(keyword);
  const auto& table = classifications();
  if (const auto it = table.find(upper.view()); it != table.end()) return it->second;
  TypeClassification c;
  c.has_geometry = compute_has_geometry(upper.view());
  // The two flags exclude each other, so the second is computed only when the first is false.
  if (!c.has_geometry) {
    c.is_representationless_spatial_container = compute_is_representationless_spatial_container(upper.view());
  }
  return c;
}

bool compute_has_geometry(std::string_view name) {
  if (is_exporter_stratum_alias(name)) return true;
  const IfcType type = IfcType::from_str(name);
  if (type.is_known()) return type.is_subtype_of(IfcType::IfcProduct) && !is_non_geometric_spatial(type);
  // Reinforcement types that some exporters spell in ways no schema declares still carry geometry.
  return name.starts_with("IFCREINFORCING") || name.starts_with("IFCREINFORCED");
}

bool is_non_geometric_spatial(IfcType type) noexcept {
  // Sites, buildings, spaces and spatial zones keep their geometry.
  for (const IfcType* kept : {&IfcType::IfcSpace, &IfcType::IfcSite, &IfcType::IfcSpatialZone, &IfcType::IfcBuilding}) {
    // The exceptions must be tested before the base type, because they descend from
    // IfcSpatialElement too. A building storey matches none of them and falls through to true.
    if (type.is_subtype_of(*kept)) return false;
  }
  return type.is_subtype_of(IfcType::IfcSpatialElement);
}

bool compute_is_representationless_spatial_container(std::string_view name) {
  if (is_exporter_stratum_alias(name)) return false;
  const IfcType type = IfcType::from_str(name);
  if (type.is_known() && type.is_subtype_of(IfcType::IfcProduct)) return is_non_geometric_spatial(type);
  return false;
}

UppercaseName normalise_uppercase(std::string_view name) {
  if (!has_ascii_lower(name)) return UppercaseName(name);
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return UppercaseName(std::move(upper));
}

// Follows the same path as classify_keyword, but a miss skips the container flag.
bool has_geometry_by_name(std::string_view name) {
  const UppercaseName upper = normalise_uppercase(name);
  const ClassificationTable& table = classifications();
  if (const auto it = table.find(upper.view()); it != table.end()) return it->second.has_geometry;
  return compute_has_geometry(upper.view());
}

}  // namespace korvo::core
