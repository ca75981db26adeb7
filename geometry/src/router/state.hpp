// The router's state record, reachable by the engine's own code through GeometryRouter::state().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvo/core/execution.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/core/id_map.hpp"
#include "korvo/geometry/router/router.hpp"
#include "korvo/geometry/router/shared_items.hpp"
#include "router/registry.hpp"

namespace korvo::geometry::router {

struct RouterState {
  // Core members.
  ProcessorRegistry registry;
  const core::IfcSchema* schema = nullptr;
  core::ExecutionOwner owner;
  double unit_scale = 1.0;
  bool length_unit_refused = false;
  Vec3d rtc_offset{0.0, 0.0, 0.0};
  std::uint8_t quality = 2;
  std::uint8_t local_frame_mode = GeometryRouter::kLocalFrameUnset;
  bool skip_small_cuts = false;
  bool instancing_batch_local = false;
  bool indexed_colour_flag = false;
  std::shared_ptr<const material_layer_index::MaterialLayerIndex> material_layer_index;
  std::shared_ptr<const OutputInstancingMap> output_instancing;
  std::shared_ptr<const IdSet> indexed_colour_split_guard;

  // Cut frames: the current frame's root placement id and the placements relative to it.
  std::optional<std::uint32_t> current_cut_frame;
  core::IdHashMap<Matrix4> frame_placement_cache;

  // Mapped items and instancing templates: templates in progress, and source meshes of this job.
  core::IdHashSet claimed_templates;
  core::IdHashMap<std::shared_ptr<const Mesh>> local_mapped_cache;

  // Item content signatures.
  core::IdMap<ContentSignature> signature_memo;
  std::uint64_t content_hash_oversized_ref_drops = 0;

  // Item caches.
  std::unordered_map<std::uint64_t, std::shared_ptr<const Mesh>> local_content_cache;
  std::shared_ptr<ItemDedupCacheState> dedup_cache;
  std::shared_ptr<BrepSignatureCache> brep_signature_cache;

  // Mapped-item cache and the accounts that paid for this router's cached meshes.
  std::shared_ptr<MappedItemCache> mapped_item_cache;
  std::shared_ptr<SharedItemMeshes> shared_item_meshes;
  std::vector<std::shared_ptr<core::AllocationAccount>> retained_accounts;

  // Boolean failures of the product.
  diagnostics::CsgFailureMap recorded_csg_failures;
  diagnostics::CsgFailureMap quarantined_csg_failures;
  std::uint32_t product_csg_depth = 0;
  bool product_csg_finished = false;
  bool csg_quarantine_active = false;
  std::uint64_t csg_quarantine_epoch = 0;

  // Host opening diagnostics.
  diagnostics::HostOpeningMap host_opening_diagnostics;
  diagnostics::RectFastStats rect_fast_stats{};
  diagnostics::ClassificationStats classification_stats{};
  core::IdHashSet hosts_consumed_by_void;

  // Outcomes of material-layer slicing: (element id, label), in the order they were met.
  std::vector<std::pair<std::uint32_t, std::string_view>> layer_outcomes;

  // Unsupported items and budget refusals.
  diagnostics::unsupported_items::UnsupportedItemState unsupported;
};

}  // namespace korvo::geometry::router
