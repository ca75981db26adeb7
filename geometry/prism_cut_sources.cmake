# The prismatic opening cut: frames, rings, extension, cap triangulation, the cut and its caps,
# audits, deduplication and seam closing.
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
  src/router/voids/prism_cut/vertex_dedup.cpp
  src/router/voids/prism_cut/tjunction_close.cpp
)
