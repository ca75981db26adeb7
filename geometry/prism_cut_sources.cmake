# The prismatic opening cut: detection and merging of prisms, frames, rings, extension, cap
# triangulation, the cut and its caps, audits, consolidation and verdict, deduplication, seam
# closing, rim refinement and the planar correction.
target_sources(korvo_geometry PRIVATE
  src/router/voids/prism_cut/plane2.cpp
  src/router/voids/prism_cut/frame.cpp
  src/router/voids/prism_cut/ptri.cpp
  src/router/voids/prism_cut/profile.cpp
  src/router/voids/prism_cut/extension.cpp
  src/router/voids/prism_cut/face.cpp
  src/router/voids/prism_cut/cap_cdt.cpp
  src/router/voids/prism_cut/checks.cpp
  src/router/voids/prism_cut/decompose.cpp
  src/router/voids/prism_cut/caps.cpp
  src/router/voids/prism_cut/cut.cpp
  src/router/voids/prism_cut/crowd_refine.cpp
  src/router/voids/prism_cut/working_host.cpp
  src/router/voids/prism_cut/vertex_dedup.cpp
  src/router/voids/prism_cut/tjunction_close.cpp
  src/router/voids/prism_cut/detect.cpp
  src/router/voids/prism_cut/opening_prism.cpp
  src/router/voids/prism_cut/reconsolidate.cpp
  src/router/voids/prism_cut/finish.cpp
  src/router/voids/prism_cut/rim_refine.cpp
  src/router/voids/prism_cut/planar_correction.cpp
)
# The strategy driver (driver.cpp) is listed with the opening ladder.
