# Sources of the vector and matrix helpers, placements, profiles, extrusions, the item processor
# interface and the construction plans.
target_sources(korvo_geometry PRIVATE
  src/math/math.cpp
  src/math/geom2d.cpp
  src/math/tessellation.cpp
  src/math/decimal.cpp
  src/profiles/outline.cpp
  src/profiles/parametric.cpp
  src/profiles/profile_cap.cpp
  src/extrusion/extrusion.cpp
  src/placement/axis_placement.cpp
  src/placement/chain.cpp
  src/profiles/profile_processor.cpp
  src/processors/extrusion_params.cpp
  src/processors/extrusion_plan.cpp
  src/processors/extrusion.cpp
  src/router/processor.cpp
  src/router/item_mesh.cpp
  src/program/construct.cpp
)
