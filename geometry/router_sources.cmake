# The geometry router, the tessellated, faceted, boolean and CSG item processors, the clipping
# processor and the exact kernel's per-thread counters.
target_sources(korvo_geometry PRIVATE
  src/router/router.cpp
  src/router/registry.cpp
  src/router/entry_points.cpp
  src/router/frame_parts.cpp
  src/router/content_hash.cpp
  src/router/item_cache.cpp
  src/router/mapped_cache.cpp
  src/router/shared_items.cpp
  src/router/transforms/world_frame.cpp
  src/router/transforms/cut_frame.cpp
  src/router/transforms/placement.cpp
  src/router/diagnostics/csg_failures.cpp
  src/router/diagnostics/host_openings.cpp
  src/router/diagnostics/unsupported.cpp
  src/router/diagnostics/aggregate.cpp
  src/processors/tessellated/point_lists.cpp
  src/processors/tessellated/triangulated.cpp
  src/processors/tessellated/polygonal.cpp
  src/processors/faceted/faceted.cpp
  src/processors/boolean/boolean.cpp
  src/processors/boolean/half_space.cpp
  src/processors/boolean/solid_plan.cpp
  src/processors/boolean/operand_machine.cpp
  src/processors/csg_primitive/primitives.cpp
  src/processors/advanced_face/bound_loop.cpp
  src/csg/clipping.cpp
  src/csg/plane_clip.cpp
  src/csg/census.cpp
  src/csg/consolidate/needle.cpp
  src/kernel/budget.cpp
)
target_link_libraries(korvo_geometry PUBLIC nlohmann_json::nlohmann_json PRIVATE TBB::tbb)
