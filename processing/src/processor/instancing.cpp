/*
 * Turns the recorded occurrences of mapped sources into instance records or, failing that, into
 * baked meshes. finalize_instances picks one template mesh per rep key from the run's meshes, then
 * takes the groups made by group_occurrences_by_rep and tries to express each whole group relative
 * to its template. A group without a template, or with one occurrence that cannot be expressed,
 * goes to recover_occurrences_flat, which bakes it from the mesh found in the SourceRegistry.
 * Sources must therefore be registered before the run is finalized.
 */
#include "processor/instancing.hpp"

#include <algorithm>
#include <iterator>
#include <map>

#include "korvo/geometry/instancing.hpp"
#include "trace.hpp"

namespace korvo::processing::instancing {

void SourceRegistry::insert(std::uint32_t source_id, std::shared_ptr<const geometry::Mesh> mesh) {
  std::lock_guard lock(cache_->mutex);
  // emplace keeps the first mesh of an id; a second insert under the same id changes nothing.
  cache_->meshes.emplace(source_id, std::move(mesh));
}

std::shared_ptr<const geometry::Mesh> SourceRegistry::find(std::uint32_t source_id) const {
  std::lock_guard lock(cache_->mutex);
  const auto it = cache_->meshes.find(source_id);
  // The shared pointer is copied while the lock is held, so the mesh outlives any later change to
  // the map.
  return it == cache_->meshes.end() ? nullptr : it->second;
}

std::vector<OccurrenceGroup> group_occurrences_by_rep(std::vector<RawInstanceOccurrence> occurrences) {
  // Keys 7, 3, 7 give group 3 with one occurrence, then group 7 with two.
  std::map<RepKey, std::vector<RawInstanceOccurrence>> by_key;
  for (auto& o : occurrences) {
    const RepKey key = o.rep_key;
    by_key[key].push_back(std::move(o));
  }
  std::vector<OccurrenceGroup> groups;
  groups.reserve(by_key.size());
  for (auto& [key, list] : by_key) groups.emplace_back(key, std::move(list));
  return groups;
}

bool recover_occurrences_flat(std::uint32_t source_id, const std::vector<RawInstanceOccurrence>& occurrences,
                              const SourceRegistry& registry, const std::array<double, 3>& origin_shift,
                              std::vector<MeshData>& out) {
  const std::shared_ptr<const geometry::Mesh> source = registry.find(source_id);
  if (!source) return false;
  for (const RawInstanceOccurrence& o : occurrences) {
    geometry::instancing::BakedMesh baked = geometry::instancing::bake_source_at_world(*source, o.world, origin_shift);
    // An occurrence that bakes to nothing is skipped without failing the group: false is kept for
    // a missing source.
    if (baked.positions.empty() || baked.indices.empty()) continue;
    MeshData mesh;
    mesh.express_id = o.express_id;
    mesh.ifc_type = o.ifc_type;
    mesh.global_id = o.global_id;
    mesh.name = o.name;
    mesh.layer = o.layer;
    mesh.positions = std::move(baked.positions);
    mesh.normals = std::move(baked.normals);
    mesh.indices = std::move(baked.indices);
    mesh.color = o.color;
    mesh.geometry_item_id = o.tagged_id;
    out.push_back(std::move(mesh));
  }
  return true;
}

std::vector<InstanceRecord> finalize_instances(std::vector<RawInstanceOccurrence> occurrences,
                                               std::vector<MeshData>& meshes, const SourceRegistry& registry,
                                               const std::array<double, 3>& origin_shift) {
  std::vector<InstanceRecord> records;
  if (occurrences.empty()) return records;

  // The first template mesh of each rep key.
  std::map<RepKey, std::size_t> templates;
  for (std::size_t i = 0; i < meshes.size(); ++i) {
    const MeshData& m = meshes[i];
    // An empty mesh is passed over so that a later one with the same key can serve; the frame is
    // needed to compose the template's world matrix.
    if (m.positions.empty() || !m.frame || !m.frame->instanceable) continue;
    templates.emplace(m.frame->representation_hash, i);
  }

  // Kept apart from the run's meshes, so that the final sort leaves those in place and the
  // template indices stay valid.
  std::vector<MeshData> baked;
  for (auto& [key, group] : group_occurrences_by_rep(std::move(occurrences))) {
    if (const auto t = templates.find(key); t != templates.end()) {
      const MeshData& tmpl = meshes[t->second];
      const geometry::RowMajorMatrix4 template_world =
          geometry::instancing::compose_instance_world_row_major(*tmpl.frame);
      // Gathered per group and handed over only when complete: a group is never half instanced and
      // half baked.
      std::vector<InstanceRecord> group_records;
      group_records.reserve(group.size());
      bool all = true;
      for (const RawInstanceOccurrence& o : group) {
        const auto rel = geometry::instancing::instance_rel_row_major_f32(o.world, template_world, origin_shift);
        if (!rel) {
          all = false;
          break;
        }
        InstanceRecord r;
        r.matrix = *rel;
        r.color = o.color;
        r.rep_key = key;
        r.geometry_item_id = o.tagged_id;
        r.ifc_type = o.ifc_type;
        r.global_id = o.global_id;
        r.name = o.name;
        r.layer = o.layer;
        r.express_id = o.express_id;
        r.template_express_id = tmpl.express_id;
        group_records.push_back(std::move(r));
      }
      if (all) {
        std::move(group_records.begin(), group_records.end(), std::back_inserter(records));
        continue;
      }
    }
    // The cast keeps the low 32 bits of the key as the source id: 2^32 + 5 gives 5.
    const auto source_id = static_cast<std::uint32_t>(key);
    if (!recover_occurrences_flat(source_id, group, registry, origin_shift, baked)) {
      trace::event(trace::Level::Warn, trace::kProcessor,
                   "instancing: orphan mapped source missing from registry; occurrences dropped",
                   {{"source_id", std::uint64_t{source_id}}, {"occurrences", std::uint64_t{group.size()}}});
    }
  }

  std::stable_sort(records.begin(), records.end(), [](const InstanceRecord& a, const InstanceRecord& b) {
    if (a.express_id != b.express_id) return a.express_id < b.express_id;
    return a.rep_key < b.rep_key;
  });
  // Groups were baked by ascending key, and the stable sort keeps that order among meshes of one
  // express id.
  std::stable_sort(baked.begin(), baked.end(),
                   [](const MeshData& a, const MeshData& b) { return a.express_id < b.express_id; });
  std::move(baked.begin(), baked.end(), std::back_inserter(meshes));
  return records;
}

}  // namespace korvo::processing::instancing
