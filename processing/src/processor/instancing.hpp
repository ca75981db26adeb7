// Mesh instancing at the end of a run: the occurrences of mapped sources that product jobs recorded
// instead of meshing become instance records against the run's template meshes, or, when no usable
// template exists, ordinary meshes baked from the source.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/router/caches.hpp"
#include "korvo/processing/process.hpp"

namespace korvo::processing::instancing {

using RepKey = unsigned __int128;

// One use of a mapped source recorded by a product job instead of a mesh.
struct RawInstanceOccurrence {
  geometry::RowMajorMatrix4 world{};  // the occurrence's placement in world coordinates
  Rgba color;
  RepKey rep_key = 0;
  std::optional<std::uint32_t> tagged_id;  // becomes geometry_item_id
  std::string ifc_type;
  std::optional<std::string> global_id;
  std::optional<std::string> name;
  std::optional<std::string> layer;
  std::uint32_t express_id = 0;
};

// Mapped source id -> the source's mesh in its own coordinates: the run's shared mapped-item
// cache, which the jobs fill while they run.
class SourceRegistry {
 public:
  SourceRegistry() : cache_(std::make_shared<geometry::router::MappedItemCache>()) {}
  explicit SourceRegistry(std::shared_ptr<geometry::router::MappedItemCache> cache) : cache_(std::move(cache)) {}
  void insert(std::uint32_t source_id, std::shared_ptr<const geometry::Mesh> mesh);
  [[nodiscard]] std::shared_ptr<const geometry::Mesh> find(std::uint32_t source_id) const;

 private:
  std::shared_ptr<geometry::router::MappedItemCache> cache_;
};

using OccurrenceGroup = std::pair<RepKey, std::vector<RawInstanceOccurrence>>;

// Occurrences grouped by rep key (input order kept within a group), groups by ascending key.
[[nodiscard]] std::vector<OccurrenceGroup> group_occurrences_by_rep(std::vector<RawInstanceOccurrence> occurrences);

// Bakes the group's occurrences from the registered source into `out`; false when the source is not
// registered.
bool recover_occurrences_flat(std::uint32_t source_id, const std::vector<RawInstanceOccurrence>& occurrences,
                              const SourceRegistry& registry, const std::array<double, 3>& origin_shift,
                              std::vector<MeshData>& out);

// The instance records of the run, sorted by (express id, rep key); groups that cannot be expressed
// against a template are baked and appended to `meshes`, sorted by express id.
[[nodiscard]] std::vector<InstanceRecord> finalize_instances(std::vector<RawInstanceOccurrence> occurrences,
                                                             std::vector<MeshData>& meshes,
                                                             const SourceRegistry& registry,
                                                             const std::array<double, 3>& origin_shift);

}  // namespace korvo::processing::instancing
