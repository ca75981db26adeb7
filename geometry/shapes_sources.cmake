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
)
