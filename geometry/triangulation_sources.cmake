# Sources of the polygon triangulation: the constrained Delaunay triangulation with refinement,
# the guarded ear clipping and the polygon front end.
target_sources(korvo_geometry PRIVATE
  src/cdt/cdt.cpp
  src/cdt/insertion.cpp
  src/cdt/incircle.cpp
  src/cdt/enc_grid.cpp
  src/cdt/entry.cpp
  src/triangulation/earcut.cpp
  src/triangulation/safe_earcut.cpp
  src/triangulation/hole_overlap.cpp
  src/triangulation/ring_geom.cpp
  src/triangulation/triangulation.cpp
  src/triangulation/straight_corners.cpp
)
