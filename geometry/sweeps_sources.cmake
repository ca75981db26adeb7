# Sources of the tapered, swept, revolved and sectioned solids, surfaces of linear extrusion and
# structural edges.
target_sources(korvo_geometry PRIVATE
  src/swept_disk_range.cpp
  src/processors/extrusion_tapered.cpp
  src/processors/swept/limits.cpp
  src/processors/swept/disk.cpp
  src/processors/swept/revolved.cpp
  src/processors/swept/surface_plan.cpp
  src/processors/swept/surface_curve.cpp
  src/processors/surface_plan.cpp
  src/processors/surface.cpp
  src/processors/structural_edge.cpp
  src/processors/sectioned.cpp
  src/processors/sectioned_plan.cpp
  src/processors/sectioned_mesh.cpp
)
